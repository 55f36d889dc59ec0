/*
 * Keeps 64-bit line offsets in a scratch file mapped into memory, split into chunks that each
 * occupy one slot of kChunkEntries positions. An offset is the stored entry plus its chunk's
 * shift, so an edit can move the chunks behind it without rewriting their entries. Readers hold
 * lock_ shared and edits hold it exclusively; the Locked helpers rely on their caller for that.
 * Append and replace grow the file before they touch entries, so a failed grow leaves the entries
 * as they were unless the mapping itself is lost. Long shifts and appends can also be written to
 * slots set aside beforehand, then committed by changing the chunk list alone.
 */
#include "storage/DiskBackedLineOffsets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "storage/BackgroundRelease.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::storage {

namespace {

std::mutex hooksMutex;
DiskBackedLineOffsetsHooks hooks;

// Returns a copy, so a hook runs without hooksMutex held and may itself set or clear the hooks.
DiskBackedLineOffsetsHooks currentHooks() {
    std::lock_guard lock(hooksMutex);
    return hooks;
}

int preallocate(int fd, off_t offset, off_t length) {
    auto h = currentHooks();
    if (h.preallocate) return h.preallocate(fd, offset, length);
    // posix_fallocate returns the error number and does not set errno; it is turned into the -1
    // and errno form that the callers read, as for ftruncate.
    int error = ::posix_fallocate(fd, offset, length);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int truncateTo(int fd, off_t length) {
    auto h = currentHooks();
    if (h.ftruncate) return h.ftruncate(fd, length);
    return ::ftruncate(fd, length);
}

void* mapShared(size_t length, int fd) {
    auto h = currentHooks();
    if (h.mapShared) return h.mapShared(length, fd);
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

// Preallocation is tried twice (the second attempt stands in for the
// non-contiguous retry of other systems).
int preallocateWithRetry(int fd, off_t offset, off_t length) {
    if (preallocate(fd, offset, length) == 0) return 0;
    return preallocate(fd, offset, length);
}

}  // namespace

void setDiskBackedLineOffsetsHooks(DiskBackedLineOffsetsHooks h) {
    std::lock_guard lock(hooksMutex);
    hooks = std::move(h);
}

void clearDiskBackedLineOffsetsHooks() {
    setDiskBackedLineOffsetsHooks({});
}

std::string LineOffsetStorageError::description() const {
    std::string text = platform::errorText(errorNumber);
    switch (kind) {
        case Kind::open:
            return "open(" + platform::displayPath(path) + ") failed: " + text;
        case Kind::ftruncate:
            return "ftruncate failed: " + text;
        case Kind::mmap:
            return "mmap (line index) failed: " + text;
        case Kind::preallocate:
            return "preallocate failed: " + text;
    }
    return {};
}

// Opens an empty file, readable by its owner alone, and refuses a symbolic link as the last path
// component. The space is allocated before mapping, so that a full disk is reported here as an
// error and not as a signal on a later write through the mapping. On success the storage owns the
// descriptor and the mapping.
std::expected<std::shared_ptr<DiskBackedLineOffsets>, LineOffsetStorageError>
DiskBackedLineOffsets::create(const std::filesystem::path& url, int64_t initialCapacity) {
    using Kind = LineOffsetStorageError::Kind;
    const int64_t capacity = std::max(initialCapacity, kMinimumCapacity);
    const std::string path = url.string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(LineOffsetStorageError{Kind::open, errno, path});
    ScratchDirectory::removeAtExit(url);
    auto fail = [&](Kind kind) {
        // Saved first, because close and unlink may overwrite errno.
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        ScratchDirectory::forgetAtExit(url);
        return std::unexpected(LineOffsetStorageError{kind, error, {}});
    };
    // Entries take 8 bytes each: 1,000,000 entries make a file of 8,000,000 bytes.
    const off_t bytes = static_cast<off_t>(capacity) * 8;
    if (preallocateWithRetry(fd, 0, bytes) != 0) return fail(Kind::preallocate);
    if (truncateTo(fd, bytes) != 0) return fail(Kind::ftruncate);
    void* base = mapShared(static_cast<size_t>(bytes), fd);
    if (base == MAP_FAILED || base == nullptr) return fail(Kind::mmap);
    return std::shared_ptr<DiskBackedLineOffsets>(
        new DiskBackedLineOffsets(url, fd, static_cast<uint64_t*>(base), capacity));
}

DiskBackedLineOffsets::DiskBackedLineOffsets(std::filesystem::path url, int fd, uint64_t* base,
                                             int64_t capacity)
    : scratchURL_(std::move(url)), fd_(fd), basePtr_(base), capacity_(capacity) {}

DiskBackedLineOffsets::~DiskBackedLineOffsets() {
    // A file of gigabytes takes seconds to remove: that is left to another
    // process, not to whichever thread drops the storage (the main thread
    // closing a window, or quitting).
    const bool mapped = mapped_ && basePtr_ != nullptr && capacity_ > 0;
    // Without a mapping basePtr_ may point at fallbackBlock_, a member, so no address and a length
    // of 0 are passed on.
    const auto length = mapped ? static_cast<size_t>(capacity_) * 8 : 0;
    struct stat file {};
    // The file can be longer than the mapping, as after a grow that went back to mapping the old
    // size, so its own size counts; the mapped length stands in when fstat fails.
    const uint64_t bytes =
        fd_ >= 0 && ::fstat(fd_, &file) == 0 ? static_cast<uint64_t>(file.st_size) : length;
    releaseScratchFile(mapped ? basePtr_ : nullptr, length, fd_, scratchURL_, bytes);
    basePtr_ = nullptr;
    fd_ = -1;
    ScratchDirectory::forgetAtExit(scratchURL_);
}

// Leaves fallbackBlock_ alone, since that was not mapped. mapped_ keeps its value, so the caller
// must set basePtr_ and mapped_ again whatever happens next.
void DiskBackedLineOffsets::unmapLocked() {
    if (mapped_ && basePtr_ != nullptr && capacity_ > 0) {
        ::munmap(basePtr_, static_cast<size_t>(capacity_) * 8);
    }
    basePtr_ = nullptr;
}

// Makes room for at least needed entries. Without exact it grows by half each step: from c =
// 1,000,000 a need of 2,000,000 goes through 1,500,000 to 2,250,000; with exact it takes
// 2,000,000. The mapping may move, so callers must fetch pointers into it after this call. False
// means the room is not there; the entries survive that, except in the last case below.
bool DiskBackedLineOffsets::growLocked(int64_t needed, bool exact) {
    if (needed <= capacity_ && mapped_) return true;
    int64_t c = capacity_ > kMinimumCapacity ? capacity_ : kMinimumCapacity;
    if (exact) {
        c = std::max(c, needed);
    } else {
        while (c < needed) c = c * 3 / 2;
    }
    const int64_t oldCapacity = mapped_ ? capacity_ : 0;
    // Used for the steps before the old mapping is given up, so entries, capacity and mapping are
    // all still valid when it returns.
    auto failed = [&](const char* step) {
        std::string text = platform::errorText(errno);
        platform::logf("[Tavrin] line-index scratch grow failed ({}): {}", step, text);
        growthFailure_ = std::string(step) + " failed: " + text;
        return false;
    };
    // Just the added range is allocated; the part below oldCapacity already was.
    if (c > oldCapacity) {
        if (preallocateWithRetry(fd_, static_cast<off_t>(oldCapacity) * 8,
                                 static_cast<off_t>(c - oldCapacity) * 8) != 0) {
            return failed("preallocate");
        }
    }
    if (truncateTo(fd_, static_cast<off_t>(c) * 8) != 0) return failed("ftruncate");
    unmapLocked();
    void* base = mapShared(static_cast<size_t>(c) * 8, fd_);
    if (base != MAP_FAILED && base != nullptr) {
        basePtr_ = static_cast<uint64_t*>(base);
        capacity_ = c;
        mapped_ = true;
        return true;
    }
    int mapError = errno;
    std::string text = platform::errorText(mapError);
    platform::logf("[Tavrin] line-index scratch grow failed (mmap): {}", text);
    growthFailure_ = "mmap (line index) failed: " + text;
    // The entries are still in the file, so mapping the old size again brings them back. The
    // result is false all the same, because the requested room is missing.
    if (oldCapacity > 0) {
        void* again = mapShared(static_cast<size_t>(oldCapacity) * 8, fd_);
        if (again != MAP_FAILED && again != nullptr) {
            basePtr_ = static_cast<uint64_t*>(again);
            capacity_ = oldCapacity;
            mapped_ = true;
            return false;
        }
    }
    // The old mapping is gone too: the entries are lost.
    basePtr_ = &fallbackBlock_;
    mapped_ = false;
    capacity_ = 0;
    entryCount_ = 0;
    forgetChunksLocked();
    // Stays false even if a later grow maps the file again, so the loss remains visible through
    // isIntact.
    intact_ = false;
    return false;
}

WriterFirstSharedMutex::WriterFirstSharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Under the default kind a steady stream of readers can keep a writer waiting. The price of
    // this kind is that a thread holding the lock shared must not take it shared again: with a
    // writer waiting in between, both would block forever.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() {
    pthread_rwlock_destroy(&lock_);
}

void DiskBackedLineOffsets::writeEntriesLocked(int64_t at, std::span<const uint64_t> entries) {
    // Whole pages written through the descriptor skip the zero-fill that a
    // first write through the shared mapping costs per page; the mapping
    // shows the same page cache. Short ranges, the fallback block and
    // failed writes go through memory.
    const size_t bytes = entries.size() * 8;
    if (mapped_ && bytes >= kWriteThroughBytes) {
        size_t done = 0;
        const auto* source = reinterpret_cast<const char*>(entries.data());
        while (done < bytes) {
            ssize_t n =
                ::pwrite(fd_, source + done, bytes - done, static_cast<off_t>(at * 8 + done));
            // An interrupted write is repeated; another error, or no progress, leaves the loop for
            // the memory copy below.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == bytes) return;
    }
    // After a partial write this copies the whole range again, which just repeats the bytes
    // already there. The range must lie within capacity_.
    std::memcpy(basePtr_ + at, entries.data(), bytes);
}

size_t DiskBackedLineOffsets::chunkOfLocked(int64_t i) const {
    return list_.chunkOf(i);
}

// Advancing changes_ makes prepared shifts fail to commit. Advancing slotLayout_ does the same for
// prepared appends and keeps slot numbers from the old list out of the new free list. The caller
// resets entryCount_.
void DiskBackedLineOffsets::forgetChunksLocked() {
    ++changes_;
    ++slotLayout_;
    list_.clear();
}

int64_t DiskBackedLineOffsets::count() const {
    std::shared_lock lock(lock_);
    return entryCount_;
}

int64_t DiskBackedLineOffsets::capacity() const {
    std::shared_lock lock(lock_);
    return capacity_;
}

uint64_t DiskBackedLineOffsets::offset(int64_t i) const {
    std::shared_lock lock(lock_);
    return offsetLocked(i);
}

// One shared lock covers the whole callback, so the count and the entries it sees belong together.
// The callback must go through the Reader: calling count() or offset() on the storage would take
// the lock a second time, which can block forever once a writer waits.
void DiskBackedLineOffsets::readWith(const std::function<void(const Reader&)>& read) const {
    std::shared_lock lock(lock_);
    read(ReaderOf([this] { return entryCount_; }, [this](int64_t i) { return offsetLocked(i); }));
}

uint64_t DiskBackedLineOffsets::offsetLocked(int64_t i) const {
    return list_.entryAt(
        i, entryCount_, [this](int64_t j) { return chunkOfLocked(j); },
        [this](const Chunk& chunk) { return entriesOf(chunk); });
}

// Fills up the last chunk first, then puts the rest in fresh slots at the end. Returns false when
// the file could not grow, before any entry is written; empty input succeeds without taking the
// lock.
bool DiskBackedLineOffsets::append(std::span<const uint64_t> entries) {
    if (entries.empty()) return true;
    std::unique_lock lock(lock_);
    ++changes_;
    const auto total = static_cast<int64_t>(entries.size());
    const LineOffsetChunkList::Append plan = list_.planAppend(total, kChunkEntries);
    if (plan.positions > capacity_ || !mapped_) {
        if (!growLocked(plan.positions)) return false;
    }
    if (plan.intoLast > 0) {
        Chunk& last = list_.chunks.back();
        const auto part = entries.first(static_cast<size_t>(plan.intoLast));
        // Taken after the grow above, which may have moved the mapping.
        uint64_t* target = entriesOf(last) + last.count;
        // With no shift the entries can be stored as they are, in one write. Otherwise the shift
        // is taken off, since reading adds it: with a shift of 10, offset 250 is stored as 240.
        if (last.shift == 0) {
            writeEntriesLocked(last.slot * kChunkEntries + last.count, part);
        } else {
            for (size_t k = 0; k < part.size(); ++k) target[k] = part[k] - last.shift;
        }
        last.count += plan.intoLast;
    }
    if (plan.rest > 0) {
        // Fresh slots follow each other, so one write fills them all. It uses slotCount as the
        // first fresh slot and so must come before addFreshChunks.
        writeEntriesLocked(list_.slotCount * kChunkEntries,
                           entries.subspan(static_cast<size_t>(plan.intoLast)));
        list_.addFreshChunks(entryCount_ + plan.intoLast, plan.rest, kChunkEntries);
    }
    entryCount_ += total;
    return true;
}

// Tries the edit inside chunk c. True means done; false means the range or the result does not fit
// this chunk and nothing was changed, so the caller may try another way; nullopt means the file
// could not grow.
std::optional<bool> DiskBackedLineOffsets::replaceInChunkLocked(size_t c, int64_t lo, int64_t hi,
                                                                std::span<const uint64_t> entries,
                                                                uint64_t entryBase, int64_t shift) {
    Chunk& chunk = list_.chunks[c];
    const int64_t first = list_.starts[c];
    const int64_t end = first + chunk.count;
    if (lo < first || hi > end) return false;
    const auto k = static_cast<int64_t>(entries.size());
    // A chunk of 100 entries that has 3 replaced by 5 keeps 102. A result of 0 is turned down
    // below, so this path leaves no empty chunk behind.
    const int64_t kept = chunk.count - (hi - lo) + k;
    if (kept < 1 || kept > kChunkEntries) return false;
    // The file may end inside the last slot, so even a chunk that stays within its slot can need a
    // grow.
    const int64_t needed = chunk.slot * kChunkEntries + kept;
    if (needed > capacity_ || !mapped_) {
        if (!growLocked(needed)) return std::nullopt;
    }
    uint64_t* stored = entriesOf(chunk);
    const int64_t localLo = lo - first;
    const int64_t localHi = hi - first;
    // The entries from hi on move before the new ones are written, which could otherwise overwrite
    // them. The two ranges can overlap, hence memmove.
    std::memmove(stored + localLo + k, stored + localHi,
                 static_cast<size_t>(chunk.count - localHi) * 8);
    // Reading adds chunk.shift, so it is taken off here: entry 5 with entryBase 1000 and a chunk
    // shift of 40 is stored as 965 and reads as 1005. The shift argument does not apply to new
    // entries.
    for (int64_t j = 0; j < k; ++j)
        stored[localLo + j] = entries[static_cast<size_t>(j)] + entryBase - chunk.shift;
    // A negative shift wraps to a large unsigned number, and adding that modulo 2^64 subtracts: -3
    // turns 500 into 497.
    const auto amount = static_cast<uint64_t>(shift);
    if (amount != 0) {
        for (int64_t j = localLo + k; j < kept; ++j) stored[j] += amount;
    }
    chunk.count = kept;
    // Chunks after c take the new count and shift through the list; their entries in the file stay
    // untouched.
    list_.moveAfter(c, k - (hi - lo), amount);
    entryCount_ += k - (hi - lo);
    return true;
}

// Replaces lo..<hi by the given entries, each raised by entryBase, and adds shift to the offsets
// from hi on. Returns the new count, or nullopt when the file could not grow. A range outside the
// current entries ends the process.
std::optional<int64_t> DiskBackedLineOffsets::replace(int64_t lo, int64_t hi,
                                                      std::span<const uint64_t> entries,
                                                      int64_t shift, uint64_t entryBase) {
    std::unique_lock lock(lock_);
    if (lo < 0 || hi < lo || hi > entryCount_) std::abort();
    ++changes_;
    const auto k = static_cast<int64_t>(entries.size());
    const int64_t m = entryCount_ - (hi - lo) + k;
    if (m == 0) {
        entryCount_ = 0;
        forgetChunksLocked();
        return 0;
    }
    if (!list_.chunks.empty() && mapped_) {
        // Most edits stay inside one chunk: the one holding lo, or for an
        // insertion at a chunk's start the one before it, if it has room.
        const size_t c = chunkOfLocked(lo);
        auto done = replaceInChunkLocked(c, lo, hi, entries, entryBase, shift);
        // Here lo is also the end of chunk c - 1, so the second try adds to that chunk's end, and
        // chunk c and those after it take the shift.
        if (done && !*done && hi == lo && c > 0 && lo == list_.starts[c])
            done = replaceInChunkLocked(c - 1, lo, hi, entries, entryBase, shift);
        if (!done) return std::nullopt;
        if (*done) return m;
    }
    // Otherwise the chunks holding lo..<hi are rewritten as new chunks
    // holding their entries before lo, the new entries and their entries
    // from hi on (shifted), spread evenly over as few chunks as hold them.
    size_t firstChunk = 0;
    size_t endChunk = 0;
    // Full offsets are gathered in memory before anything is written, because the rewrite may
    // reuse the very slots they come from and a grow may move the mapping.
    std::vector<uint64_t> values;
    if (!list_.chunks.empty()) {
        firstChunk = chunkOfLocked(lo);
        // Looks up hi - 1, not hi, so that a chunk starting exactly at hi is not rewritten. With
        // chunks starting at 0, 100 and 200, replacing 50..<200 rewrites the first two, and the
        // third is merely shifted.
        endChunk = (hi > lo ? chunkOfLocked(hi - 1) : firstChunk) + 1;
        const Chunk& head = list_.chunks[firstChunk];
        const Chunk& tail = list_.chunks[endChunk - 1];
        const int64_t headKept = lo - list_.starts[firstChunk];
        const int64_t tailFrom = std::max(hi, list_.starts[endChunk - 1]);
        const int64_t tailEnd = list_.starts[endChunk - 1] + tail.count;
        values.reserve(static_cast<size_t>(headKept + k + (tailEnd - tailFrom)));
        for (int64_t j = 0; j < headKept; ++j) values.push_back(entriesOf(head)[j] + head.shift);
        for (uint64_t entry : entries) values.push_back(entry + entryBase);
        const uint64_t tailShift = tail.shift + static_cast<uint64_t>(shift);
        for (int64_t j = tailFrom - list_.starts[endChunk - 1]; j < tail.count; ++j)
            values.push_back(entriesOf(tail)[j] + tailShift);
    } else {
        values.reserve(entries.size());
        for (uint64_t entry : entries) values.push_back(entry + entryBase);
    }
    // This is 0 when the range covers whole chunks exactly and no entries replace them.
    const auto n = static_cast<int64_t>(values.size());
    // The slots to write: the rewritten chunks' own, then free ones, then
    // new ones; the file must hold them all before anything changes.
    const LineOffsetChunkList::Rewrite plan =
        list_.planRewrite(firstChunk, endChunk, n, kChunkEntries);
    if (plan.positions > capacity_ || !mapped_) {
        if (!growLocked(plan.positions)) return std::nullopt;
    }
    int64_t at = 0;
    for (size_t p = 0; p < plan.sizes.size(); ++p) {
        writeEntriesLocked(plan.slots[p] * kChunkEntries,
                           std::span<const uint64_t>(values).subspan(
                               static_cast<size_t>(at), static_cast<size_t>(plan.sizes[p])));
        at += plan.sizes[p];
    }
    // The chunk list changes last, after the entries it will point to are in place.
    list_.commitRewrite(plan, static_cast<uint64_t>(shift));
    entryCount_ = m;
    return m;
}

void DiskBackedLineOffsets::applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) {
    if (shifts.empty()) return;
    std::unique_lock lock(lock_);
    if (list_.chunks.empty()) return;
    ++changes_;
    // The runs ascend. A chunk that one run covers whole takes the run's sum
    // as its shift. A chunk that several runs or a run's end cut is changed
    // in a buffer: it is read together with the chunks in the slots after
    // it (an unedited file keeps its chunks in consecutive slots), gets
    // every run's sum there, and the buffer is written back once. A shift
    // after every line (a column edit) then costs a read and a write per
    // buffer, not a write per line.
    ReadBuffer buffer;
    buffer.reserve(kShiftBufferEntries);
    int64_t bufferAt = 0;  // file position of buffer[0]
    bool changed = false;
    // Skips the write when nothing in the buffer changed, and leaves the buffer empty so that the
    // next chunk is loaded afresh.
    auto flush = [&] {
        if (changed) writeBackLocked(bufferAt, buffer);
        buffer.clear();
        changed = false;
    };
    auto load = [&](size_t first) {
        flush();
        bufferAt = list_.chunks[first].slot * kChunkEntries;
        int64_t count = list_.chunks[first].count;
        for (size_t k = first + 1; k < list_.chunks.size(); ++k) {
            const Chunk& previous = list_.chunks[k - 1];
            // Chunks are read together only while the one before is full and the next slot adjoins
            // it. A partly filled chunk leaves a gap in its slot, after which an index in the
            // buffer would no longer match bufferAt plus that index in the file.
            if (previous.count != kChunkEntries || list_.chunks[k].slot != previous.slot + 1 ||
                count + list_.chunks[k].count > static_cast<int64_t>(kShiftBufferEntries)) {
                break;
            }
            count += list_.chunks[k].count;
        }
        readBackLocked(bufferAt, count, buffer);
    };
    list_.applyShifts(shifts, entryCount_,
                      [&](size_t c, int64_t from, int64_t to, uint64_t amount) {
                          const Chunk& chunk = list_.chunks[c];
                          const int64_t at = chunk.slot * kChunkEntries;
                          const auto held = static_cast<int64_t>(buffer.size());
                          // A chunk cut by several runs is found in the buffer again, so its sums
                          // add up there before one write.
                          if (buffer.empty() || at < bufferAt || at + chunk.count > bufferAt + held)
                              load(c);
                          uint64_t* values = buffer.data() + (at - bufferAt);
                          for (int64_t i = from; i < to; ++i) values[i] += amount;
                          changed = true;
                      });
    // Writes the last buffer, which no later load would flush.
    flush();
}

// Writes the shifted entries to slots of their own while the current ones stay readable, for
// commitShifts to swap in. Returns null for no shifts, a count other than expectedCount, a failed
// grow, or a change to the entries meanwhile.
std::shared_ptr<PreparedLineShifts> DiskBackedLineOffsets::prepareShifts(
    const std::shared_ptr<DiskBackedLineOffsets>& storage,
    std::span<const std::pair<int64_t, int64_t>> shifts, int64_t expectedCount) {
    if (!storage || shifts.empty()) return nullptr;
    DiskBackedLineOffsets& self = *storage;
    auto prepared = std::make_shared<PreparedLineShifts>();
    std::vector<Chunk> chunks;
    std::vector<int64_t> starts;
    {
        // The slots for the shifted entries are set aside first: appends
        // and edits meanwhile take others.
        std::unique_lock lock(self.lock_);
        if (!self.mapped_ || self.list_.chunks.empty() || self.entryCount_ != expectedCount)
            return nullptr;
        const size_t n = self.list_.chunks.size();
        std::vector<int64_t>& free = self.list_.freeSlots;
        const size_t reused = std::min(n, free.size());
        // The lowest free slots, in order: a file whose slots were set
        // aside this way before gets them back consecutive.
        std::sort(free.begin(), free.end(), std::greater<>());
        // The sort is descending, so the lowest slots are at the end. With free slots 9, 4, 7 and
        // two chunks, the order becomes 9, 7, 4; 7 and 4 are taken and reversed to 4, 7, and 9
        // stays free.
        std::vector<int64_t> slots(free.end() - static_cast<ptrdiff_t>(reused), free.end());
        std::reverse(slots.begin(), slots.end());
        int64_t fresh = 0;
        while (slots.size() < n) slots.push_back(self.list_.slotCount + fresh++);
        const int64_t needed = (*std::max_element(slots.begin(), slots.end()) + 1) * kChunkEntries;
        if (needed > self.capacity_ && !self.growLocked(needed)) return nullptr;
        // Slots leave the free list after the grow succeeded, so a failure above needs no undoing.
        free.resize(free.size() - reused);
        self.list_.slotCount += fresh;
        chunks = self.list_.chunks;
        starts = self.list_.starts;
        // Set once the slots are taken. Until then the destructor gives nothing back, so the early
        // returns above, made with the lock held, do not try to lock again.
        prepared->storage = storage;
        prepared->changes = self.changes_;
        prepared->slotLayout = self.slotLayout_;
        prepared->slots = std::move(slots);
    }
    // Chunks in consecutive slots, now and in the new place, are read and
    // written together. Each run is shifted under the shared lock, which
    // keeps the entries as they were read and the slots set aside ours; an
    // edit in between ends the preparation.
    const std::vector<int64_t>& slots = prepared->slots;
    ReadBuffer buffer;
    buffer.reserve(kShiftBufferEntries);
    size_t next = 0;  // the first shift not yet summed
    int64_t sum = 0;
    bool intact = true;
    for (size_t c = 0; c < chunks.size() && intact;) {
        size_t end = c + 1;
        int64_t count = chunks[c].count;
        while (end < chunks.size() && chunks[end - 1].count == kChunkEntries &&
               chunks[end].slot == chunks[end - 1].slot + 1 && slots[end] == slots[end - 1] + 1 &&
               count + chunks[end].count <= static_cast<int64_t>(kShiftBufferEntries)) {
            count += chunks[end].count;
            ++end;
        }
        std::shared_lock lock(self.lock_);
        // The lock is released between runs so that edits can get in. The copied chunks and starts
        // describe the storage just as long as changes_ stands still, so this is checked each
        // time.
        if (self.changes_ != prepared->changes || !self.mapped_) {
            intact = false;
            break;
        }
        buffer.clear();
        self.readBackLocked(chunks[c].slot * kChunkEntries, count, buffer);
        size_t at = 0;
        for (size_t k = c; k < end; ++k) {
            const uint64_t chunkShift = chunks[k].shift;
            for (int64_t i = 0; i < chunks[k].count; ++i, ++at) {
                const int64_t line = starts[k] + i;
                while (next < shifts.size() && shifts[next].first <= line)
                    sum += shifts[next++].second;
                // The chunk's old shift is folded into the entries, because commitShifts sets it
                // to 0.
                buffer[at] += chunkShift + static_cast<uint64_t>(sum);
            }
        }
        self.writeBackLocked(slots[c] * kChunkEntries, buffer);
        c = end;
    }
    // Dropped here (outside the lock) when it did not finish: its slots go back.
    if (!intact) return nullptr;
    return prepared;
}

// Swaps in the prepared slots without reading or writing entries, so the exclusive lock is held
// for a short time per chunk. Refuses a preparation that belongs to another storage, was committed
// already or was overtaken by a change.
bool DiskBackedLineOffsets::commitShifts(PreparedLineShifts& prepared) {
    if (prepared.storage.get() != this || prepared.committed) return false;
    std::unique_lock lock(lock_);
    if (prepared.changes != changes_ || prepared.slots.size() != list_.chunks.size()) return false;
    // Makes other shifts prepared from the same state fail to commit.
    ++changes_;
    for (size_t c = 0; c < list_.chunks.size(); ++c) {
        // The slot that held the old entries becomes free for later use.
        list_.freeSlots.push_back(list_.chunks[c].slot);
        list_.chunks[c].slot = prepared.slots[c];
        list_.chunks[c].shift = 0;
    }
    prepared.committed = true;
    return true;
}

void DiskBackedLineOffsets::releasePreparedSlots(const PreparedLineSlots& prepared) {
    std::unique_lock lock(lock_);
    // After the list was emptied, slots are numbered from a new start; putting old numbers on the
    // free list could hand out a slot twice.
    if (prepared.slotLayout != slotLayout_) return;
    list_.freeSlots.insert(list_.freeSlots.end(), prepared.slots.begin(), prepared.slots.end());
}

// Gives unused slots back. This takes lock_ exclusively, so the last reference must not be dropped
// by a thread that holds it.
PreparedLineSlots::~PreparedLineSlots() {
    if (storage && !committed) storage->releasePreparedSlots(*this);
}

std::shared_ptr<PreparedLineAppend> DiskBackedLineOffsets::prepareAppend(
    const std::shared_ptr<DiskBackedLineOffsets>& storage, std::span<const uint64_t> entries) {
    if (!storage || entries.empty()) return nullptr;
    DiskBackedLineOffsets& self = *storage;
    const auto total = static_cast<int64_t>(entries.size());
    // Rounded up: kChunkEntries + 1 entries take two slots.
    const int64_t newChunks = (total + kChunkEntries - 1) / kChunkEntries;
    auto prepared = std::make_shared<PreparedLineAppend>();
    int64_t first = 0;
    {
        // Fresh slots, which follow each other in the file: one write
        // fills them all.
        std::unique_lock lock(self.lock_);
        if (!self.mapped_) return nullptr;
        first = self.list_.slotCount;
        if (!self.growLocked(first * kChunkEntries + total)) return nullptr;
        self.list_.slotCount += newChunks;
        prepared->storage = storage;
        prepared->slotLayout = self.slotLayout_;
        for (int64_t c = 0; c < newChunks; ++c) prepared->slots.push_back(first + c);
    }
    prepared->entries = total;
    // The slots are this preparation's until it is committed or dropped:
    // nothing else reads or writes them, and the descriptor stays open as
    // long as the storage lives.
    const size_t bytes = entries.size() * 8;
    const auto* source = reinterpret_cast<const char*>(entries.data());
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pwrite(self.fd_, source + done, bytes - done,
                                   static_cast<off_t>(first * kChunkEntries * 8 + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // dropped: the slots go back
        done += static_cast<size_t>(n);
    }
    return prepared;
}

// Checks slotLayout_ but not changes_: the entries are placed after whatever the storage holds
// now, so edits and appends since the preparation do no harm. The last chunk before them may stay
// partly filled, as starts records where each chunk begins.
bool DiskBackedLineOffsets::commitAppend(PreparedLineAppend& prepared) {
    if (prepared.storage.get() != this || prepared.committed) return false;
    std::unique_lock lock(lock_);
    if (prepared.slotLayout != slotLayout_ || !mapped_) return false;
    ++changes_;
    int64_t first = entryCount_;
    int64_t left = prepared.entries;
    for (const int64_t slot : prepared.slots) {
        // All but the last new chunk are full: 2 * kChunkEntries + 5 entries give two full chunks
        // and one of 5.
        const int64_t n = std::min(kChunkEntries, left);
        list_.chunks.push_back({slot, n, 0});
        list_.starts.push_back(first);
        first += n;
        left -= n;
    }
    entryCount_ += prepared.entries;
    // Keeps the destructor from freeing slots that are now in use.
    prepared.committed = true;
    return true;
}

// Adds count stored entries from file position at to the end of into, without any chunk shift
// applied.
void DiskBackedLineOffsets::readBackLocked(int64_t at, int64_t count, ReadBuffer& into) const {
    // Through the descriptor too: pages of the file that the mapping never
    // touched would each take a fault to be read through it.
    const size_t from = into.size();
    into.resize(from + static_cast<size_t>(count));
    const size_t bytes = static_cast<size_t>(count) * 8;
    auto* target = reinterpret_cast<char*>(into.data() + from);
    size_t done = 0;
    while (mapped_ && done < bytes) {
        ssize_t n = ::pread(fd_, target + done, bytes - done, static_cast<off_t>(at * 8 + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Copies the whole range, including what pread already delivered.
    if (done < bytes) std::memcpy(into.data() + from, basePtr_ + at, bytes);
}

// Unlike writeEntriesLocked it uses the descriptor for short ranges too. prepareShifts calls it
// under the shared lock, which works because the slots it writes belong to no chunk yet.
void DiskBackedLineOffsets::writeBackLocked(int64_t at, std::span<const uint64_t> entries) {
    // Through the descriptor: rewriting the pages through the shared
    // mapping would take a write fault on each of them.
    const size_t bytes = entries.size() * 8;
    const auto* source = reinterpret_cast<const char*>(entries.data());
    size_t done = 0;
    while (mapped_ && done < bytes) {
        ssize_t n = ::pwrite(fd_, source + done, bytes - done, static_cast<off_t>(at * 8 + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done < bytes) std::memcpy(basePtr_ + at, entries.data(), bytes);
}

// Returns copies, so the result stays valid after the lock is released and the mapping moves.
std::vector<uint64_t> DiskBackedLineOffsets::offsets(int64_t lower, int64_t upper) const {
    std::shared_lock lock(lock_);
    return list_.copyOut(
        lower, upper, entryCount_, [this](int64_t i) { return chunkOfLocked(i); },
        [this](const Chunk& chunk) { return entriesOf(chunk); });
}

// Grows to exactly this many entries, sparing a known total the extra half. A failure is not
// returned, but growLocked records it in growthFailure_.
void DiskBackedLineOffsets::reserve(int64_t entries) {
    std::unique_lock lock(lock_);
    if (!mapped_ || entries <= capacity_) return;
    (void)growLocked(entries, true);
}

// The file, its capacity and any recorded failure stay, so new entries can reuse the space.
void DiskBackedLineOffsets::removeAll() {
    std::unique_lock lock(lock_);
    entryCount_ = 0;
    forgetChunksLocked();
}

// Holds the latest failure; a later successful grow does not clear it.
std::optional<std::string> DiskBackedLineOffsets::growthFailure() const {
    std::shared_lock lock(lock_);
    return growthFailure_;
}

bool DiskBackedLineOffsets::isIntact() const {
    std::shared_lock lock(lock_);
    return intact_;
}

}  // namespace tavrin::storage
