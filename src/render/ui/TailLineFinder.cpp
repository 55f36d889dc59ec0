#include "render/ui/TailLineFinder.h"

#include <algorithm>
#include <cmath>

#include "render/TailLines.h"
#include "render/ui/RenderFrame.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

TailLineFinder::TailLineFinder(const ViewportRenderer& renderer, TailLines& tailLines)
    : renderer_(renderer), tailLines_(tailLines) {}

void TailLineFinder::find(RenderFrame& frame, RowRange rows) {
    const auto& lines = frame.lines();
    // Unwrapped rows without a projection are lines one to one (a
    // projection shows only lines the index counted).
    if (lines.isComplete || renderer_.projection()) {
        tailLines_.clear();
        return;
    }
    frame.displayLines = renderer_.rowLineTotal(lines);
    // From the first row in view past the counted lines down to the last.
    const auto top = static_cast<int64_t>(std::floor(frame.visible.minY() / renderer_.lineHeight));
    const int64_t first = std::max({top, rows.lower, frame.lineCount});
    if (first >= std::min(rows.upper, frame.displayLines)) return;
    const int64_t wanted = frame.displayLines - first;
    // A view far from the end shows none of the lines found from it.
    if (wanted > TailLines::kMaxLines) return;
    tailLines_.update(lines, frame.pieces(), wanted);
    frame.tail = &tailLines_;
    noteCaretLine(frame);
}

void TailLineFinder::findWrapped(RenderFrame& frame, RowRange rows, RowRange padded) {
    const auto& lines = frame.lines();
    // Without a projection, visible lines are lines (a projection shows
    // only lines the index counted).
    if (lines.isComplete || renderer_.projection()) {
        tailLines_.clear();
        return;
    }
    frame.displayLines = renderer_.rowLineTotal(lines);
    if (frame.lineCount >= frame.displayLines || rows.empty()) return;
    // The frame's first line as the map places its first row; a frame that
    // reaches the end may start higher up, its rows counted up from the last
    // line: no more lines than rows lie between its first row and the end.
    const int64_t lineRows = renderer_.lineRowCount(lines);
    int64_t first = renderer_.wrap->wrapMap->line(rows.lower).visibleLine;
    if (padded.upper >= lineRows)
        first = std::min(first, frame.displayLines - (lineRows - rows.lower));
    first = std::max(first, frame.lineCount);
    if (first >= frame.displayLines) return;
    const int64_t wanted = frame.displayLines - first;
    // A view far from the end shows none of the lines found from it.
    if (wanted > TailLines::kMaxLines) return;
    tailLines_.update(lines, frame.pieces(), wanted);
    frame.tail = &tailLines_;
    noteCaretLine(frame);
}

void TailLineFinder::noteCaretLine(RenderFrame& frame) const {
    const auto& selection = renderer_.selection;
    if (!frame.tail || !selection.isCaret()) return;
    if (const auto found =
            frame.tail->lineAt(selection.head, frame.displayLines, frame.lines(), frame.pieces()))
        frame.caretLine = found->line;
}

}  // namespace tavrin::render
