#pragma once
// The match cap of one run, shared by its workers, and the per-worker sink
// that draws allowances from it in blocks so that the lock is rarely taken.

#include <cstdint>
#include <mutex>
#include <vector>

#include "search/SearchOptions.h"

namespace tavrin::search {

class MatchBudget {
public:
    // Allowances are handed out this many at a time while more than
    // kBlockThreshold matches remain, one at a time below that.
    static constexpr int64_t kBlockSize = 4096;
    static constexpr int64_t kBlockThreshold = 262144;

    explicit MatchBudget(int64_t cap) : remaining_(cap < 0 ? 0 : cap) {}
    // The next allowance: kBlockSize, 1 or 0; subtracted from the remainder.
    int64_t take();
    void addOverflow(int64_t count);
    int64_t overflow() const;
    int64_t remaining() const;

private:
    mutable std::mutex lock_;
    int64_t remaining_;
    int64_t overflow_ = 0;
};

// Kept matches in blocks that never move: growing never copies, and every
// match is written to fresh memory once.
using MatchBlocks = std::vector<std::vector<SearchMatch>>;

// Owned by one worker. Keeps what the budget allows and counts the rest.
class MatchSink {
public:
    // Blocks start small (most sinks keep few matches) and double up to
    // kLargestBlock matches (2 MiB).
    static constexpr size_t kFirstBlock = 1024;
    static constexpr size_t kLargestBlock = 65536;

    explicit MatchSink(MatchBudget& budget) : budget_(&budget) {}
    void add(const SearchMatch& match) {
        if (allowance_ == 0) {
            allowance_ = budget_->take();
            if (allowance_ == 0) {
                ++overflow_;
                return;
            }
        }
        --allowance_;
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) addBlock();
        blocks_.back().push_back(match);
        ++kept_;
    }
    int64_t kept() const { return kept_; }
    int64_t overflow() const { return overflow_; }
    int64_t found() const { return kept_ + overflow_; }
    // The kept matches in the order found; the sink is empty afterwards.
    MatchBlocks takeBlocks() {
        kept_ = 0;
        return std::move(blocks_);
    }
    std::vector<SearchMatch> takeMatches();

private:
    void addBlock();

    MatchBudget* budget_;
    MatchBlocks blocks_;
    int64_t kept_ = 0;
    int64_t overflow_ = 0;
    int64_t allowance_ = 0;
};

}  // namespace tavrin::search
