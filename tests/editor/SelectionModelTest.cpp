// The selection setters, clamping to the indexed window, point to offset and
// caret rectangles.

#include "EditorTestSupport.h"

namespace tavrin::editor {
namespace {

using testing::EditorTest;
using testing::kDigit;
using testing::kGutter;
using testing::kRow;
using testing::kTextLeft;

// Selections are set through the interaction and read back after clamping, while change counters
// show which calls notify. The geometry is tested in both directions, from view points to byte
// offsets and from offsets to caret rectangles, with wrapping, folds, filters and a layout limit
// switched on through the fixture's shared geometry object. The bracket tests at the end use the
// same selection state to decide when a pair is highlighted.
class SelectionModelTest : public EditorTest {};

// The interaction is made directly instead of through interactionFor, so a caret has no rectangle
// and the point asked for maps to offset 0.
TEST_F(SelectionModelTest, NewInteractionHasACaretAtZeroAndNoGeometryUntilAttached) {
    auto doc = openText("abc\n");
    auto interaction = TextInteraction::make(*doc);
    EXPECT_EQ(interaction->selection, (Selection{0, 0}));
    EXPECT_TRUE(interaction->secondarySelections.empty());
    EXPECT_TRUE(interaction->smartTyping().autoCloseEnabled());
    EXPECT_FALSE(interaction->caretRect(0));
    EXPECT_EQ(interaction->offset({100, 5}), 0u);
}

TEST_F(SelectionModelTest, SettingTheSameOrAClampedEqualSelectionNotifiesOnce) {
    // Nor does it forget what the selection left behind (the expansions to
    // contract through, the x vertical moves keep to): nothing moved.
    auto interaction = interactionFor("hello world");
    int changes = 0;
    const auto selectionToken = interaction->onSelectionChanged.add([&] { ++changes; });
    interaction->setSelection({8, 11}, true);
    interaction->smartSelector().expandSelection();
    // The call is made for what it leaves behind: a desired x is recorded although the selection
    // does not change, which is why the count below is 2 and not 3.
    interaction->motion().moveVertically(-1, true);  // one line: the head stays
    const Selection left = interaction->selection;
    ASSERT_EQ(left, (Selection{6, 11}));
    const auto desiredX = interaction->motion().desiredX();
    ASSERT_TRUE(desiredX);
    ASSERT_EQ(interaction->smartSelector().expansions().size(), 1u);
    EXPECT_EQ(changes, 2);
    struct Case {
        const char* name;
        Selection set;
    };
    // Past the end clamps to the end.
    for (const Case& c : {Case{"the same", left}, Case{"clamped to the same", {6, 900}}}) {
        // The comparison has to come after clamping. {6, 900} becomes {6, 11}, equal to the
        // current selection, so nothing is notified and neither the desired x nor the expansion
        // stack is dropped.
        interaction->setSelection(c.set, true);
        EXPECT_EQ(interaction->selection, left) << c.name;
        EXPECT_EQ(changes, 2) << c.name;
        EXPECT_EQ(interaction->motion().desiredX(), desiredX) << c.name;
        EXPECT_EQ(interaction->smartSelector().expansions().size(), 1u) << c.name;
    }
}

TEST_F(SelectionModelTest, TailWindowClampsOffsetsToItsStart) {
    std::string content;
    for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + "\n";
    auto interaction = interactionFor(content, document::LargeFileOpenMode::tail(100));
    const uint64_t start = document().snapshot().lines().windowStart;
    // Without a window that starts after 0, the clamp below would hold trivially.
    ASSERT_GT(start, 0u);
    interaction->setSelection({0, 0}, true);
    EXPECT_EQ(interaction->selection, (Selection{start, start}));
    EXPECT_EQ(interaction->indexedRange(), (ByteRange{start, content.size()}));
}

// An index outside the list is clamped to it: -5 picks the first entry and 7 the last. {9, 8}
// keeps its backward direction as the primary, and the secondaries are ordered by their lower
// edge. An empty list is ignored, so the {4, 4} of the last case stays.
TEST_F(SelectionModelTest, SetSelectionsPicksTheClampedPrimaryAndSortsTheRest) {
    auto interaction = interactionFor("0123456789abcdef\n");
    int changes = 0;
    const auto selectionToken = interaction->onSelectionChanged.add([&] { ++changes; });
    struct Case {
        int64_t primaryIndex;
        Selection primary;
    };
    for (const Case& c : {Case{-5, {9, 8}}, Case{7, {1, 2}}, Case{1, {4, 4}}}) {
        interaction->setSelections({{9, 8}, {4, 4}, {1, 2}}, c.primaryIndex);
        EXPECT_EQ(interaction->selection, c.primary) << c.primaryIndex;
        for (size_t i = 1; i < interaction->secondarySelections.size(); ++i) {
            const auto& a = interaction->secondarySelections[i - 1];
            const auto& b = interaction->secondarySelections[i];
            EXPECT_LE(std::min(a.anchor, a.head), std::min(b.anchor, b.head));
        }
    }
    EXPECT_EQ(changes, 3);
    interaction->setSelections({}, 0);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(interaction->selection, (Selection{4, 4}));
}

// With no secondaries the clear returns without notifying and leaves the column anchor alone; the
// anchor is dropped only when there were cursors to remove.
TEST_F(SelectionModelTest, ClearingWithoutSecondaryCursorsKeepsStaleColumnPoints) {
    auto interaction = interactionFor("abc\ndef\n");
    int changes = 0;
    const auto selectionToken = interaction->onSelectionChanged.add([&] { ++changes; });
    interaction->mouse().columnAnchorPoint = ViewPoint{1, 2};
    interaction->clearSecondarySelections();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(interaction->mouse().columnAnchorPoint);
    // Assigning the field directly does not notify, so the single change counted below comes from
    // the clear.
    interaction->secondarySelections = {{5, 5}};
    interaction->clearSecondarySelections();
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(interaction->mouse().columnAnchorPoint);
}

// The vertical position picks a row, held between the first and the last, and the horizontal
// position picks a place in that row's text, never past its line break.
TEST_F(SelectionModelTest, PointsMapToOffsetsWithinLineText) {
    // Line 0 "ab\r\n" (0..4), line 1 "hello\n" (4..10), line 2 "x" (10..11).
    auto interaction = interactionFor("ab\r\nhello\nx");
    struct Case {
        const char* name;
        ViewPoint point;
        uint64_t offset;
    };
    const Case cases[] = {
        {"right of a CR LF line: before the CR", at(0, 30), 2},
        {"inside the gutter: line start", {5, kRow * 1.5}, 4},
        {"inside the margin: line start", {kGutter + 3, kRow * 1.5}, 4},
        {"a column", at(1, 3), 7},
        {"half a digit rounds up", {kTextLeft + 2.5 * kDigit, kRow * 1.5}, 7},
        {"below the last row: the last row", {kTextLeft + 50, kRow * 40}, 11},
        {"above row 0: row 0", {kTextLeft + kDigit, -50}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(interaction->offset(c.point), c.offset) << c.name;
}

TEST_F(SelectionModelTest, LinesTooLongToLayOutUseDigitWidths) {
    auto interaction = interactionFor(std::string(40, 'a') + "\nbb\n");
    // The 40-byte line is now over the limit, so positions come from multiplying the digit width:
    // 10.5 digits round to 11, and 99 digits stop at the line's end, 40.
    geometry->layoutLimit = 10;
    EXPECT_EQ(interaction->offset({kTextLeft + 10.5 * kDigit, 1}), 11u);
    EXPECT_EQ(interaction->offset({kTextLeft + 99 * kDigit, 1}), 40u);
    auto rect = interaction->caretRect(12);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->x, kTextLeft + 12 * kDigit);
}

// The rows start at offsets 0, 4, 8 and 11. A point beyond "ij" gives 10, before the newline, and
// row 3 column 1 gives 12.
TEST_F(SelectionModelTest, WrappedRowsMapPointsAndCaretsToTheirRow) {
    // Line 0 wraps at 4 bytes: "abcd" "efgh" "ij"; line 1 "xy".
    auto interaction = interactionFor("abcdefghij\nxy\n");
    geometry->wrapColumns = 4;
    EXPECT_EQ(interaction->offset(at(1, 2)), 6u);
    EXPECT_EQ(interaction->offset(at(2, 9)), 10u);
    EXPECT_EQ(interaction->offset(at(3, 1)), 12u);
    // The offset between two wrap rows is drawn at the start of the second.
    auto rect = interaction->caretRect(4);
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (ViewRect{kTextLeft, kRow, TextInteraction::kCaretWidth, kRow}));
    rect = interaction->caretRect(12);
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (ViewRect{kTextLeft + kDigit, 3 * kRow, TextInteraction::kCaretWidth, kRow}));
}

TEST_F(SelectionModelTest, HiddenLinesHaveNoCaretRectangle) {
    auto interaction = interactionFor("a\nb\nc\nd\n");
    foldLines(document(), {1});
    EXPECT_FALSE(interaction->caretRect(2));
    auto rect = interaction->caretRect(4);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->y, kRow);
    geometry->folds.reset();
    filterTo(document(), {0, 3});
    EXPECT_FALSE(interaction->caretRect(4));
    EXPECT_EQ(interaction->caretRect(6)->y, kRow);
}

}  // namespace
}  // namespace tavrin::editor

namespace tavrin::editor {
namespace {

class BracketHighlightTest : public testing::EditorTest {};

// The brackets of the outer pair are at 1 and 6. The caret at 8 touches no bracket, and neither a
// non-empty selection nor a second cursor gives a highlight, even with the primary still at 2.
TEST_F(BracketHighlightTest, OnlyALoneCaretHighlightsItsPair) {
    auto interaction = interactionFor("f(a[1]) x");
    interaction->setSelection({2, 2}, true);  // just after "("
    EXPECT_EQ(interaction->bracketHighlightRanges(), (std::vector<ByteRange>{{1, 2}, {6, 7}}));
    interaction->setSelection({8, 8}, true);
    EXPECT_TRUE(interaction->bracketHighlightRanges().empty());
    interaction->setSelection({2, 3}, true);
    EXPECT_TRUE(interaction->bracketHighlightRanges().empty());
    interaction->setSelections({{2, 2}, {8, 8}}, 0);
    EXPECT_TRUE(interaction->bracketHighlightRanges().empty());
    interaction->clearSecondarySelections();
    // A composition over "a" with the caret at its start, just after "(".
    interaction->setSelection({2, 3}, true);
    // Composing "a" over "a" leaves the text as it was and puts the caret back at 2, where the
    // pair was highlighted at first. Only the marked range can explain the empty result, which is
    // why both are asserted before it.
    interaction->composition().setMarkedText("a", InputComposition::UTF16Range{0, 0}, std::nullopt);
    ASSERT_EQ(interaction->composition().markedRange(), (ByteRange{2, 3}));
    ASSERT_EQ(interaction->selection, (Selection{2, 2}));
    EXPECT_TRUE(interaction->bracketHighlightRanges().empty());
}

}  // namespace
}  // namespace tavrin::editor
