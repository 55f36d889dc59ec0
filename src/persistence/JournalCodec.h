#pragma once
// Little-endian field writing, strict UTF-8 checking and whole-file reads
// shared by the two journal formats.

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/SystemError.h"
#include "text/Utf8Lead.h"

namespace tavrin::persistence::journal {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool isValidUTF8(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        auto sequence = text::utf8Lead(lead);
        if (!sequence) return false;
        const size_t length = sequence->length;
        const uint8_t low = sequence->low, high = sequence->high;
        if (bytes.size() - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Fills a buffer sized up front with little-endian fields.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    void putUInt32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            out_[at_++] = static_cast<uint8_t>(value >> shift);
    }
    void putUInt64(uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8)
            out_[at_++] = static_cast<uint8_t>(value >> shift);
    }
    void putByte(uint8_t value) { out_[at_++] = value; }
    void putRaw(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        std::memcpy(out_.data() + at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }
    // A u32 length and the bytes.
    void putBytes(std::span<const uint8_t> bytes) {
        putUInt32(static_cast<uint32_t>(bytes.size()));
        putRaw(bytes);
    }
    size_t position() const { return at_; }

private:
    std::vector<uint8_t>& out_;
    size_t at_ = 0;
};

// The file name of a journal for error texts; empty without a location.
std::string fileName(const std::optional<std::filesystem::path>& url);

// The whole file, or why it was not read: it must be a regular file of this
// user (a named pipe or a link in its place is refused, see
// platform::readOwnFile) of at most `maxBytes` bytes.
std::expected<std::vector<uint8_t>, platform::SystemError> readWholeFile(
    const std::filesystem::path& path, uint64_t maxBytes);

}  // namespace tavrin::persistence::journal
