#pragma once
// Character helpers of the fill engine. Seeds are read by user-perceived
// characters (extended grapheme clusters): an ASCII digit is a character that
// is a single ASCII scalar, so "1" followed by a combining accent is not a
// digit. Texts of plain ASCII, the usual case, never reach ICU.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::csv::fillchars {

// Marks a character that is not a single ASCII scalar in a character view.
inline constexpr char kOther = '\x80';

bool isASCII(std::string_view text);

// One byte per character of `text`: the scalar itself when the character is
// a single ASCII scalar, kOther otherwise. When `starts` is given it receives
// the byte offset where each character begins, followed by text.size().
std::string characterView(std::string_view text, std::vector<uint32_t>* starts = nullptr);

// The number of characters of `text`.
size_t characterCount(std::string_view text);

// Upper case by the locale-independent (root) full case mapping ("ß" → "SS").
std::string uppercased(std::string_view text);

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace tavrin::csv::fillchars
