/*
 * Reads and writes of the flag and the running totals take the object's own mutex, so worker
 * threads can share one instance.
 */
#include "search/SearchHandle.h"

namespace tavrin::search {

void AtomicFlag::set() {
    std::lock_guard guard(lock_);
    value_ = true;
}

bool AtomicFlag::value() const {
    std::lock_guard guard(lock_);
    return value_;
}

SearchProgress ProgressTracker::add(int64_t lines, int64_t matches) {
    std::lock_guard guard(lock_);
    linesScanned_ += lines;
    matchesSoFar_ += matches;
    return SearchProgress{linesScanned_, totalLines_, matchesSoFar_};
}

}  // namespace tavrin::search
