#pragma once
// What a feature of an editor window reaches of the window around it: the
// document, the panes, the top-level window, the status line and its
// messages, the minimap, the alerts and the application host. It reads them
// through the window's public face and lives no longer than the window.
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::render {
class MinimapView;
}

namespace tavrin::window {

class EditorWindowController;
class JobRunner;
class StatusBarView;
class TavrinShotStageWindow;
class WindowDialogs;
class WindowHost;
class WindowPane;

class WindowContext {
public:
    explicit WindowContext(EditorWindowController& window) : window_(window) {}

    const std::shared_ptr<document::TavrinDocument>& document() const;
    // The first pane, and the pane that had the focus last.
    WindowPane& editorView() const;
    WindowPane& activeEditorView() const;
    TavrinShotStageWindow* window() const;
    StatusBarView* statusBar() const;
    render::MinimapView* minimapView() const;
    // The window's alerts and panels.
    const std::shared_ptr<WindowDialogs>& dialogs() const;
    // What the window asks of the application; the pointer keeps it for
    // work that may outlive the window.
    WindowHost& host() const;
    const std::shared_ptr<WindowHost>& hostPointer() const;
    // The document's file name ("" for none).
    std::string fileName() const;
    // Whether the window has closed (its document's services stopped).
    bool isWindowClosed() const;
    // Tests: reports a handler's name to the window's probe when set.
    void probe(const char* handler) const;
    // The window's long jobs (JobRunner.h).
    JobRunner& jobs() const;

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

private:
    EditorWindowController& window_;
};

}  // namespace tavrin::window
