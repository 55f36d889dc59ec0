// The application's side of "Open Skipped Range as Slice": the range a
// followed file's tail skipped opens as a windowed slice of the same file.

#include "app/AppDelegate.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"

namespace tavrin::app {

AppDelegate::Controller* AppDelegate::openSkippedTailRangeAsSlice(
    const fs::path& url, const document::LargeFileOpenMode& mode,
    storage::DetectedEncoding sourceEncoding) {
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

}  // namespace tavrin::app
