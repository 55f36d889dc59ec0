/*
 * Maps between document lines and visible rows when folds hide lines, optionally on top of a
 * filter that already hides some. The constructor turns the folds into clipped intervals plus
 * running totals of the lines they hide, and the lookups binary-search these instead of walking
 * lines. Counting goes through shownBefore(), which answers from the filter's bits or, without a
 * filter, from plain line numbers, so the same arithmetic serves both cases. Lines and rows both
 * count from zero.
 */
#include "render/FoldProjection.h"

#include <algorithm>

namespace tavrin::render {

FoldProjection::FoldProjection(FoldSet folds, VisibilitySnapshot innerBits, int64_t totalLineCount)
    : folds_(std::move(folds)), inner_(std::move(innerBits)) {
    // With a filter its own line count wins and the argument is ignored, so the bits and the
    // intervals cover the same range.
    totalLineCount_ = inner_ ? inner_->lineCount() : std::max<int64_t>(totalLineCount, 0);
    for (LineInterval interval : folds_.hiddenIntervals()) {
        interval.start = std::max<int64_t>(interval.start, 0);
        interval.end = std::min(interval.end, totalLineCount_ - 1);
        // Drops an interval that lies wholly outside the document; in an empty document the last
        // line is -1, so all of them go.
        if (interval.start > interval.end) continue;
        intervals_.push_back(interval);
    }
    hiddenPrefix_.reserve(intervals_.size());
    int64_t running = 0;
    for (const LineInterval& interval : intervals_) {
        // Counts only lines the filter shows, so a line hidden by both filter and fold is
        // subtracted once. hiddenPrefix_[k] is the total for intervals 0 to k.
        running += shownIn(interval.start, interval.end);
        hiddenPrefix_.push_back(running);
    }
    const int64_t shown = inner_ ? inner_->visibleCount() : totalLineCount_;
    visibleLineCount_ = shown - running;
}

std::shared_ptr<const FoldProjection> FoldProjection::make(FoldSet folds,
                                                           const search::FilterProjection* inner,
                                                           int64_t totalLineCount) {
    VisibilitySnapshot bits = inner ? inner->bitset().snapshot() : nullptr;
    return std::make_shared<const FoldProjection>(std::move(folds), std::move(bits),
                                                  totalLineCount);
}

int64_t FoldProjection::shownBefore(int64_t line) const {
    if (inner_) return inner_->visibleCount(line);
    return std::clamp<int64_t>(line, 0, totalLineCount_);
}

int64_t FoldProjection::shownIn(int64_t from, int64_t to) const {
    if (to < from) return 0;
    return shownBefore(to + 1) - shownBefore(from);
}

// Returns the index of the interval containing the line, or -1. The search relies on intervals_
// being in ascending order without overlaps.
int64_t FoldProjection::intervalHolding(int64_t line) const {
    // The last interval starting at or before the line.
    const auto it = std::upper_bound(
        intervals_.begin(), intervals_.end(), line,
        [](int64_t value, const LineInterval& interval) { return value < interval.start; });
    if (it == intervals_.begin()) return -1;
    const auto k = static_cast<int64_t>(it - intervals_.begin()) - 1;
    return intervals_[static_cast<size_t>(k)].end >= line ? k : -1;
}

int64_t FoldProjection::hiddenCount(int64_t before) const {
    // The last interval starting below the line.
    const auto it = std::lower_bound(
        intervals_.begin(), intervals_.end(), before,
        [](const LineInterval& interval, int64_t value) { return interval.start < value; });
    if (it == intervals_.begin()) return 0;
    const auto k = static_cast<size_t>(it - intervals_.begin()) - 1;
    const int64_t earlier = k == 0 ? 0 : hiddenPrefix_[k - 1];
    const LineInterval& interval = intervals_[k];
    return earlier + shownIn(interval.start, std::min(interval.end, before - 1));
}

bool FoldProjection::isVisible(int64_t line) const {
    if (line < 0 || line >= totalLineCount_) return false;
    if (inner_ && !inner_->isVisible(line)) return false;
    return !folds_.hides(line);
}

std::optional<int64_t> FoldProjection::visibleRow(int64_t forLine) const {
    if (!isVisible(forLine)) return std::nullopt;
    // The row is the number of visible lines above: those the filter shows, less those among them
    // that folds hide.
    return shownBefore(forLine) - hiddenCount(forLine);
}

std::optional<int64_t> FoldProjection::line(int64_t forVisibleRow) const {
    const int64_t r = forVisibleRow;
    if (r < 0 || r >= visibleLineCount_) return std::nullopt;
    // Visible lines come in the gaps between hidden intervals. Visible lines
    // before interval k: shown before its start less the lines hidden by
    // the intervals before it. Find the first interval with more visible
    // lines before it than r: the row lies in the gap in front of it (or
    // after the last interval).
    size_t lo = 0;
    size_t hi = intervals_.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int64_t hiddenEarlier = mid == 0 ? 0 : hiddenPrefix_[mid - 1];
        const int64_t visibleBefore = shownBefore(intervals_[mid].start) - hiddenEarlier;
        if (visibleBefore > r) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const int64_t hiddenEarlier = lo == 0 ? 0 : hiddenPrefix_[lo - 1];
    // Adding back the fold-hidden lines gives an index among the lines the filter shows, which is
    // a line number only when there is no filter.
    const int64_t shownIndex = r + hiddenEarlier;
    std::optional<int64_t> line;
    if (inner_) {
        line = inner_->line(shownIndex);
    } else {
        line = shownIndex;
    }
    if (!line || *line >= totalLineCount_ || !isVisible(*line)) return std::nullopt;
    return line;
}

std::optional<int64_t> FoldProjection::nextVisibleLine(int64_t atOrAfter) const {
    int64_t l = std::max<int64_t>(atOrAfter, 0);
    if (l >= totalLineCount_) return std::nullopt;
    // Filter and folds take turns: the line after a fold may be filtered out, and the next
    // filtered line may sit in another fold. Each jump past an interval moves forward, so the loop
    // ends.
    while (true) {
        if (inner_) {
            const auto next = inner_->nextVisibleLine(l);
            if (!next) return std::nullopt;
            l = *next;
        }
        const int64_t k = intervalHolding(l);
        if (k < 0) {
            if (l >= totalLineCount_) return std::nullopt;
            return l;
        }
        l = intervals_[static_cast<size_t>(k)].end + 1;
        if (l >= totalLineCount_) return std::nullopt;
    }
}

std::optional<int64_t> FoldProjection::previousVisibleLine(int64_t atOrBefore) const {
    // A start beyond the end begins at the last line; an empty document gives -1 and no result.
    int64_t l = std::min(atOrBefore, totalLineCount_ - 1);
    if (l < 0) return std::nullopt;
    while (true) {
        if (inner_) {
            const auto previous = inner_->previousVisibleLine(l);
            if (!previous) return std::nullopt;
            l = *previous;
        }
        const int64_t k = intervalHolding(l);
        if (k < 0) return l;
        // Mirrors nextVisibleLine(): steps to the line before the fold and asks the filter again,
        // until a line passes both or the top is passed.
        l = intervals_[static_cast<size_t>(k)].start - 1;
        if (l < 0) return std::nullopt;
    }
}

std::optional<int64_t> FilterSnapshotProjection::visibleRow(int64_t forLine) const {
    if (!bits_->isVisible(forLine)) return std::nullopt;
    // visibleCount() leaves out the line itself, so the first visible line gets row 0.
    return bits_->visibleCount(forLine);
}

std::shared_ptr<const storage::LineProjection> captureProjection(
    const std::shared_ptr<const FoldProjection>& folds, const search::FilterProjection* filter) {
    // The fold projection already carries the filter bits it was made with, so the filter argument
    // is not consulted here. After a filter change the folds have to be projected anew to show it.
    if (folds) return folds;
    if (filter)
        return std::make_shared<const FilterSnapshotProjection>(filter->bitset().snapshot());
    return nullptr;
}

}  // namespace tavrin::render
