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
        if (!best || f.end > folds_[*best].end) best = i;
    }
    return best;
}

void FoldSet::remove(size_t index) {
    if (index >= folds_.size()) return;
    folds_.erase(folds_.begin() + static_cast<std::ptrdiff_t>(index));
    rebuildMaxEndPrefix();
}

void FoldSet::adjust(int64_t forEditAtLine, int64_t removedLines, int64_t insertedLines) {
    const int64_t L = forEditAtLine;
    const int64_t editEnd = L + std::max<int64_t>(removedLines, 0);
    const int64_t delta = insertedLines - removedLines;
    const bool withinLine = removedLines == 0 && insertedLines == 0;
    std::vector<FoldRange> kept;
    kept.reserve(folds_.size());
    for (FoldRange f : folds_) {
        if (f.end < L) {
            kept.push_back(f);
        } else if (f.anchor <= editEnd) {
            if (f.anchor == L && withinLine) kept.push_back(f);
        } else {
            f.anchor += delta;
            f.end += delta;
            kept.push_back(f);
        }
    }
    folds_ = std::move(kept);
    rebuildMaxEndPrefix();
}

void FoldSet::adjust(const std::vector<lognav::BulkLineEdit>& edits) {
    if (folds_.empty() || edits.empty()) return;
    std::vector<FoldRange> kept;
    kept.reserve(folds_.size());
    int64_t delta = 0;
    size_t next = 0;
    for (FoldRange f : folds_) {
        // Edits wholly before the anchor move the fold.
        while (next < edits.size() && edits[next].lastLine() + edits[next].removed < f.anchor) {
            delta += edits[next].inserted - edits[next].removed;
            ++next;
        }
        // The remaining edits reach the anchor line or start after it (or
        // join lines into it). Edits within lines that end at the anchor
        // line leave the fold; any other edit that reaches a line after the
        // anchor up to the fold's end drops it, as one edit at a time would.
        size_t k = next;
        while (k < edits.size() && edits[k].isWithinLines() && edits[k].lastLine() == f.anchor) {
            ++k;
        }
        if (k < edits.size()) {
            const auto& e = edits[k];
            const int64_t firstInside = e.isWithinLines() ? std::max(e.line, f.anchor + 1) : e.line;
            if (firstInside <= f.end) continue;
        }
        f.anchor += delta;
        f.end += delta;
        kept.push_back(f);
    }
    folds_ = std::move(kept);
    rebuildMaxEndPrefix();
}

void FoldSet::merge(const std::vector<FoldRange>& candidates) {
    if (candidates.empty()) return;
    std::vector<FoldRange> combined = folds_;
    combined.insert(combined.end(), candidates.begin(), candidates.end());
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
        if (!stack.empty() && stack.back().end < f.end) continue;  // would cross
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
