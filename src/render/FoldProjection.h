#pragma once
// Lines as a pane shows them through folds and, underneath, a line filter.
//
// A FoldProjection never changes after construction. The filter it combines
// with is read through an immutable snapshot of the filter's bits taken when
// the projection is made (on the main thread), never through the live
// bitset: the filter controller splices that bitset after every edit, while
// a background wrap-map build may still be reading this projection. The
// window makes a new projection after each change of folds, filter or line
// count. No Qt.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "render/FoldSet.h"
#include "search/FilterProjection.h"
#include "storage/LineProjection.h"
#include "storage/LineVisibilityBitset.h"

namespace tavrin::render {

using VisibilitySnapshot = std::shared_ptr<const storage::VisibilityBits>;

class FoldProjection final : public storage::LineProjection {
public:
    // Folds over the lines of `innerBits` (a snapshot of a filter's bits;
    // null for no filter). Without a filter the projection covers
    // `totalLineCount` lines; with one, the bits' line count.
    FoldProjection(FoldSet folds, VisibilitySnapshot innerBits, int64_t totalLineCount);

    // Folds over a filter projection (null for none), taking the snapshot of
    // its bits now. Main thread.
    static std::shared_ptr<const FoldProjection> make(FoldSet folds,
                                                      const search::FilterProjection* inner,
                                                      int64_t totalLineCount);

    const FoldSet& folds() const { return folds_; }
    const VisibilitySnapshot& innerBits() const { return inner_; }
    int64_t totalLineCount() const { return totalLineCount_; }
    const std::vector<LineInterval>& intervals() const { return intervals_; }
    const std::vector<int64_t>& hiddenPrefix() const { return hiddenPrefix_; }

    // Lines hidden by folds (and shown by the filter) before a line.
    int64_t hiddenCount(int64_t before) const;

    int64_t visibleLineCount() const override { return visibleLineCount_; }
    bool isVisible(int64_t line) const override;
    std::optional<int64_t> visibleRow(int64_t forLine) const override;
    std::optional<int64_t> line(int64_t forVisibleRow) const override;
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const override;
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const override;

private:
    // Lines the filter shows in [from, to] (all lines without a filter).
    int64_t shownIn(int64_t from, int64_t to) const;
    int64_t shownBefore(int64_t line) const;
    // The interval holding a line, or -1.
    int64_t intervalHolding(int64_t line) const;

    const FoldSet folds_;
    const VisibilitySnapshot inner_;
    int64_t totalLineCount_ = 0;
    int64_t visibleLineCount_ = 0;
    std::vector<LineInterval> intervals_;
    std::vector<int64_t> hiddenPrefix_;
};

// A filter's lines as of one moment: a LineProjection over an immutable
// snapshot of the filter's bits, safe to read on any thread.
class FilterSnapshotProjection final : public storage::LineProjection {
public:
    explicit FilterSnapshotProjection(VisibilitySnapshot bits) : bits_(std::move(bits)) {}
    int64_t visibleLineCount() const override { return bits_->visibleCount(); }
    bool isVisible(int64_t line) const override { return bits_->isVisible(line); }
    std::optional<int64_t> visibleRow(int64_t forLine) const override;
    std::optional<int64_t> line(int64_t forVisibleRow) const override {
        return bits_->line(forVisibleRow);
    }
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const override {
        return bits_->nextVisibleLine(atOrAfter);
    }
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const override {
        return bits_->previousVisibleLine(atOrBefore);
    }

private:
    VisibilitySnapshot bits_;
};

// The projection in force (the folds when present, else the filter, else
// none) in a form a background job may keep and read on any thread: fold
// projections are immutable already; a filter is captured as a snapshot of
// its bits. Taken on the main thread.
std::shared_ptr<const storage::LineProjection> captureProjection(
    const std::shared_ptr<const FoldProjection>& folds, const search::FilterProjection* filter);

}  // namespace tavrin::render
