/*
 * Keeps the lowest offset at which a scan's read came up short and words it as the reason a result
 * shows; UINT64_MAX stands for no short read.
 */
#include "search/ReadShortfall.h"

#include "platform/ByteCountFormatter.h"

namespace tavrin::search {

void ReadShortfall::note(uint64_t offset) {
    uint64_t seen = first_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another worker has stored an offset as
    // low or lower.
    while (offset < seen &&
           !first_.compare_exchange_weak(seen, offset, std::memory_order_relaxed)) {
    }
}

std::optional<uint64_t> ReadShortfall::firstUnreadable() const {
    const uint64_t first = first_.load(std::memory_order_relaxed);
    if (first == UINT64_MAX) return std::nullopt;
    return first;
}

std::optional<std::string> ReadShortfall::reason(uint64_t total) const {
    const auto first = firstUnreadable();
    if (!first) return std::nullopt;
    return truncatedOnDiskReason(*first, total);
}

std::string truncatedOnDiskReason(uint64_t readable, uint64_t total) {
    return "The file was truncated on disk: only the first " + platform::formatByteCount(readable) +
           " of " + platform::formatByteCount(total) + " could be read.";
}

}  // namespace tavrin::search
