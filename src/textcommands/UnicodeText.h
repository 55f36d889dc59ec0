#pragma once
// Small Unicode helpers over UTF-8 strings for the text commands: code
// points, user-perceived characters (extended grapheme clusters), the two
// whitespace sets, canonical equivalence keys and the root case mappings.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::textcommands::unicode {

// The code point at `i` (U+FFFD for an ill-formed sequence) and advances `i`.
char32_t nextCodePoint(std::string_view s, size_t& i);
void appendCodePoint(std::string& out, char32_t cp);
// Repairs ill-formed UTF-8: each ill-formed sequence becomes U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Calls `fn` with each extended grapheme cluster of `s`, in order.
void forEachCharacter(std::string_view s, const std::function<void(std::string_view)>& fn);
// Number of extended grapheme clusters.
size_t characterCount(std::string_view s);

// The White_Space property (spaces, tabs, line breaks, form feeds, …).
bool isWhiteSpace(char32_t cp);
// The tab and every space separator (general category Zs).
bool isTabOrSpaceSeparator(char32_t cp);
bool isLetter(char32_t cp);
bool hasNumericValue(char32_t cp);
bool isLineBreak(char32_t cp);  // U+000A..U+000D, U+0085, U+2028, U+2029

// The first code point of a character (U+FFFD for an empty one).
char32_t firstCodePoint(std::string_view character);
// Whether a whole string consists of characters of one set.
bool allWhiteSpace(std::string_view s);

// Root (locale-independent) full case mappings.
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
// First cased letter titlecased, the rest lowercased.
std::string capitalizeWord(std::string_view s);
// Every word delimited by white space capitalised.
std::string capitalize(std::string_view s);

// Character classes on one user-perceived character.
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);

// Canonical composition (NFC): canonically equivalent texts give equal keys.
std::string nfc(std::string_view s);

}  // namespace tavrin::textcommands::unicode
