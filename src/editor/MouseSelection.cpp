// Mouse selection (click, word, line, gutter and drags), adding and removing
// carets, and column (rectangular) selection from points and keys.

#include "editor/MouseSelection.h"

#include <algorithm>
#include <cmath>

#include "document/TavrinDocument.h"
#include "editor/SelectionNotices.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

// Turns points in the pane into byte offsets and from them sets the main selection, the extra
// carets or a rectangle of one selection per row. A press sets dragGranularity and dragOrigin,
// which dragSelect reads afterwards, so the press has to come first. Column selection stores its
// two corner points with a stamp of the content version and line height, which lets
// extendColumnSelection carry on from a rectangle made earlier. The secondary selections live in
// the text interaction and are shared with its other parts.
void MouseSelection::click(ViewPoint at, bool extending) {
    const uint64_t o = text_.offset(at);
    dragGranularity = DragGranularity::character;
    dragOrigin.reset();
    if (extending) {
        // Only the head moves; the kept anchor is also the one a following character drag extends
        // from.
        text_.setSelection({text_.selection.anchor, o}, true);
        return;
    }
    text_.secondarySelections.clear();
    text_.setSelection({o, o}, true);
    notices_.tellSelectionChanged();
}

// Keeps the word as dragOrigin, so that a drag after it grows by whole words and always holds this
// one.
void MouseSelection::selectWord(ViewPoint at) {
    const ByteRange range = text_.boundaries().wordRange(text_.offset(at));
    text_.secondarySelections.clear();
    dragGranularity = DragGranularity::word;
    dragOrigin = range;
    text_.setSelection({range.lower, range.upper}, true);
    notices_.tellSelectionChanged();
}

namespace {

// The line under a point: its start and end (terminator included).
std::optional<ByteRange> lineUnderPoint(PaneGeometry& pane,
                                        const document::TavrinDocument& document, ViewPoint at) {
    const auto snap = document.snapshot();
    const auto& lines = snap.lines();
    const double lineHeight = pane.lineHeight();
    int64_t row = 0;
    // A point above the text falls on row 0. The row is capped before the cast because converting
    // a double outside the int64_t range is undefined. With a line height of 20, y = 45 gives row
    // 2.
    if (lineHeight > 0 && at.y > 0) {
        const double r = std::trunc(at.y / lineHeight);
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
    // A line without a known end runs to the end of the document.
    return ByteRange{*start, end ? *end : document.length()};
}

}  // namespace

void MouseSelection::selectLine(ViewPoint at) {
    auto pane = text_.geometry();
    if (!pane) return;
    auto range = lineUnderPoint(*pane, text_.document, at);
    // Without a line under the point, the selection and the drag state both stay untouched.
    if (!range) return;
    text_.secondarySelections.clear();
    dragGranularity = DragGranularity::line;
    dragOrigin = range;
    text_.setSelection({range->lower, range->upper}, true);
    notices_.tellSelectionChanged();
}

void MouseSelection::extendLineSelection(ViewPoint to) {
    auto pane = text_.geometry();
    if (!pane) return;
    auto range = lineUnderPoint(*pane, text_.document, to);
    if (!range) return;
    text_.secondarySelections.clear();
    dragGranularity = DragGranularity::line;
    // The head goes to the line's far side as seen from the anchor, so the whole line is covered.
    // With the anchor at 30, line {10, 20} puts the head at 10 and line {40, 50} puts it at 50; a
    // line starting right at the anchor is selected to its end.
    const uint64_t head = range->lower < text_.selection.anchor ? range->lower : range->upper;
    text_.setSelection({text_.selection.anchor, head}, true);
    notices_.tellSelectionChanged();
}

// A character drag moves just the head. Word and line drags rebuild both ends from dragOrigin and
// the unit under the pointer.
void MouseSelection::dragSelect(ViewPoint to) {
    const uint64_t o = text_.offset(to);
    if (dragGranularity == DragGranularity::character) {
        text_.setSelection({text_.selection.anchor, o}, true);
        return;
    }
    std::optional<ByteRange> unit;
    if (dragGranularity == DragGranularity::word) {
        unit = text_.boundaries().wordRange(o);
    } else {
        unit = text_.boundaries().lineRange(o);
    }
    if (!unit || !dragOrigin) return;
    Selection next;
    // The anchor changes sides so that the first unit stays selected. From origin {10, 15}, unit
    // {20, 24} gives anchor 10 and head 24, while unit {2, 6} gives anchor 15 and head 2.
    if (unit->lower >= dragOrigin->lower) {
        next = {dragOrigin->lower, std::max(dragOrigin->upper, unit->upper)};
    } else {
        next = {dragOrigin->upper, unit->lower};
    }
    text_.setSelection(next, true);
    notices_.tellSelectionChanged();
}

// Works as a toggle: a point on an existing secondary caret removes that caret, and a point on the
// main caret changes nothing.
void MouseSelection::addCursor(ViewPoint at) {
    const uint64_t o = text_.offset(at);
    for (auto it = text_.secondarySelections.begin(); it != text_.secondarySelections.end(); ++it) {
        if (it->isCaret() && it->head == o) {
            text_.secondarySelections.erase(it);
            notices_.tellSelectionChanged();
            return;
        }
    }
    if (text_.selection.isCaret() && text_.selection.head == o) return;
    // The cap includes the main selection, which is not in this list, hence the −1.
    if (static_cast<int64_t>(text_.secondarySelections.size()) >= TextInteraction::kCursorCap - 1) {
        notices_.tellCursorCapReached();
        return;
    }
    text_.secondarySelections.push_back({o, o});
    // Ordered by the lower end, since a selection made backwards has its head before its anchor.
    std::stable_sort(text_.secondarySelections.begin(), text_.secondarySelections.end(),
                     [](const Selection& a, const Selection& b) {
                         return std::min(a.anchor, a.head) < std::min(b.anchor, b.head);
                     });
    notices_.tellSelectionChanged();
}

// Without an anchor point the next extendColumnSelection starts afresh from the caret. The stamp
// can stay, as it is compared only when there is an anchor point.
void MouseSelection::forgetColumn() {
    columnAnchorPoint.reset();
    columnHeadPoint.reset();
}

// Enough travel on either axis will do; the vertical limit is a share of the line height and so
// scales with it.
bool MouseSelection::isColumnDrag(ViewPoint pressed, ViewPoint now) const {
    auto pane = text_.geometry();
    const double lineHeight = pane ? pane->lineHeight() : 0;
    return std::abs(now.x - pressed.x) >= kColumnDragMinimumX ||
           std::abs(now.y - pressed.y) >= kColumnDragMinimumRowShare * lineHeight;
}

void MouseSelection::setColumnSelection(ViewPoint from, ViewPoint to) {
    auto pane = text_.geometry();
    if (!pane) return;
    const double lineHeight = pane->lineHeight();
    if (lineHeight <= 0) return;
    columnAnchorPoint = from;
    columnHeadPoint = to;
    // The corners are pane positions, not byte offsets, so they fit only the same text at the same
    // line height.
    columnGeometryStamp = GeometryStamp{text_.document.contentVersion(), lineHeight};

    const auto lines = text_.boundaries().lineSnapshot();
    const int64_t lastRow = std::max<int64_t>(pane->rowCount(lines), 1) - 1;
    // Clamps to the existing rows, so a drag above or below the text ends on its first or last
    // row.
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
    // Rows are dropped at the head's end and the anchor row is kept. If the cap were 100, a drag
    // from row 500 up to row 0 would keep rows 401 to 500.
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
        // Aims at the middle of the row, away from the borders with its neighbours: row 3 at a
        // line height of 20 gives y = 70.
        const double y = lineHeight * (static_cast<double>(r) + 0.5);
        rows.push_back({text_.offset({from.x, y}), text_.offset({to.x, y})});
    }
    // The main selection is the one nearest the head. Rows are listed from the top, so that is the
    // first after an upward drag and the last otherwise.
    const int64_t primary = anchorRow > headRow ? 0 : static_cast<int64_t>(rows.size()) - 1;
    text_.setSelections(std::move(rows), primary);
}

// Moves the head corner by rows and columns and rebuilds the rectangle from both corners. False
// means there was no usable geometry or starting point, and the selection is unchanged.
bool MouseSelection::extendColumnSelection(int64_t rows, int64_t columns) {
    auto pane = text_.geometry();
    if (!pane) return false;
    const double lineHeight = pane->lineHeight();
    if (lineHeight <= 0) return false;
    const GeometryStamp stamp{text_.document.contentVersion(), lineHeight};
    ViewPoint anchor;
    ViewPoint head;
    // The stored corners are reused only while several selections exist and the stamp still
    // matches; otherwise both corners start at the main caret.
    if (columnAnchorPoint && !text_.secondarySelections.empty() && columnGeometryStamp == stamp) {
        if (!columnHeadPoint) return false;
        anchor = *columnAnchorPoint;
        head = *columnHeadPoint;
    } else {
        auto rect = text_.caretRect(text_.selection.head);
        if (!rect) return false;
        anchor = head = {rect->x, rect->y + rect->height / 2};
        columnAnchorPoint = anchor;
        columnHeadPoint = head;
        columnGeometryStamp = stamp;
    }
    const auto lines = text_.boundaries().lineSnapshot();
    // One unit less than the full height keeps the head inside the last row: 10 rows of 20 give
    // 199, which is row 9, where 200 would be row 10.
    const double maxY =
        lineHeight * static_cast<double>(std::max<int64_t>(pane->rowCount(lines), 1)) - 1.0;
    head.y = std::clamp(head.y + static_cast<double>(rows) * lineHeight, 0.0, std::max(0.0, maxY));
    // A column is one digit's width. There is no right-hand limit here, so the corner can move
    // past the end of short lines.
    head.x = std::max(0.0, head.x + static_cast<double>(columns) * pane->digitWidth());
    columnHeadPoint = head;
    setColumnSelection(anchor, head);
    return true;
}

}  // namespace tavrin::editor
