/*
 * Runs the line commands (duplicate, delete, move, join, copy, select next, narrow, widen) on
 * small documents and compares the text, selection and messages they leave in a test view. Plain
 * edits are rows of a table that run() opens and executes one at a time. The other tests drive the
 * frame by hand, since they need a state run() does not set up: read-only, saving, a size limit, a
 * filter or bookmarks. There the order is open the text, set the state, select, call the command,
 * and only then read the document and the view.
 */
#include "textcommands/LineWorkers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FrameTestSupport.h"

namespace tavrin::textcommands {
namespace {

using storage::Selection;
using testing::FrameTest;
namespace lw = LineWorkers;

using Command = void (*)(TextCommandFrame&);

// One command on one text. Selections are byte offsets with an exclusive end, so in "a\r\nb" the
// caret {3, 3} stands before "b": both bytes of the CR LF count.
struct EditCase {
    const char* name;
    std::string text;
    Selection selection;
    Command command;
    std::string expected;
    Selection after;  // the selection afterwards (unchanged when nothing happened)
    // Left empty, it demands that the command stays silent, because run() clears the messages
    // first.
    std::string message = "";
};

class LineWorkersTest : public FrameTest {
protected:
    // Opens the text anew for each case, so no case sees the edits of the one before.
    void run(const EditCase& c) {
        open(c.text);
        view.selection = c.selection;
        // A secondary cursor is planted so that its removal by an edit can be observed, and the
        // counter starts at zero so that it counts this command alone.
        view.hasSecondaryCursors = true;
        view.secondary = {{0, 0}};
        view.messages.clear();
        view.editedCalls = 0;
        c.command(*frame);
        EXPECT_EQ(content(), c.expected) << c.name;
        EXPECT_EQ(view.selection, c.after) << c.name;
        EXPECT_EQ(view.lastMessage(), c.message) << c.name;
        // A real edit has to drop the secondary cursors and report itself exactly once. For a case
        // that leaves the text as it was, neither is checked.
        if (c.expected != c.text) {
            EXPECT_TRUE(view.secondary.empty()) << c.name;
            EXPECT_EQ(view.editedCalls, 1) << c.name;
        }
    }
};

// A duplicate takes the selection along to the copy: {1, 6} touches "one\ntwo\n", eight bytes, and
// becomes {9, 14}. A last line without a break borrows the document's kind of break, so "a\r\nb"
// grows by "\r\nb" and the caret goes from 3 to 6. Deleting such a line removes the break before
// it instead, or the text would end in an empty line.
TEST_F(LineWorkersTest, EditsAtTheCaretLines) {
    // In a move the line texts swap while the breaks stay in place: "a\nb\r\n" becomes "b\na\r\n",
    // and a text without a final break still has none afterwards. A join leaves the caret at the
    // seam, after the space if one was put in: "abc  \n   def" gives "abc def" with the caret at
    // 4. Joining with an empty line below adds no space, so there the caret is at 3.
    const EditCase cases[] = {
        {"duplicate the last line without a break",
         "a\nb",
         {2, 2},
         lw::duplicateLine,
         "a\nb\nb",
         {4, 4}},
        {"duplicate two selected lines",
         "one\ntwo\nthree\n",
         {1, 6},
         lw::duplicateLine,
         "one\ntwo\none\ntwo\nthree\n",
         {9, 14}},
        {"duplicate in a CR LF document",
         "a\r\nb",
         {3, 3},
         lw::duplicateLine,
         "a\r\nb\r\nb",
         {6, 6}},
        {"delete the last line takes the CR LF before it",
         "a\r\nb",
         {3, 3},
         lw::deleteLine,
         "a",
         {1, 1}},
        {"delete a middle line", "a\nb\nc\n", {2, 2}, lw::deleteLine, "a\nc\n", {2, 2}},
        {"delete the only line", "only", {1, 1}, lw::deleteLine, "", {0, 0}},
        {"move up: LF separator, the block keeps its CR LF",
         "a\nb\r\nc\nd\n",
         {2, 2},
         lw::moveLineUp,
         "b\na\r\nc\nd\n",
         {0, 0}},
        {"move up the last line without a break",
         "a\nb\nc",
         {4, 4},
         lw::moveLineUp,
         "a\nc\nb",
         {2, 2}},
        {"move down onto the last line without a break",
         "a\nb\nc",
         {2, 2},
         lw::moveLineDown,
         "a\nc\nb",
         {4, 4}},
        {"move down two lines", "a\nb\nc\nd\n", {0, 3}, lw::moveLineDown, "c\na\nb\nd\n", {2, 5}},
        {"move up on the first line does nothing",
         "a\nb\n",
         {0, 0},
         lw::moveLineUp,
         "a\nb\n",
         {0, 0}},
        {"move down on the last line does nothing",
         "a\nb\n",
         {2, 2},
         lw::moveLineDown,
         "a\nb\n",
         {2, 2}},
        {"move down a block without a final break does nothing",
         "a\nb",
         {0, 3},
         lw::moveLineDown,
         "a\nb",
         {0, 3}},
        {"join: trailing and leading blanks become one space",
         "abc  \n   def\n",
         {1, 1},
         lw::joinLines,
         "abc def\n",
         {4, 4}},
        {"join above an empty line removes the first break only",
         "abc\n\ndef\n",
         {0, 0},
         lw::joinLines,
         "abc\ndef\n",
         {3, 3}},
        {"join the final line removes its break",
         "x\nabc\n",
         {3, 3},
         lw::joinLines,
         "x\nabc",
         {5, 5}},
        {"join an empty line with the next", "\nabc\n", {0, 0}, lw::joinLines, " abc\n", {1, 1}},
        {"join a CR LF line", "a\t\r\n b", {0, 0}, lw::joinLines, "a b", {2, 2}},
        {"join without a next line",
         "abc",
         {1, 1},
         lw::joinLines,
         "abc",
         {1, 1},
         "No next line to join"},
        {"join in an empty document",
         "",
         {0, 0},
         lw::joinLines,
         "",
         {0, 0},
         "No next line to join"},
    };
    for (const auto& c : cases) run(c);
}

// An empty document has no line to act on, and these commands then do nothing without a message.
// joinLines is left out because it does speak up there, as the table above shows.
TEST_F(LineWorkersTest, CommandsWithoutCaretLinesDoNothing) {
    for (Command command :
         {lw::duplicateLine, lw::deleteLine, lw::copyLine, lw::moveLineUp, lw::moveLineDown}) {
        run({"empty document", "", {0, 0}, command, "", {0, 0}});
    }
}

// The eight selected bytes reach from the first blank to just behind "b", three lines with an
// empty one in the middle. They become "a b": outer blanks go and the empty line adds no second
// space.
TEST_F(LineWorkersTest, JoinLinesOverASelectionRunsTheLineDriver) {
    open("  a \n\n b\nz\n");
    select(0, 8);
    lw::joinLines(*frame);
    // The caret form of the join can be read at once; this form is settled before its result is
    // read.
    settle();
    EXPECT_EQ(content(), "a b\nz\n");
    // A single undo has to bring back all three lines, so the whole join is one batch.
    EXPECT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), "  a \n\n b\nz\n");
}

TEST_F(LineWorkersTest, CopyLine) {
    // Read-only mode shows that copying works where the editing commands are refused.
    open("one\ntwo\nthree\n", document::LargeFileOpenMode::readOnlyInspect());
    view.secondary = {{0, 0}};
    // Offset 5 lies inside "two", and the whole line is copied together with its break.
    select(5, 5);
    lw::copyLine(*frame);
    EXPECT_EQ(view.pasteboard, "two\n");
    EXPECT_EQ(view.lastMessage(), "Line copied");
    // A history entry pairs the copied text with the display name of its document.
    ASSERT_EQ(view.history.size(), 1u);
    EXPECT_EQ(view.history[0].first, "two\n");
    EXPECT_EQ(view.history[0].second, doc->displayName());
    EXPECT_EQ(view.secondary.size(), 1u) << "copying leaves the cursors";

    // Offset 12 is in the middle of "three", which starts at 8. A line that is only touched is
    // still copied in full.
    select(0, 12);
    lw::copyLine(*frame);
    EXPECT_EQ(view.pasteboard, "one\ntwo\nthree\n");
    EXPECT_EQ(view.lastMessage(), "3 lines copied");

    // The byte FF can't occur in UTF-8. On the pasteboard it turns into the three bytes of U+FFFD,
    // while the CR LF next to it is kept as it is.
    open("a\xff\r\nb");
    select(0, 5);
    lw::copyLine(*frame);
    EXPECT_EQ(view.pasteboard, "a\xEF\xBF\xBD\r\nb") << "invalid bytes become U+FFFD";
    EXPECT_EQ(view.lastMessage(), "2 lines copied");

    open("a\rb\rc");  // CR document: lone CRs count as breaks
    select(0, 5);
    lw::copyLine(*frame);
    EXPECT_EQ(view.lastMessage(), "3 lines copied");
}

TEST_F(LineWorkersTest, RefusalsChangeNothing) {
    open("a\nb\nc\n", document::LargeFileOpenMode::readOnlyInspect());
    select(2, 2);
    for (Command command :
         {lw::duplicateLine, lw::deleteLine, lw::moveLineUp, lw::moveLineDown, lw::joinLines}) {
        // Without this, the message of the previous command could pass for the one expected now.
        view.messages.clear();
        command(*frame);
        EXPECT_EQ(view.lastMessage(), "Read-Only — cannot edit");
    }
    EXPECT_EQ(content(), "a\nb\nc\n");

    open("a\nb\nc\n");
    doc->beginSave();
    // The wording for a save in progress names both moves just "Move Line", unlike the size and
    // filter messages, which add the direction.
    const std::pair<Command, const char*> whileSaving[] = {
        {lw::duplicateLine, "Duplicate Line"}, {lw::deleteLine, "Delete Line"},
        {lw::moveLineUp, "Move Line"},         {lw::moveLineDown, "Move Line"},
        {lw::joinLines, "Join Lines"},
    };
    for (const auto& [command, op] : whileSaving) {
        select(2, 2);
        command(*frame);
        EXPECT_EQ(view.lastMessage(),
                  std::string(op) + " unavailable while saving — try again in a moment");
        EXPECT_EQ(view.selection, (Selection{2, 2}));
    }
    // The save ends before the history is examined. Undo then has to report that there is nothing
    // to take back.
    doc->endSave();
    EXPECT_EQ(content(), "a\nb\nc\n");
    EXPECT_FALSE(doc->history().undoBatch()) << "the moves' empty batches are not pushed";
}

TEST_F(LineWorkersTest, SizeLimit) {
    open("abcd\nef\n");
    // Replaces the frame with one limited to 4 bytes, over the same document and view. It comes
    // after open() because it is built from the open document.
    frame = std::make_unique<TextCommandFrame>(doc, view, 4);
    // The break counts towards the limit: "abcd" alone would fit into 4 bytes, but "abcd\n" has
    // five and is refused.
    select(1, 1);
    const std::pair<Command, const char*> limited[] = {
        {lw::duplicateLine, "Duplicate Line"},
        {lw::copyLine, "Copy Line"},
        {lw::moveLineDown, "Move Line Down"},
    };
    for (const auto& [command, title] : limited) {
        command(*frame);
        EXPECT_EQ(view.lastMessage(), std::string(title) + " is limited to 4 bytes");
    }
    // Only the line being moved is measured. "ef\n" has three bytes and passes, although it trades
    // places with the five bytes of "abcd\n".
    select(6, 6);
    lw::moveLineUp(*frame);
    EXPECT_EQ(content(), "ef\nabcd\n") << "a three-byte line is within the limit";
    select(0, 0);
    lw::deleteLine(*frame);
    EXPECT_EQ(content(), "abcd\n") << "Delete Line has no limit";
}

TEST_F(LineWorkersTest, FilterRefusals) {
    open("a\nb\nc\nd\n");
    // One digit per line, with 0 for hidden: "b" is out of sight. Moving "a" down or "c" up would
    // therefore jump over a line the user can't see, and both are refused.
    view.filter("1011");
    select(0, 0);
    lw::moveLineDown(*frame);
    EXPECT_EQ(view.lastMessage(),
              "Move Line Down would cross a line the filter hides — clear the filter first");
    select(4, 4);
    lw::moveLineUp(*frame);
    EXPECT_EQ(view.lastMessage(),
              "Move Line Up would cross a line the filter hides — clear the filter first");
    // The selection runs from "a" to "c" across the hidden "b", so there is no single visible
    // block to duplicate.
    select(0, 5);
    lw::duplicateLine(*frame);
    EXPECT_EQ(view.lastMessage(),
              "Duplicate Line needs one contiguous block — the selection spans lines the filter "
              "hides. Select within one visible block, or clear the filter.");
    view.filter("1011");
    // The caret is on the hidden line itself, which leaves nothing to delete.
    select(2, 2);
    lw::deleteLine(*frame);
    EXPECT_EQ(view.lastMessage(),
              "Nothing visible to delete line — the filter hides every line in the selection");
    EXPECT_EQ(content(), "a\nb\nc\nd\n");
    // "c" and "d" are both visible and adjacent, so the filter does not stand in the way of this
    // move.
    select(4, 4);
    lw::moveLineDown(*frame);
    EXPECT_EQ(content(), "a\nb\nd\nc\n") << "visible neighbours move";
}

TEST_F(LineWorkersTest, MovesCarryBookmarksThroughUndoAndRedo) {
    open("a\r\nb\r\nc\r\nd\r\n");
    auto& marks = doc->bookmarkStore();
    // Bookmark lines count from zero.
    marks.toggle(2);  // "c"
    marks.setNote("note on c", 2, false);
    select(6, 6);
    lw::moveLineUp(*frame);
    EXPECT_EQ(content(), "a\r\nc\r\nb\r\nd\r\n");
    EXPECT_EQ(marks.lines(), std::vector<int64_t>{1});
    EXPECT_EQ(marks.notes().at(1), "note on c");
    select(3, 3);
    lw::moveLineDown(*frame);
    lw::moveLineDown(*frame);
    EXPECT_EQ(content(), "a\r\nb\r\nd\r\nc\r\n");
    EXPECT_EQ(marks.lines(), std::vector<int64_t>{3});

    // The states after each undo, newest move first. The bookmark goes back from 3 through 2 and 1
    // to 2, in step with the text.
    const std::vector<std::pair<std::string, int64_t>> undone = {
        {"a\r\nb\r\nc\r\nd\r\n", 2}, {"a\r\nc\r\nb\r\nd\r\n", 1}, {"a\r\nb\r\nc\r\nd\r\n", 2}};
    for (const auto& [text, line] : undone) {
        ASSERT_TRUE(doc->history().undoBatch());
        EXPECT_EQ(content(), text);
        EXPECT_EQ(marks.lines(), std::vector<int64_t>{line});
    }
    // Redo repeats the first of the three moves, and the note has to travel with its bookmark
    // again.
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_EQ(content(), "a\r\nc\r\nb\r\nd\r\n");
    EXPECT_EQ(marks.lines(), std::vector<int64_t>{1});
    EXPECT_EQ(marks.notes().at(1), "note on c");
}

TEST_F(LineWorkersTest, RefusedMoveLeavesAnOlderBatchAlone) {
    open("a\nb\nc\n");
    auto& marks = doc->bookmarkStore();
    select(2, 2);
    lw::moveLineUp(*frame);  // no bookmarks yet: the batch carries no lists
    EXPECT_EQ(content(), "b\na\nc\n");
    // Set after the first move, so that batch knows nothing of this bookmark.
    marks.toggle(2);
    doc->beginSave();
    select(4, 4);
    lw::moveLineUp(*frame);
    doc->endSave();
    EXPECT_EQ(marks.lines(), std::vector<int64_t>{2});
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), "a\nb\nc\n");
    EXPECT_EQ(marks.lines(), std::vector<int64_t>{2})
        << "the older batch got no bookmark lists of the refused move";
}

TEST_F(LineWorkersTest, SelectNextOccurrence) {
    open("x x x\n");
    // Each result the view is told to return is paired with its message. The first two are silent
    // and scroll once; the other two explain themselves and leave the scroll position alone.
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {1, ""},
        {2, "No further occurrences"},
        {3, "No match within the next 67.1 MB — use Find for a whole-file pass"},
    };
    for (const auto& [result, message] : cases) {
        view.messages.clear();
        view.scrolls = 0;
        view.nextOccurrenceResult = result;
        lw::selectNextOccurrence(*frame);
        EXPECT_EQ(view.lastMessage(), message);
        EXPECT_EQ(view.scrolls, result <= 1 ? 1 : 0);
    }
}

TEST_F(LineWorkersTest, NarrowAndWiden) {
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(100 - i) + "\n";
    open(text);
    // Takes a line number from 1, as the messages do, and turns it into the index from 0 that
    // lineStart expects.
    auto start = [&](int line) { return *doc->snapshot().lines().lineStart(line - 1); };

    select(start(10) + 2, start(20) + 3);
    lw::narrow(*frame);
    EXPECT_EQ(view.lastMessage(), "Narrowed to lines 10–20 — Text ▸ Widen restores");
    // The ends are given in reverse order, which must not matter. Narrowing again also replaces
    // the earlier range instead of being refused.
    select(start(20), start(10) + 1);
    lw::narrow(*frame);
    EXPECT_EQ(view.lastMessage(), "Narrowed to lines 10–19 — Text ▸ Widen restores")
        << "a selection ending at a line start leaves that line out";

    // A whole-document sort works on the narrowed lines only.
    select(0, 0);
    frame->transformTargetLines("Sort Lines", false, false, false, [](TextOperations::Lines l) {
        return TextOperations::sortLines(std::move(l), TextOperations::LineSortMode::ascending,
                                         "C");
    });
    settle();
    const std::string after = content();
    EXPECT_EQ(after.substr(0, start(10)), text.substr(0, start(10)));
    EXPECT_EQ(after.substr(start(20)), text.substr(start(20)));
    EXPECT_TRUE(after.substr(start(10), start(20) - start(10)).starts_with("line 81\nline 82\n"));

    // Only a caret is left, so there is nothing to narrow to. The existing narrowing survives
    // this, as the widen that follows still finds one.
    lw::narrow(*frame);
    EXPECT_EQ(view.lastMessage(), "Select the lines to narrow to first");
    lw::widen(*frame);
    EXPECT_EQ(view.lastMessage(), "Widened — full document restored");
    EXPECT_FALSE(view.bits);
    lw::widen(*frame);
    EXPECT_EQ(view.lastMessage(), "Not narrowed");
}

}  // namespace
}  // namespace tavrin::textcommands
