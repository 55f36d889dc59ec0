#include "compare/Diff.h"

#include <algorithm>
#include <cstddef>
#include <limits>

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

std::optional<std::vector<DiffChange>> myers(const uint64_t* left, int64_t n, const uint64_t* right,
                                             int64_t m, int64_t maxEdits) {
    if (n == 0) {
        if (m == 0) return std::vector<DiffChange>{};
        return std::vector<DiffChange>{{0, 0, 0, m}};
    }
    if (m == 0) return std::vector<DiffChange>{{0, n, 0, 0}};

    const int64_t bound = std::max<int64_t>(1, std::min(n + m, maxEdits));
    // V is indexed by bound + k. The trace keeps, per pass d, the entries
    // -d..d of V before that pass: all that the backtrack reads of it
    // (about D² entries instead of D × (2 × bound + 1)).
    std::vector<int32_t> v(static_cast<size_t>(2 * bound + 1), 0);
    std::vector<int32_t> trace;
    std::vector<size_t> traceStart;  // offset of pass d's slice in `trace`
    const auto at = [&](int64_t k) -> int32_t& { return v[static_cast<size_t>(bound + k)]; };

    int64_t finalD = -1;
    for (int64_t d = 0; d <= bound && finalD < 0; ++d) {
        traceStart.push_back(trace.size());
        for (int64_t k = -d; k <= d; ++k) trace.push_back(at(k));
        for (int64_t k = -d; k <= d; k += 2) {
            int64_t x;
            if (k == -d)
                x = at(k + 1);
            else if (k == d)
                x = at(k - 1) + 1;
            else if (at(k - 1) < at(k + 1))
                x = at(k + 1);
            else
                x = at(k - 1) + 1;
            int64_t y = x - k;
            while (x < n && y < m && left[x] == right[y]) {
                ++x;
                ++y;
            }
            at(k) = static_cast<int32_t>(x);
            if (x >= n && y >= m) {
                finalD = d;
                break;
            }
        }
    }
    if (finalD < 0) return std::nullopt;

    std::vector<int64_t> deleted, inserted;
    int64_t x = n, y = m;
    for (int64_t d = finalD; d >= 1; --d) {
        // The state before pass d: entries -d..d.
        const int32_t* before = trace.data() + traceStart[static_cast<size_t>(d)];
        const auto prior = [&](int64_t k) { return static_cast<int64_t>(before[k + d]); };
        const int64_t k = x - y;
        int64_t prevK;
        if (k == -d)
            prevK = k + 1;
        else if (k == d)
            prevK = k - 1;
        else if (prior(k - 1) < prior(k + 1))
            prevK = k + 1;
        else
            prevK = k - 1;
        const int64_t prevX = prior(prevK);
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
