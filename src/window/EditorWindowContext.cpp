/*
 * Adapts one editor window to the WindowContext interface, so features can ask for panes, status,
 * dialogs and commands without depending on the controller class. The adapter holds a reference to
 * the controller and no state of its own, so each answer reflects the window at the moment of the
 * call. Being nested in the controller, it can also read private members such as host_, find_ and
 * csvMode_. The methods are const yet many change the window: constness covers the adapter, not
 * the controller it refers to.
 */
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowContext.h"
#include "window/WindowDialogs.h"
#include "window/WindowFind.h"
#include "window/WindowHost.h"
#include "window/WindowSaving.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

// The window's side of the context its features hold: each call reaches the
// controller, its parts and its own private steps.
class EditorWindowController::Context final : public WindowContext {
public:
    explicit Context(EditorWindowController& window) : window_(window) {}

    const std::shared_ptr<document::TavrinDocument>& document() const override {
        return window_.tavrinDocument();
    }

    WindowPane& editorView() const override { return window_.editorView(); }

    // The split pane when it was the last one active, otherwise the first pane; editorView() stays
    // on the first pane whichever has the focus.
    WindowPane& activeEditorView() const override { return window_.activeEditorView(); }

    QMainWindow* window() const override { return window_.window(); }

    StatusBarView* statusBar() const override { return window_.statusBar(); }

    render::MinimapView* minimapView() const override { return window_.minimapView(); }

    const std::shared_ptr<WindowDialogs>& dialogs() const override { return window_.dialogs(); }

    // The completion receives the zero-based index of the chosen button: with {"Cancel", "Load
    // Slice"}, 1 means Load Slice.
    void runAlert(const AlertRequest& alert, std::function<void(int)> completion) const override {
        window_.dialogs()->runAlert(window_.window(), alert, std::move(completion));
    }

    void runFieldAlert(const AlertRequest& alert,
                       std::function<void(AlertFieldAnswer)> completion) const override {
        window_.dialogs()->runFieldAlert(window_.window(), alert, std::move(completion));
    }

    WindowHost& host() const override { return window_.host(); }

    const std::shared_ptr<WindowHost>& hostPointer() const override { return window_.host_; }

    std::string fileName() const override { return window_.fileName(); }

    bool isWindowClosed() const override { return window_.isWindowClosed; }

    WindowFilter& filter() const override { return window_.filter(); }

    findui::FindController& findController() const override {
        return window_.find().findController();
    }

    WindowLineCommands& lineCommands() const override { return window_.lineCommands(); }

    WindowFolding& folding() const override { return window_.folding(); }

    // Here row is an index into the filter's out-of-slice matches, not a line number; an index
    // outside that list is ignored.
    void goToOutOfSliceResult(int64_t row) const override { window_.goToOutOfSliceResult(row); }

    void filterToSearchQuery() const override { window_.filterToSearchQuery(); }

    void focusActiveEditor() const override { window_.focusActiveEditor(); }

    // A given caret is set in the first pane, even when the split pane is active. An edit that is
    // refused outright returns early, leaving caret and status untouched.
    document::EditOutcome applyCommandEdit(
        const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
        std::optional<uint64_t> caret) const override {
        return window_.applyCommandEdit(edit, caret);
    }

    // Runs are half-open byte ranges: {10, 25} copies 15 bytes, while {10, 10} is dropped. If no
    // run is left, nothing happens.
    void extractToNewDocument(std::vector<storage::ByteRange> runs,
                              const std::string& title) const override {
        window_.extractToNewDocument(std::move(runs), title);
    }

    // Null while the window has a single pane. Don't keep the pointer across closeSplitPane(),
    // which lets that pane go.
    WindowPane* splitEditorView() const override { return window_.splitEditorView(); }

    bool hasUnsavedChanges() const override { return window_.hasUnsavedChanges(); }

    bool isRefreshingAfterSave() const override {
        return window_.saving_ && window_.saving_->isRefreshingAfterSave;
    }

    const std::shared_ptr<document::DocumentSaving>& documentSaving() const override {
        return window_.documentSaving();
    }

    void documentFileChanged() const override { window_.documentFileChanged(); }

    void closeWindow() const override { window_.closeWindow(); }

    bool forceClose() const override { return window_.forceClose; }

    void findHandleReload() const override {
        if (window_.find_) window_.find_->findHandleReload();
    }

    // Tests the member instead of calling csvMode(), which would build the mode merely to tell it
    // of a reload.
    void csvModeReloaded() const override {
        if (window_.csvMode_) window_.csvMode_->documentReloaded();
    }

    void compareWithDisk() const override { window_.host_->compareWithDisk(window_); }

    WindowLiveFiles& liveFiles() const override { return window_.liveFiles(); }

    WindowSaving& saving() const override { return window_.saving(); }

    CSVWindowMode& csvMode() const override { return window_.csvMode(); }

    ActionRegistry& actions() const override { return window_.actions_; }

    bool toolbarCommand(const std::string& action, bool perform) const override {
        return window_.host_->toolbarCommand(window_, action, perform);
    }

    // Changes the panes of this window only; the stored default is written by the controller's
    // toggleWordWrap.
    void setWordWrap(bool enabled) const override { window_.setWordWrap(enabled); }

    bool wordWrapEnabled() const override { return window_.wordWrapEnabled; }

    void enterCSVMode(bool automatic) const override { window_.enterCSVMode(automatic); }

    void filterOutOfSliceResultsDidChange() const override {
        window_.filterOutOfSliceResultsDidChange();
    }

    void textFilterReplacedCSVFilter() const override { window_.textFilterReplacedCSVFilter(); }

    bool isLogDocument() const override { return window_.isLogDocument(); }

    LogNavCommands& logNav() const override { return window_.logNav(); }

    void toggleFindBar() const override { window_.find().toggleFindBar(); }

    void probe(const char* handler) const override { window_.probe(handler); }

    JobRunner& jobs() const override { return window_.jobs(); }

    // Null until something has called csvMode(), so callers can look without creating it.
    CSVWindowMode* builtCSVMode() const override { return window_.csvMode_.get(); }

    bool csvModeActive() const override { return window_.isCSVModeActive; }

    // Sets the flag and nothing else. The minimap, badges and caret label read it at their next
    // update, so a mode switch has to trigger those itself.
    void setCSVModeActive(bool active) const override { window_.isCSVModeActive = active; }

    void closeSplitPane() const override { window_.closeSplitPane(); }

    void updateMinimapVisibility() const override { window_.updateMinimapVisibility(); }

    // Refused with a warning while a save is running; a CSV background replay may take the command
    // before the active pane does.
    void routeUndoRedo(bool isUndo) const override { window_.routeUndoRedo(isUndo); }

    void showMessage(const std::string& text, bool persistent,
                     platform::MessageSeverity severity) const override {
        window_.showMessage(text, persistent, severity);
    }

    void refreshStatus() const override { window_.refreshStatus(); }

    void updateCaretPosition() const override { window_.updateCaretPosition(); }

    std::vector<WindowPane*> panes() const override { return window_.panes(); }

    // Zero-based, and 0 also when the line index has no answer for the caret, so 0 alone doesn't
    // prove the caret is on the first line.
    int64_t caretLine() const override { return window_.caretLine(); }

private:
    // Not owned: the context must not be used after its controller is gone.
    EditorWindowController& window_;
};

std::unique_ptr<WindowContext> EditorWindowController::makeContext() {
    return std::make_unique<Context>(*this);
}

uint64_t WindowContext::csvSniffBytes() {
    return EditorWindowController::kCSVSniffBytes;
}

}  // namespace tavrin::window
