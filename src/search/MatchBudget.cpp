#include "search/MatchBudget.h"

#include <algorithm>

#include "search/ByteFinder.h"

namespace tavrin::search {

void MatchSink::addBlock() {
    const size_t capacity =
        blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, blocks_.back().capacity() * 2);
    std::vector<SearchMatch> block;
    block.reserve(capacity);
    adviseHugePages(block.data(), capacity * sizeof(SearchMatch));
    blocks_.push_back(std::move(block));
}

std::vector<SearchMatch> MatchSink::takeMatches() {
    MatchBlocks blocks = takeBlocks();
    if (blocks.size() == 1) return std::move(blocks.front());
    std::vector<SearchMatch> out;
    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    out.reserve(total);
    adviseHugePages(out.data(), total * sizeof(SearchMatch));
    for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
    return out;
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
