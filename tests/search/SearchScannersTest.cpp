#include "search/SearchScanners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SearchTestSupport.h"
#include "SteppingClock.h"
#include "platform/Clock.h"
#include "search/SearchEngine.h"

namespace tavrin::search {
namespace {

using test::MemoryBytes;
using test::MemoryLines;
using test::MemoryReader;

SearchResult scanSearch(const std::string& text, SearchOptions options,
                        int64_t cap = SearchEngine::kMatchCap) {
    MemoryBytes bytes(text);
    MemoryLines lines(text);
    platform::CancellationToken token;
    return SearchEngine::run(cap, options, MemoryReader(bytes, lines), token);
}

std::vector<std::pair<uint64_t, uint64_t>> scannedSpans(const SearchResult& result) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& m : result.matches) out.emplace_back(m.matchByteStart, m.matchByteLength);
    return out;
}

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(MatchBudgetTest, SinkKeepsWhatTheCapAllowsAndCountsTheRest) {
    MatchBudget budget(10, 1);
    MatchSink sink(budget, 0);
    for (uint64_t i = 0; i < 25; ++i) sink.add(SearchMatch{0, 0, i, 1});
    EXPECT_EQ(sink.overflow(), 15);
    const auto kept = sink.takeMatches();
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.back().matchByteStart, 9u);  // the first ten in the order found

    // Blocks keep every match in order however many there are.
    MatchBudget large(100000, 1);
    MatchSink many(large, 0);
    for (uint64_t i = 0; i < 100000; ++i) many.add(SearchMatch{0, 0, i, 1});
    const auto all = many.takeMatches();
    ASSERT_EQ(all.size(), 100000u);
    for (uint64_t i = 0; i < all.size(); i += 4999) EXPECT_EQ(all[i].matchByteStart, i);

    MatchBudget none(-3, 1);
    MatchSink nothing(none, 0);
    nothing.add(SearchMatch{});
    EXPECT_EQ(nothing.kept(), 0);
    EXPECT_EQ(nothing.overflow(), 1);
}

// A chunk keeps only what the chunks before it leave of the cap, as far as
// their counts so far show, and drops what they cover later; the chunks
// after it never take its share.
TEST(MatchBudgetTest, ALaterChunkStopsOnceTheChunksBeforeItFillTheCap) {
    const int64_t cap = 3 * MatchBudget::kCheckInterval;
    MatchBudget budget(cap, 3);
    MatchSink last(budget, 2);
    MatchSink first(budget, 0);
    // The last chunk runs ahead: nothing before it has counted yet.
    for (int i = 0; i < cap; ++i) last.add(SearchMatch{});
    EXPECT_EQ(last.kept(), cap);
    // The first chunk is not held back by the last one's matches.
    for (int64_t i = 0; i < cap + 1; ++i) first.add(SearchMatch{});
    EXPECT_EQ(first.kept(), cap);
    EXPECT_EQ(first.overflow(), 1);
    first.takeBlocks();  // its count is final: the cap lies in it
    EXPECT_EQ(budget.room(1), 0);
    MatchSink middle(budget, 1);
    middle.add(SearchMatch{});
    EXPECT_EQ(middle.kept(), 0);
    // At its next check the last chunk drops what it kept and only counts.
    for (int i = 0; i < 10; ++i) last.add(SearchMatch{});
    EXPECT_EQ(last.kept(), 0);
    EXPECT_EQ(last.found(), cap + 10);
    EXPECT_TRUE(last.takeMatches().empty());
}

TEST(SearchScannersTest, NeedleModePicksTheFirstListedAlternativeAndNeverOverlaps) {
    struct Case {
        std::string text;
        std::string pattern;
        Spans expected;
    } cases[] = {
        {"abc", "ab|abc", {{0, 2}}},
        {"abc", "abc|ab", {{0, 3}}},
        {"aaaa", "aa", {{0, 2}, {2, 2}}},
        {"xcat dog\ncatdog", "dog|cat", {{1, 3}, {5, 3}, {9, 3}, {12, 3}}},
    };
    for (const auto& c : cases) {
        const auto result =
            scanSearch(c.text, {.query = c.pattern, .caseSensitive = true, .regex = true});
        EXPECT_EQ(scannedSpans(result), c.expected) << c.text << " / " << c.pattern;
    }
}

TEST(SearchScannersTest, WholeWordTestsTheCharactersAroundAHit) {
    struct Case {
        std::string text;
        std::string query;
        Spans expected;
    } cases[] = {
        {"foo_bar", "foo", {}},
        {"foo\xC3\xA9", "foo", {}},  // followed by a letter with an accent
        {"\xC3\xA9"
         "foo",
         "foo",
         {}},  // preceded by one
        {"foo-bar", "foo", {{0, 3}}},
        {"x foo\xFF", "foo", {}},                  // an invalid byte counts as a word character
        {"foo\xF0\x9F\x98\x80", "foo", {{0, 3}}},  // an emoji is not one
        {"\xE4\xB8\xAD"
         "foo",
         "foo",
         {}},  // a CJK ideograph is
        {"foo2 foo", "foo", {{5, 3}}},
        // A rejected candidate hides the overlapping one after it.
        {"aaa a", "aa", {}},
        {"xfoo\nfoo", "foo", {{5, 3}}},
    };
    for (const auto& c : cases) {
        const auto result =
            scanSearch(c.text, {.query = c.query, .caseSensitive = true, .wholeWord = true});
        EXPECT_EQ(scannedSpans(result), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(SearchScannersTest, LineBreakRunWholeWordFollowsTheOneWordRule) {
    struct Case {
        std::string text;
        Spans expected;
    } cases[] = {
        {"a\nb", {{0, 3}}},
        {"xa\nb", {}},
        {"\xC3\xA9"
         "a\nb",
         {}},
        {"a\nb\xFF", {}},
        // A non-ASCII character that is no letter or number is no word character.
        {"\xE2\x80\x94"
         "a\nb",
         {{3, 3}}},
        // The scan resumes one byte after a rejected start, unlike needle mode.
        {"a\na\nb", {{2, 3}}},
    };
    for (const auto& c : cases) {
        const auto result = scanSearch(
            c.text, {.query = "a\\nb", .caseSensitive = true, .wholeWord = true, .escapes = true});
        EXPECT_EQ(scannedSpans(result), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(SearchScannersTest, RegexOffsetsAreRepairedAroundInvalidUtf8) {
    struct Case {
        std::string text;
        std::string pattern;
        Spans expected;
    } cases[] = {
        {"a\xFF"
         "b\n",
         "b",
         {{2, 1}}},
        {"a\xFF"
         "b\n",
         "\\x{FFFD}",
         {{1, 1}}},
        // Two invalid bytes in a row are two replacements.
        {"\xE2\x82"
         "A\xC3\xA9x\n",
         "\\x{FFFD}{2}A\xC3\xA9",
         {{0, 5}}},
        {"\xFF\xFEzz\xFFzz", "zz", {{2, 2}, {5, 2}}},
        {"ok\nb\xFF"
         "b\n",
         "b.b",
         {{3, 3}}},
    };
    for (const auto& c : cases) {
        const auto result =
            scanSearch(c.text, {.query = c.pattern, .caseSensitive = true, .regex = true});
        EXPECT_EQ(scannedSpans(result), c.expected)
            << testing::PrintToString(c.text) << " / " << c.pattern;
    }
}

TEST(SearchScannersTest, RepairedOffsetMapConvertsInOrder) {
    // Bytes: a FF b FE c; repaired: a EF BF BD b EF BF BD c.
    SearchEngine::RepairedOffsetMap map({1, 3});
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {4, 2}, {5, 3}, {8, 4}, {9, 5}};
    for (const auto& [repaired, original] : cases)
        EXPECT_EQ(map.byteOffset(repaired), original) << repaired;
}

TEST(SearchScannersTest, EmptyRegexMatchesAreRecordedWithLengthZero) {
    // The line is matched without its line break: no empty match after it.
    const auto result = scanSearch("ab\n", {.query = "x*", .caseSensitive = true, .regex = true});
    EXPECT_EQ(scannedSpans(result), (Spans{{0, 0}, {1, 0}, {2, 0}}));
}

TEST(SearchScannersTest, PrefilterSkipsLinesButNeverLosesAMatch) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += "line " + std::to_string(i) +
                (i % 7 == 0 ? " took 1234ms user=u42\n" : " took 12ms user=u42\n");
    }
    text += "took 9999ms user=u42";  // last line without a break
    const auto result = scanSearch(
        text, {.query = "took [0-9]{4}ms user=u42\\b", .caseSensitive = true, .regex = true});
    EXPECT_EQ(result.totalMatchCount, 3000 / 7 + 1 + 1);
    EXPECT_EQ(result.matches.back().line, 3000);
    // Case-insensitively the literal is compared with ASCII folding: lines
    // that spell it in capitals still reach the expression.
    const auto insensitive =
        scanSearch(text, {.query = "TOOK [0-9]{4}MS user=U42\\b", .regex = true});
    EXPECT_EQ(insensitive.matches, result.matches);
    std::string shouting = text;
    for (char& c : shouting)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    const auto capitals =
        scanSearch(shouting, {.query = "took [0-9]{4}ms user=u42\\b", .regex = true});
    EXPECT_EQ(capitals.matches, result.matches);
    // Other characters spell ASCII letters when case is ignored: such lines
    // reach the expression whatever the literal says.
    const std::string spelled =
        "status=5\n"
        "STATUS=5\n"
        "\xC5\xBFtatu\xC5\xBF"
        "=5\n"  // long s
        "xx status=4\n"
        "\xE2\x84\xAA"
        "ey ok\n"  // Kelvin sign
        "\xEF\xAC\x86"
        "atus=5\n";  // the "st" ligature
    const auto folded = scanSearch(spelled, {.query = "status=\\d", .regex = true});
    EXPECT_EQ(folded.totalMatchCount, 5);
    EXPECT_EQ(scanSearch(spelled, {.query = "key ok", .regex = true}).totalMatchCount, 1);
    EXPECT_EQ(scanSearch(spelled, {.query = "(.+?)=5", .regex = true}).totalMatchCount, 4);
}

TEST(SearchScannersTest, ExpressionNeverRunsOnALineWithoutTheRequiredLiteral) {
    // On the line of x the lazy ".+?" would try every start and every
    // length: millions of steps, checking the clock every few thousand. The
    // clock moves one second at every read: a run reads it a few times on
    // its own, and a dozen reads more, which only the match-time checks of a
    // long evaluation of the expression make, use up its allowance.
    const std::string text = "a TOOK 12MS b\n" + std::string(3000, 'x') + "\nc took 1ms d\n";
    for (const bool caseSensitive : {true, false}) {
        platform::setClock(std::make_shared<tavrin::test::SteppingClock>(1.0));
        const auto result = scanSearch(
            text, {.query = ".+?took \\d+ms", .caseSensitive = caseSensitive, .regex = true});
        platform::setClock(nullptr);
        EXPECT_FALSE(result.timedOut) << caseSensitive;
        EXPECT_EQ(result.totalMatchCount, caseSensitive ? 1 : 2) << caseSensitive;
    }
    // A literal without letters is spelled by nothing else: ignoring case, a
    // line with other characters is skipped too (on this one the nested
    // loops would try every way of cutting the line).
    const std::string nested = "caf\xC3\xA9 " + std::string(40, 'x') + "\nwow!\n";
    platform::setClock(std::make_shared<tavrin::test::SteppingClock>(1.0));
    const auto result = scanSearch(nested, {.query = "(.+?(.+?))+!", .regex = true});
    platform::setClock(nullptr);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.totalMatchCount, 1);
}

// Regex mode reads whole lines a window at a time: the lines on both sides
// of each window's end, and a line longer than a window, are matched as
// the expression matches each line alone (with and without a prefilter
// literal, case-sensitive or not).
TEST(SearchScannersTest, RegexLinesAroundTheLineWindowsAreMatchedOnce) {
    const size_t window = SearchEngine::kLineWindowBytes;
    // Lines with invalid bytes, with carriage returns, or neither: the
    // matcher gets each line alone or a window of them at once.
    for (const char* extra : {"caf\xC3\xA9 \xE2\x82 ", "=\r", "caf\xC3\xA9 \xCE\xB7="}) {
        SCOPED_TRACE(testing::PrintToString(extra));
        std::string text;
        int64_t k = 0;
        while (text.size() < 3 * window) {
            text += "k" + std::to_string(k) + "=v" + std::to_string(k % 7) + " user=u" +
                    std::to_string(k) + " took=" + std::to_string(k % 1000) + "ms ";
            if (k % 50 == 0) text += extra;
            if (k % 7 == 0) text += "\n\nno equals sign";
            text += "\n";
            if (k == 1500) {  // a line longer than a window
                for (size_t n = 0; n < window + 1000; n += 10) text += "a=b c=d e ";
                text += "\n";
            }
            ++k;
        }
        for (const char* pattern :
             {"(.+?)=(.+?) ", "user=(.+?) took=(\\d+)ms", "TOOK=\\d+MS", "=.+?"}) {
            for (const bool caseSensitive : {true, false}) {
                SCOPED_TRACE(std::string(pattern) + (caseSensitive ? " case" : " no case"));
                const auto regex = *text::Regex::compile(
                    pattern,
                    text::RegexOptions{.caseInsensitive = !caseSensitive, .unixLines = true});
                auto matcher = regex->makeMatcher();
                Spans expected;
                for (size_t start = 0; start < text.size();) {
                    const size_t end = text.find('\n', start);
                    // The line's text: its bytes before the line feed or CR LF.
                    SearchEngine::forEachLineHit(
                        *matcher,
                        lineTextFor(std::string_view(text).substr(start, end + 1 - start), false),
                        [&](size_t from, size_t to) {
                            expected.emplace_back(start + from, to - from);
                            return true;
                        });
                    start = end + 1;
                }
                const auto result = scanSearch(
                    text, {.query = pattern, .caseSensitive = caseSensitive, .regex = true});
                EXPECT_EQ(result.totalMatchCount, static_cast<int64_t>(expected.size()));
                EXPECT_EQ(scannedSpans(result), expected);
                // Every line has a match (the upper-case one ignoring case only).
                if (caseSensitive && std::string_view(pattern) == "TOOK=\\d+MS")
                    EXPECT_TRUE(expected.empty());
                else
                    EXPECT_GE(expected.size(), static_cast<size_t>(k));
            }
        }
    }
}

// Ignoring case, a line with a byte of 0x80 or more may spell letters of
// the required literal with other characters ("ſ" the "s", the ligature
// "ﬆ" the "st", the Kelvin sign the "k"): such a line is matched when it
// holds the part of the literal nothing else spells, with the answers of
// the expression on each line alone.
TEST(SearchScannersTest, NonAsciiLinesIgnoringCaseAreMatchedAsTheExpressionMatchesThem) {
    const std::string text =
        "a \xC5\xBFtatus=50 \xC3\xA9\n"
        "b \xEF\xAC\x86"
        "atus=51\n"
        "c STATUS=52 \xC3\xA9\n"
        "d \xC3\xA9 no match here\n"
        "e \xC3\xA9 tatus=53 is no match\n"
        "f Status=5x \xCE\xB7 status=54\n"
        "g \xE2\x84\xAA"
        "ey=\xC5\xBFtatus=55\n"
        "h bad \xE2\x82 status=56\n"
        "i status=57\n";
    for (const char* pattern : {"status=5\\d", "key=status=5\\d", "(?i)STATUS=(5\\d)"}) {
        SCOPED_TRACE(pattern);
        const auto regex = *text::Regex::compile(
            pattern, text::RegexOptions{.caseInsensitive = true, .unixLines = true});
        auto matcher = regex->makeMatcher();
        Spans expected;
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            SearchEngine::forEachLineHit(*matcher,
                                         std::string_view(text).substr(start, end - start),
                                         [&](size_t from, size_t to) {
                                             expected.emplace_back(start + from, to - from);
                                             return true;
                                         });
            start = end + 1;
        }
        const auto result = scanSearch(text, {.query = pattern, .regex = true});
        EXPECT_EQ(scannedSpans(result), expected);
        EXPECT_GE(expected.size(), std::string_view(pattern).starts_with("key") ? 1u : 6u);
    }
}

TEST(SearchScannersTest, NeedleStraddlingTheSliceBoundaryOfALongLineIsFoundOnce) {
    const size_t boundary = SearchEngine::kWindowBytes;
    std::string text(boundary * 2 + 100, 'x');
    text.replace(boundary - 3, 7, "needle!");
    text.replace(boundary + 50, 6, "needle");
    text += "\nneedle\n";
    const auto result = scanSearch(text, {.query = "needle", .caseSensitive = true});
    EXPECT_EQ(scannedSpans(result),
              (Spans{{boundary - 3, 6}, {boundary + 50, 6}, {boundary * 2 + 101, 6}}));
    EXPECT_EQ(result.matches[2].line, 1);
    // Regex mode reads the long line whole.
    const auto regex = scanSearch(text, {.query = "ne+dle", .caseSensitive = true, .regex = true});
    EXPECT_EQ(scannedSpans(regex), scannedSpans(result));
}

TEST(SearchScannersTest, CaseInsensitiveModesFoldAsciiOrUseUnicodeFolding) {
    struct Case {
        std::string text;
        SearchOptions options;
        Spans expected;
    } cases[] = {
        {"Error ERROR error", {.query = "eRRor"}, {{0, 5}, {6, 5}, {12, 5}}},
        {"Error ERROR error", {.query = "eRRor", .caseSensitive = true}, {}},
        // A query with a byte of 0x80 or more runs in text mode (Unicode folding).
        {"\xC3\xA9t\xC3\xA9 \xC3\x89T\xC3\x89", {.query = "\xC3\x89t\xC3\xA9"}, {{0, 5}, {6, 5}}},
        {"\xC3\xA9t\xC3\xA9 \xC3\x89T\xC3\x89",
         {.query = "\xC3\x89t\xC3\xA9", .caseSensitive = true},
         {}},
        // Text mode's whole word works on characters.
        {"\xC3\xA9t\xC3\xA9s \xC3\xA9t\xC3\xA9-x",
         {.query = "\xC3\x89T\xC3\x89", .wholeWord = true},
         {{7, 5}}},
        // Text mode keeps byte offsets right after an invalid byte.
        {"\xFF\xC3\xA9t\xC3\xA9", {.query = "\xC3\x89T\xC3\x89"}, {{1, 5}}},
    };
    for (const auto& c : cases) {
        const auto result = scanSearch(c.text, c.options);
        EXPECT_EQ(scannedSpans(result), c.expected) << c.text << " / " << c.options.query;
    }
}

TEST(SearchScannersTest, BinaryBytesNulAndUnreadableTailsAreSearchedWithoutHarm) {
    std::string text;
    for (int i = 0; i < 256; ++i) text.push_back(static_cast<char>(i));
    text += std::string("\0\0key\0\xFF\xFEkey\n", 12);
    const std::pair<SearchOptions, Spans> cases[] = {
        {{.query = "key", .caseSensitive = true}, {{258, 3}, {264, 3}}},
        {{.query = "k.y", .caseSensitive = true, .regex = true}, {{258, 3}, {264, 3}}},
        // NUL is no word character; the invalid byte before the second is.
        {{.query = "KEY", .wholeWord = true}, {{258, 3}}},
    };
    for (const auto& [options, expected] : cases)
        EXPECT_EQ(scannedSpans(scanSearch(text, options)), expected) << options.query;

    // Bytes beyond the readable length (a file that shrank) are simply absent.
    const std::string log = "key one\nkey two\nkey three\n";
    MemoryBytes bytes(log);
    bytes.setReadableLength(10);
    MemoryLines lines(log);
    for (const auto& options : {SearchOptions{.query = "key", .caseSensitive = true},
                                SearchOptions{.query = "key", .caseSensitive = true, .regex = true},
                                SearchOptions{.query = "ke\xC3\xA9"},
                                SearchOptions{.query = "key\\n", .escapes = true}}) {
        platform::CancellationToken token;
        const auto result = SearchEngine::run(10, options, MemoryReader(bytes, lines), token);
        EXPECT_LE(result.matches.size(), 1u) << options.query;
        EXPECT_FALSE(result.cancelled);
        EXPECT_TRUE(result.incomplete) << options.query;
    }
}

}  // namespace
}  // namespace tavrin::search
