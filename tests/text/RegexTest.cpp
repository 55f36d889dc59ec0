#include "text/Regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "text/DecodeLineBytes.h"

namespace tavrin::text {
namespace {

std::vector<ByteRange> allMatches(const Regex& regex, std::string_view text) {
    auto matcher = regex.makeMatcher();
    matcher->reset(text);
    std::vector<ByteRange> out;
    while (auto m = matcher->findNext()) out.push_back(*m);
    return out;
}

TEST(RegexTest, OffsetsAreBytesAlsoAroundMultiByteAndInvalidUtf8) {
    struct Case {
        std::string pattern;
        RegexOptions options;
        std::string text;
        std::vector<ByteRange> expected;
    } cases[] = {
        {"b+", {}, "abbcb", {{1, 3}, {4, 5}}},
        {"é", {}, "caféé", {{3, 5}, {5, 7}}},
        {"x", {}, std::string("a\xFFx\xC3x"), {{2, 3}, {4, 5}}},
        {"ERROR", {.caseInsensitive = true}, "error Error", {{0, 5}, {6, 11}}},
        {"ERROR", {}, "error Error", {}},
        {"^b", {.anchorsMatchLines = true}, "a\nb\nb", {{2, 3}, {4, 5}}},
        {"^b", {}, "a\nb", {}},
        {"\\bcat\\b", {}, "cat concat cat.", {{0, 3}, {11, 14}}},
        // Unicode word boundaries keep "cat's" one word; classic ones split it.
        {"\\bcat\\b", {}, "cat's", {}},
        {"\\bcat\\b", {.unicodeWordBoundaries = false}, "cat's", {{0, 3}}},
    };
    for (const auto& c : cases) {
        auto regex = Regex::compile(c.pattern, c.options);
        ASSERT_TRUE(regex) << c.pattern;
        EXPECT_EQ(allMatches(**regex, c.text), c.expected) << c.pattern << " in " << c.text;
    }
}

TEST(RegexTest, InvalidPatternsGiveReadableErrors) {
    for (const char* bad : {"(", "a{2,1}", "[z-a]", "\\"}) {
        auto regex = Regex::compile(bad);
        ASSERT_FALSE(regex) << bad;
        EXPECT_FALSE(regex.error().message.empty());
        EXPECT_EQ(regex.error().message.find("U_"), std::string::npos) << regex.error().message;
    }
    EXPECT_NE(Regex::compile("(").error().message.find("parenthesis"), std::string::npos);
}

TEST(RegexTest, GroupsAndFindFrom) {
    auto regex = *Regex::compile("(\\d+)-(x)?");
    auto matcher = regex->makeMatcher();
    std::string text = "12- 345-x";
    matcher->reset(text);
    auto first = matcher->findFrom(3);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (ByteRange{4, 9}));
    EXPECT_EQ(*matcher->group(1), (ByteRange{4, 7}));
    EXPECT_EQ(*matcher->group(2), (ByteRange{8, 9}));
    matcher->reset(text);
    ASSERT_TRUE(matcher->findNext());
    EXPECT_FALSE(matcher->group(2));  // did not take part
    EXPECT_FALSE(matcher->findFrom(text.size() + 1));
}

TEST(RegexTest, OffsetsStayBytesWhateverTheTextHolds) {
    // Multi-byte characters before, between and inside groups, a character
    // outside the Basic Multilingual Plane, and groups read out of order.
    auto regex = *Regex::compile("(\\p{L}+)=(\\d+)");
    auto matcher = regex->makeMatcher();
    const std::string text = "\xF0\x9F\x98\x80 caf\xC3\xA9=12 \xE4\xB8\xAD\xE6\x96\x87=3";
    matcher->reset(text);
    auto first = matcher->findNext();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (ByteRange{5, 13}));
    EXPECT_EQ(*matcher->group(2), (ByteRange{11, 13}));
    EXPECT_EQ(*matcher->group(1), (ByteRange{5, 10}));
    auto second = matcher->findNext();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (ByteRange{14, 22}));
    EXPECT_EQ(*matcher->findFrom(6), (ByteRange{6, 13}));
    // Starting inside a character starts at that character.
    EXPECT_EQ(*matcher->findFrom(16), (ByteRange{14, 22}));
    EXPECT_EQ(*matcher->findFrom(17), (ByteRange{17, 22}));
    EXPECT_EQ(*matcher->findFrom(5), (ByteRange{5, 13}));
}

// The byte matcher never backtracks without end; behind a look-ahead the
// pattern is ICU's, whose long matches the time limit and the stop check end.
TEST(RegexTest, CatastrophicPatternIsStoppedByTheTimeLimit) {
    auto regex = *Regex::compile("(a+)+(?=b)");
    auto matcher = regex->makeMatcher();
    std::string text(40, 'a');
    matcher->reset(text);
    matcher->setTimeLimit(5);
    EXPECT_FALSE(matcher->findNext());
    EXPECT_EQ(matcher->lastStop(), RegexStop::timedOut);
}

TEST(RegexTest, StopCheckEndsALongMatch) {
    auto regex = *Regex::compile("(a+)+(?=b)");
    auto matcher = regex->makeMatcher();
    std::string text(40, 'a');
    matcher->reset(text);
    std::atomic<int> calls{0};
    matcher->setStopCheck([&] { return ++calls > 3; });
    EXPECT_FALSE(matcher->findNext());
    EXPECT_EQ(matcher->lastStop(), RegexStop::stopped);
}

// A pattern that starts with a loop of "." is tried once per line: the
// matches are those of ICU's own find, which tries every start.
TEST(RegexTest, LeadingDotLoopsFindWhatEveryStartWouldFind) {
    const char* patterns[] = {
        ".+?x",         "(.+?)=(.+?) ", "(.+? )+took=", ".*y",     "(?<name>.+)z",
        ".*?",          "(?:.*)",       ".+",           ".*$",     "((.+?) )+b",
        ".+?\\bcat\\b", ".*\\n",        "(.+?)(?<=a)b", ".+(?!x)", ".+?\\x{FFFD}",
    };
    const std::string texts[] = {
        "",
        "x",
        "a=b c=d e=f",
        "one two took= x took=",
        "ab\nxb\n\nay\nzzz",
        "caf\xC3\xA9 z \xF0\x9F\x98\x80x\n",
        "bad \xFF\xE2\x82 bytes\nconcat cat",
        "no line feed at all, only text",
    };
    for (const char* pattern : patterns) {
        for (const bool dotAll : {false, true}) {
            // Only the line feed ends a line with unixLines; without it the
            // expression tries every start as ICU does (the texts hold no
            // other line terminator, so both read them the same way).
            auto anchored =
                Regex::compile(pattern, {.dotMatchesLineSeparators = dotAll, .unixLines = true});
            auto everyStart = Regex::compile(pattern, {.dotMatchesLineSeparators = dotAll});
            ASSERT_TRUE(anchored && everyStart) << pattern;
            for (const auto& text : texts) {
                EXPECT_EQ(allMatches(**anchored, text), allMatches(**everyStart, text))
                    << pattern << (dotAll ? " (dot all)" : "") << " in "
                    << testing::PrintToString(text);
                auto a = (*anchored)->makeMatcher();
                auto e = (*everyStart)->makeMatcher();
                a->reset(text);
                e->reset(text);
                // Finds from every character boundary of the well-formed texts.
                if (!isValidUtf8(text)) continue;
                for (size_t from = 0; from <= text.size(); ++from) {
                    if (from < text.size() && (static_cast<uint8_t>(text[from]) & 0xC0) == 0x80)
                        continue;
                    const auto hit = e->findFrom(from);
                    EXPECT_EQ(a->findFrom(from), hit) << pattern << " from " << from;
                    if (hit) {
                        EXPECT_EQ(a->group(0), e->group(0));
                    }
                }
            }
        }
    }
}

TEST(RegexTest, ALineWithoutAMatchIsTriedOnceFromALeadingDotLoop) {
    // Tried from every start, ".+?y" takes millions of steps on a line of
    // x's and polls its stop check every few thousand; tried once, it takes
    // a few thousand steps and never polls.
    auto regex = *Regex::compile(".+?y", {.unixLines = true});
    auto matcher = regex->makeMatcher();
    const std::string text(3000, 'x');
    matcher->reset(text);
    int calls = 0;
    matcher->setStopCheck([&] {
        ++calls;
        return false;
    });
    EXPECT_FALSE(matcher->findNext());
    EXPECT_EQ(matcher->lastStop(), RegexStop::none);
    EXPECT_LT(calls, 10);
}

// Which leading inline options are read into the options (the shortcuts
// then take the rest of the pattern) and which are left in the pattern
// for ICU alone.
TEST(RegexTest, LeadingInlineOptionsAreReadIntoTheOptions) {
    const RegexOptions line{.unixLines = true};
    const RegexOptions lineIgnoringCase{.caseInsensitive = true, .unixLines = true};
    struct Case {
        const char* pattern;
        RegexOptions given;
        size_t length;  // 0: none taken
        RegexOptions taken;
    } cases[] = {
        {"(?i)ERROR", line, 4, lineIgnoringCase},
        {"(?-i)ERROR", lineIgnoringCase, 5, line},
        {"(?m)^a", line, 4, {.anchorsMatchLines = true, .unixLines = true}},
        {"(?s).+x", line, 4, {.dotMatchesLineSeparators = true, .unixLines = true}},
        {"(?-w)\\bx", line, 5, {.unicodeWordBoundaries = false, .unixLines = true}},
        {"(?d)^a", {}, 4, line},
        {"(?-d)^a", line, 5, {}},
        {"(?u)a", line, 4, line},
        {"(?im-d)a", line, 7, {.caseInsensitive = true, .anchorsMatchLines = true}},
        {"(?i-i)a", line, 6, line},
        {"(?-i-m)a", {.caseInsensitive = true, .anchorsMatchLines = true}, 7, {}},
        {"(?i)(?m)a",
         line,
         8,
         {.caseInsensitive = true, .anchorsMatchLines = true, .unixLines = true}},
        // Stops at a group it cannot take; what came before is taken.
        {"(?i)(?x)a b", line, 4, lineIgnoringCase},
        {"(?i)(?:a)", line, 4, lineIgnoringCase},
        // Nothing taken: comments mode has no option, a group of its own
        // keeps its options inside, options later in the pattern apply
        // from there on, and the rest are no options at all.
        {"(?x)a b", line, 0, {}},
        {"(?ix)a b", line, 0, {}},
        {"(?i:a)b", line, 0, {}},
        {"a(?i)b", line, 0, {}},
        {"\\(?i)", line, 0, {}},
        {"[(]?i)", line, 0, {}},
        {"(?=a)b", line, 0, {}},
        {"(?<n>a)", line, 0, {}},
        {"(?#i)a", line, 0, {}},
        {"(?)a", line, 0, {}},
        {"(?i", line, 0, {}},
        {"(i)", line, 0, {}},
        {"", line, 0, {}},
        {"(?i)a", {.literal = true}, 0, {}},
    };
    for (const auto& c : cases) {
        const auto leading = leadingInlineOptions(c.pattern, c.given);
        if (c.length == 0) {
            EXPECT_FALSE(leading) << c.pattern;
            continue;
        }
        ASSERT_TRUE(leading) << c.pattern;
        EXPECT_EQ(leading->length, c.length) << c.pattern;
        EXPECT_EQ(leading->options, c.taken) << c.pattern;
    }
}

TEST(RegexTest, OneCompiledPatternServesManyThreads) {
    auto regex = *Regex::compile("w[0-9]+");
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "w" + std::to_string(i) + " ";
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            if (allMatches(*regex, text).size() != 1000) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(RegexTest, MatcherOutlivesItsRegexHandle) {
    std::unique_ptr<RegexMatcher> matcher;
    {
        auto regex = *Regex::compile("k");
        matcher = regex->makeMatcher();
    }
    matcher->reset("kk");
    EXPECT_TRUE(matcher->findNext());
}

}  // namespace
}  // namespace tavrin::text
