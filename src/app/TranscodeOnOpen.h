#pragma once
// Files in a legacy encoding open through a background transcode to a UTF-8
// working copy, shown as a cancellable job; File ▸ Reopen with Encoding
// replaces a window's document by the same file read in another encoding.
// Owned by the application delegate. Main thread only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "document/LargeFileOpenMode.h"
#include "persistence/AutoSaveRecovery.h"
#include "platform/Jobs.h"
#include "platform/OwnerToken.h"
#include "storage/EncodingDetector.h"

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppDelegate;

class TranscodeOnOpen {
public:
    using RestoreRequest = persistence::AutoSaveRecovery::RestoreRequest;

    // Installs the router's responders of Reopen with Encoding and the
    // Jobs panel.
    explicit TranscodeOnOpen(AppDelegate& delegate);
    TranscodeOnOpen(const TranscodeOnOpen&) = delete;
    TranscodeOnOpen& operator=(const TranscodeOnOpen&) = delete;

    // A file in a legacy encoding opens through a background transcode to a
    // UTF-8 working copy, shown as a cancellable job; the document opens on
    // the copy when it ends. True when the open went that way (or joined the
    // transcode already running for the file).
    bool transcodeIfNeeded(const std::filesystem::path& canonical,
                           const storage::EncodingDetectionResult& detection,
                           const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
                           const std::optional<std::string>& displayName,
                           const document::LargeFileOpenMode& mode);
    bool isTranscoding(const std::filesystem::path& canonical) const;
    bool hasTranscodesRunning() const { return !inFlight_.empty(); }
    // The encoding of a File ▸ Reopen with Encoding item's tag (0 to 10).
    static std::optional<storage::DetectedEncoding> reopenEncoding(int tag);
    // Replaces the focused window's document by its file read in that
    // encoding (after asking, when it has unsaved edits).
    void reopenWithEncoding(int tag);

private:
    struct Request;
    struct Outcome;
    void transcodeDidFinish(Request request, Outcome outcome);
    void transcodeCancelled(const Request& request);
    void reopenAs(window::EditorWindowController* controller, storage::DetectedEncoding encoding);

    AppDelegate& delegate_;
    std::vector<std::filesystem::path> inFlight_;
    // Answers that come after the delegate has gone are dropped.
    platform::OwnerToken alive_;
    // The transcodes, listed in the delegate's registry. Declared last: they
    // end before the rest goes.
    platform::JobRunner transcodes_;
};

}  // namespace tavrin::app
