/*
 * Turns Qt events on a text pane into editing, selection, scrolling, hover notes and menus. The
 * event filter takes keyboard, focus and input-method events from the pane and mouse events from
 * its viewport, and drives the TextInteraction. The interaction's notifications come back through
 * selectionChanged() and edited(), which copy the new state to the renderer, ask for a repaint and
 * tell outside observers. Keys become selector or action names that doCommand() and
 * performAction() run. The pane can stop being usable before the view is destroyed, so pane_ is
 * cleared then, and timer callbacks go through alive_.
 */
#include "editor/ui/EditorView.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QIcon>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QToolTip>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "document/TavrinDocument.h"
#include "editor/ui/EditorAccessibility.h"
#include "editor/ui/RendererGeometry.h"
#include "lognav/MarkerStore.h"
#include "platform/Ahead.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"
#include "storage/MMapWrapper.h"

namespace tavrin::editor::ui {

// A missing clipboard and a clipboard without text both give nullopt. A null QString marks the
// latter, which keeps it apart from text that is present but empty.
std::optional<std::string> QtClipboard::plainText() const {
    const QClipboard* board = QGuiApplication::clipboard();
    if (!board) return std::nullopt;
    const QString text = board->text(QClipboard::Clipboard);
    if (text.isNull()) return std::nullopt;
    return text.toStdString();
}

void QtClipboard::setPlainText(const std::string& text) {
    if (QClipboard* board = QGuiApplication::clipboard())
        board->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

namespace {

// Fills a message box with an alert; its buttons in the alert's order.
std::vector<QPushButton*> fillBox(QMessageBox& box, const EditorAlert& alert) {
    box.setIcon(alert.style == EditorAlert::Style::warning ? QMessageBox::Warning
                                                           : QMessageBox::Information);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QPushButton*> buttons;
    for (const auto& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    // The first button of the alert answers Return, so the order of the alert's buttons also
    // decides the default.
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    return buttons;
}

// Translates Qt's button back to its position in the alert. The answer is -1 when none of the
// listed buttons was clicked, as with the OK button that Qt adds to a box given no buttons.
int clickedIndex(const QMessageBox& box, const std::vector<QPushButton*>& buttons) {
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

// Shows the alert without blocking. False means that there was no visible window to attach it to:
// nothing was shown, and the completion will not run. True means that the completion runs later,
// when the box finishes.
bool QtAlertPresenter::presentSheet(const EditorAlert& alert, std::function<void(int)> completion) {
    QWidget* window = parent_ ? parent_->window() : nullptr;
    if (!window || !window->isVisible()) return false;
    // Window-modal: the rest of the application stays usable.
    auto* box = new QMessageBox(window);
    box->setWindowModality(Qt::WindowModal);
    // The function returns while the box is still open, so the box lives on the heap and deletes
    // itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    const auto buttons = fillBox(*box, alert);
    // The box is also the connection's context, so the connection ends with it and the captured
    // buttons, its children, are still there when the handler runs.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, buttons, completion = std::move(completion)](int) {
                         if (completion) completion(clickedIndex(*box, buttons));
                     });
    box->open();
    return true;
}

// Waits in a nested event loop, so the box can be a local. Timers and other events still run
// meanwhile: a caller must not assume that the state it read before the call still holds.
int QtAlertPresenter::runModal(const EditorAlert& alert) {
    QMessageBox box(parent_);
    const auto buttons = fillBox(box, alert);
    box.exec();
    return clickedIndex(box, buttons);
}

// ---- The key table ----

namespace {

// The keypad flag is left out: Qt sets it on the number pad's Enter, which must still match a
// table entry without modifiers.
constexpr Qt::KeyboardModifiers kModifierMask =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// One row of the key table. Key and modifiers must both match exactly, so each modifier
// combination that should work needs a row of its own.
struct KeyEntry {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::string_view selector;
};

constexpr auto N = Qt::NoModifier;
constexpr auto S = Qt::ShiftModifier;
constexpr auto C = Qt::ControlModifier;

// Linux keys of the editing selectors. Home, End and the page keys are the
// multi-cursor key handler's.
const std::array kKeyTable = std::to_array<KeyEntry>({
    {Qt::Key_Left, N, "moveLeft:"},
    {Qt::Key_Left, S, "moveLeftAndModifySelection:"},
    {Qt::Key_Left, C, "moveWordLeft:"},
    {Qt::Key_Left, C | S, "moveWordLeftAndModifySelection:"},
    {Qt::Key_Right, N, "moveRight:"},
    {Qt::Key_Right, S, "moveRightAndModifySelection:"},
    {Qt::Key_Right, C, "moveWordRight:"},
    {Qt::Key_Right, C | S, "moveWordRightAndModifySelection:"},
    {Qt::Key_Up, N, "moveUp:"},
    {Qt::Key_Up, S, "moveUpAndModifySelection:"},
    {Qt::Key_Down, N, "moveDown:"},
    {Qt::Key_Down, S, "moveDownAndModifySelection:"},
    {Qt::Key_Return, N, "insertNewline:"},
    {Qt::Key_Return, S, "insertNewline:"},
    {Qt::Key_Enter, N, "insertNewline:"},
    {Qt::Key_Enter, S, "insertNewline:"},
    {Qt::Key_Tab, N, "insertTab:"},
    {Qt::Key_Backtab, N, "insertBacktab:"},
    {Qt::Key_Backtab, S, "insertBacktab:"},
    {Qt::Key_Backspace, N, "deleteBackward:"},
    {Qt::Key_Backspace, S, "deleteBackward:"},
    {Qt::Key_Backspace, C, "deleteWordBackward:"},
    {Qt::Key_Delete, N, "deleteForward:"},
    {Qt::Key_Delete, C, "deleteWordForward:"},
    // Cmd+Backspace and Ctrl+K on the other platform; Ctrl+Shift+K is Delete Line.
    {Qt::Key_Backspace, C | S, "deleteToBeginningOfLine:"},
    {Qt::Key_Delete, C | S, "deleteToEndOfLine:"},
    {Qt::Key_Escape, N, "cancelOperation:"},
});

// The menu commands the view implements beside the editing ones; their keys
// work in the view as in the menus.
constexpr platform::ActionSpec kViewActionSpecs[] = {
    {"expandSelection:", "Expand Selection", "Alt+Shift+Right"},     // Ctrl+Meta+Shift+Right: Super
    {"contractSelection:", "Contract Selection", "Alt+Shift+Left"},  // likewise
    {"completeWord:", "Complete Word", "Alt+/"},                     // Alt+Esc cycles windows
};

// A key event carries one chord, so a sequence of several chords cannot match. The count check
// also keeps an empty sequence from being indexed.
bool matches(const QKeySequence& sequence, int key, Qt::KeyboardModifiers modifiers) {
    return sequence.count() == 1 && sequence[0] == QKeyCombination(modifiers, Qt::Key(key));
}

// What the menu actions the view answers are judged by.
struct ViewActionState {
    bool blocked;  // the document takes no edits now
    bool hasSelection;
    bool canUndo;
    bool canRedo;
};

// A menu action the view answers (its name without the colon): whether it
// is enabled, and running it; `run` says whether the caret is then scrolled
// into view.
struct ViewAction {
    std::string_view name;
    bool (*enabled)(const ViewActionState& state);
    bool (*run)(EditorView& view, TextInteraction& t);
};

bool viewActionAlwaysOn(const ViewActionState&) {
    return true;
}

// The names carry no colon, because viewAction() strips one before it searches. `enabled` serves
// validateAction() alone; performAction() runs an entry without asking it.
constexpr ViewAction kViewActions[] = {
    {"selectAll", viewActionAlwaysOn,
     [](EditorView&, TextInteraction& t) {
         t.motion().selectAll();
         return true;
     }},
    {"undo", [](const ViewActionState& s) { return !s.blocked && s.canUndo; },
     [](EditorView& view, TextInteraction&) {
         view.undo();
         return true;
     }},
    {"redo", [](const ViewActionState& s) { return !s.blocked && s.canRedo; },
     [](EditorView& view, TextInteraction&) {
         view.redo();
         return true;
     }},
    {"copy", [](const ViewActionState& s) { return s.hasSelection; },
     [](EditorView&, TextInteraction& t) {
         t.clipboardTransfer().copy();
         // Copying moves no caret, so the view stays where the user has scrolled to.
         return false;
     }},
    {"cut", [](const ViewActionState& s) { return !s.blocked && s.hasSelection; },
     [](EditorView&, TextInteraction& t) {
         t.clipboardTransfer().cut();
         return true;
     }},
    {"paste", [](const ViewActionState& s) { return !s.blocked; },
     [](EditorView&, TextInteraction& t) {
         t.clipboardTransfer().paste();
         return true;
     }},
    {"delete", [](const ViewActionState& s) { return !s.blocked && s.hasSelection; },
     [](EditorView&, TextInteraction& t) {
         // At a bare caret deleteBackward() would remove the character before it. The menu's
         // Delete is for selected text, so with a lone caret it leaves the document alone.
         if (t.selection.isCaret() && t.secondarySelections.empty()) return false;
         t.deletion().deleteBackward();
         return true;
     }},
    {"completeWord", viewActionAlwaysOn,
     [](EditorView&, TextInteraction& t) {
         t.requestCompletion();
         return false;
     }},
    {"expandSelection", viewActionAlwaysOn,
     [](EditorView&, TextInteraction& t) {
         t.smartSelector().expandSelection();
         return true;
     }},
    {"contractSelection", viewActionAlwaysOn,
     [](EditorView&, TextInteraction& t) {
         t.smartSelector().contractSelection();
         return true;
     }},
};

// Takes names with or without the trailing colon: "copy:" and "copy" find the same entry. Null
// means that the view does not answer the action.
const ViewAction* viewAction(std::string_view action) {
    if (!action.empty() && action.back() == ':') action.remove_suffix(1);
    const auto it = std::ranges::find(kViewActions, action, &ViewAction::name);
    return it == std::end(kViewActions) ? nullptr : it;
}

}  // namespace

// A key's selector that moves a lone caret and changes nothing else.
bool isCaretMotion(std::string_view selector) {
    // handleKeyPress() sends these through the narrow repaint of the caret's rows. Selectors that
    // extend a selection are not listed, since that repaint needs a lone caret both before and
    // after the move.
    static constexpr std::string_view kMotions[] = {
        "moveLeft:",
        "moveRight:",
        "moveUp:",
        "moveDown:",
        "moveWordLeft:",
        "moveWordRight:",
        "moveToBeginningOfLine:",
        "moveToEndOfLine:",
    };
    return std::find(std::begin(kMotions), std::end(kMotions), selector) != std::end(kMotions);
}

// Compares exactly after masking, with no fallback to fewer modifiers: Ctrl+Shift+Left finds
// "moveWordLeftAndModifySelection:", while Ctrl+Up has no row and gives nullopt.
std::optional<std::string_view> selectorForKey(int key, Qt::KeyboardModifiers modifiers) {
    modifiers &= kModifierMask;
    for (const auto& entry : kKeyTable) {
        if (entry.key == key && entry.modifiers == modifiers) return entry.selector;
    }
    return std::nullopt;
}

// Tries the standard editing keys first, through Qt's own matching, which knows the platform's
// alternative bindings for a command. The view's own shortcuts follow and need exactly the
// modifiers they name.
std::optional<std::string_view> menuActionForKey(const QKeyEvent& event) {
    struct Standard {
        QKeySequence::StandardKey key;
        std::string_view action;
    };
    static constexpr Standard kStandard[] = {
        {QKeySequence::SelectAll, "selectAll:"},
        {QKeySequence::Copy, "copy:"},
        {QKeySequence::Cut, "cut:"},
        {QKeySequence::Paste, "paste:"},
        {QKeySequence::Undo, "undo:"},
        {QKeySequence::Redo, "redo:"},
    };
    for (const auto& entry : kStandard) {
        if (event.matches(entry.key)) return entry.action;
    }
    const auto modifiers = event.modifiers() & kModifierMask;
    // Parsed once: each key press looks them up.
    static const auto sequences = [] {
        std::array<QKeySequence, std::size(kViewActionSpecs)> parsed;
        for (size_t i = 0; i < parsed.size(); ++i) {
            parsed[i] = QKeySequence::fromString(
                QString::fromUtf8(kViewActionSpecs[i].key.data(), kViewActionSpecs[i].key.size()),
                QKeySequence::PortableText);
        }
        return parsed;
    }();
    for (size_t i = 0; i < sequences.size(); ++i) {
        if (matches(sequences[i], event.key(), modifiers)) return kViewActionSpecs[i].name;
    }
    return std::nullopt;
}

// ---- The view ----

EditorView::EditorView(render::TextPane* pane, document::TavrinDocument& document)
    : QObject(pane), pane_(pane), document_(document) {
    // The interaction gets its geometry, clipboard and alerts before the observers and event
    // filters are attached, so no event can reach it half equipped.
    interaction_ = TextInteraction::make(document);
    geometry_ = std::make_shared<RendererGeometry>(pane->sharedRenderer());
    interaction_->renderer = geometry_;
    interaction_->clipboard = std::make_shared<QtClipboard>();
    interaction_->alerts = std::make_shared<QtAlertPresenter>(pane);
    interactionObservers_.push_back(
        interaction_->onSelectionChanged.add([this] { selectionChanged(); }));
    interactionObservers_.push_back(interaction_->onEdited.add([this] { edited(); }));
    // Both widgets need the filter: keys, focus and input-method events come to the pane, mouse
    // events to its viewport.
    pane->installEventFilter(this);
    pane->viewport()->installEventFilter(this);
    pane->setFocusPolicy(Qt::StrongFocus);
    pane->setAttribute(Qt::WA_InputMethodEnabled, true);
    connect(pane, &render::TextPane::framePainted, this, [this](double ms) { framePainted(ms); });
    connect(pane, &render::TextPane::viewChanged, this, [this] { viewportChanged(); });
    // The view is a child of the pane and goes after the pane has stopped
    // being a TextPane (its viewport still sends events meanwhile): let go of
    // it while it is whole.
    connect(pane, &render::TextPane::aboutToBeDestroyed, this, [this] {
        if (!pane_) return;
        pane_->removeEventFilter(this);
        pane_->viewport()->removeEventFilter(this);
        disconnect(pane_, &render::TextPane::framePainted, this, nullptr);
        // The null checks on pane_ take effect from here on, so calls that still arrive find no
        // pane and return early.
        pane_.clear();
    });
    // A view without the focus shows a steady caret.
    pane->renderer().caretBlinkVisible = true;
    // Moves without a button set the pointer's shape over the gutter.
    pane->viewport()->setMouseTracking(true);
    const auto lines = document_.snapshot().lines();
    // The starting values for documentDidChange(), which compares against them to tell a change of
    // size from a change of text.
    lastLineCount_ = lines.lineCount();
    lastGutterWidth_ = pane->renderer().gutterWidth(lines);
    // Edits are noted only while editRepaintingChangedRows() has recording switched on; it uses
    // them to work out which rows changed.
    documentObservers_.push_back(document_.events().onLinesEdited.add(
        [this](int64_t line, int64_t removed, int64_t inserted) {
            if (recordingLineEdits_) recordedLineEdits_.push_back({line, removed, inserted});
        }));
    // The line number -1 marks a record that editRepaintingChangedRows() turns down, so a bulk
    // edit gets no narrow repaint.
    documentObservers_.push_back(document_.events().onBulkLinesEdited.add(
        [this](const std::vector<document::BulkLineEdit>&) {
            // Many lines at once: never a change of a few rows.
            if (recordingLineEdits_) recordedLineEdits_.push_back({-1, 0, 0});
        }));
    // The factory finds the view among the pane's children. The QObject base has made it one by
    // now, so the pane's next accessibility query gets the editor's interface.
    EditorAccessible::adopt(pane);
    // Gives the renderer its first selection and bracket state without waiting for a change.
    selectionChanged();
}

EditorView::~EditorView() {
    // The observers capture this view, so they go first: a notification sent while the members are
    // being destroyed must not reach it.
    interactionObservers_.clear();
}

void EditorView::selectionChanged() {
    if (!pane_) return;
    // The renderer draws from its own copies of the selection, the marked text and the brackets.
    // They are refreshed here, so anything else drawn from selection state has to be copied here
    // too.
    auto& renderer = pane_->renderer();
    renderer.selection = interaction_->selection;
    renderer.secondarySelections = interaction_->secondarySelections;
    renderer.markedRange = interaction_->composition().markedRange();
    renderer.bracketHighlights = interaction_->bracketHighlightRanges();
    // Restarting the blink shows the caret at once after a move; it might otherwise arrive during
    // the hidden half.
    if (isCaretBlinking()) startCaretBlink();
    pane_->redraw();
    onSelectionChanged.notify();
    // The event is built only while assistive technology is listening. Its offsets have the same
    // limit as EditorAccessible's answers, so an event and a later query agree.
    if (QAccessible::isActive()) {
        const auto s = interaction_->selection;
        const auto clamp = [](uint64_t v) {
            return static_cast<int>(std::min<uint64_t>(v, EditorAccessible::kOffsetLimit));
        };
        QAccessibleTextSelectionEvent changed(pane_.data(), clamp(std::min(s.anchor, s.head)),
                                              clamp(std::max(s.anchor, s.head)));
        changed.setCursorPosition(clamp(s.head));
        QAccessible::updateAccessibility(&changed);
    }
}

void EditorView::edited() {
    if (!pane_) return;
    if (isCaretBlinking()) startCaretBlink();
    // The document's edit notification has brought the pane's layouts up to
    // date already where the pane follows it (a whole window's panes do).
    auto& renderer = pane_->renderer();
    // The version check avoids throwing away layouts that were already rebuilt for this content.
    if (renderer.layoutsContentVersion != document_.contentVersion()) {
        renderer.invalidateLayoutCaches();
        renderer.layoutsContentVersion = document_.contentVersion();
    }
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(pane_.data(), QVariant());
        QAccessible::updateAccessibility(&changed);
    }
    // The line count and gutter width are brought up to date before the selection is copied and
    // drawn. Outside observers hear of the edit last, when the view is consistent again.
    documentDidChange();
    selectionChanged();
    onEdited.notify();
}

void EditorView::documentDidChange() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    const auto lines = document_.snapshot().lines();
    const int64_t count = std::max<int64_t>(0, lines.lineCount());
    const double gutter = pane_->renderer().gutterWidth(lines);
    // A change of line count or gutter width takes the pane's document-changed path. Typing a
    // letter within a line usually alters neither, so a redraw is enough.
    const bool resized = count != lastLineCount_ || gutter != lastGutterWidth_;
    lastLineCount_ = count;
    lastGutterWidth_ = gutter;
    if (resized) {
        pane_->documentChanged();
    } else {
        pane_->redraw();
    }
}

void EditorView::indexDidProgress() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    const auto lines = document_.snapshot().lines();
    // Storing the new count and width here keeps the next edit from being taken for the cause of
    // this growth in documentDidChange().
    lastLineCount_ = std::max<int64_t>(0, lines.lineCount());
    lastGutterWidth_ = pane_->renderer().gutterWidth(lines);
    pane_->indexProgressed();
}

void EditorView::framePainted(double milliseconds) {
    lastFrameMs_ = milliseconds;
    // A frame of 20 ms gives 50 frames per second; one of 2 ms would give 500 and is capped at
    // 120. A time of zero keeps the last estimate and avoids the division.
    if (milliseconds > 0) estimatedFPS_ = std::min(1000.0 / milliseconds, 120.0);
    if (pane_) lastVisibleRange_ = pane_->renderer().visibleRowRange(pane_->visibleDocRect());
    scheduleDiagnosticsRefresh();
}

void EditorView::viewportChanged() {
    prefetchVisibleBytes();
    updateTrackingAreas();
    // The row under a resting pointer changed: show its note, or none.
    if (trackingRect_ && hoveredNoteLine_) {
        // A pointerPosition callback, when set, takes the place of the real pointer. Otherwise the
        // screen position is mapped into the viewport; a point outside it takes the note down.
        std::optional<QPointF> at;
        if (pointerPosition) {
            at = pointerPosition();
        } else if (pane_) {
            at = QPointF(pane_->viewport()->mapFromGlobal(QCursor::pos()));
        }
        if (!at || !pane_ ||
            !QRectF(QPointF(0, 0), QSizeF(pane_->viewport()->size())).contains(*at)) {
            clearHover();
        } else {
            hoverAt(*at);
        }
    }
}

bool EditorView::isEditingBlocked() const {
    return document_.isReadOnly();
}

void EditorView::undo() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto s = document_.history().undoBatch()) {
        // The history hands back the selection that belongs to the restored text. Secondary
        // selections still hold offsets into the text before the undo, so they are dropped first.
        // With nothing to undo, the view is left alone.
        interaction_->clearSecondarySelections();
        interaction_->setSelection(*s, true);
        edited();
    }
}

void EditorView::redo() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto s = document_.history().redoBatch()) {
        // As in undo(), stale secondary selections go before the selection that belongs to the
        // redone text is set.
        interaction_->clearSecondarySelections();
        interaction_->setSelection(*s, true);
        edited();
    }
}

// Consumes a key that would edit while the document takes no edits, and reports why. False lets
// the key go on, so caret movement and shortcuts keep working.
bool EditorView::refuseEditKey(QKeyEvent* event) {
    if (!document_.isReadOnly() && !document_.isSaveInProgress()) return false;
    // Shift and the keypad flag still produce plain characters, so they are ignored. Any other
    // modifier makes the key a command: a plain "c" is refused, while Ctrl+C passes and can copy.
    const auto mods = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    bool edits = false;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            edits = true;
            break;
        default:
            edits =
                mods == Qt::NoModifier && !event->text().isEmpty() && event->text().at(0).isPrint();
            break;
    }
    if (!edits) return false;
    onEditRefused.notify(document_.editUnavailableMessage("Typing", {}));
    return true;
}

// Adds the scroll position to a viewport point: 30 pixels down in a view scrolled to y 400 is
// document y 430. The caller must have checked that there is a pane.
ViewPoint EditorView::documentPoint(const QPointF& p) const {
    const auto visible = pane_->visibleDocRect();
    return {visible.x + p.x(), visible.y + p.y()};
}

void EditorView::scrollCaretIntoView() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    // The caret at the end of a document whose lines are still being
    // counted (Ctrl+End just after an open): its row is not known yet, and
    // the line the index has reached is not where it is. The file's end is
    // the pane's end, which the pane keeps in view as the count grows.
    if (const auto lines = document_.snapshot().lines();
        !lines.isComplete && interaction_->selection.head >= lines.bufferLength() &&
        interaction_->selection.head > lines.bytesScanned()) {
        pane_->scrollToEnd();
        return;
    }
    auto rect = interaction_->caretRect(interaction_->selection.head);
    if (!rect) return;
    // Two rows of context are kept around the caret; the same distance is used sideways.
    const double margin = 2 * pane_->renderer().lineHeight;
    const auto visible = pane_->visibleDocRect();
    const double gutter = visibleTextRect().x - visible.x;
    double x = visible.x;
    // The caret's row with its margin, clear of the bands that float over
    // the top and the bottom of the view where it goes.
    const auto revealedY = [&](double top, double bottom) {
        double y = visible.y;
        if (rect->y - margin - top < y) y = rect->y - margin - top;
        // With the view at y 100, 400 high, a margin of 40 and no bands, a caret 20 high at y 490
        // needs 550 to be in view, so the origin becomes 150.
        if (rect->y + rect->height + margin + bottom > y + visible.height)
            y = rect->y + rect->height + margin + bottom - visible.height;
        return y;
    };
    // The height of the bands depends on where the view ends up. The first pass therefore ignores
    // them to find that place, and a second pass leaves room for the bands found there.
    double y = revealedY(0, 0);
    const auto at = static_cast<int64_t>(std::max(0.0, y));
    if (const int top = pane_->topOverlayAt(at), bottom = pane_->bottomOverlayAt(at);
        top > 0 || bottom > 0)
        y = revealedY(top, bottom);
    // The gutter covers the left edge of the pane, so the caret has to clear the gutter as well as
    // the margin.
    if (rect->x - margin < x + gutter) x = rect->x - margin - gutter;
    if (rect->x + rect->width + margin > x + visible.width)
        x = rect->x + rect->width + margin - visible.width;
    x = std::max(0.0, x);
    y = std::max(0.0, y);
    // A caret already well inside the view leaves the origin alone, so an ordinary move does not
    // count as a scroll.
    if (x != visible.x || y != visible.y)
        pane_->setScrollOrigin(static_cast<int64_t>(x), static_cast<int64_t>(y));
}

render::DocRect EditorView::visibleTextRect() const {
    if (!pane_) return {};
    auto visible = pane_->visibleDocRect();
    // Capping the gutter at the visible width gives a very narrow pane a text width of 0 instead
    // of a negative one.
    const double gutter =
        std::min(pane_->renderer().gutterWidth(document_.snapshot().lines()), visible.width);
    visible.x += gutter;
    visible.width -= gutter;
    return visible;
}

// Keeps the caret's row at the same height on screen while `change` switches line wrapping. The
// pane is given a callback that finds the row again in the new layout, since the old row number
// means nothing there.
void EditorView::keepCaretRowThroughWrapChange(const std::function<void()>& change) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) {
        change();
        return;
    }
    const uint64_t head = interaction_->selection.head;
    const auto rect = interaction_->caretRect(head);
    const auto visible = pane_->visibleDocRect();
    // The value -1 fails the test below. A caret without a known place, or not wholly in view, has
    // no height worth keeping, so the change simply runs.
    const double onScreen = rect ? rect->y - visible.y : -1;
    if (!rect || onScreen < 0 || onScreen + rect->height > visible.height) {
        change();
        return;
    }
    // The caret's line and its row within the line as now laid out; none
    // once the view has gone.
    auto caretRow = alive_.guard([this, head](std::optional<render::RowInfo>& row) {
        if (!pane_) return;
        const auto lines = document_.snapshot().lines();
        const auto line = lines.line(head);
        const auto first = line ? pane_->renderer().firstRow(*line) : std::nullopt;
        const auto rect = interaction_->caretRect(head);
        const double h = pane_->renderer().lineHeight;
        if (!first || !rect || !(h > 0)) return;
        // The caret's y gives its row in the document, and the line's first row is taken off. At
        // line height 20, y 240 is row 12; for a line that starts at row 10, that is row 2 within
        // the line.
        const auto rowInLine = static_cast<int64_t>(std::llround(rect->y / h));
        row = render::RowInfo{*line, std::max<int64_t>(rowInLine - *first, 0)};
    });
    pane_->holdRowThroughWrapChange(
        [caretRow]() mutable {
            std::optional<render::RowInfo> row;
            caretRow(row);
            return row;
        },
        static_cast<int64_t>(std::llround(onScreen)));
    // Read just before the change, so that a different value afterwards can be put down to it.
    // With the same value the hold is withdrawn, as it would otherwise wait for a layout that does
    // not come.
    const uint64_t generation = pane_->renderer().wrap->wrapGeneration;
    change();
    // Nothing was rebuilt (the same setting again): no map is coming.
    if (pane_ && pane_->renderer().wrap->wrapGeneration == generation)
        pane_->holdRowThroughWrapChange(nullptr, 0);
}

void EditorView::scrollRangeIntoView(uint64_t from, uint64_t to) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    // Without a known place for the start there is nothing to scroll to, and the view stays put.
    auto target = interaction_->caretRect(from);
    if (!target) return;
    // When both ends are on the same row, that is less than half a pixel apart, the target grows
    // to cover the whole range. Otherwise only the start is brought into view.
    if (auto second = interaction_->caretRect(to);
        second && std::abs(second->y - target->y) < 0.5) {
        const double left = std::min(target->x, second->x);
        const double right = std::max(target->x + target->width, second->x + second->width);
        target->x = left;
        target->width = right - left;
    }
    const auto visible = pane_->visibleDocRect();
    const double margin = 2 * pane_->renderer().lineHeight;
    double y = visible.y;
    // Clear of the bands that float over the top and the bottom of the view.
    const auto origin = static_cast<int64_t>(visible.y);
    const double top = margin + pane_->topOverlayAt(origin);
    const double bottom = margin + pane_->bottomOverlayAt(origin);
    // A target already clear of the margins and bands does not move the view up or down. Any other
    // is centred: y 1000 and height 20 in a view 600 high gives the origin 710.
    if (!(target->y >= visible.y + top &&
          target->y + target->height <= visible.y + visible.height - bottom))
        y = target->y + target->height / 2 - visible.height / 2;
    // Horizontally, within the text right of the gutter.
    const auto text = visibleTextRect();
    double x = visible.x;
    // A target off to the side is placed a third of the way into the text: x 2000 with a gutter of
    // 60 and a text width of 900 gives the origin 1640.
    if (!(target->x >= text.x + kRevealMarginX &&
          target->x + target->width <= text.x + text.width - kRevealMarginX))
        x = target->x - (text.x - visible.x) - text.width / 3;
    // The upper limit is applied first and zero last, so the origin cannot become negative.
    x = std::max(0.0, std::min(static_cast<double>(pane_->maximumOriginX()), x));
    y = std::max(0.0, std::min(static_cast<double>(pane_->maximumOriginY()), y));
    if (x != visible.x || y != visible.y)
        pane_->setScrollOrigin(static_cast<int64_t>(x), static_cast<int64_t>(y));
}

// ---- Input method client ----

namespace {

uint64_t clampedForInputMethod(uint64_t offset) {
    return std::min(offset, InputComposition::kInputMethodOffsetLimit);
}

}  // namespace

// Returns the text of the caret's line without its line break, and the byte offset where that text
// begins. For a very long line this is not the line's own start, so positions must be measured
// from the returned offset.
std::pair<std::string, uint64_t> EditorView::caretLine() const {
    const auto snapshot = document_.snapshot();
    const auto& lines = snapshot.lines();
    const uint64_t head = interaction_->selection.head;
    const auto line = clampedLine(head, lines);
    if (!line) return {{}, head};
    uint64_t start = lines.lineStart(*line).value_or(head);
    uint64_t end = lines.lineEnd(*line).value_or(snapshot.pieces().totalLength);
    end = interaction_->boundaries().lineContentLength(start, end) + start;
    // A huge line gives only the part around the caret.
    const uint64_t half = kSurroundingTextLimit / 2;
    if (end - start > kSurroundingTextLimit) {
        // The window starts half the limit before the caret, but not before the line. With a limit
        // of 4,000 and a line from 0 to 50,000, a caret at 10,000 gives 8,000 to 12,000, and one
        // at 500 gives 0 to 4,000.
        start = std::max(start, head > half ? head - half : 0);
        end = std::min(end, start + kSurroundingTextLimit);
    }
    const auto bytes = snapshot.pieces().bytes({start, end});
    return {std::string(bytes.begin(), bytes.end()), start};
}

void EditorView::inputMethodEvent(QInputMethodEvent* event) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Text composed while the view is covered is dropped, as ordinary keys are.
    if (covered_) return;
    TextInteraction& t = *interaction_;
    const std::string commit = event->commitString().toStdString();
    const QString preedit = event->preeditString();
    // One event can both commit text and carry a new preedit string. The commit is applied first,
    // so that the preedit lands at the caret it leaves behind.
    if (!commit.empty() || event->replacementLength() != 0) {
        if (event->replacementLength() != 0 || event->replacementStart() != 0) {
            // Qt's replacement is in UTF-16 units from the caret, within the
            // surrounding text (the caret's line): convert it to bytes.
            const auto [line, lineStart] = caretLine();
            const QString text = render::toQString(line);
            // The inner min keeps the unsigned subtraction from wrapping should the line start lie
            // past the caret.
            const uint64_t inLine = t.selection.head - std::min(t.selection.head, lineStart);
            // Decoding the bytes before the caret counts them in UTF-16 units. After an "é" and an
            // emoji outside the basic plane, the caret is 6 bytes but 3 units into the line.
            const int64_t caretUnits =
                QString::fromUtf8(line.data(),
                                  static_cast<qsizetype>(std::min<uint64_t>(inLine, line.size())))
                    .size();
            // Both ends are held within the returned text, so a replacement cannot reach into the
            // lines above or below.
            const int64_t from =
                std::clamp<int64_t>(caretUnits + event->replacementStart(), 0, text.size());
            const int64_t to =
                std::clamp<int64_t>(from + event->replacementLength(), from, text.size());
            const std::string utf8 = text.toStdString();
            const uint64_t lo = lineStart + InputComposition::utf8Offset(from, utf8);
            const uint64_t hi = lineStart + InputComposition::utf8Offset(to, utf8);
            t.composition().insertText(commit,
                                       {clampedForInputMethod(lo), clampedForInputMethod(hi)});
        } else {
            // A plain commit takes the same route as a typed character.
            t.type(commit);
        }
    } else if (preedit.isEmpty() && t.composition().markedRange()) {
        // The composition was cancelled.
        t.composition().setMarkedText({}, std::nullopt, std::nullopt);
    }
    if (!preedit.isEmpty()) {
        // The input method's cursor inside the preedit, as an empty range in UTF-16 units. It
        // stays unset when the event carries no cursor attribute.
        std::optional<InputComposition::UTF16Range> selected;
        for (const auto& attribute : event->attributes()) {
            if (attribute.type == QInputMethodEvent::Cursor) selected = {attribute.start, 0};
        }
        t.composition().setMarkedText(preedit.toStdString(), selected, std::nullopt);
    }
    scrollCaretIntoView();
}

QVariant EditorView::inputMethodQuery(Qt::InputMethodQuery query) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const TextInteraction& t = *interaction_;
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImHints:
            return static_cast<int>(Qt::ImhMultiLine | Qt::ImhNoPredictiveText);
        case Qt::ImFont:
            return pane_ ? QVariant(pane_->renderer().font) : QVariant();
        case Qt::ImCursorRectangle: {
            if (!pane_) return QRectF();
            const auto rect = t.caretRect(clampedForInputMethod(t.selection.head));
            if (!rect) return QRectF();
            const auto visible = pane_->visibleDocRect();
            // The pane, not the viewport, is asked for the caret's place, so the viewport's offset
            // within the pane is added to the viewport coordinates.
            const QPointF origin = pane_->viewport()->mapTo(pane_, QPointF(0, 0));
            return QRectF(rect->x - visible.x + origin.x(), rect->y - visible.y + origin.y(),
                          rect->width, rect->height);
        }
        case Qt::ImAbsolutePosition:
            return static_cast<qlonglong>(clampedForInputMethod(t.selection.head));
        case Qt::ImSurroundingText: {
            const auto [line, start] = caretLine();
            return render::toQString(line);
        }
        case Qt::ImCursorPosition:
        case Qt::ImAnchorPosition: {
            // Both positions count UTF-16 units from the start of the text that ImSurroundingText
            // returns, which is why they use the same caretLine(). An offset before that text
            // counts as 0, and one past it as its full length.
            const auto [line, start] = caretLine();
            const uint64_t offset =
                query == Qt::ImCursorPosition ? t.selection.head : t.selection.anchor;
            const uint64_t inLine =
                std::min<uint64_t>(offset - std::min(offset, start), line.size());
            return static_cast<int>(
                QString::fromUtf8(line.data(), static_cast<qsizetype>(inLine)).size());
        }
        case Qt::ImCurrentSelection: {
            const uint64_t lo = std::min(t.selection.anchor, t.selection.head);
            // Only the start of a very long selection is decoded, so a query after Select All
            // stays cheap.
            const uint64_t hi = std::min(std::max(t.selection.anchor, t.selection.head),
                                         lo + kSurroundingTextLimit);
            const auto bytes = document_.snapshot().pieces().bytes({lo, hi});
            return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<qsizetype>(bytes.size()));
        }
        default:
            return {};
    }
}

// ---- Caret blink ----

namespace {

// Whether the main caret's place lies wholly outside the pane's visible area.
bool caretOutsideView(const TextInteraction& interaction, const render::TextPane& pane) {
    const auto rect = interaction.caretRect(interaction.selection.head);
    // An unknown place does not count as outside: repaintCarets() then goes on to update the whole
    // viewport instead of skipping the repaint.
    if (!rect) return false;
    const auto visible = pane.visibleDocRect();
    // The caret is painted a pixel wider on each side of its rectangle.
    return rect->y + rect->height <= visible.y || rect->y >= visible.y + visible.height ||
           rect->x + rect->width + 1 <= visible.x || rect->x - 1 >= visible.x + visible.width;
}

}  // namespace

void EditorView::startCaretBlink() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // restartCaretBlink() draws nothing itself, so each caller can choose how much to repaint;
    // here it is the whole pane.
    if (!restartCaretBlink()) return;
    pane_->redraw();
}

// Shows the caret and starts a fresh interval, so it stays visible for a full kCaretBlinkSeconds.
// False means that no timer was started, because there is no pane or no main loop.
bool EditorView::restartCaretBlink() {
    if (!pane_ || !platform::hasMainLoop()) return false;
    blinkTimer_.cancel();
    pane_->renderer().caretBlinkVisible = true;
    // The guard ties the callback to the view's lifetime, so a tick that comes late does nothing.
    blinkTimer_ = platform::Timer(platform::mainLoop().scheduleRepeating(
        kCaretBlinkSeconds, alive_.guard([this] { caretBlinkTick(); })));
    return true;
}

void EditorView::stopCaretBlink() {
    TAVRIN_ASSERT_MAIN_THREAD();
    blinkTimer_.cancel();
    if (!pane_) return;
    // The blink may stop during the hidden half, so the caret is shown again and stays steady.
    pane_->renderer().caretBlinkVisible = true;
    repaintCarets();
}

void EditorView::caretBlinkTick() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    auto& renderer = pane_->renderer();
    renderer.caretBlinkVisible = !renderer.caretBlinkVisible;
    repaintCarets();
}

// Repaints the rectangles where the renderer last drew carets rather than the whole viewport, as
// this runs on every blink. The caller must have checked pane_.
void EditorView::repaintCarets() {
    auto& renderer = pane_->renderer();
    const auto visible = pane_->visibleDocRect();
    // The caret is painted a pixel wider on each side of its rectangle.
    const auto repaint = [&](const auto& rect) {
        const QRectF area(rect.x - visible.x - 1, rect.y - visible.y, rect.width + 2, rect.height);
        pane_->viewport()->update(area.toAlignedRect());
    };
    if (renderer.lastCaretRects.empty()) {
        // No caret drawn where the view last painted (none is drawn before
        // the pane first has the focus). A lone caret whose place lies
        // outside the view has nothing to draw now either: the whole view is
        // not repainted for it (twice a second, while a followed log scrolls
        // on far from the caret); one inside it is drawn at its place.
        if (renderer.secondarySelections.empty()) {
            if (caretOutsideView(*interaction_, *pane_)) return;
            if (const auto rect = interaction_->caretRect(interaction_->selection.head)) {
                repaint(*rect);
                return;
            }
        }
        // Several carets without recorded places, or a lone caret whose place is unknown: the
        // whole viewport is updated.
        pane_->viewport()->update();
        return;
    }
    for (const auto& rect : renderer.lastCaretRects) repaint(rect);
}

// ---- Diagnostics refresh ----

void EditorView::scheduleDiagnosticsRefresh() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // One pending refresh stands for all frames painted until it fires, so fast scrolling does not
    // pile up timers.
    if (diagnosticsRefreshPending_ || !platform::hasMainLoop()) return;
    diagnosticsRefreshPending_ = true;
    const uint64_t now = platform::uptimeNanoseconds();
    // The inner min keeps the unsigned difference from wrapping should the stored time be later
    // than now.
    const uint64_t elapsed = now - std::min(now, lastDiagnosticsRefreshNanos_);
    // Spaces the refreshes by the interval. If it were 250 ms, a refresh 100 ms after the last one
    // would wait another 150 ms, and one after 300 ms would be scheduled without delay.
    const uint64_t delay =
        elapsed > kDiagnosticsRefreshNanos ? 0 : kDiagnosticsRefreshNanos - elapsed;
    diagnosticsTimer_ = platform::Timer(
        platform::mainLoop().schedule(static_cast<double>(delay) / 1e9, alive_.guard([this] {
            diagnosticsTimer_.release();
            // Cleared before the observers are told, so that one of them can already ask for the
            // next refresh.
            diagnosticsRefreshPending_ = false;
            lastDiagnosticsRefreshNanos_ = platform::uptimeNanoseconds();
            onDiagnosticsRefresh.notify();
        })));
}

// ---- Prefetch ----

std::optional<storage::ByteRange> EditorView::prefetchRange(uint64_t start, uint64_t end,
                                                            uint64_t readable, uint64_t pageSize) {
    if (start >= end || start >= readable) return std::nullopt;
    const uint64_t upper = std::min(readable, end);
    if (upper <= start) return std::nullopt;
    // madvise wants an address at a page boundary, so the start is rounded down: 10,000 with pages
    // of 4,096 bytes becomes 8,192. The end needs no rounding.
    const uint64_t lower = pageSize > 0 ? start - start % pageSize : start;
    return storage::ByteRange{lower, upper};
}

// Asks the kernel to load the file bytes behind the rows in view before painting touches them.
// Returns the range it asked for, or nullopt when there are no rows, no bytes or no mapped file.
std::optional<storage::ByteRange> EditorView::prefetchVisibleBytes() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return std::nullopt;
    const auto snapshot = document_.snapshot();
    const auto& lines = snapshot.lines();
    const int64_t count = lines.lineCount();
    if (count < 1) return std::nullopt;
    auto& renderer = pane_->renderer();
    const auto rows = renderer.visibleRowRange(pane_->visibleDocRect());
    if (rows.empty()) return std::nullopt;
    const int64_t first = renderer.lineForRow(rows.lower).value_or(rows.lower);
    const int64_t lastCandidate = renderer.lineForRow(rows.upper - 1).value_or(rows.upper - 1);
    if (first >= count) return std::nullopt;
    const auto start = lines.lineStart(first);
    if (!start) return std::nullopt;
    // rows.upper is exclusive and may reach past the last line, so the candidate is held between
    // the first visible line and the last one that exists.
    const int64_t last = std::max(first, std::min(count - 1, lastCandidate));
    const auto end = lines.lineEnd(last);
    if (!end || *start >= *end) return std::nullopt;
    // Only a document opened from a mapped file has pages to read ahead.
    const auto& original = snapshot.pieces().originalBuffer;
    if (!original || !original->mmap) return std::nullopt;
    auto& mapping = *original->mmap;
    // sysconf gives -1 on failure; the page size then counts as 1, which leaves the start
    // unrounded.
    const auto page = static_cast<uint64_t>(std::max<long>(1, sysconf(_SC_PAGESIZE)));
    const auto range = prefetchRange(*start, *end, mapping.validatedLength(), page);
    if (!range) return std::nullopt;
    // A hint: nothing depends on whether the kernel takes it. It is given on
    // a worker: madvise waits for the process's memory-map lock, which other
    // threads faulting in or unmapping hundreds of megabytes can keep for
    // seconds, and the paint must not wait for it.
    platform::readAheadUnlessPending([held = original->mmap, range = *range] {
        (void)madvise(const_cast<uint8_t*>(held->base) + range.lower, range.upper - range.lower,
                      MADV_WILLNEED);
    });
    return range;
}

// ---- Events ----

bool EditorView::eventFilter(QObject* watched, QEvent* event) {
    // True consumes an event; false lets the watched widget handle it as well. Once the pane has
    // been let go, everything passes through.
    if (!pane_) return false;
    if (watched == pane_) {
        switch (event->type()) {
            case QEvent::FocusIn:
                onDidBecomeActive.notify();
                // The rows look the same with and without the focus: only
                // the caret, shown again for the blink, is drawn.
                if (!covered_ && restartCaretBlink()) repaintCarets();
                break;
            case QEvent::FocusOut:
            case QEvent::Hide:
                stopCaretBlink();
                break;
            case QEvent::ShortcutOverride: {
                // Keys of the pane's own commands win over window shortcuts
                // only where the pane really acts on them.
                auto* key = static_cast<QKeyEvent*>(event);
                // Accepting the override makes Qt deliver the key as an ordinary key press instead
                // of firing a shortcut on the same keys.
                if (!covered_ && selectorForKey(key->key(), key->modifiers())) key->accept();
                break;
            }
            case QEvent::KeyPress: {
                // Under what the window shows instead, a key that reached
                // the view anyway does nothing.
                if (covered_) return true;
                auto* key = static_cast<QKeyEvent*>(event);
                // Shift+F10 opens the context menu, as the menu key does.
                if (key->key() == Qt::Key_F10 &&
                    (key->modifiers() & kModifierMask) == Qt::ShiftModifier) {
                    popUpMenu(keyboardMenuPosition());
                    return true;
                }
                // Comes before the key handling, so that an edit key on a locked document gives a
                // message and does not reach the editing commands.
                if (refuseEditKey(key)) return true;
                return handleKeyPress(key);
            }
            case QEvent::ContextMenu: {
                // The menu key: the request comes to the focused pane, not to
                // the viewport a click asks, and the menu opens at the caret.
                auto* request = static_cast<QContextMenuEvent*>(event);
                // Requests made with the mouse are answered in the viewport's branch below, at the
                // pointer's position.
                if (request->reason() != QContextMenuEvent::Keyboard) break;
                if (!covered_) popUpMenu(keyboardMenuPosition());
                return true;
            }
            case QEvent::InputMethod:
                inputMethodEvent(static_cast<QInputMethodEvent*>(event));
                return true;
            case QEvent::InputMethodQuery: {
                auto* query = static_cast<QInputMethodQueryEvent*>(event);
                // The event asks for several properties at once as a bit mask, while
                // inputMethodQuery() answers one, so each set bit is looked up by itself.
                for (int bit = 0; bit < 32; ++bit) {
                    const auto one = static_cast<Qt::InputMethodQuery>(1u << bit);
                    if (query->queries() & one) query->setValue(one, inputMethodQuery(one));
                }
                query->accept();
                return true;
            }
            default:
                break;
        }
        return false;
    }
    if (watched == pane_->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                onDidBecomeActive.notify();
                return handleMousePress(static_cast<QMouseEvent*>(event));
            case QEvent::MouseMove:
                return handleMouseMove(static_cast<QMouseEvent*>(event));
            case QEvent::MouseButtonRelease:
                return handleMouseRelease(static_cast<QMouseEvent*>(event));
            case QEvent::Leave:
                mouseExited();
                break;
            case QEvent::Resize:
                updateTrackingAreas();
                break;
            case QEvent::ContextMenu:
                popUpMenu(static_cast<QContextMenuEvent*>(event)->globalPos());
                return true;
            default:
                break;
        }
    }
    return false;
}

// The order decides who gets a key: multi-cursor and page keys, then menu shortcuts, then the key
// table, then plain characters. Moving a step would change what keys with more than one meaning
// do.
bool EditorView::handleKeyPress(QKeyEvent* event) {
    if (handleMultiCursorKey(event)) return true;
    // During a composition the shortcuts and selectors are skipped, since they could change the
    // text under the marked range.
    if (!interaction_->composition().markedRange()) {
        if (auto action = menuActionForKey(*event)) {
            performAction(*action);
            return true;
        }
        if (auto selector = selectorForKey(event->key(), event->modifiers())) {
            // Line breaks made or removed at the caret move the lines below.
            if (*selector == "insertNewline:" || *selector == "deleteBackward:" ||
                *selector == "deleteForward:") {
                editRepaintingChangedRows([&] { doCommand(*selector); });
                return true;
            }
            if (isCaretMotion(*selector))
                return moveRepaintingCaretRows([&] { return doCommand(*selector); });
            return doCommand(*selector);
        }
    }
    const QString text = event->text();
    const auto mods = event->modifiers();
    // Shift is not among the modifiers tested, since it only picks the character. Control
    // characters, such as the text of Escape, fail the printable test.
    if (!text.isEmpty() && !(mods & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) &&
        text.at(0).isPrint()) {
        // A character typed at a lone caret usually changes its own row only.
        const std::string typed = text.toStdString();
        editRepaintingChangedRows([&] { interaction_->type(typed); });
        return true;
    }
    return false;
}

// Holds back redraws during the move, then repaints just the rows from the old caret to the new
// one, provided that nothing else on screen can have changed. In any other case no row range is
// given, and the pane redraws without that shortcut.
bool EditorView::moveRepaintingCaretRows(const std::function<bool()>& move) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Further apart, the rows between are most of a page: drawn whole.
    constexpr int64_t kMostRows = 4;
    const auto& renderer = pane_->renderer();
    const auto rowCount = [&] { return renderer.rowCount(document_.snapshot().lines()); };
    const std::optional<int64_t> rowBefore = loneCaretRow();
    const uint64_t versionBefore = document_.contentVersion();
    const int64_t rowsBefore = rowCount();
    // These pointers are compared with the later ones to see whether the projections were
    // replaced; they are not followed, so it does not matter if the old objects have gone.
    const auto* foldsBefore = renderer.foldProjection.get();
    const auto* filterBefore = renderer.filterProjection.get();
    pane_->holdRedraws();
    const bool handled = move();
    // The command can run outside callbacks, so the pane is checked again before it is used.
    if (!pane_) return handled;
    const auto change = [&]() -> std::optional<render::TextPane::RowChange> {
        const std::optional<int64_t> rowAfter = loneCaretRow();
        if (!rowBefore || !rowAfter || renderer.isWrapping() ||
            document_.contentVersion() != versionBefore || rowCount() != rowsBefore ||
            renderer.foldProjection.get() != foldsBefore ||
            renderer.filterProjection.get() != filterBefore ||
            std::abs(*rowAfter - *rowBefore) > kMostRows)
            return std::nullopt;
        // A move from row 12 to row 10 gives rows 10 to 12, no shift of the rows below and an
        // unchanged line count.
        return render::TextPane::RowChange{std::min(*rowBefore, *rowAfter),
                                           std::max(*rowBefore, *rowAfter), 0, false};
    }();
    pane_->endHeldRedraws(change);
    return handled;
}

// Gives the caret's row when the caret affects no other row, and nullopt otherwise: a selection,
// further carets, a composition or a highlighted bracket on another line. Callers take nullopt as
// a reason not to narrow the repaint.
std::optional<int64_t> EditorView::loneCaretRow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const TextInteraction& t = *interaction_;
    if (!pane_ || !t.selection.isCaret() || !t.secondarySelections.empty() ||
        t.composition().markedRange())
        return std::nullopt;
    const auto lines = document_.snapshot().lines();
    const auto line = lines.line(t.selection.head);
    if (!line) return std::nullopt;
    // Bracket pairs shown elsewhere change with the caret.
    for (const auto& range : t.bracketHighlightRanges()) {
        if (lines.line(range.lower) != line) return std::nullopt;
    }
    // This is the first row of the line, which is the caret's own row only without wrapping; both
    // callers rule wrapping out.
    return pane_->renderer().firstRow(*line);
}

// Counts rows before the edit, records the line edits made during it, and then checks that the
// change is confined to one band of rows. Whenever a check fails, no band is given, because a row
// missed by the repaint would keep showing old text.
void EditorView::editRepaintingChangedRows(const std::function<void()>& edit) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto& renderer = pane_->renderer();
    // Rows of the lines above `line` (hidden lines have none).
    const auto rowsBefore = [&](int64_t line) -> int64_t {
        // Without a projection each line has one row, so there are as many rows above a line as
        // its index. With one, a hidden line takes the count of the next visible line, or of all
        // visible lines when none follows.
        const storage::LineProjection* p = renderer.projection();
        if (!p) return line;
        const auto next = p->nextVisibleLine(line);
        return next ? p->visibleRow(*next).value_or(p->visibleLineCount()) : p->visibleLineCount();
    };
    const auto caretLine = [&]() -> std::optional<int64_t> {
        return document_.snapshot().lines().line(interaction_->selection.head);
    };
    const auto rowCount = [&] { return renderer.rowCount(document_.snapshot().lines()); };
    // Folds change with edits in ways rows do not show; wrapped rows move
    // with the text of their line.
    const bool plainRows = !renderer.foldProjection && !renderer.isWrapping();

    const std::optional<int64_t> rowBefore = plainRows ? loneCaretRow() : std::nullopt;
    const std::optional<int64_t> lineBefore = caretLine();
    const int64_t rowsTotalBefore = rowCount();
    const int64_t linesBefore = lastLineCount_;
    const double gutterBefore = lastGutterWidth_;
    // Rows above the lines around the caret: an edit at a lone caret that
    // makes or removes one line break starts and ends among them.
    std::array<int64_t, 4> rowsAround{};  // before lines caret - 1 to caret + 2
    if (rowBefore && lineBefore) {
        for (int64_t k = 0; k < 4; ++k)
            rowsAround[static_cast<size_t>(k)] =
                rowsBefore(std::max<int64_t>(*lineBefore - 1 + k, 0));
    }
    // Records from an earlier edit are cleared first: the checks below need exactly one record,
    // and it must belong to this edit.
    recordedLineEdits_.clear();
    recordingLineEdits_ = true;
    pane_->holdRedraws();
    edit();
    recordingLineEdits_ = false;
    // Runs while redraws are still held, so the edit and the scroll it causes end in one repaint.
    scrollCaretIntoView();
    if (!pane_) return;

    const auto change = [&]() -> std::optional<render::TextPane::RowChange> {
        // No record or several leave no single band to describe, and the caret must be a lone one
        // after the edit as well.
        if (!rowBefore || !lineBefore || recordedLineEdits_.size() != 1 || !loneCaretRow())
            return std::nullopt;
        // A gutter of another width shifts the text of all rows sideways.
        if (lastGutterWidth_ != gutterBefore) return std::nullopt;
        const auto [at, removed, inserted] = recordedLineEdits_.front();
        const int64_t c = *lineBefore;
        const auto lineAfter = caretLine();
        // The caret's line before and after lies in the edited lines, and
        // those start and end where the rows around the caret were counted.
        if (!lineAfter || at < 0 || at < c - 1 || at > c || c > at + removed ||
            at + removed > c + 1 || *lineAfter < at || *lineAfter > at + inserted)
            return std::nullopt;
        const auto oldRowsBefore = [&](int64_t line) {
            // The checks above keep the index within the four stored counts: the first edited line
            // is c - 1 or c, and the line after the removed ones is at most c + 2.
            return rowsAround[static_cast<size_t>(line - (c - 1))];
        };
        const int64_t above = rowsBefore(at);
        const int64_t below = rowsBefore(at + inserted + 1);
        const int64_t rowsTotal = rowCount();
        // Nothing else appeared or went (a filter hiding another line, say).
        if (above != oldRowsBefore(at) ||
            rowsTotal - below != rowsTotalBefore - oldRowsBefore(at + removed + 1) ||
            below <= above)
            return std::nullopt;
        // Lines below keep the tokens they were drawn with until the line
        // states built after the edit say otherwise (their rows are drawn
        // anew then): their drawn rows move with them.
        return render::TextPane::RowChange{above, below - 1, rowsTotal - rowsTotalBefore,
                                           lastLineCount_ != linesBefore};
    }();
    pane_->endHeldRedraws(change);
}

// Handles the keys that act on columns or depend on the page height, together with Home and End.
// False passes the key on to the shortcuts and the key table.
bool EditorView::handleMultiCursorKey(QKeyEvent* event) {
    TAVRIN_ASSERT_MAIN_THREAD();
    TextInteraction& t = *interaction_;
    // A composition in progress keeps these keys from moving the caret away from its text.
    if (t.composition().markedRange()) return false;
    const auto mods = event->modifiers() & kModifierMask;
    const bool shift = mods & Qt::ShiftModifier;
    const bool control = mods & Qt::ControlModifier;
    const bool shiftAlt = mods == (Qt::ShiftModifier | Qt::AltModifier);
    switch (event->key()) {
        case Qt::Key_Home:
            control ? t.motion().moveToDocumentStart(shift) : t.motion().moveToLineStart(shift);
            break;
        case Qt::Key_End:
            control ? t.motion().moveToDocumentEnd(shift) : t.motion().moveToLineEnd(shift);
            break;
        case Qt::Key_Left:
        case Qt::Key_Right:
            // Alt+Shift+Left and Right widen a column selection only while one is under way.
            // Otherwise they fall through to Contract Selection and Expand Selection, which have
            // the same keys.
            if (!shiftAlt || !t.mouse().columnAnchorPoint || t.secondarySelections.empty())
                return false;
            if (!t.mouse().extendColumnSelection(0, event->key() == Qt::Key_Left ? -1 : 1))
                return false;
            break;
        case Qt::Key_Up:
        case Qt::Key_Down:
            // Up and Down without exactly Alt+Shift belong to the key table.
            if (!shiftAlt) return false;
            if (!t.mouse().extendColumnSelection(event->key() == Qt::Key_Up ? -1 : 1, 0))
                return false;
            break;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown: {
            const double height = pane_ ? pane_->viewport()->height() : 0;
            // The step is the number of rows that fit the viewport's height, made negative for
            // Page Up.
            int64_t step = t.motion().pageRows(height);
            if (event->key() == Qt::Key_PageUp) step = -step;
            if ((mods & Qt::ShiftModifier) && (mods & Qt::AltModifier)) {
                t.mouse().extendColumnSelection(step, 0);
            } else {
                t.motion().moveByPage(step, shift);
            }
            break;
        }
        default:
            return false;
    }
    scrollCaretIntoView();
    return true;
}

void EditorView::moveCaretTo(uint64_t offset) {
    interaction_->setSelection({offset, offset}, true);
}

// Runs an editing command by its selector name. It knows more names than the key table has, such
// as "moveToBeginningOfDocument:". False means that the name is unknown, the view is covered or a
// cancel found nothing to do.
bool EditorView::doCommand(std::string_view selector) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (covered_) return false;
    TextInteraction& t = *interaction_;
    bool handled = true;
    if (selector == "insertNewline:") {
        t.smartTyping().insertNewline();
    } else if (selector == "insertTab:") {
        // Tab indents the selected lines when there is one real selection and no snippet is
        // active. It falls back to insertTab() for a bare caret, several carets, an active
        // snippet, or when shiftSelectedLines() declines.
        if (!(t.smartTyping().snippetStops().empty() && t.secondarySelections.empty() &&
              !t.selection.isCaret() && t.smartTyping().shiftSelectedLines(true)))
            t.smartTyping().insertTab();
    } else if (selector == "insertBacktab:") {
        // With a snippet or several carets nothing is shifted, but the key still counts as
        // handled, so Qt does not use it to move the focus.
        if (t.smartTyping().snippetStops().empty() && t.secondarySelections.empty())
            t.smartTyping().shiftSelectedLines(false);
    } else if (selector == "deleteBackward:") {
        t.deletion().deleteBackward();
    } else if (selector == "deleteForward:") {
        t.deletion().deleteForward();
    } else if (selector == "deleteWordBackward:") {
        t.deletion().deleteWordBackward();
    } else if (selector == "deleteWordForward:") {
        t.deletion().deleteWordForward();
    } else if (selector == "deleteToBeginningOfLine:") {
        t.deletion().deleteToBeginningOfLine();
    } else if (selector == "deleteToEndOfLine:") {
        t.deletion().deleteToEndOfLine();
    } else if (selector == "moveLeft:" || selector == "moveLeftAndModifySelection:") {
        // The comparison yields the "extend" argument: the plain name passes false and moves the
        // caret, the longer one passes true and extends the selection. The branches below work the
        // same way.
        t.motion().moveLeft(selector != "moveLeft:");
    } else if (selector == "moveRight:" || selector == "moveRightAndModifySelection:") {
        t.motion().moveRight(selector != "moveRight:");
    } else if (selector == "moveUp:" || selector == "moveUpAndModifySelection:") {
        t.motion().moveVertically(-1, selector != "moveUp:");
    } else if (selector == "moveDown:" || selector == "moveDownAndModifySelection:") {
        t.motion().moveVertically(1, selector != "moveDown:");
    } else if (selector == "moveWordLeft:" || selector == "moveWordLeftAndModifySelection:") {
        t.motion().moveWordLeft(selector != "moveWordLeft:");
    } else if (selector == "moveWordRight:" || selector == "moveWordRightAndModifySelection:") {
        t.motion().moveWordRight(selector != "moveWordRight:");
    } else if (selector == "moveToBeginningOfLine:" || selector == "moveToLeftEndOfLine:") {
        t.motion().moveToLineStart(false);
    } else if (selector == "moveToEndOfLine:" || selector == "moveToRightEndOfLine:") {
        t.motion().moveToLineEnd(false);
    } else if (selector == "moveToBeginningOfLineAndModifySelection:" ||
               selector == "moveToLeftEndOfLineAndModifySelection:") {
        t.motion().moveToLineStart(true);
    } else if (selector == "moveToEndOfLineAndModifySelection:" ||
               selector == "moveToRightEndOfLineAndModifySelection:") {
        t.motion().moveToLineEnd(true);
    } else if (selector == "moveToBeginningOfDocument:") {
        t.motion().moveToDocumentStart(false);
    } else if (selector == "moveToEndOfDocument:") {
        t.motion().moveToDocumentEnd(false);
    } else if (selector == "moveToBeginningOfDocumentAndModifySelection:") {
        t.motion().moveToDocumentStart(true);
    } else if (selector == "moveToEndOfDocumentAndModifySelection:") {
        t.motion().moveToDocumentEnd(true);
    } else if (selector == "selectAll:") {
        t.motion().selectAll();
    } else if (selector == "complete:") {
        t.requestCompletion();
    } else if (selector == "cancelOperation:") {
        // Escape takes off one layer at a time: an active snippet together with its extra carets,
        // then other secondary selections, and last whatever the cancel callback does. If the
        // callback is unset or declines, the key goes unhandled.
        if (!t.smartTyping().snippetStops().empty()) {
            t.smartTyping().snippetStops().clear();
            if (!t.secondarySelections.empty()) t.clearSecondarySelections();
        } else if (!t.secondarySelections.empty()) {
            t.clearSecondarySelections();
        } else {
            handled = onCancelOperation && onCancelOperation();
        }
    } else {
        handled = false;
    }
    scrollCaretIntoView();
    return handled;
}

platform::ActionSpecs EditorView::actionSpecs() {
    return kViewActionSpecs;
}

// True means that the view knows the action, not that something changed: "undo:" with an empty
// history still gives true.
bool EditorView::performAction(std::string_view action) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (covered_) return false;
    const ViewAction* command = viewAction(action);
    if (!command) return false;
    if (command->run(*this, *interaction_)) scrollCaretIntoView();
    return true;
}

// Three answers: nullopt when the action is not the view's, so that the caller can ask elsewhere,
// and true or false for whether one of its own is enabled.
std::optional<bool> EditorView::validateAction(std::string_view action) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const ViewAction* command = viewAction(action);
    if (!command) return std::nullopt;
    // A covered view answers its actions, all off.
    if (covered_) return false;
    const auto& history = document_.history();
    return command->enabled({isEditingBlocked(), !interaction_->selection.isCaret(),
                             history.canUndo(), history.canRedo()});
}

void EditorView::setCovered(bool covered) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (covered == covered_) return;
    covered_ = covered;
    // No caret blinks under the cover (nothing of the view shows).
    if (covered_) stopCaretBlink();
}

// Decides which gesture a press begins; dragTo() and handleMouseRelease() act on that choice. The
// tests run from the most specific place to the least: chevron, gutter, modifier keys, then plain
// text.
bool EditorView::handleMousePress(QMouseEvent* event) {
    if (!pane_) return false;
    const Qt::MouseButton button = event->button();
    // Other buttons pass through untouched, so a right click does not disturb the selection its
    // menu is about.
    if (button != Qt::LeftButton && button != Qt::MiddleButton) return false;
    pane_->setFocus(Qt::MouseFocusReason);
    const QPointF local = event->position();
    const ViewPoint point = documentPoint(local);
    const auto mods = event->modifiers();
    TextInteraction& t = *interaction_;
    // Clears what an earlier gesture may have left behind if its release did not arrive.
    stopAutoscroll();
    gesture_ = Gesture::none;
    isColumnSelecting_ = false;
    pressPoint_.reset();
    lastDragPoint_ = local;
    auto& renderer = pane_->renderer();

    if (button == Qt::MiddleButton) {
        // The middle button only draws columns.
        gesture_ = Gesture::columnOnly;
        pressPoint_ = point;
        return true;
    }

    // Qt reports the second press as a double click; a third press soon
    // after it, near it, makes a triple click.
    if (event->type() == QEvent::MouseButtonDblClick) {
        clickCount_ = 2;
    } else if (clickCount_ >= 2 && lastClick_.isValid() &&
               lastClick_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
               (local - lastClickPoint_).manhattanLength() <=
                   QGuiApplication::styleHints()->startDragDistance()) {
        clickCount_ = 3;
    } else {
        clickCount_ = 1;
    }
    lastClick_.restart();
    lastClickPoint_ = local;

    // A fold chevron toggles its fold and leaves the selection alone.
    if (renderer.foldAnchorState && onFoldChevronClick && local.x() >= kChevronMinX &&
        local.x() <= kChevronMaxX && renderer.lineHeight > 0 && point.y >= 0) {
        const auto row = static_cast<int64_t>(std::trunc(point.y / renderer.lineHeight));
        // A press in the chevron column on a line without a fold goes on to the gutter test below
        // and is treated as any other press there.
        if (const auto line = renderer.lineForRow(row); line && renderer.foldAnchorState(*line)) {
            onFoldChevronClick(*line);
            return true;
        }
    }

    if (local.x() < renderer.gutterWidth(document_.snapshot().lines())) {
        // The gutter selects whole lines; a drag goes on line by line.
        (mods & Qt::ShiftModifier) ? t.mouse().extendLineSelection(point)
                                   : t.mouse().selectLine(point);
        gesture_ = Gesture::select;
        return true;
    }
    if ((mods & Qt::AltModifier) && (mods & Qt::ShiftModifier)) {
        // Nothing is selected yet: the release decides whether this was a click, and a drag past
        // the threshold turns it into a column.
        gesture_ = Gesture::columnFromCaret;
        pressPoint_ = point;
        return true;
    }
    if ((mods & Qt::ControlModifier) && !(mods & Qt::ShiftModifier)) {
        // Ctrl waits for the release too, so that a drag can draw a column instead of adding a
        // caret at the press.
        gesture_ = Gesture::addCursor;
        pressPoint_ = point;
        return true;
    }
    gesture_ = Gesture::select;
    if (clickCount_ >= 3) {
        t.mouse().selectLine(point);
    } else if (clickCount_ == 2) {
        t.mouse().selectWord(point);
    } else {
        // A plain click places the caret and Shift extends the selection to the point.
        t.mouse().click(point, mods & Qt::ShiftModifier);
        scrollCaretIntoView();
    }
    return true;
}

bool EditorView::handleMouseMove(QMouseEvent* event) {
    if (event->buttons() == Qt::NoButton) {
        updatePointerShape(event->position());
        mouseMoved(event->position());
        // A move without a button is only watched, so the pane may handle it as well; a move
        // during a gesture is consumed.
        return false;
    }
    if (gesture_ == Gesture::none) return false;
    // The selection follows the pointer first; autoscroll() then starts or stops the timer,
    // depending on whether the pointer is outside the viewport.
    dragTo(event->position());
    autoscroll(event->position());
    return true;
}

void EditorView::dragTo(QPointF local) {
    if (!pane_) return;
    // Kept in viewport coordinates, so that autoscrollTick() can replay the same point after
    // scrolling and reach new text.
    lastDragPoint_ = local;
    const ViewPoint point = documentPoint(local);
    TextInteraction& t = *interaction_;
    if (gesture_ == Gesture::select) {
        t.mouse().dragSelect(point);
        return;
    }
    if (!pressPoint_) return;
    // A trembling press stays a click; past the threshold it draws a column.
    if (!isColumnSelecting_) {
        if (!t.mouse().isColumnDrag(*pressPoint_, point)) return;
        isColumnSelecting_ = true;
    }
    // The press point is in document coordinates, so the fixed corner of the column stays on its
    // text while the view scrolls.
    t.mouse().setColumnSelection(*pressPoint_, point);
}

bool EditorView::handleMouseRelease(QMouseEvent* event) {
    if (gesture_ == Gesture::none) return false;
    stopAutoscroll();
    TextInteraction& t = *interaction_;
    // Only a press that did not become a column has something left to do here; a column was
    // already set during the drag.
    if (pressPoint_ && !isColumnSelecting_) {
        if (gesture_ == Gesture::addCursor) {
            t.mouse().addCursor(*pressPoint_);
        } else if (gesture_ == Gesture::columnFromCaret) {
            // Alt+Shift+click without a drag: a column from the caret.
            if (auto rect = t.caretRect(t.selection.head)) {
                // The middle of the caret's height lies well inside its row, while its top edge is
                // the border with the row above.
                t.mouse().setColumnSelection({rect->x, rect->y + rect->height / 2}, *pressPoint_);
            } else {
                t.mouse().setColumnSelection(*pressPoint_, *pressPoint_);
            }
        }
    }
    (void)event;
    gesture_ = Gesture::none;
    isColumnSelecting_ = false;
    pressPoint_.reset();
    return true;
}

void EditorView::updatePointerShape(QPointF local) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    // The gutter selects lines rather than placing a caret: an arrow there,
    // the text cursor over the text.
    const bool inGutter = local.x() < pane_->renderer().gutterWidth(document_.snapshot().lines());
    const Qt::CursorShape shape = inGutter ? Qt::ArrowCursor : Qt::IBeamCursor;
    QWidget* viewport = pane_->viewport();
    // Runs on every hover move, so the shape is set only when it differs.
    if (viewport->cursor().shape() != shape) viewport->setCursor(shape);
}

// ---- Autoscroll ----

void EditorView::autoscroll(QPointF local) {
    if (!pane_) return;
    lastDragPoint_ = local;
    const QRectF inside(QPointF(0, 0), QSizeF(pane_->viewport()->size()));
    // Back inside, the timer stops. Outside, a running timer is left alone and picks up the point
    // just stored on its next step.
    if (inside.contains(local)) {
        stopAutoscroll();
        return;
    }
    if (autoscrollTimer_.isActive() || !platform::hasMainLoop()) return;
    autoscrollTimer_ = platform::Timer(platform::mainLoop().scheduleRepeating(
        kAutoscrollSeconds, alive_.guard([this] { autoscrollTick(); })));
}

void EditorView::stopAutoscroll() {
    autoscrollTimer_.cancel();
}

void EditorView::autoscrollTick() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The gesture may have ended since the last step.
    if (!pane_ || gesture_ == Gesture::none) {
        stopAutoscroll();
        return;
    }
    const QSizeF size(pane_->viewport()->size());
    const double lineHeight = std::max(1.0, pane_->renderer().lineHeight);
    // Past an edge by d pixels scrolls max(one row, d) per step, at most a
    // screen.
    const auto step = [&](double position, double extent, double unit) {
        double past = 0;
        if (position < 0) past = position;
        if (position > extent) past = position - extent;
        if (past == 0) return 0.0;
        // With rows of 20 pixels and a view 600 high, a pointer 5 pixels past the edge scrolls 20,
        // one 75 past scrolls 75, and one 900 past scrolls 600.
        const double amount = std::min(std::max(unit, std::abs(past)), std::max(unit, extent));
        return past < 0 ? -amount : amount;
    };
    const double dy = step(lastDragPoint_.y(), size.height(), lineHeight);
    const double dx = step(lastDragPoint_.x(), size.width(), pane_->renderer().digitWidth);
    if (dx == 0 && dy == 0) {
        stopAutoscroll();
        return;
    }
    pane_->setScrollOrigin(pane_->scrollOriginX() + static_cast<int64_t>(std::llround(dx)),
                           pane_->scrollOriginY() + static_cast<int64_t>(std::llround(dy)));
    // The pointer has not moved, but other text now lies under it, so the drag is repeated to
    // extend the selection.
    dragTo(lastDragPoint_);
}

// ---- Note tooltips ----

QRectF EditorView::noteStripRect() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return {};
    const double gutter = pane_->renderer().gutterWidth(document_.snapshot().lines());
    const QSize size = pane_->viewport()->size();
    if (gutter <= 0 || size.isEmpty()) return {};
    // The strip is never wider than the gutter, so it does not reach over the text.
    return {0, 0, std::min(gutter, kNoteStripWidth), static_cast<double>(size.height())};
}

void EditorView::setBookmarkNoteProvider(NoteProvider provider) {
    TAVRIN_ASSERT_MAIN_THREAD();
    bookmarkNoteProvider_ = std::move(provider);
    updateTrackingAreas();
}

// Keeps trackingRect_ in step with the gutter and the viewport's size. The rectangle is set only
// while there are a note provider and a strip to hover over; in the other cases a shown note is
// taken down.
void EditorView::updateTrackingAreas() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    if (!bookmarkNoteProvider_) {
        trackingRect_.reset();
        clearHover();
        return;
    }
    const QRectF strip = noteStripRect();
    // This runs on every change of the view, so an unchanged strip returns at once.
    if (trackingRect_ && *trackingRect_ == strip) return;
    trackingRect_.reset();
    if (strip.isEmpty()) {
        clearHover();
        return;
    }
    trackingRect_ = strip;
    // Moves without a button reach the view only with tracking on.
    pane_->viewport()->setMouseTracking(true);
}

void EditorView::mouseMoved(QPointF point) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Without a strip and without a hovered line there is nothing to show or to take down.
    if (!trackingRect_ && !hoveredNoteLine_) return;
    hoverAt(point);
}

void EditorView::hoverAt(QPointF point) {
    if (!pane_) return;
    auto& renderer = pane_->renderer();
    if (bookmarkNoteProvider_ && renderer.lineHeight > 0 && point.x() >= 0 &&
        point.x() <= kNoteStripWidth && point.y() >= 0) {
        const ViewPoint p = documentPoint(point);
        const auto row = static_cast<int64_t>(std::trunc(p.y / renderer.lineHeight));
        if (const auto info = renderer.rowInfo(row)) {
            // Remembered even when the line has no note, so that viewportChanged() looks again
            // once scrolling brings another line under a resting pointer.
            hoveredNoteLine_ = info->line;
            const auto note = bookmarkNoteProvider_(info->line);
            const QString text = note ? QString::fromStdString(*note) : QString();
            QWidget* viewport = pane_->viewport();
            // Comparing first avoids setting the same tooltip again on each small move along a
            // row.
            if (viewport->toolTip() != text) viewport->setToolTip(text);
            return;
        }
    }
    clearHover();
}

void EditorView::clearHover() {
    if (!pane_) return;
    QWidget* viewport = pane_->viewport();
    // Returning early matters because QToolTip::hideText() hides whichever tooltip is showing,
    // including one that belongs to another widget.
    if (!hoveredNoteLine_ && viewport->toolTip().isEmpty()) return;
    hoveredNoteLine_.reset();
    viewport->setToolTip({});
    if (QToolTip::isVisible()) QToolTip::hideText();
}

void EditorView::mouseExited() {
    TAVRIN_ASSERT_MAIN_THREAD();
    clearHover();
}

// ---- Context menu ----

namespace {

render::SystemColor paletteColor(lognav::MarkerSystemColor color) {
    switch (color) {
        // There is no default label, so a compiler can warn when a new colour lacks a case. The
        // return after the switch covers values outside the enumeration.
        case lognav::MarkerSystemColor::yellow:
            return render::SystemColor::yellow;
        case lognav::MarkerSystemColor::green:
            return render::SystemColor::green;
        case lognav::MarkerSystemColor::blue:
            return render::SystemColor::blue;
        case lognav::MarkerSystemColor::pink:
            return render::SystemColor::pink;
        case lognav::MarkerSystemColor::orange:
            return render::SystemColor::orange;
        case lognav::MarkerSystemColor::purple:
            return render::SystemColor::purple;
    }
    return render::SystemColor::yellow;
}

// A round swatch of a colour for a menu item.
QIcon swatch(const QColor& color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(3, 3, 10, 10));
    return QIcon(pixmap);
}

// The text as the menu shows it: up to 30 characters, else its first 30
// and an ellipsis.
QString menuDisplay(const QString& text, int limit) {
    // Counts graphemes rather than UTF-16 units, so an accented letter or a joined emoji is not
    // split. The cut is noted at the limit but used only when another character follows: with a
    // limit of 3, "abc" stays whole and "abcd" becomes "abc" with an ellipsis.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype cut = -1;
    while (finder.toNextBoundary() != -1) {
        ++count;
        if (count == limit) cut = finder.position();
        if (count > limit) return text.left(cut) + QChar(0x2026);
    }
    return text;
}

// The property through which a colour item carries its palette index to markSelectionWithColor().
constexpr const char* kColorIndexProperty = "colorIndex";

}  // namespace

std::optional<std::string> EditorView::markableSelection() const {
    const auto s = interaction_->selection;
    const uint64_t lo = std::min(s.anchor, s.head);
    const uint64_t hi = std::max(s.anchor, s.head);
    // The size is checked before the text is read, so a huge selection is not copied just to open
    // a menu.
    if (lo == hi || hi - lo > kMarkSelectionByteLimit) return std::nullopt;
    std::string text = document_.snapshot().pieces().string({lo, hi});
    // A selection that spans lines gets no Mark menu.
    if (text.empty() || text.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    return text;
}

// Builds the menu afresh for the current selection and hands it to the caller. The Mark and Unmark
// items appear only for a selection that can be marked; the Markers item is always there but may
// be disabled.
std::unique_ptr<QMenu> EditorView::menuForEvent() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto menu = std::make_unique<QMenu>(pane_ ? pane_->viewport() : nullptr);
    if (const auto selected = markableSelection()) {
        const QString full = QString::fromStdString(*selected);
        const QString display = menuDisplay(full, kMarkTitleCharacters);
        const QString quoted = QChar(0x201C) + display + QChar(0x201D);
        QMenu* colors = menu->addMenu(QStringLiteral("Mark ") + quoted);
        const bool dark = pane_ && pane_->renderer().theme.dark();
        const auto& palette = lognav::MarkerStore::palette();
        for (size_t i = 0; i < palette.size(); ++i) {
            const QColor color =
                render::toQColor(render::systemColor(paletteColor(palette[i].color), dark));
            QAction* item = colors->addAction(
                swatch(color), QString::fromUtf8(palette[i].name.data(),
                                                 static_cast<qsizetype>(palette[i].name.size())));
            // The action carries the whole text, since the title may be shortened and the
            // selection may change before an item is chosen.
            item->setData(full);
            item->setProperty(kColorIndexProperty, static_cast<int>(i));
            connect(item, &QAction::triggered, this,
                    [this, item] { markSelectionWithColor(item); });
        }
        const auto& markers = document_.markerStore().markers();
        // Only a plain-text marker with exactly this pattern offers Unmark; a regular expression
        // that happens to be spelled the same does not count.
        const bool marked = std::any_of(markers.begin(), markers.end(), [&](const auto& marker) {
            return !marker.regex && marker.pattern == *selected;
        });
        if (marked) {
            QAction* unmark = menu->addAction(QStringLiteral("Unmark ") + quoted);
            unmark->setData(full);
            connect(unmark, &QAction::triggered, this, [this, unmark] { unmarkSelection(unmark); });
        }
        menu->addSeparator();
    }
    QAction* panel = menu->addAction(QStringLiteral("Markers…"));
    // Enabled where the window has a markers panel to show.
    panel->setEnabled(static_cast<bool>(onShowMarkersPanel));
    connect(panel, &QAction::triggered, this, [this] { showMarkersPanel(); });
    return menu;
}

void EditorView::popUpMenu(const QPoint& globalPosition) {
    // popup() returns while the menu is still open, so ownership is released here and the menu
    // deletes itself when it closes.
    QMenu* menu = menuForEvent().release();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

QPoint EditorView::keyboardMenuPosition() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return {};
    const QWidget* viewport = pane_->viewport();
    const QRectF caret = inputMethodQuery(Qt::ImCursorRectangle).toRectF();
    // The caret's rectangle is in pane coordinates, so its lower left corner is mapped to the
    // viewport. A caret without a known place falls back to the viewport's top left corner.
    QPoint at = viewport->mapFrom(pane_.data(), caret.bottomLeft().toPoint());
    if (caret.isNull()) at = {};
    const QRect area = viewport->rect();
    // A caret scrolled out of view opens the menu at the nearest edge. The inner max is needed for
    // an empty viewport, where QRect::right() is one less than left() and std::clamp would get its
    // bounds in the wrong order.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom())));
    return viewport->mapToGlobal(at);
}

void EditorView::markSelectionWithColor(const QAction* sender) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The action is the only source of the text and the colour; one that carries no string is
    // ignored.
    if (!sender || sender->data().typeId() != QMetaType::QString) return;
    lognav::Marker marker;
    marker.pattern = sender->data().toString().toStdString();
    // Case-sensitive and literal, so the marker matches the selected text exactly, even when it
    // contains characters special to regular expressions.
    marker.caseSensitive = true;
    marker.regex = false;
    marker.colorIndex = sender->property(kColorIndexProperty).toInt();
    document_.markerStore().add(std::move(marker));
}

void EditorView::unmarkSelection(const QAction* sender) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!sender || sender->data().typeId() != QMetaType::QString) return;
    document_.markerStore().remove(sender->data().toString().toStdString());
}

void EditorView::showMarkersPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Checked again here, because the callback may have been cleared while the menu was open.
    if (onShowMarkersPanel) onShowMarkersPanel();
}

}  // namespace tavrin::editor::ui
