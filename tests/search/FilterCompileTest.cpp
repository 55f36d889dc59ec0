/*
 * Checks how filter rows become matchers and what those matchers then decide about single log
 * lines. Options go through compileRegexes and then compile, and the outcome is either read
 * directly, as index lists and flags, or handed to a small helper that evaluates lines with
 * lineMatches. The order matters: compile takes the regexes as input, and the signal cursor is
 * built from the compiled matchers. The cursor keeps its state after a match, and the
 * short-circuit test reads it to learn which rows were evaluated.
 */
#include <gtest/gtest.h>

#include "FilterTestSupport.h"

namespace tavrin::search {
namespace {

using namespace filtertest;

// Keeps one compiled filter together with the state its evaluation needs, so a test can try
// several lines on it. The cursor and the text cache live on between calls, and the cursor stays
// readable after a match.
struct LineTester {
    FilterOptions options;
    FilterEngine::CompiledLinePredicate predicate;
    FilterEngine::SignalCursor cursor;
    FilterEngine::LineTextCache cache;

    explicit LineTester(FilterOptions o) : options(std::move(o)) {
        // Reads the member, not the parameter: o has already been moved from here.
        auto regexes = FilterEngine::compileRegexes(options);
        EXPECT_FALSE(regexes.error);
        predicate = {FilterEngine::compile(options, regexes.regexes), options, regexes.regexes};
        // Has to follow the assignment above, because until then predicate.matchers is only
        // default-constructed and knows no rows.
        cursor = FilterEngine::makeSignalCursor(predicate.matchers, nullptr);
    }
    // Treats the whole string as one line that starts at offset 0 and ends at the buffer's end. A
    // line break in the string belongs to that range, so tests choose whether there is one.
    bool matches(const std::string& line) {
        std::vector<uint8_t> bytes(line.begin(), line.end());
        // The folded copy has the same length as the line, so an offset found in one is valid in
        // the other.
        std::vector<uint8_t> folded(bytes.size());
        FilterEngine::foldAscii(bytes.data(), bytes.size(), folded.data());
        // The bytes are local to this call, so the cursor must be given them anew before
        // lineMatches lets a severity or time row ask it about the line.
        cursor.enter(0, 0, bytes.data(), bytes.size());
        return FilterEngine::lineMatches(options, predicate.regexes, predicate.matchers, cursor,
                                         bytes.data(), bytes.size(), 0, bytes.size(), 0,
                                         folded.data(), cache);
    }
};

TEST(FilterCompileTest, InvalidRegexStopsCompilation) {
    const auto result = FilterEngine::compileRegexes(
        joined({text("x"), regexRow("a("), regexRow("b")}, FilterCombinator::or_));
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());
    // The text row takes a slot as well: row 0 is stored, row 1 fails, and the size stays 1. Slots
    // therefore line up with row indices.
    EXPECT_EQ(result.regexes.size(), 1u);  // the failing row and later rows are missing

    // An empty regex row compiles to nothing and counts as an empty row.
    const FilterOptions options = joined({regexRow(""), text("a")}, FilterCombinator::or_);
    const auto ok = FilterEngine::compileRegexes(options);
    ASSERT_FALSE(ok.error);
    EXPECT_EQ(ok.regexes[0], nullptr);
    // An empty row holds for any line, and joined by "or" it makes the whole filter hold, whatever
    // the text row says.
    EXPECT_TRUE(FilterEngine::compile(options, ok.regexes).matchAll);
}

// Follows six rows into the compiled table. Rows 0 and 5 become byte matchers, row 1 (a non-ASCII
// needle, case-insensitive) and row 2 (a regex) go to the fallback list, row 4 is a signal row,
// and the empty row 3 lands in no list. Indices in these lists are row numbers, so reordering the
// rows changes the expectations below.
TEST(FilterCompileTest, RowsLandInOneTable) {
    const FilterOptions options =
        joined({text("ERROR", false), text("ÄRGER", false), regexRow("x+"), text(""),
                severityRow(LogSeverity::warn, LogSeverity::fatal), text("Käse", true)},
               FilterCombinator::and_);
    const auto regexes = FilterEngine::compileRegexes(options);
    const auto m = FilterEngine::compile(options, regexes.regexes);
    ASSERT_EQ(m.byteMatchers.size(), 2u);
    // A case-insensitive ASCII needle is stored in lower case, since it is compared with the
    // folded copy of the line.
    EXPECT_EQ(std::string(m.byteMatchers[0].needle.begin(), m.byteMatchers[0].needle.end()),
              "error");
    EXPECT_TRUE(m.byteMatchers[0].caseInsensitive);
    EXPECT_EQ(m.byteMatchers[1].conditionIndex, 5);
    EXPECT_EQ(m.fallbackIndices, (std::vector{1, 2}));
    EXPECT_EQ(m.signalIndices, std::vector{4});
    // The way back from row to byte matcher: row 0 has matcher 0, row 5 has matcher 1, and -1
    // marks a row that is decided elsewhere or is empty.
    EXPECT_EQ(m.matcherIndexByCondition, (std::vector{0, -1, -1, -1, -1, 1}));
    // Joined by "and", the empty row changes nothing and the other rows still decide, unlike in an
    // "or" filter.
    EXPECT_FALSE(m.matchAll);
    EXPECT_TRUE(m.needsSeverity);
    EXPECT_FALSE(m.needsTimestamp);
    EXPECT_TRUE(m.severityRules);
}

TEST(FilterCompileTest, CaseFoldingPaths) {
    LineTester unicode(joined({text("ÄRGER", false)}, FilterCombinator::or_));
    EXPECT_TRUE(unicode.matches("viel ärger heute\n"));
    // Folding changes case only. The umlaut is not reduced to its base letter.
    EXPECT_FALSE(unicode.matches("viel arger\n"));
    LineTester ascii(joined({text("ERROR", false)}, FilterCombinator::or_));
    EXPECT_TRUE(ascii.matches("an Error here\n"));
    LineTester exact(joined({text("ERROR", true)}, FilterCombinator::or_));
    EXPECT_FALSE(exact.matches("an Error here\n"));
}

TEST(FilterCompileTest, JoinerPrecedenceAndShortCircuit) {
    // Rows A or B and C, where B is a severity row: whether B was evaluated
    // shows in the cursor (a severity row classifies the line).
    auto options =
        joined({text("A"), severityRow(LogSeverity::error, LogSeverity::fatal), text("C")},
               FilterCombinator::or_);
    // joiners[i] stands between row i and row i + 1, and these entries replace the uniform "or"
    // given above.
    options.joiners = {FilterCombinator::or_, FilterCombinator::and_};
    LineTester t(options);
    EXPECT_TRUE(t.matches("A C\n"));
    EXPECT_FALSE(t.cursor.ownSeverity.has_value()) << "A holds: B and C are not looked at";
    EXPECT_FALSE(t.matches("C only\n"));  // A fails, B fails, C skipped
    // The severity row failed, yet the cursor holds a severity. A value here means that the row
    // was evaluated, not that it matched.
    EXPECT_TRUE(t.cursor.ownSeverity.has_value());
    EXPECT_TRUE(t.matches("ERROR C\n"));
    EXPECT_FALSE(t.matches("ERROR\n"));

    // A and B or C with A false: B is skipped and C decides.
    auto second =
        joined({text("A"), severityRow(LogSeverity::error, LogSeverity::fatal), text("C")},
               FilterCombinator::and_);
    second.joiners = {FilterCombinator::and_, FilterCombinator::or_};
    LineTester u(second);
    EXPECT_TRUE(u.matches("ERROR C\n"));
    // The line does hold an error word, so an unset severity can only mean that B was never asked.
    EXPECT_FALSE(u.cursor.ownSeverity.has_value());
    EXPECT_FALSE(u.matches("ERROR\n"));
}

// An empty row counts as true. One in an "or" chain makes the filter match everything, while in an
// "and" chain it is neutral and row "a" decides.
TEST(FilterCompileTest, EmptyRows) {
    struct Case {
        const char* name;
        FilterOptions options;
        bool matchAll;
    };
    const std::vector<Case> cases = {
        {"no rows", FilterOptions{}, true},
        {"empty row alone between or joiners",
         joined({text("a"), text(""), text("b")}, FilterCombinator::or_), true},
        {"empty row joined by and", joined({text("a"), text("")}, FilterCombinator::and_), false},
        {"negated empty row", joined({text("", true, false, true)}, FilterCombinator::and_), true},
    };
    for (const auto& c : cases) {
        const auto regexes = FilterEngine::compileRegexes(c.options);
        EXPECT_EQ(FilterEngine::compile(c.options, regexes.regexes).matchAll, c.matchAll) << c.name;
    }
    LineTester andEmpty(joined({text("a"), text("")}, FilterCombinator::and_));
    EXPECT_FALSE(andEmpty.matches("xyz\n"));
    EXPECT_TRUE(andEmpty.matches("abc\n"));
    // Negation does not apply to an empty row. If it did, this filter would reject every line.
    LineTester negatedEmpty(joined({text("", true, false, true)}, FilterCombinator::and_));
    EXPECT_TRUE(negatedEmpty.matches("anything\n"));
}

// Letters, digits and the underscore next to a hit spoil it, and so does a non-ASCII letter:
// "caté" is rejected although its first three bytes are the needle. In "concat cat" the first hit
// fails and the second one counts, so a rejected hit must not end the search.
TEST(FilterCompileTest, WholeWordRulesOfBothPaths) {
    struct Case {
        std::string line;
        bool byteMatcher;  // case-sensitive "cat": byte path
        bool fallback;     // case-insensitive "cät": decoded path
    };
    const std::vector<Case> cases = {
        {"concat cat", true, false}, {"cat_x", false, false},  {"caté", false, false},
        {"(cat)", true, false},      {"x cät y", false, true}, {"xcät cät", false, true},
        {"cät_", false, false},      {"CÄT!", false, true},    {"cät9", false, false},
    };
    const auto wordRow = [](std::string q, bool caseSensitive) {
        return text(std::move(q), caseSensitive, true);
    };
    LineTester bytes(joined({wordRow("cat", true)}, FilterCombinator::or_));
    LineTester decoded(joined({wordRow("cät", false)}, FilterCombinator::or_));
    // Makes sure that the second tester really takes the decoded path. Otherwise both columns of
    // the table would exercise the byte path.
    ASSERT_EQ(decoded.predicate.matchers.fallbackIndices.size(), 1u);
    for (const auto& c : cases) {
        EXPECT_EQ(bytes.matches(c.line), c.byteMatcher) << c.line;
        EXPECT_EQ(decoded.matches(c.line), c.fallback) << c.line;
    }
    // A rejected byte hit resumes one byte after its start.
    LineTester overlap(joined({wordRow("aa", true)}, FilterCombinator::or_));
    // The hits at 0 and 1 each touch a third "a" and are rejected. The hit at 4 stands between a
    // space and the end of the line.
    EXPECT_TRUE(overlap.matches("aaa aa"));
    EXPECT_FALSE(overlap.matches("aaa"));
}

TEST(FilterCompileTest, RegexRowsSeeTheLineWithoutItsBreakUnlessTheyNameOne) {
    // The line break is hidden from a pattern unless the pattern mentions \r or \n. That is why
    // "[^ ]+\s+$" fails on "ab cd\n": \s does not count as naming a break, and after "cd" no white
    // space is left to match. With "\r$" the \r becomes visible and matches.
    struct Case {
        std::string pattern;
        std::string line;
        bool expected;
    } cases[] = {
        {"ERROR(?!\\s)", "x ERROR\n", true},
        {"ERROR(?!\\s)", "x ERROR\r\n", true},
        {"^$", "\n", true},
        {"^$", "\r\n", true},
        {"^$", "x\n", false},
        {"[^ ]+\\s+$", "ab cd\n", false},
        {"\\r$", "x\r\n", true},
        {"\\r$", "x\n", false},
        {"x\\n", "x\n", true},
        // Each invalid byte reads as one U+FFFD, as the search reads it.
        {"^\\x{FFFD}{2}x$", "\xE2\x82x\n", true},
    };
    for (const auto& c : cases) {
        LineTester row(joined({regexRow(c.pattern)}, FilterCombinator::or_));
        EXPECT_EQ(row.matches(c.line), c.expected)
            << c.pattern << " on " << testing::PrintToString(c.line);
    }
}

TEST(FilterCompileTest, TextRowsCompareInvalidBytesAsThemselves) {
    // The literals are split because a hex escape takes in every hex digit that follows, and "b"
    // is one.
    LineTester insensitive(joined({text("x\xFF"
                                        "b",
                                        false)},
                                  FilterCombinator::or_));
    // The letters around the invalid byte still fold, while the byte itself must be equal.
    EXPECT_TRUE(
        insensitive.matches("a X\xFF"
                            "B\n"));
    // Decoded, 0xFE and 0xFF would both read as U+FFFD, so comparing decoded text alone would
    // wrongly match here.
    EXPECT_FALSE(
        insensitive.matches("a x\xFE"
                            "b\n"));
    EXPECT_FALSE(
        insensitive.matches("a x\xC3"
                            "b\n"));
    // Case-sensitively an invalid byte never matches part of a character.
    LineTester sensitive(joined({text("\x80")}, FilterCombinator::or_));
    EXPECT_TRUE(sensitive.matches("a\x80\n"));
    // Here 0x80 is the second byte of a valid two-byte character, so the plain byte hit has to be
    // turned down.
    EXPECT_FALSE(sensitive.matches("\xC3\x80\n"));
    // A cut-off sequence is as many invalid bytes as it has, in either case.
    for (const bool caseSensitive : {true, false}) {
        LineTester cut(joined({text("\xE2\x82", caseSensitive)}, FilterCombinator::or_));
        EXPECT_TRUE(cut.matches("abc\xE2\x82 x\n")) << caseSensitive;
        // With 0xAC after them the two bytes are the start of a complete character and no longer
        // invalid, so the needle must not match inside it.
        EXPECT_FALSE(cut.matches("a \xE2\x82\xAC b\n")) << caseSensitive;
        LineTester four(joined({text("\xF0\x9F\x98", caseSensitive)}, FilterCombinator::or_));
        EXPECT_TRUE(four.matches("a\xF0\x9F\x98 b\n")) << caseSensitive;
        EXPECT_FALSE(four.matches("a\xF0\x9F\x98\x80 b\n")) << caseSensitive;
        // A candidate over other invalid bytes hides no hit that overlaps it.
        LineTester two(joined({text("\xF0\x9F", caseSensitive)}, FilterCombinator::or_));
        // Read as replacement characters, 0x98 0xF0 looks like a hit too. It fails on its bytes,
        // and the search must go on one character later to find 0xF0 0x9F.
        EXPECT_TRUE(two.matches("q\x98\xF0\x9F\n")) << caseSensitive;
    }
}

// Runs the same neighbours through both paths, which must agree. An invalid byte, a superscript
// digit or a combining mark next to the word spoils the hit; a dash or an emoji does not. A mark
// before the word follows its base: after "a" it belongs to a word, after a space it does not.
TEST(FilterCompileTest, WholeWordRuleIsTheSameOnBothPaths) {
    const std::string word = "caf\xC3\xA9";
    struct Case {
        std::string before;
        std::string after;
        bool whole;
    } cases[] = {
        {"x ", " y", true},
        {"", "\xFF", false},
        {"\xFF", "", false},
        {"\xE2\x80\x94", "\xE2\x80\x94", true},
        {"", "\xCC\x81", false},
        {"a\xCC\x81", "", false},
        {" \xCC\x81", "", true},
        {"\xC2\xB2", "", false},
        {"", "\xF0\x9F\x98\x80", true},
    };
    LineTester bytes(joined({text(word, true, true)}, FilterCombinator::or_));
    // Upper case and case-insensitive, so that this needle takes the decoded path while matching
    // the same lines as the byte one.
    LineTester decoded(joined({text("CAF\xC3\x89", false, true)}, FilterCombinator::or_));
    ASSERT_EQ(decoded.predicate.matchers.fallbackIndices.size(), 1u);
    for (const auto& c : cases) {
        const std::string line = c.before + word + c.after + "\n";
        EXPECT_EQ(bytes.matches(line), c.whole) << testing::PrintToString(line);
        EXPECT_EQ(decoded.matches(line), c.whole) << testing::PrintToString(line);
    }
}

// An upper bound is inclusive. Covering the whole second stretches 12:00:05 up to, but not
// including, 12:00:06; without that, 12:00:05.001 is already too late.
TEST(FilterCompileTest, TimeRowBounds) {
    const double noon5 = 1709812805.0;  // 2024-03-07 12:00:05 UTC
    const auto timeRow = [&](bool whole) {
        FilterCondition c;
        c.timeWindow = LogTimeWindow{std::nullopt, noon5, whole};
        auto o = joined({c}, FilterCombinator::or_);
        o.logContext = isoContext();
        return o;
    };
    LineTester whole(timeRow(true));
    EXPECT_TRUE(whole.matches("2024-03-07 12:00:05.900 x\n"));
    EXPECT_FALSE(whole.matches("2024-03-07 12:00:06.000 x\n"));
    LineTester exact(timeRow(false));
    EXPECT_TRUE(exact.matches("2024-03-07 12:00:05 x\n"));
    EXPECT_FALSE(exact.matches("2024-03-07 12:00:05.001 x\n"));
    EXPECT_FALSE(exact.matches("no stamp\n"));
    // A time row fails before negation on a line without timestamp.
    auto negated = timeRow(false);
    negated.conditions[0].negate = true;
    LineTester n(negated);
    // The missing timestamp makes the row false, and negation turns that into a match, so a
    // negated time row keeps lines without a stamp.
    EXPECT_TRUE(n.matches("no stamp\n"));
}

TEST(FilterCompileTest, SeverityIsClassifiedFromTheFirst4097Bytes) {
    auto options =
        joined({severityRow(LogSeverity::error, LogSeverity::fatal)}, FilterCombinator::or_);
    LineTester t(options);
    // The word starts at offset 4001 and ends within the classified part. In the next line it
    // starts at 9994, far behind it, so the severity is not seen.
    EXPECT_TRUE(t.matches(std::string(4000, ' ') + " ERROR\n"));
    EXPECT_FALSE(t.matches(std::string(10000 - 6, ' ') + "ERROR\n"));
}

}  // namespace
}  // namespace tavrin::search
