// Input methods on real documents: compositions replace their marked bytes,
// select inside themselves in UTF-16 units, cancel and commit; a refused
// composition step leaves the document's other bytes alone.

#include "EditorTestSupport.h"

namespace tavrin::editor::testing {
namespace {

using Range = InputComposition::UTF16Range;

class InputMethodTest : public EditorTest {};

TEST_F(InputMethodTest, DeadKeyCompositionEndsAsOneCharacter) {
    auto t = interactionFor("ab\n");
    t->setSelection(caret(1), true);
    t->composition().setMarkedText("\u00B4", std::nullopt, std::nullopt);
    EXPECT_EQ(text(), "a\u00B4b\n");
    EXPECT_EQ(t->composition().markedRange(), (ByteRange{1, 3}));
    EXPECT_EQ(t->selection, caret(3));
    t->insert("\u00E9");
    EXPECT_EQ(text(), "a\u00E9b\n");
    EXPECT_FALSE(t->composition().markedRange());
    EXPECT_EQ(t->selection, caret(3));
}

TEST_F(InputMethodTest, SelectedRangeInsideTheCompositionCountsUTF16Units) {
    struct Case {
        const char* composed;
        Range selected;
        Selection expected;
    };
    const Case cases[] = {
        {"abc", {1, 1}, {1, 2}},                 // ASCII: the second byte
        {"\u00E9\u00E8\u00EA", {1, 1}, {2, 4}},  // two-byte characters
        {"\u65E5\u672C\u8A9E", {1, 0}, {3, 3}},  // a caret after the first CJK character
        {"\U0001F600x", {2, 1}, {4, 5}},         // a surrogate pair is two units
        {"abc", {2, 10}, {2, 3}},                // cut at the composition's end
    };
    for (const auto& c : cases) {
        auto t = interactionFor("\n");
        t->composition().setMarkedText(c.composed, c.selected, std::nullopt);
        EXPECT_EQ(t->selection, c.expected) << c.composed;
        EXPECT_EQ(t->composition().markedRange(),
                  (ByteRange{0, std::string_view(c.composed).size()}));
    }
}

TEST_F(InputMethodTest, CancelCommitAndReplacementRanges) {
    auto t = interactionFor("hello\n");
    t->setSelection(caret(5), true);
    t->composition().setMarkedText("\u306B", std::nullopt, std::nullopt);
    t->composition().setMarkedText("\u306B\u307B", std::nullopt, std::nullopt);
    EXPECT_EQ(text(), "hello\u306B\u307B\n");
    // An empty composition removes its bytes and leaves the caret where it began.
    t->composition().setMarkedText("", std::nullopt, std::nullopt);
    EXPECT_EQ(text(), "hello\n");
    EXPECT_FALSE(t->composition().markedRange());
    EXPECT_EQ(t->selection, caret(5));
    // A replacement range past the end commits at the end.
    t->composition().insertText("!", {100, 200});
    EXPECT_EQ(text(), "hello\n!");
    // Unmarking keeps the composed bytes as text.
    t->composition().setMarkedText("x", std::nullopt, Range{0, 1});
    EXPECT_EQ(text(), "xello\n!");
    t->composition().unmarkText();
    EXPECT_FALSE(t->composition().markedRange());
    EXPECT_EQ(text(), "xello\n!");
}

TEST_F(InputMethodTest, MarkedTextCollapsesCursorsAndReadOnlyIgnoresIt) {
    auto t = interactionFor("one\ntwo\n");
    t->setSelections({caret(1), caret(5)}, 0);
    t->composition().setMarkedText("k", std::nullopt, std::nullopt);
    EXPECT_EQ(t->cursorCount(), 1);
    EXPECT_EQ(text(), "okne\ntwo\n");

    auto r = interactionFor("one\ntwo\n", document::LargeFileOpenMode::readOnlyInspect());
    r->setSelections({caret(1), caret(5)}, 0);
    r->composition().setMarkedText("k", std::nullopt, std::nullopt);
    r->composition().insertText("z", {0, 1});
    EXPECT_EQ(r->cursorCount(), 1);
    EXPECT_FALSE(r->composition().markedRange());
    EXPECT_EQ(text(), "one\ntwo\n");
}

TEST_F(InputMethodTest, RefusedCompositionStepKeepsThePreviousMarkedRange) {
    auto t = interactionFor("ab\ncd\n");
    auto& doc = document();
    t->setSelection(caret(1), true);
    t->composition().setMarkedText("\u00B4", std::nullopt, std::nullopt);
    ASSERT_EQ(t->composition().markedRange(), (ByteRange{1, 3}));
    // The composition's line is filtered out: the next step is refused.
    filterTo(doc, {1});
    t->composition().setMarkedText("\u00B4\u00B4\u00B4", std::nullopt, std::nullopt);
    EXPECT_EQ(text(), "a\u00B4b\ncd\n");
    EXPECT_EQ(t->composition().markedRange(), (ByteRange{1, 3}));
    EXPECT_EQ(t->selection, caret(3));
    // Once the line shows again the composition ends over its own bytes only.
    geometry->filter.reset();
    t->insert("\u00E9");
    EXPECT_EQ(text(), "a\u00E9b\ncd\n");
}

}  // namespace
}  // namespace tavrin::editor::testing
