#pragma once
// What a feature of an editor window reaches of the window around it, in a
// few small parts: the text and its panes, the status line's messages and
// the alerts, the window's long jobs, the window shell, the modes the
// window shows its text in and the table its CSV mode shows. The window implements them and hands
// each feature the parts it uses; they live as long as the window, so a feature keeps references to
// them. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "platform/MessageSeverity.h"
#include "platform/ObserverList.h"
#include "storage/ByteRange.h"

class QMainWindow;

namespace tavrin::csv {
class CSVRecordIndex;
struct CSVDelimiter;
}  // namespace tavrin::csv
namespace tavrin::csvui {
class CSVGridView;
}
namespace tavrin::document {
class DocumentJobs;
class TavrinDocument;
struct EditOutcome;
}  // namespace tavrin::document
namespace tavrin::render {
class MinimapView;
}

namespace tavrin::window {

struct AlertFieldAnswer;
struct AlertRequest;
class CSVWindowMode;
using document::DocumentJobs;  // DocumentJobs.h
class StatusBarView;
class WindowDialogs;
class WindowHost;
class WindowPane;

// The document, the panes that show it and the status line that follows
// them.
class WindowText {
public:
    WindowText(const WindowText&) = delete;
    WindowText& operator=(const WindowText&) = delete;

    virtual const std::shared_ptr<document::TavrinDocument>& document() const = 0;
    // The first pane, the pane that had the focus last, and the second pane
    // while the window is split (none otherwise).
    virtual WindowPane& editorView() const = 0;
    virtual WindowPane& activeEditorView() const = 0;
    virtual WindowPane* splitEditorView() const = 0;
    // The text panes: the first, then the second while split.
    virtual std::vector<WindowPane*> panes() const = 0;
    // The line of the active pane's caret (0 without an index).
    virtual int64_t caretLine() const = 0;
    // Whether the document has edits not saved yet.
    virtual bool hasUnsavedChanges() const = 0;
    // Whether the document reads as a log.
    virtual bool isLogDocument() const = 0;
    // The one way a window command edits the text: runs `edit` on the
    // document; when it changed the text, the main pane's caret goes to
    // `caret` (when given) and every pane, the status and the find history
    // follow once.
    virtual document::EditOutcome applyCommandEdit(
        const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
        std::optional<uint64_t> caret) = 0;
    // The pane that had the focus last takes it (the grid in CSV mode).
    virtual void focusActiveEditor() = 0;
    // A cell value typed into the CSV grid's open cell editor goes into the
    // document (a save saves what the window shows).
    virtual void commitOpenCellEdit() = 0;
    // The status line (none before it is made), and the status and the
    // caret position after a change.
    virtual StatusBarView* statusBar() const = 0;
    virtual void refreshStatus() = 0;
    virtual void updateCaretPosition() = 0;

protected:
    WindowText() = default;
    ~WindowText() = default;
};

// The status line's messages and the alerts shown on the window.
class WindowMessages {
public:
    WindowMessages(const WindowMessages&) = delete;
    WindowMessages& operator=(const WindowMessages&) = delete;

    // A message on the status line for a few seconds, or until the next one
    // when `persistent`, in the colour of its severity.
    virtual void showMessage(
        const std::string& text, bool persistent = false,
        platform::MessageSeverity severity = platform::MessageSeverity::neutral) = 0;
    // A refusal, a limit reached or a state that needs attention.
    void showWarning(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::warning);
    }
    // An operation that failed.
    void showError(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::error);
    }
    // The window's alerts and panels, and an alert (with a text field)
    // shown on the window through them.
    virtual const std::shared_ptr<WindowDialogs>& dialogs() const = 0;
    virtual void runAlert(const AlertRequest& alert, std::function<void(int)> completion) = 0;
    virtual void runFieldAlert(const AlertRequest& alert,
                               std::function<void(AlertFieldAnswer)> completion) = 0;

protected:
    WindowMessages() = default;
    ~WindowMessages() = default;
};

// The window's long jobs (DocumentJobs.h).
class WindowJobs {
public:
    WindowJobs(const WindowJobs&) = delete;
    WindowJobs& operator=(const WindowJobs&) = delete;

    virtual DocumentJobs& jobs() = 0;
    // Writes byte ranges of the document to a new file in the background and
    // opens it as "<base> (<title>)"; each run may be preceded by a header
    // of its own (same order).
    virtual void extractToNewDocument(std::vector<storage::ByteRange> runs,
                                      const std::string& title,
                                      std::vector<std::string> headers = {}) = 0;

protected:
    WindowJobs() = default;
    ~WindowJobs() = default;
};

// The window around the features: the top-level window, the application
// behind it, the document's file name and the window's closing.
class WindowShell {
public:
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    // The top-level window (none before it is made or after it closed).
    virtual QMainWindow* window() const = 0;
    // What the window asks of the application; the pointer keeps it for
    // work that may outlive the window.
    virtual WindowHost& host() const = 0;
    virtual const std::shared_ptr<WindowHost>& hostPointer() const = 0;
    // A command the window does not answer itself, through the host:
    // whether it is available, and when `perform`, done.
    virtual bool toolbarCommand(const std::string& action, bool perform) = 0;
    // Opens the comparison of the window's text with the file on disk.
    virtual void compareWithDisk() = 0;
    // The document's file name ("" for none).
    virtual std::string fileName() const = 0;
    // Save As gave the document another file: the title, the status line
    // and the application's filing of the window follow.
    virtual void documentFileChanged() = 0;
    // Whether the window has closed (its document's services stopped), and
    // whether a close was asked without asking about unsaved changes.
    virtual bool isClosed() const = 0;
    virtual bool closesWithoutAsking() const = 0;
    // Closes the window without asking.
    virtual void closeWindow() = 0;
    // Tests: reports a handler's name to the window's probe when set.
    virtual void probe(const char* handler) = 0;

protected:
    WindowShell() = default;
    ~WindowShell() = default;
};

// The table the window's CSV mode shows, as the window's other features
// read it (CSV mode implements it).
class WindowCSVTable {
public:
    WindowCSVTable(const WindowCSVTable&) = delete;
    WindowCSVTable& operator=(const WindowCSVTable&) = delete;

    // The record index (none before the first scan), kept in step with the
    // document; its delimiter; whether its first record is a header row.
    virtual const std::shared_ptr<csv::CSVRecordIndex>& index() const = 0;
    virtual std::optional<csv::CSVDelimiter> delimiter() const = 0;
    virtual bool hasHeaderRow() const = 0;
    // One title per column: "3", or "3: name" from a header row.
    virtual std::vector<std::string> columnTitles() const = 0;
    // The grid (none before CSV mode first shows it).
    virtual csvui::CSVGridView* grid() const = 0;
    // Tells `observer` each time the current index has published more
    // records and when it completes, for as long as the token is kept.
    virtual platform::ObserverToken observeIndex(
        std::function<void(const csv::CSVRecordIndex&)> observer) = 0;

protected:
    WindowCSVTable() = default;
    ~WindowCSVTable() = default;
};

// How the window shows its text: the CSV grid over the panes, word wrap,
// the minimap and the split.
class WindowViewModes {
public:
    WindowViewModes(const WindowViewModes&) = delete;
    WindowViewModes& operator=(const WindowViewModes&) = delete;

    // The command that shows or hides the CSV grid.
    static constexpr std::string_view kToggleCSVModeAction = "toggleCSVMode:";
    // CSV mode (made on first use), and CSV mode when it has been made.
    virtual CSVWindowMode& csvMode() = 0;
    virtual CSVWindowMode* builtCSVMode() const = 0;
    // The table CSV mode shows, through those two (defined with CSV mode).
    WindowCSVTable& csvTable();
    const WindowCSVTable* builtCSVTable() const;
    // Enters CSV mode (`automatic`: the window's own entry, not a command).
    virtual void enterCSVMode(bool automatic) = 0;
    // Whether the window shows the CSV grid; CSV mode sets it as it enters
    // and leaves.
    virtual bool csvModeActive() const = 0;
    virtual void setCSVModeActive(bool active) = 0;
    // Word wrap in every pane, and whether it is on.
    virtual bool isWordWrapOn() const = 0;
    virtual void setWordWrap(bool enabled) = 0;
    // The minimap (none when not made), shown or hidden as the window's
    // mode wants it.
    virtual render::MinimapView* minimapView() const = 0;
    virtual void updateMinimapVisibility() = 0;
    // The second pane closed (a mode that covers the text needs one pane).
    virtual void closeSplitPane() = 0;
    // The window's Undo (or Redo), as its menu runs it.
    virtual void routeUndoRedo(bool isUndo) = 0;

protected:
    WindowViewModes() = default;
    ~WindowViewModes() = default;
};

}  // namespace tavrin::window
