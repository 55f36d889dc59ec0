#include "app/TranscodeOnOpen.h"

#include <QPointer>

#include <algorithm>
#include <iterator>

#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "app/JobRegistry.h"
#include "app/StartWindowController.h"
#include "document/TavrinDocument.h"
#include "platform/CancellationToken.h"
#include "platform/Jobs.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"
#include "storage/ScratchDirectory.h"
#include "storage/Transcoder.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using Controller = window::EditorWindowController;

namespace {

using storage::DetectedEncoding;

// Reopen with Encoding, by menu tag (the UTF-32 encodings are not offered).
constexpr DetectedEncoding kReopenEncodings[] = {
    DetectedEncoding::utf8,        DetectedEncoding::utf8WithBOM, DetectedEncoding::utf16LE,
    DetectedEncoding::utf16BE,     DetectedEncoding::shiftJIS,    DetectedEncoding::eucJP,
    DetectedEncoding::gb18030,     DetectedEncoding::big5,        DetectedEncoding::eucKR,
    DetectedEncoding::windows1252, DetectedEncoding::isoLatin1,
};

}  // namespace

// What a transcode carries from its start to its end on the main thread.
struct TranscodeOnOpen::Request {
    fs::path url;
    storage::EncodingDetectionResult detection;
    std::optional<RestoreRequest> restoreRequest;
    bool addToRecents = true;
    std::optional<std::string> displayName;
    document::LargeFileOpenMode mode;
};

// A transcode's result. A working copy nobody opens (the job was cancelled
// as it ended, or the application went first) is removed with it.
struct TranscodeOnOpen::Outcome {
    std::expected<storage::Transcoder::WorkingCopy, storage::TranscodeError> result;

    explicit Outcome(std::expected<storage::Transcoder::WorkingCopy, storage::TranscodeError> made)
        : result(std::move(made)) {}
    Outcome(Outcome&& other) noexcept
        : result(std::move(other.result)), owned_(std::exchange(other.owned_, false)) {}
    Outcome& operator=(Outcome&&) = delete;
    ~Outcome() {
        if (owned_ && result) storage::ScratchDirectory::removeItem(result->url);
    }
    // The copy is opened: it is the document's from now on.
    void release() { owned_ = false; }

private:
    bool owned_ = true;
};

std::optional<storage::DetectedEncoding> TranscodeOnOpen::reopenEncoding(int tag) {
    if (tag < 0 || tag >= static_cast<int>(std::size(kReopenEncodings))) return std::nullopt;
    return kReopenEncodings[tag];
}

bool TranscodeOnOpen::isTranscoding(const fs::path& canonical) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return std::ranges::find(inFlight_, canonical) != inFlight_.end();
}

bool TranscodeOnOpen::transcodeIfNeeded(const fs::path& canonical,
                                        const storage::EncodingDetectionResult& detection,
                                        const std::optional<RestoreRequest>& restoreRequest,
                                        bool addToRecents,
                                        const std::optional<std::string>& displayName,
                                        const document::LargeFileOpenMode& mode) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (storage::isUTF8(detection.encoding)) return false;
    // The running transcode opens the file; this request adds nothing.
    if (isTranscoding(canonical)) return true;
    inFlight_.push_back(canonical);
    auto request = std::make_shared<const Request>(
        Request{canonical, detection, restoreRequest, addToRecents, displayName, mode});
    const std::string title = "Transcoding " + platform::displayPath(canonical.filename()) +
                              " from " + std::string(storage::displayName(detection.encoding));
    // The window opens when the copy is made; meanwhile the main thread has
    // nothing to do and readies what that window's first frame will need
    // (its fonts and glyphs, the heap its image comes from), a step per idle
    // moment, instead of paying for them in the turn that opens it.
    delegate_.firstWindowWarmUp().warmUpMainThreadWhileIdle();
    platform::JobRunOptions options;
    options.dropped = [this, request] { transcodeCancelled(*request); };
    transcodes_.run(
        title,
        [url = canonical, encoding = detection.encoding](
            const platform::CancellationToken& cancellation, platform::JobProgress& progress) {
            return Outcome(storage::Transcoder::makeUTF8WorkingCopy(
                url, encoding, [&progress](double fraction) { progress.report(fraction); },
                &cancellation));
        },
        [this, request](Outcome outcome) {
            const bool opened = outcome.result.has_value();
            transcodeDidFinish(*request, std::move(outcome));
            return std::string(opened ? "transcoded" : "failed");
        },
        std::move(options));
    return true;
}

void TranscodeOnOpen::transcodeCancelled(const Request& request) {
    std::erase(inFlight_, request.url);
    // A restore that waited for this file stays for the next launch.
    if (request.restoreRequest)
        delegate_.alert(persistence::AutoSaveRecovery::postponedAlert(*request.restoreRequest));
    // Nothing opened: the start window comes back when nothing else is.
    delegate_.showStartWindowIfIdle();
}

void TranscodeOnOpen::transcodeDidFinish(Request request, Outcome outcome) {
    auto& result = outcome.result;
    if (!result && result.error().kind == storage::TranscodeError::Kind::cancelled) {
        // The engine stopped at a cancel the runner had not seen (none
        // reaches here otherwise).
        transcodeCancelled(request);
        return;
    }
    std::erase(inFlight_, request.url);
    if (!result) {
        delegate_.presentOpenFailure(request.url, document::DocumentOpenError{result.error()},
                                     request.mode);
        // Nothing opened: the start window comes back when nothing else is.
        delegate_.showStartWindowIfIdle();
        return;
    }
    outcome.release();
    // The replacement count travels with the copy, so that a save of the
    // document warns before writing replaced bytes back; so does the source's
    // identity, which the document's saves check the file against.
    delegate_.openDocument(
        request.url, request.restoreRequest, request.addToRecents, request.displayName,
        AppDelegate::PretranscodedSource{request.detection, result->url, request.mode,
                                         result->replacementCount, result->sourceIdentity,
                                         result->sourceHadByteOrderMark});
}

namespace {

// A reopen waits for a running save: says so and refuses.
bool refusedWhileSaving(window::EditorWindowController& controller) {
    if (!controller.tavrinDocument()->isSaveInProgress()) return false;
    if (controller.statusBar()) {
        controller.statusBar()->showMessage(
            "Reopen unavailable while saving \u2014 try again in a moment", false, 4.0,
            platform::MessageSeverity::warning);
    }
    return true;
}

}  // namespace

void TranscodeOnOpen::reopenWithEncoding(int tag) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto encoding = reopenEncoding(tag);
    if (!encoding) return;
    Controller* controller = delegate_.focusedWindow();
    if (!controller) return;
    const auto document = controller->tavrinDocument();
    if (refusedWhileSaving(*controller)) return;
    if (document->isDirty()) {
        AppDelegate::AlertText question;
        question.message = "Reopen and discard unsaved changes?";
        question.informative = "Reopening as " + std::string(storage::displayName(*encoding)) +
                               " re-reads the file from disk.";
        question.buttons = {"Cancel", "Reopen"};
        QPointer<Controller> weakController = controller;
        delegate_.alert(question,
                        alive_.guard([this, weakController, encoding = *encoding](int answer) {
                            if (answer != 1 || !weakController || weakController->isWindowClosed ||
                                delegate_.isTerminating())
                                return;
                            reopenAs(weakController.data(), encoding);
                        }));
        return;
    }
    reopenAs(controller, *encoding);
}

void TranscodeOnOpen::reopenAs(Controller* controller, storage::DetectedEncoding encoding) {
    const auto document = controller->tavrinDocument();
    // The answer may come after a save started meanwhile.
    if (refusedWhileSaving(*controller)) return;
    const fs::path url = document->url();
    const auto mode = document->openMode();
    auto made = delegate_.makeDocument(url, mode, encoding, false, std::nullopt, std::nullopt);
    if (!made) {
        delegate_.presentOpenFailure(url, made.error(), mode);
        return;
    }
    controller->closeWindow();
    const std::string key = delegate_.existingController(url, mode).first;
    Controller* reopened = delegate_.adopt(*made, key);
    delegate_.attachToTabGroup(reopened, nullptr);
    delegate_.showController(reopened);
}

TranscodeOnOpen::TranscodeOnOpen(AppDelegate& delegate)
    : delegate_(delegate),
      transcodes_(
          [&delegate](const std::string& title,
                      std::function<void()> cancel) -> std::shared_ptr<platform::ListedJob> {
              return delegate.jobRegistry->begin(title, std::move(cancel));
          }) {
    using State = CommandRouter::State;
    delegate_.router().setResponder(
        "reopenWithEncoding",
        {[this](Controller*, int tag) -> std::optional<State> {
             const auto encoding = reopenEncoding(tag);
             if (!encoding) return State{false};
             // The encoding the document is read with is ticked; the
             // one the damage check suggests is ticked and marked too.
             const std::string name(storage::displayName(*encoding));
             Controller* key = delegate_.focusedWindow();
             const auto document = key ? key->tavrinDocument() : nullptr;
             const bool suggested = document && document->encodingDamageSuspect() == encoding;
             const bool current = document && document->sourceEncoding() == *encoding;
             State state{true};
             state.checked = suggested || current;
             state.title = suggested ? name + " (suggested)" : name;
             return state;
         },
         [this](Controller*, int tag) { reopenWithEncoding(tag); }});
}

}  // namespace tavrin::app
