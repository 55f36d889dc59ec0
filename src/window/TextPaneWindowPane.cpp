// The renderer's text pane behind the window's pane interface, with a caret
// of its own and plain typing through the document's edit entry.

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "render/ui/PaneDocument.h"
#include "render/ui/TextPane.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// Puts a rendered text pane behind the window's pane interface and adds a caret with simple
// typing. Events of the pane and its viewport run through one filter, which turns the keys it
// takes into byte-range edits of the document. An applied edit or history step drops the layout
// caches, moves the selection and then tells the window through its callbacks. The selection lives
// in the renderer alone, so typing and the window read the same one. Each painted frame refreshes
// the visible lines and the frame rate that the window can ask for.
class TextPaneWindowPane final : public QObject, public WindowPane {
public:
    TextPaneWindowPane(std::shared_ptr<document::TavrinDocument> document, QWidget* parent)
        : document_(document), pane_(std::make_unique<render::PaneDocument>(document, parent)) {
        // Both objects are watched because mouse presses land on the viewport, while the filter
        // acts on focus and keys only when they reach the pane itself.
        pane_->pane()->installEventFilter(this);
        pane_->pane()->viewport()->installEventFilter(this);
        pane_->pane()->setFocusPolicy(Qt::StrongFocus);
        pane_->pane()->onFramePainted = [this](double ms) { noteFrame(ms); };
        renderer().selection = {0, 0};
    }

    QWidget* widget() const override { return pane_->pane(); }
    render::ViewportRenderer& renderer() const override { return pane_->renderer(); }

    storage::Selection selection() const override { return renderer().selection; }

    // Both ends are cut to the document's length, so a selection kept from a longer text cannot
    // point past the end: anchor 3 and head 12 in 10 bytes become 3 and 10. The callback runs even
    // when nothing changed.
    void setSelection(storage::Selection selection) override {
        const uint64_t length = document_->length();
        selection.anchor = std::min(selection.anchor, length);
        selection.head = std::min(selection.head, length);
        renderer().selection = selection;
        pane_->pane()->viewport()->update();
        if (onSelectionChanged) onSelectionChanged();
    }

    void documentDidChange() override { pane_->pane()->documentChanged(); }

    void undo() override { applyHistory(true); }
    void redo() override { applyHistory(false); }

    void setWordWrap(bool enabled, std::optional<int64_t> column) override {
        pane_->setWordWrap(enabled, column);
    }

    void setShowInvisibles(bool enabled) override {
        renderer().showInvisibles = enabled;
        renderer().invalidateLayoutCaches();
        pane_->pane()->viewport()->update();
    }

    double scrollOffsetY() const override {
        return static_cast<double>(pane_->pane()->scrollOriginY());
    }
    double maximumScrollOffsetY() const override {
        return static_cast<double>(pane_->pane()->maximumOriginY());
    }
    void setScrollOffsetY(double y) override {
        // Negative offsets become 0 and fractions round to the nearest unit; the horizontal origin
        // goes back to 0.
        pane_->pane()->setScrollOrigin(0, static_cast<int64_t>(std::llround(std::max(0.0, y))));
    }

    std::pair<int64_t, int64_t> visibleLineRange() const override { return visibleLines_; }
    double lastFrameMilliseconds() const override { return pane_->pane()->lastFrameMilliseconds(); }
    double estimatedFramesPerSecond() const override { return framesPerSecond_; }

protected:
    // Only a key that was typed is swallowed here. Focus and mouse events are merely noted and go
    // on to the pane.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::FocusIn:
                if (watched == pane_->pane() && onDidBecomeActive) onDidBecomeActive();
                break;
            case QEvent::MouseButtonPress:
                if (onDidBecomeActive) onDidBecomeActive();
                break;
            case QEvent::KeyPress:
                if (watched == pane_->pane() && type(static_cast<QKeyEvent*>(event))) return true;
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Plain text, Return, Backspace and Delete at the caret; true when the
    // key was taken.
    bool type(QKeyEvent* event) {
        // Shift and the keypad flag still count as plain typing; any other modifier leaves the key
        // to the pane.
        const auto modifiers = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
        if (modifiers != Qt::NoModifier) return false;
        const storage::Selection selection = renderer().selection;
        const uint64_t caret = selection.head;
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                edit({caret, caret}, "\n");
                return true;
            case Qt::Key_Backspace:
                // At the start of the document the key is still taken, though nothing is edited.
                if (caret > 0) edit({previousCharacter(caret), caret}, "");
                return true;
            case Qt::Key_Delete:
                if (caret < document_->length()) edit({caret, nextCharacter(caret)}, "");
                return true;
            default:
                break;
        }
        const QString text = event->text();
        // Arrows carry no text and Escape or Tab a control character, so they go on to the pane.
        if (text.isEmpty() || !text.at(0).isPrint()) return false;
        edit({caret, caret}, text.toStdString());
        return true;
    }

    // The selection from before the edit goes along with it. Afterwards the selection collapses to
    // the caret the document returns, and onSelectionChanged runs before onEdited.
    void edit(storage::ByteRange range, const std::string& replacement) {
        const storage::Selection before = renderer().selection;
        const auto outcome = document_->applyEdit(range, replacement, before);
        if (!outcome.applied) {
            if (outcome.status != document::EditStatus::applied && onEditRefused) {
                onEditRefused(document_->editUnavailableMessage("Typing", outcome));
            }
            return;
        }
        renderer().invalidateLayoutCaches();
        setSelection({outcome.caret, outcome.caret});
        if (onEdited) onEdited();
    }

    void applyHistory(bool undo) {
        const auto selection = undo ? document_->undoBatch() : document_->redoBatch();
        // Without a selection to restore, no callback runs.
        if (!selection) return;
        renderer().invalidateLayoutCaches();
        setSelection(*selection);
        if (onEdited) onEdited();
    }

    // UTF-8 character boundaries around the caret.
    uint64_t previousCharacter(uint64_t offset) const {
        const auto pieces = document_->snapshot().pieces();
        // A UTF-8 character has at most four bytes, so that many are enough to look back over. The
        // offset must be above 0. In "a€" from offset 4, the steps pass two continuation bytes and
        // stop at 1.
        const uint64_t from = offset >= 4 ? offset - 4 : 0;
        const auto bytes = pieces.bytes({from, offset});
        uint64_t at = offset - 1;
        for (size_t i = bytes.size(); i-- > 0 && at > from;) {
            if ((bytes[i] & 0xC0) != 0x80) break;
            --at;
        }
        return at;
    }
    uint64_t nextCharacter(uint64_t offset) const {
        const auto pieces = document_->snapshot().pieces();
        const auto bytes = pieces.bytes({offset, std::min(offset + 4, document_->length())});
        uint64_t next = offset + 1;
        // Counting starts after the byte at the offset, so the result always moves on: a
        // three-byte character at 1 gives 4.
        for (size_t i = 1; i < bytes.size() && (bytes[i] & 0xC0) == 0x80; ++i) ++next;
        return next;
    }

    void noteFrame(double milliseconds) {
        // The rate is derived from the paint time and capped: 20 ms gives 50, 4 ms gives 120
        // rather than 250. A time of zero keeps the last value.
        if (milliseconds > 0) framesPerSecond_ = std::min(1000.0 / milliseconds, 120.0);
        const auto* pane = pane_->pane();
        const auto rect = pane->visibleDocRect();
        const double lineHeight = std::max(1.0, renderer().lineHeight);
        const auto first = pane->topLine().value_or(0);
        const auto rows = static_cast<int64_t>(std::ceil(rect.height / lineHeight));
        visibleLines_ = {first, first + rows};
    }

    std::shared_ptr<document::TavrinDocument> document_;
    std::unique_ptr<render::PaneDocument> pane_;
    std::pair<int64_t, int64_t> visibleLines_{0, 0};
    double framesPerSecond_ = 0;
};

}  // namespace

std::unique_ptr<WindowPane> makeTextPaneWindowPane(
    std::shared_ptr<document::TavrinDocument> document, QWidget* parent) {
    return std::make_unique<TextPaneWindowPane>(std::move(document), parent);
}

}  // namespace tavrin::window
