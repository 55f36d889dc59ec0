#pragma once
// What a feature of an editor window reaches of the window around it: the
// document, the panes, the top-level window, the status line and its
// messages, the minimap, the alerts and the application host. It reads them
// through the window's public face and lives no longer than the window.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ByteRange.h"

class QMainWindow;

namespace tavrin::document {
class DocumentSaving;
class TavrinDocument;
struct EditOutcome;
}  // namespace tavrin::document
namespace tavrin::findui {
class FindController;
}
namespace tavrin::render {
class MinimapView;
}

namespace tavrin::window {

class CSVWindowMode;
class EditorWindowController;
struct AlertFieldAnswer;
struct AlertRequest;
class CSVWindowMode;
class JobRunner;
class LogNavCommands;
class StatusBarView;
class WindowDialogs;
class WindowHost;
class WindowFilter;
class WindowLineCommands;
class WindowLiveFiles;
class WindowPane;
class WindowSaving;

class WindowContext {
public:
    explicit WindowContext(EditorWindowController& window) : window_(window) {}

    const std::shared_ptr<document::TavrinDocument>& document() const;
    // The first pane, and the pane that had the focus last.
    WindowPane& editorView() const;
    WindowPane& activeEditorView() const;
    // The top-level window (none before it is made or after it closed).
    QMainWindow* window() const;
    StatusBarView* statusBar() const;
    render::MinimapView* minimapView() const;
    // The window's alerts and panels, and an alert (with a text field)
    // shown on the window through them.
    const std::shared_ptr<WindowDialogs>& dialogs() const;
    void runAlert(const AlertRequest& alert, std::function<void(int)> completion) const;
    void runFieldAlert(const AlertRequest& alert,
                       std::function<void(AlertFieldAnswer)> completion) const;
    // What the window asks of the application; the pointer keeps it for
    // work that may outlive the window.
    WindowHost& host() const;
    const std::shared_ptr<WindowHost>& hostPointer() const;
    // The document's file name ("" for none).
    std::string fileName() const;
    // Whether the window has closed (its document's services stopped).
    bool isWindowClosed() const;
    // The filter bar and its controller, the find bar's controller, and the
    // line commands.
    WindowFilter& filter() const;
    findui::FindController& findController() const;
    WindowLineCommands& lineCommands() const;
    // The filter's hits outside the loaded slice: a row of them is reached
    // (the slice reloads around it); the document filtered to the find query.
    void goToOutOfSliceResult(int64_t row) const;
    void filterToSearchQuery() const;
    // The pane that had the focus last takes it.
    void focusActiveEditor() const;
    // The filter's hits outside the loaded slice changed (the find's results
    // strip shows them); the text filter replaced the grid's row filter.
    void filterOutOfSliceResultsDidChange() const;
    void textFilterReplacedCSVFilter() const;
    // Whether the document reads as a log, and the log commands.
    bool isLogDocument() const;
    LogNavCommands& logNav() const;
    // The one way a window command edits the text: runs `edit` on the
    // document; when it changed the text, the main pane's caret goes to
    // `caret` (when given) and every pane, the status and the find history
    // follow once.
    document::EditOutcome applyCommandEdit(
        const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
        std::optional<uint64_t> caret) const;
    // Writes byte ranges of the document to a new file in the background and
    // opens it as "<base> (<title>)".
    void extractToNewDocument(std::vector<storage::ByteRange> runs, const std::string& title) const;
    // The second pane while the window is split (none otherwise).
    WindowPane* splitEditorView() const;
    // Whether the document has edits not saved yet, and whether the window
    // is reloading the file it has just saved.
    bool hasUnsavedChanges() const;
    bool isRefreshingAfterSave() const;
    // What saves the document (its save state and settings).
    const std::shared_ptr<document::DocumentSaving>& documentSaving() const;
    // Closes the window without asking; whether a close was asked so.
    void closeWindow() const;
    bool forceClose() const;
    // After a reload that built a new line index: the find matches go and a
    // search reruns when the index completes; CSV mode, when made, reads the
    // new content.
    void findHandleReload() const;
    void csvModeReloaded() const;
    // Opens the comparison of the window's text with the file on disk.
    void compareWithDisk() const;
    // The live-file feature (reloads, the external-change answers).
    WindowLiveFiles& liveFiles() const;
    // Saving and closing with unsaved changes.
    WindowSaving& saving() const;
    // CSV mode (made on first use).
    CSVWindowMode& csvMode() const;
    // The filter's window actions by name: whether one is enabled (none when
    // the name is not a filter action), and performing one.
    std::optional<bool> validateFilterAction(std::string_view name) const;
    bool performFilterAction(std::string_view name) const;
    // Whether the window's menu item of that action is enabled now.
    bool menuItemEnabled(const std::string& action) const;
    // A command the window does not answer itself, through the host:
    // whether it is available, and when `perform`, done.
    bool toolbarCommand(const std::string& action, bool perform) const;
    // Word wrap in every pane, and whether it is on.
    void setWordWrap(bool enabled) const;
    bool wordWrapEnabled() const;
    // Enters CSV mode (`automatic`: the window's own entry, not a command).
    void enterCSVMode(bool automatic) const;
    // Shows or hides the find bar.
    void toggleFindBar() const;
    // Tests: reports a handler's name to the window's probe when set.
    void probe(const char* handler) const;
    // The window's long jobs (JobRunner.h).
    JobRunner& jobs() const;

    // CSV mode when it has been made (none before its first use).
    CSVWindowMode* builtCSVMode() const;
    // Whether the window shows the CSV grid; CSV mode sets it as it enters
    // and leaves.
    bool csvModeActive() const;
    void setCSVModeActive(bool active) const;
    // How much of a file's head is read to recognise a table.
    static uint64_t csvSniffBytes();
    // The second pane closed (a mode that covers the text needs one pane).
    void closeSplitPane() const;
    // The minimap shown or hidden as the window's mode wants it.
    void updateMinimapVisibility() const;
    // The window's Undo (or Redo), as its menu runs it.
    void routeUndoRedo(bool isUndo) const;

    // A message on the status line for a few seconds, or until the next one
    // when `persistent`.
    void showMessage(const std::string& text, bool persistent = false) const;
    // The status line and the caret position after a change.
    void refreshStatus() const;
    void updateCaretPosition() const;
    // The text panes: the first, then the second while split.
    std::vector<WindowPane*> panes() const;
    // The line of the active pane's caret (0 without an index).
    int64_t caretLine() const;

private:
    EditorWindowController& window_;
};

}  // namespace tavrin::window
