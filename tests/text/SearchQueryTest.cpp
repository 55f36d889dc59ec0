#include "text/SearchQuery.h"

#include <gtest/gtest.h>

#include "text/DecodeLineBytes.h"

namespace tavrin::text {
namespace {

ByteString bytesOf(std::string_view text) {
    return ByteString(text.begin(), text.end());
}

TEST(SearchQueryTest, UnescapeExpandsTheKnownEscapesAndKeepsTheRest) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\\tb", "a\tb"},
        {"a\\nb\\rc", "a\nb\rc"},
        {"nul\\0", std::string("nul\0", 4)},
        {"trailing\\", "trailing\\"},
        {"\\q", "\\q"},
        {"\\x41", "A"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\uD800", "\\uD800"},  // a surrogate stays as typed
        {"\\x4", "\\x4"},        // too few digits at the end
        {"\\xG1", "\\xG1"},      // not hexadecimal
        {"\\x+4", "\x04"},       // the integer reader takes one plus sign
        {"\\x-0", std::string("\0", 1)},
        {"\\x-1", "\\x-1"},  // a minus sign only for zero
        {"\\\\n", "\\n"},    // a doubled backslash is consumed first
        {"caf\xC3\xA9\\t", "caf\xC3\xA9\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape(c.input), c.expected) << c.input;
}

TEST(SearchQueryTest, LiteralAlternativesRecogniseOnlyPlainLiteralsJoinedByBars) {
    using Needles = std::optional<std::vector<ByteString>>;
    struct Case {
        std::string pattern;
        bool caseSensitive;
        Needles expected;
    } cases[] = {
        {"cat|dog", true, std::vector<ByteString>{bytesOf("cat"), bytesOf("dog")}},
        {"cat", true, std::vector<ByteString>{bytesOf("cat")}},
        {"cat|", true, std::nullopt},
        {"|cat", true, std::nullopt},
        {"cat||dog", true, std::nullopt},
        {"a\\.b", true, std::vector<ByteString>{bytesOf("a.b")}},
        {"a\\d", true, std::nullopt},
        {"a.b", true, std::nullopt},
        {"a{2}", true, std::nullopt},
        {"(a)", true, std::nullopt},
        {"a\\", true, std::nullopt},
        {"", true, std::nullopt},
        {"caf\xC3\xA9", false, std::nullopt},
        {"caf\xC3\xA9", true, std::vector<ByteString>{bytesOf("caf\xC3\xA9")}},
        // Case-insensitive needles only where ASCII folding is the
        // expression's answer: no letter or pair another character folds to.
        {"ERROR|warn", false, std::vector<ByteString>{bytesOf("ERROR"), bytesOf("warn")}},
        {"ERROR|KILL", false, std::nullopt},  // the Kelvin sign folds to k
        {"class", false, std::nullopt},       // U+017F folds to s, U+00DF to ss
        {"OFFLINE", false, std::nullopt},     // the ligatures ff, fi, fl
        {"ERROR|KILL", true, std::vector<ByteString>{bytesOf("ERROR"), bytesOf("KILL")}},
        // U+FFFD also finds every invalid byte: never a needle.
        {"a\xEF\xBF\xBD", true, std::nullopt},
        {"a\xFF", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(literalAlternatives(c.pattern, c.caseSensitive), c.expected) << c.pattern;
}

TEST(SearchQueryTest, RequiredLiteralIsARunEveryMatchMustContain) {
    using Literal = std::optional<ByteString>;
    struct Case {
        std::string pattern;
        Literal expected;
    } cases[] = {
        {"error: (\\d+)", bytesOf("error: ")},
        {"foo|bar", std::nullopt},
        {"(?i)foobar", std::nullopt},
        {"(?:ab)cdef", bytesOf("cdef")},
        {"abcd?", bytesOf("abc")},
        {"abc?d", std::nullopt},
        {"[xyz]+word", bytesOf("word")},
        {"x{2,3}yz", std::nullopt},
        {"abc\xC3\xA9?", bytesOf("abc")},
        {"took [0-9]{4}ms user=u42\\b", bytesOf("ms user=u42")},
        {"a\\.bc\\*", bytesOf("a.bc*")},
        {"(a|b)xyz", bytesOf("xyz")},
        // Escapes that take arguments never leave those arguments behind as
        // literal text.
        {"a\\x41bcd", bytesOf("bcd")},
        {"\\x{41}bcd", bytesOf("bcd")},
        {"\\u0041bc", std::nullopt},
        {"\\U00000041bcd", bytesOf("bcd")},
        {"\\0101xyz", bytesOf("xyz")},
        {"\\cAbcd", bytesOf("bcd")},
        {"\\N{LATIN SMALL LETTER A}bcd", bytesOf("bcd")},
        {"\\p{Lu}bcd", bytesOf("bcd")},
        {"\\pLbcd", bytesOf("bcd")},
        {"\\Qa.b\\Ecd", std::nullopt},
        {"(x)\\12345", std::nullopt},
        {"(?<n>x)\\k<n>abc", bytesOf("abc")},
        // Bracket classes read by ICU's syntax: nested classes, a leading
        // "]", escapes and quoting inside a class.
        {"[[:digit:]a-f]+", std::nullopt},
        {"[[:digit:]a-f]+xyz", bytesOf("xyz")},
        {"[]abc]", std::nullopt},
        {"[^]abc]def", bytesOf("def")},
        {"[\\\\]([a-z]+|name)", std::nullopt},
        {"[\\]abc]xyz", bytesOf("xyz")},
        {"[\\Q]\\E]bcdef", bytesOf("bcdef")},
        {"[a-z&&[^aeiou]]xyz", bytesOf("xyz")},
        {"[:alpha:]xyz", bytesOf("xyz")},
        // \Q…\E is skipped whole: an alternation after it is seen.
        {"\\Q[\\Eabc|xyz", std::nullopt},
        {"\\Q|\\Eabcd", bytesOf("abcd")},
        // When in doubt, no literal.
        {"[:;]abcd", std::nullopt},
        {"[abc", std::nullopt},
        {"abcd(?#comment", std::nullopt},
        {"abcd)", std::nullopt},
        {"x(?#|)abcd", bytesOf("abcd")},
        // U+FFFD (or an invalid byte) also stands for every invalid byte.
        {"ab\xEF\xBF\xBD"
         "cd",
         std::nullopt},
        {"abc\xFF"
         "def",
         bytesOf("abc")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requiredLiteral(c.pattern, true), c.expected) << c.pattern;
    EXPECT_EQ(requiredLiteral("caf\xC3\xA9s", false), std::nullopt);
    // Shorter runs on request.
    EXPECT_EQ(requiredLiteral("(.+?(.+?))+!", true), std::nullopt);
    EXPECT_EQ(requiredLiteral("(.+?(.+?))+!", true, 1), bytesOf("!"));
    EXPECT_EQ(requiredLiteral(".+", true, 1), std::nullopt);
    // Case-insensitive, the longest stretch no other character can spell.
    EXPECT_EQ(requiredLiteral("WARNING: disk", false), bytesOf("WARNING: di"));
    EXPECT_EQ(requiredLiteral("profile ok", false), bytesOf("le o"));
}

TEST(SearchQueryTest, PatternsThatNameALineBreak) {
    const std::pair<std::string, bool> cases[] = {
        {"abc$", false},
        {"\\s+", false},
        {"[^x]", false},
        {"\\\\n", false},  // a backslash, then n
        {"\\n", true},
        {"a\\r$", true},
        {"\\R", true},
        {"\\x0A", true},
        {"\\x{d}", true},
        {"\\x0B", false},
        {"\\u000D", true},
        {"\\U0000000a", true},
        {"\\012", true},
        {"\\cM", true},
        {"\\N{LATIN SMALL LETTER A}", false},
        {"a\nb", true},
        {"\\Q\r\\E", true},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(patternNamesLineBreak(pattern), expected) << testing::PrintToString(pattern);
}

TEST(SearchQueryTest, IsWordScalarJudgesTheFirstScalar) {
    struct Case {
        std::string bytes;
        bool expected;
    } cases[] = {
        {"_", true},
        {"7", true},
        {"k", true},
        {"\xE4\xB8\xAD", true},  // CJK ideograph
        {"\xC2\xB2", true},      // superscript two (Numeric_Type digit)
        {" ", false},
        {"-", false},
        {"\xF0\x9F\x98\x80", false},  // emoji
        {"\xFF", true},               // malformed
        {"", true},
        {"\xC3", true},       // lead byte without its continuation
        {"\xC0\xAF", true},   // overlong
        {"\xC3\xA9x", true},  // bytes after the first scalar are ignored
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWordScalar(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

TEST(DecodeLineBytesTest, EveryInvalidByteBecomesOneReplacementWithItsOffset) {
    struct Case {
        std::string bytes;
        std::string text;
        std::vector<size_t> invalid;
    } cases[] = {
        {"", "", {}},
        {"plain caf\xC3\xA9", "plain caf\xC3\xA9", {}},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         {1}},
        // A broken three-byte sequence: each byte is its own replacement.
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "A",
         {0, 1}},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", {0, 1}},                     // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", {0, 1, 2}},  // surrogate
        {"\xF4\x90\x80\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         {0, 1, 2, 3}},                                                   // > U+10FFFF
        {"x\xF0\x9F\x98\x80\xC3", "x\xF0\x9F\x98\x80\xEF\xBF\xBD", {5}},  // truncated at the end
        {std::string("nul\0z", 5), std::string("nul\0z", 5), {}},
    };
    for (const auto& c : cases) {
        const DecodedLine decoded = decodeLineBytes(c.bytes);
        EXPECT_EQ(decoded.text, c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.invalidOffsets, c.invalid) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace tavrin::text
