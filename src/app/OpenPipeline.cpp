/*
 * Takes a path through mode, encoding and document to an editor window. openDocumentThen is the
 * main road; it may wait for the large file chooser, and a legacy encoding leaves it for a
 * background transcode, which enters it again through openDocument with the finished copy. The
 * window registry is asked again after each of these waits, since the file may have been opened
 * meanwhile. Handed-over files take the same road one at a time, in order, once the launch has
 * released them. The one piece of state shared with another thread is the encoding detection made
 * ahead, which a mutex guards.
 */
#include "app/OpenPipeline.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "app/AppWindows.h"
#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "document/UntitledDocuments.h"
#include "document/ui/LargeFileController.h"
#include "platform/Paths.h"
#include "platform/RecentDocuments.h"
#include "platform/ThreadChecks.h"
#include "platform/UserDefaults.h"
#include "storage/ScratchDirectory.h"
#include "tools/FilePatternRule.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using Controller = window::EditorWindowController;
using Kind = document::LargeFileOpenMode::Kind;

namespace {

// Reports the replay's alerts through the application's alerts.
struct AppAlertSink final : persistence::AutoSaveRecovery::AlertSink {
    explicit AppAlertSink(AppAlerts& alerts) : alerts(alerts) {}
    void showAlert(const persistence::AutoSaveRecovery::AlertText& alert) override {
        alerts.alert(alert);
    }
    // Borrowed, not owned: replayRequest makes the sink on its stack around the application's
    // alerts.
    AppAlerts& alerts;
};

// The line index's scan of the whole file runs on every processor: the
// window's first frame is drawn before it starts (the index's first step,
// the first screen's lines, is done already). A window that draws no frame
// lets it start after a while.
void releaseIndexBuildAfterFirstFrame(Controller& controller) {
    const std::weak_ptr<document::TavrinDocument> weak = controller.tavrinDocument();
    // Scheduled twice, for the first frame and for the timer; whichever comes second finds the
    // build no longer held and does nothing. The weak pointer lets a document closed in the
    // meantime go away, and the callback then has no effect.
    auto release = [weak] {
        if (auto document = weak.lock(); document && document->indexUpkeep().isBuildHeld())
            document->indexUpkeep().releaseBuild();
    };
    window::whenIdleAfterFirstFrame(controller.window(), release);
    QTimer::singleShot(OpenPipeline::kIndexHoldMilliseconds, &controller, release);
}

// True only for a transcode that could not decode the bytes, the one failure that another encoding
// might cure. With any other kind of underlying error get_if gives null, and the answer is false.
bool isDecodeFailure(const document::DocumentOpenError& error) {
    const auto* transcode = std::get_if<storage::TranscodeError>(&error.underlying);
    return transcode && transcode->kind == storage::TranscodeError::Kind::decodeFailed;
}

// A detection started by detectEncodingAhead, for the file of that key.
struct DetectionAhead {
    fs::path key;
    // Gets its value when the detached thread has finished; get() waits until then.
    std::shared_future<storage::EncodingDetectionResult> result;
};
// Guards detectionAhead, which detectEncodingAhead fills and takeDetectionAhead empties. It is
// held just for the exchange, not while a detection runs.
std::mutex detectionAheadMutex;
// One slot: a second detection started ahead replaces the first, whose thread still runs to its
// end but whose result nobody takes.
std::optional<DetectionAhead> detectionAhead;

// The detection made ahead for `key`, if that is its file; the next open
// of another file drops it.
std::optional<storage::EncodingDetectionResult> takeDetectionAhead(const fs::path& key) {
    // The slot is emptied whatever its key. After a detection ahead for a.txt, an open of b.txt
    // takes it out, finds the wrong key and returns nothing; a later open of a.txt then detects
    // afresh.
    std::optional<DetectionAhead> taken;
    {
        std::lock_guard lock(detectionAheadMutex);
        taken.swap(detectionAhead);
    }
    if (!taken || taken->key != key) return std::nullopt;
    // Waits outside the lock when the thread is still reading, which costs no more than finishing
    // the detection already begun and leaves the slot free for another.
    return taken->result.get();
}

// The encoding a file pattern rule forces on the file, if one does.
std::optional<storage::DetectedEncoding> ruleEncoding(
    const fs::path& url, const std::function<std::vector<tools::FilePatternRule>()>& rules) {
    if (!rules) return std::nullopt;
    // The rules are matched against the whole path, not just the file name, and are asked for at
    // each lookup, so a rule changed between two opens counts for the second.
    const auto resolved = tools::FilePatternRule::resolve(url.string(), rules());
    if (!resolved.encoding) return std::nullopt;
    return storage::detectedEncodingFromRaw(*resolved.encoding);
}

}  // namespace

// Binds the application's parts and gives the function members their defaults, so that the steps
// which show panels, read rules or make documents go through a replaceable call.
// runLargeFileChooser gets none here; when it is set, chooseOpenMode asks it directly and leaves
// the queue of choosers aside.
OpenPipeline::OpenPipeline(Parts parts)
    : windows_(parts.windows),
      alerts_(parts.alerts),
      quitting_(parts.quitting),
      startWindow_(parts.startWindow),
      warmUp_(parts.warmUp),
      transcodes_(std::move(parts.listJob),
                  [&warmUp = parts.warmUp] { warmUp.warmUpMainThreadWhileIdle(); }) {
    presentLargeFileChooser =
        [](const fs::path& path, uint64_t size,
           std::function<void(std::optional<document::LargeFileOpenMode>)> done) {
            auto* chooser = new document::ui::LargeFileController(path, size);
            chooser->present(std::move(done), true);
        };
    makeDocument = [](const fs::path& url, document::LargeFileOpenMode mode,
                      std::optional<storage::DetectedEncoding> forced, bool isUntitled,
                      std::optional<std::string> displayName,
                      std::optional<document::PretranscodedWorkingCopy> copy) {
        return document::TavrinDocument::open(url, mode, forced, isUntitled, std::move(displayName),
                                              std::move(copy));
    };
    filePatternRules = [] { return tools::FilePatternRule::loadAll(); };
    presentOpenPanel = [](std::function<void(std::vector<fs::path>)> done) {
        auto* panel = new QFileDialog(nullptr, QStringLiteral("Open File"));
        panel->setFileMode(QFileDialog::ExistingFiles);
        // The panel is shown without blocking and nobody keeps its pointer, so it deletes itself
        // when closed. filesSelected comes only when the user accepts, so after a cancel `done` is
        // not called.
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::filesSelected, panel,
                         [done](const QStringList& files) {
                             std::vector<fs::path> chosen;
                             for (const auto& file : files) chosen.emplace_back(file.toStdString());
                             done(std::move(chosen));
                         });
        panel->show();
    };
}

// ---- The road ----

Controller* OpenPipeline::openDocument(const fs::path& url,
                                       const std::optional<RestoreRequest>& restoreRequest,
                                       bool addToRecents, std::optional<std::string> displayName,
                                       std::optional<PretranscodedSource> pretranscoded,
                                       std::optional<document::LargeFileOpenMode> knownMode) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The window when the open ended before this returns (a later end is
    // written to a result nobody reads any more).
    auto result = std::make_shared<QPointer<Controller>>();
    openDocumentThen(url, restoreRequest, addToRecents, std::move(displayName),
                     std::move(pretranscoded), knownMode,
                     [result](Controller* controller) { *result = controller; });
    return result->data();
}

// Runs steps 1 to 3 and leaves the rest to finishOpen. `done` may run before this returns or much
// later, after a chooser. It gets null when the open failed or was cancelled, but also when a
// transcode took over: the window then comes later through transcodeEnded, and this `done` does
// not hear of it.
void OpenPipeline::openDocumentThen(const fs::path& url,
                                    const std::optional<RestoreRequest>& restoreRequest,
                                    bool addToRecents, std::optional<std::string> displayName,
                                    std::optional<PretranscodedSource> pretranscoded,
                                    std::optional<document::LargeFileOpenMode> knownMode,
                                    std::function<void(Controller*)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // 1. One key for every spelling of the file.
    const fs::path canonical = AppWindows::registryURL(url);
    // 2. Already open in a non-slice mode: brought forward.
    if (Controller* open = openOutsideSlice(canonical)) {
        // A working copy made for this open is not needed.
        if (pretranscoded) storage::ScratchDirectory::removeItem(pretranscoded->scratchURL);
        bringForward(*open, restoreRequest);
        if (done) done(open);
        return;
    }
    // 3. Mode: the transcode's (the chooser was answered before it ran),
    //    else the size check's and the chooser's.
    if (pretranscoded) {
        // Copied out first, because finishOpen takes the mode by reference while the same call
        // moves pretranscoded away.
        const auto mode = pretranscoded->mode;
        Controller* opened = finishOpen(canonical, mode, restoreRequest, addToRecents,
                                        std::move(displayName), std::move(pretranscoded));
        if (done) done(opened);
        return;
    }
    // The callback can run inside this call (stat failed, a small file, a known mode) or after the
    // user's answer, so what it needs is captured by value rather than by reference to the
    // arguments.
    chooseOpenMode(
        canonical, knownMode,
        alive_.guard([this, canonical, restoreRequest, addToRecents,
                      displayName = std::move(displayName),
                      done = std::move(done)](OpenModeChoice choice) mutable {
            Controller* opened = nullptr;
            if (auto* error = std::get_if<platform::SystemError>(&choice.value)) {
                presentOpenFailure(canonical, error->description());
            } else if (std::holds_alternative<OpenModeChoice::Cancelled>(choice.value)) {
                // The recovered edit was not applied, so the user is told that it is postponed.
                // During quitting the choosers are cancelled by the program itself, and no alert
                // is put in its way.
                if (restoreRequest && !quitting_.isTerminating())
                    alerts_.alert(persistence::AutoSaveRecovery::postponedAlert(*restoreRequest));
            } else if (Controller* open = openOutsideSlice(canonical)) {
                // Opened by another road while the chooser was up.
                opened = open;
                bringForward(*open, restoreRequest);
            } else {
                // 4–9.
                const auto mode = std::get<document::LargeFileOpenMode>(choice.value);
                opened = finishOpen(canonical, mode, restoreRequest, addToRecents,
                                    std::move(displayName), std::nullopt);
            }
            if (done) done(opened);
        }));
}

// The registry is keyed by the canonical path's string. A window showing a slice is passed over,
// because it holds just part of the file and cannot stand for an open of the whole.
Controller* OpenPipeline::openOutsideSlice(const fs::path& canonical) const {
    const auto& open = windows_.openControllers();
    const auto it = open.find(canonical.string());
    if (it == open.end() || it->second->tavrinDocument()->openMode().kind == Kind::windowedSlice)
        return nullptr;
    return it->second;
}

void OpenPipeline::bringForward(Controller& controller,
                                const std::optional<RestoreRequest>& restoreRequest) {
    // The window comes forward before the replay, so an alert from the replay appears with its
    // document already in view.
    windows_.showController(&controller);
    if (restoreRequest) replayRequest(*restoreRequest, controller);
}

// Answers with a mode, a system error or a cancel. The order of the checks matters: a file small
// enough to need no chooser opens whole even when knownMode says otherwise, and knownMode is read
// only where the user would have been asked.
void OpenPipeline::chooseOpenMode(const fs::path& url,
                                  std::optional<document::LargeFileOpenMode> knownMode,
                                  std::function<void(OpenModeChoice)> done) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) {
        // The alert names the file the attributes could not be read of.
        done({platform::SystemError::fromErrno(platform::displayPath(url))});
        return;
    }
    // off_t is signed: a negative size cast straight to uint64_t would become huge (-1 gives
    // 18446744073709551615) and bring up the chooser, so it counts as 0.
    const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    if (!document::LargeFileOpenMode::needsChooser(size)) {
        done({document::LargeFileOpenMode::wholeFileVirtual()});
        return;
    }
    // The user answered for the source already.
    if (knownMode) {
        done({*knownMode});
        return;
    }
    if (runLargeFileChooser) {
        auto chosen = runLargeFileChooser(url, size);
        done(chosen ? OpenModeChoice{*chosen} : OpenModeChoice{OpenModeChoice::Cancelled{}});
        return;
    }
    // Choosers queue up, so opening several large files shows one panel after another. The open
    // waits inside `done` until its turn comes.
    choosersWaiting_.push_back(ChooserRequest{url, size, std::move(done)});
    presentNextChooser();
}

// Shows the chooser at the head of the queue unless one is up already. It can be called at any
// time: with nothing waiting it does nothing.
void OpenPipeline::presentNextChooser() {
    if (chooserShown_ || choosersWaiting_.empty()) return;
    ChooserRequest request = std::move(choosersWaiting_.front());
    choosersWaiting_.pop_front();
    if (!presentLargeFileChooser || quitting_.isTerminating()) {
        // Without a way to ask, or while quitting, the request is cancelled rather than dropped,
        // so its `done` still runs. The call after it does the same for the next one until the
        // queue is empty.
        request.done({OpenModeChoice::Cancelled{}});
        presentNextChooser();
        return;
    }
    chooserShown_ = true;
    // While the user reads the chooser, the main thread readies what the
    // window will need.
    warmUp_.warmUpMainThreadWhileIdle();
    // The open goes on from the main loop, once the panel's own handler has
    // returned.
    auto answered = alive_.guard([this, done = std::move(request.done)](
                                     std::optional<document::LargeFileOpenMode> chosen) mutable {
        // Cleared before `done` runs, because `done` may itself lead to another chooser: the end
        // of a handed-over file starts the next, which may be large too. The later next() then
        // finds chooserShown_ set again and returns.
        chooserShown_ = false;
        // Made before `done` is called, so that after it only this local is used and no member is
        // touched directly, whatever `done` has brought about.
        auto next = alive_.guard([this] { presentNextChooser(); });
        if (chosen && !quitting_.isTerminating()) {
            done({*chosen});
        } else {
            done({OpenModeChoice::Cancelled{}});
        }
        next();
    });
    presentLargeFileChooser(
        request.url, request.size,
        alive_.guard([this, answered = std::move(answered)](
                         std::optional<document::LargeFileOpenMode> chosen) mutable {
            // The window's first frame comes before the warm-up's fonts of
            // other scripts.
            if (chosen) warmUp_.holdFallbackFontsUntilFirstFrame();
            QMetaObject::invokeMethod(
                qApp, [answered, chosen]() mutable { answered(chosen); }, Qt::QueuedConnection);
        }));
}

// Steps 4 to 9 for a known mode. Returns the window, or null when a transcode now runs in the
// background or when the open failed and an alert was shown. A working copy passed in ends in one
// of two ways: it goes to the document, or it is removed here when an existing window serves or
// the document cannot be made.
Controller* OpenPipeline::finishOpen(const fs::path& canonical,
                                     const document::LargeFileOpenMode& mode,
                                     const std::optional<RestoreRequest>& restoreRequest,
                                     bool addToRecents, std::optional<std::string> displayName,
                                     std::optional<PretranscodedSource> pretranscoded) {
    // 4. Registry.
    auto [key, existing] = windows_.existingController(canonical, mode);
    if (existing && existing->tavrinDocument()->openMode() == mode) {
        if (pretranscoded) storage::ScratchDirectory::removeItem(pretranscoded->scratchURL);
        bringForward(*existing, restoreRequest);
        return existing;
    }
    // 5. Encoding rule.
    const bool untitled = document::isUntitledScratchURL(canonical) || displayName.has_value();
    std::optional<storage::DetectedEncoding> forced;
    // Untitled documents, and those given a display name, skip the rules: their path is that of a
    // scratch file, or not the name the user sees, so a pattern matching it would mean nothing.
    if (!untitled) forced = ruleEncoding(canonical, filePatternRules);
    // 6. A legacy encoding (detected, or forced by a rule) converts to a
    //    UTF-8 working copy in the background; the road goes on when that
    //    ends.
    std::optional<storage::EncodingDetectionResult> detection;
    if (!pretranscoded) {
        // A detection made ahead knew of no rule, so it is left alone when a rule forces the
        // encoding; detectEncoding is then called with the forced one.
        if (!forced) detection = takeDetectionAhead(canonical);
        if (!detection) detection = document::TavrinDocument::detectEncoding(canonical, forced);
        // True means that the transcode has taken the open over. displayName is copied into the
        // callback, not moved, because a file that needs no transcode goes on below and still uses
        // it.
        if (transcodes_.transcodeIfNeeded(
                canonical, detection->encoding,
                alive_.guard([this, canonical, detection = *detection, mode, restoreRequest,
                              addToRecents, displayName](TranscodeOnOpen::Outcome outcome) {
                    transcodeEnded(canonical, detection, mode, restoreRequest, addToRecents,
                                   displayName, std::move(outcome));
                }))) {
            return nullptr;
        }
    }
    // 7. Document.
    std::optional<document::PretranscodedWorkingCopy> copy;
    if (pretranscoded) {
        copy = document::PretranscodedWorkingCopy{pretranscoded->detection,
                                                  pretranscoded->scratchURL,
                                                  std::nullopt,
                                                  pretranscoded->replacementCount,
                                                  pretranscoded->sourceIdentity,
                                                  pretranscoded->sourceHadByteOrderMark};
    }
    if (!displayName && document::isUntitledScratchURL(canonical)) displayName = "Untitled";
    // The document detects the same file's encoding: it takes the result.
    std::optional<document::TavrinDocument::DetectionInHand> inHand;
    // Lives just for the makeDocument call and is ended right after it, before an alert or a
    // window can lead to another open.
    if (detection) inHand.emplace(canonical, *detection);
    auto made =
        makeDocument(canonical, mode, forced, untitled, std::move(displayName), std::move(copy));
    inHand.reset();
    if (!made) {
        if (pretranscoded) storage::ScratchDirectory::removeItem(pretranscoded->scratchURL);
        presentOpenFailure(canonical, made.error(), mode);
        return nullptr;
    }
    // 8. Window: filed, grouped, brought forward.
    (*made)->indexUpkeep().holdBuild();
    Controller* controller = showInNewWindow(*made, key);
    // 9. Recent documents, and the recovered edit.
    if (addToRecents) noteRecent(canonical);
    if (restoreRequest) replayRequest(*restoreRequest, *controller);
    return controller;
}

// Ends the background part of an open in one of three ways: a cancel, a failure with its alert, or
// a finished copy that goes down the road again from step 1. Only the first two fall through to
// the start window check.
void OpenPipeline::transcodeEnded(const fs::path& canonical,
                                  const storage::EncodingDetectionResult& detection,
                                  const document::LargeFileOpenMode& mode,
                                  const std::optional<RestoreRequest>& restoreRequest,
                                  bool addToRecents, const std::optional<std::string>& displayName,
                                  TranscodeOnOpen::Outcome outcome) {
    if (outcome.cancelled()) {
        // A restore that waited for this file stays for the next launch.
        if (restoreRequest)
            alerts_.alert(persistence::AutoSaveRecovery::postponedAlert(*restoreRequest));
    } else if (!outcome.result) {
        presentOpenFailure(canonical, document::DocumentOpenError{outcome.result.error()}, mode);
    } else {
        // From here on the open answers for the copy. What follows either hands it to the document
        // or removes it, as when the file was opened by another road during the transcode.
        outcome.release();
        const auto& copy = *outcome.result;
        // The replacement count travels with the copy, so that a save of the
        // document warns before writing replaced bytes back; so does the
        // source's identity, which the document's saves check the file
        // against.
        openDocument(canonical, restoreRequest, addToRecents, displayName,
                     PretranscodedSource{detection, copy.url, mode, copy.replacementCount,
                                         copy.sourceIdentity, copy.sourceHadByteOrderMark});
        return;
    }
    // Nothing opened: the start window comes back when nothing else is.
    showStartWindowIfIdle();
}

// Shared by finishOpen and openForcingEncoding. The start window is hidden before the document's
// window appears and closed only after it is shown.
Controller* OpenPipeline::showInNewWindow(std::shared_ptr<document::TavrinDocument> document,
                                          const std::string& key) {
    Controller* controller = windows_.adopt(std::move(document), key);
    windows_.attachToTabGroup(controller, nullptr);
    // The start window goes when the document's window comes.
    startWindow_.orderOutStartWindow();
    windows_.showController(controller);
    // finishOpen holds the build and openForcingEncoding does not, so the release is scheduled
    // only where there is a hold to end.
    if (controller->tavrinDocument()->indexUpkeep().isBuildHeld())
        releaseIndexBuildAfterFirstFrame(*controller);
    startWindow_.closeStartWindow();
    return controller;
}

void OpenPipeline::replayRequest(const RestoreRequest& request, Controller& controller) {
    AppAlertSink sink(alerts_);
    persistence::AutoSaveRecovery::applyRecoveryRequest(request, *controller.documentSaving(),
                                                        sink);
}

Controller* OpenPipeline::openDocument(const fs::path& url, int64_t line) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto result = std::make_shared<QPointer<Controller>>();
    openDocumentThen(
        url, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt,
        [result, line](Controller* controller) {
            *result = controller;
            if (!controller || line < 1) return;
            // The line may lie beyond the part indexed so far: try
            // again as the index grows, until it is complete.
            QPointer<Controller> weak = controller;
            auto place = [weak, line]() -> bool {
                if (!weak || weak->isWindowClosed) return true;
                const auto snapshot = weak->tavrinDocument()->snapshot();
                if (auto start = snapshot.lineStart(line - 1)) {
                    weak->activeEditorView().setSelection(storage::Selection{*start, *start});
                    return true;
                }
                return weak->tavrinDocument()->initialIndexComplete();
            };
            if (place()) return;
            // A child of the controller, so it goes with it. It ends by deleteLater because it is
            // still inside its own timeout signal at that point.
            auto* timer = new QTimer(controller);
            timer->setInterval(kLineRetryMilliseconds);
            QObject::connect(timer, &QTimer::timeout, timer, [timer, place] {
                if (place()) timer->deleteLater();
            });
            timer->start();
        });
    return result->data();
}

// ---- Handed-over files ----

void OpenPipeline::openFiles(const std::vector<fs::path>& files) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (files.empty()) {
        // A reopen request that comes before the launch's restore is
        // answered by what the restore shows.
        if (handedOverFilesOpen_) handleReopen();
        return;
    }
    // Appended behind what is waiting, so files from several requests open in the order they came.
    // While an open is under way or the launch has not released them, they simply stay queued.
    handedOver_.insert(handedOver_.end(), files.begin(), files.end());
    openNextHandedOver();
}

void OpenPipeline::releaseHandedOverFiles() {
    handedOverFilesOpen_ = true;
    openNextHandedOver();
}

// Starts queued files until one has to wait. With A small, B large and C small: A ends inside its
// call and the loop goes on, B waits for its chooser and the loop returns, and B's answer then
// calls this again for C.
void OpenPipeline::openNextHandedOver() {
    if (!handedOverFilesOpen_) return;
    while (!handedOverOpening_ && !handedOver_.empty()) {
        if (quitting_.isTerminating()) {
            handedOver_.clear();
            return;
        }
        // Copied, since pop_front destroys the element that a reference would name.
        const fs::path file = handedOver_.front();
        handedOver_.pop_front();
        handedOverOpening_ = true;
        // Whether the open ended inside the call (the loop goes on) or
        // later (its end starts the next one).
        auto deferred = std::make_shared<bool>(false);
        auto ended = std::make_shared<bool>(false);
        auto openEnded = alive_.guard([this, deferred](Controller* opened) {
            handedOverOpening_ = false;
            if (!*deferred) return;
            auto afterNext = alive_.guard([this, opened] {
                if (!opened) showStartWindowIfIdle();
            });
            // The next file starts before the start window is considered: a large one then counts
            // as pending in hasOpensPending, and the start window does not flash up between two
            // files.
            openNextHandedOver();
            afterNext();
        });
        openDocumentThen(file, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt,
                         [ended, openEnded](Controller* opened) mutable {
                             *ended = true;
                             openEnded(opened);
                         });
        if (!*ended) {
            *deferred = true;
            return;
        }
    }
}

void OpenPipeline::handleReopen() {
    // With windows open the key one comes forward; otherwise the start window.
    if (auto* controller = windows_.focusedWindow()) {
        windows_.showController(controller);
        return;
    }
    startWindow_.showStartWindow();
}

// handedOverOpening_ is needed beside the queue, because a file leaves handedOver_ before its open
// has ended. Running transcodes count separately, as the road has already reported their opens as
// ended.
bool OpenPipeline::hasOpensPending() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return chooserShown_ || !choosersWaiting_.empty() || !handedOver_.empty() ||
           handedOverOpening_ || transcodes_.hasTranscodesRunning();
}

void OpenPipeline::showStartWindowIfIdle() {
    // Before the launch releases the handed-over files the start window is left to the launch, so
    // a failed open does not bring it up early.
    if (!handedOverFilesOpen_ || quitting_.isTerminating() || !windows_.windows().empty() ||
        hasOpensPending())
        return;
    startWindow_.showStartWindow();
}

// ---- New documents, the open panel, recent documents ----

Controller* OpenPipeline::newUntitledDocument(QWidget* inWindowOf) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto made = document::UntitledDocuments::make();
    if (!made) {
        AppAlerts::AlertText text;
        text.message = "Couldn't create a new document";
        text.informative = made.error().description();
        text.buttons = {"OK"};
        alerts_.alert(text);
        return nullptr;
    }
    Controller* controller =
        windows_.adopt(*made, AppWindows::registryURL((*made)->url()).string());
    windows_.attachToTabGroup(controller, inWindowOf);
    // Beside a given window the new one takes over its geometry, so that it appears in the same
    // place and size.
    if (inWindowOf && controller->window())
        controller->window()->setGeometry(inWindowOf->geometry());
    windows_.showController(controller);
    return controller;
}

void OpenPipeline::runOpenPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!presentOpenPanel) return;
    // In the order chosen, one chooser at a time: the road of handed-over
    // files.
    presentOpenPanel(alive_.guard([this](std::vector<fs::path> chosen) {
        // An empty choice stops here, because openFiles takes an empty list as a reopen request
        // and would bring up a window.
        if (!chosen.empty()) openFiles(chosen);
    }));
}

void OpenPipeline::noteRecent(const fs::path& url) {
    platform::RecentDocuments(platform::UserDefaults::standard()).note(url);
    // Told after the store is written, so a listener that reads recentDocuments() gets the new
    // list.
    onRecentDocumentsChanged.notify();
}

std::vector<fs::path> OpenPipeline::recentDocuments() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return platform::RecentDocuments(platform::UserDefaults::standard()).paths();
}

void OpenPipeline::clearRecentDocuments() {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::RecentDocuments(platform::UserDefaults::standard()).clear();
    onRecentDocumentsChanged.notify();
}

// ---- Side roads ----

OpenPipeline::DocumentResult OpenPipeline::documentInMode(
    const fs::path& url, const document::LargeFileOpenMode& mode,
    std::optional<storage::DetectedEncoding> recorded) {
    // A recorded encoding goes before the rules, which are asked only when there is none. This
    // makes the document alone: it shows neither window nor alert, and the caller handles a
    // failure.
    std::optional<storage::DetectedEncoding> forced = recorded;
    if (!forced) forced = ruleEncoding(url, filePatternRules);
    return makeDocument(url, mode, forced, false, std::nullopt, std::nullopt);
}

Controller* OpenPipeline::openSkippedTailRangeAsSlice(const fs::path& url,
                                                      const document::LargeFileOpenMode& mode,
                                                      storage::DetectedEncoding sourceEncoding) {
    TAVRIN_ASSERT_MAIN_THREAD();
    using storage::DetectedEncoding;
    // The range counts bytes of the file itself, which a transcoded
    // document does not show.
    if (sourceEncoding != DetectedEncoding::utf8 &&
        sourceEncoding != DetectedEncoding::utf8WithBOM) {
        // Without a key window the one that was key last reports; when neither has a status bar,
        // the request ends without a message.
        Controller* reporter = windows_.keyEditorController();
        if (!reporter) reporter = windows_.lastKeyWindow();
        if (reporter && reporter->statusBar()) {
            reporter->statusBar()->showMessage(
                "Skipped ranges of reopened (transcoded) files cannot be opened as a slice yet",
                true, Controller::kMessageSeconds, platform::MessageSeverity::warning);
        }
        return nullptr;
    }
    // The same range again: its window comes forward.
    const auto [key, existing] = windows_.existingController(url, mode);
    if (existing) {
        windows_.showController(existing);
        return existing;
    }
    // Mode and encoding are given: no chooser, rules or detection, and the
    // slice is not a recent document.
    auto made = makeDocument(AppWindows::registryURL(url), mode, sourceEncoding, false,
                             std::nullopt, std::nullopt);
    if (!made) {
        presentOpenFailure(url, made.error(), std::nullopt);
        return nullptr;
    }
    Controller* controller = windows_.adopt(*made, key);
    windows_.attachToTabGroup(controller, nullptr);
    windows_.showController(controller);
    return controller;
}

// Opens with an encoding the user chose, past rules, detection and transcode on open. The failure
// is reported without a mode, so a second decode failure gets the plain alert and does not offer
// Windows-1252 over and over.
Controller* OpenPipeline::openForcingEncoding(const fs::path& url,
                                              const document::LargeFileOpenMode& mode,
                                              storage::DetectedEncoding encoding) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto made = makeDocument(url, mode, encoding, false, std::nullopt, std::nullopt);
    if (!made) {
        presentOpenFailure(url, made.error(), std::nullopt);
        return nullptr;
    }
    return showInNewWindow(*made, windows_.existingController(url, mode).first);
}

void OpenPipeline::reopenInEncoding(Controller& controller, storage::DetectedEncoding encoding) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto document = controller.tavrinDocument();
    const fs::path url = document->url();
    const auto mode = document->openMode();
    // Made while the old window is still open, so a failure leaves the user's document on screen.
    // URL and mode were copied out before, and `controller` is not used after closeWindow.
    auto made = makeDocument(url, mode, encoding, false, std::nullopt, std::nullopt);
    if (!made) {
        presentOpenFailure(url, made.error(), mode);
        return;
    }
    controller.closeWindow();
    // Looked up only after the old window has closed, so that the new one is filed in the registry
    // as it stands then.
    const std::string key = windows_.existingController(url, mode).first;
    Controller* reopened = windows_.adopt(*made, key);
    windows_.attachToTabGroup(reopened, nullptr);
    windows_.showController(reopened);
}

void OpenPipeline::presentOpenFailure(const fs::path& url, const std::string& description) {
    AppAlerts::AlertText text;
    text.message = "Could not open \u201C" + platform::displayPath(url.filename()) + "\u201D";
    text.informative = description;
    text.buttons = {"OK"};
    alerts_.alert(text);
}

void OpenPipeline::presentOpenFailure(const fs::path& url, const document::DocumentOpenError& error,
                                      std::optional<document::LargeFileOpenMode> mode) {
    // The offer of another encoding needs a mode to open with, so a caller that passes none gets
    // the plain alert for a decode failure as well.
    if (!isDecodeFailure(error) || !mode) {
        presentOpenFailure(url, error.description());
        return;
    }
    AppAlerts::AlertText text;
    text.message = "Could not open \u201C" + platform::displayPath(url.filename()) + "\u201D";
    text.informative =
        error.description() +
        "\n\nThe file may use a different text encoding than detected. You can open it "
        "interpreting every byte as Windows-1252 and switch afterwards with File \u25B8 Reopen "
        "with Encoding.";
    text.buttons = {"Open as Windows-1252", "Cancel"};
    alerts_.alert(text, alive_.guard([this, url, mode = *mode](int answer) {
        // 0 is the first button, Open as Windows-1252. Quitting is checked again here because it
        // may have begun while the alert was up.
        if (answer == 0 && !quitting_.isTerminating())
            openForcingEncoding(url, mode, storage::DetectedEncoding::windows1252);
    }));
}

void OpenPipeline::detectEncodingAhead(const fs::path& url) {
    // Only a regular file: reading a pipe or a device could wait or never
    // end (the open refuses them before it reads them).
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path key = AppWindows::registryURL(url);
    auto promise = std::make_shared<std::promise<storage::EncodingDetectionResult>>();
    {
        std::lock_guard lock(detectionAheadMutex);
        // Filled before the thread starts, so an open that comes at once finds the entry and waits
        // for its result instead of reading the file a second time.
        detectionAhead = DetectionAhead{key, promise->get_future().share()};
    }
    try {
        // Detached: a process that ends meanwhile does not wait for it.
        std::thread([promise, key] {
            promise->set_value(document::TavrinDocument::detectEncoding(key, std::nullopt));
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started, so the promise will never get a value. The entry has to go,
        // or the next open of this file would get a broken promise exception from get(); without
        // it, that open detects the encoding itself.
        std::lock_guard lock(detectionAheadMutex);
        detectionAhead.reset();
    }
}

}  // namespace tavrin::app
