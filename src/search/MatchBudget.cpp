/*
 * Shares a cap on kept matches among chunks of a document, so that the first ones in document
 * order win. Each sink publishes its count under its chunk's index, then trims what it holds to
 * the cap minus the counts of the chunks before it. Kept matches sit in blocks, which are handed
 * over or joined at the end.
 */
#include "search/MatchBudget.h"

#include <algorithm>

#include "search/ByteFinder.h"

namespace tavrin::search {

MatchBudget::MatchBudget(int64_t cap, size_t chunkCount)
    : cap_(std::max<int64_t>(cap, 0)), found_(std::max<size_t>(chunkCount, 1)) {}

// Later chunks don't count here. The loads are relaxed: an outdated, lower count only makes the
// room look larger, and a later check trims the surplus.
int64_t MatchBudget::room(size_t chunk) const {
    int64_t before = 0;
    for (size_t i = 0; i < chunk && i < found_.size(); ++i)
        before += found_[i].load(std::memory_order_relaxed);
    return std::max<int64_t>(cap_ - before, 0);
}

void MatchBudget::publish(size_t chunk, int64_t found) {
    if (chunk < found_.size()) found_[chunk].store(found, std::memory_order_relaxed);
}

void MatchSink::check() {
    budget_->publish(chunk_, found());
    const int64_t room = budget_->room(chunk_);
    // Trimming comes before the stopped test, because earlier chunks may still take room from a
    // stopped sink. With cap 1000, 700 found before and 350 kept, 50 are dropped and the allowance
    // becomes 0.
    if (kept_ > room) dropLast(kept_ - room);
    if (stopped_) return;
    allowance_ = std::min(room - kept_, MatchBudget::kCheckInterval);
    // The room only shrinks: none comes back.
    if (allowance_ == 0) stopped_ = true;
}

// The last `count` kept matches lie past the first `cap` of the document:
// they are counted, not kept.
void MatchSink::dropLast(int64_t count) {
    kept_ -= count;
    overflow_ += count;
    while (count > 0 && !blocks_.empty()) {
        auto& block = blocks_.back();
        const auto take = std::min(static_cast<size_t>(count), block.size());
        block.resize(block.size() - take);
        count -= static_cast<int64_t>(take);
        // Emptied blocks go, so the next round takes from the block before.
        if (block.empty()) blocks_.pop_back();
    }
}

// Starting a new block, up to twice as large, leaves the matches already kept where they are.
void MatchSink::addBlock() {
    const size_t capacity =
        blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, blocks_.back().capacity() * 2);
    std::vector<SearchMatch> block;
    block.reserve(capacity);
    adviseHugePages(block.data(), capacity * sizeof(SearchMatch));
    blocks_.push_back(std::move(block));
}

void MatchSink::copyKept(int64_t from, std::vector<SearchMatch>& out) const {
    if (from >= kept_) return;
    out.reserve(out.size() + static_cast<size_t>(kept_ - std::max<int64_t>(from, 0)));
    auto skip = static_cast<size_t>(std::max<int64_t>(from, 0));
    for (const auto& block : blocks_) {
        if (skip >= block.size()) {
            skip -= block.size();
            continue;
        }
        out.insert(out.end(), block.begin() + static_cast<ptrdiff_t>(skip), block.end());
        skip = 0;
    }
}

MatchBlocks MatchSink::takeBlocks() {
    // Publish before kept_ is cleared, so later chunks see this one's count.
    budget_->publish(chunk_, found());
    kept_ = 0;
    return std::move(blocks_);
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

}  // namespace tavrin::search
