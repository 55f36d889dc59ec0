#pragma once
// The line diff engine: two sequences of 64-bit line hashes in, the changed
// hunks and the side-by-side row layout out. It never sees text: two lines
// are equal exactly when their hashes are. Pure value code, any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::compare {

// One hunk in 0-based line indices: the leftCount left lines from leftStart
// correspond to the rightCount right lines from rightStart. At least one
// count is non-zero. A pure insertion's leftStart is the left line before
// which the right lines stand (it may equal the left line count); likewise a
// pure deletion's rightStart.
struct DiffChange {
    int64_t leftStart = 0;
    int64_t leftCount = 0;
    int64_t rightStart = 0;
    int64_t rightCount = 0;

    bool operator==(const DiffChange&) const = default;
};

struct DiffResult {
    // Ascending on both sides, never overlapping.
    std::vector<DiffChange> changes;
    // The edit budget was exceeded: the differing middle is one hunk.
    bool capped = false;

    bool operator==(const DiffResult&) const = default;
};

namespace Diff {

// The budget the comparison passes: at most this many lines deleted plus
// inserted in the differing middle are searched for.
inline constexpr int64_t kMaxEdits = 2000;

// Trims the common prefix and suffix, diffs the middle with myers() and
// falls back to one capped hunk over the whole middle when the budget is
// exceeded. Hunks are in whole-sequence indices.
DiffResult lines(const std::vector<uint64_t>& left, const std::vector<uint64_t>& right,
                 int64_t maxEdits = kMaxEdits);

// The greedy shortest-edit-script search (O((n + m) · D)), bounded by
// min(n + m, maxEdits) edits; absent when more would be needed. Where a
// deletion and an insertion are equally far, the deletion is taken first.
// maxEdits is at least 1.
std::optional<std::vector<DiffChange>> myers(const uint64_t* left, int64_t leftCount,
                                             const uint64_t* right, int64_t rightCount,
                                             int64_t maxEdits);
inline std::optional<std::vector<DiffChange>> myers(const std::vector<uint64_t>& left,
                                                    const std::vector<uint64_t>& right,
                                                    int64_t maxEdits) {
    return myers(left.data(), static_cast<int64_t>(left.size()), right.data(),
                 static_cast<int64_t>(right.size()), maxEdits);
}

}  // namespace Diff

// A half-open range of row indices.
struct RowRange {
    int64_t lower = 0;
    int64_t upper = 0;

    bool operator==(const RowRange&) const = default;
    int64_t count() const { return upper > lower ? upper - lower : 0; }
};

// A closed range of line indices of one side (lo...hi).
struct LineSpan {
    int64_t lo = 0;
    int64_t hi = 0;

    bool operator==(const LineSpan&) const = default;
    int64_t count() const { return hi - lo + 1; }
};

// The lines of both sides that a run of rows holds; a side is absent when
// every row is padding on it.
struct BlockSpans {
    std::optional<LineSpan> left;
    std::optional<LineSpan> right;

    bool operator==(const BlockSpans&) const = default;
};

// The side-by-side rows. Every left and every right line stands in exactly
// one row, in increasing order down the rows; an unchanged row holds one line
// of each side; a changed row belongs to a hunk and pads the shorter side of
// the hunk with -1 at the hunk's end. `blocks` holds the rows of each hunk,
// ascending and disjoint: the unit the window navigates, highlights and
// copies.
//
// The rows are not stored one by one: between two hunks every row is an
// unchanged pair, so the layout keeps one record per hunk and answers for a
// row by a binary search. Memory follows the number of hunks, not of lines
// (a side can hold a hundred million short lines).
class DiffAlignment {
public:
    DiffAlignment() = default;
    // Builds the rows from the whole left and right line counts and the
    // hunks of a DiffResult, in order.
    DiffAlignment(int64_t leftCount, int64_t rightCount, const std::vector<DiffChange>& changes);

    int64_t rowCount() const { return rowCount_; }
    // The line a row holds on each side, or -1 for padding (and for a row
    // out of range).
    int64_t leftLine(int64_t row) const;
    int64_t rightLine(int64_t row) const;
    // The row belongs to a hunk.
    bool isChanged(int64_t row) const;
    const std::vector<RowRange>& blocks() const { return blocks_; }
    // The block holding a row, or absent for an unchanged row.
    std::optional<size_t> blockContaining(int64_t row) const;

    // The smallest to largest line each side holds in rows lower..<upper
    // (clamped to the rows); both absent for an empty range.
    BlockSpans lineSpans(RowRange rows) const;

    bool operator==(const DiffAlignment&) const = default;

private:
    struct Segment {
        int64_t rowStart = 0;  // the block's first row
        int64_t leftStart = 0;
        int64_t leftCount = 0;
        int64_t rightStart = 0;
        int64_t rightCount = 0;
        bool operator==(const Segment&) const = default;
    };
    // The last hunk starting at or before a row, or -1.
    int64_t segmentAtOrBefore(int64_t row) const;
    std::pair<int64_t, int64_t> linesAt(int64_t row) const;

    std::vector<Segment> segments_;
    std::vector<RowRange> blocks_;
    int64_t rowCount_ = 0;
};

}  // namespace tavrin::compare
