/*
 * Checks the estimate of how many rows each wrapped line takes, and the lookups built on it,
 * against plain recounts. Byte lengths come in through a callback, become rows per line and are
 * summed per block of lines, so that a row can be turned back into a line and an offset within it.
 * The later tests check one source of such lengths, read singly or in bulk, through a filter or
 * fold projection.
 */
#include <gtest/gtest.h>

#include <random>

#include "CoreTestSupport.h"
#include "render/FoldProjection.h"
#include "render/WrapRowMap.h"

namespace tavrin::render {
namespace {

using Position = WrapRowMap::Position;

// The callback holds its own copy of the lengths, so the map stays usable after the caller's
// vector is changed or gone. It does no bounds check: an index past the vector would read outside
// it.
std::shared_ptr<const WrapRowMap> mapOf(const std::vector<uint64_t>& lengths, int64_t columns) {
    return std::make_shared<const WrapRowMap>(
        static_cast<int64_t>(lengths.size()), columns, WrapRowMap::kDisableBytes,
        [lengths](int64_t i) { return lengths[static_cast<size_t>(i)]; });
}

TEST(WrapRowMapTest, AnEmptyDocumentHasOneRow) {
    const WrapRowMap map(0, 80, WrapRowMap::kDisableBytes, [](int64_t) { return uint64_t{0}; });
    EXPECT_EQ(map.totalRows(), 1);
    EXPECT_EQ(map.cumulativeRows(), (std::vector<int64_t>{0}));
    EXPECT_EQ(map.line(0), (Position{0, 0}));
    EXPECT_EQ(map.line(7), (Position{0, 0}));
    EXPECT_EQ(map.rowStart(0), 0);
    // Negative counts and columns are raised.
    const WrapRowMap odd(-3, 0, WrapRowMap::kDisableBytes, [](int64_t) { return uint64_t{5}; });
    EXPECT_EQ(odd.lineCount(), 0);
    EXPECT_EQ(odd.wrapColumns(), 1);
}

TEST(WrapRowMapTest, RowsAreEstimatedFromByteCounts) {
    struct Case {
        uint64_t length;
        int64_t columns;
        int64_t rows;
    };
    const std::vector<Case> cases = {
        {0, 80, 1},      {1, 80, 1},         {80, 80, 1},       {81, 80, 2},  // 80 bytes and a LF
        {160, 80, 2},    {161, 80, 3},       {65'536, 80, 820},               // at the limit
        {65'537, 80, 1},                                                      // one byte more
        {100, 1, 100},   {1'000'000, 80, 1},
    };
    // The count is the length divided by the columns, rounded up, and at least 1: 161 bytes at 80
    // columns give 3 rows. Past 65,536 bytes a line counts as a single row, whatever the columns.
    for (const auto& c : cases) {
        const auto map = mapOf({c.length}, c.columns);
        EXPECT_EQ(map->estimatedRows(0), c.rows) << c.length << " bytes at " << c.columns;
        EXPECT_EQ(map->totalRows(), c.rows);
    }
    // Lines at or past the count are one row.
    EXPECT_EQ(mapOf({500}, 10)->estimatedRows(1), 1);
}

TEST(WrapRowMapTest, RowsAndLinesMatchACountOfEveryRow) {
    std::mt19937_64 random(3);
    // Three full blocks and part of a fourth: the cumulative list then has four block starts and
    // the total.
    std::vector<uint64_t> lengths(3 * WrapRowMap::kBlockLines + 917);
    for (auto& length : lengths) {
        const auto pick = random() % 10;
        // About a tenth of the lines are empty and a tenth are over the limit; both kinds take one
        // row. The rest take up to 11 rows at 37 columns (400 bytes). The fixed seed repeats the
        // same lengths on every run.
        length = pick == 0 ? 0 : pick == 1 ? 70'000 + random() % 10 : 1 + random() % 400;
    }
    const auto map = mapOf(lengths, 37);
    // Every row of every line, in order.
    std::vector<Position> rows;
    std::vector<int64_t> starts;
    // Row counts come from the map's own rowsForLength, so this checks the summing and searching,
    // not the rounding, which the test above covers.
    for (size_t i = 0; i < lengths.size(); ++i) {
        starts.push_back(static_cast<int64_t>(rows.size()));
        const int64_t n = map->rowsForLength(lengths[i]);
        for (int64_t k = 0; k < n; ++k) rows.push_back({static_cast<int64_t>(i), k});
    }
    ASSERT_EQ(map->totalRows(), static_cast<int64_t>(rows.size()));
    ASSERT_EQ(map->cumulativeRows().size(), 5u);
    for (size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(map->cumulativeRows()[b], starts[b * WrapRowMap::kBlockLines]);
        EXPECT_EQ(map->rowStart(static_cast<int64_t>(b * WrapRowMap::kBlockLines)),
                  map->cumulativeRows()[b]);
    }
    EXPECT_EQ(map->cumulativeRows().back(), map->totalRows());
    // A step of 7 shares no factor with the block size of 4,096, so successive blocks are sampled
    // at different offsets.
    for (size_t i = 0; i < lengths.size(); i += 7) {
        ASSERT_EQ(map->rowStart(static_cast<int64_t>(i)), starts[i]) << "line " << i;
    }
    const auto count = static_cast<int64_t>(lengths.size());
    EXPECT_EQ(map->rowStart(count), map->totalRows());
    EXPECT_EQ(map->rowStart(count + 100), map->totalRows());
    EXPECT_EQ(map->rowStart(-4), 0);

    std::vector<int64_t> asked;
    for (size_t r = 0; r < rows.size(); r += 3) asked.push_back(static_cast<int64_t>(r));
    const auto answered = map->lines(asked);
    for (size_t i = 0; i < asked.size(); ++i) {
        ASSERT_EQ(answered[i], rows[static_cast<size_t>(asked[i])]) << "row " << asked[i];
        if (i % 50 == 0) {
            ASSERT_EQ(map->line(asked[i]), answered[i]);
        }
    }
    // Block edges, and rows before the first or past the last.
    for (size_t b = 1; b < 4; ++b) {
        const int64_t edge = map->cumulativeRows()[b];
        EXPECT_EQ(map->line(edge), (Position{static_cast<int64_t>(b) * 4'096, 0}));
        EXPECT_EQ(map->line(edge - 1), rows[static_cast<size_t>(edge - 1)]);
    }
    EXPECT_EQ(map->line(-10), (Position{0, 0}));
    EXPECT_EQ(map->line(map->totalRows() + 1'000), rows.back());
}

TEST(WrapRowMapTest, AnAdjustedMapEqualsOneBuiltFromTheNewLengths) {
    std::vector<uint64_t> lengths(2 * WrapRowMap::kBlockLines + 10, 50);
    const auto before = mapOf(lengths, 20);
    for (uint64_t newLength : {uint64_t{1}, uint64_t{500}, uint64_t{70'000}}) {
        auto changed = lengths;
        changed[4'100] = newLength;
        auto fresh = mapOf(changed, 20);
        const auto adjusted = WrapRowMap::adjusted(*before, 4'100, fresh->lengthForLine());
        EXPECT_EQ(adjusted->cumulativeRows(), fresh->cumulativeRows());
        EXPECT_EQ(adjusted->totalRows(), fresh->totalRows());
        EXPECT_EQ(adjusted->lineCount(), before->lineCount());
        EXPECT_EQ(adjusted->line(fresh->totalRows() - 1), fresh->line(fresh->totalRows() - 1));
    }
}

class VisibleLineLengthsTest : public testing::CoreDocumentTest {};

TEST_F(VisibleLineLengthsTest, LengthsIncludeTheTerminatorAndFollowTheProjection) {
    auto doc = openText("abc\n\nxy\nlonger line\nz");
    const auto s = snapshotsOf(*doc);
    const VisibleLineLengths plain(nullptr, s.lines, s.pieces);
    // "longer line" is 11 bytes and a line feed, so 12; "z" has no terminator, so 1. The two
    // indexes past the last line give 0.
    const std::vector<uint64_t> expected = {4, 1, 3, 12, 1, 0, 0};
    std::vector<uint64_t> bulk(expected.size());
    plain.lengths(0, static_cast<int64_t>(bulk.size()), bulk.data());
    EXPECT_EQ(bulk, expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(plain.length(static_cast<int64_t>(i)), expected[i]) << i;
    }

    // Lines 1 and 3 shown: visible 0 → line 1, visible 1 → line 3; past the
    // visible count the index is taken as a line.
    auto bits = std::make_shared<storage::LineVisibilityBitset>(5);
    bits->setVisible(1, true);
    bits->setVisible(3, true);
    auto projection = std::make_shared<const FilterSnapshotProjection>(bits->snapshot());
    const VisibleLineLengths filtered(projection, s.lines, s.pieces);
    std::vector<uint64_t> visible(4);
    filtered.lengths(0, 4, visible.data());
    EXPECT_EQ(visible, (std::vector<uint64_t>{1, 12, 3, 12}));
    for (int64_t v = 0; v < 4; ++v) EXPECT_EQ(filtered.length(v), visible[size_t(v)]);
    std::vector<uint64_t> tail(2);
    filtered.lengths(1, 2, tail.data());
    EXPECT_EQ(tail, (std::vector<uint64_t>{12, 3}));
}

TEST_F(VisibleLineLengthsTest, ALargeFilteredDocumentReadsTheSameInBulkAsLineByLine) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += std::string(static_cast<size_t>(i % 97), 'x') + "\n";
    auto doc = openText(text);
    const auto s = snapshotsOf(*doc);
    auto bits = std::make_shared<storage::LineVisibilityBitset>(s.lines.lineCount());
    for (int64_t line = 0; line < s.lines.lineCount(); ++line) {
        // Dense runs and long gaps.
        if (line % 1'000 < 300 || line % 7'919 == 5) bits->setVisible(line, true);
    }
    FoldSet folds;
    folds.add({10, 250, storage::FoldKind::indent});
    for (std::shared_ptr<const storage::LineProjection> projection :
         {std::shared_ptr<const storage::LineProjection>(),
          std::shared_ptr<const storage::LineProjection>(
              std::make_shared<const FilterSnapshotProjection>(bits->snapshot())),
          std::shared_ptr<const storage::LineProjection>(
              std::make_shared<const FoldProjection>(folds, bits->snapshot(), 0))}) {
        const VisibleLineLengths lengths(projection, s.lines, s.pieces);
        // The range from 8,000 starts inside a block and, with the filter, runs past the 9,003
        // visible lines, so one bulk call has to read both projected indexes and those taken as
        // lines.
        for (int64_t first : {int64_t{0}, int64_t{4'096}, int64_t{8'000}}) {
            std::vector<uint64_t> bulk(4'096);
            lengths.lengths(first, 4'096, bulk.data());
            for (int64_t i = 0; i < 4'096; ++i) {
                ASSERT_EQ(bulk[size_t(i)], lengths.length(first + i)) << first + i;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::render
