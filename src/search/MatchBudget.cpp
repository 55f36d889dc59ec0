#include "search/MatchBudget.h"

namespace tavrin::search {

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
