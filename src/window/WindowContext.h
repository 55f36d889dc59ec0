#pragma once
// What a feature of an editor window reaches of the window around it: the
// document, the panes, the top-level window, the status line and its
// messages, the minimap, the alerts and the application host. The window
// implements it and hands it to each feature it makes; it lives as long as
// the window, so a feature keeps a reference to it. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageSeverity.h"
#include "storage/ByteRange.h"

class QMainWindow;

namespace tavrin::document {
class DocumentJobs;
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

class ActionRegistry;

struct AlertFieldAnswer;
struct AlertRequest;
class CSVWindowMode;
using JobRunner = document::DocumentJobs;  // JobRunner.h
class LogNavCommands;
class StatusBarView;
class WindowDialogs;
class WindowHost;
class WindowFilter;
class WindowFolding;
class WindowLineCommands;
class WindowLiveFiles;
class WindowPane;
class WindowSaving;

class WindowContext {
public:
    virtual ~WindowContext() = default;
    WindowContext(const WindowContext&) = delete;
    WindowContext& operator=(const WindowContext&) = delete;

    virtual const std::shared_ptr<document::TavrinDocument>& document() const = 0;
    // The first pane, and the pane that had the focus last.
    virtual WindowPane& editorView() const = 0;
    virtual WindowPane& activeEditorView() const = 0;
    // The top-level window (none before it is made or after it closed).
    virtual QMainWindow* window() const = 0;
    virtual StatusBarView* statusBar() const = 0;
    virtual render::MinimapView* minimapView() const = 0;
    // The window's alerts and panels, and an alert (with a text field)
    // shown on the window through them.
    virtual const std::shared_ptr<WindowDialogs>& dialogs() const = 0;
    virtual void runAlert(const AlertRequest& alert, std::function<void(int)> completion) const = 0;
    virtual void runFieldAlert(const AlertRequest& alert,
                               std::function<void(AlertFieldAnswer)> completion) const = 0;
    // What the window asks of the application; the pointer keeps it for
    // work that may outlive the window.
    virtual WindowHost& host() const = 0;
    virtual const std::shared_ptr<WindowHost>& hostPointer() const = 0;
    // The document's file name ("" for none).
    virtual std::string fileName() const = 0;
    // Whether the window has closed (its document's services stopped).
    virtual bool isWindowClosed() const = 0;
    // The filter bar and its controller, the find bar's controller, and the
    // line commands.
    virtual WindowFilter& filter() const = 0;
    virtual findui::FindController& findController() const = 0;
    virtual WindowLineCommands& lineCommands() const = 0;
    // The window's folds.
    virtual WindowFolding& folding() const = 0;
    // The filter's hits outside the loaded slice: a row of them is reached
    // (the slice reloads around it); the document filtered to the find query.
    virtual void goToOutOfSliceResult(int64_t row) const = 0;
    virtual void filterToSearchQuery() const = 0;
    // The pane that had the focus last takes it.
    virtual void focusActiveEditor() const = 0;
    // The filter's hits outside the loaded slice changed (the find's results
    // strip shows them); the text filter replaced the grid's row filter.
    virtual void filterOutOfSliceResultsDidChange() const = 0;
    virtual void textFilterReplacedCSVFilter() const = 0;
    // Whether the document reads as a log, and the log commands.
    virtual bool isLogDocument() const = 0;
    virtual LogNavCommands& logNav() const = 0;
    // The one way a window command edits the text: runs `edit` on the
    // document; when it changed the text, the main pane's caret goes to
    // `caret` (when given) and every pane, the status and the find history
    // follow once.
    virtual document::EditOutcome applyCommandEdit(
        const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
        std::optional<uint64_t> caret) const = 0;
    // Writes byte ranges of the document to a new file in the background and
    // opens it as "<base> (<title>)".
    virtual void extractToNewDocument(std::vector<storage::ByteRange> runs,
                                      const std::string& title) const = 0;
    // The second pane while the window is split (none otherwise).
    virtual WindowPane* splitEditorView() const = 0;
    // Whether the document has edits not saved yet, and whether the window
    // is reloading the file it has just saved.
    virtual bool hasUnsavedChanges() const = 0;
    virtual bool isRefreshingAfterSave() const = 0;
    // What saves the document (its save state and settings).
    virtual const std::shared_ptr<document::DocumentSaving>& documentSaving() const = 0;
    // Save As gave the document another file: the title, the status line
    // and the application's filing of the window follow.
    virtual void documentFileChanged() const = 0;
    // Closes the window without asking; whether a close was asked so.
    virtual void closeWindow() const = 0;
    virtual bool forceClose() const = 0;
    // After a reload that built a new line index: the find matches go and a
    // search reruns when the index completes; CSV mode, when made, reads the
    // new content.
    virtual void findHandleReload() const = 0;
    virtual void csvModeReloaded() const = 0;
    // Opens the comparison of the window's text with the file on disk.
    virtual void compareWithDisk() const = 0;
    // The live-file feature (reloads, the external-change answers).
    virtual WindowLiveFiles& liveFiles() const = 0;
    // Saving and closing with unsaved changes.
    virtual WindowSaving& saving() const = 0;
    // CSV mode (made on first use).
    virtual CSVWindowMode& csvMode() const = 0;
    // The commands the window's features registered.
    virtual ActionRegistry& actions() const = 0;
    // A command the window does not answer itself, through the host:
    // whether it is available, and when `perform`, done.
    virtual bool toolbarCommand(const std::string& action, bool perform) const = 0;
    // Word wrap in every pane, and whether it is on.
    virtual void setWordWrap(bool enabled) const = 0;
    virtual bool wordWrapEnabled() const = 0;
    // Enters CSV mode (`automatic`: the window's own entry, not a command).
    virtual void enterCSVMode(bool automatic) const = 0;
    // Shows or hides the find bar.
    virtual void toggleFindBar() const = 0;
    // Tests: reports a handler's name to the window's probe when set.
    virtual void probe(const char* handler) const = 0;
    // The window's long jobs (JobRunner.h).
    virtual JobRunner& jobs() const = 0;

    // CSV mode when it has been made (none before its first use).
    virtual CSVWindowMode* builtCSVMode() const = 0;
    // Whether the window shows the CSV grid; CSV mode sets it as it enters
    // and leaves.
    virtual bool csvModeActive() const = 0;
    virtual void setCSVModeActive(bool active) const = 0;
    // How much of a file's head is read to recognise a table.
    static uint64_t csvSniffBytes();
    // The second pane closed (a mode that covers the text needs one pane).
    virtual void closeSplitPane() const = 0;
    // The minimap shown or hidden as the window's mode wants it.
    virtual void updateMinimapVisibility() const = 0;
    // The window's Undo (or Redo), as its menu runs it.
    virtual void routeUndoRedo(bool isUndo) const = 0;

    // A message on the status line for a few seconds, or until the next one
    // when `persistent`, in the colour of its severity.
    virtual void showMessage(
        const std::string& text, bool persistent = false,
        platform::MessageSeverity severity = platform::MessageSeverity::neutral) const = 0;
    // A refusal, a limit reached or a state that needs attention.
    void showWarning(const std::string& text, bool persistent = false) const {
        showMessage(text, persistent, platform::MessageSeverity::warning);
    }
    // An operation that failed.
    void showError(const std::string& text, bool persistent = false) const {
        showMessage(text, persistent, platform::MessageSeverity::error);
    }
    // The status line and the caret position after a change.
    virtual void refreshStatus() const = 0;
    virtual void updateCaretPosition() const = 0;
    // The text panes: the first, then the second while split.
    virtual std::vector<WindowPane*> panes() const = 0;
    // The line of the active pane's caret (0 without an index).
    virtual int64_t caretLine() const = 0;

protected:
    WindowContext() = default;
};

}  // namespace tavrin::window
