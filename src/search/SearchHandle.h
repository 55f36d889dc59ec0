#pragma once
// The handle a caller keeps for a search or filter run, and two tiny
// lock-guarded helpers of a parallel run. The cancellation token itself is
// the platform's one token of all long operations.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/CancellationToken.h"
#include "search/SearchOptions.h"

namespace tavrin::search {

// What a caller keeps for a running search or filter run: a fresh token per run.
class SearchHandle {
public:
    explicit SearchHandle(std::shared_ptr<platform::CancellationToken> cancellation)
        : cancellation_(std::move(cancellation)) {}
    const std::shared_ptr<platform::CancellationToken>& cancellation() const {
        return cancellation_;
    }
    void cancel() { cancellation_->cancel(); }

private:
    const std::shared_ptr<platform::CancellationToken> cancellation_;
};

// A flag that goes from false to true at most once (a worker timed out).
class AtomicFlag {
public:
    void set();
    bool value() const;

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

// Totals of a parallel run; workers add their chunk's counts when they finish.
class ProgressTracker {
public:
    explicit ProgressTracker(int64_t totalLines) : totalLines_(totalLines) {}
    // Adds the counts and returns the new totals, read in the same locked step.
    SearchProgress add(int64_t lines, int64_t matches);
    // The same, and hands the totals to `report` before the lock is let go:
    // reports made this way (posted to the main loop, say) come in the order
    // of their totals, never a smaller total after a larger one.
    template <class Report>
    void addAndReport(int64_t lines, int64_t matches, Report&& report) {
        std::lock_guard guard(lock_);
        linesScanned_ += lines;
        matchesSoFar_ += matches;
        report(SearchProgress{linesScanned_, totalLines_, matchesSoFar_});
    }

private:
    std::mutex lock_;
    const int64_t totalLines_;
    int64_t linesScanned_ = 0;
    int64_t matchesSoFar_ = 0;
};

}  // namespace tavrin::search
