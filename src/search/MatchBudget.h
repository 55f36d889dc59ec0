#pragma once
// The match cap of one run, shared by its workers, and the per-worker sink
// that keeps what the cap allows. The kept matches are the first ones in
// document order, whatever order the chunks are scanned in.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/SearchOptions.h"

namespace tavrin::search {

// Each chunk of a run (in document order) publishes how many matches it has
// found so far. The room a chunk has is the cap less what the chunks before
// it have found: only that many of its matches can be among the first `cap`
// of the document. Those counts only grow, so the room only shrinks: a chunk
// that runs out of room never gets any back, what it keeps past its room can
// be dropped at once, and it can keep too many (a chunk before it was still
// scanning) but never too few. Joining the chunks' kept matches in chunk
// order and stopping at the cap therefore gives exactly the first `cap`.
class MatchBudget {
public:
    // A sink publishes its count and looks at its room this many matches at
    // a time, so that the counts are rarely summed.
    static constexpr int64_t kCheckInterval = 4096;

    MatchBudget(int64_t cap, size_t chunkCount);
    int64_t cap() const { return cap_; }
    // How many matches chunk `chunk` may keep in all, by the counts so far.
    int64_t room(size_t chunk) const;
    // Chunk `chunk` has found `found` matches so far.
    void publish(size_t chunk, int64_t found);

private:
    int64_t cap_;
    std::vector<std::atomic<int64_t>> found_;
};

// Kept matches in blocks that never move: growing never copies, and every
// match is written to fresh memory once.
using MatchBlocks = std::vector<std::vector<SearchMatch>>;

// Owned by the one worker scanning one chunk. Keeps what the budget allows,
// in the order found, and counts the rest.
class MatchSink {
public:
    // Blocks start small (most sinks keep few matches) and double up to
    // kLargestBlock matches (8 MiB): a large block is mostly whole huge
    // pages, where one of 2 MiB, never aligned, has none and takes a page
    // fault every 4 KiB.
    static constexpr size_t kFirstBlock = 1024;
    static constexpr size_t kLargestBlock = 262144;

    MatchSink(MatchBudget& budget, size_t chunk) : budget_(&budget), chunk_(chunk) {}
    void add(const SearchMatch& match) {
        // Out of room the sink only counts, and looks again now and then to
        // publish its count and drop what the chunks before it now cover.
        if (allowance_ == 0 && (!stopped_ || overflow_ % MatchBudget::kCheckInterval == 0)) check();
        if (allowance_ == 0) {
            ++overflow_;
            return;
        }
        --allowance_;
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) addBlock();
        blocks_.back().push_back(match);
        ++kept_;
    }
    int64_t kept() const { return kept_; }
    int64_t overflow() const { return overflow_; }
    int64_t found() const { return kept_ + overflow_; }
    // Appends the kept matches from the `from`-th on (0-based, in the order
    // found) to `out`; the sink keeps them.
    void copyKept(int64_t from, std::vector<SearchMatch>& out) const;
    // The kept matches in the order found; the sink is empty afterwards and
    // its chunk's count final.
    MatchBlocks takeBlocks();
    std::vector<SearchMatch> takeMatches();

private:
    void check();
    void dropLast(int64_t count);
    void addBlock();

    MatchBudget* budget_;
    size_t chunk_;
    MatchBlocks blocks_;
    int64_t kept_ = 0;
    int64_t overflow_ = 0;
    int64_t allowance_ = 0;
    bool stopped_ = false;
};

}  // namespace tavrin::search
