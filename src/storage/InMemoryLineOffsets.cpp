#include "storage/InMemoryLineOffsets.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "storage/BackgroundRelease.h"
#include "storage/HugePages.h"

namespace tavrin::storage {

std::shared_ptr<InMemoryLineOffsets> InMemoryLineOffsets::withExpectedCount(int64_t expected) {
    auto storage = std::make_shared<InMemoryLineOffsets>();
    if (expected <= 0) return storage;
    storage->entries_.reserve(static_cast<size_t>(expected));
    // Large arrays are filled page by page as lines are found; huge pages
    // cut the number of page faults by 512 where the system allows them.
    adviseHugePages(storage->entries_.data(), static_cast<size_t>(expected) * sizeof(uint64_t));
    return storage;
}

std::vector<uint64_t> InMemoryLineOffsets::grownArray(size_t needed, size_t capacity) {
    // Grown by half at least, like the vector itself would, but into an
    // array with huge pages asked for before it is touched: an edit that
    // adds millions of lines (a formatted JSON file) otherwise faults the
    // new array in 4 KiB pages.
    std::vector<uint64_t> grown;
    const size_t room = std::max(needed, capacity + capacity / 2);
    grown.reserve(room);
    adviseHugePages(grown.data(), room * sizeof(uint64_t));
    return grown;
}

void InMemoryLineOffsets::adoptLocked(std::vector<uint64_t> grown) {
    grown.assign(entries_.begin(), entries_.end());
    std::swap(grown, entries_);
    faultedSlots_ = entries_.size();
    const size_t bytes = grown.capacity() * sizeof(uint64_t);
    releaseInBackground(std::move(grown), bytes);
}

void InMemoryLineOffsets::makeRoomLocked(size_t needed) {
    if (needed <= entries_.capacity()) return;
    adoptLocked(grownArray(needed, entries_.capacity()));
}

void InMemoryLineOffsets::faultInRoom(size_t needed) {
    // Room reserved ahead is address space only: the thread appending would
    // fault its pages in one at a time as it writes. They are faulted in
    // here instead (writable, their bytes left as they are), a piece at a
    // time under the lock so that readers and the appending thread wait for
    // one piece at most, and a step beyond what is asked for so that the
    // next few calls find the room there.
    constexpr size_t kPiece = (size_t{256} << 10) / sizeof(uint64_t);
    constexpr size_t kAhead = (size_t{2} << 20) / sizeof(uint64_t);
    constexpr uintptr_t kPage = 4096;
    for (;;) {
        std::lock_guard lock(lock_);
        const size_t from = std::max(faultedSlots_, entries_.size());
        const size_t capacity = entries_.capacity();
        if (from >= needed || from >= capacity) return;
        const size_t goal = std::min(capacity, (needed + kAhead) / kAhead * kAhead);
        const size_t to = std::min(goal, from + kPiece);
        const auto begin = reinterpret_cast<uintptr_t>(entries_.data() + from) & ~(kPage - 1);
        const auto end = reinterpret_cast<uintptr_t>(entries_.data() + to);
        // Refused on old kernels: the appends then fault the pages in.
        if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0)
            return;
        faultedSlots_ = to;
    }
}

void InMemoryLineOffsets::prepareToGrow(int64_t entries) {
    if (entries <= 0) return;
    size_t capacity = 0;
    {
        std::lock_guard lock(lock_);
        capacity = entries_.capacity();
    }
    const auto needed = static_cast<size_t>(entries);
    if (needed <= capacity) {
        faultInRoom(needed);
        return;
    }
    std::vector<uint64_t> grown;
    try {
        grown = grownArray(needed, capacity);
        // The pages the grown storage will hold are faulted in here, off the
        // lock; only the copy of the entries held now takes it.
        grown.resize(needed);
        grown.clear();
    } catch (const std::bad_alloc&) {
        return;  // the edit grows the array itself, or reports that it cannot
    }
    std::lock_guard lock(lock_);
    if (needed <= entries_.capacity() || grown.capacity() < entries_.size()) {
        const size_t bytes = grown.capacity() * sizeof(uint64_t);
        releaseInBackground(std::move(grown), bytes);
        return;
    }
    adoptLocked(std::move(grown));
    faultedSlots_ = needed;
}

InMemoryLineOffsets::~InMemoryLineOffsets() {
    const size_t bytes = entries_.capacity() * sizeof(uint64_t);
    releaseInBackground(std::move(entries_), bytes);
}

uint64_t InMemoryLineOffsets::rewriteCount() const {
    std::lock_guard lock(lock_);
    return rewrites_;
}

void InMemoryLineOffsets::reserve(int64_t entries) {
    std::lock_guard lock(lock_);
    if (entries <= static_cast<int64_t>(entries_.capacity())) return;
    try {
        entries_.reserve(static_cast<size_t>(entries));
        faultedSlots_ = entries_.size();
    } catch (const std::bad_alloc&) {
        // Room that cannot be had now is not taken: appends grow as needed.
    }
}

int64_t InMemoryLineOffsets::count() const {
    std::lock_guard lock(lock_);
    return static_cast<int64_t>(entries_.size());
}

uint64_t InMemoryLineOffsets::offset(int64_t i) const {
    std::lock_guard lock(lock_);
    const auto n = static_cast<int64_t>(entries_.size());
    if (n == 0) return 0;
    if (i < 0 || i >= n) i = n - 1;
    return shifts_.value(entries_.data(), i);
}

bool InMemoryLineOffsets::append(std::span<const uint64_t> entries) {
    if (entries.empty()) return true;
    std::lock_guard lock(lock_);
    // The entries join a block whose shift must not apply to them.
    const auto n = static_cast<int64_t>(entries_.size());
    shifts_.materializeFrom(entries_.data(), n, n);
    makeRoomLocked(entries_.size() + entries.size());
    entries_.insert(entries_.end(), entries.begin(), entries.end());
    return true;
}

std::optional<int64_t> InMemoryLineOffsets::replace(int64_t lo, int64_t hi,
                                                    std::span<const uint64_t> entries,
                                                    int64_t shift, uint64_t entryBase) {
    std::lock_guard lock(lock_);
    const auto n = static_cast<int64_t>(entries_.size());
    if (lo < 0 || hi < lo || hi > n) std::abort();
    if (lo < n) ++rewrites_;
    // The entries from lo on move to other blocks: their shifts go with them.
    shifts_.materializeFrom(entries_.data(), n, lo);
    const auto k = static_cast<int64_t>(entries.size());
    const int64_t m = n - (hi - lo) + k;
    // Every entry is written once, where it ends up: the slots past the old
    // end are added with their values (a followed log adds a block's lines
    // this way many times a second, and zero-filling them first doubled the
    // writes). The later entries that stay below the old end move once.
    if (m > n) {
        makeRoomLocked(static_cast<size_t>(m));
        const int64_t grow = m - n;
        // Slots n..<m take the new entries that reach past the old end, then
        // the last `grow` later entries (read before anything is moved).
        const int64_t fromEntries = std::clamp<int64_t>(lo + k - n, 0, grow);
        for (int64_t p = n; p < n + fromEntries; ++p)
            entries_.push_back(entries[static_cast<size_t>(p - lo)] + entryBase);
        for (int64_t p = n + fromEntries; p < m; ++p)
            entries_.push_back(entries_[static_cast<size_t>(p - grow)]);
        if (lo + k < n) {
            std::memmove(entries_.data() + lo + k, entries_.data() + hi,
                         static_cast<size_t>(n - lo - k) * sizeof(uint64_t));
        }
    } else {
        const auto tailBytes = static_cast<size_t>(n - hi) * sizeof(uint64_t);
        if (tailBytes > 0) std::memmove(entries_.data() + lo + k, entries_.data() + hi, tailBytes);
        entries_.resize(static_cast<size_t>(m));
    }
    uint64_t* out = entries_.data() + lo;
    const int64_t below = std::min(k, n - lo);
    for (int64_t j = 0; j < below; ++j) out[j] = entries[static_cast<size_t>(j)] + entryBase;
    shifts_.add(entries_.data(), m, lo + k, m, shift);
    return m;
}

void InMemoryLineOffsets::applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) {
    if (shifts.empty()) return;
    std::lock_guard lock(lock_);
    const auto n = static_cast<int64_t>(entries_.size());
    forEachShiftRun(shifts, n, [&](int64_t from, int64_t to, int64_t sum) {
        ++rewrites_;
        shifts_.add(entries_.data(), n, from, to, sum);
    });
}

std::vector<uint64_t> InMemoryLineOffsets::offsets(int64_t lower, int64_t upper) const {
    std::lock_guard lock(lock_);
    const int64_t n = static_cast<int64_t>(entries_.size());
    lower = std::clamp<int64_t>(lower, 0, n);
    upper = std::clamp<int64_t>(upper, 0, n);
    if (lower >= upper) return {};
    std::vector<uint64_t> out(entries_.begin() + lower, entries_.begin() + upper);
    shifts_.applyToCopy(out.data(), lower, upper);
    return out;
}

void InMemoryLineOffsets::removeAll() {
    std::lock_guard lock(lock_);
    if (!entries_.empty()) ++rewrites_;
    entries_.clear();
    shifts_.clear();
}

}  // namespace tavrin::storage
