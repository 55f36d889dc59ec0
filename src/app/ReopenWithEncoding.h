#pragma once
// File ▸ Reopen with Encoding: the focused window's document is replaced by
// its file read in the item's encoding (after asking, when it has unsaved
// edits; refused on the status bar while it saves). The item of the
// encoding the document is read with is ticked, and so is the one the
// damage check suggests, marked "(suggested)". Owned by the application.
// Main thread only.

#include <optional>

#include "platform/OwnerToken.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppAlerts;
class AppQuitting;
class AppWindows;
class CommandRouter;
class OpenPipeline;

class ReopenWithEncoding {
public:
    // The encoding of an item's tag (0 to 10).
    static std::optional<storage::DetectedEncoding> reopenEncoding(int tag);

    // Installs the router's responder of the items.
    ReopenWithEncoding(CommandRouter& router, AppWindows& windows, AppAlerts& alerts,
                       const AppQuitting& quitting, OpenPipeline& opening);
    ReopenWithEncoding(const ReopenWithEncoding&) = delete;
    ReopenWithEncoding& operator=(const ReopenWithEncoding&) = delete;

private:
    void reopen(int tag);

    AppWindows& windows_;
    AppAlerts& alerts_;
    const AppQuitting& quitting_;
    OpenPipeline& opening_;
    // Answers that come after this has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
