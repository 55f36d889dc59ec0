/*
 * Checks line comparison at two levels: the hunks found between two sequences of line hashes, and
 * the rows and blocks an alignment lays out from those hunks. Hand-written cases feed the hunks of
 * Diff::lines straight into DiffAlignment, so one table entry covers both steps. Budget tests fix
 * what comes back when the search may not spend enough edits. Random tests then hold the search
 * against two references written here, a plain greedy search that must give identical hunks and a
 * subsequence length that proves a script shortest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compare/Diff.h"

namespace tavrin::compare {
namespace {

// A letter per line: its hash is the character code.
std::vector<uint64_t> seq(std::string_view letters) {
    return {letters.begin(), letters.end()};
}

// One alignment row as the tests expect it. A line index of -1 means that side has no line in the
// row; the defaulted comparison lets whole row lists be checked at once.
struct Row {
    int64_t left, right;
    bool changed;
    bool operator==(const Row&) const = default;
};

std::vector<Row> rowsOf(const DiffAlignment& a) {
    std::vector<Row> rows;
    for (int64_t r = 0; r < a.rowCount(); ++r)
        rows.push_back({a.leftLine(r), a.rightLine(r), a.isChanged(r)});
    return rows;
}

struct DiffCase {
    std::string name;
    std::string left, right;
    std::vector<DiffChange> changes;
    std::vector<Row> rows;
    // Half-open ranges of row numbers, not line numbers: the two drift apart once a row lacks one
    // side.
    std::vector<RowRange> blocks;
};

class DiffCases : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffCases, HunksRowsAndBlocks) {
    const DiffCase& c = GetParam();
    const auto left = seq(c.left), right = seq(c.right);
    const DiffResult result = Diff::lines(left, right);
    EXPECT_FALSE(result.capped);
    EXPECT_EQ(result.changes, c.changes);
    // Built from the computed hunks rather than the expected ones, so the rows checked are those
    // the two classes produce together.
    const DiffAlignment alignment(static_cast<int64_t>(left.size()),
                                  static_cast<int64_t>(right.size()), result.changes);
    EXPECT_EQ(rowsOf(alignment), c.rows);
    EXPECT_EQ(alignment.blocks(), c.blocks);
}

Row U(int64_t l, int64_t r) {
    return {l, r, false};
}
Row C(int64_t l, int64_t r) {
    return {l, r, true};
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiffCases,
    ::testing::Values(
        DiffCase{"BothEmpty", "", "", {}, {}, {}},
        DiffCase{"Equal", "ABC", "ABC", {}, {U(0, 0), U(1, 1), U(2, 2)}, {}},
        DiffCase{"RightEmpty", "ABC", "", {{0, 3, 0, 0}}, {C(0, -1), C(1, -1), C(2, -1)}, {{0, 3}}},
        DiffCase{"LeftEmpty", "", "XY", {{0, 0, 0, 2}}, {C(-1, 0), C(-1, 1)}, {{0, 2}}},
        DiffCase{"Replace", "ABC", "AXC", {{1, 1, 1, 1}}, {U(0, 0), C(1, 1), U(2, 2)}, {{1, 2}}},
        DiffCase{"Insert", "AB", "AXB", {{1, 0, 1, 1}}, {U(0, 0), C(-1, 1), U(1, 2)}, {{1, 2}}},
        DiffCase{"Delete", "AXB", "AB", {{1, 1, 1, 0}}, {U(0, 0), C(1, -1), U(2, 1)}, {{1, 2}}},
        DiffCase{"RepeatedLineTakesTheLast",
                 "AAA",
                 "AA",
                 {{2, 1, 2, 0}},
                 {U(0, 0), U(1, 1), C(2, -1)},
                 {{2, 3}}},
        DiffCase{"DeletionBeforeInsertion",
                 "AB",
                 "BA",
                 {{0, 1, 0, 0}, {2, 0, 1, 1}},
                 {C(0, -1), U(1, 0), C(-1, 1)},
                 {{0, 1}, {2, 3}}},
        DiffCase{
            "ClassicExample",
            "abcabba",
            "cbabac",
            {{0, 2, 0, 0}, {3, 0, 1, 1}, {5, 1, 4, 0}, {7, 0, 5, 1}},
            {C(0, -1), C(1, -1), U(2, 0), C(-1, 1), U(3, 2), U(4, 3), C(5, -1), U(6, 4), C(-1, 5)},
            {{0, 2}, {3, 4}, {6, 7}, {8, 9}}},
        DiffCase{"ThreeByOne",
                 "ABCDE",
                 "AXE",
                 {{1, 3, 1, 1}},
                 {U(0, 0), C(1, 1), C(2, -1), C(3, -1), U(4, 2)},
                 {{1, 4}}},
        // A line changed just before a copy of what it was, and a second
        // change further on: the search ties and takes the path that
        // inserts the new line and deletes the copy, two blocks where a
        // replacement would show one (both scripts are four edits).
        DiffCase{"ChangedLineBeforeItsTwin",
                 "XXCD",
                 "YXCE",
                 {{0, 0, 0, 1}, {1, 1, 2, 0}, {3, 1, 3, 1}},
                 {C(-1, 0), U(0, 1), C(1, -1), U(2, 2), C(3, 3)},
                 {{0, 1}, {2, 3}, {4, 5}}},
        DiffCase{"TwoByThreePadsAtTheEnd",
                 "ABCD",
                 "AXYZD",
                 {{1, 2, 1, 3}},
                 {U(0, 0), C(1, 1), C(2, 2), C(-1, 3), U(3, 4)},
                 {{1, 4}}}),
    [](const auto& info) { return info.param.name; });

// Consecutive values with no repeats. Two calls whose ranges do not overlap share no line, so the
// shortest script between them costs exactly the sum of both counts.
std::vector<uint64_t> distinct(uint64_t from, size_t count) {
    std::vector<uint64_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = from + i;
    return v;
}

// With nothing in common, 1000 deletions and 1000 insertions use up the 2000 edits exactly, and
// one more left line makes 2001. Both results are a single hunk over everything, so only the
// capped flag tells a finished search from one given up.
TEST(DiffBudget, ExactlyTheBudgetSucceedsOneMoreIsCapped) {
    const auto exact = Diff::lines(distinct(1, 1000), distinct(5000, 1000), 2000);
    EXPECT_FALSE(exact.capped);
    EXPECT_EQ(exact.changes, (std::vector<DiffChange>{{0, 1000, 0, 1000}}));

    const auto over = Diff::lines(distinct(1, 1001), distinct(5000, 1000), 2000);
    EXPECT_TRUE(over.capped);
    EXPECT_EQ(over.changes, (std::vector<DiffChange>{{0, 1001, 0, 1000}}));

    // Behind a common prefix and before a common suffix the capped hunk
    // covers only the middle.
    auto left = distinct(1, 7), right = distinct(1, 7);
    auto leftMiddle = distinct(100, 1001), rightMiddle = distinct(9000, 1000);
    left.insert(left.end(), leftMiddle.begin(), leftMiddle.end());
    right.insert(right.end(), rightMiddle.begin(), rightMiddle.end());
    left.push_back(77);
    right.push_back(77);
    const auto capped = Diff::lines(left, right, 2000);
    EXPECT_TRUE(capped.capped);
    EXPECT_EQ(capped.changes, (std::vector<DiffChange>{{7, 1001, 7, 1000}}));
    const DiffAlignment alignment(static_cast<int64_t>(left.size()),
                                  static_cast<int64_t>(right.size()), capped.changes);
    ASSERT_EQ(alignment.blocks(), (std::vector<RowRange>{{7, 1008}}));
    // The changed block pairs 1001 left lines with 1000 right ones. Row 1007 is its last and has
    // no right line, so the shared final line is 1008 on the left but 1007 on the right.
    EXPECT_EQ(alignment.rightLine(1007), -1);
    EXPECT_EQ(alignment.leftLine(1008), 1008);
    EXPECT_EQ(alignment.rightLine(1008), 1007);
}

// Turning AB into CD takes two deletions and two insertions. With a bound of 3 there is no value
// at all, unlike Diff::lines, which gives a coarse hunk and sets its flag.
TEST(DiffBudget, MyersReportsNoResultPastTheBound) {
    EXPECT_FALSE(Diff::myers(seq("AB"), seq("CD"), 3).has_value());
    EXPECT_TRUE(Diff::myers(seq("AB"), seq("CD"), 4).has_value());
}

TEST(DiffAlignmentSpans, SpansOfRowRanges) {
    // Rows: U(0,0) C(1,1) C(2,-1) C(3,-1) U(4,2) C(-1,3) U(5,4)
    const DiffAlignment a(6, 5, {{1, 3, 1, 1}, {5, 0, 3, 1}});
    ASSERT_EQ(a.blocks(), (std::vector<RowRange>{{1, 4}, {5, 6}}));
    EXPECT_EQ(a.lineSpans({1, 4}), (BlockSpans{LineSpan{1, 3}, LineSpan{1, 1}}));
    EXPECT_EQ(a.lineSpans({5, 6}), (BlockSpans{std::nullopt, LineSpan{3, 3}}));
    // Rows 2 and 3 have left lines only, so the right span is absent rather than empty.
    EXPECT_EQ(a.lineSpans({2, 4}), (BlockSpans{LineSpan{2, 3}, std::nullopt}));
    EXPECT_EQ(a.lineSpans({2, 6}), (BlockSpans{LineSpan{2, 4}, LineSpan{2, 3}}));
    EXPECT_EQ(a.lineSpans({3, 3}), BlockSpans{});
    // There are seven rows; an upper end beyond them counts as the end of the alignment.
    EXPECT_EQ(a.lineSpans({0, 99}), (BlockSpans{LineSpan{0, 5}, LineSpan{0, 4}}));
    EXPECT_EQ(a.blockContaining(4), std::nullopt);
    EXPECT_EQ(a.blockContaining(5), 1u);
}

// The length of a longest common subsequence, by dynamic programming.
int64_t lcsLength(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    std::vector<int64_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        // After the swap prev holds the row just finished, which is why the result is read from
        // prev. It also gives 0 when a is empty and the loop never runs.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// The greedy search written pass by pass, the furthest points of each pass
// kept whole: what Diff::myers must give, whatever order it fills them in.
std::optional<std::vector<DiffChange>> passByPass(const std::vector<uint64_t>& left,
                                                  const std::vector<uint64_t>& right,
                                                  int64_t maxEdits) {
    const auto n = static_cast<int64_t>(left.size()), m = static_cast<int64_t>(right.size());
    if (n == 0 || m == 0) return Diff::myers(left, right, maxEdits);
    // Deleting all of left and inserting all of right always works, so no search needs more than n
    // + m edits. The lower limit of 1 keeps a pass available for small budgets.
    const int64_t bound = std::max<int64_t>(1, std::min(n + m, maxEdits));
    // Diagonal k is x - y and may be negative, so it is stored at bound + 1 + k. The zero fill
    // matters: pass 0 reads diagonal 1 and must start from x = 0.
    std::vector<int64_t> v(static_cast<size_t>(2 * bound + 3), 0);
    std::vector<std::vector<int64_t>> trace;
    const auto at = [&](int64_t k) -> int64_t& { return v[static_cast<size_t>(bound + 1 + k)]; };
    int64_t finalD = -1;
    for (int64_t d = 0; d <= bound && finalD < 0; ++d) {
        // Saved before the pass writes, so trace[d] holds the ends of pass d - 1, which are the
        // values pass d chooses from. The walk back depends on this order.
        trace.push_back(v);
        // After d edits only diagonals of the same parity as d can be reached. A pass therefore
        // reads entries of the other parity and never one it has just written.
        for (int64_t k = -d; k <= d; k += 2) {
            // Coming from k + 1 keeps x and inserts a right line; coming from k - 1 advances x and
            // deletes a left line. The strict comparison makes a tie a deletion, and this choice
            // decides which of several equally short scripts is found.
            int64_t x = k == -d                 ? at(k + 1)
                        : k == d                ? at(k - 1) + 1
                        : at(k - 1) < at(k + 1) ? at(k + 1)
                                                : at(k - 1) + 1;
            int64_t y = x - k;
            while (x < n && y < m && left[static_cast<size_t>(x)] == right[static_cast<size_t>(y)])
                ++x, ++y;
            at(k) = x;
            if (x >= n && y >= m) {
                finalD = d;
                break;
            }
        }
    }
    if (finalD < 0) return std::nullopt;
    std::vector<int64_t> deleted, inserted;
    int64_t x = n, y = m;
    // Walks back from the end of both sequences, one edit per pass. Pass 0 is left out because it
    // holds only equal lines.
    for (int64_t d = finalD; d >= 1; --d) {
        const auto prior = [&](int64_t k) {
            return trace[static_cast<size_t>(d)][static_cast<size_t>(bound + 1 + k)];
        };
        const int64_t k = x - y;
        // Must repeat the choice of the forward pass, ties included, or the walk would leave the
        // path that was found.
        const int64_t prevK = k == -d                       ? k + 1
                              : k == d                      ? k - 1
                              : prior(k - 1) < prior(k + 1) ? k + 1
                                                            : k - 1;
        // Equal lines are walked back until one coordinate meets the previous point. If that is x,
        // the edit inserted right line prevY; otherwise it deleted left line prevX.
        const int64_t prevX = prior(prevK), prevY = prevX - prevK;
        while (x > prevX && y > prevY) --x, --y;
        (x == prevX ? inserted : deleted).push_back(x == prevX ? prevY : prevX);
        x = prevX;
        y = prevY;
    }
    std::reverse(deleted.begin(), deleted.end());
    std::reverse(inserted.begin(), inserted.end());
    // Hunks as Diff forms them: compare through a result built from the
    // same lists.
    std::vector<DiffChange> hunks;
    size_t di = 0, ii = 0;
    int64_t a = 0, b = 0;
    while (di < deleted.size() || ii < inserted.size()) {
        const int64_t nextDel = di < deleted.size() ? deleted[di] : INT64_MAX;
        const int64_t nextIns = ii < inserted.size() ? inserted[ii] : INT64_MAX;
        // The nearer of the next deletion and insertion tells how many equal lines come first;
        // INT64_MAX stands for a list that has run out. For XXCD and YXCE, deletions 1, 3 and
        // insertions 0, 3 give gaps of 0, 1 and 1 and so the hunks {0, 0, 0, 1}, {1, 1, 2, 0} and
        // {3, 1, 3, 1}.
        const int64_t common = std::min(nextDel - a, nextIns - b);
        DiffChange h{a + common, 0, b + common, 0};
        while (di < deleted.size() && deleted[di] == h.leftStart + h.leftCount) ++h.leftCount, ++di;
        while (ii < inserted.size() && inserted[ii] == h.rightStart + h.rightCount)
            ++h.rightCount, ++ii;
        hunks.push_back(h);
        a = h.leftStart + h.leftCount;
        b = h.rightStart + h.rightCount;
    }
    return hunks;
}

// The search gives the pass-by-pass result on sequences of few values (many
// equal lines, so that paths tie and diagonals run long), at budgets that cut
// it anywhere.
TEST(DiffProperty, SameHunksAsThePassByPassSearch) {
    // A fixed seed gives the same rounds in every run, so the round number in a failure message is
    // enough to find its input again.
    std::mt19937_64 random(4711);
    for (int round = 0; round < 20'000; ++round) {
        const uint64_t alphabet = 1 + random() % 4;
        std::vector<uint64_t> left(random() % 70), right;
        for (auto& h : left) h = random() % alphabet;
        if (round % 2 == 0) {
            right = left;
            // Even rounds differ from left by 1 to 12 edits. An inserted value may equal alphabet,
            // which left never contains, and an empty right can only receive an insertion.
            for (int edits = 1 + static_cast<int>(random() % 12); edits > 0; --edits) {
                const size_t at = right.empty() ? 0 : random() % right.size();
                if (random() % 2 && !right.empty())
                    right.erase(right.begin() + static_cast<long>(at));
                else
                    right.insert(right.begin() + static_cast<long>(at), random() % (alphabet + 1));
            }
        } else {
            right.resize(random() % 70);
            for (auto& h : right) h = random() % alphabet;
        }
        const int64_t budget = std::array<int64_t, 5>{1, 3, 17, 40, 2000}[random() % 5];
        // Compares the optionals, so both searches must also agree on when the budget is too
        // small.
        ASSERT_EQ(Diff::myers(left, right, budget), passByPass(left, right, budget))
            << "round " << round << " budget " << budget;
    }
}

TEST(DiffProperty, RandomHashSequences) {
    std::mt19937_64 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        const int alphabet = 1 + static_cast<int>(random() % 5);
        std::vector<uint64_t> left(random() % 40), right(random() % 40);
        for (auto& h : left) h = random() % static_cast<uint64_t>(alphabet);
        for (auto& h : right) h = random() % static_cast<uint64_t>(alphabet);
        // Half the rounds share most lines, as real edits do.
        if (round % 2 == 0 && !left.empty()) {
            right = left;
            // Zero edits are possible and leave the sides equal. Inserted values are 100 to 102,
            // which never match a line of left, whose values stay below 5.
            for (int edits = static_cast<int>(random() % 4); edits > 0 && !right.empty(); --edits) {
                const size_t at = random() % right.size();
                if (random() % 2)
                    right.erase(right.begin() + static_cast<long>(at));
                else
                    right.insert(right.begin() + static_cast<long>(at), 100 + random() % 3);
            }
        }
        // Every third round has a small budget. As the edited copies come every second round, both
        // kinds of input meet both budgets.
        const int64_t budget = round % 3 == 0 ? 6 : 2000;
        const size_t n = left.size(), m = right.size();
        const DiffResult result = Diff::lines(left, right, budget);
        SCOPED_TRACE("round " + std::to_string(round));

        // Hunks ascend on both sides without overlapping, none is empty.
        int64_t leftEnd = 0, rightEnd = 0, removed = 0, added = 0;
        for (const auto& h : result.changes) {
            ASSERT_TRUE(h.leftCount > 0 || h.rightCount > 0);
            ASSERT_GE(h.leftStart, leftEnd);
            ASSERT_GE(h.rightStart, rightEnd);
            leftEnd = h.leftStart + h.leftCount;
            rightEnd = h.rightStart + h.rightCount;
            removed += h.leftCount;
            added += h.rightCount;
        }
        ASSERT_LE(leftEnd, static_cast<int64_t>(n));
        ASSERT_LE(rightEnd, static_cast<int64_t>(m));
        // A capped hunk may span lines that match, so only a finished search has to keep as many
        // lines as possible. The layout checks below apply to both.
        if (!result.capped) {
            // A shortest edit script: what is kept is a longest common
            // subsequence.
            EXPECT_EQ(static_cast<int64_t>(n) - removed, lcsLength(left, right));
        }

        const DiffAlignment a(static_cast<int64_t>(n), static_cast<int64_t>(m), result.changes);
        // Every line in exactly one row, in order; unchanged rows pair equal
        // hashes and hold both sides.
        int64_t nextLeft = 0, nextRight = 0;
        // The counters name the next line expected on each side: a skipped, repeated or misplaced
        // line fails in its row, and lines missing at the end fail in the totals after the loop.
        for (int64_t r = 0; r < a.rowCount(); ++r) {
            const int64_t l = a.leftLine(r), rr = a.rightLine(r);
            ASSERT_TRUE(l >= 0 || rr >= 0);
            if (l >= 0) {
                ASSERT_EQ(l, nextLeft++);
            }
            if (rr >= 0) {
                ASSERT_EQ(rr, nextRight++);
            }
            if (!a.isChanged(r)) {
                ASSERT_TRUE(l >= 0 && rr >= 0);
                ASSERT_EQ(left[static_cast<size_t>(l)], right[static_cast<size_t>(rr)]);
            }
        }
        ASSERT_EQ(nextLeft, static_cast<int64_t>(n));
        ASSERT_EQ(nextRight, static_cast<int64_t>(m));
        // One block per hunk, ascending and disjoint, holding exactly the
        // changed rows.
        ASSERT_EQ(a.blocks().size(), result.changes.size());
        int64_t changedRows = 0, previousEnd = 0;
        for (size_t b = 0; b < a.blocks().size(); ++b) {
            const RowRange block = a.blocks()[b];
            ASSERT_LT(block.lower, block.upper);
            ASSERT_GE(block.lower, previousEnd);
            previousEnd = block.upper;
            changedRows += block.count();
            // Blocks and hunks are matched by index, which relies on the equal sizes asserted
            // above.
            const auto& h = result.changes[b];
            const BlockSpans spans = a.lineSpans(block);
            EXPECT_EQ(spans.left.has_value(), h.leftCount > 0);
            if (spans.left) {
                EXPECT_EQ(*spans.left, (LineSpan{h.leftStart, h.leftStart + h.leftCount - 1}));
            }
            if (spans.right) {
                EXPECT_EQ(*spans.right, (LineSpan{h.rightStart, h.rightStart + h.rightCount - 1}));
            }
        }
        int64_t flagged = 0;
        // The blocks are disjoint, so a total that differs from theirs means a changed row outside
        // every block or an unchanged row inside one.
        for (int64_t r = 0; r < a.rowCount(); ++r) flagged += a.isChanged(r);
        ASSERT_EQ(flagged, changedRows);
    }
}

}  // namespace
}  // namespace tavrin::compare
