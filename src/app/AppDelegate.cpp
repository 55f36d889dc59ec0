#include "app/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "app/AppQuitHost.h"
#include "app/AppServices.h"
#include "app/AppWindowHost.h"
#include "app/BenchHarness.h"
#include "app/ClosedTabs.h"
#include "app/CommandRouter.h"
#include "app/HiddenTabWarmUp.h"
#include "app/JobsPanelController.h"
#include "app/LaunchRecovery.h"
#include "app/QtMainLoop.h"
#include "app/SessionRecords.h"
#include "app/SessionRestore.h"
#include "app/StartWindowController.h"
#include "app/TabStripView.h"
#include "app/ToolWindows.h"
#include "app/TranscodeOnOpen.h"
#include "app/WindowRouting.h"
#include "app/WorkspaceCommands.h"
#include "compare/ui/DiffWindowController.h"
#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "document/UntitledDocuments.h"
#include "document/ui/LargeFileController.h"
#include "persistence/AtomicRewrite.h"
#include "persistence/ui/LaunchAlerts.h"
#include "platform/Clock.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/RecentDocuments.h"
#include "platform/ThreadChecks.h"
#include "platform/UserDefaults.h"
#include "render/EditorTheme.h"
#include "render/ui/WindowStacking.h"
#include "storage/FileOpen.h"
#include "storage/ScratchDirectory.h"
#include "tools/FilePatternRule.h"
#include "tools/WordCompletion.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/FindInFilesWindow.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/WindowSession.h"

namespace tavrin::app {

namespace {

AppDelegate*& sharedDelegate() {
    static AppDelegate* delegate = nullptr;
    return delegate;
}

// Reports the replay's alerts through the delegate's alerts.
struct DelegateAlertSink final : persistence::AutoSaveRecovery::AlertSink {
    explicit DelegateAlertSink(AppDelegate& delegate) : delegate(delegate) {}
    void showAlert(const persistence::AutoSaveRecovery::AlertText& alert) override {
        delegate.alert(alert);
    }
    AppDelegate& delegate;
};

// The application's alerts: application-modal (they are about the
// application, not one window) but shown without exec(), so that no event
// loop runs inside whatever callback asked; the answer comes through `done`.
// (open() would make them window-modal.)
// Above the window in front (no widget parent: the alert outlives a window
// that closes meanwhile); one shown before any window is given the first
// window that comes (keepAlertInFront).
void presentMessageBox(const AppDelegate::AlertText& alert, QWidget* owner,
                       std::function<void(int)> done) {
    auto* box = new QMessageBox(alert.style == AppDelegate::AlertText::Style::critical
                                    ? QMessageBox::Critical
                                    : QMessageBox::Warning,
                                QStringLiteral("Tavrin"), QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informative));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    std::vector<QAbstractButton*> buttons;
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.push_back(box->addButton(QString::fromStdString(alert.buttons[i]), role));
    }
    if (buttons.empty()) buttons.push_back(box->addButton(QMessageBox::Ok));
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done = std::move(done)] {
        const auto it = std::ranges::find(buttons, box->clickedButton());
        const int answer = it == buttons.end() ? static_cast<int>(buttons.size()) - 1
                                               : static_cast<int>(it - buttons.begin());
        if (done) done(answer);
    });
    render::setTransientOwner(*box, owner);
    box->show();
    box->raise();
    box->activateWindow();
}

// An application-modal alert up while `window` comes forward stays in front
// of it: it blocks that window too. One shown before any window was on
// screen belongs to this one from now on.
void keepAlertInFront(QWidget* window) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !window || modal == window->window() ||
        modal->windowModality() != Qt::ApplicationModal)
        return;
    if (!render::transientOwner(*modal)) render::setTransientOwner(*modal, window);
    modal->raise();
    modal->activateWindow();
}

// The line index's scan of the whole file runs on every processor: the
// window's first frame is drawn before it starts (the index's first step,
// the first screen's lines, is done already). A window that draws no frame
// lets it start after a while.
void releaseIndexBuildAfterFirstFrame(AppDelegate::Controller& controller) {
    const std::weak_ptr<document::TavrinDocument> weak = controller.tavrinDocument();
    auto release = [weak] {
        if (auto document = weak.lock(); document && document->indexUpkeep().isBuildHeld())
            document->indexUpkeep().releaseBuild();
    };
    window::whenIdleAfterFirstFrame(controller.window(), release);
    QTimer::singleShot(AppDelegate::kIndexHoldMilliseconds, &controller, release);
}

bool isDecodeFailure(const document::DocumentOpenError& error) {
    const auto* transcode = std::get_if<storage::TranscodeError>(&error.underlying);
    return transcode && transcode->kind == storage::TranscodeError::Kind::decodeFailed;
}

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(std::make_unique<window::FirstWindowWarmUp>()) {}

AppDelegate::AppDelegate(std::unique_ptr<window::FirstWindowWarmUp> warmUp)
    : router_(std::make_unique<CommandRouter>(*this)),
      openDocuments_(std::make_shared<AppOpenDocuments>(*this)),
      hiddenTabWarmUp_(std::make_unique<HiddenTabWarmUp>(
          [this](QWidget* window) { return nearestTabs(*this, window); })),
      firstWindowWarmUp_(std::move(warmUp)) {
    // While the application launches, the first window's libraries load on
    // a background thread.
    firstWindowWarmUp_->start();
    sharedDelegate() = this;
    compare::ui::setCompareHost(openDocuments_);
    chooseCompareFile = [](QWidget* parent, std::function<void(std::optional<fs::path>)> done) {
        auto* panel = new QFileDialog(parent, QStringLiteral("Compare With"));
        panel->setFileMode(QFileDialog::ExistingFile);
        panel->setLabelText(QFileDialog::Accept, QStringLiteral("Compare"));
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::fileSelected, panel,
                         [done](const QString& file) { done(fs::path(file.toStdString())); });
        panel->open();
    };
    showInformation = [](const std::string& title, const std::string& text) {
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                                    QString::fromStdString(text), QMessageBox::Ok,
                                    render::panelOwnerWindow(nullptr));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        box->raise();
        box->activateWindow();
    };
    presentAlert = [this](const AlertText& text, std::function<void(int)> done) {
        presentMessageBox(text, frontWindow(), std::move(done));
    };
    render::setFrontWindowProvider([this] { return frontWindow(); });
    rollbackPrompts = std::make_shared<persistence::ui::RollbackDialogs>();
    restorePrompts = std::make_shared<persistence::ui::RestoreDialogs>();
    presentLargeFileChooser =
        [](const fs::path& path, uint64_t size,
           std::function<void(std::optional<document::LargeFileOpenMode>)> done) {
            auto* chooser = new document::ui::LargeFileController(path, size);
            chooser->present(std::move(done), true);
        };
    makeDocument = [](const fs::path& url, document::LargeFileOpenMode mode,
                      std::optional<storage::DetectedEncoding> forced, bool isUntitled,
                      std::optional<std::string> displayName,
                      std::optional<document::TavrinDocument::PretranscodedWorkingCopy> copy) {
        return document::TavrinDocument::open(url, mode, forced, isUntitled, std::move(displayName),
                                              std::move(copy));
    };
    filePatternRules = [] { return tools::FilePatternRule::loadAll(); };
    toolWindows_ = std::make_unique<ToolWindows>(*this);
    presentOpenPanel = [](std::function<void(std::vector<fs::path>)> done) {
        auto* panel = new QFileDialog(nullptr, QStringLiteral("Open File"));
        panel->setFileMode(QFileDialog::ExistingFiles);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::filesSelected, panel,
                         [done](const QStringList& files) {
                             std::vector<fs::path> chosen;
                             for (const auto& file : files) chosen.emplace_back(file.toStdString());
                             done(std::move(chosen));
                         });
        panel->show();
    };
    windowHost = std::make_shared<AppWindowHost>(*this);
    platform::JobList::install(
        std::make_shared<RegistryWindowJobs>([this] { return jobRegistry; }));
    quitApplication = [] { QApplication::quit(); };
    beep = [] { QApplication::beep(); };
    quitHost_ = std::make_unique<AppQuitHost>(*this);
    quit_ = std::make_unique<QuitController>(*quitHost_);
    sessionRestore_ = std::make_unique<SessionRestore>(*this);
    windowRouting_ = std::make_unique<WindowRouting>(*this);
    closedTabs_ = std::make_unique<ClosedTabs>(*this);
    transcodes_ = std::make_unique<TranscodeOnOpen>(*this);
    router_->setResponder("showJobsPanel",
                          {[](Controller*, int) -> std::optional<CommandRouter::State> {
                               return CommandRouter::State{true};
                           },
                           [this](Controller*, int) { showJobsPanel(); }});
    workspaces_ = std::make_unique<WorkspaceCommands>(*this);
    qApp->installEventFilter(this);
}

AppDelegate::~AppDelegate() {
    firstWindowWarmUp_->finish();
    hiddenTabWarmUp_.reset();
    qApp->removeEventFilter(this);
    delete findInFiles_.data();
    commandPalette_.reset();
    quickOpen_.reset();
    toolWindows_.reset();
    // Windows closing from here on no longer reach the application.
    if (auto* host = dynamic_cast<AppWindowHost*>(windowHost.get())) host->detach();
    if (compare::ui::compareHost() == openDocuments_.get()) compare::ui::setCompareHost(nullptr);
    platform::JobList::install(nullptr);
    render::setFrontWindowProvider(nullptr);
    windowCloseObservers_.clear();
    openControllers_.clear();
    owned_.clear();
    closing_.clear();
    startWindow_.reset();
    router_.reset();
    if (sharedDelegate() == this) sharedDelegate() = nullptr;
}

AppDelegate* AppDelegate::shared() {
    return sharedDelegate();
}

void AppDelegate::probe(const std::string& step) {
    if (launchProbe) launchProbe(step);
}

// ---- Launch ----

void AppDelegate::applicationWillFinishLaunching() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The stored appearance is installed with the application's look
    // (installApplicationLook) before any window exists. Files handed over
    // from here on wait for the launch's restore.
    handedOverFilesOpen_ = false;
    probe("willFinishLaunching");
}

void AppDelegate::applicationDidFinishLaunching() {
    TAVRIN_ASSERT_MAIN_THREAD();
    handedOverFilesOpen_ = false;
    // 1. Window observers: the application's event filter, installed at
    //    construction, reports activation; closes come from the controllers.
    probe("observers");
    // 2–4. Scratch clean-up. This instance's lock is held from here on, so
    //      that later launches see it running.
    storage::ScratchDirectory::migrateLegacyDirectory();
    // Copies left beside files by rewrites whose process was killed (before
    // the notes that lead to them could age out of the scratch folder).
    persistence::AtomicRewrite::removeLeftoversOfEndedProcesses();
    // Working copies of transcoded files whose process ended (a multi-GB
    // file's copy is as large), at once rather than a day later.
    storage::ScratchDirectory::removeFilesOfEndedOwners();
    storage::ScratchDirectory::removeStaleFiles(kStaleScratchSeconds);
    bool soleInstance = true;
    if (auto lock = platform::InstanceLock::acquire()) {
        instanceLock_ = std::move(*lock);
        soleInstance = !instanceLock_->otherInstanceRunning();
    } else {
        platform::log("[Tavrin] no instance lock: " + lock.error().description());
    }
    storage::ScratchDirectory::removeStaleLineIndexFiles(soleInstance);
    probe(soleInstance ? "scratch:sole" : "scratch:shared");
    // 5–7. Crash recovery: its questions run modally, before any window. A
    //      timed quit may come while one is up: what is not yet decided
    //      stays for the next launch, and the launch ends there.
    sessionAwaitingRestore_ = true;
    std::vector<RestoreRequest> recovery;
    if (rollbackPrompts && restorePrompts) {
        recovery = runLaunchRecovery(*rollbackPrompts, *restorePrompts,
                                     [this] { return isTerminating(); });
    }
    probe("recovery");
    if (isTerminating()) return;
    // 8. The restore runs after this returns, so the menus exist by then.
    platform::mainLoop().post(alive_.guard([this, recovery = std::move(recovery)]() mutable {
        restoreSessionAtLaunch(std::move(recovery));
    }));
    // 9–10. Menus, then the stored shortcut overrides last: made once the
    // first window has drawn its first frame, or before the first key or
    // click that comes earlier (they are no part of that frame).
    router_->deferMenusUntilNeeded(alive_.guard([this](const std::string& step) { probe(step); }));
    launched_ = true;
}

void AppDelegate::restoreSessionAtLaunch(std::vector<RestoreRequest> recovery) {
    TAVRIN_ASSERT_MAIN_THREAD();
    probe("restore");
    // Each step runs only while the delegate is still there (an open may
    // end the application).
    auto openRequest = alive_.guard(
        [this](const RestoreRequest& request) { openDocument(request.url, request, true); });
    for (const auto& request : recovery) openRequest(request);
    const bool hadRecovery = !recovery.empty();
    auto restoreSession = alive_.guard([this, hadRecovery] {
        sessionRestore_->runAtLaunch(alive_.guard([this, hadRecovery](int restored) {
            sessionAwaitingRestore_ = false;
            // Then the files named at launch or handed over while the
            // launch's questions ran: they come forward over the restored
            // windows (a file of the session only comes forward). A later
            // launch's reopen request is answered by what the restore shows.
            handedOverFilesOpen_ = true;
            reopenRequested_ = false;
            auto afterHandedOver = alive_.guard([this, hadRecovery, restored] {
                if (!hadRecovery && restored == 0 && openControllers_.empty() &&
                    !hasOpensPending() && !isTerminating()) {
                    showStartWindow();
                }
                // Benchmark runs: the report of what opened, or a timed quit.
                BenchHarness::scheduleSessionReport(
                    [report = alive_.guard([this](std::vector<std::string>& paths) {
                        paths = openDocumentPaths();
                    })]() mutable {
                        std::vector<std::string> paths;
                        report(paths);
                        return paths;
                    });
                BenchHarness::scheduleQuitIfRequested(alive_.guard([this] { terminate(); }));
            });
            openNextHandedOver();
            afterHandedOver();
        }));
    });
    restoreSession();
}

bool AppDelegate::hasOpensPending() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return chooserShown_ || !choosersWaiting_.empty() || !handedOver_.empty() ||
           handedOverOpening_ || transcodes_->hasTranscodesRunning();
}

void AppDelegate::showStartWindowIfIdle() {
    if (!handedOverFilesOpen_ || isTerminating() || !windows().empty() || hasOpensPending()) return;
    showStartWindow();
}

// ---- Registry ----

namespace {

// A detection started by detectEncodingAhead, for the file of that key.
struct DetectionAhead {
    fs::path key;
    std::shared_future<storage::EncodingDetectionResult> result;
};
std::mutex detectionAheadMutex;
std::optional<DetectionAhead> detectionAhead;

// The detection made ahead for `key`, if that is its file; the next open
// of another file drops it.
std::optional<storage::EncodingDetectionResult> takeDetectionAhead(const fs::path& key) {
    std::optional<DetectionAhead> taken;
    {
        std::lock_guard lock(detectionAheadMutex);
        taken.swap(detectionAhead);
    }
    if (!taken || taken->key != key) return std::nullopt;
    return taken->result.get();
}

}  // namespace

void AppDelegate::detectEncodingAhead(const fs::path& url) {
    // Only a regular file: reading a pipe or a device could wait or never
    // end (the open refuses them before it reads them).
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path key = registryURL(url);
    auto promise = std::make_shared<std::promise<storage::EncodingDetectionResult>>();
    {
        std::lock_guard lock(detectionAheadMutex);
        detectionAhead = DetectionAhead{key, promise->get_future().share()};
    }
    try {
        // Detached: a process that ends meanwhile does not wait for it.
        std::thread([promise, key] {
            promise->set_value(document::TavrinDocument::detectEncoding(key, std::nullopt));
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(detectionAheadMutex);
        detectionAhead.reset();
    }
}

fs::path AppDelegate::registryURL(const fs::path& url) {
    std::error_code error;
    const fs::path absolute = fs::absolute(url, error);
    fs::path canonical = storage::canonicalFileURL(error ? url : absolute);
    // The file system's own spelling when the whole path resolves.
    if (auto resolved = fs::canonical(canonical, error); !error) canonical = resolved;
    return canonical.lexically_normal();
}

std::string AppDelegate::sliceRegistryKey(const std::string& plainKey,
                                          const document::LargeFileOpenMode& mode) {
    if (mode.kind != document::LargeFileOpenMode::Kind::windowedSlice) return {};
    return plainKey + "#slice-" + std::to_string(mode.byteStart) + "-" +
           std::to_string(mode.byteEnd);
}

std::pair<std::string, AppDelegate::Controller*> AppDelegate::existingController(
    const fs::path& url, const document::LargeFileOpenMode& mode) {
    using Kind = document::LargeFileOpenMode::Kind;
    const std::string plain = registryURL(url).string();
    auto lookup = [this](const std::string& key) -> Controller* {
        auto it = openControllers_.find(key);
        return it == openControllers_.end() ? nullptr : it->second;
    };
    Controller* registered = lookup(plain);
    if (!registered) return {plain, nullptr};
    const auto& registeredMode = registered->tavrinDocument()->openMode();
    if (registeredMode == mode) return {plain, registered};
    if (mode.kind == Kind::windowedSlice) {
        const std::string key = sliceRegistryKey(plain, mode);
        return {key, lookup(key)};
    }
    if (registeredMode.kind == Kind::windowedSlice) {
        const std::string key = sliceRegistryKey(plain, registeredMode);
        if (lookup(key)) return {plain, registered};
        openControllers_.erase(plain);
        openControllers_[key] = registered;
        return {plain, nullptr};
    }
    return {plain, registered};
}

// ---- The open road ----

void AppDelegate::chooseOpenMode(const fs::path& url,
                                 std::optional<document::LargeFileOpenMode> knownMode,
                                 std::function<void(OpenModeChoice)> done) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) {
        // The alert names the file the attributes could not be read of.
        done({platform::SystemError::fromErrno(platform::displayPath(url))});
        return;
    }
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
    choosersWaiting_.push_back(ChooserRequest{url, size, std::move(done)});
    presentNextChooser();
}

void AppDelegate::presentNextChooser() {
    if (chooserShown_ || choosersWaiting_.empty()) return;
    ChooserRequest request = std::move(choosersWaiting_.front());
    choosersWaiting_.pop_front();
    if (!presentLargeFileChooser || isTerminating()) {
        request.done({OpenModeChoice::Cancelled{}});
        presentNextChooser();
        return;
    }
    chooserShown_ = true;
    // While the user reads the chooser, the main thread readies what the
    // window will need.
    firstWindowWarmUp_->warmUpMainThreadWhileIdle();
    // The open goes on from the main loop, once the panel's own handler has
    // returned.
    auto answered = alive_.guard([this, done = std::move(request.done)](
                                     std::optional<document::LargeFileOpenMode> chosen) mutable {
        chooserShown_ = false;
        auto next = alive_.guard([this] { presentNextChooser(); });
        if (chosen && !isTerminating()) {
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
            if (chosen) firstWindowWarmUp_->holdFallbackFontsUntilFirstFrame();
            QMetaObject::invokeMethod(
                this, [answered, chosen]() mutable { answered(chosen); }, Qt::QueuedConnection);
        }));
}

AppDelegate::Controller* AppDelegate::openDocument(
    const fs::path& url, const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
    std::optional<std::string> displayName, std::optional<PretranscodedSource> pretranscoded,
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

void AppDelegate::openDocumentThen(const fs::path& url,
                                   const std::optional<RestoreRequest>& restoreRequest,
                                   bool addToRecents, std::optional<std::string> displayName,
                                   std::optional<PretranscodedSource> pretranscoded,
                                   std::optional<document::LargeFileOpenMode> knownMode,
                                   std::function<void(Controller*)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    using Kind = document::LargeFileOpenMode::Kind;
    auto finish = [&done](Controller* controller) {
        if (done) done(controller);
    };
    // 1. One key for every spelling of the file.
    const fs::path canonical = registryURL(url);
    // 2. Already open in a non-slice mode: bring it forward.
    if (auto it = openControllers_.find(canonical.string()); it != openControllers_.end()) {
        if (it->second->tavrinDocument()->openMode().kind != Kind::windowedSlice) {
            // A working copy made for this open is not needed.
            if (pretranscoded) storage::ScratchDirectory::removeItem(pretranscoded->scratchURL);
            Controller* controller = it->second;
            showController(controller);
            if (restoreRequest) replayRequest(*restoreRequest, *controller);
            finish(controller);
            return;
        }
    }
    // 3. Mode.
    if (pretranscoded) {
        const auto mode = pretranscoded->mode;
        finish(finishOpen(canonical, mode, restoreRequest, addToRecents, std::move(displayName),
                          std::move(pretranscoded)));
        return;
    }
    chooseOpenMode(
        canonical, knownMode,
        alive_.guard([this, canonical, restoreRequest, addToRecents,
                      displayName = std::move(displayName),
                      done = std::move(done)](OpenModeChoice choice) mutable {
            Controller* opened = nullptr;
            if (auto* error = std::get_if<platform::SystemError>(&choice.value)) {
                presentOpenFailure(canonical, error->description());
            } else if (std::holds_alternative<OpenModeChoice::Cancelled>(choice.value)) {
                if (restoreRequest && !isTerminating())
                    alert(persistence::AutoSaveRecovery::postponedAlert(*restoreRequest));
            } else {
                const auto mode = std::get<document::LargeFileOpenMode>(choice.value);
                auto it = openControllers_.find(canonical.string());
                if (it != openControllers_.end() &&
                    it->second->tavrinDocument()->openMode().kind != Kind::windowedSlice) {
                    // Opened by another road while the chooser was up.
                    opened = it->second;
                    showController(opened);
                    if (restoreRequest) replayRequest(*restoreRequest, *opened);
                } else {
                    opened = finishOpen(canonical, mode, restoreRequest, addToRecents,
                                        std::move(displayName), std::nullopt);
                }
            }
            if (done) done(opened);
        }));
}

AppDelegate::Controller* AppDelegate::finishOpen(
    const fs::path& canonical, const document::LargeFileOpenMode& mode,
    const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
    std::optional<std::string> displayName, std::optional<PretranscodedSource> pretranscoded) {
    // 4. Registry.
    auto [key, existing] = existingController(canonical, mode);
    if (existing && existing->tavrinDocument()->openMode() == mode) {
        if (pretranscoded) storage::ScratchDirectory::removeItem(pretranscoded->scratchURL);
        showController(existing);
        if (restoreRequest) replayRequest(*restoreRequest, *existing);
        return existing;
    }
    // 5. Encoding rule.
    const bool untitled = document::isUntitledScratchURL(canonical) || displayName.has_value();
    std::optional<storage::DetectedEncoding> forced;
    if (!untitled && filePatternRules) {
        const auto resolved =
            tools::FilePatternRule::resolve(canonical.string(), filePatternRules());
        if (resolved.encoding) forced = storage::detectedEncodingFromRaw(*resolved.encoding);
    }
    // 6. A legacy encoding (detected, or forced by a rule) converts to a
    //    UTF-8 working copy in the background; the document opens when that
    //    ends.
    std::optional<storage::EncodingDetectionResult> detection;
    if (!pretranscoded) {
        if (!forced) detection = takeDetectionAhead(canonical);
        if (!detection) detection = document::TavrinDocument::detectEncoding(canonical, forced);
        if (transcodes_->transcodeIfNeeded(canonical, *detection, restoreRequest, addToRecents,
                                           displayName, mode)) {
            return nullptr;
        }
    }
    // 7. Document.
    std::optional<document::TavrinDocument::PretranscodedWorkingCopy> copy;
    if (pretranscoded) {
        copy = document::TavrinDocument::PretranscodedWorkingCopy{
            pretranscoded->detection,
            pretranscoded->scratchURL,
            std::nullopt,
            pretranscoded->replacementCount,
            pretranscoded->sourceIdentity,
            pretranscoded->sourceHadByteOrderMark};
    }
    if (!displayName && document::isUntitledScratchURL(canonical)) displayName = "Untitled";
    // The document detects the same file's encoding: it takes the result.
    std::optional<document::TavrinDocument::DetectionInHand> inHand;
    if (detection) inHand.emplace(canonical, *detection);
    auto made =
        makeDocument(canonical, mode, forced, untitled, std::move(displayName), std::move(copy));
    inHand.reset();
    if (!made) {
        if (pretranscoded) storage::ScratchDirectory::removeItem(pretranscoded->scratchURL);
        presentOpenFailure(canonical, made.error(), mode);
        return nullptr;
    }
    // 8–11. Controller, registry, tab group, close handler.
    (*made)->indexUpkeep().holdBuild();
    Controller* controller = adopt(*made, key);
    attachToTabGroup(controller, nullptr);
    // 12–14. The start window goes when the document's window comes.
    if (startWindow_) startWindow_->orderOut();
    showController(controller);
    releaseIndexBuildAfterFirstFrame(*controller);
    if (startWindow_) startWindow_->close();
    // 15–16.
    if (addToRecents) noteRecent(canonical);
    if (restoreRequest) replayRequest(*restoreRequest, *controller);
    return controller;
}

void AppDelegate::documentSavedAs(window::EditorWindowController& window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    Controller* controller = &window;
    std::erase_if(openControllers_, [&](const auto& entry) { return entry.second == controller; });
    const auto document = controller->tavrinDocument();
    const fs::path canonical = registryURL(document->url());
    std::string key = canonical.string();
    if (openControllers_.contains(key)) {
        // Another window has that file open and keeps its place: opening
        // the file brings that one forward, and this one is filed beside it.
        const std::string slice = sliceRegistryKey(key, document->openMode());
        if (!slice.empty() && !openControllers_.contains(slice)) {
            key = slice;
        } else {
            int n = 2;
            while (openControllers_.contains(key + "#saved-as-" + std::to_string(n))) ++n;
            key += "#saved-as-" + std::to_string(n);
        }
    }
    openControllers_[key] = controller;
    noteRecent(canonical);
}

AppDelegate::Controller* AppDelegate::openDocument(const fs::path& url, int64_t line) {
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
            auto* timer = new QTimer(controller);
            timer->setInterval(kLineRetryMilliseconds);
            connect(timer, &QTimer::timeout, timer, [timer, place] {
                if (place()) timer->deleteLater();
            });
            timer->start();
        });
    return result->data();
}

void AppDelegate::replayRequest(const RestoreRequest& request, Controller& controller) {
    DelegateAlertSink sink(*this);
    persistence::AutoSaveRecovery::applyRecoveryRequest(request, *controller.documentSaving(),
                                                        sink);
}

void AppDelegate::noteRecent(const fs::path& url) {
    platform::RecentDocuments(platform::UserDefaults::standard()).note(url);
    router_->recentDocumentsChanged();
}

std::vector<fs::path> AppDelegate::recentDocuments() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return platform::RecentDocuments(platform::UserDefaults::standard()).paths();
}

void AppDelegate::clearRecentDocuments() {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::RecentDocuments(platform::UserDefaults::standard()).clear();
    router_->recentDocumentsChanged();
}

void AppDelegate::presentOpenFailure(const fs::path& url, const std::string& description) {
    AlertText text;
    text.message = "Could not open \u201C" + platform::displayPath(url.filename()) + "\u201D";
    text.informative = description;
    text.buttons = {"OK"};
    alert(text);
}

void AppDelegate::presentOpenFailure(const fs::path& url, const document::DocumentOpenError& error,
                                     std::optional<document::LargeFileOpenMode> mode) {
    if (!isDecodeFailure(error) || !mode) {
        presentOpenFailure(url, error.description());
        return;
    }
    AlertText text;
    text.message = "Could not open \u201C" + platform::displayPath(url.filename()) + "\u201D";
    text.informative =
        error.description() +
        "\n\nThe file may use a different text encoding than detected. You can open it "
        "interpreting every byte as Windows-1252 and switch afterwards with File \u25B8 Reopen "
        "with Encoding.";
    text.buttons = {"Open as Windows-1252", "Cancel"};
    alert(text, alive_.guard([this, url, mode = *mode](int answer) {
        if (answer == 0 && !isTerminating())
            openForcingEncoding(url, mode, storage::DetectedEncoding::windows1252);
    }));
}

void AppDelegate::alert(const AlertText& text, std::function<void(int)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (runAlert) {
        const int answer = runAlert(text);
        if (done) done(answer);
        return;
    }
    if (presentAlert) {
        presentAlert(text, std::move(done));
        return;
    }
    if (done) done(-1);
}

AppDelegate::Controller* AppDelegate::openSkippedTailRangeAsSlice(
    const fs::path& url, const document::LargeFileOpenMode& mode,
    storage::DetectedEncoding sourceEncoding) {
    TAVRIN_ASSERT_MAIN_THREAD();
    using storage::DetectedEncoding;
    // The range counts bytes of the file itself, which a transcoded
    // document does not show.
    if (sourceEncoding != DetectedEncoding::utf8 &&
        sourceEncoding != DetectedEncoding::utf8WithBOM) {
        Controller* reporter = keyEditorController();
        if (!reporter && lastKeyEditorController_ && !lastKeyEditorController_->isWindowClosed) {
            reporter = lastKeyEditorController_.data();
        }
        if (reporter && reporter->statusBar()) {
            reporter->statusBar()->showMessage(
                "Skipped ranges of reopened (transcoded) files cannot be opened as a slice yet",
                true, Controller::kMessageSeconds, platform::MessageSeverity::warning);
        }
        return nullptr;
    }
    // The same range again: its window comes forward.
    const auto [key, existing] = existingController(url, mode);
    if (existing) {
        showController(existing);
        return existing;
    }
    // Mode and encoding are given: no chooser, rules or detection, and the
    // slice is not a recent document.
    auto made =
        makeDocument(registryURL(url), mode, sourceEncoding, false, std::nullopt, std::nullopt);
    if (!made) {
        presentOpenFailure(url, made.error(), std::nullopt);
        return nullptr;
    }
    Controller* controller = adopt(*made, key);
    attachToTabGroup(controller, nullptr);
    showController(controller);
    return controller;
}

AppDelegate::Controller* AppDelegate::openForcingEncoding(const fs::path& url,
                                                          const document::LargeFileOpenMode& mode,
                                                          storage::DetectedEncoding encoding) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto made = makeDocument(url, mode, encoding, false, std::nullopt, std::nullopt);
    if (!made) {
        presentOpenFailure(url, made.error(), std::nullopt);
        return nullptr;
    }
    const std::string key = existingController(url, mode).first;
    Controller* controller = adopt(*made, key);
    attachToTabGroup(controller, nullptr);
    if (startWindow_) startWindow_->orderOut();
    showController(controller);
    if (startWindow_) startWindow_->close();
    return controller;
}

void AppDelegate::attachToTabGroup(Controller* controller, QWidget* window) {
    Controller* anchor = nullptr;
    if (window) {
        if (auto* stage = qobject_cast<window::TavrinShotStageWindow*>(window)) {
            anchor = stage->controller();
        }
    } else {
        anchor = keyEditorController();
        if (!anchor) anchor = lastKeyEditorController_.data();
    }
    tabGroups_.add(controller, anchor);
}

AppDelegate::Controller* AppDelegate::adopt(std::shared_ptr<document::TavrinDocument> document,
                                            const std::string& key) {
    auto owned = std::make_unique<Controller>(std::move(document), windowHost);
    Controller* controller = owned.get();
    QPointer<Controller> weak = controller;
    windowCloseObservers_[controller] = controller->onWindowWillClose.add([this, weak] {
        if (!weak) return;
        handleWindowWillClose(weak.data());
        unregisterController(weak.data());
    });
    router_->installMenus(controller->window());
    installTabStrip(*this, *controller);
    owned_.push_back(std::move(owned));
    openControllers_[key] = controller;
    return controller;
}

void AppDelegate::unregisterController(Controller* controller) {
    std::erase_if(openControllers_, [&](const auto& entry) { return entry.second == controller; });
    windowCloseObservers_.erase(controller);
    auto it = std::ranges::find_if(owned_, [&](const auto& c) { return c.get() == controller; });
    if (it != owned_.end()) {
        // The controller is inside its own close: it goes once that returns,
        // and never inside a nested event loop (a dialog's, a wait's) that
        // may still return into it.
        closing_.push_back(std::move(*it));
        owned_.erase(it);
        runWhenNotNested(this, alive_.guard([this, controller] {
            std::erase_if(closing_, [&](const auto& c) { return c.get() == controller; });
        }));
    }
    if (isTerminating()) return;
    platform::mainLoop().post(alive_.guard([this] {
        if (windows().empty() && !isTerminating()) showStartWindow();
    }));
}

// ---- New documents and the open panel ----

AppDelegate::Controller* AppDelegate::newUntitledDocument(QWidget* inWindowOf) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto made = document::UntitledDocuments::make();
    if (!made) {
        AlertText text;
        text.message = "Couldn't create a new document";
        text.informative = made.error().description();
        text.buttons = {"OK"};
        alert(text);
        return nullptr;
    }
    Controller* controller = adopt(*made, registryURL((*made)->url()).string());
    attachToTabGroup(controller, inWindowOf);
    if (inWindowOf && controller->window())
        controller->window()->setGeometry(inWindowOf->geometry());
    showController(controller);
    return controller;
}

void AppDelegate::runOpenPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!presentOpenPanel) return;
    presentOpenPanel(
        alive_.guard([this](std::vector<fs::path> chosen) { openPanelDidEnd(chosen); }));
}

void AppDelegate::openPanelDidEnd(const std::vector<fs::path>& chosen) {
    // In the order chosen, one chooser at a time: the road of handed-over files.
    if (!chosen.empty()) openFiles(chosen);
}

void AppDelegate::openFiles(const std::vector<fs::path>& files) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (files.empty()) {
        if (handedOverFilesOpen_) {
            handleReopen();
        } else {
            reopenRequested_ = true;
        }
        return;
    }
    handedOver_.insert(handedOver_.end(), files.begin(), files.end());
    openNextHandedOver();
}

void AppDelegate::openNextHandedOver() {
    if (!handedOverFilesOpen_) return;
    while (!handedOverOpening_ && !handedOver_.empty()) {
        if (isTerminating()) {
            handedOver_.clear();
            return;
        }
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

void AppDelegate::handleReopen() {
    // With windows open the key one comes forward; otherwise the start window.
    if (auto* controller = focusedWindow()) {
        showController(controller);
        return;
    }
    showStartWindow();
}

// ---- Windows ----

std::vector<AppDelegate::Controller*> AppDelegate::windows() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<Controller*> list;
    for (const auto& controller : owned_) {
        if (!controller->isWindowClosed) list.push_back(controller.get());
    }
    return list;
}

AppDelegate::Controller* AppDelegate::keyEditorController() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto* stage = qobject_cast<window::TavrinShotStageWindow*>(QApplication::activeWindow());
    if (!stage || !stage->controller() || stage->controller()->isWindowClosed) return nullptr;
    return stage->controller();
}

AppDelegate::Controller* AppDelegate::focusedWindow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto* key = keyEditorController()) return key;
    if (lastKeyEditorController_ && !lastKeyEditorController_->isWindowClosed) {
        return lastKeyEditorController_.data();
    }
    auto open = windows();
    return open.empty() ? nullptr : open.back();
}

std::vector<std::string> AppDelegate::openDocumentPaths() const {
    std::vector<std::string> paths;
    for (const auto& [key, controller] : openControllers_) {
        paths.push_back(controller->tavrinDocument()->url().string());
    }
    return paths;
}

void AppDelegate::showController(Controller* controller) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto* window = controller->window();
    if (!window) return;
    // Hidden behind this tab, another tab with a panel up would leave the
    // panel over a window gone from the screen, its keys going nowhere.
    if (Controller* held = tabHeldByPanel(controller)) {
        frontAfterPanel_ = FrontAfterPanel{controller, held->window()};
        QWidget* heldWindow = held->window();
        heldWindow->show();
        heldWindow->raise();
        heldWindow->activateWindow();
        render::raisePanelsOver(*heldWindow);
        postTabGroupsChanged();
        return;
    }
    if (frontAfterPanel_.tab == controller) frontAfterPanel_ = {};
    window->show();
    window->raise();
    window->activateWindow();
    // The window manager raised the window alone: its own panels come back
    // above it, the one waiting for an answer with the keys.
    render::raisePanelsOver(*window);
    // An application alert still waiting for its answer stays in front of
    // a window shown meanwhile (a file handed over while it is up).
    keepAlertInFront(window);
    // Activation arrives later (or never, offscreen); the group is settled now.
    handleWindowDidBecomeKey(controller);
    preparePanelsWhenIdle(window);
    reportDamagedSettings();
}

AppDelegate::Controller* AppDelegate::tabHeldByPanel(Controller* controller) {
    for (Controller* member : tabGroups_.members(controller)) {
        if (member == controller || member->isWindowClosed || !member->window()) continue;
        QWidget* shown = member->window();
        if (shown->isVisible() && !shown->isMinimized() && render::modalPanelOver(*shown))
            return member;
    }
    return nullptr;
}

void AppDelegate::showTabAfterPanel() {
    frontAfterPanelPosted_ = false;
    Controller* tab = frontAfterPanel_.tab.data();
    if (!tab || tab->isWindowClosed || isTerminating()) {
        frontAfterPanel_ = {};
        return;
    }
    // Still held while a panel (the next question of the same answer) is up.
    QWidget* heldBy = frontAfterPanel_.heldBy.data();
    if (heldBy && heldBy->isVisible() && render::modalPanelOver(*heldBy)) return;
    frontAfterPanel_ = {};
    showController(tab);
}

AppDelegate::Controller* AppDelegate::tabWaitingForPanel() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return frontAfterPanel_.tab.data();
}

QWidget* AppDelegate::frontWindow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto* controller = focusedWindow();
        controller && controller->window() && controller->window()->isVisible())
        return controller->window();
    if (startWindow_ && startWindow_->window() && startWindow_->window()->isVisible())
        return startWindow_->window();
    return nullptr;
}

void AppDelegate::preparePanelsWhenIdle(QWidget* window) {
    // A window closed before the loop went idle takes its watch along; the
    // next window shown watches again.
    if (panelsPrepared_ || !window) return;
    if (panelsWatchedWindow_ && panelsWatchedWindow_->isVisible()) return;
    panelsWatchedWindow_ = window;
    window::whenIdleAfterFirstFrame(window, alive_.guard([this] {
        // The launch's warm-up goes on with the fonts of other scripts.
        firstWindowWarmUp_->firstWindowFramePainted();
        // The menus the launch left for after the first frame, then the
        // panels from the next idle moment on.
        if (router_->menusPending()) router_->ensureMenus();
        preparePanels();
    }));
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && watched->isWidgetType()) {
        // A window activated under a panel that waits for its answer (the
        // window manager activates a window mapped again after the panel
        // was raised): the panel comes above it and takes the keys.
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow()) {
            if (QWidget* modal = render::modalPanelOver(*widget)) {
                QPointer<QWidget> weakModal = modal;
                QMetaObject::invokeMethod(
                    this,
                    [weakModal] {
                        if (!weakModal || !weakModal->isVisible()) return;
                        weakModal->raise();
                        weakModal->activateWindow();
                    },
                    Qt::QueuedConnection);
            }
        }
    }
    if (frontAfterPanel_.tab && !frontAfterPanelPosted_ &&
        (event->type() == QEvent::Hide || event->type() == QEvent::Close) &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
        // A window closing may be the panel that held a tab back.
        frontAfterPanelPosted_ = true;
        platform::mainLoop().post(alive_.guard([this] { showTabAfterPanel(); }));
    }
    if (event->type() == QEvent::WindowActivate) {
        // An activation can arrive after its window went behind a tab shown
        // since (windows opened in a row): a hidden window is no key window
        // and must not hide the tab its group shows.
        auto* stage = qobject_cast<window::TavrinShotStageWindow*>(watched);
        if (stage && stage->controller() && stage->isVisible())
            handleWindowDidBecomeKey(stage->controller());
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::handleWindowDidBecomeKey(Controller* controller) {
    if (!controller || controller->isWindowClosed || !controller->window()) return;
    lastKeyEditorController_ = controller;
    std::erase_if(frontToBack_, [&](const auto& c) { return !c || c == controller; });
    frontToBack_.insert(frontToBack_.begin(), controller);
    const auto siblings = tabGroups_.members(controller);
    auto* keyWindow = controller->window();
    bool changed = false;
    for (auto* sibling : siblings) {
        if (sibling == controller || sibling->isWindowClosed || !sibling->window()) continue;
        auto* other = sibling->window();
        if (!other->isVisible() || other->isMinimized()) continue;
        keyWindow->setGeometry(other->geometry());
        other->hide();
        changed = true;
    }
    if (changed) postTabGroupsChanged();
    hiddenTabWarmUp_->keyWindowChanged(keyWindow);
    router_->keyWindowChanged();
    onWindowDidBecomeKey.notify();
}

void AppDelegate::handleWindowWillClose(Controller* controller) {
    if (!controller) return;
    closedTabs_->windowWillClose(*controller);
    // Successor: the next live member after it, else before it.
    Controller* successor = nullptr;
    auto* closing = controller->window();
    if (!isTerminating() && closing && closing->isVisible()) {
        const auto members = tabGroups_.members(controller);
        const auto at = std::ranges::find(members, controller);
        if (at != members.end()) {
            std::vector<Controller*> candidates(at + 1, members.end());
            candidates.insert(candidates.end(), members.begin(), at);
            for (auto* candidate : candidates) {
                if (!candidate->isWindowClosed) {
                    successor = candidate;
                    break;
                }
            }
        }
    }
    tabGroups_.remove(controller);
    if (successor && successor->window() && !successor->window()->isVisible() &&
        !successor->window()->isMinimized()) {
        successor->window()->setGeometry(closing->geometry());
        showController(successor);
    }
    platform::mainLoop().post(alive_.guard([this] { postTabGroupsChanged(); }));
}

void AppDelegate::postTabGroupsChanged() {
    platform::NotificationCenter::defaultCenter().post(kTabGroupsChanged);
}

AppDelegate::Controller* AppDelegate::controllerOf(const QWidget* window) {
    const auto* stage = qobject_cast<const window::TavrinShotStageWindow*>(window);
    return stage ? stage->controller() : nullptr;
}

// ---- Start window ----

void AppDelegate::showStartWindow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!startWindow_) {
        startWindow_ = std::make_unique<StartWindowController>(*this);
        router_->installMenus(startWindow_->window());
    }
    startWindow_->showWindow();
    // An alert of the launch (a file that could not be opened) shown
    // before this window stays in front of it.
    keepAlertInFront(startWindow_->window());
    // Launched without a document, the palette and the clipboard history
    // are first shown over the start window.
    preparePanelsWhenIdle(startWindow_->window());
}

// ---- Panels and settings ----

JobsPanelController* AppDelegate::showJobsPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!jobsPanel_) jobsPanel_ = std::make_unique<JobsPanelController>(jobRegistry);
    jobsPanel_->show(frontWindow());
    return jobsPanel_.get();
}

tools::ui::FindInFilesWindow* AppDelegate::showFindInFiles() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!findInFiles_) {
        tools::ui::FindInFilesWindow::Services services;
        services.session.openDocuments = openDocuments_;
        services.presenter = findInFilesPresenter;
        services.openAtLine =
            alive_.guard([this](const fs::path& file, int64_t line) { openDocument(file, line); });
        // The front window while the delegate is there (none after).
        services.frontDocumentFolder = [focused = alive_.guard([this](Controller*& window) {
            window = focusedWindow();
        })]() mutable -> std::optional<fs::path> {
            Controller* front = nullptr;
            focused(front);
            if (!front || front->tavrinDocument()->isUntitled()) return std::nullopt;
            return front->tavrinDocument()->url().parent_path();
        };
        findInFiles_ = new tools::ui::FindInFilesWindow(std::move(services));
    }
    findInFiles_->showWindow();
    return findInFiles_.data();
}

tools::ui::CommandPaletteController& AppDelegate::commandPalette() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!commandPalette_) {
        tools::ui::CommandPaletteController::Services services;
        services.menuBar = [this]() -> const QMenuBar* {
            // Made at launch; made now when the palette comes first.
            router_->ensureMenus();
            if (!router_->mainMenu()) router_->buildMenus();
            return router_->mainMenu();
        };
        services.recentDocuments = [this] { return recentDocuments(); };
        services.openDocument = [this](const fs::path& url) { openDocument(url); };
        services.performCommand = [this](QAction* action) {
            // Validated as when its menu opens; performed as a click would.
            router_->validateAll();
            if (!action->isEnabled()) return false;
            action->trigger();
            return true;
        };
        services.beep = [this] {
            if (beep) beep();
        };
        commandPalette_ =
            std::make_unique<tools::ui::CommandPaletteController>(std::move(services));
    }
    return *commandPalette_;
}

namespace {

// Room beyond the completion's word buffer in the heap readied for it (the
// string's terminator and the heap's own records).
constexpr size_t kWordBufferSlackBytes = size_t{64} << 10;

}  // namespace

void AppDelegate::preparePanels() {
    if (panelsPrepared_ || isTerminating()) return;
    panelsPrepared_ = true;
    // One piece per idle moment, the first at the next one (each takes a
    // frame's time or so): a key pressed meanwhile waits for one of them at
    // most, and none joins the turn that drew the frame before it.
    auto guarded = [this](std::function<void(AppDelegate&)> prepare) {
        return std::function<void()>(alive_.guard([this, prepare = std::move(prepare)] {
            if (!isTerminating()) prepare(*this);
        }));
    };
    std::vector<std::function<void()>> steps;
    // The heap the completion's word buffer will come from, its pages
    // touched on a worker meanwhile: written first from the main thread,
    // that buffer's page faults alone held the loop for over a frame.
    steps.push_back(guarded([](AppDelegate&) {
        window::readyHeapInBackground(2 * tools::WordCompletion::kWindowRadius +
                                      kWordBufferSlackBytes);
    }));
    steps.push_back(guarded([](AppDelegate& self) { self.commandPalette().picker().prepare(); }));
    for (int part = 0; part < tools::ui::ClipboardHistoryController::kPrepareParts; ++part) {
        steps.push_back(guarded([part](AppDelegate& self) {
            self.toolWindows().clipboardHistoryPanel().preparePart(part);
        }));
    }
    // The word buffer apart from the popup's list.
    steps.push_back(guarded([](AppDelegate&) { tools::WordCompletion::prepare(); }));
    steps.push_back(
        guarded([](AppDelegate& self) { self.toolWindows().completionPopup().prepare(); }));
    window::runWhenIdle(this, std::move(steps));
}

tools::ui::QuickOpenController& AppDelegate::quickOpen() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!quickOpen_) {
        tools::ui::QuickOpenController::Services services;
        services.openTabs = [this] {
            // The tabs of the active window's group first, then the others.
            std::vector<Controller*> ordered;
            if (auto* focused = focusedWindow()) ordered = tabGroups_.members(focused);
            for (auto* controller : windows()) {
                if (std::ranges::find(ordered, controller) == ordered.end())
                    ordered.push_back(controller);
            }
            std::vector<fs::path> urls;
            for (auto* controller : ordered) {
                if (!controller->isWindowClosed)
                    urls.push_back(controller->tavrinDocument()->url());
            }
            return urls;
        };
        services.recentDocuments = [this] { return recentDocuments(); };
        services.workspaceFiles = [] {
            std::vector<std::pair<fs::path, std::string>> files;
            for (const auto& workspace : WorkspaceStore::loadAll()) {
                for (const auto& state : workspace.windows)
                    files.emplace_back(fs::path(state.path), workspace.name);
            }
            return files;
        };
        services.bringOpenTabForward = [this](const fs::path& url) {
            const fs::path wanted = url.lexically_normal();
            for (auto* controller : windows()) {
                if (controller->tavrinDocument()->url().lexically_normal() == wanted) {
                    showController(controller);
                    return true;
                }
            }
            return false;
        };
        services.openDocument = [this](const fs::path& url) { openDocument(url); };
        quickOpen_ = std::make_unique<tools::ui::QuickOpenController>(std::move(services));
    }
    return *quickOpen_;
}

void AppDelegate::compareWithFile(Controller* controller) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!controller || controller->isWindowClosed || !chooseCompareFile) return;
    QPointer<Controller> weak = controller;
    chooseCompareFile(controller->window(), [weak](std::optional<fs::path> right) {
        if (!weak || weak->isWindowClosed || !right) return;
        // The adapter lives with the window whose status bar it writes to.
        compare::ui::DiffWindowController::present(weak->tavrinDocument(), *right,
                                                   window::statusBarCompareStatus(*weak));
    });
}

std::string AppDelegate::aboutText() {
    return std::string("Tavrin ") + TAVRIN_VERSION_TEXT + " (build " + TAVRIN_BUILD_TEXT +
           ")\nLarge-file text editor for Linux.\nBuilt with Qt " + qVersion() + ".";
}

std::string AppDelegate::updatesText() {
    return "Tavrin is updated through your system's package manager.";
}

void AppDelegate::showAboutPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (showInformation) showInformation("About Tavrin", aboutText());
}

void AppDelegate::checkForUpdates() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No update feed: updates come from the distribution.
    if (showInformation) showInformation("Check for Updates", updatesText());
}

bool AppDelegate::autoCloseBracketsEnabled() {
    return platform::UserDefaults::standard().boolValue("TavrinAutoCloseBrackets").value_or(true);
}

void AppDelegate::toggleAutoCloseBrackets() {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::UserDefaults::standard().setBool("TavrinAutoCloseBrackets",
                                               !autoCloseBracketsEnabled());
    platform::NotificationCenter::defaultCenter().post("TavrinAutoCloseBracketsChanged");
}

int64_t AppDelegate::effectiveTabWidth() {
    const int64_t stored = platform::UserDefaults::standard().integerForKey("TavrinTabWidth");
    if (stored == 0) return 4;
    return std::clamp<int64_t>(stored, 1, 16);
}

void AppDelegate::setTabWidth(int64_t width) {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::UserDefaults::standard().setInteger("TavrinTabWidth", width);
    // Every window applies it to its panes on the notification.
    platform::NotificationCenter::defaultCenter().post("TavrinTabWidthChanged");
}

void AppDelegate::editorThemePicked(const std::string& preference) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto parsed = render::themePreferenceFromRaw(preference);
    if (!parsed) return;
    render::EditorTheme::setPreference(*parsed);
}

// ---- Quit ----

QuitController::Reply AppDelegate::terminate(std::function<void(bool)> finished) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return quit_->requestQuit(std::move(finished));
}

void AppDelegate::quitNowWithoutSaving() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No window asks about its edits on the way out.
    for (auto* controller : windows()) controller->forceClose = true;
    quit_->terminateNow();
    // Panels and alerts still up (the large-file chooser, a question, a save
    // prompt) go; their answers find the application terminating.
    std::vector<QPointer<QDialog>> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible()) shown.emplace_back(dialog);
    }
    for (const auto& dialog : shown) {
        if (dialog) dialog->reject();
    }
}

void AppDelegate::applicationWillTerminate() {
    auto records = quit_->takeSessionSnapshot();
    if (!records) records = sessionRestore_->captureSessionSnapshot(true);
    // A quit before the launch restored the session (a timed quit during
    // the launch's questions) keeps the stored one for the next launch.
    if (!sessionAwaitingRestore_)
        SessionStore::save(SessionSnapshot{std::move(*records), platform::wallSeconds()});
    sessionRestore_->applicationWillTerminate();
    for (const auto& [key, controller] : openControllers_) controller->tavrinDocument()->tearDown();
    document::DocumentBookmarks::flushSidecarWrites();
    openControllers_.clear();
}

void AppDelegate::reportDamagedSettings() {
    if (damagedSettingsReported_) return;
    damagedSettingsReported_ = true;
    auto aside = platform::UserDefaults::standard().damagedFileSetAside();
    if (!aside) return;
    // Said once the launch has settled, in the window then in front (a
    // restored session shows several before its front one).
    window::whenIdle(this, alive_.guard([this, name = aside->filename().string()] {
        auto* controller = focusedWindow();
        if (!controller || !controller->statusBar()) return;
        controller->statusBar()->showMessage(
            "Settings could not be read — the damaged file is kept as " + name +
                "; defaults are used",
            true, 4.0, platform::MessageSeverity::warning);
    }));
}

// ---- Commands ----

QAction* AppDelegate::action(const std::string& name, int tag) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!router_) return nullptr;
    // Its keys as a user finds them.
    router_->ensureMenus();
    return router_->action(name, tag);
}

bool AppDelegate::perform(const std::string& name) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return router_->perform(name);
}

}  // namespace tavrin::app
