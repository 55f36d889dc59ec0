#include "storage/InMemoryLineOffsets.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "storage/BackgroundRelease.h"
#include "storage/HugePages.h"

namespace tavrin::storage {

namespace {

constexpr int64_t kChunk = InMemoryLineOffsets::kChunkEntries;

}  // namespace

std::shared_ptr<InMemoryLineOffsets> InMemoryLineOffsets::withExpectedCount(int64_t expected) {
    auto storage = std::make_shared<InMemoryLineOffsets>();
    if (expected <= 0) return storage;
    storage->slots_.reserve(static_cast<size_t>(expected));
    // Large arrays are filled page by page as lines are found; huge pages
    // cut the number of page faults by 512 where the system allows them.
    adviseHugePages(storage->slots_.data(), static_cast<size_t>(expected) * sizeof(uint64_t));
    return storage;
}

InMemoryLineOffsets::Slots InMemoryLineOffsets::grownArray(size_t needed, size_t capacity) {
    // Grown by half at least, like the vector itself would, but into an
    // array with huge pages asked for before it is touched: an edit that
    // adds millions of lines (a formatted JSON file) otherwise faults the
    // new array in 4 KiB pages.
    Slots grown;
    const size_t room = std::max(needed, capacity + capacity / 2);
    grown.reserve(room);
    adviseHugePages(grown.data(), room * sizeof(uint64_t));
    return grown;
}

void InMemoryLineOffsets::adoptLocked(Slots grown) {
    // Slots not filled to their end hold bytes never written: the copy
    // takes them as bytes.
    const size_t used = slots_.size();
    grown.resize(used);
    if (used > 0) std::memcpy(grown.data(), slots_.data(), used * sizeof(uint64_t));
    std::swap(grown, slots_);
    faultedSlots_ = slots_.size();
    const size_t bytes = grown.capacity() * sizeof(uint64_t);
    releaseInBackground(std::move(grown), bytes);
}

void InMemoryLineOffsets::makeRoomLocked(size_t needed) {
    if (needed <= slots_.capacity()) return;
    adoptLocked(grownArray(needed, slots_.capacity()));
}

void InMemoryLineOffsets::extendLocked(size_t needed) {
    if (needed <= slots_.size()) return;
    makeRoomLocked(needed);
    slots_.resize(needed);
}

void InMemoryLineOffsets::faultInRoom(size_t needed) {
    // Room reserved ahead is address space only: the thread appending would
    // fault its pages in one at a time as it writes. They are faulted in
    // here instead (writable, their bytes left as they are), a piece at a
    // time, and a step beyond what is asked for so that the next few calls
    // find the room there. A piece is faulted in under the shared lock,
    // which keeps the array where it is while readers go on reading: a
    // populate waits for the process's memory map, which other threads'
    // heaps may hold for milliseconds, and a frame reading the entries
    // must not wait for that. Changes (which take the lock alone) wait for
    // one piece at most; faulting threads take turns.
    constexpr size_t kPiece = (size_t{256} << 10) / sizeof(uint64_t);
    constexpr size_t kAhead = (size_t{2} << 20) / sizeof(uint64_t);
    constexpr uintptr_t kPage = 4096;
    std::lock_guard faulting(faultMutex_);
    for (;;) {
        std::shared_lock lock(lock_);
        const size_t from = std::max(faultedSlots_, slots_.size());
        const size_t capacity = slots_.capacity();
        if (from >= needed || from >= capacity) return;
        const size_t goal = std::min(capacity, (needed + kAhead) / kAhead * kAhead);
        const size_t to = std::min(goal, from + kPiece);
        const auto begin = reinterpret_cast<uintptr_t>(slots_.data() + from) & ~(kPage - 1);
        const auto end = reinterpret_cast<uintptr_t>(slots_.data() + to);
        // Refused on old kernels: the appends then fault the pages in.
        if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0)
            return;
        // A virtual machine may map a page for the guest only at its first
        // write, which the populate does not count as: each page is written
        // here (its byte written back as it is; the room holds no entries
        // yet, readers never look past the entries, and appends, which
        // would write there, wait for the lock).
        for (auto page = reinterpret_cast<uintptr_t>(slots_.data() + from); page < end;
             page = (page | (kPage - 1)) + 1) {
            auto* byte = reinterpret_cast<volatile unsigned char*>(page);
            *byte = *byte;
        }
        faultedSlots_ = to;
    }
}

size_t InMemoryLineOffsets::positionsForLocked(int64_t entries) const {
    const int64_t added = entries - count_;
    if (added <= 0) return 0;
    return static_cast<size_t>(list_.planAppend(added, kChunk).positions);
}

void InMemoryLineOffsets::prepareToGrow(int64_t entries) {
    if (entries <= 0) return;
    size_t capacity = 0;
    size_t needed = 0;
    {
        std::shared_lock lock(lock_);
        capacity = slots_.capacity();
        needed = positionsForLocked(entries);
    }
    if (needed == 0) return;
    if (needed <= capacity) {
        faultInRoom(needed);
        return;
    }
    Slots grown;
    try {
        grown = grownArray(needed, capacity);
        // The pages the grown storage will hold are faulted in here, off the
        // lock; only the copy of the entries held now takes it.
        grown.resize(needed);
        std::memset(grown.data(), 0, needed * sizeof(uint64_t));
    } catch (const std::bad_alloc&) {
        return;  // the edit grows the array itself, or reports that it cannot
    }
    std::lock_guard lock(lock_);
    if (needed <= slots_.capacity() || grown.capacity() < slots_.size()) {
        const size_t bytes = grown.capacity() * sizeof(uint64_t);
        releaseInBackground(std::move(grown), bytes);
        return;
    }
    adoptLocked(std::move(grown));
    faultedSlots_ = needed;
}

InMemoryLineOffsets::~InMemoryLineOffsets() {
    const size_t bytes = slots_.capacity() * sizeof(uint64_t);
    releaseInBackground(std::move(slots_), bytes);
}

uint64_t InMemoryLineOffsets::rewriteCount() const {
    std::shared_lock lock(lock_);
    return rewrites_;
}

void InMemoryLineOffsets::reserve(int64_t entries) {
    std::lock_guard lock(lock_);
    if (entries <= static_cast<int64_t>(slots_.capacity())) return;
    try {
        slots_.reserve(static_cast<size_t>(entries));
        faultedSlots_ = slots_.size();
    } catch (const std::bad_alloc&) {
        // Room that cannot be had now is not taken: appends grow as needed.
    }
}

int64_t InMemoryLineOffsets::count() const {
    std::shared_lock lock(lock_);
    readLocks_.fetch_add(1, std::memory_order_relaxed);
    return count_;
}

size_t InMemoryLineOffsets::chunkOfLocked(int64_t i) const {
    // Chunks that were never split hold kChunkEntries each.
    const auto guess = static_cast<size_t>(i >> kChunkBits);
    if (guess < list_.starts.size() && list_.starts[guess] <= i &&
        (guess + 1 == list_.starts.size() || i < list_.starts[guess + 1])) {
        return guess;
    }
    return list_.chunkOf(i);
}

uint64_t InMemoryLineOffsets::offset(int64_t i) const {
    std::shared_lock lock(lock_);
    readLocks_.fetch_add(1, std::memory_order_relaxed);
    return offsetLocked(i);
}

void InMemoryLineOffsets::readWith(const std::function<void(const Reader&)>& read) const {
    std::shared_lock lock(lock_);
    readLocks_.fetch_add(1, std::memory_order_relaxed);
    read(ReaderOf([this] { return count_; }, [this](int64_t i) { return offsetLocked(i); }));
}

uint64_t InMemoryLineOffsets::offsetLocked(int64_t i) const {
    return list_.entryAt(
        i, count_, [this](int64_t j) { return chunkOfLocked(j); },
        [this](const Chunk& chunk) { return entriesOf(chunk); });
}

void InMemoryLineOffsets::forgetChunksLocked() {
    list_.clear();
    slots_.clear();
    count_ = 0;
}

bool InMemoryLineOffsets::append(std::span<const uint64_t> entries) {
    if (entries.empty()) return true;
    std::lock_guard lock(lock_);
    ++changes_;
    appendLocked(entries, 0);
    return true;
}

void InMemoryLineOffsets::appendLocked(std::span<const uint64_t> entries, uint64_t base) {
    const auto total = static_cast<int64_t>(entries.size());
    if (total == 0) return;
    const LineOffsetChunkList::Append plan = list_.planAppend(total, kChunk);
    extendLocked(static_cast<size_t>(plan.positions));
    if (plan.intoLast > 0) {
        Chunk& last = list_.chunks.back();
        copyShifted(entriesOf(last) + last.count, entries.data(), plan.intoLast, base - last.shift);
        last.count += plan.intoLast;
    }
    if (plan.rest > 0) {
        copyShifted(slots_.data() + list_.slotCount * kChunk, entries.data() + plan.intoLast,
                    plan.rest, base);
        list_.addFreshChunks(count_ + plan.intoLast, plan.rest, kChunk);
    }
    count_ += total;
}

bool InMemoryLineOffsets::replaceInChunkLocked(size_t c, int64_t lo, int64_t hi,
                                               std::span<const uint64_t> entries,
                                               uint64_t entryBase, int64_t shift) {
    const int64_t first = list_.starts[c];
    const int64_t count = list_.chunks[c].count;
    if (lo < first || hi > first + count) return false;
    const auto k = static_cast<int64_t>(entries.size());
    const int64_t kept = count - (hi - lo) + k;
    if (kept < 1 || kept > kChunk) return false;
    extendLocked(static_cast<size_t>(list_.chunks[c].slot * kChunk + kept));
    Chunk& chunk = list_.chunks[c];
    uint64_t* stored = entriesOf(chunk);
    const int64_t localLo = lo - first;
    const int64_t localHi = hi - first;
    const int64_t moved = count - localHi;
    const int64_t to = localLo + k;
    const auto amount = static_cast<uint64_t>(shift);
    // The entries after the edit move and take the shift in one pass.
    if (amount == 0) {
        std::memmove(stored + to, stored + localHi, static_cast<size_t>(moved) * sizeof(uint64_t));
    } else if (to <= localHi) {
        for (int64_t j = 0; j < moved; ++j) stored[to + j] = stored[localHi + j] + amount;
    } else {
        for (int64_t j = moved - 1; j >= 0; --j) stored[to + j] = stored[localHi + j] + amount;
    }
    copyShifted(stored + localLo, entries.data(), k, entryBase - chunk.shift);
    chunk.count = kept;
    list_.moveAfter(c, k - (hi - lo), amount);
    count_ += k - (hi - lo);
    return true;
}

void InMemoryLineOffsets::rewriteChunksLocked(int64_t lo, int64_t hi,
                                              std::span<const uint64_t> entries, uint64_t entryBase,
                                              int64_t shift) {
    // The chunks holding lo..<hi are rewritten as new chunks holding their
    // entries before lo, the new entries and their entries from hi on
    // (shifted), spread evenly over as few chunks as hold them. The kept
    // entries of the first and last chunk are set aside first: their slots
    // are written again.
    const size_t firstChunk = chunkOfLocked(lo);
    const size_t endChunk = (hi > lo ? chunkOfLocked(hi - 1) : firstChunk) + 1;
    const Chunk& head = list_.chunks[firstChunk];
    const Chunk& tail = list_.chunks[endChunk - 1];
    const int64_t firstIndex = list_.starts[firstChunk];
    const int64_t headKept = lo - firstIndex;
    const int64_t tailFrom = std::max(hi, list_.starts[endChunk - 1]);
    const int64_t oldEnd = list_.starts[endChunk - 1] + tail.count;
    std::vector<uint64_t> headValues(static_cast<size_t>(headKept));
    copyShifted(headValues.data(), entriesOf(head), headKept, head.shift);
    std::vector<uint64_t> tailValues(static_cast<size_t>(oldEnd - tailFrom));
    copyShifted(tailValues.data(), entriesOf(tail) + (tailFrom - list_.starts[endChunk - 1]),
                oldEnd - tailFrom, tail.shift + static_cast<uint64_t>(shift));
    const auto k = static_cast<int64_t>(entries.size());
    const int64_t n = headKept + k + static_cast<int64_t>(tailValues.size());
    // The slots to write: the rewritten chunks' own, then free ones, then
    // new ones.
    const LineOffsetChunkList::Rewrite plan = list_.planRewrite(firstChunk, endChunk, n, kChunk);
    extendLocked(static_cast<size_t>(plan.positions));
    // Writes the values at..<at + size of the rewritten run to `out`.
    auto write = [&](uint64_t* out, int64_t at, int64_t size) {
        const int64_t end = at + size;
        while (at < end) {
            int64_t upto = 0;
            if (at < headKept) {
                upto = std::min(end, headKept);
                copyShifted(out, headValues.data() + at, upto - at, 0);
            } else if (at < headKept + k) {
                upto = std::min(end, headKept + k);
                copyShifted(out, entries.data() + (at - headKept), upto - at, entryBase);
            } else {
                upto = end;
                copyShifted(out, tailValues.data() + (at - headKept - k), upto - at, 0);
            }
            out += upto - at;
            at = upto;
        }
    };
    int64_t at = 0;
    for (size_t p = 0; p < plan.sizes.size(); ++p) {
        write(slots_.data() + plan.slots[p] * kChunk, at, plan.sizes[p]);
        at += plan.sizes[p];
    }
    list_.commitRewrite(plan, static_cast<uint64_t>(shift));
    count_ += k - (hi - lo);
}

std::optional<int64_t> InMemoryLineOffsets::replace(int64_t lo, int64_t hi,
                                                    std::span<const uint64_t> entries,
                                                    int64_t shift, uint64_t entryBase) {
    std::lock_guard lock(lock_);
    if (lo < 0 || hi < lo || hi > count_) std::abort();
    ++changes_;
    if (lo < count_) ++rewrites_;
    const auto k = static_cast<int64_t>(entries.size());
    const int64_t m = count_ - (hi - lo) + k;
    if (m == 0) {
        forgetChunksLocked();
        return 0;
    }
    // Entries added at the end (a followed log's new lines) are appended:
    // there is nothing after them to shift.
    if (lo == count_) {
        appendLocked(entries, entryBase);
        return m;
    }
    // Most edits stay inside one chunk: the one holding lo, or for an
    // insertion at a chunk's start the one before it, if it has room.
    const size_t c = chunkOfLocked(lo);
    if (replaceInChunkLocked(c, lo, hi, entries, entryBase, shift)) return m;
    if (hi == lo && c > 0 && lo == list_.starts[c] &&
        replaceInChunkLocked(c - 1, lo, hi, entries, entryBase, shift)) {
        return m;
    }
    rewriteChunksLocked(lo, hi, entries, entryBase, shift);
    return m;
}

void InMemoryLineOffsets::applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) {
    if (shifts.empty()) return;
    std::lock_guard lock(lock_);
    if (list_.chunks.empty()) return;
    ++changes_;
    // The entries of chunks that runs cut take the sum in place.
    rewrites_ +=
        list_.applyShifts(shifts, count_, [&](size_t c, int64_t from, int64_t to, uint64_t amount) {
            uint64_t* stored = entriesOf(list_.chunks[c]);
            for (int64_t i = from; i < to; ++i) stored[i] += amount;
        });
}

std::shared_ptr<InMemoryLineOffsets::PreparedShifts> InMemoryLineOffsets::prepareShifts(
    const std::shared_ptr<InMemoryLineOffsets>& storage,
    std::span<const std::pair<int64_t, int64_t>> shifts, int64_t expectedCount) {
    if (!storage || shifts.empty() || expectedCount <= 0) return nullptr;
    InMemoryLineOffsets& self = *storage;
    auto prepared = std::make_shared<PreparedShifts>();
    std::vector<Chunk> chunks;
    std::vector<int64_t> starts;
    {
        std::shared_lock lock(self.lock_);
        if (self.count_ != expectedCount) return nullptr;
        chunks = self.list_.chunks;
        starts = self.list_.starts;
        prepared->changes = self.changes_;
    }
    const auto n = static_cast<size_t>(expectedCount);
    try {
        prepared->entries = grownArray(n, 0);
        prepared->entries.resize(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The entries in order, a chunk per hold of the lock (shared: readers
    // go on; a writer waits for one chunk at most), and a change in between
    // ends the preparation.
    uint64_t* out = prepared->entries.data();
    for (size_t c = 0; c < chunks.size(); ++c) {
        std::shared_lock lock(self.lock_);
        if (self.changes_ != prepared->changes) return nullptr;
        copyShifted(out + starts[c], self.entriesOf(chunks[c]), chunks[c].count, chunks[c].shift);
    }
    forEachShiftRun(shifts, expectedCount, [&](int64_t from, int64_t to, int64_t sum) {
        const auto amount = static_cast<uint64_t>(sum);
        for (int64_t i = from; i < to; ++i) out[i] += amount;
    });
    prepared->storage = storage;
    return prepared;
}

bool InMemoryLineOffsets::commitShifts(PreparedShifts& prepared) {
    if (prepared.storage.get() != this || prepared.committed) return false;
    Slots replaced;
    {
        std::lock_guard lock(lock_);
        if (prepared.changes != changes_ || static_cast<int64_t>(prepared.entries.size()) != count_)
            return false;
        ++changes_;
        ++rewrites_;
        replaced.swap(slots_);
        slots_.swap(prepared.entries);
        // The entries are one plain run now: chunks of kChunkEntries in
        // consecutive slots, none shifted.
        list_.clear();
        list_.addFreshChunks(0, count_, kChunk);
        faultedSlots_ = slots_.size();
        prepared.committed = true;
    }
    const size_t bytes = replaced.capacity() * sizeof(uint64_t);
    releaseInBackground(std::move(replaced), bytes);
    return true;
}

InMemoryLineOffsets::PreparedShifts::~PreparedShifts() {
    const size_t bytes = entries.capacity() * sizeof(uint64_t);
    releaseInBackground(std::move(entries), bytes);
}

std::vector<uint64_t> InMemoryLineOffsets::offsets(int64_t lower, int64_t upper) const {
    std::shared_lock lock(lock_);
    readLocks_.fetch_add(1, std::memory_order_relaxed);
    return list_.copyOut(
        lower, upper, count_, [this](int64_t i) { return chunkOfLocked(i); },
        [this](const Chunk& chunk) { return entriesOf(chunk); });
}

void InMemoryLineOffsets::removeAll() {
    std::lock_guard lock(lock_);
    ++changes_;
    if (count_ > 0) ++rewrites_;
    forgetChunksLocked();
}

}  // namespace tavrin::storage
