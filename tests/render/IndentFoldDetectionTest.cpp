#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "render/IndentFoldDetection.h"

namespace tavrin::render {
namespace {

using storage::FoldKind;
using storage::FoldRange;

class IndentFoldDetectionTest : public testing::CoreDocumentTest {
protected:
    std::vector<FoldRange> detect(const std::string& text, int64_t first, int64_t end,
                                  int64_t tabWidth = 4, IndentFoldStatistics* stats = nullptr) {
        auto doc = openText(text);
        const auto s = snapshotsOf(*doc);
        return detectIndentFoldRegions(first, end, s.lines, s.pieces, tabWidth, 2, stats);
    }
    static FoldRange fold(int64_t anchor, int64_t end) { return {anchor, end, FoldKind::indent}; }
};

TEST_F(IndentFoldDetectionTest, IndentationCountsColumnsUpToTheFirstOtherByte) {
    const std::string longBlank(4'096, ' ');
    auto doc = openText("    x\n\t  \tx\n      \n\n" + longBlank + "\n" + longBlank + "x\n" +
                        "\r\n  y\r\n" + "  ");
    const auto s = snapshotsOf(*doc);
    struct Case {
        int64_t line;
        int64_t tabWidth;
        std::optional<int64_t> columns;
    };
    const std::vector<Case> cases = {
        {0, 4, 4},             // four spaces and "x"
        {1, 4, 8},             // tab, two spaces, tab
        {1, 3, 6},             // tab → 3, spaces → 5, tab → 6
        {2, 4, std::nullopt},  // only spaces: blank
        {3, 4, std::nullopt},  // empty
        {4, 4, 4'096},         // 4,096 spaces fill what is read
        {5, 4, 4'096},
        {6, 4, std::nullopt},  // CR LF
        {7, 4, 2},
        {8, 4, std::nullopt},  // spaces up to the end of the document
        {9, 4, std::nullopt},  // no such line
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indentColumns(c.line, s.lines, s.pieces, c.tabWidth), c.columns)
            << "line " << c.line << " tab " << c.tabWidth;
    }
}

TEST_F(IndentFoldDetectionTest, BlocksOfMoreIndentedLinesFoldWithBlankLinesInside) {
    // Minimum span 2: one indented line is not enough, two are, blank lines
    // inside neither end nor extend the block.
    EXPECT_TRUE(detect("a\n  b\nc\n", 0, 3).empty());
    EXPECT_EQ(detect("a\n  b\n  c\nd\n", 0, 4), (std::vector<FoldRange>{fold(0, 2)}));
    EXPECT_EQ(detect("a\n  b\n\n   \n  c\n\nd\n", 0, 7), (std::vector<FoldRange>{fold(0, 4)}));
    // Nested blocks, and a block running to the end of the document.
    EXPECT_EQ(detect("a\n  b\n    c\n    d\n  e\nf\n  g\n  h\n", 0, 8),
              (std::vector<FoldRange>{fold(0, 4), fold(1, 3), fold(5, 7)}));
    // Tabs count to the next tab stop.
    EXPECT_EQ(detect("a\n\tb\n    c\nd\n", 0, 4), (std::vector<FoldRange>{fold(0, 2)}));
    // Only anchors inside the window; negative starts clamp; empty windows.
    EXPECT_EQ(detect("a\n  b\n  c\nd\n  e\n  f\n", 3, 6), (std::vector<FoldRange>{fold(3, 5)}));
    EXPECT_EQ(detect("a\n  b\n  c\nd\n", -5, 2), (std::vector<FoldRange>{fold(0, 2)}));
    EXPECT_TRUE(detect("a\n  b\n  c\nd\n", 2, 2).empty());
    EXPECT_TRUE(detect("a\n  b\n  c\nd\n", -5, 0).empty());
    EXPECT_TRUE(detect("a\n  b\n  c\nd\n", 3, 1).empty());
}

TEST_F(IndentFoldDetectionTest, ABlockStillOpenPastTheReachGivesNoFold) {
    // Window [0, 1): the block under line 0 may close at most 50,000 lines
    // after the window's end.
    std::string text = "a\n";
    for (int i = 0; i < 50'010; ++i) text += "  x\n";
    std::string closed = text + "b\n";
    // Open past line 50,001 with more lines after it: unknown end, no fold.
    EXPECT_TRUE(detect(closed, 0, 1).empty());
    // The document ends before the reach does: still open at its end, the
    // block folds to its last line.
    std::string toTheEnd = "a\n";
    for (int i = 0; i < 49'000; ++i) toTheEnd += "  x\n";
    EXPECT_EQ(detect(toTheEnd, 0, 1), (std::vector<FoldRange>{fold(0, 49'000)}));
    // Closing inside the reach folds.
    std::string shortBlock = "a\n";
    for (int i = 0; i < 49'990; ++i) shortBlock += "  x\n";
    shortBlock += "b\n  y\n";
    for (int i = 0; i < 30; ++i) shortBlock += "c\n";
    EXPECT_EQ(detect(shortBlock, 0, 1), (std::vector<FoldRange>{fold(0, 49'990)}));
}

TEST_F(IndentFoldDetectionTest, StopsAtTheComputationBudgetKeepingWhatItFound) {
    // 2,100,000 anchors, each a fold over the two lines after it: the memo
    // fills past the budget before the last anchors are reached.
    std::string text;
    text.reserve(2'100'000 * 4);
    for (int i = 0; i < 700'000; ++i) text += "a\n b\n c\n";
    IndentFoldStatistics stats;
    const auto folds = detect(text, 0, 2'100'000, 4, &stats);
    EXPECT_TRUE(stats.budgetExhausted);
    EXPECT_GT(stats.computations, kIndentFoldBudget);
    EXPECT_LE(stats.computations, kIndentFoldBudget + 3);
    ASSERT_FALSE(folds.empty());
    EXPECT_LT(static_cast<int64_t>(folds.size()), 700'000);
    EXPECT_EQ(folds.front(), fold(0, 2));
    EXPECT_EQ(folds.back().anchor % 3, 0);

    IndentFoldStatistics small;
    detect("a\n b\n c\n", 0, 3, 4, &small);
    EXPECT_FALSE(small.budgetExhausted);
    EXPECT_EQ(small.computations, 3);
}

// Fold All cancels between chunks and inside them: a detection whose token
// is set stops within one poll interval of lines, wherever it is.
TEST_F(IndentFoldDetectionTest, ACancelledDetectionStopsWithinOnePollInterval) {
    std::string smallBlocks;
    for (int i = 0; i < 10'000; ++i) smallBlocks += "a\n  b\n  c\n";
    std::string oneLongBlock = "a\n";
    for (int i = 0; i < 30'000; ++i) oneLongBlock += "  b\n";
    const struct {
        const char* name;
        const std::string& text;
    } cases[] = {{"many short blocks", smallBlocks}, {"one block read far ahead", oneLongBlock}};
    platform::CancellationToken cancelled;
    cancelled.cancel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(c.text);
        const auto s = snapshotsOf(*doc);
        const int64_t count = s.lines.lineCount();
        IndentFoldStatistics whole;
        EXPECT_FALSE(detectIndentFoldRegions(0, count, s.lines, s.pieces, 4, 2, &whole).empty());
        IndentFoldStatistics stopped;
        detectIndentFoldRegions(0, count, s.lines, s.pieces, 4, 2, &stopped, &cancelled);
        EXPECT_GT(whole.computations, 20'000);
        EXPECT_LE(stopped.computations, kIndentFoldPollLines);
    }
}

}  // namespace
}  // namespace tavrin::render
