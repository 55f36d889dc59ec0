#include "storage/AppendBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "storage/BackgroundRelease.h"
#include "storage/HugePages.h"
#include "storage/ScratchDirectory.h"
#include "storage/Utf8Validator.h"

namespace tavrin::storage {

namespace {

// An unnamed file in the scratch folder (it goes when the last descriptor and
// mapping go, also after a crash), or -1 with errno set.
int openScratchFile() {
    auto folder = ScratchDirectory::url();
    if (!folder) {
        errno = folder.error().errorNumber;
        return -1;
    }
    int fd = ::open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without unnamed files: a named one, removed at once.
    auto url = ScratchDirectory::uniqueURL("appendbuffer.bin");
    if (!url) {
        errno = url.error().errorNumber;
        return -1;
    }
    fd = ::open(url->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(url->c_str());
    return fd;
}

ScratchSpaceHook& scratchSpaceHook() {
    static ScratchSpaceHook hook;
    return hook;
}

int takeScratchSpace(int fd, off_t offset, off_t length) {
    if (const auto& hook = scratchSpaceHook()) return hook(fd, offset, length);
    return ::fallocate(fd, 0, offset, length);
}

// Writes every byte of `vec` at `offset`, resuming after short writes;
// false when the file refuses (the vector is left partly consumed).
bool pwriteAll(int fd, std::vector<iovec>& vec, off_t offset) {
    size_t first = 0;
    while (first < vec.size()) {
        const auto count = static_cast<int>(std::min<size_t>(vec.size() - first, IOV_MAX));
        const ssize_t got = ::pwritev(fd, vec.data() + first, count, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        offset += got;
        for (auto left = static_cast<size_t>(got); left > 0 && first < vec.size();) {
            iovec& v = vec[first];
            if (left >= v.iov_len) {
                left -= v.iov_len;
                ++first;
            } else {
                v.iov_base = static_cast<char*>(v.iov_base) + left;
                v.iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

}  // namespace

void setScratchSpaceHook(ScratchSpaceHook hook) {
    scratchSpaceHook() = std::move(hook);
}

std::unique_ptr<uint8_t[], AppendBuffer::ChunkRelease> AppendBuffer::heapChunk(size_t capacity) {
    return {std::make_unique_for_overwrite<uint8_t[]>(capacity).release(), {}};
}

void AppendBuffer::ChunkRelease::operator()(uint8_t* bytes) const {
    if (mappedBytes > 0) {
        ::munmap(bytes, mappedBytes);
    } else {
        delete[] bytes;
    }
}

AppendBuffer::AppendBuffer() {
    chunks_.push_back({heapChunk(kInitialCapacity), 0, kInitialCapacity});
}

AppendBuffer::~AppendBuffer() {
    // The mappings keep the scratch file's bytes until they are unmapped.
    if (scratchFd_ >= 0) ::close(scratchFd_);
    size_t bytes = 0;
    for (const auto& chunk : chunks_) bytes += chunk.capacity;
    releaseInBackground(std::move(chunks_), bytes);
}

void AppendBuffer::keepChunksInScratchFile() {
    std::lock_guard lock(lock_);
    useScratch_ = true;
}

bool AppendBuffer::keepsChunksInScratchFile() const {
    std::lock_guard lock(lock_);
    return useScratch_;
}

size_t AppendBuffer::scratchChunkCount() const {
    std::lock_guard lock(lock_);
    return scratchChunks_.size();
}

std::optional<AppendBuffer::ScratchFallback> AppendBuffer::scratchFallback() const {
    std::lock_guard lock(lock_);
    if (scratchFallbackEpisodes_ == 0) return std::nullopt;
    return ScratchFallback{scratchError_, scratchFallbackEpisodes_};
}

std::unique_ptr<uint8_t[], AppendBuffer::ChunkRelease> AppendBuffer::scratchChunkLocked(
    size_t capacity) {
    auto fail = [this](int error) -> std::unique_ptr<uint8_t[], ChunkRelease> {
        scratchError_ = error;
        if (!scratchFailing_) ++scratchFallbackEpisodes_;
        scratchFailing_ = true;
        return {nullptr, {}};
    };
    if (scratchFd_ < 0) scratchFd_ = openScratchFile();
    if (scratchFd_ < 0) return fail(errno);
    // The space is taken up front: writing a page of a shared mapping that
    // the file system cannot back would kill the process. A failed attempt
    // may leave some of it allocated; the next one starts at the same place.
    const auto at = static_cast<off_t>(scratchLength_);
    if (takeScratchSpace(scratchFd_, at, static_cast<off_t>(capacity)) != 0) return fail(errno);
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, scratchFd_, at);
    // The space stays allocated either way; the next chunk goes after it.
    scratchLength_ += capacity;
    if (mapped == MAP_FAILED) return fail(errno);
    scratchFailing_ = false;
    return {static_cast<uint8_t*>(mapped), {capacity}};
}

void AppendBuffer::releaseOldScratchPagesLocked() {
    // The two newest scratch chunks stay: one being filled, and the one
    // before it, which holds the lines just appended that a following
    // window shows. Older pages come back from the page cache when read.
    while (releasedScratchChunks_ + 2 < scratchChunks_.size()) {
        const Chunk& chunk = chunks_[scratchChunks_[releasedScratchChunks_++]];
        ::madvise(chunk.bytes.get(), chunk.capacity, MADV_DONTNEED);
    }
}

template <typename Fn>
void AppendBuffer::forEachChunkSpan(uint64_t lower, uint64_t upper, Fn&& fn) const {
    // The last chunk starting at or before `lower`.
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), lower,
                               [](uint64_t offset, const Chunk& c) { return offset < c.start; });
    --it;
    for (uint64_t at = lower; at < upper; ++it) {
        const uint64_t end = std::min(upper, it->start + it->capacity);
        fn(*it, it->data() + (at - it->start), static_cast<size_t>(end - at));
        at = end;
    }
}

template <typename Fn>
void AppendBuffer::forEachSpan(uint64_t lower, uint64_t upper, Fn&& fn) const {
    forEachChunkSpan(lower, upper, [&](const Chunk&, const uint8_t* p, size_t n) { fn(p, n); });
}

std::span<uint8_t> AppendBuffer::claimLocked(size_t wanted) {
    Chunk& last = chunks_.back();
    const uint64_t used = count_ - last.start;
    if (used == last.capacity) {
        const size_t capacity = std::min(last.capacity * 2, kMaxChunkBytes);
        std::unique_ptr<uint8_t[], ChunkRelease> bytes;
        if (useScratch_ && capacity == kMaxChunkBytes) bytes = scratchChunkLocked(capacity);
        if (bytes) {
            scratchChunks_.push_back(chunks_.size());
            chunks_.push_back({std::move(bytes), count_, capacity});
            chunks_.back().scratchOffset = static_cast<int64_t>(scratchLength_ - capacity);
        } else {
            chunks_.push_back({heapChunk(capacity), count_, capacity});
            adviseHugePages(chunks_.back().bytes.get(), capacity);
        }
        return claimLocked(wanted);
    }
    const size_t n = std::min<size_t>(wanted, last.capacity - used);
    count_ += n;
    return {last.data() + used, n};
}

ByteRange AppendBuffer::append(std::span<const uint8_t> bytes) {
    std::lock_guard lock(lock_);
    const uint64_t start = count_;
    for (size_t done = 0; done < bytes.size();) {
        auto piece = claimLocked(bytes.size() - done);
        std::memcpy(piece.data(), bytes.data() + done, piece.size());
        done += piece.size();
    }
    releaseOldScratchPagesLocked();
    return {start, count_};
}

ByteRange AppendBuffer::appendFilledBy(size_t count,
                                       const std::function<size_t(uint8_t*, size_t)>& fill) {
    std::vector<std::span<uint8_t>> pieces;
    uint64_t start = 0;
    {
        std::lock_guard lock(lock_);
        start = count_;
        for (size_t reserved = 0; reserved < count; reserved += pieces.back().size())
            pieces.push_back(claimLocked(count - reserved));
    }
    uint64_t written = 0;
    for (auto piece : pieces) {
        const size_t n = fill(piece.data(), piece.size());
        written += n;
        if (n < piece.size()) break;
    }
    // Only once they are filled: pages given back before the fill came back
    // with it and stayed (a fill spanning three chunks kept part of each in
    // memory, as much as the whole result of a large batch replace).
    std::lock_guard lock(lock_);
    releaseOldScratchPagesLocked();
    return {start, start + written};
}

ByteRange AppendBuffer::appendParts(std::span<const std::string_view> parts) {
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    struct Target {
        std::span<uint8_t> bytes;
        int64_t fileOffset;  // where a scratch chunk's bytes lie in the file, else -1
    };
    std::vector<Target> targets;
    uint64_t start = 0;
    int fd = -1;
    {
        std::lock_guard lock(lock_);
        start = count_;
        for (size_t reserved = 0; reserved < total; reserved += targets.back().bytes.size()) {
            const std::span<uint8_t> piece = claimLocked(total - reserved);
            const Chunk& chunk = chunks_.back();
            targets.push_back({piece, chunk.scratchOffset < 0
                                          ? -1
                                          : chunk.scratchOffset + (piece.data() - chunk.data())});
        }
        fd = scratchFd_;
    }
    // As appendFilledBy: nobody reads the claimed bytes before their range is
    // handed out, so the copies run outside the lock.
    size_t part = 0;
    size_t within = 0;
    std::vector<iovec> vec;
    for (const Target& target : targets) {
        vec.clear();
        for (size_t need = target.bytes.size(); need > 0;) {
            const size_t n = std::min(need, parts[part].size() - within);
            if (n > 0) vec.push_back({const_cast<char*>(parts[part].data() + within), n});
            need -= n;
            within += n;
            if (within == parts[part].size()) {
                ++part;
                within = 0;
            }
        }
        const auto iovecs = vec;  // pwriteAll consumes its vector
        if (target.fileOffset >= 0 && fd >= 0 &&
            pwriteAll(fd, vec, static_cast<off_t>(target.fileOffset)))
            continue;
        // A heap chunk, or a file that refused the write: through memory.
        uint8_t* out = target.bytes.data();
        for (const iovec& v : iovecs) {
            std::memcpy(out, v.iov_base, v.iov_len);
            out += v.iov_len;
        }
    }
    std::lock_guard lock(lock_);
    releaseOldScratchPagesLocked();
    return {start, start + total};
}

std::string AppendBuffer::string(ByteRange range, DetectedEncoding encoding) const {
    std::lock_guard lock(lock_);
    const uint64_t upper = std::min<uint64_t>(range.upper, count_);
    if (upper <= range.lower) return {};
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(upper - range.lower));
    forEachSpan(range.lower, upper,
                [&](const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); });
    return decodeText(bytes, encoding);
}

std::optional<uint8_t> AppendBuffer::byte(uint64_t offset) const {
    std::lock_guard lock(lock_);
    if (offset >= count_) return std::nullopt;
    uint8_t out = 0;
    forEachSpan(offset, offset + 1, [&](const uint8_t* p, size_t) { out = *p; });
    return out;
}

size_t AppendBuffer::copyBytes(ByteRange range, uint8_t* destination) const {
    // Only finding the pieces needs the lock: appended bytes never change and
    // chunks never move, so the copy itself (hundreds of megabytes into
    // fresh pages, for a command's worker) keeps no other reader waiting.
    struct Span {
        const uint8_t* bytes;
        size_t count;
        int64_t fileOffset;  // of a scratch chunk's bytes, else -1
    };
    Span first{nullptr, 0, -1};  // most reads lie in one chunk
    std::vector<Span> more;
    int fd = -1;
    {
        std::lock_guard lock(lock_);
        const uint64_t upper = std::min<uint64_t>(range.upper, count_);
        if (upper <= range.lower) return 0;
        fd = scratchFd_;
        forEachChunkSpan(range.lower, upper, [&](const Chunk& chunk, const uint8_t* p, size_t n) {
            const int64_t fileOffset =
                chunk.scratchOffset < 0 ? -1 : chunk.scratchOffset + (p - chunk.data());
            if (first.count == 0)
                first = {p, n, fileOffset};
            else
                more.push_back({p, n, fileOffset});
        });
    }
    // Large reads of the scratch file go through pread: read through the
    // mapping, its pages would stay in this process's memory.
    const auto copy = [fd](const Span& span, uint8_t* into) {
        size_t done = 0;
        if (span.fileOffset >= 0 && fd >= 0 && span.count >= kScratchPreadBytes) {
            while (done < span.count) {
                const ssize_t got =
                    ::pread(fd, into + done, span.count - done,
                            static_cast<off_t>(span.fileOffset) + static_cast<off_t>(done));
                if (got > 0) {
                    done += static_cast<size_t>(got);
                } else if (got < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
        }
        std::memcpy(into + done, span.bytes + done, span.count - done);
    };
    copy(first, destination);
    size_t copied = first.count;
    for (const Span& piece : more) {
        copy(piece, destination + copied);
        copied += piece.count;
    }
    return copied;
}

bool AppendBuffer::equals(ByteRange range, std::span<const uint8_t> bytes) const {
    std::lock_guard lock(lock_);
    if (range.upper > count_ || range.count() != bytes.size()) return false;
    bool same = true;
    size_t compared = 0;
    forEachSpan(range.lower, range.upper, [&](const uint8_t* p, size_t n) {
        same = same && std::memcmp(p, bytes.data() + compared, n) == 0;
        compared += n;
    });
    return same;
}

uint64_t AppendBuffer::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

}  // namespace tavrin::storage
