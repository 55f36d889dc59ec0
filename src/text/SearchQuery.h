#pragma once
// Query preparation: pure functions run before any byte is scanned, or to
// judge the text around a hit (search, filters and the severity rules use
// them). Free of state; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::text {

using ByteString = std::vector<uint8_t>;

// Expands the backslash escapes a user may type in a literal query or a
// replacement: \0 \\ \n \r \t \xHH \uHHHH. Anything else stays as typed.
std::string unescape(std::string_view text);

// The needles of a pattern that is nothing but plain literals joined by "|",
// in pattern order; none when the pattern uses any other syntax, holds
// U+FFFD (which a regular expression also finds for every invalid byte) or,
// case-insensitive, holds a byte or a text that ASCII folding cannot handle
// the way the expression would (non-ASCII, or letters such as the "s" that
// U+017F folds to).
std::optional<std::vector<ByteString>> literalAlternatives(std::string_view pattern,
                                                           bool caseSensitive);

// A run of literal bytes that every match of the pattern contains (at least
// `minimumLength` bytes), used to skip lines before the expression runs;
// none when no such run can be proven. Case-insensitive, the bytes are
// compared with ASCII folding, so letters that another character folds to
// (the "s" of U+017F, …) are left out.
inline constexpr size_t kMinimumRequiredLiteral = 3;
std::optional<ByteString> requiredLiteral(std::string_view pattern, bool caseSensitive,
                                          size_t minimumLength = kMinimumRequiredLiteral);

// Whether the pattern names a line break: a CR or LF typed in it or written
// as an escape (\n, \r, \R, \x0A, \x{D}, \u000D, \012, \cJ). Such a
// pattern is matched against each line with its line break; every other
// pattern sees the line without it.
bool patternNamesLineBreak(std::string_view pattern);

// Whether the scalar whose UTF-8 bytes start `bytes` is a word character
// ("_", Alphabetic, or any Numeric_Type). Empty or malformed: true.
bool isWordScalar(std::string_view bytes);

}  // namespace tavrin::text
