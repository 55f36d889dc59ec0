/*
 * These tests find the ranges that markers, literal or regular expression, match in a line, and
 * check how patterns that take too long are switched off and come back. Markers go into a store,
 * compileMarkersIfNeeded takes them from there, and only then does hits evaluate a line. Two slow
 * evaluations in a row disable a pattern, until ten seconds pass on the test clock or the store
 * changes. The disabling callback is checked after the loop has run its pending work.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "render/HighlightMarkers.h"

namespace tavrin::render {
namespace {

// The parameters name regex before case sensitivity, while the marker is initialised with case
// sensitivity first.
lognav::Marker marker(std::string pattern, bool regex = false, bool caseSensitive = true) {
    return {std::move(pattern), caseSensitive, regex, 0};
}

class HighlightMarkersTest : public test::ManualLoopTest {
protected:
    // Markers are added to the fixture's store and stay there, so a second call in the same test
    // also evaluates those of the first.
    std::vector<MarkerHits> hits(const std::vector<lognav::Marker>& list, std::string_view text) {
        for (const auto& m : list) store.add(m);
        markers->compileMarkersIfNeeded(store);
        return markers->hits(text);
    }
    lognav::MarkerStore store;
    std::shared_ptr<HighlightMarkers> markers = std::make_shared<HighlightMarkers>();
};

TEST_F(HighlightMarkersTest, LiteralAndRegularExpressionRanges) {
    struct Case {
        lognav::Marker marker;
        std::string text;
        std::vector<MarkerRange> ranges;
    };
    // Ranges are a start and a length in bytes. "ÉTÉ" takes 2 + 1 + 2 = 5 bytes, so after the
    // space the second match starts at 6.
    const std::vector<Case> cases = {
        {marker("ab"), "xabyab", {{1, 2}, {4, 2}}},
        {marker("AB", false, false), "xabyAb", {{1, 2}, {4, 2}}},
        {marker("AB"), "xaby", {}},
        {marker("été", false, false), "ÉTÉ été", {{0, 5}, {6, 5}}},
        {marker("a*", true), "baab", {{1, 2}}},  // empty matches are ignored
        {marker("(", true), "f(x)", {{1, 1}}},   // does not compile: literal
        {marker("\\d+", true), "a12b3", {{1, 2}, {4, 1}}},
        {marker("ERROR", true, false), "error Error", {{0, 5}, {6, 5}}},
    };
    for (const auto& c : cases) {
        lognav::MarkerStore fresh;
        fresh.add(c.marker);
        auto m = std::make_shared<HighlightMarkers>();
        m->compileMarkersIfNeeded(fresh);
        const auto found = m->hits(c.text);
        // A marker that matches nothing gives no entry at all, rather than an entry with empty
        // ranges.
        if (c.ranges.empty()) {
            EXPECT_TRUE(found.empty()) << c.marker.pattern;
        } else {
            ASSERT_EQ(found.size(), 1u) << c.marker.pattern;
            EXPECT_EQ(found[0].ranges, c.ranges) << c.marker.pattern;
        }
    }
}

TEST_F(HighlightMarkersTest, AtMostTwoHundredRangesPerMarkerAndLine) {
    std::string text;
    // Each pattern occurs 300 times, so both must reach the limit, each on its own count.
    for (int i = 0; i < 300; ++i) text += "ab ";
    auto found = hits({marker("ab"), marker("b", true)}, text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].ranges.size(), 200u);
    EXPECT_EQ(found[1].ranges.size(), 200u);
    EXPECT_TRUE(hits({}, "").empty());
}

TEST_F(HighlightMarkersTest, ASlowPatternGoesOffOnceAndReturnsWithANewStoreVersion) {
    int disabled = 0;
    const auto disabledToken = markers->onMarkerDisabled.add([&](const lognav::Marker& m) {
        ++disabled;
        EXPECT_EQ(m.pattern, "(a|aa)+$");
    });
    // The final "!" keeps the pattern from ever matching at the end, so a backtracking matcher
    // tries the many ways to split 40 letters into ones and twos.
    const std::string line = std::string(40, 'a') + "!";
    auto first = hits({marker("(a|aa)+$", true), marker("!")}, line);
    // Stopped by the time limit: no hits, one evaluation over budget.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].marker.pattern, "!");
    EXPECT_EQ(markers->markerOverBudgetStreak["(a|aa)+$"], 1);
    // The second evaluation over budget in a row switches the pattern off.
    markers->hits(line);
    EXPECT_TRUE(markers->disabledMarkerPatterns.contains("(a|aa)+$"));
    loop().runPending();
    EXPECT_EQ(disabled, 1);
    // Switched off: not evaluated again for ten seconds (nothing is timed).
    for (int i = 0; i < 5; ++i) markers->hits(line);
    EXPECT_EQ(markers->markerOverBudgetStreak["(a|aa)+$"], 0);
    loop().runPending();
    EXPECT_EQ(disabled, 1);

    // Editing the markers brings it back at once.
    store.add(marker("x"));
    markers->compileMarkersIfNeeded(store);
    EXPECT_TRUE(markers->disabledMarkerPatterns.empty());
}

TEST_F(HighlightMarkersTest, ASwitchedOffPatternReturnsAfterTenSeconds) {
    store.add(marker("b+", true));
    markers->compileMarkersIfNeeded(store);
    // Times are fed in directly, so the result does not depend on the machine's speed. True comes
    // back only on the call that completes the streak.
    EXPECT_FALSE(markers->recordMarkerTime("b+", store.markers()[0], 60));
    EXPECT_TRUE(markers->recordMarkerTime("b+", store.markers()[0], 60));
    EXPECT_TRUE(markers->hits("abba").empty());
    clock().advance(10.0);
    auto found = markers->hits("abba");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ranges, (std::vector<MarkerRange>{{1, 2}}));
    // A fast evaluation between two slow ones resets the streak.
    EXPECT_FALSE(markers->recordMarkerTime("b+", store.markers()[0], 60));
    // The 10 clears the streak, so the 60 after it counts as a first slow evaluation again.
    EXPECT_FALSE(markers->recordMarkerTime("b+", store.markers()[0], 10));
    EXPECT_FALSE(markers->recordMarkerTime("b+", store.markers()[0], 60));
}

}  // namespace
}  // namespace tavrin::render
