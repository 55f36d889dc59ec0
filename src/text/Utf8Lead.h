#pragma once
// UTF-8 helpers. The well-formed sequence a lead byte opens (Unicode Table 3-7): its
// length and the allowed range of its second byte, which is what rules out
// overlong forms, surrogates and code points above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin::text {

struct Utf8Lead {
    size_t length;
    uint8_t low;  // allowed range of the second byte
    uint8_t high;
};

// None for a byte that cannot start a multi-byte sequence (ASCII included:
// callers handle it first), that is 00–C1 and F5–FF.
constexpr std::optional<Utf8Lead> utf8Lead(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return Utf8Lead{2, 0x80, 0xBF};
    if (b >= 0xE0 && b <= 0xEF) {
        return Utf8Lead{3, static_cast<uint8_t>(b == 0xE0 ? 0xA0 : 0x80),
                        static_cast<uint8_t>(b == 0xED ? 0x9F : 0xBF)};
    }
    if (b >= 0xF0 && b <= 0xF4) {
        return Utf8Lead{4, static_cast<uint8_t>(b == 0xF0 ? 0x90 : 0x80),
                        static_cast<uint8_t>(b == 0xF4 ? 0x8F : 0xBF)};
    }
    return std::nullopt;
}

// Reads one scalar of text already known to be valid UTF-8 and moves `p`
// past it.
inline uint32_t nextScalar(const uint8_t*& p) {
    uint32_t b = *p++;
    if (b < 0x80) return b;
    if (b < 0xE0) return ((b & 0x1F) << 6) | (*p++ & 0x3F);
    if (b < 0xF0) {
        uint32_t c = ((b & 0x0F) << 12) | ((p[0] & 0x3Fu) << 6) | (p[1] & 0x3Fu);
        p += 2;
        return c;
    }
    uint32_t c =
        ((b & 0x07) << 18) | ((p[0] & 0x3Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    p += 3;
    return c;
}

}  // namespace tavrin::text
