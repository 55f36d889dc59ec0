/*
 * Covers a complete filter run, from the early exits to the counts, time limits and progress
 * reports. Most tests build a small document in memory, pass it through a helper that calls the
 * engine, and compare the list of visible lines. The record tests check how a line without a
 * timestamp takes the severity of the head line before it, and how far back that reaches. Tests of
 * the time limit replace the process-wide clock and must put it back before their assertions,
 * since a failed ASSERT leaves the test at once.
 */
#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "SteppingClock.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "search/RunPolicy.h"

namespace tavrin::search {
namespace {

using namespace filtertest;

// The default token is made anew for each call, so one run that ends cancelled does not stop the
// next. The 7 is the rules generation that the projection must hand back.
FilterOutcome run(const MemoryDocument& document, const FilterOptions& options,
                  std::shared_ptr<platform::CancellationToken> token =
                      std::make_shared<platform::CancellationToken>()) {
    return FilterEngine::filter(document, options, 7, token);
}

// A run without a projection also gives an empty list, so tests that care about the difference
// check the projection itself.
std::vector<int64_t> visibleLines(const FilterOutcome& outcome) {
    std::vector<int64_t> out;
    if (!outcome.projection) return out;
    for (int64_t l = 0; l < outcome.projection->bitset().lineCount(); ++l)
        if (outcome.projection->isVisible(l)) out.push_back(l);
    return out;
}

// Both ends of the gate are included: warn to warn lets only warnings through. The ISO context
// comes with it so that records are recognized by their timestamps.
FilterOptions withGate(FilterOptions options, LogSeverity minimum,
                       LogSeverity maximum = LogSeverity::fatal) {
    options.severityGate = LogSeverityRange{minimum, maximum};
    options.logContext = isoContext();
    return options;
}

TEST(FilterRunTest, ChunkSizesAndTimeLimits) {
    EXPECT_EQ(FilterEngine::chunkLines(1'000, 8), 1'024);
    // 10,000,000 lines over 8 workers with 4 chunks each make 312,500, rounded up to 312,512, the
    // next multiple of 64. With such sizes each chunk covers whole 64-bit words of the bitset.
    EXPECT_EQ(FilterEngine::chunkLines(10'000'000, 8), 312'512);
    EXPECT_EQ((10'000'000 + 312'512 - 1) / 312'512, 32);
    // Zero workers give the size for one: 100,000 / 4 is 25,000, and the next multiple of 64 is
    // 25,024.
    EXPECT_EQ(FilterEngine::chunkLines(100'000, 0), 25'024);
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(0), 10.0);
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(30ULL << 20), 10.0);
    // Above the floor of 10 seconds the allowance is one second for each 10 MiB: 150 MiB give 15,
    // while 30 MiB would give 3 and are raised to 10.
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(150ULL << 20), 15.0);
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(2ULL << 30), 204.8);
}

TEST(FilterRunTest, EarlyExitsMakeNoProjection) {
    const MemoryDocument document("a\nERROR b\nc");
    // The second row is negated, yet an empty query constrains nothing either way; it does not
    // turn into a row that rejects every line.
    const auto empty =
        run(document, joined({text(""), text("", true, false, true)}, FilterCombinator::and_));
    EXPECT_FALSE(empty.projection);
    EXPECT_FALSE(empty.compileError);
    // The outcome carries the document's version even when there is no projection to hold it.
    EXPECT_EQ(empty.snapshotVersion, 1u);

    // The open parenthesis has no partner, so the expression does not compile. That is reported
    // apart from a cancelled run.
    const auto invalid = run(document, joined({regexRow("a(")}, FilterCombinator::or_));
    EXPECT_FALSE(invalid.projection);
    ASSERT_TRUE(invalid.compileError);
    EXPECT_FALSE(invalid.cancelled);

    // The same empty rows with a gate do run.
    const auto gated =
        run(document, withGate(joined({text("")}, FilterCombinator::or_), LogSeverity::error));
    EXPECT_EQ(visibleLines(gated), std::vector<int64_t>{1});
    EXPECT_EQ(gated.projection->rulesGeneration(), 7);
    EXPECT_EQ(gated.projection->snapshotVersion(), 1u);
}

TEST(FilterRunTest, ExcludeInvertsAndClearsTailBits) {
    // 70 lines need two 64-bit words, with only 6 bits of the second in use. Inverting whole words
    // would also set the 58 bits behind them.
    std::string text70;
    for (int i = 0; i < 70; ++i) text70 += (i % 10 == 0 ? "hit\n" : "miss\n");
    // Without this the final break would open a 71st, empty line.
    text70.pop_back();
    const MemoryDocument document(text70);
    auto options = joined({text("hit")}, FilterCombinator::or_);
    options.exclude = true;
    const auto outcome = run(document, options);
    ASSERT_TRUE(outcome.projection);
    const auto& bits = outcome.projection->bitset();
    EXPECT_EQ(bits.visibleCount(), 63);
    EXPECT_EQ(outcome.matchingLineCount, 7);  // the hidden lines
    EXPECT_EQ(bits.words()[1] >> (70 % 64), 0u) << "bits past the last line must stay clear";
    // Rows count from 0, so row 62 is the last of the 63 visible ones.
    EXPECT_EQ(bits.line(62), 69);

    // Only a gate with exclude: every line is marked and hidden.
    const auto hidden = run(document, [] {
        // No rows means that every line matches, so exclude hides all 70, and the gate has nothing
        // left to let through.
        auto o = withGate(joined({}, FilterCombinator::or_), LogSeverity::warn);
        o.exclude = true;
        return o;
    }());
    EXPECT_EQ(hidden.projection->visibleLineCount(), 0);
    EXPECT_EQ(hidden.matchingLineCount, 70);
}

TEST(FilterRunTest, GateIsNeverInverted) {
    const MemoryDocument document("match INFO\nmatch ERROR\nother INFO\nother ERROR");
    auto options = withGate(joined({text("match")}, FilterCombinator::or_), LogSeverity::warn);
    EXPECT_EQ(visibleLines(run(document, options)), std::vector<int64_t>{1});
    options.exclude = true;
    // A matching line is hidden whatever its severity; a line that does not
    // match shows only when it passes the gate.
    EXPECT_EQ(visibleLines(run(document, options)), std::vector<int64_t>{3});
    const auto counted = run(document, options);
    EXPECT_EQ(counted.matchingLineCount, 3);
}

TEST(FilterRunTest, TrailingEmptyLine) {
    // The final break opens a third line, number 2, that holds no text.
    const MemoryDocument document("a\nb\n");
    // The all-match marking of a trivial filter marks the empty last line …
    EXPECT_EQ(visibleLines(run(document, joined({text(""), text("zz")}, FilterCombinator::or_))),
              (std::vector<int64_t>{0, 1, 2}));
    // … the line-by-line path never does.
    EXPECT_EQ(visibleLines(run(document, joined({regexRow("^")}, FilterCombinator::or_))),
              (std::vector<int64_t>{0, 1}));
}

TEST(FilterRunTest, CancelledRunHasNoProjection) {
    const MemoryDocument document("a\nb");
    auto token = std::make_shared<platform::CancellationToken>();
    // The token is cancelled before the run starts. The outcome must say cancelled but not timed
    // out, which is how a caller tells the two apart.
    token->cancel();
    const auto outcome = run(document, joined({text("a")}, FilterCombinator::or_), token);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_FALSE(outcome.projection);
    EXPECT_EQ(outcome.matchingLineCount, 0);
}

TEST(FilterRunTest, TimeOutKeepsWhatWasEvaluated) {
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "hit line\n";
    body += "hit";
    const MemoryDocument document(body);
    // A clock that jumps a minute each time it is read.
    platform::setClock(std::make_shared<tavrin::test::SteppingClock>(60.0));
    auto token = std::make_shared<platform::CancellationToken>();
    auto options = joined({text("hit")}, FilterCombinator::or_);
    options.exclude = true;
    const auto outcome = run(document, options, token);
    // The clock goes back before the checks, because the ASSERT below could otherwise leave the
    // test with the stepping clock still in place.
    platform::setClock(nullptr);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_TRUE(outcome.cancelled);  // a timed-out outcome is also a cancelled one
    // The run cancels the caller's own token when time is up, so a token cannot be used again
    // after a timeout.
    EXPECT_TRUE(token->isCancelled());
    ASSERT_TRUE(outcome.projection);
    // Nothing was read before the limit: every line stays unmarked, so with
    // exclude on every line ends up visible and none is counted.
    EXPECT_EQ(outcome.projection->visibleLineCount(), document.lineCount());
    EXPECT_EQ(outcome.matchingLineCount, 0);
}

TEST(FilterRunTest, StaleLineIndexIsReported) {
    MemoryDocument document("a\nb");
    document.stale = true;
    EXPECT_TRUE(run(document, joined({text("a")}, FilterCombinator::or_)).stale);
}

TEST(FilterRunTest, SingleHugeLineIsItsOwnWindow) {
    // The word stands at the very end of the 10 MiB line, so a line cut short on reading would
    // lose it. The text row and the expression check this on two different paths.
    const MemoryDocument document("before ERROR\n" + std::string(10 * 1024 * 1024, 'x') +
                                  "ERROR\nafter\n");
    EXPECT_EQ(visibleLines(run(document, joined({text("ERROR")}, FilterCombinator::or_))),
              (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(visibleLines(run(document, joined({regexRow("ERROR$")}, FilterCombinator::or_))),
              (std::vector<int64_t>{0, 1}));
}

class FilterProgressTest : public test::ManualLoopTest {};

TEST_F(FilterProgressTest, ProgressAddsUpToTheLineCount) {
    std::string body;
    for (int i = 0; i < 20'000; ++i) body += (i % 3 == 0 ? "ERROR\n" : "ok\n");
    const MemoryDocument document(body);
    int64_t lastScanned = 0, lastTotal = 0, lastMarked = 0;
    const auto outcome =
        FilterEngine::filter(document, joined({text("ERROR")}, FilterCombinator::or_), 0,
                             std::make_shared<platform::CancellationToken>(),
                             [&](int64_t scanned, int64_t total, int64_t marked) {
                                 // Taking the maximum makes the check independent of the order in
                                 // which the reports arrive.
                                 lastScanned = std::max(lastScanned, scanned);
                                 lastTotal = total;
                                 lastMarked = std::max(lastMarked, marked);
                             });
    // Progress reports wait on the loop until it is run. They write to locals by reference, so
    // they have to be delivered while this test is still active.
    loop().runPending();
    EXPECT_EQ(lastScanned, document.lineCount());
    EXPECT_EQ(lastTotal, document.lineCount());
    EXPECT_EQ(lastMarked, outcome.matchingLineCount);
}

TEST(FilterRecordScopeTest, ContinuationLinesTakeTheHeadSeverity) {
    const std::string log =
        "2024-03-07 12:00:00 INFO start\n"
        "2024-03-07 12:00:01 ERROR boom\n"
        "  at a\n  at b\n  at c\n  at d\n  at e\n"
        "  WARN retrying\n"
        "2024-03-07 12:00:02 INFO done";
    const MemoryDocument document(log);
    auto gate = withGate(joined({}, FilterCombinator::or_), LogSeverity::error);
    EXPECT_EQ(visibleLines(run(document, gate)), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    // With record scope off each line is judged on its own words, so the five stack lines drop
    // out.
    gate.recordScopedSignals = false;
    EXPECT_EQ(visibleLines(run(document, gate)), std::vector<int64_t>{1});
    // A continuation line with a level word of its own keeps it.
    auto warnOnly =
        withGate(joined({}, FilterCombinator::or_), LogSeverity::warn, LogSeverity::warn);
    EXPECT_EQ(visibleLines(run(document, warnOnly)), std::vector<int64_t>{7});
    // Without timestamp settings nothing is inherited.
    gate.recordScopedSignals = true;
    gate.logContext = LogFilterContext{};
    EXPECT_EQ(visibleLines(run(document, gate)), std::vector<int64_t>{1});
}

TEST(FilterRecordScopeTest, InheritanceLimits) {
    const std::string head = "2024-03-07 12:00:01 ERROR boom\n";
    // The last line, "tail", names no level, so it passes the gate only if it can still reach the
    // head.
    const auto lastLineVisible = [&](const std::string& body) {
        const MemoryDocument document(head + body + "tail");
        const auto outcome =
            run(document, withGate(joined({}, FilterCombinator::or_), LogSeverity::error));
        return outcome.projection->isVisible(document.lineCount() - 1);
    };
    std::string lines4095;
    for (int i = 0; i < 4095; ++i) lines4095 += "-\n";
    EXPECT_TRUE(lastLineVisible(lines4095)) << "4,096 lines after the head";
    EXPECT_FALSE(lastLineVisible(lines4095 + "-\n")) << "4,097 lines after the head";
    // The filler makes up for the head's length and its own break, so the tail starts exactly
    // startDistance bytes after the start of the head. The limit of 1,048,576 is itself included.
    const auto filler = [&](size_t startDistance) {
        return std::string(startDistance - head.size() - 1, 'y') + "\n";
    };
    EXPECT_TRUE(lastLineVisible(filler(1'048'576)));
    EXPECT_FALSE(lastLineVisible(filler(1'048'577)));
}

TEST(FilterRecordScopeTest, HeadBehindByteOrderMarkBlanksAndBracket) {
    const MemoryDocument document("\xEF\xBB\xBF  [2024-03-07 12:00:01] ERROR boom\n  at x");
    EXPECT_EQ(visibleLines(
                  run(document, withGate(joined({}, FilterCombinator::or_), LogSeverity::error))),
              (std::vector<int64_t>{0, 1}));
}

TEST(FilterRecordScopeTest, ChunkStartingInsideARecordFindsItsHead) {
    // 5,000 lines: chunks of 1,024 lines. A record from line 1,000 to 1,099
    // crosses the first chunk border; a needle scan passes over part of it.
    std::string log;
    for (int i = 0; i < 5000; ++i) {
        // This test has to come first, since 1000 is also a multiple of 100 and would otherwise
        // get the INFO head.
        if (i == 1000)
            log += "2024-03-07 12:00:01 ERROR boom\n";
        else if (i % 100 == 0)
            log += "2024-03-07 12:00:02 INFO tick\n";
        else
            log += (i % 2 ? "  at frame\n" : "  at other\n");
    }
    const MemoryDocument document(log);
    const auto outcome =
        run(document, withGate(joined({text("frame")}, FilterCombinator::or_), LogSeverity::error));
    std::vector<int64_t> expected;
    // Odd lines hold "frame", which gives the 50 lines from 1001 to 1099. The head at 1000 lends
    // its severity but lacks the word, so it stays hidden itself.
    for (int i = 1001; i < 1100; i += 2) expected.push_back(i);
    EXPECT_EQ(visibleLines(outcome), expected);
    // The expression matches the same lines but is evaluated line by line, so both ways of looking
    // up the head must agree.
    const auto byLine = run(
        document, withGate(joined({regexRow("fr.me")}, FilterCombinator::or_), LogSeverity::error));
    EXPECT_EQ(visibleLines(byLine), expected);
}

}  // namespace
}  // namespace tavrin::search

namespace tavrin::search {
namespace {

// A look-ahead keeps the pattern with ICU, which backtracks without end here.
TEST(FilterRunTimeLimitTest, RunawayRegularExpressionStopsAtTheTimeLimit) {
    // The "!" keeps the look-ahead from being met, so the expression tries every way of splitting
    // the 40 letters into groups.
    const filtertest::MemoryDocument document(std::string(40, 'a') + "!\nshort");
    // A clock that moves one second each time it is read.
    platform::setClock(std::make_shared<tavrin::test::SteppingClock>(1.0));
    // At one second for each reading, about ten readings use up the 10 seconds a small text is
    // allowed. The limit must therefore be checked while a single match is still going on.
    const auto outcome = FilterEngine::filter(
        document, filtertest::joined({filtertest::regexRow("(a+)+(?=$)")}, FilterCombinator::or_),
        0, std::make_shared<platform::CancellationToken>());
    platform::setClock(nullptr);
    EXPECT_TRUE(outcome.timedOut);
    ASSERT_TRUE(outcome.projection);
    EXPECT_FALSE(outcome.projection->isVisible(0));
}

}  // namespace
}  // namespace tavrin::search
