#pragma once
// A byte-at-a-time UTF-8 validity state machine (well-formed sequences only:
// no overlong forms, no surrogates, nothing above U+10FFFF), and decoding
// helpers built on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/DetectedEncoding.h"

namespace tavrin::storage {

class Utf8Validator {
public:
    // Feeds one byte at document offset `offset`. Returns the offset of an
    // invalid sequence when this byte proves one (the start of the open
    // sequence, or the byte itself when it cannot start one).
    std::optional<uint64_t> feed(uint8_t byte, uint64_t offset) {
        if (expected_ == 0) {
            if (byte < 0x80) return std::nullopt;
            if (byte >= 0xC2 && byte <= 0xDF) return open(byte, offset, 1);
            if (byte >= 0xE0 && byte <= 0xEF) return open(byte, offset, 2);
            if (byte >= 0xF0 && byte <= 0xF4) return open(byte, offset, 3);
            return offset;
        }
        if ((byte & 0xC0) != 0x80) return fail();
        if (seen_ == 0) {
            if ((lead_ == 0xE0 && byte < 0xA0) || (lead_ == 0xED && byte > 0x9F) ||
                (lead_ == 0xF0 && byte < 0x90) || (lead_ == 0xF4 && byte > 0x8F)) {
                return fail();
            }
        }
        ++seen_;
        if (seen_ == expected_) expected_ = 0;
        return std::nullopt;
    }
    // True while a sequence is open (its start is openStart()).
    bool isOpen() const { return expected_ != 0; }
    uint64_t openStart() const { return start_; }
    void reset() {
        expected_ = 0;
        seen_ = 0;
    }

private:
    std::optional<uint64_t> open(uint8_t lead, uint64_t offset, int expected) {
        lead_ = lead;
        start_ = offset;
        expected_ = expected;
        seen_ = 0;
        return std::nullopt;
    }
    std::optional<uint64_t> fail() {
        expected_ = 0;
        return start_;
    }
    uint8_t lead_ = 0;
    uint64_t start_ = 0;
    int expected_ = 0;
    int seen_ = 0;
};

// Length of the longest well-formed start of the bytes: where the first
// invalid sequence, or one left open at the end, starts (the size when the
// bytes are valid). Runs of ASCII are skipped eight bytes at a time.
size_t validUTF8Prefix(std::span<const uint8_t> bytes);
inline bool isValidUTF8(std::span<const uint8_t> bytes) {
    return validUTF8Prefix(bytes) == bytes.size();
}

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD.
std::string repairUTF8(std::span<const uint8_t> bytes);

// Decodes bytes in an encoding to UTF-8. Bytes that the encoding cannot
// decode make the whole part fall back to repairUTF8().
std::string decodeText(std::span<const uint8_t> bytes, DetectedEncoding encoding);

}  // namespace tavrin::storage
