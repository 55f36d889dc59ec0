// Mouse selection (click, word, line, gutter and drags), adding and removing
// carets, and column (rectangular) selection from points and keys.

#include <algorithm>
#include <cmath>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

// Setting the granularity to character and dropping dragOrigin makes a later dragSelect follow the
// pointer offset by offset, not by the words or lines of an earlier selection. Extending keeps the
// anchor and moves just the head.
void TextInteraction::click(ViewPoint at, bool extending) {
    const uint64_t o = offset(at);
    dragGranularity = DragGranularity::character;
    dragOrigin.reset();
    if (extending) {
        setSelection({selection.anchor, o}, true);
        return;
    }
    secondarySelections.clear();
    setSelection({o, o}, true);
    notifySelectionChanged();
}

// The word is kept in dragOrigin so that dragSelect can hold it selected in full whichever way the
// pointer then moves.
void TextInteraction::selectWord(ViewPoint at) {
    const ByteRange range = wordRange(offset(at));
    secondarySelections.clear();
    dragGranularity = DragGranularity::word;
    dragOrigin = range;
    setSelection({range.lower, range.upper}, true);
    notifySelectionChanged();
}

namespace {

// The line under a point: its start and end (terminator included).
std::optional<ByteRange> lineUnderPoint(const TextInteraction& interaction, PaneGeometry& pane,
                                        const document::TavrinDocument& document, ViewPoint at) {
    // The line index and the pieces come from one snapshot, so offsets found in one hold in the
    // other.
    const auto snap = document.snapshot();
    const auto& lines = snap.lines();
    const double lineHeight = pane.lineHeight();
    // A point above the text, or a pane with no line height yet, falls back to the first row.
    int64_t row = 0;
    if (lineHeight > 0 && at.y > 0) {
        const double r = std::trunc(at.y / lineHeight);
        // Converting a double outside the int64_t range is undefined in C++, so a huge row is
        // capped before the cast.
        row = r >= static_cast<double>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<int64_t>(r);
    }
    auto line = pane.lineForRow(row);
    if (!line) return std::nullopt;
    if (*line >= lines.lineCount()) {
        // A line found from the text's end while the index builds.
        const auto uncounted = pane.uncountedLine(*line, lines, snap.pieces());
        if (!uncounted) return std::nullopt;
        return ByteRange{uncounted->start, uncounted->end};
    }
    auto start = lines.lineStart(*line);
    if (!start) return std::nullopt;
    auto end = lines.lineEnd(*line);
    (void)interaction;
    // A line whose end is not known runs to the end of the document.
    return ByteRange{*start, end ? *end : document.length()};
}

}  // namespace

// The pane and the line are looked up before anything changes, so a failed lookup leaves the
// selection and the drag state as they were.
void TextInteraction::selectLine(ViewPoint at) {
    auto pane = geometry();
    if (!pane) return;
    auto range = lineUnderPoint(*this, *pane, document, at);
    if (!range) return;
    secondarySelections.clear();
    dragGranularity = DragGranularity::line;
    dragOrigin = range;
    setSelection({range->lower, range->upper}, true);
    notifySelectionChanged();
}

void TextInteraction::extendLineSelection(ViewPoint to) {
    auto pane = geometry();
    if (!pane) return;
    auto range = lineUnderPoint(*this, *pane, document, to);
    if (!range) return;
    secondarySelections.clear();
    dragGranularity = DragGranularity::line;
    // The anchor stays put and the head goes to the far edge of the line. With the anchor at 100,
    // a line at 60 to 80 puts the head at 60, and a line at 140 to 160 puts it at 160. The
    // anchor's own line counts as downward.
    const uint64_t head = range->lower < selection.anchor ? range->lower : range->upper;
    setSelection({selection.anchor, head}, true);
    notifySelectionChanged();
}

// Character drags move the head alone. Word and line drags join the unit under the pointer to the
// unit where the drag began, which selectWord and selectLine leave in dragOrigin.
void TextInteraction::dragSelect(ViewPoint to) {
    const uint64_t o = offset(to);
    if (dragGranularity == DragGranularity::character) {
        setSelection({selection.anchor, o}, true);
        return;
    }
    std::optional<ByteRange> unit;
    if (dragGranularity == DragGranularity::word) {
        unit = wordRange(o);
    } else {
        unit = lineRange(o);
    }
    // Without a starting unit there is nothing to pivot on, so the selection stays as it is.
    if (!unit || !dragOrigin) return;
    Selection next;
    // The anchor swaps to the far side of the starting unit when the drag turns back. With a
    // starting word at 10 to 15, a pointer in a word at 20 to 24 gives anchor 10 and head 24, and
    // one in a word at 2 to 6 gives anchor 15 and head 2.
    if (unit->lower >= dragOrigin->lower) {
        next = {dragOrigin->lower, std::max(dragOrigin->upper, unit->upper)};
    } else {
        next = {dragOrigin->upper, unit->lower};
    }
    setSelection(next, true);
    notifySelectionChanged();
}

void TextInteraction::addCursor(ViewPoint at) {
    const uint64_t o = offset(at);
    for (auto it = secondarySelections.begin(); it != secondarySelections.end(); ++it) {
        // Adding a caret where a secondary one already stands removes it, so the same gesture
        // toggles. A secondary range whose head is at this offset does not match.
        if (it->isCaret() && it->head == o) {
            secondarySelections.erase(it);
            notifySelectionChanged();
            return;
        }
    }
    // The primary caret is not toggled off, as there must be a selection left.
    if (selection.isCaret() && selection.head == o) return;
    // The cap counts the primary selection too, which is not in this list, hence the minus one.
    if (static_cast<int64_t>(secondarySelections.size()) >= kCursorCap - 1) {
        onCursorCapReached.notify(kCursorCap);
        return;
    }
    secondarySelections.push_back({o, o});
    // Carets arrive in the order they were clicked, so the list is put back into document order by
    // lower edge.
    std::stable_sort(secondarySelections.begin(), secondarySelections.end(),
                     [](const Selection& a, const Selection& b) {
                         return std::min(a.anchor, a.head) < std::min(b.anchor, b.head);
                     });
    notifySelectionChanged();
}

bool TextInteraction::isColumnDrag(ViewPoint pressed, ViewPoint now) const {
    auto pane = geometry();
    const double lineHeight = pane ? pane->lineHeight() : 0;
    // Movement on either axis is enough. The vertical threshold is a share of the line height, so
    // it scales with the text.
    return std::abs(now.x - pressed.x) >= kColumnDragMinimumX ||
           std::abs(now.y - pressed.y) >= kColumnDragMinimumRowShare * lineHeight;
}

// Builds one selection per display row, from the offset under from.x to the offset under to.x, so
// the rectangle follows what is seen and not byte columns.
void TextInteraction::setColumnSelection(ViewPoint from, ViewPoint to) {
    auto pane = geometry();
    if (!pane) return;
    const double lineHeight = pane->lineHeight();
    if (lineHeight <= 0) return;
    // The corners are kept in view coordinates for extendColumnSelection. The stamp records the
    // content version and line height for which they are valid.
    columnAnchorPoint = from;
    columnHeadPoint = to;
    columnGeometryStamp = GeometryStamp{document.contentVersion(), lineHeight};

    const auto lines = lineSnapshot();
    // Counting at least one row keeps lastRow at 0 or above, so rowOf has a valid upper bound in
    // an empty view.
    const int64_t lastRow = std::max<int64_t>(pane->rowCount(lines), 1) - 1;
    auto rowOf = [&](double y) {
        const double r = std::floor(y / lineHeight);
        const int64_t row = r <= 0                                    ? 0
                            : r >= static_cast<double>(INT64_MAX / 2) ? INT64_MAX / 2
                                                                      : static_cast<int64_t>(r);
        return std::min(lastRow, row);
    };
    const int64_t anchorRow = rowOf(from.y);
    const int64_t headRow = rowOf(to.y);
    int64_t top = std::min(anchorRow, headRow);
    int64_t bottom = std::max(anchorRow, headRow);
    // Rows are dropped from the head's side, so the anchor row stays. If the cap were 100, anchor
    // row 10 and head row 500 would keep rows 10 to 109, and the reverse drag would keep 401 to
    // 500.
    if (bottom - top + 1 > kColumnRowCap) {
        if (anchorRow <= headRow) {
            bottom = top + kColumnRowCap - 1;
        } else {
            top = bottom - (kColumnRowCap - 1);
        }
    }
    std::vector<Selection> rows;
    rows.reserve(static_cast<size_t>(bottom - top + 1));
    for (int64_t r = top; r <= bottom; ++r) {
        // Aiming at the middle of the row keeps rounding from landing in a neighbouring one.
        const double y = lineHeight * (static_cast<double>(r) + 0.5);
        rows.push_back({offset({from.x, y}), offset({to.x, y})});
    }
    // Rows are stored from top to bottom, so the one nearest the head is the first when dragging
    // up and the last otherwise.
    const int64_t primary = anchorRow > headRow ? 0 : static_cast<int64_t>(rows.size()) - 1;
    setSelections(std::move(rows), primary);
}

bool TextInteraction::extendColumnSelection(int64_t rows, int64_t columns) {
    auto pane = geometry();
    if (!pane) return false;
    const double lineHeight = pane->lineHeight();
    if (lineHeight <= 0) return false;
    const GeometryStamp stamp{document.contentVersion(), lineHeight};
    ViewPoint anchor;
    ViewPoint head;
    // Stored corners are reused only while a column selection exists and neither text nor line
    // height has changed. Otherwise the same coordinates could lie over other text, and a new
    // rectangle starts at the caret.
    if (columnAnchorPoint && !secondarySelections.empty() && columnGeometryStamp == stamp) {
        if (!columnHeadPoint) return false;
        anchor = *columnAnchorPoint;
        head = *columnHeadPoint;
    } else {
        auto rect = caretRect(selection.head);
        if (!rect) return false;
        anchor = head = {rect->x, rect->y + rect->height / 2};
        columnAnchorPoint = anchor;
        columnHeadPoint = head;
        columnGeometryStamp = stamp;
    }
    const auto lines = lineSnapshot();
    // One unit less than the full height keeps the head inside the last row: 5 rows of 20 give 99,
    // and 99 / 20 rounds down to row 4.
    const double maxY =
        lineHeight * static_cast<double>(std::max<int64_t>(pane->rowCount(lines), 1)) - 1.0;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    head.y = std::clamp(head.y + static_cast<double>(rows) * lineHeight, 0.0, std::max(0.0, maxY));
    head.x = std::max(0.0, head.x + static_cast<double>(columns) * pane->digitWidth());
    columnHeadPoint = head;
    setColumnSelection(anchor, head);
    return true;
}

}  // namespace tavrin::editor
