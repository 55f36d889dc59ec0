#include "search/MatchBudget.h"

#include <algorithm>

#include "search/ByteFinder.h"

namespace tavrin::search {

void MatchSink::grow() {
    const size_t capacity = std::max(kInitialCapacity, matches_.capacity() * 2);
    std::vector<SearchMatch> larger;
    larger.reserve(capacity);
    adviseHugePages(larger.data(), capacity * sizeof(SearchMatch));
    larger.insert(larger.end(), matches_.begin(), matches_.end());
    matches_.swap(larger);
}

int64_t MatchBudget::take() {
    std::lock_guard guard(lock_);
    int64_t allowance = 0;
    if (remaining_ > kBlockThreshold) {
        allowance = kBlockSize;
    } else if (remaining_ > 0) {
        allowance = 1;
    }
    remaining_ -= allowance;
    return allowance;
}

void MatchBudget::addOverflow(int64_t count) {
    std::lock_guard guard(lock_);
    overflow_ += count;
}

int64_t MatchBudget::overflow() const {
    std::lock_guard guard(lock_);
    return overflow_;
}

int64_t MatchBudget::remaining() const {
    std::lock_guard guard(lock_);
    return remaining_;
}

}  // namespace tavrin::search
