// What a search answers, fault by fault: each line is matched without its
// line break, the prefilter never skips a matching line, the byte shortcuts
// give the regular-expression layer's answer, invalid bytes of a literal
// match only themselves, and one whole-word rule holds on every path. The
// differential test at the end compares the engine with the regex layer run
// line by line.

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <string>
#include <vector>

#include "SearchTestSupport.h"
#include "search/LineText.h"
#include "search/SearchEngine.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search {
namespace {

using test::MemoryBytes;
using test::MemoryLines;
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

SearchResult semanticSearch(const std::string& text, const SearchOptions& options,
                            char terminator = '\n') {
    MemoryBytes bytes(text);
    MemoryLines lines(text, true, terminator);
    platform::CancellationToken token;
    return SearchEngine::run(SearchEngine::kMatchCap, options, test::MemoryReader(bytes, lines),
                             token);
}

Spans semanticSpans(const SearchResult& result) {
    Spans out;
    for (const auto& m : result.matches) out.emplace_back(m.matchByteStart, m.matchByteLength);
    return out;
}

SearchOptions regex(std::string pattern, bool caseSensitive = true) {
    return {.query = std::move(pattern), .caseSensitive = caseSensitive, .regex = true};
}

// ---- each line without its line break

TEST(SearchSemanticsTest, PatternsSeeEachLineWithoutItsBreakInLfCrLfAndCrFiles) {
    struct Hit {
        int64_t line;
        uint64_t column;
        uint64_t length;
    };
    struct Case {
        std::vector<std::string> lines;
        std::string pattern;
        std::vector<Hit> expected;
    } cases[] = {
        {{"ab", "cd"}, "$", {{0, 2, 0}, {1, 2, 0}}},
        {{"ab", "cd"}, "^", {{0, 0, 0}, {1, 0, 0}}},
        {{"ab", "cd"}, "x*", {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 0}, {1, 1, 0}, {1, 2, 0}}},
        {{"ab cd"}, "\\b", {{0, 0, 0}, {0, 2, 0}, {0, 3, 0}, {0, 5, 0}}},
        {{"ab", "", "cd"}, "^$", {{1, 0, 0}}},
        {{"ab cd", "ef"}, "[^ ]+\\s+", {{0, 0, 3}}},
        {{"x ERROR", "ERROR y"}, "ERROR(?!\\s)", {{0, 2, 5}}},
        {{"ab", "b"}, "b$", {{0, 1, 1}, {1, 0, 1}}},
        {{"a b ", "c"}, "\\s+$", {{0, 3, 1}}},
    };
    const struct {
        const char* name;
        std::string lineBreak;
    } kinds[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};
    for (const auto& c : cases) {
        for (const auto& kind : kinds) {
            for (const bool finalBreak : {true, false}) {
                std::string text;
                std::vector<uint64_t> starts;
                for (size_t i = 0; i < c.lines.size(); ++i) {
                    starts.push_back(text.size());
                    text += c.lines[i];
                    if (finalBreak || i + 1 < c.lines.size()) text += kind.lineBreak;
                }
                std::vector<SearchMatch> expected;
                for (const auto& hit : c.expected) {
                    const uint64_t start = starts[static_cast<size_t>(hit.line)];
                    expected.push_back({hit.line, start, start + hit.column, hit.length});
                }
                const auto result =
                    semanticSearch(text, regex(c.pattern), kind.lineBreak == "\r" ? '\r' : '\n');
                EXPECT_EQ(result.matches, expected) << c.pattern << " in a " << kind.name << " file"
                                                    << (finalBreak ? "" : " without a final break");
            }
        }
    }
}

TEST(SearchSemanticsTest, PatternsThatNameALineBreakSeeIt) {
    struct Case {
        std::string text;
        char terminator;
        std::string pattern;
        Spans expected;
    } cases[] = {
        {"ab\r\ncd\r\n", '\n', "\\r$", {{2, 1}, {6, 1}}},
        {"ab\r\ncd\r\n", '\n', "\\x0D$", {{2, 1}, {6, 1}}},
        {"ab\r\ncd\r\n", '\n', "\\r\\n", {{2, 2}, {6, 2}}},
        {"ab\r\ncd\r\n", '\n', "\\R", {{2, 2}, {6, 2}}},
        {"ab\ncd\n", '\n', "\\n", {{2, 1}, {5, 1}}},
        {"ab\ncd", '\n', "b\\n", {{1, 2}}},
        {"ab\rcd\r", '\r', "\\r$", {{2, 1}, {5, 1}}},
        // A match still never spans two lines.
        {"ab\ncd\n", '\n', "b\\nc", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(semanticSpans(semanticSearch(c.text, regex(c.pattern), c.terminator)), c.expected)
            << testing::PrintToString(c.text) << " / " << c.pattern;
    }
}

// ---- the prefilter literal follows ICU's class syntax

TEST(SearchSemanticsTest, PrefilterNeverSkipsALineThatMatches) {
    struct Case {
        std::string text;
        std::string pattern;
        Spans expected;
    } cases[] = {
        {"0x1f3a\n", "[[:digit:]a-f]+", {{0, 1}, {2, 4}}},
        {"abc\n", "[]abc]", {{0, 1}, {1, 1}, {2, 1}}},
        {"a\\foo\n", "[\\\\]([a-z]+|name)", {{1, 4}}},
        {"xyz\n", "\\Q[\\Eabc|xyz", {{0, 3}}},
        {"a]bcdef\n", "[\\Q]\\E]bcdef", {{1, 6}}},
        {"]xcdef\n", "[a[^]b]]cdef", {{1, 5}}},  // a, or neither "]" nor "b"
    };
    for (const auto& c : cases)
        EXPECT_EQ(semanticSpans(semanticSearch(c.text, regex(c.pattern))), c.expected) << c.pattern;
}

// ---- byte shortcuts give the regular-expression layer's answer

TEST(SearchSemanticsTest, PlainLiteralPatternsFindWhatTheExpressionFinds) {
    struct Case {
        std::string text;
        std::string pattern;
        bool caseSensitive;
        size_t expected;
    } cases[] = {
        {"\xC5\xBF S s", "s", false, 3},                // long s
        {"\xE2\x84\xAA K k", "k", false, 3},            // Kelvin sign
        {"\xC3\x9F SS ss", "ss", false, 3},             // sharp s
        {"\xEF\xAC\x81le FILE", "file", false, 2},      // fi ligature
        {"\xEF\xAC\x86op stop", "stop", false, 2},      // st ligature
        {"warn \xE2\x84\xAA", "ERROR|WARN", false, 1},  // still needles
        // U+FFFD typed in the pattern finds the invalid bytes it stands for.
        {"a\xFF"
         "b \xEF\xBF\xBD",
         "\xEF\xBF\xBD", true, 2},
        // An invalid byte in the pattern reads as U+FFFD as well.
        {"a\xFF"
         "b \xEF\xBF\xBD",
         "\xFE", true, 2},
    };
    for (const auto& c : cases) {
        const auto plain = semanticSearch(c.text, regex(c.pattern, c.caseSensitive));
        const auto grouped =
            semanticSearch(c.text, regex("(?:" + c.pattern + ")", c.caseSensitive));
        EXPECT_EQ(plain.totalMatchCount, static_cast<int64_t>(c.expected))
            << testing::PrintToString(c.pattern);
        EXPECT_EQ(semanticSpans(plain), semanticSpans(grouped))
            << testing::PrintToString(c.pattern);
    }
}

// ---- invalid bytes of a literal match only themselves

TEST(SearchSemanticsTest, InvalidBytesOfALiteralMatchOnlyThemselvesInEitherCase) {
    struct Case {
        std::string text;
        std::string query;
        Spans expected;
    } cases[] = {
        {"x\xC3"
         "b x\xFF"
         "b x\xFE"
         "b",
         "x\xFF"
         "b",
         {{4, 3}}},
        // À (C3 80) holds an 0x80 that is no invalid byte.
        {"a\x80"
         "b\xC3\x80\x80\xFF",
         "\x80",
         {{1, 1}, {5, 1}}},
        // A real U+FFFD only finds itself.
        {"\xFF\xEF\xBF\xBD", "\xEF\xBF\xBD", {{1, 3}}},
        {"\xC3\x89\xFF \xC3\xA9\xFE", "\xC3\xA9\xFF", {{0, 3}}},
        // A cut-off sequence (the start of a character without its end) is
        // as many invalid bytes as it has; it never finds the start of a
        // whole character.
        {"abc\xE2\x82 x", "\xE2\x82", {{3, 2}}},
        {"\xE2\x82\xAC \xE2\x82\xE2\x82", "\xE2\x82", {{4, 2}, {6, 2}}},
        {"a\xF0\x9F b \xF0\x9F\x98\x80", "\xF0\x9F", {{1, 2}}},
        {"a\xF0\x9F\x98 b \xF0\x9F\x98\x80 \xF0\x9F", "\xF0\x9F\x98", {{1, 3}}},
        {"x\xE2\x82y x\xE2\x83y", "x\xE2\x82y", {{0, 4}}},
        // A candidate whose invalid bytes are others hides no hit that
        // overlaps it.
        {"q\xF0\x9F\x98\xF0\x9F", "\xF0\x9F", {{1, 2}, {4, 2}}},
        {"q\x98\xF0\x9F", "\xF0\x9F", {{2, 2}}},
    };
    for (const auto& c : cases) {
        for (const bool caseSensitive : {true, false}) {
            const auto result =
                semanticSearch(c.text, {.query = c.query, .caseSensitive = caseSensitive});
            // Case-sensitively É does not match é.
            Spans expected = c.expected;
            if (caseSensitive && c.query == "\xC3\xA9\xFF") expected.clear();
            EXPECT_EQ(semanticSpans(result), expected)
                << testing::PrintToString(c.query) << (caseSensitive ? " (case)" : "");
        }
    }
}

// ---- one whole-word rule

TEST(SearchSemanticsTest, AHitThatIsNoWholeWordHidesNoOverlappingOne) {
    // "a-a" after "b" is no whole word, the one two characters on is: byte
    // and text mode both find it.
    struct Case {
        std::string text;
        SearchOptions options;
        Spans expected;
    } cases[] = {
        {"ba-a-a", {.query = "a-a", .caseSensitive = true, .wholeWord = true}, {{3, 3}}},
        {"b\xC3\xA9-\xC3\xA9-\xC3\xA9",
         {.query = "\xC3\x89-\xC3\x89", .wholeWord = true},
         {{4, 5}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(semanticSpans(semanticSearch(c.text, c.options)), c.expected)
            << testing::PrintToString(c.text);
    }
}

TEST(SearchSemanticsTest, WholeWordAnswersDoNotDependOnCaseSensitivity) {
    // "café" case-sensitively runs as bytes, "CAFÉ" case-insensitively as
    // text: both follow the same rule.
    const std::string word = "caf\xC3\xA9";
    struct Case {
        std::string before;
        std::string after;
        bool whole;
    } cases[] = {
        {"", "", true},
        {"x ", " y", true},
        {"", "\xFF", false},                             // an invalid byte is a word character
        {"\xFF", "", false},                             //
        {"\xE2\x80\x94", "\xE2\x80\x94", true},          // em dashes are not
        {"", "\xCC\x81", false},                         // a combining mark glues to the hit
        {"a\xCC\x81", "", false},                        // the mark belongs to the "a"
        {" \xCC\x81", "", true},                         // …or to the space
        {"", "_x", false},                               //
        {"2", "", false},                                // numbers are word characters
        {"\xC2\xB2", "", false},                         // superscript two is a number
        {"", "\xF0\x9F\x98\x80", true},                  // an emoji is not
        {"\xE4\xB8\xAD", "", false},                     // a CJK ideograph is
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "", true},  // emoji with a skin tone
    };
    for (const auto& c : cases) {
        const std::string text = c.before + word + c.after + "\n";
        const auto sensitive =
            semanticSearch(text, {.query = word, .caseSensitive = true, .wholeWord = true});
        const auto insensitive = semanticSearch(text, {.query = "CAF\xC3\x89", .wholeWord = true});
        const Spans expected = c.whole ? Spans{{c.before.size(), word.size()}} : Spans{};
        EXPECT_EQ(semanticSpans(sensitive), expected) << testing::PrintToString(text);
        EXPECT_EQ(semanticSpans(insensitive), expected) << testing::PrintToString(text);
        // A query with a line break follows the same rule.
        const auto lineBreak = semanticSearch(
            text,
            {.query = word + "\\n", .caseSensitive = true, .wholeWord = true, .escapes = true});
        EXPECT_EQ(lineBreak.totalMatchCount, c.after.empty() && c.whole ? 1 : 0)
            << testing::PrintToString(text);
    }
}

// ---- the engine against the regex layer, line by line

// A line without its break, as the reference reads it.
std::vector<std::string> referenceLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(text::decodeLineBytes(line).text);
        start = next;
    }
    return out;
}

std::string quotedLiteral(const std::string& literal) {
    return "\\Q" + literal + "\\E";
}

// A literal as an expression: ASCII-only folding spelled out as classes.
std::string asciiFolded(const std::string& literal) {
    std::string out;
    for (const char c : literal) {
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower >= 'a' && lower <= 'z') {
            out += '[';
            out += lower;
            out += static_cast<char>(lower - 32);
            out += ']';
        } else {
            out += quotedLiteral(std::string(1, c));
        }
    }
    return out;
}

// The documented whole-word rule as look-arounds: no word character (after
// stepping back over joining marks) before the hit, no word character or
// joining mark after it. Invalid bytes read as U+FFFD here.
std::string wholeWord(const std::string& pattern) {
    const std::string word = "_\\p{Alphabetic}\\p{Nt=De}\\p{Nt=Di}\\p{Nt=Nu}\\x{FFFD}";
    const std::string joiner = "\\p{GCB=Extend}\\p{GCB=SpacingMark}\\p{GCB=ZWJ}";
    return "(?<![" + word + "][" + joiner + "]{0,32})(?:" + pattern + ")(?![" + word + joiner +
           "])";
}

// ICU itself over each line (read in place as UTF-8: an invalid byte is a
// U+FFFD), the pattern as written with the options a search gives it: no
// shortcut of the regex layer takes part.
int64_t referenceCount(const std::vector<std::string>& lines, const std::string& pattern,
                       bool caseSensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error{};
    const std::string repaired =
        text::isValidUtf8(pattern) ? pattern : text::decodeLineBytes(pattern).text;
    const text::RegexOptions options = lineRegexOptions(caseSensitive);
    const uint32_t flags = (options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0) |
                           (options.unicodeWordBoundaries ? UREGEX_UWORD : 0) |
                           (options.unixLines ? UREGEX_UNIX_LINES : 0);
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(repaired), flags, error, status));
    EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    if (U_FAILURE(status)) return -1;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    int64_t count = 0;
    UText* utext = nullptr;
    for (const auto& line : lines) {
        utext = utext_openUTF8(utext, line.data(), static_cast<int64_t>(line.size()), &status);
        matcher->reset(utext);
        while (matcher->find(status) && U_SUCCESS(status)) ++count;
    }
    utext_close(utext);
    EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    return count;
}

TEST(SearchSemanticsTest, EngineCountsEqualTheRegexLayerOverEachLineWithoutItsBreak) {
    const std::string fixture =
        "2024-01-01 ERROR disk full; retry=3\n"
        "warn: Stra\xC3\x9F"
        "e \xC5\xBFtra\xC3\x9F"
        "e STRASSE stra\xC5\xBF\xC5\xBF"
        "e\r\n"
        "Kelvin 5\xE2\x84\xAA and 5K; k=1\n"
        "\xEF\xAC\x81le file FILE file_x\n"
        "caf\xC3\xA9 cafe\xCC\x81 CAF\xC3\x89! caf\xC3\xA9_2\r\n"
        "bad \xFF bytes \xE2\x82 here \x80x \xEF\xBF\xBD\n"
        "\n"
        "tabs\tand  spaces   end  \n"
        "ERROR\r\n"
        "x ERROR y ERRORS\n"
        "\xE4\xB8\xAD\xE6\x96\x87 ERROR\xE4\xB8\xAD \xCE\xB4\xCE\xB5\xCE\xBB\xCF\x84\xCE\xB1\n"
        "[brackets] ]odd[ a\\b \\Q q\\E\n"
        "2026-01-01 INFO  request done user=u1 took=12ms status=503 path=/a\n"
        "cache refreshed entries=26597 took=323ms STATUS=500 \xEF\xAC\x86"
        "atus=5\n"
        "last line no break ERROR";
    const auto lines = referenceLines(fixture);

    struct Query {
        SearchOptions options;
        std::string reference;  // the expression whose line-by-line count the engine must give
    };
    const auto literal = [](std::string text, bool caseSensitive, bool word = false) {
        const bool ascii = std::all_of(text.begin(), text.end(),
                                       [](char c) { return static_cast<uint8_t>(c) < 0x80; });
        // Case-insensitive ASCII literals fold ASCII letters only; other
        // literals fold with Unicode case folding.
        std::string pattern = !caseSensitive && ascii ? asciiFolded(text) : quotedLiteral(text);
        if (word) pattern = wholeWord(pattern);
        return Query{{.query = text, .caseSensitive = caseSensitive, .wholeWord = word},
                     caseSensitive || ascii ? pattern : "(?i)" + pattern};
    };
    // The reference of a pattern is ICU's answer with the case written into
    // the pattern as an inline option.
    const auto pattern = [](std::string text, bool caseSensitive = true) {
        return Query{{.query = text, .caseSensitive = caseSensitive, .regex = true},
                     caseSensitive ? "(?-i)" + text : "(?i)" + text};
    };
    // A pattern whose leading inline option sets the case against the
    // search's option: the option written wins.
    const auto inlineCase = [](std::string text, bool caseSensitive) {
        const std::string written = (caseSensitive ? "(?-i)" : "(?i)") + text;
        return Query{{.query = written, .caseSensitive = !caseSensitive, .regex = true}, written};
    };
    const Query queries[] = {
        literal("ERROR", true),
        literal("error", false),
        literal("Stra\xC3\x9F"
                "e",
                true),
        literal("STRASSE", false),
        literal("\xC5\xBFtra\xC3\x9F"
                "e",
                false),
        literal("k", false),
        literal("file", false),
        literal("CAF\xC3\x89", false),
        literal("\xE2\x84\xAA", true),
        literal(" ", true),
        literal("ERROR", true, true),
        literal("error", false, true),
        literal("file", true, true),
        literal("caf\xC3\xA9", true, true),
        literal("CAF\xC3\x89", false, true),
        literal("\xCE\x94\xCE\x95\xCE\x9B\xCE\xA4\xCE\x91", false, true),
        literal("x", true, true),
        literal("5", true, true),
        pattern("$"),
        pattern("^"),
        pattern("^$"),
        pattern("\\b"),
        pattern("x*"),
        pattern("."),
        pattern("ERROR$"),
        pattern("^ERROR"),
        pattern("\\bERROR\\b"),
        pattern("ERROR(?!\\s)"),
        pattern("(?<=\\s)ERROR"),
        pattern("[^ ]+\\s+"),
        pattern("\\s+$"),
        pattern("[[:digit:]]+"),
        pattern("[]\\[]"),
        pattern("[a-f]{2,}"),
        pattern("\\p{Lu}+"),
        pattern("\\w+"),
        pattern("caf(\xC3\xA9|e\\x{301})"),
        pattern("\\x{FFFD}"),
        pattern("\\Q\\\\E|brackets"),
        pattern("\\Q[\\E"),
        pattern("ERROR|retry"),
        pattern("error|warn", false),
        pattern("s", false),
        pattern("ss|\xC3\x9F", false),
        pattern("k", false),
        pattern("fi|FILE", false),
        pattern("e.r"),
        pattern("\\t"),
        pattern("(.+?)=(.+?) "),
        pattern(" .+?=.+? .+?=.+? status=5", false),
        pattern("[^ ]+\\s\\p{L}+[ \\t]+[^ ]+\\Q=\\E\\d+"),
        pattern("(?:\\w+=.+? )+status=5\\d\\d"),
        pattern("ERROR.+?status=5\\d\\d|took=\\d+ms", false),
        pattern("status", false),
        inlineCase("ERROR", false),
        inlineCase("error|warn", false),
        inlineCase("s", false),
        inlineCase("ss|\xC3\x9F", false),
        inlineCase("k", false),
        inlineCase("fi|FILE", false),
        inlineCase("status", false),
        inlineCase(" .+?=.+? .+?=.+? status=5", false),
        inlineCase("ERROR.+?status=5\\d\\d|took=\\d+ms", false),
        inlineCase("ERROR", true),
        inlineCase("STATUS=5", true),
        inlineCase("(.+?)=(.+?) ", true),
        {{.query = "(?i)(?m)^error|^warn", .caseSensitive = true, .regex = true},
         "(?i)(?m)^error|^warn"},
        {{.query = "(?i)(?x) error | warn ", .caseSensitive = true, .regex = true},
         "(?i)(?x) error | warn "},
    };
    for (const auto& q : queries) {
        const auto result = semanticSearch(fixture, q.options);
        ASSERT_FALSE(result.compileError) << q.options.query;
        EXPECT_EQ(result.totalMatchCount, referenceCount(lines, q.reference, true))
            << testing::PrintToString(q.options.query) << (q.options.regex ? " regex" : "")
            << (q.options.caseSensitive ? " case" : "") << (q.options.wholeWord ? " word" : "");
    }
}

}  // namespace
}  // namespace tavrin::search
