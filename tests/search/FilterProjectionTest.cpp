/*
 * Checks that a projection answers row and line lookups from its bitset and gives back the
 * options, snapshot version and rules generation it was built with.
 */
#include "search/FilterProjection.h"

#include <gtest/gtest.h>

namespace tavrin::search {
namespace {

TEST(FilterProjectionTest, DelegatesToBitsetAndKeepsItsInputs) {
    auto bits = std::make_shared<LineVisibilityBitset>(10);
    bits->setVisible(2, true);
    bits->setVisible(7, true);
    FilterOptions options;
    options.conditions.push_back({.query = "x"});
    const FilterProjection projection(bits, options, 42, 3);
    EXPECT_EQ(projection.visibleLineCount(), 2);
    EXPECT_EQ(projection.visibleRow(7), 1);
    EXPECT_EQ(projection.visibleRow(3), std::nullopt);
    EXPECT_EQ(projection.line(1), 7);
    EXPECT_EQ(projection.nextVisibleLine(3), 7);
    EXPECT_EQ(projection.previousVisibleLine(6), 2);
    EXPECT_EQ(projection.snapshotVersion(), 42u);
    EXPECT_EQ(projection.rulesGeneration(), 3);
    EXPECT_EQ(projection.options(), options);
    // Splicing the projection's bitset keeps the projection object.
    projection.bitset().replaceLines(0, 0, 5);
    EXPECT_EQ(projection.line(0), 7);
}

}  // namespace
}  // namespace tavrin::search
