// Clicks, word, line and gutter selection, drags, adding carets, and column
// selection from points and keys.

#include "EditorTestSupport.h"

namespace tavrin::editor {
namespace {

using testing::EditorTest;
using testing::kDigit;
using testing::kRow;
using testing::kTextLeft;

// Mouse gestures are driven through view points on short documents, and the byte ranges left in
// the interaction's primary and secondary selections are compared with ranges counted by hand.
// Order matters: selectWord and selectLine leave an anchor and a granularity behind, and the later
// dragSelect or extendLineSelection calls build on them. Column selection turns two points, or
// steps from the keys, into one selection per row, with the primary on the row where the gesture
// ends. Adding carets and column selection both stop at 1000 cursors.
class MouseTest : public EditorTest {};

// Offsets count bytes. The blanks and the tab at 3 to 5 form one run, the comma at 9 stands alone,
// and the last word ends at 16 because its final character takes two bytes.
TEST_F(MouseTest, DoubleClickSelectsTheRunUnderThePoint) {
    auto interaction = interactionFor("foo  \tbar, caf\xC3\xA9");
    struct Case {
        double column;
        Selection selected;
    };
    for (const Case& c : {Case{4, {3, 6}}, Case{9, {9, 10}}, Case{12, {11, 16}}}) {
        interaction->mouse().selectWord(at(0, c.column));
        EXPECT_EQ(interaction->selection, c.selected) << c.column;
        EXPECT_EQ(interaction->mouse().dragGranularity, MouseSelection::DragGranularity::word);
    }
    // Past the end of the document: a caret at the end.
    interaction->mouse().selectWord(at(0, 40));
    EXPECT_EQ(interaction->selection, (Selection{16, 16}));
}

// The word first selected, 14 to 18, stays covered whichever way the drag goes. Dragging left puts
// the anchor at its end (18) and the head at the start of "two" (4); dragging right puts the
// anchor back at 14.
TEST_F(MouseTest, WordDragGrowsByWholeWordsInEitherDirection) {
    auto interaction = interactionFor("one two three four five\n");
    interaction->mouse().selectWord(at(0, 15));  // "four"
    interaction->mouse().dragSelect(at(0, 5));   // into "two"
    EXPECT_EQ(interaction->selection, (Selection{18, 4}));
    interaction->mouse().dragSelect(at(0, 21));  // into "five"
    EXPECT_EQ(interaction->selection, (Selection{14, 23}));
}

TEST_F(MouseTest, LineSelectionAndGutterShiftClick) {
    auto interaction = interactionFor("aa\nbb\ncc\ndd");
    interaction->mouse().selectLine(at(3, 0));
    EXPECT_EQ(interaction->selection, (Selection{9, 11}));  // the last line to the end
    interaction->mouse().selectLine(at(1, 0));
    EXPECT_EQ(interaction->selection, (Selection{3, 6}));
    interaction->mouse().extendLineSelection(at(0, 0));
    EXPECT_EQ(interaction->selection, (Selection{3, 0}));
    interaction->mouse().extendLineSelection(at(2, 0));
    EXPECT_EQ(interaction->selection, (Selection{3, 9}));
    // A line drag from line 1 down to line 2.
    interaction->mouse().selectLine(at(1, 0));
    interaction->mouse().dragSelect(at(2, 1));
    EXPECT_EQ(interaction->selection, (Selection{3, 9}));
}

// Extending moves only the primary's head and keeps the other cursor; a plain click collapses
// everything to one caret.
TEST_F(MouseTest, ClickDropsSecondaryCursorsAndShiftClickExtends) {
    auto interaction = interactionFor("abcdef\n");
    interaction->setSelections({{1, 1}, {4, 4}}, 0);
    interaction->mouse().click(at(0, 2), true);
    EXPECT_EQ(interaction->selection, (Selection{1, 2}));
    EXPECT_EQ(interaction->cursorCount(), 2);
    interaction->mouse().click(at(0, 5), false);
    EXPECT_EQ(interaction->selection, (Selection{5, 5}));
    EXPECT_EQ(interaction->cursorCount(), 1);
}

TEST_F(MouseTest, AddingAndRemovingCaretsUpToTheCap) {
    auto interaction = interactionFor(std::string(2000, 'x'));
    int64_t capReported = 0;
    const auto capToken =
        interaction->onCursorCapReached.add([&](int64_t cap) { capReported = cap; });
    interaction->mouse().addCursor(at(0, 5));
    EXPECT_EQ(interaction->secondarySelections, (std::vector<Selection>{{5, 5}}));
    interaction->mouse().addCursor(at(0, 0));  // the primary caret: nothing
    EXPECT_EQ(interaction->cursorCount(), 2);
    interaction->mouse().addCursor(at(0, 5));  // removes it again
    EXPECT_EQ(interaction->cursorCount(), 1);
    // The list is filled directly, from offset 1 so that the primary at 0 is not repeated. With
    // the primary this makes exactly 1000, so the next addCursor must report the cap and add
    // nothing.
    for (uint64_t i = 1; i <= 999; ++i) interaction->secondarySelections.push_back({i, i});
    interaction->mouse().addCursor(at(0, 1500));
    EXPECT_EQ(capReported, 1000);
    EXPECT_EQ(interaction->cursorCount(), 1000);
}

class ColumnSelectionTest : public EditorTest {};

// Rows are 11 bytes long, so row 2 gives 24 to 28. Rows 3 to 5 become secondaries in document
// order, which puts the anchor's row last.
TEST_F(ColumnSelectionTest, DragUpwardPutsThePrimaryOnTheHeadRow) {
    std::string content;
    for (int i = 0; i < 8; ++i) content += "0123456789\n";
    auto interaction = interactionFor(content);
    interaction->mouse().setColumnSelection(at(5, 2), at(2, 6));
    EXPECT_EQ(interaction->cursorCount(), 4);
    EXPECT_EQ(interaction->selection, (Selection{2 * 11 + 2, 2 * 11 + 6}));
    EXPECT_EQ(interaction->secondarySelections.back(), (Selection{5 * 11 + 2, 5 * 11 + 6}));
}

// Row 1 ends at 13, before column 4, so it gets a caret there instead of being skipped. The
// primary, from row 2, comes first in allSelections.
TEST_F(ColumnSelectionTest, ShortLinesGiveCaretsAtTheirEnd) {
    auto interaction = interactionFor("0123456789\nab\n0123456789\n");
    interaction->mouse().setColumnSelection(at(0, 4), at(2, 8));
    EXPECT_EQ(interaction->allSelections(), (std::vector<Selection>{{18, 22}, {4, 8}, {13, 13}}));
}

// From anchor row 10 the cap keeps rows 10 to 1009; from row 4990 upward it keeps 4990 to 3991.
// The primary therefore lands on the last row kept, not on the row under the pointer.
TEST_F(ColumnSelectionTest, TallRectanglesKeepTheRowsNearestTheAnchor) {
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "ab\n";
    auto interaction = interactionFor(content);
    interaction->mouse().setColumnSelection(at(10, 1), at(4990, 1));
    EXPECT_EQ(interaction->cursorCount(), 1000);
    EXPECT_EQ(interaction->secondarySelections.front(), (Selection{31, 31}));
    EXPECT_EQ(interaction->selection, (Selection{1009 * 3 + 1, 1009 * 3 + 1}));
    interaction->mouse().setColumnSelection(at(4990, 1), at(10, 1));
    EXPECT_EQ(interaction->selection, (Selection{3991 * 3 + 1, 3991 * 3 + 1}));
}

TEST_F(ColumnSelectionTest, KeysExtendFromTheCaretAndRestartAfterAnEdit) {
    std::string content;
    for (int i = 0; i < 6; ++i) content += "abcdef\n";
    auto interaction = interactionFor(content);
    interaction->setSelection({2, 2}, true);
    EXPECT_FALSE(interaction->secondarySelections.size());
    // Alt+Shift+Right without a column selection falls through.
    interaction->mouse().columnAnchorPoint.reset();
    // With no anchor point set, the first step starts the rectangle at the caret. Three steps down
    // from row 0 cover rows 0 to 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(interaction->mouse().extendColumnSelection(1, 0));
    EXPECT_EQ(interaction->cursorCount(), 4);
    EXPECT_EQ(interaction->selection, (Selection{3 * 7 + 2, 3 * 7 + 2}));
    ASSERT_TRUE(interaction->mouse().extendColumnSelection(0, 2));
    EXPECT_EQ(interaction->selection, (Selection{3 * 7 + 2, 3 * 7 + 4}));
    // Typing edits every row; the next key starts a new column at the caret.
    interaction->insert("X");
    EXPECT_EQ(text(), "abXef\nabXef\nabXef\nabXef\nabcdef\nabcdef\n");
    // Two cursors show that the old rectangle is forgotten: continuing it from row 0 would have
    // given five.
    ASSERT_TRUE(interaction->mouse().extendColumnSelection(1, 0));
    EXPECT_EQ(interaction->cursorCount(), 2);
}

// Either distance is enough on its own, 3 units across or 0.6 of a row down, and both limits are
// inclusive. Staying just below both at once does not count as a column drag.
TEST_F(ColumnSelectionTest, DragThresholds) {
    auto interaction = interactionFor("abc\n");
    EXPECT_FALSE(interaction->mouse().isColumnDrag({10, 10}, {12.9, 10 + 0.59 * kRow}));
    EXPECT_TRUE(interaction->mouse().isColumnDrag({10, 10}, {13, 10}));
    EXPECT_TRUE(interaction->mouse().isColumnDrag({10, 10}, {10, 10 + 0.6 * kRow}));
    (void)kDigit;
    (void)kTextLeft;
}

}  // namespace
}  // namespace tavrin::editor
