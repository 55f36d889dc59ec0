#pragma once
// The one open road every file takes into a window. Its steps, each calling
// the next: the registry (a file open already comes forward), the size
// check and, for a large file, the chooser of its open mode, the file
// pattern rules (an encoding forced), the encoding's detection and, for a
// legacy encoding, the transcode to a UTF-8 working copy (TranscodeOnOpen;
// the road goes on when it ends), the document, then its window (filed,
// grouped with the key window's tabs and brought forward, the start window
// out of the way), the recent documents and a recovered edit replayed.
// Files handed over by the system (arguments, a second launch, the open
// panel) take it one after another. Side roads for files whose mode is
// known: a restored session's or a closed tab's document, a skipped range
// as a slice, a file read in another encoding. Main thread only.

#include <QPointer>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/AppPorts.h"
#include "app/TranscodeOnOpen.h"
#include "document/DocumentOpenError.h"
#include "document/LargeFileOpenMode.h"
#include "document/PretranscodedWorkingCopy.h"
#include "persistence/AutoSaveRecovery.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "platform/SystemError.h"
#include "storage/EncodingDetector.h"

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::tools {
struct FilePatternRule;
}
namespace tavrin::window {
class FirstWindowWarmUp;
}

namespace tavrin::app {

class AppWindows;

class OpenPipeline final : public AppOpening {
public:
    using RestoreRequest = persistence::AutoSaveRecovery::RestoreRequest;
    using DocumentResult =
        std::expected<std::shared_ptr<document::TavrinDocument>, document::DocumentOpenError>;

    static constexpr int kLineRetryMilliseconds = 30;
    // The longest an opened window keeps its line index's whole-file scan
    // waiting for its first frame (a window that is not drawn).
    static constexpr int kIndexHoldMilliseconds = 300;

    // A file transcoded to a UTF-8 working copy before it opens.
    struct PretranscodedSource {
        storage::EncodingDetectionResult detection;
        std::filesystem::path scratchURL;
        document::LargeFileOpenMode mode;
        uint64_t replacementCount = 0;
        // The file as the copy read it.
        std::optional<storage::FileIdentity> sourceIdentity;
        // The file started with its encoding's byte-order mark.
        bool sourceHadByteOrderMark = false;
    };
    // What the road asks of the application besides its ports.
    struct Parts {
        AppWindows& windows;
        AppAlerts& alerts;
        const AppQuitting& quitting;
        AppStartWindow& startWindow;
        // The launch's warm-ups (the first window's fonts, libraries, heap).
        window::FirstWindowWarmUp& warmUp;
        // Lists a transcode in the application's job registry.
        TranscodeOnOpen::ListJob listJob;
    };

    explicit OpenPipeline(Parts parts);
    OpenPipeline(const OpenPipeline&) = delete;
    OpenPipeline& operator=(const OpenPipeline&) = delete;

    // ---- The road ----
    // Opens a file in a window (or brings its window forward when it is open
    // already). The window when it is there on return; none when the open
    // was cancelled or failed (a failure is reported to the user) or is
    // still on its way (the large-file chooser is up, or a transcode runs):
    // such an open finishes later, from the chooser's answer or the
    // transcode's end.
    Controller* openDocument(const std::filesystem::path& url,
                             const std::optional<RestoreRequest>& restoreRequest,
                             bool addToRecents = true,
                             std::optional<std::string> displayName = std::nullopt,
                             std::optional<PretranscodedSource> pretranscoded = std::nullopt,
                             std::optional<document::LargeFileOpenMode> knownMode = std::nullopt);
    // The same road; `done` gets the window once the open has ended (none
    // when nothing opened), at once or later.
    void openDocumentThen(const std::filesystem::path& url,
                          const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
                          std::optional<std::string> displayName,
                          std::optional<PretranscodedSource> pretranscoded,
                          std::optional<document::LargeFileOpenMode> knownMode,
                          std::function<void(Controller*)> done);
    // Files handed over by the system (arguments, a second launch), in order;
    // no files is a reopen request (the key window, else the start window).
    // They open one after another (a file's chooser is answered before the
    // next file opens); while they are held (from the start of the launch
    // until its restore) they wait.
    void openFiles(const std::vector<std::filesystem::path>& files);
    void holdHandedOverFiles() { handedOverFilesOpen_ = false; }
    // Opens the files that waited (the launch's restore has run).
    void releaseHandedOverFiles();
    // Whether an open is still on its way: a chooser up or waiting, files
    // handed over and not yet opened, or a transcode running.
    bool hasOpensPending() const;
    // After an open that ended with nothing: the start window when nothing
    // else is open or on its way.
    void showStartWindowIfIdle();

    // ---- AppOpening ----
    Controller* openDocument(const std::filesystem::path& url) override {
        return openDocument(url, std::nullopt);
    }
    Controller* openDocument(const std::filesystem::path& url, int64_t line) override;
    Controller* newUntitledDocument(QWidget* inWindowOf = nullptr) override;
    void runOpenPanel() override;
    std::vector<std::filesystem::path> recentDocuments() const override;
    void clearRecentDocuments() override;

    // ---- Side roads ----
    // The document of a file whose mode is known (a restored session's
    // record, a closed tab): its encoding the one recorded, else the file
    // pattern rules'; no chooser and no detection ahead.
    DocumentResult documentInMode(const std::filesystem::path& url,
                                  const document::LargeFileOpenMode& mode,
                                  std::optional<storage::DetectedEncoding> recorded);
    // Opens the byte range a followed file's tail skipped as a windowed slice
    // of that file, a tab next to the key window's; the window of the same
    // slice when it is open. A transcoded source is refused on the key
    // window's status bar.
    Controller* openSkippedTailRangeAsSlice(const std::filesystem::path& url,
                                            const document::LargeFileOpenMode& mode,
                                            storage::DetectedEncoding sourceEncoding);
    // Opens the file in that mode and encoding (no chooser, rules or
    // detection): "Open as Windows-1252" after a decoding failure.
    Controller* openForcingEncoding(const std::filesystem::path& url,
                                    const document::LargeFileOpenMode& mode,
                                    storage::DetectedEncoding encoding);
    // Replaces a window's document by its file read in that encoding.
    void reopenInEncoding(Controller& controller, storage::DetectedEncoding encoding);
    // Tells that a file could not be opened (with "Open as Windows-1252"
    // when it did not decode and its mode is known).
    void presentOpenFailure(const std::filesystem::path& url,
                            const document::DocumentOpenError& error,
                            std::optional<document::LargeFileOpenMode> mode);
    void noteRecent(const std::filesystem::path& url);
    // The encoding of a file about to be opened (the launch's first file),
    // detected on a thread of its own while the application is set up; the
    // next open of a file takes it when that is this file, else drops it.
    static void detectEncodingAhead(const std::filesystem::path& url);
    const TranscodeOnOpen& transcodes() const { return transcodes_; }

    // ---- Seams (dialogs and documents; tests replace them) ----
    // Answers the large-file chooser at once (tests and tools); none cancels.
    // Unset in the application.
    std::function<std::optional<document::LargeFileOpenMode>(const std::filesystem::path&,
                                                             uint64_t)>
        runLargeFileChooser;
    // Shows the large-file chooser and answers through the completion (none
    // cancels); used when runLargeFileChooser is unset.
    std::function<void(const std::filesystem::path&, uint64_t,
                       std::function<void(std::optional<document::LargeFileOpenMode>)>)>
        presentLargeFileChooser;
    // Makes a document (TavrinDocument::open unless replaced).
    std::function<DocumentResult(const std::filesystem::path&, document::LargeFileOpenMode,
                                 std::optional<storage::DetectedEncoding>, bool,
                                 std::optional<std::string>,
                                 std::optional<document::PretranscodedWorkingCopy>)>
        makeDocument;
    // The file pattern rules (the stored rule table unless replaced).
    std::function<std::vector<tools::FilePatternRule>()> filePatternRules;
    // The open panel: the chosen files (none when cancelled) go to `done`.
    std::function<void(std::function<void(std::vector<std::filesystem::path>)>)> presentOpenPanel;

    // The recent documents changed (the menus show them).
    platform::ObserverList<OpenPipeline> onRecentDocumentsChanged;

private:
    // The outcome of asking for an open mode.
    struct OpenModeChoice {
        struct Cancelled {};
        std::variant<document::LargeFileOpenMode, platform::SystemError, Cancelled> value;
    };
    struct ChooserRequest {
        std::filesystem::path url;
        uint64_t size = 0;
        std::function<void(OpenModeChoice)> done;
    };

    // Step 2: the window of the file when it is open in a mode other than a
    // slice (a slice is one window among others of the file).
    Controller* openOutsideSlice(const std::filesystem::path& canonical) const;
    // Its window comes forward, a recovered edit replayed into it.
    void bringForward(Controller& controller, const std::optional<RestoreRequest>& restoreRequest);
    // Step 3: the size check and, for a large file, the chooser; `done`
    // gets the answer (at once unless the chooser is shown). One chooser at
    // a time: a second request waits for the first answer. A large file the
    // application wrote from an open document opens in `knownMode` (the
    // mode that document's open implies) instead of asking again.
    void chooseOpenMode(const std::filesystem::path& url,
                        std::optional<document::LargeFileOpenMode> knownMode,
                        std::function<void(OpenModeChoice)> done);
    // Shows the next waiting chooser unless one is up.
    void presentNextChooser();
    // Steps 4 to 9, once the mode is known.
    Controller* finishOpen(const std::filesystem::path& canonical,
                           const document::LargeFileOpenMode& mode,
                           const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
                           std::optional<std::string> displayName,
                           std::optional<PretranscodedSource> pretranscoded);
    // Step 6's end: the road goes on with the working copy, or says why
    // there is none.
    void transcodeEnded(const std::filesystem::path& canonical,
                        const storage::EncodingDetectionResult& detection,
                        const document::LargeFileOpenMode& mode,
                        const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
                        const std::optional<std::string>& displayName,
                        TranscodeOnOpen::Outcome outcome);
    // Step 8: the document's window, filed under `key`, grouped with the
    // key window's tabs and brought forward, the start window out of the
    // way.
    Controller* showInNewWindow(std::shared_ptr<document::TavrinDocument> document,
                                const std::string& key);
    void replayRequest(const RestoreRequest& request, Controller& controller);
    void presentOpenFailure(const std::filesystem::path& url, const std::string& description);
    // Opens the next handed-over file unless one is still opening.
    void openNextHandedOver();
    void handleReopen();

    AppWindows& windows_;
    AppAlerts& alerts_;
    const AppQuitting& quitting_;
    AppStartWindow& startWindow_;
    window::FirstWindowWarmUp& warmUp_;
    std::deque<ChooserRequest> choosersWaiting_;
    bool chooserShown_ = false;
    // Handed-over files open at once, except from the start of the launch
    // until its restore begins (they wait for the launch's questions).
    bool handedOverFilesOpen_ = true;
    // Files handed over (arguments, later launches) waiting to open, in order.
    std::deque<std::filesystem::path> handedOver_;
    bool handedOverOpening_ = false;
    // Answers and posted work that come after the road has gone are dropped.
    platform::OwnerToken alive_;
    // Declared last: the transcodes end before the rest of the road goes.
    TranscodeOnOpen transcodes_;
};

}  // namespace tavrin::app
