#pragma once
// Cooperative cancellation shared by search, filter, replace and the other
// background scans, plus two tiny lock-guarded helpers of a parallel run.
// Every access takes the object's mutex for one read or one update only.

#include <cstdint>
#include <memory>
#include <mutex>

#include "search/SearchOptions.h"

namespace tavrin::search {

// Set once by its owner (or by an engine whose run timed out), never cleared.
class SearchCancellation {
public:
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

// What a caller keeps for a running search or filter run: a fresh token per run.
class SearchHandle {
public:
    explicit SearchHandle(std::shared_ptr<SearchCancellation> cancellation)
        : cancellation_(std::move(cancellation)) {}
    const std::shared_ptr<SearchCancellation>& cancellation() const { return cancellation_; }
    void cancel() { cancellation_->cancel(); }

private:
    const std::shared_ptr<SearchCancellation> cancellation_;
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

private:
    std::mutex lock_;
    const int64_t totalLines_;
    int64_t linesScanned_ = 0;
    int64_t matchesSoFar_ = 0;
};

}  // namespace tavrin::search
