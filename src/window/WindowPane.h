#pragma once
// What the editor window needs of one text pane: its widget and renderer,
// the selection, undo and redo, wrapping, the vertical scroll offset and
// the figures of its last frame. The window talks to its panes only through
// this interface, so the pane behind it can be replaced by another view.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/ObserverList.h"
#include "storage/Selection.h"

class QWidget;

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::render {
class SeverityTint;
class ViewportRenderer;
}  // namespace tavrin::render

namespace tavrin::editor::ui {
class EditorView;
}

namespace tavrin::window {

class WindowPane {
public:
    virtual ~WindowPane() = default;

    // The focusable text surface (what goes into the window's layout).
    virtual QWidget* widget() const = 0;
    virtual render::ViewportRenderer& renderer() const = 0;
    // The editing view on the pane (its interaction, keys and commands).
    virtual editor::ui::EditorView* editorView() const = 0;

    virtual storage::Selection selection() const = 0;
    // Sets the primary selection (clamped to the document) and redraws.
    virtual void setSelection(storage::Selection selection) = 0;

    // The document's content changed (index progress, reload): redraw.
    virtual void documentDidChange() = 0;
    // The loaded part of the file grew at its start or end (a slice or a
    // tail loading more): what the pane keeps per line number is made anew.
    virtual void loadedRangeDidChange() = 0;
    virtual void undo() = 0;
    virtual void redo() = 0;
    virtual void setWordWrap(bool enabled, std::optional<int64_t> column) = 0;
    virtual void setShowInvisibles(bool enabled) = 0;

    // Vertical scroll offset in pixels from the top of the document.
    virtual double scrollOffsetY() const = 0;
    virtual double maximumScrollOffsetY() const = 0;
    // Scrolls to the offset (horizontal offset 0).
    virtual void setScrollOffsetY(double y) = 0;
    // The first visible line and the end of the visible range of the last frame.
    virtual std::pair<int64_t, int64_t> visibleLineRange() const = 0;
    virtual double lastFrameMilliseconds() const = 0;
    virtual double estimatedFramesPerSecond() const = 0;

    // The pane's events, for the window and its features.
    platform::ObserverList<WindowPane> onSelectionChanged;
    platform::ObserverList<WindowPane> onDidBecomeActive;
    // After an edit, undo or redo made by the pane.
    platform::ObserverList<WindowPane> onEdited;
    // Frame figures changed (at most every 100 ms): the diagnostics line.
    platform::ObserverList<WindowPane> onDiagnosticsRefresh;
    // An edit the document turned away, with the sentence to show.
    platform::ObserverList<WindowPane, std::string> onEditRefused;

protected:
    // The pane behind the interface tells its observers.
    void selectionChanged() const { onSelectionChanged.notify(); }
    void didBecomeActive() const { onDidBecomeActive.notify(); }
    void edited() const { onEdited.notify(); }
    void diagnosticsRefresh() const { onDiagnosticsRefresh.notify(); }
    void editRefused(const std::string& text) const { onEditRefused.notify(text); }
};

// The renderer's text pane with the editor view on it, as a window pane.
// A given severity tint is shared with another pane's renderer.
std::unique_ptr<WindowPane> makeEditorWindowPane(
    std::shared_ptr<document::TavrinDocument> document, QWidget* parent,
    std::shared_ptr<render::SeverityTint> severityTint = nullptr);

}  // namespace tavrin::window
