/*
 * Checks bytes against the UTF-8 rules and rebuilds malformed text with U+FFFD in place of each
 * bad byte. validSequenceLength judges one position; the whole-text check and the repair both
 * advance by its answer, so they agree on what is malformed. Well-formed input is copied as it is,
 * and only input that fails the check goes through the repair.
 */
#include "text/DecodeLineBytes.h"

#include <cstring>

namespace tavrin::text {

// i must be below bytes.size(): the lead byte is read before any bounds check.
size_t validSequenceLength(std::string_view bytes, size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    const uint8_t b0 = p[i];
    if (b0 < 0x80) return 1;
    size_t length;
    uint32_t value;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        value = b0 & 0x07;
    } else {
        return 0;  // stray continuation byte or F8..FF
    }
    if (i + length > n) return 0;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = p[i + k];
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // Indexed by sequence length: the smallest value that needs that many bytes. C0 AF, for
    // example, decodes to 0x2F, below 0x80, and is refused.
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length]) return 0;           // overlong
    if (value >= 0xD800 && value <= 0xDFFF) return 0;  // surrogate
    if (value > 0x10FFFF) return 0;                    // beyond Unicode
    return length;
}

bool isAscii(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    // Gathers the high bits of all bytes, so one test at the end answers for the whole text; tail
    // bytes land in the lowest byte, which the mask covers too.
    uint64_t any = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ULL) == 0;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Skip ASCII thirty-two bytes at a time, then eight.
        while (i + 32 <= n) {
            uint64_t words[4];
            std::memcpy(words, p + i, 32);
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        // Reached inside a block that holds a non-ASCII byte, or in a tail under eight bytes.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t length = validSequenceLength(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

DecodedLine decodeLineBytes(std::string_view bytes) {
    DecodedLine out;
    if (isValidUtf8(bytes)) {
        out.text.assign(bytes);
        return out;
    }
    // First find the invalid bytes, so that the text is allocated once at
    // its final size (each invalid byte grows by two): lines can be huge.
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t length = validSequenceLength(bytes, i);
        if (length == 0) {
            out.invalidOffsets.push_back(i);
            // Steps over one byte only, so the next is judged afresh: E2 82 41 reports offsets 0
            // and 1 and keeps the 41.
            ++i;
        } else {
            i += length;
        }
    }
    out.text.reserve(bytes.size() + 2 * out.invalidOffsets.size());
    size_t from = 0;
    for (const size_t invalid : out.invalidOffsets) {
        out.text.append(bytes.substr(from, invalid - from));
        out.text += "\xEF\xBF\xBD";
        from = invalid + 1;
    }
    out.text.append(bytes.substr(from));
    return out;
}

}  // namespace tavrin::text
