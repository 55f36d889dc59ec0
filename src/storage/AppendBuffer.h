#pragma once
// The append-only store of every byte inserted into a document. Bytes never
// move in meaning once appended: a range handed out stays valid for good.

#include <cstdint>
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

    // Appends the bytes and returns the range they occupy.
    ByteRange append(std::span<const uint8_t> bytes);
    ByteRange append(std::string_view bytes) {
        return append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // Decodes lower..<upper (end clamped to the count) in an encoding, with
    // UTF-8 and U+FFFD as the fallback. Empty for an empty or inverted range.
    std::string string(ByteRange range, DetectedEncoding encoding) const;
    std::optional<uint8_t> byte(uint64_t offset) const;
    // Copies lower..<upper (clamped) into `destination`; returns the count.
    size_t copyBytes(ByteRange range, uint8_t* destination) const;
    // True when the bytes at `range` equal `bytes`.
    bool equals(ByteRange range, std::span<const uint8_t> bytes) const;
    uint64_t count() const;

    static constexpr size_t kInitialCapacity = 65'536;

private:
    mutable std::mutex lock_;
    std::vector<uint8_t> data_;
};

}  // namespace tavrin::storage
