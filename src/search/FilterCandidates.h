#pragma once
// The literals a line must hold to match a filter decided by byte literals
// alone, and the finder that jumps a scan from one possible hit to the next:
// lines in between cannot match and are only counted (or passed over whole).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/ByteFinder.h"
#include "search/FilterEngine.h"

namespace tavrin::search::FilterEngine {

// The literals of which every matching line holds one, when the filter
// decides a line by byte literals alone: no exclude, gate, signal row,
// negated row, regular expression or literal tested on decoded text, and
// every group of rows has a literal (a group of empty rows passes every
// line). Lines without any of them cannot match and are only counted. Rows
// joined by "and" alone need every literal: the longest stands for them.
// Empty when every line must be evaluated.
inline std::vector<const ByteMatcher*> candidateLiterals(const CompiledMatchers& m,
                                                         const FilterOptions& options) {
    if (options.exclude || m.gate || m.matchAll || !m.signalIndices.empty() ||
        !m.fallbackIndices.empty() || m.byteMatchers.empty() || options.hasActiveNegation())
        return {};
    std::vector<const ByteMatcher*> literals;
    for (const ByteMatcher& matcher : m.byteMatchers) literals.push_back(&matcher);
    if (options.uniformJoiner() == FilterCombinator::and_) {
        const auto longest = std::max_element(
            literals.begin(), literals.end(),
            [](const auto* a, const auto* b) { return a->needle.size() < b->needle.size(); });
        return {*longest};
    }
    return literals;
}

// Where in a block the next candidate line may start: the next occurrence of
// any candidate literal (in the block's lowered copy for a case-insensitive
// one), each literal's last finding kept while it lies ahead.
class CandidateFinder {
public:
    explicit CandidateFinder(std::vector<const ByteMatcher*> literals)
        : literals_(std::move(literals)), next_(literals_.size()) {}
    bool active() const { return !literals_.empty(); }

    void startBlock(const uint8_t* data, const uint8_t* folded, size_t size) {
        data_ = data;
        folded_ = folded;
        size_ = size;
        std::fill(next_.begin(), next_.end(), Next{});
    }

    // The first offset at or after `from` where a literal starts, or the
    // block's size when none does.
    size_t nextFrom(size_t from) {
        size_t first = size_;
        for (size_t k = 0; k < literals_.size(); ++k) {
            Next& next = next_[k];
            if (!next.known || (next.at < size_ && next.at < from)) {
                const auto& needle = literals_[k]->needle;
                const uint8_t* source = literals_[k]->caseInsensitive ? folded_ : data_;
                const uint8_t* found = from < size_ ? findBytes(source + from, size_ - from,
                                                                needle.data(), needle.size())
                                                    : nullptr;
                next = {true, found != nullptr ? static_cast<size_t>(found - source) : size_};
            }
            first = std::min(first, next.at);
        }
        return first;
    }

private:
    struct Next {
        bool known = false;
        size_t at = 0;
    };
    std::vector<const ByteMatcher*> literals_;
    std::vector<Next> next_;
    const uint8_t* data_ = nullptr;
    const uint8_t* folded_ = nullptr;
    size_t size_ = 0;
};

}  // namespace tavrin::search::FilterEngine
