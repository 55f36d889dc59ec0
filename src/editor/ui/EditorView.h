#pragma once
// The editing side of a text pane: a TextInteraction over the pane's
// renderer, with the keys, the mouse, the input method and the clipboard of
// the pane routed to it. The pane keeps drawing and scrolling; this object
// watches its events, turns keys into commands through one key table, copies
// the selection into the renderer after every change, blinks the caret,
// throttles the window's diagnostics refresh and advises the kernel to page
// in the visible bytes when the pane scrolls. Main thread only.

#include <QElapsedTimer>
#include <QKeySequence>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/TextInteraction.h"
#include "platform/ActionSpec.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "render/ui/TextPane.h"

class QAction;
class QInputMethodEvent;
class QInputMethodQueryEvent;
class QKeyEvent;
class QMenu;
class QMouseEvent;

namespace tavrin::editor::ui {

// The system clipboard, plain text.
class QtClipboard final : public Clipboard {
public:
    std::optional<std::string> plainText() const override;
    void setPlainText(const std::string& text) override;
};

// Alerts as message boxes: sheets are window-modal boxes on the pane's
// shown window that answer through their completion; modal ones run to
// their answer.
class QtAlertPresenter final : public AlertPresenter {
public:
    explicit QtAlertPresenter(QWidget* parent) : parent_(parent) {}
    bool presentSheet(const EditorAlert& alert, std::function<void(int)> completion) override;
    int runModal(const EditorAlert& alert) override;

private:
    QPointer<QWidget> parent_;
};

// The selector a key press stands for on Linux (arrows, deletions, Return,
// Tab, Escape, …), or none. One table; the keys that are menu commands
// (copy, paste, expand selection, …) are in menuActionForKey().
std::optional<std::string_view> selectorForKey(int key, Qt::KeyboardModifiers modifiers);
// The menu action a key press stands for (its standard or Linux default
// shortcut), or none.
std::optional<std::string_view> menuActionForKey(const QKeyEvent& event);

class EditorView final : public QObject {
    Q_OBJECT
public:
    static constexpr double kCaretBlinkSeconds = 0.55;
    static constexpr uint64_t kDiagnosticsRefreshNanos = 100'000'000;
    // Horizontal margin that scrollRangeIntoView keeps around its target.
    static constexpr double kRevealMarginX = 48;

    EditorView(render::TextPane* pane, document::TavrinDocument& document);
    ~EditorView() override;

    TextInteraction& interaction() const { return *interaction_; }
    render::TextPane* pane() const { return pane_; }

    // The view's events, for whoever shows it (the window's pane).
    // The selection moved.
    platform::ObserverList<EditorView> onSelectionChanged;
    // An edit, undo or redo made through the view was applied.
    platform::ObserverList<EditorView> onEdited;
    // The pane takes the focus (the window records its active pane).
    platform::ObserverList<EditorView> onDidBecomeActive;
    // A key asked for an edit the document does not take now (read-only,
    // saving), with the sentence to show.
    platform::ObserverList<EditorView, std::string> onEditRefused;
    // Toggles the fold that starts at a line (gutter chevrons and their
    // accessibility elements).
    std::function<void(int64_t line)> onFoldChevronClick;
    // The frame figures changed, for the window's diagnostics line
    // (throttled to one notification per 100 ms).
    platform::ObserverList<EditorView> onDiagnosticsRefresh;
    // The bookmark note of a document line, shown as a tooltip over the
    // gutter's note strip (none: no tooltips).
    using NoteProvider = std::function<std::optional<std::string>(int64_t line)>;
    void setBookmarkNoteProvider(NoteProvider provider);
    // Shows the window's markers panel (the context menu's "Markers…").
    std::function<void()> onShowMarkersPanel;
    // Escape with nothing of the pane's own to cancel (no snippet stops, no
    // further cursors): the window's turn; true when it used the key.
    std::function<bool()> onCancelOperation;
    // Where the pointer is, in viewport coordinates (absent when unknown);
    // the hover is redone there after a scroll. Defaults to the cursor.
    std::function<std::optional<QPointF>()> pointerPosition;

    // Figures of the last frame.
    double lastFrameMs() const { return lastFrameMs_; }
    double estimatedFPS() const { return estimatedFPS_; }
    render::RowRange lastVisibleRange() const { return lastVisibleRange_; }

    // After an edit or a reload: redraw, and re-measure the document when its
    // line count or gutter changed.
    void documentDidChange();
    // After a step of the line index: the same, unless the pane already shows
    // what the step brings (the edit it follows has repainted its rows).
    void indexDidProgress();

    // ---- Commands ----
    // Keys that act before the input method's interpretation (Home, End,
    // pages, column arrows); false when the key goes on.
    bool handleMultiCursorKey(QKeyEvent* event);
    // The row of the caret when it is the only selection and empty, and no
    // bracket pair is shown off its line.
    std::optional<int64_t> loneCaretRow() const;
    // Runs an edit at a lone caret (a typed character, Return, Backspace,
    // Delete) and repaints only the rows it changed, moving the drawn rows
    // below when the lines below only moved; the whole view when more changed.
    void editRepaintingChangedRows(const std::function<void()>& edit);
    // Runs a caret motion (an arrow key) and, when a lone caret moved to a
    // lone caret a few rows away with nothing else changed and the view where
    // it was, repaints only the rows from the one to the other; the whole
    // view otherwise. Returns what `move` returned.
    bool moveRepaintingCaretRows(const std::function<bool()>& move);
    // Runs one editing selector ("moveLeft:", "insertNewline:", …), then
    // scrolls the caret into view. False for a selector it does not know.
    bool doCommand(std::string_view selector);
    // The titles and default keys of the menu commands the view implements
    // beside the editing ones (Expand and Contract Selection, Complete
    // Word); the window registers them.
    static platform::ActionSpecs actionSpecs();
    // The menu actions the view answers ("copy:", "undo:", "expandSelection:",
    // …; the trailing colon may be left out). False when it answers none.
    bool performAction(std::string_view action);
    // Whether the action is enabled now; none when the view does not answer it.
    std::optional<bool> validateAction(std::string_view action) const;

    // The part of the document the text shows in: the pane's visible
    // rectangle less the gutter, which stays at the pane's left edge over
    // the text scrolled under it. In document coordinates.
    render::DocRect visibleTextRect() const;
    // The window shows something else over the view (the CSV grid): a
    // covered view takes no keys, no input-method text and runs no command,
    // even if it has the focus.
    void setCovered(bool covered);
    bool isCovered() const { return covered_; }

    // Scrolls so that the caret, grown by twice the line height, shows in
    // the text (clear of the gutter).
    void scrollCaretIntoView();
    // Runs `change`, which turns word wrap on or off or changes its column:
    // when the caret is in view, its row stays where it is on screen
    // through the new wrap map (built later for a long document); otherwise
    // the top line stays.
    void keepCaretRowThroughWrapChange(const std::function<void()>& change);
    // Scrolls so that the text between two offsets shows (centred
    // vertically when it is not well inside already).
    void scrollRangeIntoView(uint64_t from, uint64_t to);
    void undo();
    void redo();

    // ---- Input method client ----
    // Longest caret line given to input methods as surrounding text.
    static constexpr uint64_t kSurroundingTextLimit = 1'048'576;
    void inputMethodEvent(QInputMethodEvent* event);
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const;

    // ---- Caret blink, diagnostics, prefetch ----
    bool isCaretBlinking() const { return blinkTimer_.isActive(); }
    void startCaretBlink();
    void stopCaretBlink();
    // One blink step: flips the caret and repaints only its rectangles.
    void caretBlinkTick();
    void scheduleDiagnosticsRefresh();
    bool isDiagnosticsRefreshPending() const { return diagnosticsRefreshPending_; }
    // Advises the kernel to read the mapped bytes of the visible lines;
    // returns the advised file range (none when nothing was advised).
    std::optional<storage::ByteRange> prefetchVisibleBytes();
    // The range to advise for the bytes start..<end of a mapping readable up
    // to `readable`: the start rounded down to a page, the end cut at the
    // readable length; none when nothing of it is readable.
    static std::optional<storage::ByteRange> prefetchRange(uint64_t start, uint64_t end,
                                                           uint64_t readable, uint64_t pageSize);

    // ---- Mouse, gutter and context menu ----
    // Gutter zones in viewport x: bookmark notes left of the strip's edge,
    // fold chevrons between the two chevron bounds (both inclusive).
    static constexpr double kNoteStripWidth = 14;
    static constexpr double kChevronMinX = 5;
    static constexpr double kChevronMaxX = 19;
    // The context menu offers markers for selections up to this length.
    static constexpr uint64_t kMarkSelectionByteLimit = 200;
    // Longest selection shown whole in the menu's titles (in characters).
    static constexpr int kMarkTitleCharacters = 30;
    // Interval of the autoscroll while a drag is held past an edge.
    static constexpr double kAutoscrollSeconds = 0.05;

    // The note strip in viewport coordinates (empty without a gutter).
    QRectF noteStripRect() const;
    // Starts or stops watching the pointer over the note strip (after
    // scrolling, a gutter-width change or a new provider).
    void updateTrackingAreas();
    bool isTrackingNotes() const { return trackingRect_.has_value(); }
    // The pointer moved to a viewport point without a button held.
    void mouseMoved(QPointF point);
    // The pointer's shape at a viewport point: an arrow over the gutter, the
    // text cursor over the text.
    void updatePointerShape(QPointF local);
    void mouseExited();
    std::optional<int64_t> hoveredNoteLine() const { return hoveredNoteLine_; }
    // The context menu: mark and unmark items for a short one-line
    // selection, then "Markers…". The caller owns it.
    std::unique_ptr<QMenu> menuForEvent();
    // Where the menu opened from the keyboard (the menu key, Shift+F10)
    // appears: below the caret, kept inside the text area when the caret is
    // scrolled out of it. Global coordinates.
    QPoint keyboardMenuPosition() const;
    // The menu's actions; the sender carries the pattern (data) and the
    // colour (its "colorIndex" property).
    void markSelectionWithColor(const QAction* sender);
    void unmarkSelection(const QAction* sender);
    void showMarkersPanel();
    bool isAutoscrolling() const { return autoscrollTimer_.isActive(); }
    // One autoscroll step: scrolls toward the pointer past the edge and
    // drags the selection there.
    void autoscrollTick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool handleKeyPress(QKeyEvent* event);
    void popUpMenu(const QPoint& globalPosition);
    bool handleMousePress(QMouseEvent* event);
    bool handleMouseMove(QMouseEvent* event);
    bool handleMouseRelease(QMouseEvent* event);
    // Continues the current drag at a viewport point.
    void dragTo(QPointF viewportPoint);
    void autoscroll(QPointF viewportPoint);
    void stopAutoscroll();
    void hoverAt(QPointF point);
    void clearHover();
    // The primary selection as a marker pattern, when it qualifies.
    std::optional<std::string> markableSelection() const;
    ViewPoint documentPoint(const QPointF& viewportPoint) const;
    // Starts the blink over with the caret shown (false: no blinking here);
    // repaints nothing.
    bool restartCaretBlink();
    // Repaints where the carets were drawn (the whole view when none was
    // drawn in it, unless a lone caret lies outside it).
    void repaintCarets();
    void selectionChanged();
    void edited();
    void framePainted(double milliseconds);
    void viewportChanged();
    // Whether a key edits; tells the window when the document refuses edits.
    bool refuseEditKey(QKeyEvent* event);
    bool isEditingBlocked() const;
    // The caret's line (at most kSurroundingTextLimit bytes around the
    // caret) and where it starts.
    std::pair<std::string, uint64_t> caretLine() const;
    void selectWindow();
    void moveCaretTo(uint64_t offset);

    QPointer<render::TextPane> pane_;
    document::TavrinDocument& document_;
    bool covered_ = false;
    std::shared_ptr<TextInteraction> interaction_;
    std::shared_ptr<PaneGeometry> geometry_;
    // Mouse gesture state. A Ctrl press (the add-cursor click), an
    // Alt+Shift press and a middle press wait for the drag or the release
    // to decide; a far enough drag makes a column selection.
    enum class Gesture { none, select, addCursor, columnFromCaret, columnOnly };
    Gesture gesture_ = Gesture::none;
    bool isColumnSelecting_ = false;
    std::optional<ViewPoint> pressPoint_;
    QPointF lastDragPoint_;
    platform::Timer autoscrollTimer_;
    // Note tooltips.
    NoteProvider bookmarkNoteProvider_;
    std::optional<QRectF> trackingRect_;
    std::optional<int64_t> hoveredNoteLine_;
    int clickCount_ = 0;
    QElapsedTimer lastClick_;
    QPointF lastClickPoint_;
    // Frame figures and the line-index state of the last size check.
    double lastFrameMs_ = 0;
    double estimatedFPS_ = 0;
    render::RowRange lastVisibleRange_;
    int64_t lastLineCount_ = 0;
    double lastGutterWidth_ = 0;
    // The document's line edits during editRepaintingChangedRows: old lines
    // [line, line + removed] became [line, line + inserted]; a bulk edit
    // counts as many.
    struct LineEdit {
        int64_t line, removed, inserted;
    };
    bool recordingLineEdits_ = false;
    std::vector<LineEdit> recordedLineEdits_;
    platform::ObserverTokens documentObservers_;
    // Blink and diagnostics timers on the main loop.
    platform::Timer blinkTimer_;
    platform::Timer diagnosticsTimer_;
    bool diagnosticsRefreshPending_ = false;
    uint64_t lastDiagnosticsRefreshNanos_ = 0;
    platform::ObserverTokens interactionObservers_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::editor::ui
