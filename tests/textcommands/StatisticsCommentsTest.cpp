/*
 * Checks how text is measured (characters, words, lines, indentation) and how comments are
 * switched on and off. The measuring functions take a string and are compared with counts worked
 * out by hand. The comment toggler does not edit: it returns a plan of sites, each a byte range
 * with its replacement, or nothing when there is no work. applied() carries such a plan out on a
 * string, so that the result can be compared and, for line comments, toggled back.
 */
#include <gtest/gtest.h>

#include <string>

#include "TextCommandsTestSupport.h"
#include "document/DocumentTestSupport.h"
#include "textcommands/CommentToggler.h"
#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;

TEST(Characters, ClustersAcrossAsciiAndMarks) {
    struct Case {
        std::string text;
        std::vector<std::string> clusters;
    };
    // Four regional indicators in a row make two flags, not one cluster. CR LF stays together, yet
    // an accent after it stands alone, since nothing attaches to a line break.
    const Case cases[] = {
        {"ab", {"a", "b"}},
        {"e\u0301x", {"e\u0301", "x"}},
        {"\r\n\u0301", {"\r\n", "\u0301"}},
        {"a\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EAb",
         {"a", "\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", "b"}},
        {"1\uFE0F\u20E3!", {"1\uFE0F\u20E3", "!"}},
        {"\u0600\u0661x", {"\u0600\u0661", "x"}},  // a prepended mark joins what follows
        {"\u00e9", {"\u00e9"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        unicode::forEachCharacter(c.text, [&](std::string_view ch) { got.emplace_back(ch); });
        EXPECT_EQ(got, c.clusters) << c.text;
        // The count has to agree with the number of callbacks for the same text.
        EXPECT_EQ(unicode::characterCount(c.text), c.clusters.size()) << c.text;
    }
}

TEST(WordCount, CountSummary) {
    struct Case {
        const char* name;
        std::string text;
        ops::CountSummary expected;
    };
    // The expected values are words, characters and lines. A lone CR ends a line only in a text
    // without LF: "a\rb\r" has two lines, and "a\rb\nc" has two as well, because its CR merely
    // separates words.
    const Case cases[] = {
        {"empty", "", {0, 0, 0}},
        {"a final LF ends the last line, it starts none", "a b\nc\n", {3, 6, 2}},
        {"a last line without its LF counts", "a b\nc", {3, 5, 2}},
        {"one empty line", "\n", {0, 1, 1}},
        {"an empty line before the last", "a\n\n", {1, 3, 2}},
        {"CR LF is one character", "a\r\nb", {2, 3, 2}},
        {"CR LF at the end", "a\r\nb\r\n", {2, 4, 2}},
        {"lone CR counts without LF", "a\rb\r", {2, 4, 2}},
        {"lone CR, last line unended", "a\rb", {2, 3, 2}},
        {"stray CR separates words but ends no line", "a\rb\nc", {3, 5, 2}},
        {"no-break space and U+2028 separate", "x\u00a0y\u2028z", {3, 5, 1}},
        {"combining accent is one character", "cafe\u0301 ok", {2, 7, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops::countSummary(c.text), c.expected) << c.name;
        // Counted in pieces cut after LFs, the counts are the same.
        for (size_t size : {1u, 2u, 3u, 7u}) {
            ops::WordCounter counter;
            std::string_view rest = c.text;
            while (!rest.empty()) {
                // Looks for the last LF within the first size bytes. With size 3, "a b\nc\n" has
                // none there, so the piece is extended to the first LF and becomes "a b\n", which
                // leaves "c\n". Cutting only behind an LF never splits a CR LF.
                size_t cut = rest.rfind('\n', size - 1);
                if (cut == std::string_view::npos) cut = rest.find('\n');  // a longer line
                cut = cut == std::string_view::npos ? rest.size() : cut + 1;
                // The second argument is true only for the piece that uses up the text. An empty
                // text never gets here, and the summary has to be zero without a single add().
                counter.add(rest.substr(0, cut), cut == rest.size());
                rest.remove_prefix(cut);
            }
            EXPECT_EQ(counter.summary(), c.expected) << c.name << " in pieces of " << size;
        }
    }
    // The caller supplies the number format; to_string keeps grouping marks out of the expected
    // text.
    EXPECT_EQ(ops::wordCountMessage("Selection", {12345, 2, 1},
                                    [](int64_t v) { return std::to_string(v); }),
              "Selection: 12345 words · 2 characters · 1 lines");
}

TEST(WordCount, Statistics) {
    const std::string text =
        "Hello world. Is it?!\n\n  Second para\u2026\n\tsecond para\u2026\ncafe\u0301\ncaf\u00e9\n";
    const auto s = ops::statistics(text);
    EXPECT_EQ(s.bytes, static_cast<int64_t>(text.size()));
    // Four words in the first line and two in each of the two "para" lines, plus one for each
    // café.
    EXPECT_EQ(s.words, 10);
    EXPECT_EQ(s.sentences, 4);  // "world.", "it?!", "para…" twice
    EXPECT_EQ(s.lines, 6);      // as many as the listed lines: the final LF starts none
    EXPECT_EQ(s.blankLines, 1);
    EXPECT_EQ(s.paragraphs, 2);
    EXPECT_EQ(s.uniqueLines, 5);  // the two spellings of café are one line
    EXPECT_EQ(s.longestLineCharacters, 20);
    // Ten words already make a full minute, while the empty text further down makes none.
    EXPECT_EQ(s.readingMinutes, 1);
    // One café spells its last letter as "e" plus a combining accent: two scalars, one character.
    EXPECT_EQ(s.unicodeScalars, s.characters + 1);
    EXPECT_EQ(s.indentation, (ops::IndentationScan{1, 1, {}}));

    const auto rows = ops::statisticsRows(s, [](int64_t v) { return std::to_string(v); });
    EXPECT_NE(rows.find("Bytes            " + std::to_string(text.size()) + "\n"),
              std::string::npos);
    EXPECT_NE(rows.find("Average line     "), std::string::npos);
    EXPECT_NE(rows.find("Reading time     ~1 min\n"), std::string::npos);
    EXPECT_TRUE(rows.ends_with("Indentation      1 tab · 1 space"));

    EXPECT_EQ(ops::statistics("").readingMinutes, 0);
    EXPECT_EQ(ops::statistics("").averageLineCharacters, 0.0);
    std::string many;
    for (int i = 0; i < 400; ++i) many += "w ";
    EXPECT_EQ(ops::statistics(many).readingMinutes, 2);
}

// The third member lists the mixed lines, and its length is what gets printed. The short form with
// a line count appears only if one kind is present; otherwise the kinds that occur are joined.
TEST(WordCount, IndentationSummary) {
    EXPECT_EQ(ops::indentationSummary({2, 3, {1}}), "2 tab · 3 space · 1 MIXED");
    EXPECT_EQ(ops::indentationSummary({2, 0, {}}), "tabs (2 lines)");
    EXPECT_EQ(ops::indentationSummary({2, 1, {}}), "2 tab · 1 space");
    EXPECT_EQ(ops::indentationSummary({0, 4, {}}), "spaces (4 lines)");
    EXPECT_EQ(ops::indentationSummary({0, 0, {}}), "none");
}

// Applies a plan's sites to a string (ascending sites, applied back to front).
std::string applied(std::string text, const std::vector<CommentToggler::Site>& sites) {
    // Site ranges refer to the original text. Working from the back keeps the earlier ranges valid
    // while the length changes.
    for (auto it = sites.rbegin(); it != sites.rend(); ++it)
        text.replace(it->range.lower, it->range.count(),
                     std::string(it->bytes.begin(), it->bytes.end()));
    return text;
}

// A language without line comments has no prefixes, and the round trip passes over it.
struct Language {
    const char* id;
    std::vector<std::string> prefixes;
    std::optional<std::pair<std::string, std::string>> block;
};

const Language kLanguages[] = {
    {"swift", {"//"}, std::pair<std::string, std::string>{"/*", "*/"}},
    {"python", {"#"}, std::nullopt},
    {"javascript", {"//"}, std::pair<std::string, std::string>{"/*", "*/"}},
    {"typescript", {"//"}, std::pair<std::string, std::string>{"/*", "*/"}},
    {"json", {}, std::nullopt},
    {"html", {}, std::pair<std::string, std::string>{"<!--", "-->"}},
    {"c", {"//"}, std::pair<std::string, std::string>{"/*", "*/"}},
    {"markdown", {}, std::pair<std::string, std::string>{"```", "```"}},
    {"yaml", {"#"}, std::nullopt},
    {"shell", {"#"}, std::nullopt},
    {"css", {}, std::pair<std::string, std::string>{"/*", "*/"}},
};

class CommentTogglerTest : public document::testing::DocumentTest {
protected:
    // The lines are indexes from 0. The result is empty if none of them gives the toggler anything
    // to do.
    std::optional<CommentToggler::LinePlan> linePlan(const std::string& text,
                                                     const std::vector<int64_t>& lines,
                                                     const std::vector<std::string>& prefixes) {
        auto doc = openText(text);
        auto snap = doc->snapshot();
        return CommentToggler::toggleLineComments(lines, prefixes, snap.lines(), snap.pieces());
    }
};

TEST_F(CommentTogglerTest, LineCommentsRoundTripForEveryLanguage) {
    // Indentations of two spaces, one tab and four spaces, with an empty line between. The
    // smallest is one byte, so each prefix goes in after the first byte; the empty line must not
    // pull that down to zero.
    const std::string text = "  alpha\n\n\tbeta\r\n    gamma\n";
    for (const auto& lang : kLanguages) {
        if (lang.prefixes.empty()) continue;
        auto plan = linePlan(text, {0, 1, 2, 3}, lang.prefixes);
        ASSERT_TRUE(plan) << lang.id;
        EXPECT_TRUE(plan->commenting);
        EXPECT_EQ(plan->linesEdited, 3) << lang.id;  // the blank line is skipped
        const std::string p = lang.prefixes.front() + " ";
        const std::string commented = applied(text, plan->sites);
        // At the smallest indentation (one byte: a tab counts like a space).
        EXPECT_EQ(commented, " " + p + " alpha\n\n\t" + p + "beta\r\n " + p + "   gamma\n")
            << lang.id;
        EXPECT_EQ(CommentToggler::lineMessage(*plan), "Commented 3 lines");

        // The commented text is fed back in. Removing the prefix and its one space has to restore
        // the original, including the tab and the CR LF.
        auto undo = linePlan(commented, {0, 1, 2, 3}, lang.prefixes);
        ASSERT_TRUE(undo) << lang.id;
        EXPECT_FALSE(undo->commenting);
        EXPECT_EQ(applied(commented, undo->sites), text) << lang.id;
        EXPECT_EQ(CommentToggler::lineMessage(*undo), "Uncommented 3 lines");
    }
}

TEST_F(CommentTogglerTest, LineCommentEdges) {
    const std::vector<std::string> hash{"#"};
    // A mix of commented and plain lines is commented again (a second prefix).
    auto plan = linePlan("# a\nb\n", {0, 1}, hash);
    ASSERT_TRUE(plan);
    EXPECT_EQ(applied("# a\nb\n", plan->sites), "# # a\n# b\n");
    // Each of the two sites weighs its two inserted bytes plus a fixed 256, which makes 516.
    EXPECT_EQ(plan->weight, 2 * (2 + 256));
    // Uncommenting takes one space after the prefix only when there is one.
    plan = linePlan("#a\n#  b\n", {0, 1}, hash);
    ASSERT_TRUE(plan);
    EXPECT_EQ(applied("#a\n#  b\n", plan->sites), "a\n b\n");
    // Only blank lines: nothing to do.
    EXPECT_FALSE(linePlan(" \t\n\n", {0, 1}, hash));
    // Only the first 4,096 bytes of a line are read; a long line still toggles.
    plan = linePlan(std::string(10000, 'x') + "\n", {0}, hash);
    ASSERT_TRUE(plan);
    // An empty range at 0 is a pure insertion at the start of the line.
    EXPECT_EQ(plan->sites.front().range, (storage::ByteRange{0, 0}));
}

TEST(CommentToggler, BlockComments) {
    struct Case {
        const char* name;
        std::string text;
        uint64_t lo, hi;
        std::string open, close;
        std::string expected;
        bool commenting;
        std::optional<uint64_t> caret;
    };
    const Case cases[] = {
        {"caret: tokens with the caret between two spaces", "ab", 1, 1, "/*", "*/", "a/*  */b",
         true, 3},
        {"wrap", "x = 1;", 0, 6, "/*", "*/", "/* x = 1; */", true, std::nullopt},
        {"unwrap with spaces", " /* x */\n", 0, 9, "/*", "*/", " x\n", false, std::nullopt},
        {"unwrap without spaces", "<!--x-->", 0, 8, "<!--", "-->", "x", false, std::nullopt},
        {"too short to unwrap is wrapped", "/*/", 0, 3, "/*", "*/", "/* /*/ */", true,
         std::nullopt},
        {"markdown fences", "```code```", 0, 10, "```", "```", "code", false, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::SnapshotOver snap(c.text);
        auto plan = CommentToggler::toggleBlockComment(c.lo, c.hi, c.open, c.close, *snap);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(applied(c.text, plan->sites), c.expected) << c.name;
        EXPECT_EQ(plan->commenting, c.commenting) << c.name;
        EXPECT_EQ(plan->caretOffset, c.caret) << c.name;
    }
    testing::SnapshotOver snap("ab");
    // There is no plan for a position beyond the two bytes of text, nor for an empty opening
    // token.
    EXPECT_FALSE(CommentToggler::toggleBlockComment(5, 5, "/*", "*/", *snap));
    EXPECT_FALSE(CommentToggler::toggleBlockComment(0, 1, "", "*/", *snap));
}

TEST(CommentToggler, CarryThroughSites) {
    using Site = CommentToggler::Site;
    // The three sites insert two bytes at 2, remove the two bytes from 5 to 7, and insert one byte
    // at 9.
    const std::vector<Site> sites{{{2, 2}, {'#', ' '}}, {{5, 7}, {}}, {{9, 9}, {'x'}}};
    struct Case {
        uint64_t offset, expected;
    };
    // Offset 4 lies behind the first insertion only and becomes 6. Offset 7 gains two and loses
    // two, so it stays 7, and 12 gains one in total. Offset 6 falls into the removed range and
    // lands where that range closed up, 5 + 2 = 7.
    const Case cases[] = {
        {0, 0},   {2, 4},   // an insertion at the offset pushes it behind the bytes
        {4, 6},   {6, 7},   // inside a removal: to the end of its (empty) replacement
        {7, 7},   {9, 10},  // at a later insertion: behind it
        {12, 13},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommentToggler::carry(c.offset, sites), c.expected) << c.offset;
}

}  // namespace
}  // namespace tavrin::textcommands
