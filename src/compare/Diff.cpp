#include "compare/Diff.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

namespace tavrin::compare {

namespace Diff {

namespace {

// Hunks from ascending lists of deleted left and inserted right lines: runs
// that start at the same aligned position form one hunk (a replacement), runs
// separated by an unchanged line form separate hunks.
std::vector<DiffChange> formHunks(const std::vector<int64_t>& deleted,
                                  const std::vector<int64_t>& inserted) {
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    std::vector<DiffChange> hunks;
    size_t di = 0, ii = 0;
    int64_t a = 0, b = 0;
    while (di < deleted.size() || ii < inserted.size()) {
        const int64_t nextDel = di < deleted.size() ? deleted[di] : kNone;
        const int64_t nextIns = ii < inserted.size() ? inserted[ii] : kNone;
        const int64_t common = std::min(nextDel - a, nextIns - b);
        DiffChange hunk;
        hunk.leftStart = a + common;
        hunk.rightStart = b + common;
        while (di < deleted.size() && deleted[di] == hunk.leftStart + hunk.leftCount) {
            ++hunk.leftCount;
            ++di;
        }
        while (ii < inserted.size() && inserted[ii] == hunk.rightStart + hunk.rightCount) {
            ++hunk.rightCount;
            ++ii;
        }
        hunks.push_back(hunk);
        a = hunk.leftStart + hunk.leftCount;
        b = hunk.rightStart + hunk.rightCount;
    }
    return hunks;
}

}  // namespace

namespace {

// The furthest x reached on diagonal k with d edits, V_d[k], for the cells
// 0 <= d <= bound, k = -d, -d + 2, ..., d, and the search that fills them.
//
// The search computes exactly the values of the pass-by-pass greedy search
// (pass d sets V_d[k] from V_{d-1}[k - 1] and V_{d-1}[k + 1]), but not pass by
// pass: a pass runs over every diagonal, and with many differences its cells
// lie near as many different places of the sequences (the cell of diagonal k
// in pass d stands near where the paths of d - |k| edits end), so that each
// cell read hashes far from the last and waited for memory. Cells with the
// same t = d - |k| lie near one place. So the cells are visited by t, each t
// along its two chains (k >= 0 and k <= 0, meeting at k = 0 where d = t):
// a cell of the chain t needs its neighbour on the chain (same t, d - 1) and
// the cell of the chain t - 2 at d - 1, both known by then. Passes are taken
// in bands of doubling depth, the chains of each t in a band before the next
// band, so that a search that ends after a few edits does not first walk
// every chain down to the budget.
class FurthestReaching {
public:
    FurthestReaching(const uint64_t* left, int64_t n, const uint64_t* right, int64_t m,
                     int64_t bound)
        : left_(left), right_(right), n_(n), m_(m), bound_(bound) {
        // Chain t (even) holds d = t ... bound on each side.
        offsets_.reserve(static_cast<size_t>(bound / 2 + 1));
        size_t total = 0;
        for (int64_t t = 0; t <= bound; t += 2) {
            offsets_.push_back(total);
            total += 2 * static_cast<size_t>(bound - t + 1);
        }
        cells_ = std::make_unique_for_overwrite<int32_t[]>(total);
    }

    // The fewest edits that reach the end, or absent past the bound.
    std::optional<int64_t> search() {
        int64_t best = std::numeric_limits<int64_t>::max();  // the fewest edits found so far
        constexpr int64_t kFirstBand = 32;
        for (int64_t lower = 0, upper = std::min(bound_ + 1, kFirstBand); lower <= bound_;
             lower = upper, upper = std::min(bound_ + 1, upper * 2)) {
            for (int64_t t = 0; t < upper && t < best; t += 2) {
                const int64_t stop = std::min(upper, best);
                for (int64_t d = std::max(t, lower); d < stop; ++d) {
                    if (fill(t, d)) best = std::min(best, d);
                }
            }
            if (best < upper) return best;
        }
        return std::nullopt;
    }

    // V_d[k]; the cell was filled.
    int64_t at(int64_t d, int64_t k) const { return *cell(d - (k < 0 ? -k : k), d, k < 0); }

private:
    int32_t* cell(int64_t t, int64_t d, bool minus) const {
        const size_t length = static_cast<size_t>(bound_ - t + 1);
        return cells_.get() + offsets_[static_cast<size_t>(t / 2)] + (minus ? length : 0) +
               static_cast<size_t>(d - t);
    }

    // Fills the cells of chain t at depth d (k = 0 when d = t, else k and
    // -k with k = d - t); true when one reaches the end.
    bool fill(int64_t t, int64_t d) {
        if (d == t) {
            // k = 0: from the start, or the nearer of the two neighbours.
            int64_t x = 0;
            if (d > 0) {
                const int64_t below = at(d - 1, -1), above = at(d - 1, 1);
                x = below < above ? above : below + 1;
            }
            return store(t, d, 0, x);
        }
        const int64_t k = d - t;
        int64_t x;
        // Diagonal k > 0; at k = d only a step right from k - 1.
        if (t == 0) {
            x = at(d - 1, k - 1) + 1;
        } else {
            const int64_t low = at(d - 1, k - 1), high = at(d - 1, k + 1);
            x = low < high ? high : low + 1;
        }
        const bool reachedPlus = store(t, d, k, x);
        // Diagonal -k; at -k = -d only a step down from -k + 1.
        if (t == 0) {
            x = at(d - 1, -k + 1);
        } else {
            const int64_t low = at(d - 1, -k - 1), high = at(d - 1, -k + 1);
            x = low < high ? high : low + 1;
        }
        return store(t, d, -k, x) || reachedPlus;
    }

    // Follows the diagonal from x and keeps the furthest x; true at the end.
    bool store(int64_t t, int64_t d, int64_t k, int64_t x) {
        int64_t y = x - k;
        while (x < n_ && y < m_ && left_[x] == right_[y]) {
            ++x;
            ++y;
        }
        if (k >= 0) *cell(t, d, false) = static_cast<int32_t>(x);
        if (k <= 0) *cell(t, d, true) = static_cast<int32_t>(x);
        return x >= n_ && y >= m_;
    }

    const uint64_t* left_;
    const uint64_t* right_;
    const int64_t n_, m_, bound_;
    std::vector<size_t> offsets_;
    std::unique_ptr<int32_t[]> cells_;
};

}  // namespace

std::optional<std::vector<DiffChange>> myers(const uint64_t* left, int64_t n, const uint64_t* right,
                                             int64_t m, int64_t maxEdits) {
    if (n == 0) {
        if (m == 0) return std::vector<DiffChange>{};
        return std::vector<DiffChange>{{0, 0, 0, m}};
    }
    if (m == 0) return std::vector<DiffChange>{{0, n, 0, 0}};

    const int64_t bound = std::max<int64_t>(1, std::min(n + m, maxEdits));
    FurthestReaching furthest(left, n, right, m, bound);
    const auto finalD = furthest.search();
    if (!finalD) return std::nullopt;

    std::vector<int64_t> deleted, inserted;
    int64_t x = n, y = m;
    for (int64_t d = *finalD; d >= 1; --d) {
        // The furthest points of pass d - 1 decide the step, as in the
        // search.
        const int64_t k = x - y;
        int64_t prevK;
        if (k == -d)
            prevK = k + 1;
        else if (k == d)
            prevK = k - 1;
        else if (furthest.at(d - 1, k - 1) < furthest.at(d - 1, k + 1))
            prevK = k + 1;
        else
            prevK = k - 1;
        const int64_t prevX = furthest.at(d - 1, prevK);
        const int64_t prevY = prevX - prevK;
        while (x > prevX && y > prevY) {
            --x;
            --y;
        }
        if (x == prevX)
            inserted.push_back(prevY);
        else
            deleted.push_back(prevX);
        x = prevX;
        y = prevY;
    }
    std::reverse(deleted.begin(), deleted.end());
    std::reverse(inserted.begin(), inserted.end());
    return formHunks(deleted, inserted);
}

DiffResult lines(const std::vector<uint64_t>& left, const std::vector<uint64_t>& right,
                 int64_t maxEdits) {
    const auto leftCount = static_cast<int64_t>(left.size());
    const auto rightCount = static_cast<int64_t>(right.size());
    int64_t p = 0;
    while (p < leftCount && p < rightCount &&
           left[static_cast<size_t>(p)] == right[static_cast<size_t>(p)])
        ++p;
    int64_t s = 0;
    while (p < leftCount - s && p < rightCount - s &&
           left[static_cast<size_t>(leftCount - 1 - s)] ==
               right[static_cast<size_t>(rightCount - 1 - s)])
        ++s;
    const int64_t leftMiddle = leftCount - s - p;
    const int64_t rightMiddle = rightCount - s - p;
    if (leftMiddle == 0 && rightMiddle == 0) return {};

    auto found = myers(left.data() + p, leftMiddle, right.data() + p, rightMiddle, maxEdits);
    if (!found) return {{{p, leftMiddle, p, rightMiddle}}, true};
    for (auto& change : *found) {
        change.leftStart += p;
        change.rightStart += p;
    }
    return {std::move(*found), false};
}

}  // namespace Diff

DiffAlignment::DiffAlignment(int64_t leftCount, int64_t rightCount,
                             const std::vector<DiffChange>& changes) {
    int64_t li = 0, ri = 0, rows = 0;
    segments_.reserve(changes.size());
    blocks_.reserve(changes.size());
    for (const auto& change : changes) {
        rows += std::max<int64_t>(0, std::min(change.leftStart - li, change.rightStart - ri));
        const int64_t height = std::max(change.leftCount, change.rightCount);
        li = change.leftStart + change.leftCount;
        ri = change.rightStart + change.rightCount;
        if (height <= 0) continue;
        segments_.push_back(
            {rows, change.leftStart, change.leftCount, change.rightStart, change.rightCount});
        blocks_.push_back({rows, rows + height});
        rows += height;
    }
    rows += std::max<int64_t>(0, std::min(leftCount - li, rightCount - ri));
    rowCount_ = rows;
}

int64_t DiffAlignment::segmentAtOrBefore(int64_t row) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), row,
                               [](int64_t r, const Segment& s) { return r < s.rowStart; });
    return static_cast<int64_t>(it - segments_.begin()) - 1;
}

std::pair<int64_t, int64_t> DiffAlignment::linesAt(int64_t row) const {
    if (row < 0 || row >= rowCount_) return {-1, -1};
    const int64_t index = segmentAtOrBefore(row);
    if (index < 0) return {row, row};
    const Segment& s = segments_[static_cast<size_t>(index)];
    const int64_t i = row - s.rowStart;
    const int64_t height = std::max(s.leftCount, s.rightCount);
    if (i < height)
        return {i < s.leftCount ? s.leftStart + i : -1, i < s.rightCount ? s.rightStart + i : -1};
    const int64_t after = i - height;
    return {s.leftStart + s.leftCount + after, s.rightStart + s.rightCount + after};
}

int64_t DiffAlignment::leftLine(int64_t row) const {
    return linesAt(row).first;
}
int64_t DiffAlignment::rightLine(int64_t row) const {
    return linesAt(row).second;
}

std::optional<size_t> DiffAlignment::blockContaining(int64_t row) const {
    if (row < 0 || row >= rowCount_) return std::nullopt;
    const int64_t index = segmentAtOrBefore(row);
    if (index < 0) return std::nullopt;
    const auto block = static_cast<size_t>(index);
    if (row < blocks_[block].upper) return block;
    return std::nullopt;
}

bool DiffAlignment::isChanged(int64_t row) const {
    return blockContaining(row).has_value();
}

BlockSpans DiffAlignment::lineSpans(RowRange rows) const {
    const int64_t lower = std::max<int64_t>(0, rows.lower);
    const int64_t upper = std::min(rowCount_, rows.upper);
    BlockSpans spans;
    if (upper <= lower) return spans;
    // Lines grow down the rows on each side, so the first and the last row
    // that hold a line of a side give its span. Padding stands only at the
    // end of a hunk, so the search jumps over a hunk's padding at once.
    const auto span = [&](bool leftSide) -> std::optional<LineSpan> {
        const auto line = [&](int64_t r) {
            const auto both = linesAt(r);
            return leftSide ? both.first : both.second;
        };
        int64_t first = -1;
        for (int64_t r = lower; r < upper;) {
            first = line(r);
            if (first >= 0) break;
            r = blocks_[*blockContaining(r)].upper;  // padding: skip the hunk's rest
        }
        if (first < 0) return std::nullopt;
        int64_t last = -1;
        for (int64_t r = upper - 1; r >= lower;) {
            last = line(r);
            if (last >= 0) break;
            const auto block = *blockContaining(r);
            const Segment& s = segments_[block];
            const int64_t held = leftSide ? s.leftCount : s.rightCount;
            r = s.rowStart + held - 1;  // the hunk's last row with a line on this side
        }
        return LineSpan{first, last};
    };
    spans.left = span(true);
    spans.right = span(false);
    return spans;
}

}  // namespace tavrin::compare
