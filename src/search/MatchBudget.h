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

// Owned by one worker. Keeps what the budget allows and counts the rest.
class MatchSink {
public:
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
        if (matches_.size() == matches_.capacity()) grow();
        matches_.push_back(match);
    }
    std::vector<SearchMatch>& matches() { return matches_; }
    const std::vector<SearchMatch>& matches() const { return matches_; }
    int64_t overflow() const { return overflow_; }
    int64_t found() const { return static_cast<int64_t>(matches_.size()) + overflow_; }

private:
    static constexpr size_t kInitialCapacity = 1024;
    void grow();

    MatchBudget* budget_;
    std::vector<SearchMatch> matches_;
    int64_t overflow_ = 0;
    int64_t allowance_ = 0;
};

}  // namespace tavrin::search
