#include "render/ui/TailLineFinder.h"

#include <algorithm>
#include <cmath>

#include "render/TailLines.h"
#include "render/ui/RenderFrame.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

TailLineFinder::TailLineFinder(const ViewportRenderer& renderer, TailLines& tailLines)
    : renderer_(renderer), tailLines_(tailLines) {}

bool TailLineFinder::mayShowTail(RenderFrame& frame) {
    const auto& lines = frame.lines();
    if (lines.isComplete || renderer_.projection()) {
        tailLines_.clear();
        return false;
    }
    frame.displayLines = renderer_.rowLineTotal(lines);
    return true;
}

void TailLineFinder::findFrom(RenderFrame& frame, int64_t first) {
    if (first >= frame.displayLines) return;
    const int64_t wanted = frame.displayLines - first;
    // A view far from the end shows none of the lines found from it.
    if (wanted > TailLines::kMaxLines) return;
    tailLines_.update(frame.lines(), frame.pieces(), wanted);
    frame.tail = &tailLines_;
    noteCaretLine(frame);
}

void TailLineFinder::find(RenderFrame& frame, RowRange rows) {
    // Unwrapped rows are lines one to one.
    if (!mayShowTail(frame)) return;
    // From the first row in view past the counted lines down to the last.
    const auto top = static_cast<int64_t>(std::floor(frame.visible.minY() / renderer_.lineHeight));
    const int64_t first = std::max({top, rows.lower, frame.lineCount});
    if (first >= rows.upper) return;
    findFrom(frame, first);
}

void TailLineFinder::findWrapped(RenderFrame& frame, RowRange rows, RowRange padded) {
    // Visible lines are lines.
    if (!mayShowTail(frame)) return;
    if (frame.lineCount >= frame.displayLines || rows.empty()) return;
    // The frame's first line as the map places its first row; a frame that
    // reaches the end may start higher up, its rows counted up from the last
    // line: no more lines than rows lie between its first row and the end.
    const int64_t lineRows = renderer_.lineRowCount(frame.lines());
    int64_t first = renderer_.wrap->wrapMap->line(rows.lower).visibleLine;
    if (padded.upper >= lineRows)
        first = std::min(first, frame.displayLines - (lineRows - rows.lower));
    findFrom(frame, std::max(first, frame.lineCount));
}

void TailLineFinder::noteCaretLine(RenderFrame& frame) const {
    const auto& selection = renderer_.selection;
    if (!frame.tail || !selection.isCaret()) return;
    if (const auto found =
            frame.tail->lineAt(selection.head, frame.displayLines, frame.lines(), frame.pieces()))
        frame.caretLine = found->line;
}

}  // namespace tavrin::render
