/*
 * Keeps a list of folds sorted by anchor, together with a running maximum of their ends, and
 * answers which lines the folds hide. The functions that change the list finish by calling
 * rebuildMaxEndPrefix, because hides looks up that array with a position found in the list.
 * Whichever way folds come in, empty ranges, repeated anchors and crossing ranges are turned away,
 * and the queries build on that order and nesting.
 */
#include "render/FoldSet.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin::render {

using storage::FoldRange;

bool FoldSet::add(const FoldRange& fold) {
    const int64_t a = fold.anchor;
    const int64_t e = fold.end;
    if (a >= e) return false;
    for (const FoldRange& other : folds_) {
        if (other.anchor == a) return false;
        if (other.end < a) continue;  // disjoint, before the new fold
        if (other.anchor > a) {
            // Starts inside the new fold and ends after it.
            if (other.anchor <= e && e < other.end) return false;
        } else if (other.end < e) {
            // The new fold starts inside this one and ends after it.
            return false;
        }
    }
    // Anchors are unique by now, so this is the place before the first larger anchor and the list
    // stays sorted.
    const auto at =
        std::upper_bound(folds_.begin(), folds_.end(), a,
                         [](int64_t anchor, const FoldRange& f) { return anchor < f.anchor; });
    folds_.insert(at, fold);
    rebuildMaxEndPrefix();
    return true;
}

bool FoldSet::hides(int64_t line) const {
    // The last fold whose anchor is below the line.
    const auto it =
        std::lower_bound(folds_.begin(), folds_.end(), line,
                         [](const FoldRange& f, int64_t value) { return f.anchor < value; });
    if (it == folds_.begin()) return false;
    const auto index = static_cast<size_t>(it - folds_.begin()) - 1;
    return maxEndPrefix_[index] >= line;
}

std::optional<size_t> FoldSet::outermostFold(int64_t containing) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < folds_.size(); ++i) {
        const FoldRange& f = folds_[i];
        if (f.anchor > containing) break;
        if (containing > f.end) continue;
        // Strictly greater, so the earliest fold wins when ends are equal.
        if (!best || f.end > folds_[*best].end) best = i;
    }
    return best;
}

void FoldSet::remove(size_t index) {
    if (index >= folds_.size()) return;
    folds_.erase(folds_.begin() + static_cast<std::ptrdiff_t>(index));
    rebuildMaxEndPrefix();
}

void FoldSet::merge(const std::vector<FoldRange>& candidates) {
    if (candidates.empty()) return;
    std::vector<FoldRange> combined = folds_;
    combined.insert(combined.end(), candidates.begin(), candidates.end());
    // The longer range comes first on a shared anchor and so wins: {3,9} displaces an existing
    // {3,6}. The stable order leaves existing folds ahead of identical candidates.
    std::stable_sort(combined.begin(), combined.end(), [](const FoldRange& x, const FoldRange& y) {
        if (x.anchor != y.anchor) return x.anchor < y.anchor;
        return x.end > y.end;
    });
    std::unordered_set<int64_t> anchors;
    std::vector<FoldRange> stack;
    std::vector<FoldRange> result;
    result.reserve(combined.size());
    for (const FoldRange& f : combined) {
        if (f.anchor >= f.end || anchors.contains(f.anchor)) continue;
        while (!stack.empty() && stack.back().end < f.anchor) stack.pop_back();
        // Ends on the stack never grow from bottom to top, so comparing with the innermost open
        // fold covers the outer ones too.
        if (!stack.empty() && stack.back().end < f.end) continue;  // would cross
        // Recorded only on acceptance: if the longest range of an anchor would cross, a shorter
        // one with the same anchor still gets its chance.
        anchors.insert(f.anchor);
        result.push_back(f);
        stack.push_back(f);
    }
    folds_ = std::move(result);
    rebuildMaxEndPrefix();
}

void FoldSet::replaceAll(const std::vector<FoldRange>& candidates) {
    std::vector<FoldRange> result;
    result.reserve(candidates.size());
    // The accepted folds that still enclose the current anchor.
    std::vector<FoldRange> open;
    for (const FoldRange& f : candidates) {
        if (f.anchor >= f.end) continue;
        // Skips repeated anchors and also candidates that arrive out of order, which keeps the
        // result sorted without a sort.
        if (!result.empty() && result.back().anchor >= f.anchor) continue;
        while (!open.empty() && open.back().end < f.anchor) open.pop_back();
        if (!open.empty() && open.back().end < f.end) continue;  // would cross
        result.push_back(f);
        open.push_back(f);
    }
    folds_ = std::move(result);
    rebuildMaxEndPrefix();
}

void FoldSet::rebuildMaxEndPrefix() {
    maxEndPrefix_.resize(folds_.size());
    int64_t running = INT64_MIN;
    for (size_t i = 0; i < folds_.size(); ++i) {
        running = std::max(running, folds_[i].end);
        maxEndPrefix_[i] = running;
    }
}

std::vector<LineInterval> FoldSet::hiddenIntervals() const {
    std::vector<LineInterval> intervals;
    for (const FoldRange& f : folds_) {
        const LineInterval hidden{f.anchor + 1, f.end};
        if (!intervals.empty() && hidden.start <= intervals.back().end + 1) {
            intervals.back().end = std::max(intervals.back().end, hidden.end);
        } else {
            intervals.push_back(hidden);
        }
    }
    return intervals;
}

}  // namespace tavrin::render
