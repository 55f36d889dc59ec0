#pragma once
// The append-only store of every byte inserted into a document. Bytes never
// move in meaning once appended: a range handed out stays valid for good.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ByteRange.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::storage {

class AppendBuffer {
public:
    AppendBuffer();
    // Gigabytes of followed bytes are freed on a background thread.
    ~AppendBuffer();
    AppendBuffer(const AppendBuffer&) = delete;
    AppendBuffer& operator=(const AppendBuffer&) = delete;

    // Appends the bytes and returns the range they occupy.
    ByteRange append(std::span<const uint8_t> bytes);
    ByteRange append(std::string_view bytes) {
        return append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // Reserves `count` bytes at the end for a writer that fills them outside
    // the lock (a followed file read straight into the buffer on a worker):
    // `fill(pointer, size)` is called for each stored piece of the range in
    // order and returns how many bytes it wrote; filling stops at the first
    // short piece. Returns the range of the bytes written (a short fill leaves
    // the rest of the reservation unused). Nobody reads the reserved bytes
    // before their range is handed out, so readers never wait for the fill.
    ByteRange appendFilledBy(size_t count, const std::function<size_t(uint8_t*, size_t)>& fill);
    // Appends the parts laid end to end as one range. Bytes bound for a
    // chunk of the scratch file are written to the file with pwritev rather
    // than copied through its mapping: a streamed result of gigabytes then
    // takes no page of this process and costs no page fault per page.
    ByteRange appendParts(std::span<const std::string_view> parts);
    // Takes a buffer filled elsewhere (a command's result built on a worker)
    // as the bytes appended next, without copying it: it becomes a chunk of
    // its own. Buffers under kAdoptMinimumBytes are copied like append().
    ByteRange adopt(std::string bytes);
    static constexpr size_t kAdoptMinimumBytes = 1'048'576;
    // Decodes lower..<upper (end clamped to the count) in an encoding, with
    // UTF-8 and U+FFFD as the fallback. Empty for an empty or inverted range.
    std::string string(ByteRange range, DetectedEncoding encoding) const;
    std::optional<uint8_t> byte(uint64_t offset) const;
    // Copies lower..<upper (clamped) into `destination`; returns the count.
    size_t copyBytes(ByteRange range, uint8_t* destination) const;
    // True when the bytes at `range` equal `bytes`.
    bool equals(ByteRange range, std::span<const uint8_t> bytes) const;
    uint64_t count() const;

    // From now on, new chunks of the largest size live in a scratch file of
    // their own (unnamed, mapped shared) rather than on the heap, and each
    // such chunk is given back to the system's page cache once two newer
    // ones exist: a followed log's bytes then take disk space, and memory
    // only while they are read. A chunk whose file space cannot be had
    // (disk full, no scratch folder) stays on the heap.
    void keepChunksInScratchFile();
    bool keepsChunksInScratchFile() const;
    // Chunks stored in the scratch file so far.
    size_t scratchChunkCount() const;
    // Why chunks meant for the scratch file stay on the heap: the error
    // number of the last one that could not have its file space (ENOSPC for
    // a full disk), and how many times that began (a failure after a chunk
    // that did find room starts a new one). Their bytes are kept all the same.
    struct ScratchFallback {
        int error = 0;
        uint64_t episodes = 0;
    };
    std::optional<ScratchFallback> scratchFallback() const;

    static constexpr size_t kInitialCapacity = 65'536;
    // Bytes live in chunks that never move: the first holds kInitialCapacity
    // bytes, each next one twice as many, up to this size. (One growing
    // array would copy everything appended so far each time it grew, under
    // the lock readers take, which a followed log does every second.)
    static constexpr size_t kMaxChunkBytes = 16'777'216;
    // Reads of a scratch chunk at least this long go through pread.
    static constexpr size_t kScratchPreadBytes = 65'536;

private:
    // Frees a heap chunk, or unmaps a chunk of the scratch file.
    struct ChunkRelease {
        size_t mappedBytes;  // 0 for a heap chunk
        void operator()(uint8_t* bytes) const;
    };
    struct Chunk {
        std::unique_ptr<uint8_t[], ChunkRelease> bytes;
        uint64_t start = 0;  // offset of its first byte
        size_t capacity = 0;
        // An adopted buffer instead of `bytes` (held by pointer so that its
        // bytes never move when the chunk list grows).
        std::unique_ptr<std::string> adopted;
        // Where a chunk of the scratch file lies in it (-1 for the others).
        int64_t scratchOffset = -1;
        uint8_t* data() const {
            return bytes ? bytes.get() : reinterpret_cast<uint8_t*>(adopted->data());
        }
    };
    static std::unique_ptr<uint8_t[], ChunkRelease> heapChunk(size_t capacity);
    // A chunk of `capacity` bytes at the scratch file's end, or null.
    std::unique_ptr<uint8_t[], ChunkRelease> scratchChunkLocked(size_t capacity);
    // Lets the system take back the pages of scratch chunks older than the
    // last two (they stay in the file). Lock held.
    void releaseOldScratchPagesLocked();
    // Calls fn(pointer, count) for the stored pieces of lower..<upper, which
    // must lie inside the count. Lock held.
    template <typename Fn>
    void forEachSpan(uint64_t lower, uint64_t upper, Fn&& fn) const;
    // The same, fn(chunk, pointer, count).
    template <typename Fn>
    void forEachChunkSpan(uint64_t lower, uint64_t upper, Fn&& fn) const;

    // Claims up to `wanted` bytes at the end (a new chunk when the last one is
    // full) and counts them as appended. Lock held.
    std::span<uint8_t> claimLocked(size_t wanted);

    mutable std::mutex lock_;
    std::vector<Chunk> chunks_;
    uint64_t count_ = 0;
    bool useScratch_ = false;
    int scratchFd_ = -1;  // opened with the first scratch chunk
    uint64_t scratchLength_ = 0;
    std::vector<size_t> scratchChunks_;  // their indexes in chunks_
    size_t releasedScratchChunks_ = 0;   // of scratchChunks_, pages given back
    int scratchError_ = 0;               // of the last chunk that stayed on the heap
    bool scratchFailing_ = false;        // the last wanted scratch chunk stayed there
    uint64_t scratchFallbackEpisodes_ = 0;
};

// Fault injection for tests: when set, runs in place of fallocate(2) when a
// scratch chunk takes its file space (return -1 with errno set to fail).
using ScratchSpaceHook = std::function<int(int fd, int64_t offset, int64_t length)>;
void setScratchSpaceHook(ScratchSpaceHook hook);

}  // namespace tavrin::storage
