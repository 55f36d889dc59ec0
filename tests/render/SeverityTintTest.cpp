/*
 * Checks how log lines get a severity, how the answers are cached and how slow regular expressions
 * are held back. Two tests charge a SeverityRegexBudget by hand with made-up times; the others
 * open a document and ask a SeverityTint about lines of its snapshots. The budget's generation
 * links the two: when it changes, the tint discards its cached answers. After an edit, keepBefore
 * has to hear of the edit's start and of the content versions around it, or the cached answers are
 * lost. The linesClassified counter tells a cached answer from a fresh one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "CoreTestSupport.h"
#include "render/SeverityTint.h"

namespace tavrin::render {
namespace {

using lognav::LogSeverity;

// Each call compiles a new object, so a test that compares rules by pointer has to keep one result
// and reuse it.
SharedSeverityRules rules(std::vector<lognav::LogSeverityPattern> patterns) {
    lognav::LogSeverityRules r;
    r.patterns = std::move(patterns);
    return std::make_shared<const lognav::CompiledLogSeverityRules>(r);
}

lognav::LogSeverityPattern pattern(std::string text, bool regex, LogSeverity level) {
    lognav::LogSeverityPattern p;
    p.pattern = std::move(text);
    p.regex = regex;
    p.caseSensitive = true;
    p.level = level;
    return p;
}

class SeverityTintTest : public testing::CoreDocumentTest {};

TEST_F(SeverityTintTest, TwoSlowClassificationsInARowSuspendTheRegularExpressions) {
    struct Case {
        std::vector<double> milliseconds;
        bool suspended;
    };
    // The limit is 50 ms and exclusive: three charges of exactly 50 never suspend. A charge within
    // the limit resets the streak, so 60, 40, 60 stays active, while in 10, 51, 51 the last two
    // are enough.
    const std::vector<Case> cases = {
        {{60, 60}, true}, {{60, 40, 60}, false}, {{50, 50, 50}, false}, {{10, 51, 51}, true}};
    for (const auto& c : cases) {
        SeverityRegexBudget budget;
        const auto r = rules({pattern("a+b", true, LogSeverity::error)});
        for (double ms : c.milliseconds) budget.charge(r, ms);
        EXPECT_EQ(budget.isSuspended(), c.suspended) << c.milliseconds.size();
    }
}

TEST_F(SeverityTintTest, ASuspensionUsesTheLiteralsForTenSecondsAndEndsWithNewRules) {
    SeverityRegexBudget budget;
    const auto r = rules({pattern("ERR[0-9]", true, LogSeverity::fatal),
                          pattern("careful", false, LogSeverity::warn)});
    budget.charge(r, 60);
    // The second slow charge in a row starts the suspension, and charge reports that by returning
    // true.
    EXPECT_TRUE(budget.charge(r, 60));
    const auto effective = budget.effectiveRules(r);
    ASSERT_NE(effective, r);
    // The reduced rules are a separate object without the regular expressions; the literal
    // "careful" stays in it. That is why "ERR1 careful" comes out as warn below and not as the
    // fatal of the suspended pattern.
    EXPECT_TRUE(effective->regexes().empty());
    EXPECT_EQ(effective->classify("ERR1 careful"), LogSeverity::warn);
    EXPECT_EQ(effective->classify("ERR1 ERROR"), LogSeverity::error);  // built-in words remain
    EXPECT_EQ(budget.generation, 1u);

    // The same rules installed again keep the suspension; other rules end it.
    budget.resetIfRulesChanged(r);
    EXPECT_TRUE(budget.isSuspended());
    const auto edited = rules({pattern("ERR[0-9]", true, LogSeverity::error)});
    budget.resetIfRulesChanged(edited);
    EXPECT_FALSE(budget.isSuspended());
    // Starting the suspension made the generation 1 and ending it makes it 2. Both steps change
    // which rules apply, so answers cached before either one must not be reused.
    EXPECT_EQ(budget.generation, 2u);

    // Ten seconds later the full rules are back.
    budget.charge(r, 60);
    // The reset also cleared the streak, so it takes two slow charges again to suspend.
    budget.charge(r, 60);
    ASSERT_TRUE(budget.isSuspended());
    // 9.9 s is still within the ten seconds; the further 0.2 s makes 10.1 s and passes them.
    clock().advance(9.9);
    EXPECT_NE(budget.effectiveRules(r), r);
    clock().advance(0.2);
    EXPECT_EQ(budget.effectiveRules(r), r);
    EXPECT_FALSE(budget.isSuspended());
}

TEST_F(SeverityTintTest, AStoppedPatternCountsAsOverBudgetAndIsNoticedOnce) {
    // Exponential backtracking on every line: without the regex layer's
    // time limit each classification would hold the main thread for ages.
    std::string text;
    // The "!" keeps the $ from matching after the run of a's, so a backtracking matcher goes on to
    // try other splits into "a" and "aa". For 40 letters there are 165,580,141 of them.
    for (int i = 0; i < 6; ++i) text += std::string(40, 'a') + "!\n";
    auto doc = openText(text);
    const auto s = snapshotsOf(*doc);
    auto tint = std::make_shared<SeverityTint>();
    tint->logSeverityRules = rules({pattern("(a|aa)+$", true, LogSeverity::error)});
    int notices = 0;
    const auto noticesToken = tint->onSeverityRegexSuspended.add([&] { ++notices; });

    // A match that was stopped gives no severity, yet it adds one to the streak. A single one does
    // not suspend; the next line's does.
    EXPECT_EQ(tint->severity(0, s.lines, s.pieces, SeverityTint::kDrawingMaxBytes),
              LogSeverity::none);
    EXPECT_FALSE(tint->severityBudget.isSuspended());
    EXPECT_EQ(tint->severityBudget.overBudgetStreak, 1);
    tint->severity(1, s.lines, s.pieces, SeverityTint::kDrawingMaxBytes);
    EXPECT_TRUE(tint->severityBudget.isSuspended());
    // While suspended the lines classify by literals alone, untimed.
    for (int64_t line = 2; line < 6; ++line) {
        tint->severity(line, s.lines, s.pieces, SeverityTint::kDrawingMaxBytes);
    }
    EXPECT_EQ(notices, 0);  // the notice hops through the main loop
    loop().runPending();
    // Two stopped lines and four suspended ones still make one notice, since it belongs to the
    // start of the suspension and not to each line.
    EXPECT_EQ(notices, 1);
}

TEST_F(SeverityTintTest, SeveritiesAreCachedPerLineAndSnapshot) {
    // In the last line ERROR starts at offset 5,001, well past the 4,097 bytes that are looked at.
    auto doc = openText("2026 ERROR x\n2026 WARN y\nplain\n" + std::string(5000, 'x') + " ERROR\n");
    auto s = snapshotsOf(*doc);
    auto tint = std::make_shared<SeverityTint>();
    EXPECT_EQ(tint->severity(0, s.lines, s.pieces, 4097), LogSeverity::error);
    EXPECT_EQ(tint->severity(1, s.lines, s.pieces, 4097), LogSeverity::warn);
    EXPECT_EQ(tint->severity(2, s.lines, s.pieces, 4097), LogSeverity::none);
    // Bytes past the 4,097th never count.
    EXPECT_EQ(tint->severity(3, s.lines, s.pieces, 4097), LogSeverity::none);
    // An answer of none takes a cache entry like any other, so plain lines are not classified
    // again each time they are drawn.
    EXPECT_EQ(tint->cacheSize(), 4u);
    // Lines the snapshot cannot place are none and not cached.
    EXPECT_EQ(tint->severity(40, s.lines, s.pieces, 4097), LogSeverity::none);
    EXPECT_EQ(tint->cacheSize(), 4u);
    // A new budget generation empties the cache at the next classification.
    tint->severityBudget.generation += 1;
    tint->severity(0, s.lines, s.pieces, 4097);
    EXPECT_EQ(tint->cacheSize(), 1u);
}

TEST_F(SeverityTintTest, TheCacheHoldsAtMostTwiceItsCapAndKeepsTheAnswersStillAskedFor) {
    const int64_t cap = static_cast<int64_t>(SeverityTint::kCacheLimit);
    std::string text;
    for (int64_t i = 0; i < 3 * cap + 10; ++i) text += "INFO line\n";
    auto doc = openText(text);
    auto s = snapshotsOf(*doc);
    auto tint = std::make_shared<SeverityTint>();
    size_t largest = 0;
    for (int64_t line = 0; line < 3 * cap; ++line) {
        tint->severity(line, s.lines, s.pieces, 4097);
        // Line 0 is asked for again every so often.
        if (line % 512 == 0) tint->severity(0, s.lines, s.pieces, 4097);
        largest = std::max(largest, tint->cacheSize());
    }
    EXPECT_LE(largest, 2 * SeverityTint::kCacheLimit);
    // Going above the cap shows that a full cache is not simply emptied: the earlier answers stay
    // for a while beside the new ones, which is where the bound of twice the cap comes from.
    EXPECT_GT(largest, SeverityTint::kCacheLimit);
    const int64_t classified = tint->linesClassified();
    tint->severity(0, s.lines, s.pieces, 4097);
    EXPECT_EQ(tint->linesClassified(), classified);
    tint->severity(1, s.lines, s.pieces, 4097);
    EXPECT_EQ(tint->linesClassified(), classified + 1);
}

TEST_F(SeverityTintTest, TheClassifiedBytesAreTheLineWithoutItsTerminatorUpToTheLimit) {
    // A carriage return anywhere in what is classified makes the line an error.
    struct Case {
        std::string line;
        uint64_t maxBytes;
        LogSeverity level;
    };
    // The limit can fall inside a CR LF. For "abc\r\n" within 4 the bytes are "abc\r", and that CR
    // is part of the terminator, so the answer is none; for "abc\rd\n" the same four bytes are
    // content and give an error. The code therefore has to look past the limit to tell them apart.
    // In "a\r\r\n" just one CR belongs to the terminator and the other counts.
    const std::vector<Case> cases = {
        {"a\r\n", 8, LogSeverity::none},       {"a\rb\n", 8, LogSeverity::error},
        {"a\r\r\n", 8, LogSeverity::error},    {"\r\n", 8, LogSeverity::none},
        {"abc\r\n", 4, LogSeverity::none},     {"abc\rd\n", 4, LogSeverity::error},
        {"abcd\r\n", 4, LogSeverity::none},    {"abcde\r\n", 4, LogSeverity::none},
        {"abc\rxyz\n", 4, LogSeverity::error}, {"abcd\rxy\n", 4, LogSeverity::none},
        {"x\r", 4, LogSeverity::none},  // the last line, ended by the document
    };
    std::string text;
    for (const auto& c : cases) text += c.line;
    auto doc = openText(text);
    const auto s = snapshotsOf(*doc);
    // Guards the table: if a lone CR also broke lines, the line numbers would no longer match the
    // case indexes.
    ASSERT_EQ(s.lines.lineCount(), static_cast<int64_t>(cases.size()));
    auto tint = std::make_shared<SeverityTint>();
    tint->logSeverityRules = rules({pattern("\\r", true, LogSeverity::error)});
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(tint->severity(static_cast<int64_t>(i), s.lines, s.pieces, c.maxBytes), c.level)
            << ::testing::PrintToString(c.line) << " within " << c.maxBytes;
    }
}

TEST_F(SeverityTintTest, AnAppendKeepsTheAnswersOfTheLinesBeforeItAndNothingElse) {
    // Lines of 12 bytes: "2026 INFO a\n" at 0, "2026 INFO b\n" at 12,
    // "2026 WARN c\n" at 24.
    const std::string text = "2026 INFO a\n2026 INFO b\n2026 WARN c\n";
    struct Edit {
        // Offsets refer to the document as the earlier edits left it: the first append is 13 bytes
        // long, so the second one goes in at 49.
        storage::ByteRange range;
        std::string replacement;
        bool told;  // keepBefore hears of it
    };
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::vector<LogSeverity> levels;  // lines 0 to 2 afterwards
        int64_t reclassified;             // of those lines
    };
    const std::vector<Case> cases = {
        {"an append after the lines",
         {{{36, 36}, "2026 ERROR d\n", true}},
         {LogSeverity::info, LogSeverity::info, LogSeverity::warn},
         0},
        // Same length: the line keeps its place and only its bytes change.
        {"an edit inside line 1",
         {{{17, 21}, "WARN", true}},
         {LogSeverity::info, LogSeverity::warn, LogSeverity::warn},
         2},
        {"an edit from line 1 into line 2",
         {{{23, 33}, "\n2026 INFO", true}},
         {LogSeverity::info, LogSeverity::info, LogSeverity::info},
         2},
        {"an append after an edit not told of",
         {{{5, 9}, "WARN", false}, {{36, 36}, "2026 ERROR d\n", true}},
         {LogSeverity::warn, LogSeverity::info, LogSeverity::warn},
         3},
        {"an edit inside line 1 after an append",
         {{{36, 36}, "2026 ERROR d\n", true}, {{17, 21}, "WARN", true}},
         {LogSeverity::info, LogSeverity::warn, LogSeverity::warn},
         2},
        {"an edit inside line 0 after two appends",
         {{{36, 36}, "2026 ERROR d\n", true},
          {{49, 49}, "2026 INFO e\n", true},
          {{5, 9}, "WARN", true}},
         {LogSeverity::warn, LogSeverity::info, LogSeverity::warn},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(text);
        auto tint = std::make_shared<SeverityTint>();
        auto s = snapshotsOf(*doc);
        for (int64_t line = 0; line < 3; ++line) tint->severity(line, s.lines, s.pieces, 4097);
        for (const auto& edit : c.edits) {
            // Read before the edit, so that the two versions passed to keepBefore enclose this one
            // edit and nothing else.
            const uint64_t before = doc->contentVersion();
            ASSERT_TRUE(
                doc->applyEdit(edit.range, edit.replacement, {edit.range.lower, edit.range.lower})
                    .applied);
            loop().runPending();
            if (edit.told) tint->keepBefore(edit.range.lower, before, doc->contentVersion());
        }
        // The earlier snapshots describe the text before the edits; new ones are needed to see the
        // new bytes.
        s = snapshotsOf(*doc);
        const int64_t classified = tint->linesClassified();
        for (int64_t line = 0; line < 3; ++line) {
            EXPECT_EQ(tint->severity(line, s.lines, s.pieces, 4097),
                      c.levels[static_cast<size_t>(line)])
                << line;
        }
        EXPECT_EQ(tint->linesClassified() - classified, c.reclassified);
    }
}

TEST_F(SeverityTintTest, AnAppendDropsTheAnswerOfALineWhoseEndTheIndexDidNotKnow) {
    // While the index builds, the last line it reached has no known end: its
    // answer was read from the bytes up to where it stopped, which an
    // append can lengthen. The filler lines move that answer into the older
    // map (or not) before the append.
    constexpr int64_t kFiller = SeverityTint::kCacheLimit + 8;
    std::string text;
    for (int64_t i = 0; i < kFiller; ++i) text += "2026 INFO a\n";
    text += "2026 x";
    const int64_t last = kFiller;
    // Marks a copy of the finished index as incomplete, which leaves the last line without a known
    // end, as during a build.
    const auto partial = [](const document::TavrinDocument& doc) {
        auto s = snapshotsOf(doc);
        s.lines.isComplete = false;
        return s;
    };
    for (const int64_t fillers : {int64_t{0}, int64_t{16}, int64_t{SeverityTint::kCacheLimit}}) {
        SCOPED_TRACE(fillers);
        auto doc = openText(text);
        auto tint = std::make_shared<SeverityTint>();
        auto s = partial(*doc);
        ASSERT_FALSE(s.lines.lineEnd(last));
        ASSERT_EQ(tint->severity(last, s.lines, s.pieces, 4097), LogSeverity::none);
        for (int64_t line = 0; line < fillers; ++line) {
            tint->severity(line, s.lines, s.pieces, 4097);
        }
        const uint64_t before = doc->contentVersion();
        const uint64_t end = doc->length();
        ASSERT_TRUE(doc->applyEdit({end, end}, " ERROR", {end, end}).applied);
        loop().runPending();
        // The append starts exactly where the cached answer stopped reading. Comparing offsets
        // alone would keep the old none, although the line now reads "2026 x ERROR"; the unknown
        // end is what has to drop it.
        tint->keepBefore(end, before, doc->contentVersion());
        s = partial(*doc);
        EXPECT_EQ(tint->severity(last, s.lines, s.pieces, 4097), LogSeverity::error);
        // The lines before the append were not read again.
        const int64_t classified = tint->linesClassified();
        for (int64_t line = 0; line < fillers; ++line) {
            tint->severity(line, s.lines, s.pieces, 4097);
        }
        // The filler lines have known ends before the append, so their answers stay, whichever of
        // the two maps holds them.
        EXPECT_EQ(tint->linesClassified(), classified);
    }
}

}  // namespace
}  // namespace tavrin::render
