/*
 * Presents an editor pane to screen readers through Qt's accessibility framework. The factory
 * builds an interface for a text pane that has an editor view as a direct child; that interface
 * reads text, selection and geometry from the view's interaction, document snapshot and renderer
 * when asked, and stores nothing but a guarded view pointer and the ids of its chevron children.
 * Asking for the child count rebuilds those children from the rows in view, and each passes a
 * press on to the view's fold callback. Once the view has gone, queries answer with empty or
 * neutral values.
 */
#include "editor/ui/EditorAccessibility.h"

#include <QAccessible>

#include <algorithm>
#include <cmath>

#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "platform/ThreadChecks.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::editor::ui {

namespace {

// Compares in 64 bits before narrowing, so a large offset cannot wrap: 5,000,000,000 becomes
// 268,435,456, while 1,000 stays 1,000.
int clampedOffset(uint64_t offset) {
    return static_cast<int>(std::min<uint64_t>(offset, EditorAccessible::kOffsetLimit));
}

// One fold chevron as a pressable, expandable button.
class FoldChevronElement final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    FoldChevronElement(EditorView* host, QWidget* pane, FoldChevron chevron, QRect frame)
        : host_(host), pane_(pane), chevron_(chevron), frame_(frame) {}

    bool isValid() const override { return host_ != nullptr; }
    // With no QObject behind a chevron, Qt can find the element only by the id it gets on
    // registration.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return pane_ ? pane_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return pane_ ? QAccessible::queryAccessibleInterface(pane_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            if (chevron_.folded) {
                return QStringLiteral("Folded region at line %1, %2 lines hidden")
                    .arg(chevron_.line + 1)
                    .arg(chevron_.hiddenCount);
            }
            return QStringLiteral("Foldable region at line %1").arg(chevron_.line + 1);
        }
        if (t == QAccessible::Value)
            return chevron_.folded ? QStringLiteral("1") : QStringLiteral("0");
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return frame_; }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.expandable = true;
        state.expanded = !chevron_.folded;
        return state;
    }
    // The cast matters because the class has two bases: the caller gets a bare void pointer, which
    // must already point at the action part.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    // Takes the same callback as a mouse click on the chevron. Another action name, a view that
    // has gone or an unset callback makes this a no-op.
    void doAction(const QString& name) override {
        if (name != pressAction() || !host_) return;
        if (host_->onFoldChevronClick) host_->onFoldChevronClick(chevron_.line);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<EditorView> host_;
    QPointer<QWidget> pane_;
    FoldChevron chevron_;
    // Screen coordinates fixed when the element was made. Scrolling does not update them;
    // rebuildChildren() replaces the element instead.
    QRect frame_;
};

// Null tells Qt that this factory has no answer for the object. The direct-child search relies on
// EditorView passing the pane to QObject as its parent.
QAccessibleInterface* editorFactory(const QString&, QObject* object) {
    auto* pane = qobject_cast<render::TextPane*>(object);
    if (!pane) return nullptr;
    auto* view = pane->findChild<EditorView*>(QString(), Qt::FindDirectChildrenOnly);
    if (!view) return nullptr;
    return new EditorAccessible(pane, view);
}

}  // namespace

void EditorAccessible::installFactory() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(editorFactory);
}

void EditorAccessible::adopt(QWidget* pane) {
    // The factory goes in first because the query below may itself create the interface, and
    // should then create ours.
    installFactory();
    // An interface made for the pane before the editor came is the plain
    // scroll area's: drop it so that the next query makes ours.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(pane);
    // An interface that is already ours is kept, so adopting a pane twice changes nothing.
    if (existing && !dynamic_cast<EditorAccessible*>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

EditorAccessible::EditorAccessible(QWidget* pane, EditorView* view)
    : QAccessibleWidget(pane, QAccessible::EditableText), view_(view) {}

EditorAccessible::~EditorAccessible() {
    // The children live in Qt's registry under these ids, so they have to be deleted there; they
    // would otherwise outlast this object.
    for (auto id : children_) QAccessible::deleteAccessibleInterface(id);
}

void* EditorAccessible::interface_cast(QAccessible::InterfaceType type) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State EditorAccessible::state() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    QAccessible::State state = QAccessibleWidget::state();
    state.multiLine = true;
    // A view that has gone counts as read-only, and the two flags are always opposites.
    state.editable = view_ && !view_->interaction().document.isReadOnly();
    state.readOnly = !state.editable;
    state.selectableText = true;
    return state;
}

QString EditorAccessible::text(QAccessible::Text t) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_) return {};
    if (t == QAccessible::Name) {
        return QString::fromStdString(view_->interaction().document.url().filename().string());
    }
    if (t == QAccessible::Value) return visibleText();
    return QAccessibleWidget::text(t);
}

// Decodes the bytes from lower up to, but not including, upper. The order is checked again after
// the clamp to the document's end: 50 to 80 in a 40-byte document becomes 50 to 40 and gives an
// empty string. A bound inside a multi-byte character leaves replacement characters at that edge.
QString EditorAccessible::bytesAsText(uint64_t lower, uint64_t upper) const {
    if (!view_ || upper <= lower) return {};
    const auto pieces = view_->interaction().document.snapshot().pieces();
    upper = std::min(upper, pieces.totalLength);
    if (upper <= lower) return {};
    const auto bytes = pieces.bytes({lower, upper});
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));
}

std::optional<storage::ByteRange> EditorAccessible::visibleRange() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_ || !view_->pane()) return std::nullopt;
    auto* pane = view_->pane();
    const auto lines = view_->interaction().document.snapshot().lines();
    const int64_t count = lines.lineCount();
    auto& renderer = pane->renderer();
    const auto rows = renderer.visibleRowRange(pane->visibleDocRect());
    if (rows.empty() || count < 1) return std::nullopt;
    // Rows and lines differ under folds, filters and wrapping, so the renderer maps them; the row
    // number stands in where it has no answer.
    const int64_t first = renderer.lineForRow(rows.lower).value_or(rows.lower);
    const int64_t lastCandidate = renderer.lineForRow(rows.upper - 1).value_or(rows.upper - 1);
    const auto start = lines.lineStart(first);
    // Keeps the last line between the first one and the last that exists: with 100 lines, a
    // candidate of 120 becomes 99.
    const auto end = lines.lineEnd(std::max(first, std::min(count - 1, lastCandidate)));
    if (!start || !end || *end <= *start) return std::nullopt;
    return storage::ByteRange{*start, *end};
}

QString EditorAccessible::visibleText() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto range = visibleRange();
    if (!range) return {};
    // One huge line in view still gives at most 1 MiB.
    return bytesAsText(range->lower, std::min(range->upper, range->lower + kTextLimit));
}

QString EditorAccessible::selectedText() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_) return {};
    const auto s = view_->interaction().selection;
    // The head lies before the anchor in a backward selection, so the ends are put in order first.
    const uint64_t lower = std::min(s.anchor, s.head);
    const uint64_t upper = std::max(s.anchor, s.head);
    // Select All of a multi-gigabyte file must not decode the file.
    return bytesAsText(lower, std::min(upper, lower + kTextLimit));
}

std::vector<FoldChevron> EditorAccessible::chevrons() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<FoldChevron> out;
    if (!view_ || !view_->pane()) return out;
    auto* pane = view_->pane();
    auto& renderer = pane->renderer();
    if (!renderer.foldAnchorState || renderer.lineHeight <= 0) return out;
    const auto visible = pane->visibleDocRect();
    // Rows cut by an edge count as visible: at line height 20, a view from y 50 to 130 gives
    // firstRow 2 and endRow 7.
    const int64_t firstRow =
        std::max<int64_t>(static_cast<int64_t>(visible.y / renderer.lineHeight), 0);
    const int64_t endRow = std::max<int64_t>(
        firstRow,
        static_cast<int64_t>(std::ceil((visible.y + visible.height) / renderer.lineHeight)));
    std::optional<int64_t> lastLine;
    for (int64_t row = firstRow; row < endRow; ++row) {
        const auto line = renderer.lineForRow(row);
        // Rows of a wrapped line follow one another, so comparing with the last line seen yields
        // one chevron per line, at its first row in view.
        if (!line || line == lastLine) continue;
        lastLine = line;
        const auto state = renderer.foldAnchorState(*line);
        if (!state) continue;
        const bool folded = state->kind == storage::FoldAnchorState::Kind::folded;
        out.push_back({*line, folded, folded ? state->hiddenCount : 0, row});
    }
    return out;
}

// Replaces the whole set, which deletes the earlier elements: a child pointer must not be kept
// across a rebuild. It is const, with children_ mutable, because Qt's child queries are const.
void EditorAccessible::rebuildChildren() const {
    for (auto id : children_) QAccessible::deleteAccessibleInterface(id);
    children_.clear();
    if (!view_ || !view_->pane()) return;
    auto* pane = view_->pane();
    const auto visible = pane->visibleDocRect();
    const double lineHeight = pane->renderer().lineHeight;
    for (const auto& chevron : chevrons()) {
        // The chevron sits in the gutter, which stays at the visible left edge.
        const QRectF inViewport(kChevronInset,
                                lineHeight * static_cast<double>(chevron.row) - visible.y,
                                kChevronWidth, lineHeight);
        // Subtracting the scroll position gives viewport coordinates: row 10 at line height 20,
        // scrolled to 150, lies 50 pixels below the top.
        const QPoint topLeft = pane->viewport()->mapToGlobal(inViewport.topLeft().toPoint());
        const QRect frame(topLeft, inViewport.size().toSize());
        auto* element = new FoldChevronElement(view_, pane, chevron, frame);
        // Registration hands the element to Qt; the id kept here is the handle for finding and
        // deleting it.
        children_.push_back(QAccessible::registerAccessibleInterface(element));
    }
}

int EditorAccessible::childCount() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The count is the refresh point: it matches the current scroll position and folds, and
    // child() then indexes this same set.
    rebuildChildren();
    return static_cast<int>(children_.size());
}

QAccessibleInterface* EditorAccessible::child(int index) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (index < 0) return nullptr;
    // Rebuilds only for an index past the end, so walking the children up to the count leaves the
    // earlier ones alive.
    if (static_cast<size_t>(index) >= children_.size()) rebuildChildren();
    if (static_cast<size_t>(index) >= children_.size()) return nullptr;
    return QAccessible::accessibleInterface(children_[static_cast<size_t>(index)]);
}

// Searches without rebuilding, since a rebuild would delete the very interface being looked for.
int EditorAccessible::indexOfChild(const QAccessibleInterface* child) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    for (size_t i = 0; i < children_.size(); ++i) {
        if (QAccessible::accessibleInterface(children_[i]) == child) return static_cast<int>(i);
    }
    return -1;
}

// ---- Text interface ----

void EditorAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    *startOffset = *endOffset = 0;
    if (!view_ || selectionIndex != 0) return;
    const auto s = view_->interaction().selection;
    const uint64_t lower = std::min(s.anchor, s.head);
    const uint64_t upper = std::max(s.anchor, s.head);
    *startOffset = clampedOffset(lower);
    *endOffset = clampedOffset(lower) + clampedOffset(upper - lower);
}

int EditorAccessible::selectionCount() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return view_ && !view_->interaction().selection.isCaret() ? 1 : 0;
}

void EditorAccessible::addSelection(int startOffset, int endOffset) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Replaces the main selection, in line with selectionCount(), which reports at most one.
    setSelection(0, startOffset, endOffset);
}

void EditorAccessible::removeSelection(int selectionIndex) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_ || selectionIndex != 0) return;
    const auto head = view_->interaction().selection.head;
    view_->interaction().setSelection({head, head}, true);
}

void EditorAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_ || selectionIndex != 0) return;
    const auto lower = static_cast<uint64_t>(std::max(0, startOffset));
    // An end before the start gives a caret at the start: 10 to 4 becomes 10 to 10.
    const auto upper = static_cast<uint64_t>(std::max(startOffset, endOffset));
    view_->interaction().clearSecondarySelections();
    view_->interaction().setSelection({lower, upper}, true);
}

int EditorAccessible::cursorPosition() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return view_ ? clampedOffset(view_->interaction().selection.head) : 0;
}

void EditorAccessible::setCursorPosition(int position) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_) return;
    const auto at = static_cast<uint64_t>(std::max(0, position));
    view_->interaction().clearSecondarySelections();
    view_->interaction().setSelection({at, at}, true);
}

QString EditorAccessible::text(int startOffset, int endOffset) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_) return {};
    const auto lower = static_cast<uint64_t>(std::max(0, startOffset));
    if (endOffset - startOffset < 1) return {};
    // The length counts from the clamped start, so -5 to 10 reads bytes 0 to 10.
    const auto length = static_cast<uint64_t>(endOffset) - lower;
    return bytesAsText(lower, lower + std::min<uint64_t>(length, kTextLimit));
}

QRect EditorAccessible::characterRect(int offset) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_ || !view_->pane()) return {};
    // The rectangle comes in document coordinates, while Qt expects screen coordinates: the scroll
    // position is taken off, then the viewport maps the point.
    const auto rect = view_->interaction().caretRect(static_cast<uint64_t>(std::max(0, offset)));
    if (!rect) return {};
    auto* pane = view_->pane();
    const auto visible = pane->visibleDocRect();
    const QPoint topLeft =
        pane->viewport()->mapToGlobal(QPointF(rect->x - visible.x, rect->y - visible.y).toPoint());
    return {topLeft, QSizeF(rect->width, rect->height).toSize()};
}

int EditorAccessible::characterCount() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return view_ ? clampedOffset(view_->interaction().document.length()) : 0;
}

// The reverse of characterRect(): screen to viewport to document point, then to a byte offset.
// Without a view or pane the answer is -1.
int EditorAccessible::offsetAtPoint(const QPoint& point) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_ || !view_->pane()) return -1;
    auto* pane = view_->pane();
    const QPoint local = pane->viewport()->mapFromGlobal(point);
    const auto visible = pane->visibleDocRect();
    return clampedOffset(
        view_->interaction().offset({visible.x + local.x(), visible.y + local.y()}));
}

void EditorAccessible::scrollToSubstring(int startIndex, int endIndex) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!view_) return;
    view_->scrollRangeIntoView(static_cast<uint64_t>(std::max(0, startIndex)),
                               static_cast<uint64_t>(std::max(0, endIndex)));
}

QString EditorAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    *startOffset = *endOffset = offset;
    return {};
}

}  // namespace tavrin::editor::ui
