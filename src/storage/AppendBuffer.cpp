#include "storage/AppendBuffer.h"

#include <algorithm>
#include <cstring>

#include "storage/Utf8Validator.h"

namespace tavrin::storage {

AppendBuffer::AppendBuffer() {
    data_.reserve(kInitialCapacity);
}

ByteRange AppendBuffer::append(std::span<const uint8_t> bytes) {
    std::lock_guard lock(lock_);
    uint64_t start = data_.size();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return {start, data_.size()};
}

std::string AppendBuffer::string(ByteRange range, DetectedEncoding encoding) const {
    std::lock_guard lock(lock_);
    uint64_t upper = std::min<uint64_t>(range.upper, data_.size());
    if (upper <= range.lower) return {};
    return decodeText(
        std::span(data_.data() + range.lower, static_cast<size_t>(upper - range.lower)), encoding);
}

std::optional<uint8_t> AppendBuffer::byte(uint64_t offset) const {
    std::lock_guard lock(lock_);
    if (offset >= data_.size()) return std::nullopt;
    return data_[offset];
}

size_t AppendBuffer::copyBytes(ByteRange range, uint8_t* destination) const {
    std::lock_guard lock(lock_);
    uint64_t upper = std::min<uint64_t>(range.upper, data_.size());
    if (upper <= range.lower) return 0;
    size_t n = static_cast<size_t>(upper - range.lower);
    std::memcpy(destination, data_.data() + range.lower, n);
    return n;
}

bool AppendBuffer::equals(ByteRange range, std::span<const uint8_t> bytes) const {
    std::lock_guard lock(lock_);
    if (range.upper > data_.size() || range.count() != bytes.size()) return false;
    return bytes.empty() ||
           std::memcmp(data_.data() + range.lower, bytes.data(), bytes.size()) == 0;
}

uint64_t AppendBuffer::count() const {
    std::lock_guard lock(lock_);
    return data_.size();
}

}  // namespace tavrin::storage
