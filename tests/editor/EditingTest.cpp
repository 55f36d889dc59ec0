// Edits through the document: the guard, the multi-cursor engine, typing and
// deletion, each checked in the bytes and through undo.

#include <functional>

#include "EditorTestSupport.h"
#include "document/DocumentSaving.h"
#include "persistence/AutoSaveRecovery.h"
#include "persistence/RecoveryJournal.h"
#include "platform/UserDefaults.h"

namespace tavrin::editor {
namespace {

using testing::EditorTest;

// Base of the multi-cursor, typing, run and deletion tests below. Steps are read straight from the
// history store, so a test can check how many steps an edit made and what they are called, besides
// the text.
class EditingTest : public EditorTest {
protected:
    // Undoes one step; the text afterwards.
    std::string undoOnce() {
        // The result of undoBatch is not looked at, so an undo that does nothing shows up only as
        // unchanged text.
        document().history().undoBatch();
        return text();
    }
    std::string lastUndoName() {
        // The newest step is at the back. The empty case is caught first because back() on an
        // empty vector is undefined; it gives an empty name.
        const auto& stack = document().history().store().undoStack;
        return stack.empty() ? "" : stack.back().description;
    }
};

TEST_F(EditingTest, TypingReplacesTheSelectionAndUndoes) {
    auto interaction = interactionFor("hello world\n");
    int edited = 0;
    const auto editedToken = interaction->onEdited.add([&] { ++edited; });
    // "hello" gives way to three bytes, so the caret lands at 3. The replacement has to count as
    // one edit: one notification, and one undo that brings the old word back.
    interaction->setSelection({0, 5}, true);
    interaction->insert("bye");
    EXPECT_EQ(text(), "bye world\n");
    EXPECT_EQ(interaction->selection, (Selection{3, 3}));
    EXPECT_EQ(edited, 1);
    EXPECT_EQ(undoOnce(), "hello world\n");
}

TEST_F(EditingTest, ReadOnlyDocumentsRefuseEveryEdit) {
    auto interaction = interactionFor("abc\n", document::LargeFileOpenMode::readOnlyInspect());
    // The caret stands after the "a", so that a backspace would have something to remove if the
    // document accepted it.
    interaction->setSelection({1, 1}, true);
    interaction->insert("x");
    interaction->deletion().deleteBackward();
    interaction->smartTyping().insertNewline();
    EXPECT_FALSE(interaction->smartTyping().shiftSelectedLines(true));
    EXPECT_FALSE(interaction->applyEdit(ByteRange{0, 1}, "y"));
    EXPECT_EQ(text(), "abc\n");
}

// A refused edit has to clear this state just like an applied one. If the reset came after the
// check for hidden lines, a stale expansion or closer would survive the refusal.
TEST_F(EditingTest, EveryEditEmptiesTheSmartStackAndForgetsTheCloserEvenWhenRefused) {
    // Either is left by a step of its own (an expansion moves the caret off
    // a typed closer; typing a bracket is an edit), so each case leaves one.
    struct Case {
        const char* name;
        std::function<void(TextInteraction&)> leave;
        std::string before;  // the text once it is left
        bool expansion;      // else a typed closer
    };
    const Case cases[] = {
        {"an expansion",
         [](TextInteraction& t) {
             t.setSelection({0, 0}, true);
             t.smartSelector().expandSelection();
         },
         "a\nb\nc\n", true},
        {"a typed closer",
         [](TextInteraction& t) {
             t.setSelection({1, 1}, true);
             t.insert("(");
         },
         "a()\nb\nc\n", false},
    };
    for (const auto& c : cases) {
        auto interaction = interactionFor("a\nb\nc\n");
        filterTo(document(), {0, 2});
        c.leave(*interaction);
        ASSERT_EQ(text(), c.before) << c.name;
        // The state must really be there before the refused edit, or the checks for emptiness
        // below would pass without proving anything. The closer of "a()" is at byte 2.
        if (c.expansion) {
            ASSERT_EQ(interaction->smartSelector().expansions().size(), 1u) << c.name;
        } else {
            ASSERT_EQ(interaction->smartTyping().autoClosedCloser(), 2u) << c.name;
        }
        // The offset is searched for because the typed pair moves the line: "b" is at 2 after the
        // expansion and at 4 after the bracket.
        const uint64_t hidden = c.before.find('b');  // line 1 is hidden
        // An empty range on a hidden line has no visible piece to write to, so the edit is refused
        // and the text stays as it was.
        EXPECT_FALSE(interaction->applyEdit(ByteRange{hidden, hidden}, "x")) << c.name;
        EXPECT_TRUE(interaction->smartSelector().expansions().empty()) << c.name;
        EXPECT_FALSE(interaction->smartTyping().autoClosedCloser()) << c.name;
        EXPECT_EQ(text(), c.before) << c.name;
    }
}

TEST_F(EditingTest, EditsAcrossHiddenLinesTouchOnlyTheVisiblePieces) {
    struct Case {
        const char* replacement;
        const char* expected;
        const char* undoName;
        uint64_t caret;
    };
    for (const Case& c : {Case{"", "l1\nl2\nl3\nl4\n", "Delete Filtered Lines", 0},
                          Case{"X", "Xl1\nl2\nl3\nl4\n", "Replace Filtered Lines", 1}}) {
        auto interaction = interactionFor("l0\nl1\nl2\nl3\nl4\nl5\n");
        filterTo(document(), {0, 5});
        // A selection from line 0 to the middle of line 5.
        interaction->setSelection({0, 16}, true);
        interaction->insert(c.replacement);
        EXPECT_EQ(text(), std::string(c.expected) + "5\n") << c.replacement;
        EXPECT_EQ(lastUndoName(), c.undoName);
        EXPECT_EQ(interaction->selection, (Selection{c.caret, c.caret}));
        // The two pieces are separate changes in the bytes, but one undo must bring both back.
        EXPECT_EQ(undoOnce(), "l0\nl1\nl2\nl3\nl4\nl5\n");
    }
}

TEST_F(EditingTest, SelectionOnVisibleLinesIsAnOrdinaryEdit) {
    auto interaction = interactionFor("l0\nl1\nl2\n");
    filterTo(document(), {0, 1});
    interaction->setSelection({1, 4}, true);
    interaction->insert("Z");
    EXPECT_EQ(text(), "lZ1\nl2\n");
    EXPECT_EQ(lastUndoName(), "Replace");
}

TEST_F(EditingTest, SnippetStopsFollowEditsOrAreDropped) {
    auto interaction = interactionFor("0123456789abcdefghij\n");
    struct Case {
        const char* name;
        ByteRange range;
        const char* replacement;
        std::vector<std::vector<Selection>> after;
    };
    // The outer list holds the stops in order, and each stop holds its selections. Here the first
    // covers 10 to 12 and the second is a caret at 15.
    const std::vector<std::vector<Selection>> stops{{{10, 12}}, {{15, 15}}};
    // The start and the end of a stop differ: an insertion at 10 pushes the range 10 to 12 on to
    // 11 to 13, while one at 12 drops the whole list. An edit that touches one stop drops the
    // others too.
    const Case cases[] = {
        {"an insertion before moves them", {2, 2}, "xx", {{{12, 14}}, {{17, 17}}}},
        {"an insertion at a stop's start moves it", {10, 10}, "x", {{{11, 13}}, {{16, 16}}}},
        {"an insertion at a stop's end drops all", {12, 12}, "x", {}},
        {"an overlapping deletion drops all", {11, 13}, "", {}},
        {"an edit after every stop keeps them", {16, 17}, "", stops},
    };
    for (const auto& c : cases) {
        // The stops are set afresh for each case, because the case before may have moved or
        // dropped them. The undo at the end of the loop does the same for the text.
        interaction->smartTyping().snippetStops() = stops;
        interaction->setSelection({c.range.lower, c.range.upper}, true);
        interaction->insert(c.replacement);
        EXPECT_EQ(interaction->smartTyping().snippetStops(), c.after) << c.name;
        document().history().undoBatch();
    }
}

TEST_F(EditingTest, SnippetStopsFollowEditsMadeElsewhereAndUndo) {
    // Edits that do not pass through this interaction (another pane, Replace
    // All, undo) move the stops as well.
    auto interaction = interactionFor("0123456789abcdefghij\n");
    const std::vector<std::vector<Selection>> stops{{{10, 12}}, {{15, 15}}};
    interaction->smartTyping().snippetStops() = stops;
    // This edit goes to the document itself and not through the interaction, so the stops can move
    // only if the interaction follows the document's changes.
    ASSERT_TRUE(document().applyEdit({2, 2}, "xx", {}).applied);
    EXPECT_EQ(interaction->smartTyping().snippetStops(),
              (std::vector<std::vector<Selection>>{{{12, 14}}, {{17, 17}}}));
    // Undo takes the two bytes out again, and the stops must come back to exactly where they were.
    ASSERT_TRUE(document().history().undoBatch());
    EXPECT_EQ(interaction->smartTyping().snippetStops(), stops);
    // Several sites in one edit add up by position. The first stop has only the "a" before it and
    // moves by 1; the caret at 15 has both sites before it and moves by 2, to 17. The site at 13
    // lies past the first stop's end at 12, so it does not drop the list.
    const std::vector<storage::PieceTable::BulkEditSite> sites{{{0, 0}, {'a'}}, {{13, 13}, {'b'}}};
    ASSERT_TRUE(document().applyLineEdits(sites, "Sites", {}).applied);
    EXPECT_EQ(interaction->smartTyping().snippetStops(),
              (std::vector<std::vector<Selection>>{{{11, 13}}, {{17, 17}}}));
}

class MultiCursorTest : public EditingTest {};

TEST_F(MultiCursorTest, TypingAtCaretsShiftsLaterCarets) {
    auto interaction = interactionFor(std::string(30, '.'));
    // Each caret moves by its own byte and by those typed before it: 10 becomes 11, and 20 becomes
    // 22.
    interaction->setSelections({{10, 10}, {20, 20}}, 0);
    interaction->insert("x");
    EXPECT_EQ(interaction->selection, (Selection{11, 11}));
    EXPECT_EQ(interaction->secondarySelections, (std::vector<Selection>{{22, 22}}));
    EXPECT_EQ(lastUndoName(), "Multi-Cursor Edit");
}

TEST_F(MultiCursorTest, DuplicateCaretsMergeAndOverlapsJoinButTouchingRangesStayApart) {
    auto interaction = interactionFor("abcdefghij");
    // Two carets at one place must type once. Without the merge the text would get two dashes.
    interaction->setSelections({{3, 3}, {3, 3}}, 0);
    interaction->insert("-");
    EXPECT_EQ(text(), "abc-defghij");
    EXPECT_TRUE(interaction->secondarySelections.empty());
    document().history().undoBatch();
    // The ranges 0 to 3 and 2 to 5 overlap and join into 0 to 5. The range 5 to 7 only touches
    // that one and stays a cursor of its own. Three cursors are left, and each writes one "#".
    interaction->setSelections({{0, 3}, {2, 5}, {5, 7}, {9, 9}}, 0);
    interaction->insert("#");
    EXPECT_EQ(text(), "##hi#j");
    EXPECT_EQ(interaction->cursorCount(), 3);
}

TEST_F(MultiCursorTest, BothRoadsUndoInOneStep) {
    // 63 and 64 carets are held to the same text, cursors, step name and single undo, so a change
    // of method between the two counts must not be noticeable.
    for (int carets : {63, 64}) {
        std::string content;
        for (int i = 0; i < carets; ++i) content += "line\n";
        auto interaction = interactionFor(content);
        std::vector<Selection> cursors;
        for (int i = 0; i < carets; ++i)
            cursors.push_back({static_cast<uint64_t>(i) * 5, static_cast<uint64_t>(i) * 5});
        interaction->setSelections(cursors, 0);
        // The depth is taken before typing, so that only the steps added by this insertion count.
        const size_t depth = document().history().store().undoStack.size();
        interaction->insert(">");
        std::string expected;
        for (int i = 0; i < carets; ++i) expected += ">line\n";
        EXPECT_EQ(text(), expected) << carets;
        EXPECT_EQ(document().history().store().undoStack.size(), depth + 1) << carets;
        EXPECT_EQ(lastUndoName(), "Multi-Cursor Edit");
        EXPECT_EQ(interaction->cursorCount(), carets);
        // Each line grows from five to six bytes, and its caret stands after the new character.
        // For 63 carets the last one is at 62 * 6 + 1 = 373.
        EXPECT_EQ(interaction->secondarySelections.back(),
                  (Selection{(carets - 1) * 6u + 1, (carets - 1) * 6u + 1}));
        EXPECT_EQ(undoOnce(), content) << carets;
    }
}

TEST_F(MultiCursorTest, HiddenLinesReceiveNothingButKeepTheirCursor) {
    auto interaction = interactionFor("aa\nbb\ncc\ndd\n");
    filterTo(document(), {0, 2, 3});
    // A caret on the hidden line 1, one on line 0, and a selection from line
    // 0 over hidden line 1 into line 2.
    interaction->setSelections({{1, 1}, {4, 4}, {7, 7}}, 0);
    // The hidden caret types nothing but still moves with the text before it, from 4 to 5. The
    // caret at 7 moves by the first "+" and its own, to 9.
    interaction->insert("+");
    EXPECT_EQ(text(), "a+a\nbb\nc+c\ndd\n");
    EXPECT_EQ(interaction->secondarySelections, (std::vector<Selection>{{5, 5}, {9, 9}}));
}

TEST_F(MultiCursorTest, PrimaryFollowsItsLocatorAfterTheSort) {
    auto interaction = interactionFor("0123456789");
    // The last argument is an index into the list as given, so the primary is the caret at 5. In
    // document order it comes second, and it must still be the primary at 7, after one byte typed
    // before it and its own.
    interaction->setSelections({{2, 2}, {8, 8}, {5, 5}}, 2);
    interaction->insert("_");
    EXPECT_EQ(interaction->selection, (Selection{7, 7}));
}

TEST_F(MultiCursorTest, BackspaceDropsACaretAtZeroAndDeleteDropsOneAtTheEnd) {
    auto interaction = interactionFor("0123456789");
    // Nothing precedes offset 0, so that caret takes no part and is dropped. The primary at 5
    // removes the "4" and ends at 4.
    interaction->setSelections({{0, 0}, {5, 5}}, 1);
    interaction->deletion().deleteBackward();
    EXPECT_EQ(text(), "012356789");
    EXPECT_EQ(interaction->cursorCount(), 1);
    EXPECT_EQ(interaction->selection, (Selection{4, 4}));
    // The text is nine bytes long now, so the primary at 9 stands at the end and has nothing to
    // delete. It is dropped although it is the primary, and the caret at 2 carries on alone.
    interaction->setSelections({{9, 9}, {2, 2}}, 0);
    interaction->deletion().deleteForward();
    EXPECT_EQ(text(), "01356789");
    EXPECT_EQ(interaction->cursorCount(), 1);
}

class TypingTest : public EditingTest {};

TEST_F(TypingTest, AutoCloseInsertsThePairAndOvertypesItsCloser) {
    auto interaction = interactionFor("x\n");
    interaction->setSelection({1, 1}, true);
    interaction->insert("(");
    EXPECT_EQ(text(), "x()\n");
    EXPECT_EQ(interaction->selection, (Selection{2, 2}));
    // The typed closer meets the one that was inserted with the bracket. The caret steps over it
    // from 2 to 3, and the text does not change.
    interaction->insert(")");
    EXPECT_EQ(text(), "x()\n");
    EXPECT_EQ(interaction->selection, (Selection{3, 3}));
    // Back and forth again: the closer is no longer ours.
    interaction->motion().moveLeft(false);
    interaction->insert(")");
    EXPECT_EQ(text(), "x())\n");
}

TEST_F(TypingTest, QuotesPairOnlyAfterNonWordBytes) {
    struct Case {
        const char* text;
        const char* typed;
        bool singleQuote;
        const char* expected;
    };
    // The byte before the caret decides: a letter or an underscore keeps the double quote single,
    // a space lets it pair. The single quote also needs its own switch, so after a space it pairs
    // only with the flag on.
    for (const Case& c : {Case{"a", "\"", false, "a\""}, Case{"_", "\"", false, "_\""},
                          Case{" ", "\"", false, " \"\""}, Case{" ", "'", false, " '"},
                          Case{" ", "'", true, " ''"}}) {
        auto interaction = interactionFor(c.text);
        interaction->smartTyping().setAutoClose(true, c.singleQuote);
        interaction->setSelection({1, 1}, true);
        interaction->insert(c.typed);
        EXPECT_EQ(text(), c.expected) << c.text << c.typed;
    }
}

TEST_F(TypingTest, WrapSelectionKeepsTheTextSelectedAndUndoesInOneStep) {
    auto interaction = interactionFor("say abc now");
    interaction->setSelection({4, 7}, true);
    // The opening bracket goes in before the selection, so the selected word moves from 4 to 7 on
    // to 5 to 8 with its text unchanged. Both brackets belong to one undo step.
    interaction->insert("[");
    EXPECT_EQ(text(), "say [abc] now");
    EXPECT_EQ(interaction->selection, (Selection{5, 8}));
    EXPECT_EQ(lastUndoName(), "Wrap Selection");
    EXPECT_EQ(undoOnce(), "say abc now");
}

TEST_F(TypingTest, AutoCloseStaysOutOfMultiCursorAndMarkedText) {
    auto interaction = interactionFor("ab");
    interaction->setSelections({{0, 0}, {2, 2}}, 0);
    // With two carets each gets a plain "(", with no closer added.
    interaction->insert("(");
    EXPECT_EQ(text(), "(ab(");
    interaction->setSelection({0, 0}, true);
    interaction->clearSecondarySelections();
    // A composition over "ab".
    interaction->setSelection({1, 3}, true);
    // The marked text equals what it covers, so the bytes stay the same and only the range 1 to 3
    // becomes marked. The "{" typed next replaces that range, gets no closer and ends the
    // composition.
    interaction->composition().setMarkedText("ab", std::nullopt, std::nullopt);
    ASSERT_EQ(interaction->composition().markedRange(), (ByteRange{1, 3}));
    interaction->insert("{");
    EXPECT_EQ(text(), "({(");
    EXPECT_FALSE(interaction->composition().markedRange());
}

TEST_F(TypingTest, NewlineUsesTheDocumentsLineEnding) {
    // The caret stands right before the first line break. The new break must have the same form as
    // the one already there, CRLF, CR or LF, or the document would end up with mixed line endings.
    for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
             {"a\r\nb\r\n", "a\r\n\r\nb\r\n"}, {"a\rb\r", "a\r\rb\r"}, {"a\nb\n", "a\n\nb\n"}}) {
        auto interaction = interactionFor(content);
        interaction->setSelection({1, 1}, true);
        interaction->smartTyping().insertNewline();
        EXPECT_EQ(text(), expected);
    }
}

TEST_F(TypingTest, IndentAndOutdentVisibleLines) {
    auto interaction = interactionFor("a\nb\nc\n    d\n");
    filterTo(document(), {0, 2, 3});
    // The selection ends at 6, which is the start of the line with "d". That line has nothing
    // selected and is not indented, and the hidden "b" is skipped. The two tabs push the end of
    // the selection from 6 to 8.
    interaction->setSelection({0, 6}, true);
    ASSERT_TRUE(interaction->smartTyping().shiftSelectedLines(true));
    EXPECT_EQ(text(), "\ta\nb\n\tc\n    d\n");
    EXPECT_EQ(interaction->selection, (Selection{0, 8}));
    EXPECT_EQ(lastUndoName(), "Indent");
    // 14 is the length of the indented text, so this selection reaches the last line too. One
    // outdent takes away either a tab or the four spaces before "d".
    interaction->setSelection({0, 14}, true);
    ASSERT_TRUE(interaction->smartTyping().shiftSelectedLines(false));
    EXPECT_EQ(text(), "a\nb\nc\nd\n");
    EXPECT_EQ(lastUndoName(), "Outdent");
    // Nothing to outdent is handled; nothing to indent lets Tab insert.
    interaction->setSelection({0, 0}, true);
    EXPECT_TRUE(interaction->smartTyping().shiftSelectedLines(false));
}

TEST_F(TypingTest, OutdentWithoutAPaneReadsTheTabWidthSetting) {
    auto interaction = interactionFor("                    x\n");
    // Without the renderer there is no pane to give a tab width, so the stored setting is used.
    interaction->renderer.reset();
    // Twenty spaces stand before the "x", and its offset after the outdent shows the width that
    // was used: 0 falls back to 4 and leaves 16, 40 is held to 16 and leaves 4, and 2 is taken as
    // it is and leaves 18.
    for (const auto& [stored, expected] :
         std::vector<std::pair<int64_t, size_t>>{{0, 16}, {40, 4}, {2, 18}}) {
        platform::UserDefaults::standard().setInteger("TavrinTabWidth", stored);
        interaction->setSelection({0, 0}, true);
        interaction->smartTyping().shiftSelectedLines(false);
        EXPECT_EQ(text().find('x'), expected) << stored;
        document().history().undoBatch();
    }
}

// Typed text undoes by runs: what keeps a run going and what ends it.
class TypingRunTest : public EditingTest {
protected:
    // Sends one byte for each call to type(), as separate key presses would. The keys must
    // therefore be ASCII, since a longer character would be split.
    static void typeEach(TextInteraction& t, std::string_view keys) {
        for (const char key : keys) t.type(std::string(1, key));
    }
};

TEST_F(TypingRunTest, ARunIsOneStepNamedTypingAndRedoesWhole) {
    auto t = interactionFor("start\n");
    // The first key replaces the selection; the rest follow it.
    t->setSelection({1, 5}, true);
    // Replacing "tart" and typing the eleven characters must make a single step, spaces included.
    // Redo puts the caret at 1 + 11 = 12.
    typeEach(*t, "abc def ghi");
    EXPECT_EQ(text(), "sabc def ghi\n");
    EXPECT_EQ(document().history().store().undoStack.size(), 1u);
    EXPECT_EQ(lastUndoName(), "Typing");
    EXPECT_EQ(undoOnce(), "start\n");
    EXPECT_EQ(document().history().redoBatch(), (Selection{12, 12}));
    EXPECT_EQ(text(), "sabc def ghi\n");
}

TEST_F(TypingRunTest, WhatEndsARun) {
    struct Case {
        const char* name;
        std::function<void(TextInteraction&)> between;
        const char* typed;         // after "ab" and `between`, "cd" was typed
        const char* afterOneUndo;  // one undo then
    };
    // If the run goes on, one undo takes away all that was typed and leaves "x". If it has ended,
    // only "cd" goes, and what `between` did stays in the text.
    const Case cases[] = {
        {"nothing", [](TextInteraction&) {}, "xabcd\n", "x\n"},
        {"a pause under a second", [this](TextInteraction&) { loop().advance(0.9); }, "xabcd\n",
         "x\n"},
        {"a pause of a second", [this](TextInteraction&) { loop().advance(1.0); }, "xabcd\n",
         "xab\n"},
        {"the caret moved away and back",
         [](TextInteraction& t) {
             // The caret is back at the same offset before "cd" is typed. Comparing positions
             // alone would miss this, so the motion itself has to end the run.
             t.motion().moveLeft(false);
             t.motion().moveRight(false);
         },
         "xabcd\n", "xab\n"},
        {"a deletion", [](TextInteraction& t) { t.deletion().deleteBackward(); }, "xacd\n", "xa\n"},
        {"a paste",
         [](TextInteraction& t) {
             t.clipboard->setPlainText("P");
             t.clipboardTransfer().paste();
         },
         "xabPcd\n", "xabP\n"},
        {"a line break", [](TextInteraction& t) { t.smartTyping().insertNewline(); }, "xab\ncd\n",
         "xab\n\n"},
        {"undo and redo",
         [this](TextInteraction&) {
             // Text and caret are as before after the redo, but the restored step must not take in
             // new keys.
             document().history().undoBatch();
             document().history().redoBatch();
         },
         "xabcd\n", "xab\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = interactionFor("x\n");
        t->setSelection({1, 1}, true);
        typeEach(*t, "ab");
        c.between(*t);
        typeEach(*t, "cd");
        EXPECT_EQ(text(), c.typed);
        EXPECT_EQ(undoOnce(), c.afterOneUndo);
    }
}

TEST_F(TypingRunTest, AnotherPanesTypingIsARunOfItsOwn) {
    auto first = interactionFor("0123456789\n");
    auto second = attach(document());
    first->setSelection({2, 2}, true);
    second->setSelection({8, 8}, true);
    typeEach(*first, "ab");
    // The second caret stays at byte 8 while the first pane types two bytes before it. Offset 8 of
    // "01ab23456789" is before the "6", so that is where "XY" goes.
    typeEach(*second, "XY");
    // The second pane typed after the first one's caret, which stays put.
    typeEach(*first, "cd");
    EXPECT_EQ(text(), "01abcd2345XY6789\n");
    // "cd" directly continues "ab" in the text, but the other pane's typing came between them in
    // the history. Each undo therefore takes back one pane's run, newest first.
    EXPECT_EQ(undoOnce(), "01ab2345XY6789\n");
    EXPECT_EQ(undoOnce(), "01ab23456789\n");
}

TEST_F(TypingRunTest, TypingAtTheSameCaretsIsOneStepOnBothRoads) {
    for (int carets : {3, 64}) {
        SCOPED_TRACE(carets);
        std::string content;
        std::vector<Selection> cursors;
        for (int i = 0; i < carets; ++i) {
            // The size is read before the line is added, which puts the caret at the start of that
            // line.
            cursors.push_back(caret(content.size()));
            content += "line\n";
        }
        auto t = interactionFor(content);
        t->setSelections(cursors, 0);
        typeEach(*t, "abc");
        std::string expected;
        for (int i = 0; i < carets; ++i) expected += "abcline\n";
        EXPECT_EQ(text(), expected);
        // Three keys at each caret must still make one step. It keeps the name of a multi-cursor
        // edit and is not called "Typing".
        EXPECT_EQ(document().history().store().undoStack.size(), 1u);
        EXPECT_EQ(lastUndoName(), "Multi-Cursor Edit");
        EXPECT_EQ(undoOnce(), content);
    }
}

TEST_F(TypingRunTest, AJournalledRunComesBackAsOneStep) {
    auto t = interactionFor("hello\n");
    t->setSelection({5, 5}, true);
    typeEach(*t, " world");
    // The journal the auto-save keeps; the process then ends without saving.
    document::DocumentSaving saving(opened.back());
    // The journal is taken while the run is the latest step, and the file is not saved, so on disk
    // it still holds "hello".
    const auto journal = saving.journalNow();
    ASSERT_TRUE(journal);
    const auto parsed = persistence::RecoveryJournal::read(*journal);
    ASSERT_TRUE(parsed);
    // The six keys must be written as one edit. Six separate ones would come back as six undo
    // steps.
    ASSERT_EQ(parsed->edits.size(), 1u);

    // The next launch opens the file, replays the journal and undoes once.
    auto& restored = *openFile(document().url(), document::LargeFileOpenMode::wholeFileVirtual());
    const auto replay = restored.history().replayRecoveredEdits(
        persistence::AutoSaveRecovery::undoEntries(*parsed));
    EXPECT_EQ(replay.applied, 1);
    EXPECT_EQ(text(restored), "hello world\n");
    restored.history().undoBatch();
    EXPECT_EQ(text(restored), "hello\n");
}

class DeletionTest : public EditingTest {};

TEST_F(DeletionTest, BackspaceRemovesWholeCharacters) {
    const std::string text0 = "a\r\ne\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    auto interaction = interactionFor(text0);
    // The text is 14 bytes long: "a", a CRLF of two bytes, an "e" with a combining accent of
    // three, and a flag of two code points and eight bytes. Each backspace must remove one of
    // these as a whole, or broken UTF-8, a bare "e" or a lone CR would be left.
    interaction->setSelection({14, 14}, true);
    interaction->deletion().deleteBackward();
    EXPECT_EQ(text(), "a\r\ne\xCC\x81");
    interaction->deletion().deleteBackward();
    EXPECT_EQ(text(), "a\r\n");
    interaction->deletion().deleteBackward();
    EXPECT_EQ(text(), "a");
    // The last two deletions have nothing to take, one at the start and one at the end of the
    // text, and must leave it alone.
    interaction->setSelection({0, 0}, true);
    interaction->deletion().deleteBackward();
    interaction->setSelection({1, 1}, true);
    interaction->deletion().deleteForward();
    EXPECT_EQ(text(), "a");
}

TEST_F(DeletionTest, BackspaceBetweenAnAutoClosedPairRemovesBoth) {
    auto interaction = interactionFor("");
    interaction->insert("(");
    // The caret stands between "(" and the closer added with it, so one backspace takes both.
    interaction->deletion().deleteBackward();
    EXPECT_EQ(text(), "");
    interaction->insert("(");
    // Going over the closer and back leaves the caret at the same place but ends the pairing.
    // Backspace then removes only the "(".
    interaction->motion().moveRight(false);
    interaction->motion().moveLeft(false);
    interaction->deletion().deleteBackward();
    EXPECT_EQ(text(), ")");
}

TEST_F(DeletionTest, LineDeletionsKeepTheLineBreakAndFollowWrapRows) {
    auto interaction = interactionFor("abc\r\nabcdefghij\n");
    interaction->setSelection({1, 1}, true);
    // Deletes "bc" and stops before the CR, so the two lines are not joined.
    interaction->deletion().deleteToEndOfLine();
    EXPECT_EQ(text(), "a\r\nabcdefghij\n");
    // From here on rows are four columns wide. The second line starts at 3 and is shown as "abcd",
    // "efgh" and "ij", with rows starting at 3, 7 and 11.
    geometry->wrapColumns = 4;
    // Only the primary at 9 acts: it deletes "ef" back to its row start at 7, not to the line
    // start at 3. The caret at 1 is dropped, and the "a" before it stays.
    interaction->setSelections({{9, 9}, {1, 1}}, 0);
    interaction->deletion().deleteToBeginningOfLine();
    EXPECT_EQ(text(), "a\r\nabcdghij\n");
    EXPECT_EQ(interaction->cursorCount(), 1);
    // The second row is now "ghij", from 7 to 11. Deleting from 9 takes "ij" and keeps the line
    // break.
    interaction->setSelection({9, 9}, true);
    interaction->deletion().deleteToEndOfLine();
    EXPECT_EQ(text(), "a\r\nabcdgh\n");
}

TEST_F(DeletionTest, WordDeletions) {
    auto interaction = interactionFor("foo bar.baz");
    interaction->setSelection({11, 11}, true);
    // The full stop bounds the word, so only "baz" goes. Forward from 0 the deletion takes "foo"
    // and leaves the space after it.
    interaction->deletion().deleteWordBackward();
    EXPECT_EQ(text(), "foo bar.");
    interaction->setSelection({0, 0}, true);
    interaction->deletion().deleteWordForward();
    EXPECT_EQ(text(), " bar.");
}

TEST_F(DeletionTest, NoDeletionReachesBelowATailWindow) {
    std::string content;
    for (int i = 0; i < 100; ++i) content += "line " + std::to_string(i) + "\n";
    auto interaction = interactionFor(content, document::LargeFileOpenMode::tail(60));
    // The window has to start after byte 0, or there would be no text below it for the deletions
    // to reach.
    const uint64_t start = interaction->indexedRange().lower;
    ASSERT_GT(start, 0u);
    const std::string before = text();
    // At the window's first byte all three backward deletions must do nothing, although the
    // document has text before it.
    interaction->setSelection({start, start}, true);
    interaction->deletion().deleteBackward();
    interaction->deletion().deleteWordBackward();
    interaction->deletion().deleteToBeginningOfLine();
    // Of the two carets only the second has text of the window before it. It removes the three
    // bytes back to the start, which accounts for the whole difference in size.
    interaction->setSelections({{start, start}, {start + 3, start + 3}}, 0);
    interaction->deletion().deleteWordBackward();
    EXPECT_EQ(text().substr(0, start), before.substr(0, start));
    EXPECT_EQ(text().size(), before.size() - 3);
}

}  // namespace
}  // namespace tavrin::editor

namespace tavrin::editor {
namespace {

// One snippet, "fn", whose expansion has the stops 1, 1 and 2.
class OneSnippet final : public SnippetSource {
public:
    // Keeps the language of the latest lookup, so a test can check what the interaction passed on.
    std::optional<std::string> askedLanguage;
    std::optional<Snippet> snippet(const std::string& abbreviation,
                                   const std::optional<std::string>& language) override {
        askedLanguage = language;
        if (abbreviation != "fn") return std::nullopt;
        return Snippet{"fn", "func ${1:name}(${2}) { $1 }"};
    }
    // Ignores its arguments and returns a fixed result. Stop 1 covers both places of "name", 5 to
    // 9 and 14 to 18, and stop 2 is a caret at 10, between the parentheses.
    ExpandedSnippet expand(const Snippet&, const std::string&, const std::string&) override {
        return {"func name() { name }", {{1, {5, 9}}, {1, {14, 18}}, {2, {10, 10}}}};
    }
};

class SnippetTest : public testing::EditorTest {};

TEST_F(SnippetTest, TabExpandsAndWalksTheStopsWhileEditsKeepThemInStep) {
    auto interaction = interactionFor("fn");
    auto snippets = std::make_shared<OneSnippet>();
    interaction->snippets = snippets;
    geometry->language = "swift";
    interaction->setSelection({2, 2}, true);
    // The abbreviation before the caret is looked up and replaced. Both ranges of stop 1 become
    // selections at once, so the name typed next goes to both places.
    interaction->smartTyping().insertTab();
    EXPECT_EQ(text(), "func name() { name }");
    EXPECT_EQ(snippets->askedLanguage, "swift");
    EXPECT_EQ(interaction->allSelections(), (std::vector<Selection>{{5, 9}, {14, 18}}));
    interaction->insert("x");
    EXPECT_EQ(text(), "func x() { x }");
    // The first "name" shrank from four bytes to one, so stop 2 moved from 10 to 7 and is still
    // between the parentheses. It is the last stop, and reaching it empties the list.
    interaction->smartTyping().insertTab();
    EXPECT_EQ(interaction->allSelections(), (std::vector<Selection>{{7, 7}}));
    EXPECT_TRUE(interaction->smartTyping().snippetStops().empty());
    // No snippet for the word before the caret: a tab.
    interaction->setSelection({4, 4}, true);
    interaction->smartTyping().insertTab();
    EXPECT_EQ(text(), "func\t x() { x }");
}

}  // namespace
}  // namespace tavrin::editor
