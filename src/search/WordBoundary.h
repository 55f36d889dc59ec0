#pragma once
// The one whole-word rule of search and filter, for every path (literal
// bytes, case-insensitive text, queries with a line break, filter rows):
// a hit is a whole word when the character before it and the character at
// its end are not word characters. Word characters are "_", letters (Unicode
// Alphabetic), numbers (any Unicode numeric type) and bytes that are not
// well-formed UTF-8. A combining mark (or another scalar that extends a
// grapheme cluster) belongs to the character before it: before a hit, the
// character it is attached to decides; right after a hit, it makes the hit
// end inside a character, so the hit is no whole word.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search {

enum class ScalarClass { word, joiner, other };

// The class of the scalar whose UTF-8 bytes start `bytes` (bytes after it
// are ignored). Empty or not well-formed: word.
ScalarClass classifyScalar(std::string_view bytes);

inline bool isAsciiWordByte(uint8_t b) {
    return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '_';
}

// Joining scalars stepped over before a hit; beyond that the hit counts as
// preceded by no word character.
inline constexpr int kMaxJoinersStepped = 32;

// Whether a word character stands right before `offset`; `byteAt` reads one
// byte (none outside the text or when unreadable); nothing at or below
// `lowest` is read.
template <typename ByteAt>
bool wordCharacterBefore(uint64_t offset, const ByteAt& byteAt, uint64_t lowest = 0);
// Whether a word character (or a joining scalar) stands at `offset`.
template <typename ByteAt>
bool wordCharacterAt(uint64_t offset, const ByteAt& byteAt);

// The rule for the hit text[start, end); the text's ends count as no character.
bool isWholeWordHit(std::string_view text, size_t start, size_t end);

// ---- template definitions

template <typename ByteAt>
bool wordCharacterBefore(uint64_t offset, const ByteAt& byteAt, uint64_t lowest) {
    for (int step = 0; step <= kMaxJoinersStepped; ++step) {
        if (offset <= lowest) return false;
        const std::optional<uint8_t> last = byteAt(offset - 1);
        if (!last) return false;
        if (*last < 0x80) return isAsciiWordByte(*last);
        // The scalar that ends at `offset`: its lead byte lies at most three
        // continuation bytes back. Collected backwards into `collected`.
        char collected[4];
        size_t count = 0;
        collected[3 - count++] = static_cast<char>(*last);
        uint64_t from = offset - 1;
        uint8_t b = *last;
        while ((b & 0xC0) == 0x80 && from > lowest && count < 4) {
            const std::optional<uint8_t> before = byteAt(from - 1);
            if (!before) break;
            --from;
            b = *before;
            collected[3 - count++] = static_cast<char>(b);
        }
        const std::string_view scalar(collected + 4 - count, count);
        // Bytes that do not form exactly one scalar ending at `offset` hold
        // an invalid byte there: a word character.
        if (text::validSequenceLength(scalar, 0) != count) return true;
        const ScalarClass kind = classifyScalar(scalar);
        if (kind == ScalarClass::word) return true;
        if (kind == ScalarClass::other) return false;
        offset = from;  // a joining scalar: judge the character it belongs to
    }
    return false;
}

template <typename ByteAt>
bool wordCharacterAt(uint64_t offset, const ByteAt& byteAt) {
    const std::optional<uint8_t> first = byteAt(offset);
    if (!first) return false;
    if (*first < 0x80) return isAsciiWordByte(*first);
    char collected[4];
    size_t count = 0;
    collected[count++] = static_cast<char>(*first);
    while (count < 4) {
        const std::optional<uint8_t> b = byteAt(offset + count);
        if (!b || (*b & 0xC0) != 0x80) break;
        collected[count++] = static_cast<char>(*b);
    }
    return classifyScalar(std::string_view(collected, count)) != ScalarClass::other;
}

}  // namespace tavrin::search
