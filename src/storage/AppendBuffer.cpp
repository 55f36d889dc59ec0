#include "storage/AppendBuffer.h"

#include <algorithm>
#include <cstring>

#include "storage/BackgroundRelease.h"
#include "storage/HugePages.h"
#include "storage/Utf8Validator.h"

namespace tavrin::storage {

AppendBuffer::AppendBuffer() {
    chunks_.push_back(
        {std::make_unique_for_overwrite<uint8_t[]>(kInitialCapacity), 0, kInitialCapacity});
}

AppendBuffer::~AppendBuffer() {
    size_t bytes = 0;
    for (const auto& chunk : chunks_) bytes += chunk.capacity;
    releaseInBackground(std::move(chunks_), bytes);
}

template <typename Fn>
void AppendBuffer::forEachSpan(uint64_t lower, uint64_t upper, Fn&& fn) const {
    // The last chunk starting at or before `lower`.
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), lower,
                               [](uint64_t offset, const Chunk& c) { return offset < c.start; });
    --it;
    for (uint64_t at = lower; at < upper; ++it) {
        const uint64_t end = std::min(upper, it->start + it->capacity);
        fn(it->bytes.get() + (at - it->start), static_cast<size_t>(end - at));
        at = end;
    }
}

std::span<uint8_t> AppendBuffer::claimLocked(size_t wanted) {
    Chunk& last = chunks_.back();
    const uint64_t used = count_ - last.start;
    if (used == last.capacity) {
        const size_t capacity = std::min(last.capacity * 2, kMaxChunkBytes);
        chunks_.push_back({std::make_unique_for_overwrite<uint8_t[]>(capacity), count_, capacity});
        adviseHugePages(chunks_.back().bytes.get(), capacity);
        return claimLocked(wanted);
    }
    const size_t n = std::min<size_t>(wanted, last.capacity - used);
    count_ += n;
    return {last.bytes.get() + used, n};
}

ByteRange AppendBuffer::append(std::span<const uint8_t> bytes) {
    std::lock_guard lock(lock_);
    const uint64_t start = count_;
    for (size_t done = 0; done < bytes.size();) {
        auto piece = claimLocked(bytes.size() - done);
        std::memcpy(piece.data(), bytes.data() + done, piece.size());
        done += piece.size();
    }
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
    return {start, start + written};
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
    std::lock_guard lock(lock_);
    const uint64_t upper = std::min<uint64_t>(range.upper, count_);
    if (upper <= range.lower) return 0;
    size_t copied = 0;
    forEachSpan(range.lower, upper, [&](const uint8_t* p, size_t n) {
        std::memcpy(destination + copied, p, n);
        copied += n;
    });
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
