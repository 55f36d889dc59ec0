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
// Number of code points of a UTF-8 string (continuation bytes are skipped).
inline size_t scalarCount(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Calls `emit` with the clusters of s[from, to) that end at or before `stop`
// (a cluster that starts before `stop` and runs past it is emitted whole);
// returns where the next cluster starts.
size_t emitClusters(std::string_view s, size_t from, size_t to, size_t stop,
                    const std::function<void(std::string_view)>& emit);

// forEachCharacter with ASCII runs handled inline: only the stretches around
// non-ASCII bytes go through the break iterator.
template <typename F>
void forEachCharacterInline(std::string_view s, F&& fn) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        // The next non-ASCII byte.
        size_t p = i;
        while (p < n && static_cast<uint8_t>(s[p]) < 0x80) ++p;
        // ASCII characters up to (not including) the one just before p: that
        // one may start a cluster with the marks that follow it.
        const size_t asciiEnd = p < n && p > i ? p - 1 : p;
        size_t k = i;
        while (k < asciiEnd) {
            if (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n') {
                fn(s.substr(k, 2));
                k += 2;
            } else {
                fn(s.substr(k, 1));
                ++k;
            }
        }
        if (p >= n) {
            i = k;
            if (k >= n) break;
            continue;
        }
        // The non-ASCII run and one ASCII byte after it.
        size_t q = p;
        while (q < n && static_cast<uint8_t>(s[q]) >= 0x80) ++q;
        const size_t to = q < n ? q + 1 : q;
        i = emitClusters(s, k, to, q, [&](std::string_view c) { fn(c); });
    }
}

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
