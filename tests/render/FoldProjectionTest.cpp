/*
 * These tests check which lines stay visible when folds, a line filter or both hide some, and how
 * visible rows map to document lines and back. Small cases compare exact intervals, counts and
 * rows; expectMatchesBruteForce recomputes the answers from a plain predicate and also probes
 * lines outside the document. The filters are built bit by bit through filterOf, so a test knows
 * exactly what they show. The splicing test depends on order: projections are captured first, then
 * the live bitset is changed, and only a projection captured afterwards may differ.
 */
#include <gtest/gtest.h>

#include <random>

#include "render/FoldProjection.h"

namespace tavrin::render {
namespace {

using storage::FoldKind;
using storage::FoldRange;

// A fold the set refuses fails the test here but does not stop it, so folds given to this helper
// must nest or be disjoint in the order listed.
FoldSet foldSetOf(std::initializer_list<FoldRange> folds) {
    FoldSet set;
    for (const auto& f : folds) EXPECT_TRUE(set.add(f));
    return set;
}

std::shared_ptr<search::FilterProjection> filterOf(int64_t lineCount,
                                                   const std::function<bool(int64_t)>& shows) {
    auto bits = std::make_shared<storage::LineVisibilityBitset>(lineCount);
    uint64_t* words = bits->mutableWords();
    for (int64_t line = 0; line < lineCount; ++line) {
        if (shows(line)) words[line / 64] |= uint64_t{1} << (line % 64);
    }
    // The bits above were written straight into the words, so the rank data has to be rebuilt
    // before anything counts through it.
    bits->rebuildRank();
    return std::make_shared<search::FilterProjection>(bits, search::FilterOptions{}, 1, 0);
}

// Every answer of a projection against one computed line by line.
void expectMatchesBruteForce(const storage::LineProjection& projection, int64_t lineCount,
                             const std::function<bool(int64_t)>& visible) {
    std::vector<int64_t> shown;
    for (int64_t line = 0; line < lineCount; ++line) {
        if (visible(line)) shown.push_back(line);
    }
    ASSERT_EQ(projection.visibleLineCount(), static_cast<int64_t>(shown.size()));
    for (size_t row = 0; row < shown.size(); ++row) {
        ASSERT_EQ(projection.line(static_cast<int64_t>(row)), shown[row]) << "row " << row;
        ASSERT_EQ(projection.visibleRow(shown[row]), static_cast<int64_t>(row));
    }
    EXPECT_EQ(projection.line(static_cast<int64_t>(shown.size())), std::nullopt);
    EXPECT_EQ(projection.line(-1), std::nullopt);
    // Two lines on either side of the document are probed as well. The bounds check comes before
    // visible(line) because a predicate may index a vector by line.
    for (int64_t line = -2; line < lineCount + 2; ++line) {
        const bool v = line >= 0 && line < lineCount && visible(line);
        ASSERT_EQ(projection.isVisible(line), v) << "line " << line;
        if (!v) {
            EXPECT_EQ(projection.visibleRow(line), std::nullopt);
        }
        // A visible line is its own next and its own previous line. lower_bound finds the first
        // shown line at or after this one; upper_bound, stepped back by one, finds the last at or
        // before it.
        const auto next = std::lower_bound(shown.begin(), shown.end(), line);
        ASSERT_EQ(projection.nextVisibleLine(line),
                  next == shown.end() ? std::nullopt : std::optional<int64_t>(*next))
            << "next " << line;
        const auto after = std::upper_bound(shown.begin(), shown.end(), line);
        ASSERT_EQ(projection.previousVisibleLine(line),
                  after == shown.begin() ? std::nullopt : std::optional<int64_t>(*(after - 1)))
            << "previous " << line;
    }
}

TEST(FoldProjectionTest, FoldsAloneHideTheLinesAfterTheirAnchors) {
    const FoldProjection p(foldSetOf({{5, 12, FoldKind::indent}, {7, 9, FoldKind::indent}}),
                           nullptr, 30);
    EXPECT_EQ(p.totalLineCount(), 30);
    EXPECT_EQ(p.visibleLineCount(), 23);
    EXPECT_EQ(p.intervals(), (std::vector<LineInterval>{{6, 12}}));
    EXPECT_EQ(p.hiddenPrefix(), (std::vector<int64_t>{7}));
    EXPECT_EQ(p.line(5), 5);
    EXPECT_EQ(p.line(6), 13);
    EXPECT_EQ(p.visibleRow(13), 6);
    EXPECT_EQ(p.visibleRow(8), std::nullopt);
    EXPECT_EQ(p.line(23), std::nullopt);
    EXPECT_EQ(p.hiddenCount(8), 2);
    EXPECT_EQ(p.hiddenCount(13), 7);
    EXPECT_EQ(p.nextVisibleLine(6), 13);
    EXPECT_EQ(p.previousVisibleLine(12), 5);
    expectMatchesBruteForce(p, 30, [](int64_t l) { return l < 6 || l > 12; });

    // Folds reaching past the document are clipped to it.
    const FoldProjection clipped(foldSetOf({{25, 40, FoldKind::syntax}}), nullptr, 30);
    EXPECT_EQ(clipped.intervals(), (std::vector<LineInterval>{{26, 29}}));
    EXPECT_EQ(clipped.visibleLineCount(), 26);
    EXPECT_EQ(clipped.nextVisibleLine(26), std::nullopt);
}

TEST(FoldProjectionTest, FoldsOverAFilterCountOnlyTheLinesTheFilterShows) {
    auto even = filterOf(20, [](int64_t l) { return l % 2 == 0; });
    const auto p = FoldProjection::make(foldSetOf({{4, 9, FoldKind::indent}}), even.get(), 999);
    EXPECT_EQ(p->totalLineCount(), 20);  // the filter's lines, not the count given
    EXPECT_EQ(p->hiddenPrefix(), (std::vector<int64_t>{2}));  // lines 6 and 8
    EXPECT_EQ(p->visibleLineCount(), 8);
    EXPECT_EQ(p->nextVisibleLine(5), 10);
    EXPECT_EQ(p->previousVisibleLine(9), 4);
    EXPECT_EQ(p->visibleRow(10), 3);
    expectMatchesBruteForce(*p, 20, [](int64_t l) { return l % 2 == 0 && (l < 5 || l > 9); });
}

TEST(FoldProjectionTest, RandomFoldsOverRandomFiltersAgreeWithLineByLineCounting) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 12; ++round) {
        // At least one line, so the modulo for the anchors below never divides by zero.
        const int64_t lineCount = 1 + static_cast<int64_t>(random() % 3'000);
        std::vector<bool> filterBits(static_cast<size_t>(lineCount));
        const int density = static_cast<int>(random() % 4);  // 0: no filter
        // Density 0 sets every bit, so the expectation also holds when no filter is passed;
        // densities 1 to 3 show roughly that many quarters of the lines.
        for (auto&& bit : filterBits) bit = density == 0 || random() % 4 < uint64_t(density);
        std::vector<FoldRange> candidates;
        for (int i = 0; i < 60; ++i) {
            const auto anchor = static_cast<int64_t>(random() % static_cast<uint64_t>(lineCount));
            candidates.push_back(
                {anchor, anchor + 1 + static_cast<int64_t>(random() % 200), FoldKind::indent});
        }
        FoldSet folds;
        // Random candidates may cross, repeat an anchor or end past the last line. merge settles
        // which ones stay, so the expectation asks the resulting set, not the candidates.
        folds.merge(candidates);
        auto filter = density == 0 ? nullptr : filterOf(lineCount, [&](int64_t l) {
            return filterBits[static_cast<size_t>(l)];
        });
        const auto p = FoldProjection::make(folds, filter.get(), lineCount);
        expectMatchesBruteForce(*p, lineCount, [&](int64_t l) {
            return filterBits[static_cast<size_t>(l)] && !folds.hides(l);
        });
    }
}

TEST(FoldProjectionTest, KeepsTheFilterBitsAsTheyWereWhenMadeWhileTheLiveBitsetIsSpliced) {
    // The filter controller splices the live bitset after every edit; a
    // projection made before (which a background wrap build may be reading)
    // keeps answering from the bits it was made over, never from freed or
    // half-rewritten words.
    auto filter = filterOf(10'000, [](int64_t l) { return l % 3 != 0; });
    const auto folds =
        FoldProjection::make(foldSetOf({{100, 200, FoldKind::indent}}), filter.get(), 10'000);
    const auto plain = captureProjection(nullptr, filter.get());
    // These answers are taken before the splice, so that the checks below compare the same
    // projection with itself.
    const int64_t foldVisible = folds->visibleLineCount();
    const int64_t plainVisible = plain->visibleLineCount();
    const auto foldLine = folds->line(5'000);
    const auto plainLine = plain->line(5'000);

    filter->bitset().replaceLines(10, 500, 0);  // 500 lines joined into line 10
    filter->bitset().setVisible(3, true);
    ASSERT_EQ(filter->bitset().lineCount(), 9'500);

    EXPECT_EQ(folds->totalLineCount(), 10'000);
    EXPECT_EQ(folds->visibleLineCount(), foldVisible);
    EXPECT_EQ(folds->line(5'000), foldLine);
    EXPECT_FALSE(folds->isVisible(3));
    EXPECT_EQ(plain->visibleLineCount(), plainVisible);
    EXPECT_EQ(plain->line(5'000), plainLine);
    EXPECT_FALSE(plain->isVisible(3));
    expectMatchesBruteForce(*plain, 10'000, [](int64_t l) { return l % 3 != 0; });

    // A projection made now sees the spliced bits.
    const auto fresh = captureProjection(nullptr, filter.get());
    EXPECT_TRUE(fresh->isVisible(3));
    EXPECT_NE(fresh->visibleLineCount(), plainVisible);
    // Folds win over the filter when both are in force.
    EXPECT_EQ(captureProjection(folds, filter.get()), folds);
    EXPECT_EQ(captureProjection(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace tavrin::render
