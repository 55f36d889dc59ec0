#pragma once
// The folds of one document: ranges whose anchor line stays visible while
// the lines after it up to the range's end are hidden. Kept sorted by
// anchor with unique anchors, every range non-empty and any two ranges
// either disjoint or nested, with a running maximum of ends so that "is
// this line hidden" is one binary search. A value; the window keeps one per
// document on the main thread, and the document moves its folds with every
// edit. No Qt.

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/FoldRange.h"

namespace tavrin::render {

// A closed range of lines [start, end].
struct LineInterval {
    int64_t start = 0;
    int64_t end = 0;
    int64_t count() const { return end - start + 1; }
    bool operator==(const LineInterval&) const = default;
};

class FoldSet {
public:
    FoldSet() = default;

    const std::vector<storage::FoldRange>& folds() const { return folds_; }
    // Entry i: the largest end among folds 0 to i.
    const std::vector<int64_t>& maxEndPrefix() const { return maxEndPrefix_; }
    bool empty() const { return folds_.empty(); }
    size_t size() const { return folds_.size(); }

    // Inserts a fold unless it is empty, shares its anchor with a fold, or
    // crosses one (starts inside it and ends after it, or the reverse).
    bool add(const storage::FoldRange& fold);
    // Whether some fold hides the line (anchor < line <= end).
    bool hides(int64_t line) const;
    // The index of the outermost fold containing the line (anchor <= line
    // <= end; the largest end, the earliest on equal ends), or absent.
    std::optional<size_t> outermostFold(int64_t containing) const;
    // Removes the fold at an index (ignored out of range).
    void remove(size_t index);

    // Merges detected candidates: existing folds stay unless a longer
    // candidate with the same anchor replaces them; candidates that would
    // cross an accepted fold are dropped.
    void merge(const std::vector<storage::FoldRange>& candidates);

    // Replaces every fold by the candidates (sorted by anchor), taken in
    // order: empty ranges, repeated anchors and ranges that would cross an
    // accepted one are skipped. Linear in the candidates.
    void replaceAll(const std::vector<storage::FoldRange>& candidates);

    void rebuildMaxEndPrefix();
    // The hidden lines as merged intervals, sorted, disjoint and not adjacent.
    std::vector<LineInterval> hiddenIntervals() const;

    bool operator==(const FoldSet& other) const {
        return folds_ == other.folds_ && maxEndPrefix_ == other.maxEndPrefix_;
    }

private:
    std::vector<storage::FoldRange> folds_;
    std::vector<int64_t> maxEndPrefix_;
};

}  // namespace tavrin::render
