#pragma once
// Tier 2 of the line index: the line starts in a scratch file mapped
// read-write and shared, 8 bytes per entry, no header. The file is created
// 0600 and deleted when the storage is released.
//
// The entries are kept in chunks of at most kChunkEntries, each in its own
// slot of kChunkEntries entries in the file; a list in memory gives the
// chunks' order, first index and pending shift (added to every entry of the
// chunk on read). An edit rewrites at most the chunks it touches and then
// adjusts the list after them: its cost does not grow with the entries after
// it (a flat array would move them all). Appends fill the slots in order, so
// a file that was never edited holds the entries as one plain array.

#include <pthread.h>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <mutex>
#include <shared_mutex>

#include "storage/LineOffsetChunks.h"
#include "storage/LineOffsetStorage.h"
#include "storage/UninitializedVector.h"

namespace tavrin::storage {

struct LineOffsetStorageError {
    enum class Kind { open, ftruncate, mmap, preallocate };
    Kind kind = Kind::open;
    int errorNumber = 0;
    std::string path;  // open only

    bool operator==(const LineOffsetStorageError&) const = default;
    // "open(<path>) failed: <text>", "ftruncate failed: <text>",
    // "mmap (line index) failed: <text>", "preallocate failed: <text>".
    std::string description() const;
};

// Replaceable system calls, so that tests can make growth fail. Each returns
// 0 (or the mapping) on success and sets errno on failure like the call.
struct DiskBackedLineOffsetsHooks {
    std::function<int(int fd, off_t offset, off_t length)> preallocate;
    std::function<int(int fd, off_t length)> ftruncate;
    std::function<void*(size_t length, int fd)> mapShared;
};
void setDiskBackedLineOffsetsHooks(DiskBackedLineOffsetsHooks hooks);
void clearDiskBackedLineOffsetsHooks();

// A reader-writer lock that lets a waiting writer go first: readers that
// overlap without pause (every worker of a scan copying line starts) would
// otherwise keep an edit on the main thread waiting for the whole scan.
// Not recursive: a reader must not take it again while it holds it.
class WriterFirstSharedMutex {
public:
    WriterFirstSharedMutex();
    ~WriterFirstSharedMutex();
    WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
    WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

class DiskBackedLineOffsets;

// Slots of a disk-backed storage set aside by a preparation done off the
// thread that commits it: entries written there are read by nobody until
// the commit. Dropped uncommitted, it gives the slots back.
struct PreparedLineSlots {
    PreparedLineSlots() = default;
    ~PreparedLineSlots();
    PreparedLineSlots(const PreparedLineSlots&) = delete;
    PreparedLineSlots& operator=(const PreparedLineSlots&) = delete;

    std::shared_ptr<DiskBackedLineOffsets> storage;
    uint64_t slotLayout =
        0;  // the storage's slot layout when they were set aside (see slotLayout_)
    std::vector<int64_t> slots;
    bool committed = false;
};

// Shifts of a disk-backed storage's entries worked out ahead
// (DiskBackedLineOffsets::prepareShifts): `slots` holds, per chunk in
// order, the slot of its shifted entries.
struct PreparedLineShifts : PreparedLineSlots {
    uint64_t changes = 0;  // the storage's change count the entries were read at
};

// Entries appended ahead, before the lock that publishes them is taken
// (DiskBackedLineOffsets::prepareAppend): `slots` holds, per new chunk to
// follow the storage's last one, its slot.
struct PreparedLineAppend : PreparedLineSlots {
    int64_t entries = 0;  // the entries written, kChunkEntries to a slot
};

class DiskBackedLineOffsets final : public LineOffsetStorage {
public:
    static std::expected<std::shared_ptr<DiskBackedLineOffsets>, LineOffsetStorageError> create(
        const std::filesystem::path& url, int64_t initialCapacity);
    ~DiskBackedLineOffsets() override;

    int64_t count() const override;
    uint64_t offset(int64_t i) const override;
    void readWith(const std::function<void(const Reader&)>& read) const override;
    bool append(std::span<const uint64_t> entries) override;
    std::optional<int64_t> replace(int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                                   int64_t shift, uint64_t entryBase = 0) override;
    void applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) override;
    std::vector<uint64_t> offsets(int64_t lower, int64_t upper) const override;
    void removeAll() override;
    void reserve(int64_t entries) override;
    std::optional<std::string> growthFailure() const override;
    bool isIntact() const override;
    bool isDiskBacked() const override { return true; }

    // applyShifts() done ahead on any thread: every entry, shifted, is
    // written to slots of its own while readers keep reading the current
    // ones. Absent when there is nothing to shift, the storage does not hold
    // `expectedCount` entries, the file cannot grow or an edit came in
    // meanwhile.
    static std::shared_ptr<PreparedLineShifts> prepareShifts(
        const std::shared_ptr<DiskBackedLineOffsets>& storage,
        std::span<const std::pair<int64_t, int64_t>> shifts, int64_t expectedCount);
    // Takes the prepared entries in by swapping the chunks' slots (no entry
    // is read or written), when no edit came in since they were read; false
    // (nothing changed) otherwise.
    bool commitShifts(PreparedLineShifts& prepared);

    // An append written ahead on any thread, outside this storage's lock:
    // slots for the entries are set aside, then the entries are written
    // to them, which waits on the page cache, while readers go on reading.
    // Absent when there is nothing to append or the file cannot grow or be
    // written.
    static std::shared_ptr<PreparedLineAppend> prepareAppend(
        const std::shared_ptr<DiskBackedLineOffsets>& storage, std::span<const uint64_t> entries);
    // Adds the prepared entries at the end as new chunks (no entry is
    // written); false (nothing changed) when its slots were handed out again
    // since (every entry removed) or the mapping is gone.
    bool commitAppend(PreparedLineAppend& prepared);
    // Slots set aside by a preparation that was not committed become free
    // ones, unless the slots were handed out again from the start since
    // (the preparation's destructor gives them back so).
    void releasePreparedSlots(const PreparedLineSlots& prepared);

    const std::filesystem::path& scratchURL() const { return scratchURL_; }
    int64_t capacity() const;

    static constexpr int64_t kMinimumCapacity = 1024;
    static constexpr int64_t kChunkEntries = 1024;
    // Appends at least this long are written through the descriptor.
    static constexpr size_t kWriteThroughBytes = 64 * 1024;

private:
    DiskBackedLineOffsets(std::filesystem::path url, int fd, uint64_t* base, int64_t capacity);
    // Grows the file and its mapping to hold `needed` entries: by halves of
    // the capacity, or to exactly `needed` when `exact`.
    bool growLocked(int64_t needed, bool exact = false);
    void unmapLocked();
    void writeEntriesLocked(int64_t at, std::span<const uint64_t> entries);
    // Appends the `count` stored entries from file position `at` to `into`,
    // and stores `entries` at `at` again (changed in memory).
    // A buffer of entries read back to be rewritten: growing it leaves the
    // new entries as they are (the read fills them; zeroing them first cost
    // as much as the read).
    using ReadBuffer = UninitializedVector<uint64_t>;
    void readBackLocked(int64_t at, int64_t count, ReadBuffer& into) const;
    void writeBackLocked(int64_t at, std::span<const uint64_t> entries);
    // The most entries applyShifts() gathers before writing them back.
    static constexpr size_t kShiftBufferEntries = 64 * kChunkEntries;

    using Chunk = LineOffsetChunk;
    // The chunk holding entry i, for 0 <= i <= entryCount_ (the last chunk
    // for entryCount_). There must be a chunk.
    size_t chunkOfLocked(int64_t i) const;
    // offset() with the lock held.
    uint64_t offsetLocked(int64_t i) const;
    uint64_t* entriesOf(const Chunk& chunk) const { return basePtr_ + chunk.slot * kChunkEntries; }
    // replace() of entries lo..<hi of one chunk that keeps between 1 and
    // kChunkEntries entries, inserting at the chunk's end when lo is its
    // end: true when done, false when it does not apply and absent when the
    // file could not grow (nothing changed in either case).
    std::optional<bool> replaceInChunkLocked(size_t chunk, int64_t lo, int64_t hi,
                                             std::span<const uint64_t> entries, uint64_t entryBase,
                                             int64_t shift);
    void forgetChunksLocked();

    // Readers share the lock: a scan copying line starts on every worker
    // must not queue the main thread's single-entry reads behind each other.
    mutable WriterFirstSharedMutex lock_;
    std::filesystem::path scratchURL_;
    int fd_ = -1;
    uint64_t* basePtr_ = nullptr;
    int64_t capacity_ = 0;
    int64_t entryCount_ = 0;
    bool mapped_ = true;  // basePtr_ is a file mapping (not the fallback block)
    bool intact_ = true;
    std::optional<std::string> growthFailure_;
    uint64_t fallbackBlock_ = 0;  // the 8-byte block basePtr_ points at after a lost mapping
    LineOffsetChunkList list_;
    // Raised by every change of the entries, their chunks or their slots.
    uint64_t changes_ = 0;
    // Raised when the slots are handed out again from the file's start:
    // slots set aside before belong to nobody any more.
    uint64_t slotLayout_ = 0;
};

}  // namespace tavrin::storage
