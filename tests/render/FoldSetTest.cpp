/*
 * These tests pin down the rules of a set of folds, where a fold keeps its anchor line visible and
 * hides the lines after it through its end, inclusive. Folds may nest or be disjoint but not
 * cross, and they are kept in anchor order with a running maximum of their ends. One-by-one adding
 * is the reference for replaceAll, while merge has its own rule that lets a longer candidate take
 * over an anchor. Lookups return indexes into the ordered folds, which remove then takes.
 */
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "render/FoldSet.h"

namespace tavrin::render {
namespace {

using storage::FoldKind;
using storage::FoldRange;

FoldRange indent(int64_t anchor, int64_t end) {
    return {anchor, end, FoldKind::indent};
}
FoldRange syntax(int64_t anchor, int64_t end) {
    return {anchor, end, FoldKind::syntax};
}

FoldSet setOf(std::initializer_list<FoldRange> folds) {
    FoldSet set;
    for (const auto& f : folds) EXPECT_TRUE(set.add(f)) << f.anchor << "-" << f.end;
    return set;
}

TEST(FoldSetTest, AddAcceptsNestedAndDisjointFoldsAndRejectsEmptySameAnchorAndCrossing) {
    // One attempt to add a fold to a set that already holds others. The existing folds must
    // themselves be acceptable, or the case stops at its setup.
    struct Case {
        std::vector<FoldRange> existing;
        FoldRange added;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{}, indent(5, 5), false},
        {{}, indent(6, 5), false},
        {{indent(5, 12)}, indent(5, 9), false},    // same anchor
        {{indent(5, 12)}, indent(7, 15), false},   // starts inside, ends after
        {{indent(7, 15)}, indent(5, 12), false},   // an existing fold starts inside and ends after
        {{indent(5, 12)}, indent(7, 12), true},    // nested, same end
        {{indent(5, 12)}, indent(2, 20), true},    // around
        {{indent(5, 12)}, indent(13, 20), true},   // after
        {{indent(5, 12)}, indent(0, 4), true},     // before
        {{indent(5, 12)}, indent(12, 14), false},  // starts on the last hidden line
    };
    for (const auto& c : cases) {
        FoldSet set;
        for (const auto& f : c.existing) ASSERT_TRUE(set.add(f));
        EXPECT_EQ(set.add(c.added), c.accepted) << c.added.anchor << "-" << c.added.end;
        // A refused fold must leave the set at its old size.
        EXPECT_EQ(set.size(), c.existing.size() + (c.accepted ? 1 : 0));
    }
    // Kept in anchor order whatever the order of adding.
    const FoldSet set = setOf({indent(20, 30), indent(5, 12), indent(7, 9)});
    EXPECT_EQ(set.folds(), (std::vector<FoldRange>{indent(5, 12), indent(7, 9), indent(20, 30)}));
    // Each entry is the largest end so far: 12, then max(12, 9) = 12, then 30. The nested fold
    // does not lower it.
    EXPECT_EQ(set.maxEndPrefix(), (std::vector<int64_t>{12, 12, 30}));
}

TEST(FoldSetTest, HiddenLinesAndTheOutermostFold) {
    const FoldSet set = setOf({indent(5, 12), indent(7, 9), indent(20, 22)});
    std::vector<int64_t> hidden;
    for (int64_t line = 0; line < 25; ++line) {
        if (set.hides(line)) hidden.push_back(line);
    }
    EXPECT_EQ(hidden, (std::vector<int64_t>{6, 7, 8, 9, 10, 11, 12, 21, 22}));
    EXPECT_EQ(set.outermostFold(4), std::nullopt);
    // An anchor belongs to its own fold here, although hides(5) is false.
    EXPECT_EQ(set.outermostFold(5), 0u);
    EXPECT_EQ(set.outermostFold(8), 0u);  // inside both: the outer one
    EXPECT_EQ(set.outermostFold(13), std::nullopt);
    // The index counts nested folds as well, so 20–22 is at 2, not 1.
    EXPECT_EQ(set.outermostFold(22), 2u);

    // Equal ends: the earliest.
    const FoldSet sameEnd = setOf({indent(5, 12), indent(7, 12)});
    EXPECT_EQ(sameEnd.outermostFold(10), 0u);
    EXPECT_EQ(sameEnd.outermostFold(7), 0u);
}

TEST(FoldSetTest, MergeKeepsExistingFoldsUnlessALongerCandidateTakesTheAnchor) {
    FoldSet set = setOf({indent(5, 12)});
    set.merge({});
    EXPECT_EQ(set.folds(), (std::vector<FoldRange>{indent(5, 12)}));

    set.merge({syntax(5, 12)});
    EXPECT_EQ(set.folds(), (std::vector<FoldRange>{indent(5, 12)}));  // the existing kind stays

    // An end of 20 beats 12, so the candidate replaces the existing fold together with its kind.
    set.merge({syntax(5, 20)});
    EXPECT_EQ(set.folds(), (std::vector<FoldRange>{syntax(5, 20)}));

    // Nested and disjoint candidates join; crossing and empty ones do not;
    // duplicates of one anchor keep the longest.
    set.merge({indent(7, 9), indent(8, 25), indent(30, 30), indent(40, 44), indent(40, 42)});
    EXPECT_EQ(set.folds(), (std::vector<FoldRange>{syntax(5, 20), indent(7, 9), indent(40, 44)}));
    EXPECT_EQ(set.maxEndPrefix(), (std::vector<int64_t>{20, 20, 44}));
}

TEST(FoldSetTest, ReplaceAllKeepsWhatAddingInOrderWouldKeep) {
    const std::vector<std::vector<FoldRange>> cases = {
        {},
        {indent(0, 3), indent(1, 2), indent(5, 9)},
        {indent(0, 0), indent(2, 1), indent(4, 8)},   // empty ranges
        {indent(3, 9), syntax(3, 12), indent(5, 7)},  // repeated anchor: first wins
        {indent(0, 10), indent(2, 4), indent(3, 12), indent(11, 13)},  // crossing an enclosing one
        {indent(0, 10), indent(2, 4), indent(4, 6), indent(10, 14)},   // starts on a last line
        {indent(0, 20), indent(1, 5), indent(6, 20), indent(7, 8), indent(9, 21)},
    };
    for (const auto& candidates : cases) {
        FoldSet expected;
        // The result of add is ignored on purpose, since several candidates are meant to be
        // refused.
        for (const auto& f : candidates) expected.add(f);
        // The set starts with a fold found in none of the cases, so equality also proves that the
        // old content is gone, even for an empty candidate list.
        FoldSet replaced = setOf({indent(30, 40)});
        replaced.replaceAll(candidates);
        EXPECT_EQ(replaced, expected) << candidates.size();
    }
}

TEST(FoldSetTest, HiddenIntervalsMergeNestedAndAdjacentFolds) {
    EXPECT_EQ(setOf({indent(5, 12), indent(7, 9)}).hiddenIntervals(),
              (std::vector<LineInterval>{{6, 12}}));
    EXPECT_EQ(setOf({indent(5, 12), indent(13, 20)}).hiddenIntervals(),
              (std::vector<LineInterval>{{6, 12}, {14, 20}}));
    // The wider fold is added last yet sorts first, and its interval 3 to 13 swallows 6 to 12.
    EXPECT_EQ(setOf({indent(5, 12), indent(2, 13)}).hiddenIntervals(),
              (std::vector<LineInterval>{{3, 13}}));
    EXPECT_TRUE(FoldSet().hiddenIntervals().empty());

    FoldSet removed = setOf({indent(5, 12), indent(7, 9)});
    removed.remove(*removed.outermostFold(8));
    EXPECT_EQ(removed.folds(), (std::vector<FoldRange>{indent(7, 9)}));
    EXPECT_EQ(removed.maxEndPrefix(), (std::vector<int64_t>{9}));
}

}  // namespace
}  // namespace tavrin::render
