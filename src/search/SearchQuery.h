#pragma once
// Query preparation: pure functions run before any byte is scanned, or to
// judge the text around a hit. Free of state; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::search {

using ByteString = std::vector<uint8_t>;

namespace SearchEngine {

// Expands the backslash escapes a user may type in a literal query or a
// replacement: \0 \\ \n \r \t \xHH \uHHHH. Anything else stays as typed.
std::string unescape(std::string_view text);

// The needles of a pattern that is nothing but plain literals joined by "|",
// in pattern order; none when the pattern uses any other syntax (or, case
// insensitive, holds a byte that ASCII folding cannot handle).
std::optional<std::vector<ByteString>> literalAlternatives(std::string_view pattern,
                                                           bool caseSensitive);

// A run of literal bytes that every match of the pattern contains (at least
// three bytes), used to skip lines before the expression runs; none when no
// such run can be proven.
std::optional<ByteString> requiredLiteral(std::string_view pattern, bool caseSensitive);

}  // namespace SearchEngine

// Whether the scalar whose UTF-8 bytes start `bytes` is a word character
// ("_", Alphabetic, or any Numeric_Type). Empty or malformed: true.
bool isWordScalar(std::string_view bytes);

}  // namespace tavrin::search
