/*
 * Hands hints to the global queue, optionally dropping one while another is pending.
 */
#include "platform/Ahead.h"

#include <atomic>

namespace tavrin::platform {

void readAhead(Task hint) {
    globalQueue().async(std::move(hint));
}

bool readAheadUnlessPending(Task hint) {
    static std::atomic<bool> pending{false};
    // One atomic step tests and claims, so concurrent callers cannot both pass.
    if (pending.exchange(true)) return false;
    readAhead([hint = std::move(hint)] {
        hint();
        pending = false;
    });
    return true;
}

}  // namespace tavrin::platform
