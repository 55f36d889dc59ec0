#include "storage/InMemoryLineOffsets.h"

#include <algorithm>
#include <cstdlib>

#include <sys/mman.h>

namespace tavrin::storage {

namespace {
constexpr uintptr_t kHugePageBytes = 2 * 1024 * 1024;
}

std::shared_ptr<InMemoryLineOffsets> InMemoryLineOffsets::withExpectedCount(int64_t expected) {
    auto storage = std::make_shared<InMemoryLineOffsets>();
    if (expected <= 0) return storage;
    storage->entries_.reserve(static_cast<size_t>(expected));
    // Large arrays are filled page by page as lines are found; huge pages
    // cut the number of page faults by 512 where the system allows them.
    const size_t bytes = static_cast<size_t>(expected) * sizeof(uint64_t);
    if (bytes >= 2 * kHugePageBytes) {
        auto begin = reinterpret_cast<uintptr_t>(storage->entries_.data());
        uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    return storage;
}

int64_t InMemoryLineOffsets::count() const {
    std::lock_guard lock(lock_);
    return static_cast<int64_t>(entries_.size());
}

uint64_t InMemoryLineOffsets::offset(int64_t i) const {
    std::lock_guard lock(lock_);
    if (entries_.empty()) return 0;
    if (i < 0 || i >= static_cast<int64_t>(entries_.size())) return entries_.back();
    return entries_[static_cast<size_t>(i)];
}

bool InMemoryLineOffsets::append(std::span<const uint64_t> entries) {
    if (entries.empty()) return true;
    std::lock_guard lock(lock_);
    entries_.insert(entries_.end(), entries.begin(), entries.end());
    return true;
}

std::optional<int64_t> InMemoryLineOffsets::replace(int64_t lo, int64_t hi,
                                                    std::span<const uint64_t> entries,
                                                    int64_t shift) {
    std::lock_guard lock(lock_);
    if (lo < 0 || hi < lo || hi > static_cast<int64_t>(entries_.size())) std::abort();
    auto first = entries_.begin() + lo;
    first = entries_.erase(first, entries_.begin() + hi);
    first = entries_.insert(first, entries.begin(), entries.end());
    if (shift != 0) {
        for (auto it = first + static_cast<ptrdiff_t>(entries.size()); it != entries_.end(); ++it) {
            *it = static_cast<uint64_t>(static_cast<int64_t>(*it) + shift);
        }
    }
    return static_cast<int64_t>(entries_.size());
}

void InMemoryLineOffsets::applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) {
    if (shifts.empty()) return;
    std::lock_guard lock(lock_);
    forEachShiftRun(shifts, static_cast<int64_t>(entries_.size()),
                    [&](int64_t from, int64_t to, int64_t sum) {
                        for (int64_t i = from; i < to; ++i) {
                            entries_[static_cast<size_t>(i)] = static_cast<uint64_t>(
                                static_cast<int64_t>(entries_[static_cast<size_t>(i)]) + sum);
                        }
                    });
}

std::vector<uint64_t> InMemoryLineOffsets::offsets(int64_t lower, int64_t upper) const {
    std::lock_guard lock(lock_);
    const int64_t n = static_cast<int64_t>(entries_.size());
    lower = std::clamp<int64_t>(lower, 0, n);
    upper = std::clamp<int64_t>(upper, 0, n);
    if (lower >= upper) return {};
    return {entries_.begin() + lower, entries_.begin() + upper};
}

void InMemoryLineOffsets::removeAll() {
    std::lock_guard lock(lock_);
    entries_.clear();
}

}  // namespace tavrin::storage
