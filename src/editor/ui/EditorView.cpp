#include "editor/ui/EditorView.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "document/TavrinDocument.h"
#include "editor/ui/RendererGeometry.h"

namespace tavrin::editor::ui {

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

int QtAlertPresenter::runModal(const EditorAlert& alert) {
    QMessageBox box(parent_);
    box.setIcon(alert.style == EditorAlert::Style::warning ? QMessageBox::Warning
                                                           : QMessageBox::Information);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QPushButton*> buttons;
    for (const auto& title : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    return -1;
}

EditorView::EditorView(render::TextPane* pane, document::TavrinDocument& document)
    : QObject(pane), pane_(pane), document_(document) {
    interaction_ = TextInteraction::make(document);
    geometry_ = std::make_shared<RendererGeometry>(pane->sharedRenderer());
    interaction_->renderer = geometry_;
    interaction_->clipboard = std::make_shared<QtClipboard>();
    interaction_->alerts = std::make_shared<QtAlertPresenter>(pane);
    interaction_->onSelectionChanged = [this] { selectionChanged(); };
    interaction_->onEdited = [this] { edited(); };
    pane->installEventFilter(this);
    pane->viewport()->installEventFilter(this);
    pane->setFocusPolicy(Qt::StrongFocus);
    pane->onFramePainted = [this](double ms) { framePainted(ms); };
    const auto lines = document_.snapshot().lines();
    lastLineCount_ = lines.lineCount();
    lastGutterWidth_ = pane->renderer().gutterWidth(lines);
    selectionChanged();
}

EditorView::~EditorView() {
    if (pane_) pane_->onFramePainted = nullptr;
    if (interaction_) {
        interaction_->onSelectionChanged = nullptr;
        interaction_->onEdited = nullptr;
    }
}

void EditorView::selectionChanged() {
    if (!pane_) return;
    auto& renderer = pane_->renderer();
    renderer.selection = interaction_->selection;
    renderer.secondarySelections = interaction_->secondarySelections;
    renderer.markedRange = interaction_->markedRange;
    renderer.bracketHighlights = interaction_->bracketHighlightRanges();
    pane_->viewport()->update();
    if (onSelectionChangedHook) onSelectionChangedHook();
}

void EditorView::edited() {
    if (!pane_) return;
    pane_->renderer().invalidateLayoutCaches();
    documentDidChange();
    selectionChanged();
    if (onEditedHook) onEditedHook();
}

void EditorView::documentDidChange() {
    if (!pane_) return;
    const auto lines = document_.snapshot().lines();
    const int64_t count = std::max<int64_t>(0, lines.lineCount());
    const double gutter = pane_->renderer().gutterWidth(lines);
    const bool resized = count != lastLineCount_ || gutter != lastGutterWidth_;
    lastLineCount_ = count;
    lastGutterWidth_ = gutter;
    if (resized) {
        pane_->documentChanged();
    } else {
        pane_->viewport()->update();
    }
}

void EditorView::framePainted(double milliseconds) {
    lastFrameMs_ = milliseconds;
    if (milliseconds > 0) estimatedFPS_ = std::min(1000.0 / milliseconds, 120.0);
    if (pane_) lastVisibleRange_ = pane_->renderer().visibleRowRange(pane_->visibleDocRect());
}

void EditorView::undo() {
    if (auto s = document_.undoBatch()) {
        interaction_->clearSecondarySelections();
        interaction_->setSelection(*s, true);
        edited();
    }
}

void EditorView::redo() {
    if (auto s = document_.redoBatch()) {
        interaction_->clearSecondarySelections();
        interaction_->setSelection(*s, true);
        edited();
    }
}

bool EditorView::refuseEditKey(QKeyEvent* event) {
    if (!document_.isReadOnly() && !document_.isSaveInProgress()) return false;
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
    if (onEditRefusedHook) onEditRefusedHook(document_.editUnavailableMessage("Typing", {}));
    return true;
}

ViewPoint EditorView::documentPoint(const QPointF& p) const {
    const auto visible = pane_->visibleDocRect();
    return {visible.x + p.x(), visible.y + p.y()};
}

void EditorView::scrollCaretIntoView() {
    if (!pane_) return;
    auto rect = interaction_->caretRect(interaction_->selection.head);
    if (!rect) return;
    const double margin = 2 * pane_->renderer().lineHeight;
    const auto visible = pane_->visibleDocRect();
    double x = visible.x;
    double y = visible.y;
    if (rect->y - margin < y) y = rect->y - margin;
    if (rect->y + rect->height + margin > y + visible.height)
        y = rect->y + rect->height + margin - visible.height;
    if (rect->x < x) x = rect->x - margin;
    if (rect->x + rect->width > x + visible.width)
        x = rect->x + rect->width - visible.width + margin;
    pane_->setScrollOrigin(static_cast<int64_t>(std::max(0.0, x)),
                           static_cast<int64_t>(std::max(0.0, y)));
}

bool EditorView::eventFilter(QObject* watched, QEvent* event) {
    if (!pane_) return false;
    if (watched == pane_ && event->type() == QEvent::FocusIn && onDidBecomeActive) {
        onDidBecomeActive();
    }
    if (watched == pane_->viewport() && event->type() == QEvent::MouseButtonPress &&
        onDidBecomeActive) {
        onDidBecomeActive();
    }
    if (watched == pane_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (refuseEditKey(key)) return true;
        if (handleKey(key)) {
            scrollCaretIntoView();
            return true;
        }
        return false;
    }
    if (watched == pane_->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                return handleMousePress(static_cast<QMouseEvent*>(event));
            case QEvent::MouseMove:
                return handleMouseMove(static_cast<QMouseEvent*>(event));
            case QEvent::MouseButtonRelease:
                return handleMouseRelease(static_cast<QMouseEvent*>(event));
            default:
                break;
        }
    }
    return false;
}

bool EditorView::handleKey(QKeyEvent* event) {
    TextInteraction& t = *interaction_;
    if (event == QKeySequence::SelectAll) {
        t.selectAll();
        return true;
    }
    if (event == QKeySequence::Copy) {
        t.copy();
        return true;
    }
    if (event == QKeySequence::Cut) {
        t.cut();
        return true;
    }
    if (event == QKeySequence::Paste) {
        t.paste();
        return true;
    }
    if (event == QKeySequence::Undo) {
        undo();
        return true;
    }
    if (event == QKeySequence::Redo) {
        redo();
        return true;
    }
    const auto mods = event->modifiers();
    const bool shift = mods & Qt::ShiftModifier;
    const bool control = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    const double height = pane_ ? pane_->viewport()->height() : 0;
    switch (event->key()) {
        case Qt::Key_Left:
            if (alt && shift && t.extendColumnSelection(0, -1)) return true;
            control ? t.moveWordLeft(shift) : t.moveLeft(shift);
            return true;
        case Qt::Key_Right:
            if (alt && shift && t.extendColumnSelection(0, 1)) return true;
            control ? t.moveWordRight(shift) : t.moveRight(shift);
            return true;
        case Qt::Key_Up:
            if (alt && shift && t.extendColumnSelection(-1, 0)) return true;
            t.moveVertically(-1, shift);
            return true;
        case Qt::Key_Down:
            if (alt && shift && t.extendColumnSelection(1, 0)) return true;
            t.moveVertically(1, shift);
            return true;
        case Qt::Key_Home:
            control ? t.moveToDocumentStart(shift) : t.moveToLineStart(shift);
            return true;
        case Qt::Key_End:
            control ? t.moveToDocumentEnd(shift) : t.moveToLineEnd(shift);
            return true;
        case Qt::Key_PageUp:
            if (alt && shift && t.extendColumnSelection(-t.pageRows(height), 0)) return true;
            t.moveByPage(-t.pageRows(height), shift);
            return true;
        case Qt::Key_PageDown:
            if (alt && shift && t.extendColumnSelection(t.pageRows(height), 0)) return true;
            t.moveByPage(t.pageRows(height), shift);
            return true;
        case Qt::Key_Backspace:
            control ? t.deleteWordBackward() : t.deleteBackward();
            return true;
        case Qt::Key_Delete:
            control ? t.deleteWordForward() : t.deleteForward();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            t.insertNewline();
            return true;
        case Qt::Key_Tab:
            if (t.snippetStopGroups.empty() && t.secondarySelections.empty() &&
                !t.selection.isCaret() && t.shiftSelectedLines(true))
                return true;
            t.insertTab();
            return true;
        case Qt::Key_Backtab:
            if (t.snippetStopGroups.empty() && t.secondarySelections.empty())
                t.shiftSelectedLines(false);
            return true;
        case Qt::Key_Escape:
            t.clearSecondarySelections();
            return true;
        default:
            break;
    }
    const QString text = event->text();
    if (!text.isEmpty() && !control && !(mods & Qt::MetaModifier) && text.at(0).isPrint()) {
        t.insert(text.toStdString());
        return true;
    }
    return false;
}

bool EditorView::handleMousePress(QMouseEvent* event) {
    if (!pane_) return false;
    pane_->setFocus(Qt::MouseFocusReason);
    const ViewPoint point = documentPoint(event->position());
    const auto mods = event->modifiers();
    TextInteraction& t = *interaction_;
    pressPoint_ = point;
    dragging_ = true;
    columnDrag_ = false;
    addCursorOnRelease_ = false;
    if (event->button() == Qt::MiddleButton) {
        columnDrag_ = true;
        return true;
    }
    if (event->button() != Qt::LeftButton) return false;

    if (lastClick_.isValid() && lastClick_.elapsed() < kTripleClickMs) {
        ++clickCount_;
    } else {
        clickCount_ = 1;
    }
    if (event->type() == QEvent::MouseButtonDblClick) clickCount_ = std::max(clickCount_, 2);
    lastClick_.restart();

    const auto lines = document_.snapshot().lines();
    const double textLeft = pane_->visibleDocRect().x + pane_->renderer().gutterWidth(lines);
    if (event->position().x() < pane_->renderer().gutterWidth(lines) && point.x < textLeft) {
        (mods & Qt::ShiftModifier) ? t.extendLineSelection(point) : t.selectLine(point);
        return true;
    }
    if ((mods & Qt::AltModifier) && (mods & Qt::ShiftModifier)) {
        columnDrag_ = true;
        return true;
    }
    if (mods & Qt::ControlModifier) {
        addCursorOnRelease_ = true;
        return true;
    }
    if (clickCount_ >= 3) {
        t.selectLine(point);
    } else if (clickCount_ == 2) {
        t.selectWord(point);
    } else {
        t.click(point, mods & Qt::ShiftModifier);
    }
    scrollCaretIntoView();
    return true;
}

bool EditorView::handleMouseMove(QMouseEvent* event) {
    if (!dragging_ || !pressPoint_) return false;
    const ViewPoint point = documentPoint(event->position());
    TextInteraction& t = *interaction_;
    if (columnDrag_) {
        if (t.isColumnDrag(*pressPoint_, point)) t.setColumnSelection(*pressPoint_, point);
        return true;
    }
    if (addCursorOnRelease_) return true;
    t.dragSelect(point);
    return true;
}

bool EditorView::handleMouseRelease(QMouseEvent* event) {
    if (!dragging_) return false;
    dragging_ = false;
    TextInteraction& t = *interaction_;
    const ViewPoint point = documentPoint(event->position());
    if (addCursorOnRelease_) {
        t.addCursor(point);
    } else if (columnDrag_ && pressPoint_ && !t.isColumnDrag(*pressPoint_, point) &&
               event->button() == Qt::LeftButton) {
        // Alt+Shift+click without a drag: a column from the caret.
        if (auto rect = t.caretRect(t.selection.head)) {
            t.setColumnSelection({rect->x, rect->y + rect->height / 2}, point);
        } else {
            t.setColumnSelection(point, point);
        }
    }
    addCursorOnRelease_ = false;
    columnDrag_ = false;
    pressPoint_.reset();
    return true;
}

}  // namespace tavrin::editor::ui
