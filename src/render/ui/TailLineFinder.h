#pragma once
// While the index builds, finds for a frame the last lines of the text that
// its rows past the lines counted so far show (numbered from the estimated
// end), by reading back from the text's end into the renderer's TailLines,
// and hands them to the frame. Main thread only.

#include "render/RowGeometry.h"

namespace tavrin::render {

class TailLines;
class ViewportRenderer;
struct RenderFrame;

class TailLineFinder {
public:
    TailLineFinder(const ViewportRenderer& renderer, TailLines& tailLines);
    TailLineFinder(const TailLineFinder&) = delete;
    TailLineFinder& operator=(const TailLineFinder&) = delete;

    // For the unwrapped rows of `rows` in view.
    void find(RenderFrame& frame, RowRange rows);
    // For a wrapped frame of `rows` (padded: `padded`), before its walk
    // (which lays the lines found out in rows of their own).
    void findWrapped(RenderFrame& frame, RowRange rows, RowRange padded);

private:
    // Whether the frame may show lines found from the end: the index is
    // still counting and no projection is set (a projection shows only
    // lines the index counted). Sets the lines the rows number; forgets the
    // lines found when not.
    bool mayShowTail(RenderFrame& frame);
    // Finds the lines from `first` to the last for the frame, unless the
    // frame is too far from the end to show any of them.
    void findFrom(RenderFrame& frame, int64_t first);
    // Lines were found for the frame: the caret's line may be one of them.
    void noteCaretLine(RenderFrame& frame) const;

    const ViewportRenderer& renderer_;
    TailLines& tailLines_;
};

}  // namespace tavrin::render
