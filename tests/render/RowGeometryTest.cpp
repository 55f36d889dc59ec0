#include <gtest/gtest.h>

#include <cmath>

#include "render/RowGeometry.h"
#include "search/FilterProjection.h"

namespace tavrin::render {
namespace {

TEST(RowGeometryTest, GutterWidthCountsDigitsOfTheEstimate) {
    const double digit = 8;
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 6}, {9, 6}, {999'999, 6}, {1'000'000, 7}, {33'554'432, 8}, {-1, 20}};
    for (auto [lines, digits] : cases) {
        EXPECT_DOUBLE_EQ(RowGeometry::gutterWidth(lines, digit, false), digits * digit + 16)
            << lines;
    }
    EXPECT_DOUBLE_EQ(
        RowGeometry::gutterWidth(10, digit, true) - RowGeometry::gutterWidth(10, digit, false),
        14.0);
}

TEST(RowGeometryTest, VisibleRowRangePadsTwoHeightsEachSide) {
    struct Case {
        DocRect rect;
        int64_t rows;
        RowRange expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 800, 160}, 1000, {0, 30}},           // rows 0..10, padded by 20 below
        {{0, 1600, 800, 160}, 1000, {80, 130}},      // rows 100..110
        {{0, 1600, 800, 0}, 1000, {98, 102}},        // height 0 still pads by 2
        {{0, 15'990, 800, 160}, 1000, {979, 1000}},  // clamped at the end
        {{0, 0, 800, 160}, 0, {0, 0}},
        {{0, std::nan(""), 800, 160}, 50, {0, 20}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowGeometry::visibleRowRange(c.rect, 16, c.rows), c.expected)
            << c.rect.y << " " << c.rect.height;
    }
    EXPECT_EQ(RowGeometry::visibleRowRange({0, 0, 10, 10}, 0, 100), (RowRange{0, 0}));
}

TEST(RowGeometryTest, DocumentSize) {
    // An empty document still has one row; narrow viewports get 800.
    EXPECT_EQ(RowGeometry::documentSize(500, 0, 16, 64, 0), (DocSize{800, 16}));
    EXPECT_EQ(RowGeometry::documentSize(1200, 10, 16, 64, 100), (DocSize{1200, 160}));
    EXPECT_EQ(RowGeometry::documentSize(500, 10, 16, 64, 2000), (DocSize{2080, 160}));
    // 64-bit heights stay exact far beyond what a widget could hold.
    EXPECT_DOUBLE_EQ(RowGeometry::documentSize(800, 4'000'000'000LL, 16, 64, 0).height,
                     64'000'000'000.0);
}

TEST(RowGeometryTest, RowsMapThroughTheProjection) {
    auto bits = std::make_shared<storage::LineVisibilityBitset>(10);
    for (int64_t line : {2, 5, 7}) bits->setVisible(line, true);
    bits->rebuildRank();
    search::FilterProjection filter(bits, search::FilterOptions{}, 0, 0);
    EXPECT_EQ(RowGeometry::lineForRow(1, &filter), 5);
    EXPECT_EQ(RowGeometry::lineForRow(3, &filter), std::nullopt);
    EXPECT_EQ(RowGeometry::rowForLine(7, &filter), 2);
    EXPECT_EQ(RowGeometry::rowForLine(6, &filter), std::nullopt);
    // Without a projection rows are lines, unchecked.
    EXPECT_EQ(RowGeometry::lineForRow(123'456'789, nullptr), 123'456'789);
}

TEST(RowGeometryTest, ByteWindowErrsWideOnTheRight) {
    // Visible x 0..800 with text at 72: 728 px at a quarter digit → 4 × 364 + 1024.
    auto window = RowGeometry::byteWindow(1000, 1'000'000, 0, 800, 72, 8, 8);
    EXPECT_EQ(window.start, 1000u);
    EXPECT_EQ(window.end, 1000u + 4 * 364 + 1024);
    // Scrolled right: the window starts at the first byte that can show.
    window = RowGeometry::byteWindow(0, 1'000'000, 8072, 8872, 72, 8, 8);
    EXPECT_EQ(window.start, 1000u);
    // Short lines end the window.
    window = RowGeometry::byteWindow(10, 20, 0, 800, 72, 8, 8);
    EXPECT_EQ(window.end, 20u);
    EXPECT_TRUE(RowGeometry::byteWindow(10, 20, 8072, 8872, 72, 8, 8).empty());
}

TEST(RowGeometryTest, ChunksToDrawReachOneChunkBeyondEachEdge) {
    // 100,000 bytes, digit 8, viewport at x 40,000..41,000 with text at 72.
    auto span = RowGeometry::chunksToDraw(100'000, 40'000, 41'000, 72, 8);
    EXPECT_FALSE(span.empty);
    EXPECT_EQ(span.first, (40'000u - 72 - 4096 * 8) / 8 / 4096);
    EXPECT_EQ(span.last, (41'000u - 72 + 4096 * 8 + 7) / 8 / 4096);
    span = RowGeometry::chunksToDraw(100, 0, 800, 72, 8);
    EXPECT_EQ(span.first, 0u);
    EXPECT_EQ(span.last, 0u);
    EXPECT_TRUE(RowGeometry::chunksToDraw(0, 0, 800, 72, 8).empty);
}

}  // namespace
}  // namespace tavrin::render
