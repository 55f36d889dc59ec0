#pragma once
// Byte-level converters between the detected encodings and UTF-8, shared by
// encoding detection and transcoding. UTF-8, UTF-16 and UTF-32 are converted
// by our own loops (they are the hot path of large conversions); the legacy
// encodings go through ICU converters with substitution turned off, so a
// conversion either yields the whole text or stops at the first rejected
// sequence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/DetectedEncoding.h"

namespace tavrin::storage::codec {

using Bytes = std::span<const uint8_t>;

inline Bytes asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";  // U+FFFD

// Decodes `in` in `encoding`, appending UTF-8 to `out`. Stops at the first
// byte that does not start a decodable sequence (a sequence cut by the end of
// the input counts as rejected) and returns its index; returns in.size() when
// everything decoded. `out` then holds the text of the bytes before it.
size_t decodePrefix(Bytes in, DetectedEncoding encoding, std::string& out);

// The whole text, or nothing when any byte does not decode.
std::optional<std::string> decode(Bytes in, DetectedEncoding encoding);
// The same, appending to `out`; on failure `out` is left as it was.
bool decodeAppend(Bytes in, DetectedEncoding encoding, std::string& out);

// UTF-16 or UTF-32 units to UTF-8, never failing: every surrogate that is
// not part of a pair (UTF-16), every unit that is not a scalar value
// (UTF-32) and every leftover byte after the last whole unit becomes U+FFFD.
// Returns the number of replacements; `firstReplacement` receives the input
// index of the first replaced unit or byte.
uint64_t decodeUnitsLenient(Bytes in, DetectedEncoding encoding, std::string& out,
                            std::optional<size_t>* firstReplacement);

// Index of the first byte of `in` that is not part of a complete, well-formed
// UTF-8 sequence, or in.size() when all of it is valid.
size_t firstInvalidUTF8(Bytes in);

// Encodes valid UTF-8 text in `encoding` without loss, appending to `out`.
// False (and `out` unchanged) when a character has no representation.
bool encode(std::string_view utf8, DetectedEncoding encoding, std::string& out);

}  // namespace tavrin::storage::codec
