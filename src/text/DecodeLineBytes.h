#pragma once
// Repairing UTF-8 decode of one line: every byte that is not part of a
// well-formed sequence becomes its own U+FFFD, and its offset is reported so
// that byte offsets survive the repair. Pure; no Qt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::text {

struct DecodedLine {
    std::string text;                    // UTF-8, always well-formed
    std::vector<size_t> invalidOffsets;  // ascending, relative to the input bytes
    bool operator==(const DecodedLine&) const = default;
};

DecodedLine decodeLineBytes(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF). Fast on ASCII.
bool isValidUtf8(std::string_view bytes);

// Whether every byte is below 0x80.
bool isAscii(std::string_view bytes);

// Length of the well-formed sequence starting at bytes[i], or 0 when the
// byte there does not start one.
size_t validSequenceLength(std::string_view bytes, size_t i);

}  // namespace tavrin::text
