// The window's line commands on real documents: jumping to a line, change
// navigation and revert, select all occurrences, bookmarks, extracting and
// deleting lines.

#include <QAbstractScrollArea>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "WindowTestSupport.h"
#include "document/ChangeRegion.h"
#include "editor/ui/EditorView.h"
#include "findui/FilterController.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MessageSeverity.h"
#include "render/ui/QtConversions.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "search/FilterEngine.h"
#include "storage/LineVisibilityBitset.h"
#include "storage/PieceList.h"
#include "window/LineRanges.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowLineCommands.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using storage::Selection;
using window::EditorWindowController;

// Runs the window's line commands on real files and checks what they leave behind: the status
// line, the selection, the bytes, the bookmarks and the exported files. A test opens a document,
// queues the dialog answers the command will need, calls the command and then reads the result.
// Commands that scan or export in the background need the main loop to run before their result can
// be read. The tests of a half-built index hold the worker pool before the window is made, act,
// release the pool and wait for the index.
class WindowLinesTest : public WindowTest {
protected:
    static std::string numbered(int count, const std::string& prefix = "line ") {
        std::string text;
        for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + "\n";
        return text;
    }
    static Selection selection(EditorWindowController& w) { return w.editorView().selection(); }
    static std::vector<int64_t> bookmarks(EditorWindowController& w) {
        return w.tavrinDocument()->bookmarkStore().lines();
    }
    // The result is dereferenced without a check, so `line` must be one the index already holds.
    // While the pool is held, only lines counted so far may be asked for.
    static uint64_t lineStart(EditorWindowController& w, int64_t line) {
        return *w.tavrinDocument()->snapshot().lines().lineStart(line);
    }
    // Anchor and head are the same offset, so this leaves a bare caret and drops whatever range
    // was selected.
    static void caretAtLine(EditorWindowController& w, int64_t line) {
        const uint64_t at = lineStart(w, line);
        w.editorView().setSelection({at, at});
    }
    // Runs the main loop until the status line says `text`.
    void waitForLabel(EditorWindowController& w, const std::string& text) {
        // The whole text has to match, so a progress message on the way does not end the wait. A
        // failed ASSERT here returns from this helper only; the calling test goes on with its next
        // line.
        ASSERT_TRUE(loop().runUntil([&] { return label(w) == text; })) << label(w);
    }
    // `checks` follows the order of the dialog's check boxes: regular expression, match case and,
    // for the deletion, keep only the matching lines. Button 0 confirms and 1 cancels. The answer
    // is queued, so this has to come before the command that opens the dialog.
    void answerPattern(const std::string& pattern, std::vector<bool> checks, int button = 0) {
        dialogs->fieldAnswers.push_back({button, pattern, std::move(checks)});
    }
};

// ---- What the messages say, by their colour ----

// The kind of news the status line shows now, read from its colour: the
// bar's text colour is news, an orange a warning, a red an error.
platform::MessageSeverity shownSeverity(window::EditorWindowController& controller) {
    // The comparison with the palette has to come before the hue test. Black, white and grey have
    // no hue and `hsvHue` gives -1 for them, which would fall through to error.
    const QColor color = controller.statusBar()->labelColor();
    if (color == controller.statusBar()->palette().color(QPalette::WindowText))
        return platform::MessageSeverity::neutral;
    // Hues are degrees from 0 to 359. Pure red is 0 and so below the orange band of 20 to 45; a
    // bluish red near 350 lies above it and counts as an error as well.
    const int hue = color.hsvHue();
    return hue >= 20 && hue <= 45 ? platform::MessageSeverity::warning
                                  : platform::MessageSeverity::error;
}

// Results and news of the window's commands are drawn in the text colour;
// a command that could not do what was asked warns, one that failed says
// so in red.
TEST_F(WindowLinesTest, MessagesAreColouredByWhatTheySay) {
    using platform::MessageSeverity;
    // The cases share this one window and run in table order, so each starts from the selection,
    // filter and bookmarks the one before it left. The ERROR lines are 1 and 3, counted from zero.
    auto& w = open("kinds.log", "start\nERROR one\nok two\nERROR three\nend\n");
    const struct {
        const char* name;
        std::function<void()> act;
        std::string message;
        MessageSeverity severity;
    } cases[] = {
        {"a jump past the end", [&] { w.lineCommands().jumpToLine(4999); },
         "Line 5000 doesn't exist \u2014 jumped to last line", MessageSeverity::warning},
        {"a jump into the filtered-out lines",
         [&] {
             w.filter().controller().showOnly({{1, 1}, {3, 3}}, true);
             w.lineCommands().jumpToLine(2);
         },
         "Line 3 is hidden by the filter \u2014 filter suspended", MessageSeverity::neutral},
        {"bookmarks of matching lines",
         [&] {
             answerPattern("ERROR", {false, true});
             w.lineCommands().bookmarkLinesMatching();
         },
         "Bookmarked 2 matching lines", MessageSeverity::neutral},
        {"an invalid pattern",
         [&] {
             // Regular expression is ticked here, since the unclosed bracket is an error only when
             // the text is compiled as a pattern.
             answerPattern("(unclosed", {true, false});
             w.lineCommands().bookmarkLinesMatching();
         },
         "Invalid regex: ", MessageSeverity::error},
        {"no selection to select occurrences of",
         [&] {
             // An empty selection gives the command nothing to look for. It is set explicitly
             // because the earlier jumps leave a line selected.
             w.editorView().setSelection({0, 0});
             w.lineCommands().selectAllOccurrences();
         },
         "Select some text first (single line)", MessageSeverity::warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        // Commands that finish at once pass this wait straight away, as their label is already the
        // final one. The bookmark scans stay in it until the progress text is replaced.
        ASSERT_TRUE(
            loop().runUntil([&] { return label(w) != "Scanning for matching lines\u2026"; }));
        // Only the start is compared, because an invalid pattern's message goes on with the
        // details of the error.
        EXPECT_TRUE(label(w).starts_with(c.message)) << label(w);
        EXPECT_EQ(shownSeverity(w), c.severity) << label(w);
    }
}

// ---- Jump to a line ----

TEST_F(WindowLinesTest, JumpSelectsTheLineWithoutItsBreakAndClampsPastTheEnd) {
    const struct {
        const char* name;
        std::string text;
        int64_t line;
        Selection expected;
        std::string message;
    } cases[] = {
        {"lf", "one\nabc\nthree\n", 1, {4, 7}, ""},
        {"crlf", "one\r\nabc\r\nthree\r\n", 1, {5, 8}, ""},
        {"cr", "one\rabc\rthree\r", 1, {4, 7}, ""},
        {"no final break", "one\nabc", 1, {4, 7}, ""},
        {"empty line", "one\n\nthree\n", 1, {4, 4}, ""},
        {"negative", "one\nabc\n", -4, {0, 3}, ""},
        {"past the end",
         "one\nabc\nlast\n",
         4999,
         {8, 12},
         "Line 5000 doesn't exist \u2014 jumped to last line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& w = open(std::string(c.name) + ".txt", c.text);
        w.lineCommands().jumpToLine(c.line);
        EXPECT_EQ(selection(w), c.expected);
        // A jump that lands where it was asked to go has no message of its own, so the label may
        // hold other status text. Only the "Line " opening of the jump's own messages is ruled
        // out.
        if (c.message.empty())
            EXPECT_FALSE(label(w).starts_with("Line ")) << label(w);
        else
            EXPECT_EQ(label(w), c.message);
    }
}

// No fold is closed in this text. The test checks that the jump calls the reveal hook with the
// zero-based line, and then where the view comes to rest when the jump goes down and when it goes
// back up.
TEST_F(WindowLinesTest, JumpOpensAFoldAndShowsThreeLinesOfContext) {
    auto& w = open("long.txt", numbered(2000));
    std::vector<int64_t> revealed;
    w.lineCommands().onRevealLineInsideFold = [&](int64_t line) { revealed.push_back(line); };
    w.lineCommands().jumpToLine(1000);
    EXPECT_EQ(revealed, std::vector<int64_t>{1000});
    EXPECT_EQ(selection(w).anchor, lineStart(w, 1000));
    auto* view = w.editorView().editorView();
    const double lineHeight = w.editorView().renderer().lineHeight;
    const auto visible = view->pane()->visibleDocRect();
    const auto caret = view->interaction().caretRect(lineStart(w, 1000));
    ASSERT_TRUE(caret);
    // The caret's row must have three whole rows above it, and the next check asks for three
    // below. The half pixel allows for the scroll origin being a whole number while row positions
    // are fractions.
    EXPECT_LE(visible.y, caret->y - 3 * lineHeight + 0.5);
    EXPECT_GE(visible.y + visible.height, caret->y + caret->height + 3 * lineHeight - 0.5);
    // Going back up puts the line three lines below the top.
    w.lineCommands().jumpToLine(10);
    const auto back = view->pane()->visibleDocRect();
    const auto top = view->interaction().caretRect(lineStart(w, 10));
    EXPECT_NEAR(back.y, top->y - 3 * lineHeight, 1.0);
}

TEST_F(WindowLinesTest, JumpToAFilteredOutLineSuspendsTheFilter) {
    auto& w = open("filtered.log", "start\nERROR one\nok two\nERROR three\nend\n");
    auto& filter = w.filter().controller();
    // The filter is applied directly, without the filter bar or a search. The assertion on the
    // projection makes sure lines really are hidden before the jump; otherwise an ordinary jump
    // would be tested.
    filter.showOnly({{1, 1}, {3, 3}}, true);
    ASSERT_TRUE(w.editorView().renderer().filterProjection);
    w.lineCommands().jumpToLine(2);
    EXPECT_EQ(label(w), "Line 3 is hidden by the filter \u2014 filter suspended");
    EXPECT_FALSE(w.editorView().renderer().filterProjection);
    EXPECT_EQ(selection(w), (Selection{lineStart(w, 2), lineStart(w, 2) + 6}));
}

TEST_F(WindowLinesTest, BookmarkRowsOfPlainTextAndLogLines) {
    const std::string longLine = "  " + std::string(250, 'x') + "\n";
    auto& plain = open("notes.txt", "  first line  \n" + longLine);
    // A plain text line has neither level nor time, and its preview loses the blanks at both ends.
    EXPECT_EQ(plain.lineCommands().bookmarkInfo(0), (window::WindowLineCommands::BookmarkInfoRow{
                                                        std::nullopt, std::nullopt, "first line"}));
    // The preview is cut before it is trimmed: the first 200 characters hold the two leading
    // blanks and 198 x's. Trimming first would give 200 x's.
    EXPECT_EQ(plain.lineCommands().bookmarkInfo(1).preview, std::string(198, 'x'));
    // The file has only two lines. A bookmark beyond the end gives an empty row instead of a
    // failure.
    EXPECT_EQ(plain.lineCommands().bookmarkInfo(7), window::WindowLineCommands::BookmarkInfoRow{});

    auto& log = open("server.log",
                     "2024-03-07 14:05:09 WARN disk almost full\n"
                     "2024-03-07 14:05:10 INFO fine\n"
                     "    continuation\n");
    const auto warn = log.lineCommands().bookmarkInfo(0);
    EXPECT_EQ(warn.level, "Warn");
    ASSERT_TRUE(warn.time);
    // The last digit of the day is left open, so a time shown in a zone that moves it to the 6th
    // or the 8th of March still passes.
    EXPECT_TRUE(warn.time->starts_with("2024-03-0")) << *warn.time;
    EXPECT_EQ(warn.preview, "2024-03-07 14:05:09 WARN disk almost full");
    EXPECT_EQ(log.lineCommands().bookmarkInfo(1).level, "Info");
    // The third line has no time stamp of its own. It does not take over the one from the line
    // above, and its preview is trimmed like that of plain text.
    const auto continuation = log.lineCommands().bookmarkInfo(2);
    EXPECT_EQ(continuation.time, std::nullopt);
    EXPECT_EQ(continuation.preview, "continuation");
}

// ---- Changes ----

TEST_F(WindowLinesTest, NextAndPreviousChangeWrapAround) {
    auto& w = open("changes.txt", numbered(20));
    auto& doc = *w.tavrinDocument();
    w.lineCommands().nextChange();
    EXPECT_EQ(label(w), "No changes since the last save");
    // Three changes: typed text on lines 2 and 10, line 15 deleted.
    for (int64_t line : {15, 10, 2}) {
        const uint64_t at = lineStart(w, line);
        if (line == 15)
            doc.applyEdit({at, lineStart(w, 16)}, "", {at, at});
        else
            doc.applyEdit({at, at}, "new ", {at, at});
    }
    const auto regions = document::ChangeRegion::regions(doc.snapshot().pieces());
    ASSERT_EQ(regions.size(), 3u);
    const uint64_t end = doc.length();
    // The caret starts behind the last change, so the first step forward has to wrap round to
    // region 0. The steps then go to 1, back to 0, and from there backwards past the start to
    // region 2.
    w.editorView().setSelection({end, end});
    w.lineCommands().nextChange();
    EXPECT_EQ(selection(w).head, regions[0].docRange.lower);
    w.lineCommands().nextChange();
    EXPECT_EQ(selection(w).head, regions[1].docRange.lower);
    w.lineCommands().previousChange();  // standing on a start moves past it
    EXPECT_EQ(selection(w).head, regions[0].docRange.lower);
    w.lineCommands().previousChange();
    EXPECT_EQ(selection(w).head, regions[2].docRange.lower);
}

TEST_F(WindowLinesTest, RevertPutsBackTheFileBytesAndTheMarkStaysUntilSaved) {
    const std::string text = numbered(6);
    auto& w = open("revert.txt", text);
    auto& doc = *w.tavrinDocument();
    caretAtLine(w, 1);
    // Nothing has been edited yet, so the command finds no region at the caret and only says so.
    w.lineCommands().revertSelectedChange();
    EXPECT_EQ(label(w), "No change on this line");

    // Typed text in the middle of a line is removed exactly.
    const uint64_t typedAt = lineStart(w, 2) + 2;
    // The text lands between "li" and "ne 2", so the revert has to remove exactly five bytes and
    // join the two halves. The caret is then put inside the typed text, not at its edge.
    doc.applyEdit({typedAt, typedAt}, "TYPED", {typedAt, typedAt});
    w.editorView().setSelection({typedAt + 1, typedAt + 1});
    w.lineCommands().revertSelectedChange();
    EXPECT_EQ(label(w), "Change reverted \u2014 the marker clears on save");
    EXPECT_EQ(bytes(w), text);

    // A deleted line comes back from the caret at the next line's start.
    const uint64_t line4 = lineStart(w, 4);
    doc.applyEdit({line4, lineStart(w, 5)}, "", {line4, line4});
    caretAtLine(w, 4);
    w.lineCommands().revertSelectedChange();
    EXPECT_EQ(bytes(w), text);
    // The bytes came back as typed text: the line keeps its mark until saved.
    EXPECT_TRUE(w.lineCommands().changeRegion(lineStart(w, 4)).has_value());
    // The deleted last line comes back from the (new) last line.
    const uint64_t last = lineStart(w, 5);
    doc.applyEdit({last, doc.length()}, "", {last, last});
    w.editorView().setSelection({last - 1, last - 1});
    w.lineCommands().revertSelectedChange();
    EXPECT_EQ(bytes(w), text);

    // It is one undoable edit.
    w.editorView().undo();
    // One undo takes back the last revert as a whole, which leaves the text with its last line
    // deleted: five lines instead of six.
    EXPECT_EQ(bytes(w), numbered(5));
}

TEST_F(WindowLinesTest, RevertRefusesReadOnlyAndUnreadableSourceBytes) {
    auto& readOnly = open("ro.txt", "one\ntwo\n", LargeFileOpenMode::readOnlyInspect());
    // The document has no changes either, so the message shows that the read-only check comes
    // before the search for a change.
    readOnly.lineCommands().revertSelectedChange();
    EXPECT_EQ(label(readOnly), "Read-only document \u2014 nothing to revert");

    // A deleted line whose bytes were cut from the file on disk meanwhile:
    // the revert must not put back nothing and call it done.
    const std::string text = "keep\n" + std::string(100'000, 'x') + "\nend\n";
    auto& w = open("cut.txt", text);
    auto& doc = *w.tavrinDocument();
    const uint64_t from = lineStart(w, 1);
    const uint64_t to = lineStart(w, 2);
    doc.applyEdit({from, to}, "", {from, from});
    // Only "keep\n" is left on disk. The deleted line's bytes, 5 to 100,006, lie beyond the new
    // end of the file, and those are the bytes the revert would have to read.
    fs::resize_file(dir / "cut.txt", 5);
    caretAtLine(w, 1);
    w.lineCommands().revertSelectedChange();
    EXPECT_EQ(label(w), "Can't revert \u2014 the file's original bytes are no longer readable");
    // The document stays as the deletion left it: 100,010 bytes less 100,001, which is the 9 bytes
    // of "keep\nend\n".
    EXPECT_EQ(doc.length(), text.size() - (to - from));
}

TEST_F(WindowLinesTest, MovedFileTextIsToldApartFromTypedText) {
    // Nothing in the editor moves the file's own pieces today; a snapshot
    // with the second line's original bytes placed before the first shows
    // what a move looks like: an edited region without a source range over
    // original bytes. Typed text at the file's start has the same shape over
    // appended bytes and stays revertible.
    auto& w = open("moved.txt", "AAAA\nBBBB\n");
    auto moved = w.tavrinDocument()->snapshot().pieces();
    // Only the copy in `moved` gets the new list; the document keeps its own pieces, and the edit
    // further down relies on that. Each piece gives an offset and a length in the file, so the
    // text reads "BBBB\nAAAA\n".
    moved.list = storage::PieceList::make(std::vector<storage::Piece>{
        {storage::PieceSource::original, 5, 5}, {storage::PieceSource::original, 0, 5}});
    const auto movedRegions = document::ChangeRegion::regions(moved);
    // Read in document order, bytes 5 to 10 come first, so the file's first five bytes look
    // deleted in front of them. The same five bytes then turn up behind, out of order, and form
    // the second region.
    ASSERT_EQ(movedRegions.size(), 2u);
    EXPECT_FALSE(window::isMovedContent(movedRegions[0], moved));  // the deleted first line
    EXPECT_TRUE(window::isMovedContent(movedRegions[1], moved));

    w.tavrinDocument()->applyEdit({0, 0}, "typed", {0, 0});
    const auto typed = w.tavrinDocument()->snapshot().pieces();
    const auto typedRegions = document::ChangeRegion::regions(typed);
    ASSERT_EQ(typedRegions.size(), 1u);
    // This region has no source range either. What tells it apart is that its bytes come from the
    // append buffer and not from the file, so it must not be taken for a move.
    EXPECT_FALSE(window::isMovedContent(typedRegions[0], typed));
}

// ---- Select all occurrences ----

TEST_F(WindowLinesTest, SelectAllOccurrencesIsLiteralCaseSensitiveAndKeepsTheUsersPrimary) {
    auto& w = open("occ.txt", "a.b aXb A.B\nx a.b\na.b\n");
    // The first line with its break is 12 bytes and "x " adds 2, so the second "a.b" is at 14 to
    // 17. The others are at 0 and 18.
    const uint64_t second = 14;
    w.editorView().setSelection({second, second + 3});
    w.lineCommands().selectAllOccurrences();
    EXPECT_EQ(label(w), "Finding occurrences\u2026");
    waitForLabel(w, "3 cursors \u2014 type to edit all, Esc to collapse");
    const auto& interaction = w.editorView().editorView()->interaction();
    // The primary selection stays on the occurrence the user chose. Taking the first hit in the
    // file instead would give 0 to 3 and move the user away.
    EXPECT_EQ(interaction.selection, (Selection{14, 17}));
    const auto all = interaction.allSelections();
    ASSERT_EQ(all.size(), 3u);

    // Neither "aXb" nor "A.B" is an occurrence of "a.b", and the other way round.
    for (const Selection other : {Selection{4, 7}, Selection{8, 11}}) {
        w.editorView().setSelection(other);
        w.lineCommands().selectAllOccurrences();
        waitForLabel(w, "1 cursors \u2014 type to edit all, Esc to collapse");
        EXPECT_EQ(w.editorView().editorView()->interaction().selection, other);
        // Both rounds wait for the same text. Without clearing it, the second wait could be met by
        // the message of the first.
        w.statusBar()->clearMessage();
    }
}

TEST_F(WindowLinesTest, SelectAllOccurrencesRefusesEmptyLongAndMultiLineSelections) {
    // The two short lines take 6 bytes, so the first long line starts at offset 6. The cases are
    // an empty selection, one across the line break at offset 2, one of 1,025 bytes and one of
    // 1,024, which is the longest accepted.
    const std::string longLine = std::string(1025, 'q') + "\n";
    auto& w = open("sel.txt", "ab\ncd\n" + longLine + longLine);
    const struct {
        Selection selection;
        bool refused;
    } cases[] = {{{1, 1}, true}, {{1, 4}, true}, {{6, 6 + 1025}, true}, {{6, 6 + 1024}, false}};
    for (const auto& c : cases) {
        w.editorView().setSelection(c.selection);
        w.lineCommands().selectAllOccurrences();
        EXPECT_EQ(label(w) == "Select some text first (single line)", c.refused)
            << c.selection.anchor << ".." << c.selection.head;
    }
    // This waits for the last case, the only one that started a search. Each line of 1,025 q's
    // holds one occurrence of 1,024, since occurrences do not overlap; counting overlapping ones
    // would give two on each line.
    waitForLabel(w, "2 cursors \u2014 type to edit all, Esc to collapse");
}

TEST_F(WindowLinesTest, SelectAllOccurrencesAsksAboveTheCursorCap) {
    auto& w = open("many.txt", numbered(1001, "hit "));
    auto& interaction = w.editorView().editorView()->interaction();
    // The user's occurrence is the very last of 1,001, so it is the one that drops out when the
    // first 1,000 are taken.
    const uint64_t last = lineStart(w, 1000);
    w.editorView().setSelection({last, last + 3});
    // The answer is queued before the command, because the alert opens from the background search
    // once the count is known.
    dialogs->answers.push_back(1);  // Cancel
    w.lineCommands().selectAllOccurrences();
    ASSERT_TRUE(loop().runUntil([&] { return !dialogs->alerts.empty(); }));
    const auto& alert = dialogs->alerts.back();
    EXPECT_EQ(alert.message, "1,001 occurrences \u2014 above the 1,000-cursor cap");
    EXPECT_EQ(alert.informative,
              "Tavrin can select the first 1,000. For bulk changes across every occurrence, "
              "Replace All or a filter + Extract is the better tool.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Select First 1,000", "Cancel"}));
    // Cancelling leaves the user's single cursor as it was, and the checks below make sure that
    // the progress text does not stay behind in the status line.
    EXPECT_EQ(interaction.cursorCount(), 1);
    EXPECT_FALSE(w.statusBar()->bannerIsPersistent);
    EXPECT_FALSE(label(w).starts_with("Finding")) << label(w);

    // Confirmed: the first 1,000; the user's hit was cut off, so the first is primary.
    dialogs->answers.push_back(0);
    // The cancelled run did not touch the selection, so the same command can be given again
    // without selecting the word anew.
    w.lineCommands().selectAllOccurrences();
    waitForLabel(w, "1,000 cursors \u2014 type to edit all, Esc to collapse");
    EXPECT_EQ(interaction.cursorCount(), 1000);
    EXPECT_EQ(interaction.selection, (Selection{0, 3}));
}

TEST_F(WindowLinesTest, ExactlyTheCapNeedsNoAlert) {
    auto& w = open("cap.txt", numbered(1000, "hit "));
    const uint64_t at = lineStart(w, 500);
    w.editorView().setSelection({at, at + 3});
    w.lineCommands().selectAllOccurrences();
    waitForLabel(w, "1,000 cursors \u2014 type to edit all, Esc to collapse");
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(w.editorView().editorView()->interaction().selection, (Selection{at, at + 3}));
}

TEST_F(WindowLinesTest, BackgroundResultsAfterAnEditAreNotApplied) {
    auto& w = open("stale.txt", "word one\nword two\n");
    w.editorView().setSelection({0, 4});
    w.lineCommands().selectAllOccurrences();
    // The edit is made before the main loop runs again, so the search result arrives for a text
    // that no longer exists. Its offsets could be wrong by then, and the command drops them and
    // keeps one cursor.
    w.tavrinDocument()->applyEdit({9, 9}, "x", {9, 9});
    waitForLabel(w, "Select All Occurrences cancelled \u2014 document changed");
    EXPECT_EQ(w.editorView().editorView()->interaction().cursorCount(), 1);

    answerPattern("word", {false, false});
    w.lineCommands().bookmarkLinesMatching();
    // The same for line numbers: the scan was started on the text before this edit, so none of the
    // lines it found may be bookmarked.
    w.tavrinDocument()->applyEdit({0, 0}, "y", {0, 0});
    waitForLabel(w, "Bookmark Lines Matching cancelled \u2014 document changed");
    EXPECT_TRUE(bookmarks(w).empty());
}

// ---- Bookmarks ----

TEST_F(WindowLinesTest, ToggleNextPreviousAndClear) {
    auto& w = open("marks.txt", numbered(12));
    w.lineCommands().nextBookmark();
    EXPECT_EQ(label(w), "No bookmarks");
    caretAtLine(w, 3);
    w.lineCommands().toggleBookmark();
    EXPECT_EQ(label(w), "Bookmarked line 4");
    for (int64_t line : {7, 10}) {
        caretAtLine(w, line);
        w.lineCommands().toggleBookmark();
    }
    ASSERT_EQ(bookmarks(w), (std::vector<int64_t>{3, 7, 10}));
    // The bookmarks are on 3, 7 and 10. A step goes strictly past the caret's line, so from 7 it
    // goes on to 10 or back to 3. Beyond the last or first mark it wraps: from 10 and from 11 to
    // 3, and backwards from 0 and from 3 to 10.
    const struct {
        int64_t caret;
        bool next;
        int64_t expected;
    } moves[] = {{3, true, 7},   {7, true, 10},  {10, true, 3}, {11, true, 3},
                 {0, false, 10}, {3, false, 10}, {7, false, 3}, {8, false, 7}};
    for (const auto& m : moves) {
        caretAtLine(w, m.caret);
        m.next ? w.lineCommands().nextBookmark() : w.lineCommands().previousBookmark();
        // Only the anchor is compared. It is the start of the line whether the step leaves a caret
        // there or selects the line.
        EXPECT_EQ(selection(w).anchor, lineStart(w, m.expected)) << m.caret << " " << m.next;
    }
    caretAtLine(w, 7);
    w.lineCommands().toggleBookmark();
    EXPECT_EQ(label(w), "Removed bookmark on line 8");
    w.lineCommands().clearAllBookmarks();
    EXPECT_EQ(label(w), "Cleared 2 bookmarks");
    w.lineCommands().clearAllBookmarks();
    EXPECT_EQ(label(w), "No bookmarks");
    caretAtLine(w, 1);
    w.lineCommands().toggleBookmark();
    w.lineCommands().clearAllBookmarks();
    EXPECT_EQ(label(w), "Cleared 1 bookmark");
}

TEST_F(WindowLinesTest, BookmarkLinesMatchingAPattern) {
    auto& w = open("pattern.log", "ERROR one\nok\nerror two\nERROR-3\nfine\nERROR four\n");
    const struct {
        const char* pattern;
        bool regex;
        bool matchCase;
        std::vector<int64_t> lines;
        std::string message;
    } cases[] = {
        {"ERROR", false, true, {0, 3, 5}, "Bookmarked 3 matching lines"},
        {"error", false, false, {0, 2, 3, 5}, "Bookmarked 4 matching lines"},
        {"ERROR-\\d", true, true, {3}, "Bookmarked 1 matching line"},
        {"ERROR-\\d", false, true, {}, "No lines match \u201CERROR-\\d\u201D"},
        {"(unclosed", true, false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Bookmarking adds to what is there, so the marks of the case before would otherwise show
        // up in the comparison of lines.
        w.tavrinDocument()->bookmarkStore().removeAll();
        answerPattern(c.pattern, {c.regex, c.matchCase});
        w.lineCommands().bookmarkLinesMatching();
        EXPECT_EQ(dialogs->alerts.back().message, "Bookmark Lines Matching");
        EXPECT_EQ(dialogs->alerts.back().checkBoxes,
                  (std::vector<std::string>{"Regular expression", "Match case"}));
        ASSERT_TRUE(
            loop().runUntil([&] { return label(w) != "Scanning for matching lines\u2026"; }));
        // An empty expected message stands for the invalid pattern, whose text goes on with
        // details that are not compared.
        if (c.message.empty())
            EXPECT_TRUE(label(w).starts_with("Invalid regex: ")) << label(w);
        else
            EXPECT_EQ(label(w), c.message);
        EXPECT_EQ(bookmarks(w), c.lines);
    }
    // Lines bookmarked already still count.
    answerPattern("ERROR", {false, true});
    w.lineCommands().bookmarkLinesMatching();
    waitForLabel(w, "Bookmarked 3 matching lines");
    answerPattern("ERROR", {false, true});
    // The second run finds the three lines already marked. The message counts the lines that
    // match, not the marks that are new, so it still says 3, and no mark is doubled or removed.
    w.lineCommands().bookmarkLinesMatching();
    waitForLabel(w, "Bookmarked 3 matching lines");
    EXPECT_EQ(bookmarks(w), (std::vector<int64_t>{0, 3, 5}));
    // Cancel and an empty pattern do nothing.
    answerPattern("fine", {false, false}, 1);
    w.lineCommands().bookmarkLinesMatching();
    answerPattern("", {false, false});
    w.lineCommands().bookmarkLinesMatching();
    loop().runPending();
    EXPECT_EQ(bookmarks(w), (std::vector<int64_t>{0, 3, 5}));
}

TEST_F(WindowLinesTest, BulkBookmarksStopAtTenThousand) {
    auto& w = open("bulk.txt", numbered(25'000, "x"));
    answerPattern("x", {false, false});
    w.lineCommands().bookmarkLinesMatching();
    waitForLabel(w, "Bookmarked first 10,000 of 25,000 matching lines");
    EXPECT_EQ(bookmarks(w).size(), 10'000u);
    EXPECT_EQ(bookmarks(w).back(), 9'999);

    // No filter is active yet. That is reported, and does not count as a filter that shows the
    // whole document.
    w.lineCommands().bookmarkAllFiltered();
    EXPECT_EQ(label(w), "No filtered lines to bookmark");
    w.filter().controller().showOnly({{20'000, 20'004}}, true);
    w.lineCommands().bookmarkAllFiltered();
    EXPECT_EQ(label(w), "Bookmarked 5 filtered lines");
    // Five lines are added to the 10,000 already there. The limit above is on what one scan adds,
    // not on how many bookmarks the store can hold.
    EXPECT_EQ(bookmarks(w).size(), 10'005u);
}

TEST_F(WindowLinesTest, RestoreAndReanchorReports) {
    // One summary is changed step by step and its fields carry over. By the last call it has one
    // anchored line, 3 discarded and 2 repositioned.
    auto& w = open("reports.txt", numbered(5));
    lognav::BookmarkRestoreSummary summary;
    summary.anchoredLines = {1, 2};
    w.lineCommands().reportBookmarksRestored(summary);
    EXPECT_EQ(label(w), "Restored 2 bookmarks");
    // No summary means there was nothing to restore, so the label has to keep the message it had.
    w.lineCommands().reportBookmarksRestored(std::nullopt);
    EXPECT_EQ(label(w), "Restored 2 bookmarks");
    summary.anchoredLines = {1};
    w.lineCommands().reportBookmarksReanchored(summary);
    EXPECT_EQ(label(w), "1 bookmark re-anchored after Catch Up");
    summary.discardedCount = 3;
    // Lost bookmarks make the banner persistent, so this news does not go away by itself.
    w.lineCommands().reportBookmarksReanchored(summary);
    EXPECT_EQ(label(w), "1 bookmark re-anchored; 3 fell outside the caught-up window");
    EXPECT_TRUE(w.statusBar()->bannerIsPersistent);
    summary.repositionedCount = 2;
    w.lineCommands().reportBookmarksRestored(summary);
    EXPECT_EQ(label(w), *lognav::BookmarkSidecar::restoreMessage(2, 0, 3));
}

// ---- Extract ----

TEST_F(WindowLinesTest, ExtractBookmarkedLinesCopiesRunsInOrder) {
    std::vector<std::pair<fs::path, std::string>> opened;
    host->onOpenExport = [&](const fs::path& path, const std::string& title,
                             const document::LargeFileOpenMode&) {
        opened.emplace_back(path, title);
    };
    // The text has ten lines, 0 to 9, and the last one, "last", has no line break. The name has no
    // extension, which is why the export's ".txt" is checked below.
    auto& w = open("trace", numbered(9) + "last");
    w.lineCommands().extractBookmarkedLines();
    EXPECT_EQ(label(w), "No bookmarked lines");
    w.tavrinDocument()->bookmarkStore().setLines({4, 5, 9, 40}, true);
    w.lineCommands().extractBookmarkedLines();
    ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].second, "trace (bookmarked)");
    EXPECT_TRUE(opened[0].first.filename().string().starts_with("trace (bookmarked) "));
    EXPECT_EQ(opened[0].first.extension(), ".txt");
    EXPECT_EQ(readFile(opened[0].first), "line 4\nline 5\nlast");
    // A second extract in the same second gets a file of its own.
    w.lineCommands().extractBookmarkedLines();
    ASSERT_TRUE(loop().runUntil([&] { return opened.size() == 2; }));
    EXPECT_NE(opened[1].first, opened[0].first);
    // The first file is read again to make sure the second extract did not write over it.
    EXPECT_EQ(readFile(opened[0].first), "line 4\nline 5\nlast");
}

TEST_F(WindowLinesTest, LineCommandsWaitForTheIndex) {
    const fs::path path = dir / "building.txt";
    writeFile(path, numbered(20'000));  // more than the index's first synchronous step
    auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(document.has_value());
    // The pool is held before the window is made, so background indexing cannot go on until
    // `release`. In the other order the index might be complete already and the assertion below
    // would depend on timing.
    HeldPool held;
    EditorWindowController w(*document);
    ASSERT_FALSE(w.tavrinDocument()->snapshot().lines().isComplete);
    // With a bookmark in place, the extract cannot stop at its "No bookmarked lines" answer and
    // has to get as far as checking the index.
    w.tavrinDocument()->bookmarkStore().setLines({0}, true);
    const std::string message =
        "The line index is still being built \u2014 try again when it finishes";
    w.lineCommands().extractBookmarkedLines();
    EXPECT_EQ(label(w), message);
    w.statusBar()->clearMessage();
    w.lineCommands().deleteNonBookmarkedLines();
    EXPECT_EQ(label(w), message);
    // The deletion is refused before its confirmation is shown, so the user is not asked about
    // something that cannot be done yet.
    EXPECT_TRUE(dialogs->alerts.empty());
    held.release();
    w.closeWindow();
}

// Go To a line the index has not reached yet: the line exists, so the jump
// waits for the index rather than calling it missing; a line past the end
// is still reported once the index is complete.
TEST_F(WindowLinesTest, AJumpPastTheIndexedLinesWaitsForTheIndex) {
    for (const int64_t line : {int64_t{15'000}, int64_t{25'000}}) {
        SCOPED_TRACE(line);
        const fs::path path = dir / ("jump-" + std::to_string(line) + ".txt");
        writeFile(path, numbered(20'000));
        auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
        ASSERT_TRUE(document.has_value());
        HeldPool held;
        EditorWindowController w(*document);
        ASSERT_LT(w.tavrinDocument()->snapshot().lines().lineCount(), line);
        w.lineCommands().jumpToLine(line);
        EXPECT_EQ(label(w), "Line " + std::to_string(line + 1) +
                                " is not indexed yet \u2014 going there once it is");
        EXPECT_EQ(w.lineCommands().pendingJumpLine(), line);
        // The caret stays where it was while the jump is pending. It does not go to the last
        // counted line for the time being.
        EXPECT_EQ(selection(w), (Selection{0, 0}));
        held.release();
        waitForIndexOf(w);
        EXPECT_FALSE(w.lineCommands().pendingJumpLine());
        // Once the index is complete the jump is carried out like any other: 15,000 is reached as
        // asked, 25,000 is clamped to 19,999, the last line.
        const int64_t shown = std::min<int64_t>(line, 19'999);
        EXPECT_EQ(selection(w).anchor, lineStart(w, shown));
        if (line < 20'000)
            EXPECT_FALSE(label(w).starts_with("Line ")) << label(w);
        else
            EXPECT_EQ(label(w), "Line 25001 doesn't exist \u2014 jumped to last line");
        w.closeWindow();
    }
}

// A jump to the last line the index has reached while it builds (Go To a
// percentage past the lines indexed so far lands there) selects that line,
// up to its line break, not everything from it to the file's end: once the
// index has gone on, the rows below it are drawn unselected, as before the
// jump.
TEST_F(WindowLinesTest, AJumpToTheLastIndexedLineSelectsThatLineOnly) {
    const fs::path path = dir / "frontier.txt";
    writeFile(path, numbered(20'000));
    auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(document.has_value());
    HeldPool held;
    EditorWindowController w(*document);
    auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
    ASSERT_NE(pane, nullptr);
    pane->resize(600, 400);
    const auto counted = w.tavrinDocument()->snapshot().lines();
    ASSERT_FALSE(counted.isComplete);
    // `counted` is a snapshot and does not grow with the index, so `last` stays the last line
    // known at the time of the jump, even after the pool is released.
    const int64_t last = counted.lineCount() - 1;
    ASSERT_GT(last, 0);
    w.lineCommands().jumpToLine(last);
    const uint64_t start = lineStart(w, last);
    // The end is worked out from the known text of the line. The index cannot give it at this
    // point, as it has no start for the line after.
    const Selection lineOnly{start, start + ("line " + std::to_string(last)).size()};
    EXPECT_EQ(selection(w), lineOnly);
    held.release();
    waitForIndexOf(w);
    EXPECT_EQ(selection(w), lineOnly);
    // Under the text of the rows below the jumped-to line ("line " and the
    // first digits) the paper shows between the glyphs, not a selection's
    // tint: most of the pixels are the paper's.
    auto& renderer = w.editorView().renderer();
    const QImage frame = pane->viewport()->grab().toImage();
    const QRgb paper = render::toQColor(renderer.theme.background).rgb();
    const double height = renderer.lineHeight;
    const auto origin = static_cast<double>(pane->scrollOriginY());
    const int textLeft = static_cast<int>(renderer.gutterWidth(renderer.snapshots().lines)) + 4;
    const int textRight = textLeft + static_cast<int>(6 * renderer.digitWidth);
    int rowsChecked = 0;
    // The loop has no upper line number. It stops at the first row that does not fit into the
    // frame, which works because far more lines follow than the pane can show.
    for (int64_t line = last + 1;; ++line) {
        const int top = static_cast<int>(std::ceil(static_cast<double>(line) * height - origin));
        const int bottom =
            static_cast<int>(std::floor(static_cast<double>(line + 1) * height - origin)) - 1;
        if (bottom >= frame.height()) break;
        int pixels = 0, papers = 0;
        for (int y = top; y <= bottom; ++y) {
            for (int x = textLeft; x < textRight; ++x) {
                ++pixels;
                papers += frame.pixel(x, y) == paper ? 1 : 0;
            }
        }
        // A selection would tint the space between the glyphs as well and leave almost no pixel in
        // the paper's colour, so half is a threshold that either outcome stays well away from.
        EXPECT_GT(papers, pixels / 2) << "line " << line << ": " << papers << " of " << pixels;
        ++rowsChecked;
    }
    // Without this, a pane with no row below the jumped-to line would pass without a single pixel
    // having been compared.
    EXPECT_GT(rowsChecked, 0);
    w.closeWindow();
}

// Ctrl+End just after an open, while the lines are still being counted:
// the view goes to the file's end (not to the last line counted so far) and
// stays there as the count grows, with the caret on the last line once the
// index is complete.
TEST_F(WindowLinesTest, CtrlEndWhileTheIndexBuildsShowsTheFilesEnd) {
    const fs::path path = dir / "end-while-building.txt";
    writeFile(path, numbered(20'000));
    auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(document.has_value());
    HeldPool held;
    EditorWindowController w(*document);
    ASSERT_FALSE(w.tavrinDocument()->snapshot().lines().isComplete);
    auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
    ASSERT_NE(pane, nullptr);
    pane->resize(600, 400);
    QTest::keyClick(w.editorView().widget(), Qt::Key_End, Qt::ControlModifier);
    // The length of the text comes from its pieces and needs no line index, so the caret can be
    // put at the true end at once.
    const uint64_t end = w.tavrinDocument()->snapshot().pieces().totalLength;
    EXPECT_EQ(selection(w), (Selection{end, end}));
    EXPECT_EQ(pane->scrollOriginY(), pane->maximumOriginY());
    held.release();
    waitForIndexOf(w);
    // The maximum changes as more lines are counted, so being at the end before the release does
    // not prove it afterwards. The view has to have followed.
    EXPECT_EQ(pane->scrollOriginY(), pane->maximumOriginY());
    EXPECT_EQ(selection(w), (Selection{end, end}));
    w.closeWindow();
}

// Ctrl+End while the lines are still being counted paints the file's last
// lines at once (found from the file's end) rather than empty rows until
// the index reaches them, and the caret at the end.
TEST_F(WindowLinesTest, CtrlEndWhileTheIndexBuildsPaintsTheLastLines) {
    for (const bool endsWithBreak : {true, false}) {
        SCOPED_TRACE(endsWithBreak ? "final line break" : "no final line break");
        const fs::path path = dir / (endsWithBreak ? "end-painted.txt" : "end-painted-open.txt");
        std::string text = numbered(20'000);
        if (!endsWithBreak) text.pop_back();
        writeFile(path, text);
        auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
        ASSERT_TRUE(document.has_value());
        HeldPool held;
        EditorWindowController w(*document);
        ASSERT_FALSE(w.tavrinDocument()->snapshot().lines().isComplete);
        auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
        ASSERT_NE(pane, nullptr);
        pane->resize(600, 400);
        QTest::keyClick(w.editorView().widget(), Qt::Key_End, Qt::ControlModifier);
        ASSERT_FALSE(w.tavrinDocument()->snapshot().lines().isComplete);
        auto& renderer = w.editorView().renderer();
        // The caches are emptied first, so the texts read below can come only from the painting
        // that `grab` does now, not from an earlier one.
        renderer.invalidateLayoutCaches();
        const QImage frame = pane->viewport()->grab().toImage();
        // Every row in view holds its line: the last ones of the file.
        const auto texts = renderer.cachedChunkTexts();
        const int rows = static_cast<int>(pane->viewport()->height() / renderer.lineHeight);
        for (int k = 0; k < rows; ++k) {
            const QString line = QStringLiteral("line %1").arg(19'999 - k);
            EXPECT_TRUE(std::find(texts.begin(), texts.end(), line) != texts.end())
                << line.toStdString();
        }
        // Text drawn down the whole pane: most pixel rows of the text area
        // (right of the gutter) hold ink, as the glyphs of every row do.
        const auto& lines = renderer.snapshots().lines;
        const int textLeft = static_cast<int>(renderer.gutterWidth(lines)) + 4;
        const QRgb background = render::toQColor(renderer.theme.background).rgb();
        int inked = 0;
        for (int y = 0; y < frame.height(); ++y) {
            bool ink = false;
            // One differing pixel is enough to count a pixel row as inked, so the scan stops
            // there. The limit of 120 pixels keeps to the start of the text, where each line has
            // glyphs.
            for (int x = textLeft; x < std::min(textLeft + 120, frame.width()) && !ink; ++x)
                ink = frame.pixel(x, y) != background;
            inked += ink ? 1 : 0;
        }
        // The gaps between lines and the space above and below the letters hold no ink, so far
        // from all pixel rows count. A third still cannot be reached by one or two painted lines
        // in a pane of this height.
        EXPECT_GT(inked, frame.height() / 3) << inked << " of " << frame.height();
        held.release();
        waitForIndexOf(w);
        EXPECT_EQ(pane->scrollOriginY(), pane->maximumOriginY());
        w.closeWindow();
    }
}

// Ctrl+End while the lines are still being counted, with word wrap on, or
// a filter, or neither: no row in view is left empty. Unfiltered, the rows
// are the file's last lines (found from its end): wrapped in rows of their
// own, tinted by their severity (with the gutter's stripe where the pane
// draws one), and a click on one puts the caret on it without moving the
// view. A filter shows the lines it found among those counted so far: its
// last matching ones.
TEST_F(WindowLinesTest, RowsAtTheEndWhileTheIndexBuildsShowTheirLines) {
    constexpr int kLines = 40'000;
    // Long lines (three to four wrap rows at the pane's width); every third
    // one an error.
    const auto lineText = [](int i) {
        std::string line = "line " + std::to_string(i) + (i % 3 == 0 ? " ERROR" : " INFO");
        for (int k = 0; k < 30; ++k)
            line += " w" + std::string(4, static_cast<char>('a' + (i + k) % 26));
        return line;
    };
    std::string text;
    std::vector<uint64_t> starts;
    for (int i = 0; i < kLines; ++i) {
        // Notes where each line starts, since the tests below compare byte offsets of lines the
        // index has not reached and cannot ask it for them.
        starts.push_back(text.size());
        text += lineText(i) + "\n";
    }
    const struct {
        const char* name;
        bool wrap;
        bool filter;
    } cases[] = {
        {"unwrapped", false, false},
        {"wrapped", true, false},
        {"filtered", false, true},
        {"filtered and wrapped", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string("tail ") + c.name + ".log");
        writeFile(path, text);
        auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
        ASSERT_TRUE(document.has_value());
        HeldPool held;
        EditorWindowController w(*document);
        auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
        ASSERT_NE(pane, nullptr);
        pane->resize(600, 400);
        auto& renderer = w.editorView().renderer();
        ASSERT_TRUE(renderer.syntaxLanguage() && renderer.syntaxLanguage()->isLog);
        const int64_t counted = w.tavrinDocument()->snapshot().lines().lineCount();
        // Far fewer lines are counted than the file has, so the rows at its end cannot come from
        // the index.
        ASSERT_LT(counted, kLines / 2);
        if (c.filter) {
            // The filter runs here and now (the pool is held), over the lines
            // counted so far.
            auto& filter = w.filter().controller();
            // The controller is given a runner that filters on the calling thread and hands over
            // the result before it returns. A search sent to the held pool would not finish before
            // the release.
            filter.runner = [](std::shared_ptr<const search::FilterDocument> doc,
                               const search::FilterOptions& options, int64_t generation,
                               std::shared_ptr<platform::CancellationToken> cancellation,
                               search::FilterEngine::FilterProgress,
                               std::function<void(search::FilterOutcome)> completion) {
                completion(search::FilterEngine::filter(*doc, options, generation, cancellation));
            };
            search::FilterOptions options;
            options.conditions.push_back({});
            options.conditions.back().query = "ERROR";
            filter.scheduleFilter(options);
            // Carries the scheduled filter out now. The projection is checked on the next line,
            // without the main loop having run in between.
            filter.refresh();
            ASSERT_TRUE(renderer.filterProjection);
        }
        if (c.wrap) w.setWordWrap(true);
        ASSERT_EQ(renderer.isWrapping(), c.wrap);
        QTest::keyClick(w.editorView().widget(), Qt::Key_End, Qt::ControlModifier);
        ASSERT_FALSE(w.tavrinDocument()->snapshot().lines().isComplete);
        renderer.invalidateLayoutCaches();
        const QImage frame = pane->viewport()->grab().toImage();
        const auto snapshots = renderer.snapshots();
        const double lineHeight = renderer.lineHeight;
        // The rows wholly in view.
        const auto origin = static_cast<double>(pane->scrollOriginY());
        // Rows that are cut off at the top or bottom are left out. With rows 20 high, an origin of
        // 1,005 and a frame of 400, the first whole row is 51 and the end is floor(1,405 / 20) =
        // 70, which gives 19 rows, 51 to 69.
        const auto topRow = static_cast<int64_t>(std::ceil(origin / lineHeight));
        const int64_t rows =
            static_cast<int64_t>(std::floor((origin + frame.height()) / lineHeight)) - topRow;
        const int textLeft = static_cast<int>(renderer.gutterWidth(snapshots.lines)) + 4;
        const QRgb background = render::toQColor(renderer.theme.background).rgb();

        // The line each row shows, and its text as laid out for the rows.
        struct Shown {
            // The number the renderer uses for the row. For lines found from the file's end it
            // need not be the line's number in the file, which is why that is read from the text
            // further down.
            int64_t line;
            std::string text;
        };
        std::vector<Shown> shown;
        int64_t clickRow = -1;
        for (int64_t r = topRow; r < topRow + rows; ++r) {
            SCOPED_TRACE(r);
            const auto info = renderer.rowInfo(r);
            ASSERT_TRUE(info);
            QString laidOut;
            // Wrapped and unwrapped rows are laid out by different calls, but both give the text
            // of the whole line, so the comparison below is the same for the two.
            if (c.wrap) {
                const auto layout =
                    renderer.wrapLayout(info->line, snapshots.lines, snapshots.pieces);
                ASSERT_TRUE(layout);
                laidOut = layout->text();
            } else {
                const auto layout =
                    renderer.lineLayout(info->line, snapshots.lines, snapshots.pieces);
                ASSERT_TRUE(layout);
                laidOut = layout->text();
            }
            // The rows of a wrapped line follow each other and share its number, so each line is
            // entered once. The top line may have its first rows above the view; its text is
            // complete all the same.
            if (shown.empty() || shown.back().line != info->line)
                shown.push_back({info->line, laidOut.toStdString()});
            // Picks the first row that suits the click: on a line beyond the counted ones, on the
            // second row of a wrapped line, and at least three rows below the top, so that there
            // is a line above for the Up key.
            if (info->line >= counted && info->rowInLine == (c.wrap ? 1 : 0) && clickRow < 0 &&
                r > topRow + 2)
                clickRow = r;
            // Ink on the row, right of the gutter: pixels that differ from the
            // row's own background (its tint or current-line band: the colour
            // most of its pixels have).
            const int y0 = static_cast<int>(
                std::lround(static_cast<double>(r) * lineHeight - pane->scrollOriginY()));
            const int yMid = y0 + static_cast<int>(lineHeight / 2);
            std::map<QRgb, int> colours;
            // One pixel row is left out at the top and at the bottom, so that a neighbouring row's
            // tint does not enter the count when the row height is a fraction.
            for (int y = y0 + 1; y < y0 + static_cast<int>(lineHeight) - 1; ++y)
                for (int x = textLeft; x < frame.width(); ++x) ++colours[frame.pixel(x, y)];
            // The most frequent colour is taken as the background, as glyphs cover the smaller
            // part of a row. A fixed colour would not do here: on a tinted row each pixel differs
            // from the pane's background and would pass for ink.
            const QRgb rowBackground = std::ranges::max_element(colours, {}, [](const auto& e) {
                                           return e.second;
                                       })->first;
            int ink = 0;
            for (int y = y0 + 1; y < y0 + static_cast<int>(lineHeight) - 1; ++y)
                for (int x = textLeft; x < textLeft + 200; ++x)
                    ink += frame.pixel(x, y) != rowBackground ? 1 : 0;
            EXPECT_GT(ink, 20) << "an empty row";
            // Error lines are tinted, other lines are not (but for the
            // caret's, on the last line).
            const bool error = laidOut.contains(QStringLiteral(" ERROR"));
            if (error) {
                EXPECT_NE(rowBackground, background) << "no tint on an error line";
            } else if (!laidOut.startsWith(QStringLiteral("line %1 ").arg(kLines - 1))) {
                EXPECT_EQ(rowBackground, background) << "a tint on a line of no error";
            }
            if (error && !c.wrap) {
                // The gutter's severity stripe.
                EXPECT_NE(frame.pixel(1, yMid), frame.pixel(5, yMid)) << "no stripe";
            }
        }
        // The comparison below runs over `shown`, so a view with too few lines would make it say
        // little. Wrapped lines take three to four rows each, which is why the bound is as low as
        // four.
        ASSERT_GE(shown.size(), 4u);
        // The last rows hold the last lines: of the file, or the filter's
        // last matches among the lines counted.
        std::vector<int> expected;
        // Built from the end backwards until it is as long as `shown`. Unfiltered it is 39,999,
        // 39,998 and so on. With the filter it begins at the last counted line and keeps the
        // multiples of three: with 10,000 lines counted, 9,999, 9,996, 9,993.
        for (int i = c.filter ? static_cast<int>(counted) - 1 : kLines - 1;
             i >= 0 && expected.size() < shown.size(); --i) {
            if (!c.filter || i % 3 == 0) expected.push_back(i);
        }
        for (size_t k = 0; k < shown.size(); ++k) {
            // `shown` runs from top to bottom and `expected` from the end upwards, so one of them
            // has to be read backwards.
            const auto& row = shown[shown.size() - 1 - k];
            EXPECT_EQ(row.text, lineText(expected[k])) << k;
            if (!c.filter) {
                EXPECT_GE(row.line, counted) << k;
            }
        }
        if (!c.filter) {
            // A click on a line found from the end puts the caret on it; the
            // view stays.
            ASSERT_GE(clickRow, 0);
            const auto line = renderer.rowInfo(clickRow)->line;
            const auto it = std::find_if(shown.begin(), shown.end(),
                                         [&](const Shown& s) { return s.line == line; });
            // The number in the file is taken from the text itself: "line " is 5 characters, and
            // `stoi` stops at the blank behind the digits.
            const int fileLine = std::stoi(it->text.substr(5));
            const int64_t origin = pane->scrollOriginY();
            // The point is 40 pixels into the text and halfway down the row, in the viewport's
            // coordinates, so the scroll origin has to be taken off the row's position.
            const QPoint at(textLeft + 40,
                            static_cast<int>(static_cast<double>(clickRow) * lineHeight -
                                             static_cast<double>(origin) + lineHeight / 2));
            QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, at);
            const Selection caret = selection(w);
            EXPECT_TRUE(caret.isCaret());
            const uint64_t lineStart = starts[static_cast<size_t>(fileLine)];
            // Both bounds are strict: 40 pixels into the text is neither in front of the first
            // letter nor behind the last.
            EXPECT_GT(caret.head, lineStart);
            EXPECT_LT(caret.head, lineStart + lineText(fileLine).size());
            if (c.wrap) {
                EXPECT_GT(caret.head, lineStart + 40) << "not on the line's second row";
            }
            EXPECT_EQ(pane->scrollOriginY(), origin);
            // Up moves among those lines: onto the line above (wrapped: its
            // first row first).
            const auto onLine = [&](int fileLine) {
                // The end of the line counts as being on it, since a caret behind the last
                // character is still drawn on that line.
                const uint64_t head = selection(w).head;
                const uint64_t start = starts[static_cast<size_t>(fileLine)];
                return head >= start && head <= start + lineText(fileLine).size();
            };
            QTest::keyClick(w.editorView().widget(), Qt::Key_Up);
            if (c.wrap) {
                // The click went to the line's second row, so the first Up only reaches its first
                // row, near the start of the same line. It takes another Up to leave the line.
                EXPECT_TRUE(onLine(fileLine) && selection(w).head < lineStart + 40);
                QTest::keyClick(w.editorView().widget(), Qt::Key_Up);
            }
            EXPECT_TRUE(onLine(fileLine - 1)) << selection(w).head;
        }
        held.release();
        waitForIndexOf(w);
        w.closeWindow();
    }
}

// ---- Delete lines ----

TEST_F(WindowLinesTest, DeleteBookmarkedLinesInOneUndoStep) {
    const struct {
        std::vector<int64_t> marks;
        size_t ranges;
        std::string after;
    } cases[] = {
        {{3, 4, 5}, 1, "line 0\nline 1\nline 2\nline 6\nline 7\n"},
        {{3, 5}, 2, "line 0\nline 1\nline 2\nline 4\nline 6\nline 7\n"},
        {{7}, 1, "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto& w = open("del" + std::to_string(index++) + ".txt", numbered(8));
        w.tavrinDocument()->bookmarkStore().setLines(c.marks, true);
        dialogs->answers.push_back(0);
        w.lineCommands().deleteBookmarkedLines();
        EXPECT_EQ(dialogs->alerts.back().message, "Delete " + std::to_string(c.marks.size()) +
                                                      " bookmarked line" +
                                                      (c.marks.size() == 1 ? "?" : "s?"));
        EXPECT_EQ(bytes(w), c.after);
        EXPECT_TRUE(bookmarks(w).empty());
        EXPECT_EQ(label(w), "Deleted " + std::to_string(c.marks.size()) + " line" +
                                (c.marks.size() == 1 ? "" : "s") + " \u2014 Ctrl+Z undoes");
        const auto& top = w.tavrinDocument()->history().store().undoStack.back();
        EXPECT_EQ(top.description, "Delete Bookmarked Lines");
        // The ranges are parts of one entry on the undo stack. As entries of their own they would
        // need several undos, and the single one below would bring back only part of the text.
        EXPECT_EQ(top.batchSubEdits->size(), c.ranges);
        w.editorView().undo();
        EXPECT_EQ(bytes(w), numbered(8));
        // Undo has to bring back the bookmarks too, since deleting their lines removed them.
        EXPECT_EQ(bookmarks(w), c.marks);
    }
}

TEST_F(WindowLinesTest, DeleteNonBookmarkedLinesKeepsNotesAndUndoRestoresThem) {
    auto& w = open("notes.txt", numbered(40));
    auto& store = w.tavrinDocument()->bookmarkStore();
    store.setLines({10, 20, 30}, true);
    store.setNote("twenty", 20, false);
    dialogs->answers.push_back(0);
    w.lineCommands().deleteNonBookmarkedLines();
    EXPECT_EQ(dialogs->alerts.back().message, "Delete 37 non-bookmarked lines?");
    EXPECT_EQ(bytes(w), "line 10\nline 20\nline 30\n");
    EXPECT_EQ(bookmarks(w), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(store.notes(), (lognav::BookmarkStore::Notes{{1, "twenty"}}));
    EXPECT_EQ(selection(w), (Selection{0, 0}));
    w.editorView().undo();
    EXPECT_EQ(bytes(w), numbered(40));
    EXPECT_EQ(bookmarks(w), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(store.notes(), (lognav::BookmarkStore::Notes{{20, "twenty"}}));
    // Redo goes through the same renumbering again, so the bookmarks have to move from their
    // restored places back to 0, 1 and 2.
    w.editorView().redo();
    EXPECT_EQ(bytes(w), "line 10\nline 20\nline 30\n");
    EXPECT_EQ(bookmarks(w), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(WindowLinesTest, DeletionEdgesAndRefusals) {
    auto& w = open("edges.txt", "a\nb\nc");
    auto& store = w.tavrinDocument()->bookmarkStore();
    store.setLines({0, 1, 2}, true);
    w.lineCommands().deleteNonBookmarkedLines();
    EXPECT_EQ(label(w), "Nothing to delete");
    // The last line has no terminator: it goes up to the end, the line before
    // keeps its own.
    store.setLines({2}, true);
    dialogs->answers.push_back(0);
    w.lineCommands().deleteBookmarkedLines();
    EXPECT_EQ(bytes(w), "a\nb\n");
    // Cancel leaves everything.
    store.setLines({0}, true);
    dialogs->answers.push_back(1);
    w.lineCommands().deleteBookmarkedLines();
    EXPECT_EQ(bytes(w), "a\nb\n");
    // Edited while the confirmation was open.
    w.lineCommands().deleteBookmarkedLines();
    // No answer is queued this time, so the confirmation stays open and the document can be edited
    // behind it. `answer` then gives the late confirmation.
    ASSERT_EQ(dialogs->pending.size(), 1u);
    w.tavrinDocument()->applyEdit({0, 0}, "z", {0, 0});
    dialogs->answer(0);
    EXPECT_EQ(label(w),
              "The document was edited while the dialog was open. Run the command again.");
    // The typed "z" stays and no line goes. The deletion was worked out for the text before the
    // edit, whose offsets no longer fit.
    EXPECT_EQ(bytes(w), "za\nb\n");
    // All bookmarked: every line goes.
    store.setLines({0, 1}, true);
    // Deleting by bookmark may empty the document after a confirmation. Deleting by pattern
    // refuses the same outcome, as the next test but one shows.
    dialogs->answers.push_back(0);
    w.lineCommands().deleteBookmarkedLines();
    EXPECT_EQ(bytes(w), "");

    auto& readOnly = open("ro.txt", "x\n", LargeFileOpenMode::readOnlyInspect());
    for (auto command : {&window::WindowLineCommands::deleteBookmarkedLines,
                         &window::WindowLineCommands::deleteNonBookmarkedLines,
                         &window::WindowLineCommands::deleteLinesMatching}) {
        // All three commands give the same message, so it is cleared in between to make sure each
        // of them sets it.
        readOnly.statusBar()->clearMessage();
        (readOnly.lineCommands().*command)();
        EXPECT_EQ(label(readOnly), "Read-Only \u2014 cannot delete lines");
    }
}

TEST_F(WindowLinesTest, DeleteLinesMatchingAndKeepOnly) {
    const std::string text = "ERROR a\nok b\nERROR c\nok d\n";
    // "ERROR" matches two of the four lines, so deleting and keeping both remove two, but not the
    // same two. The anchored pattern matches each line: deleting would leave nothing and is
    // refused, keeping has nothing to delete.
    const struct {
        const char* pattern;
        bool keep;
        std::string message;
        std::string after;
        std::string description;
    } cases[] = {
        {"ERROR", false, "Deleted 2 lines \u2014 Ctrl+Z undoes", "ok b\nok d\n",
         "Delete Matching Lines"},
        {"ERROR", true, "Deleted 2 lines \u2014 Ctrl+Z undoes", "ERROR a\nERROR c\n",
         "Keep Only Matching Lines"},
        {"^(ERROR|ok)", false, "That would delete every line", text, ""},
        {"^(ERROR|ok)", true, "Nothing to delete", text, ""},
        {"zzz", false, "No lines match \u201Czzz\u201D", text, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.keep ? " keep" : ""));
        auto& w = open("match" + std::to_string(index++) + ".log", text);
        // Two dialogs follow one another and have separate queues: the pattern with its check
        // boxes takes this answer, the confirmation takes the one queued below.
        answerPattern(c.pattern, {true, true, c.keep});
        dialogs->answers.push_back(0);
        w.lineCommands().deleteLinesMatching();
        ASSERT_TRUE(loop().runUntil([&] { return label(w) == c.message; })) << label(w);
        EXPECT_EQ(bytes(w), c.after);
        if (!c.description.empty()) {
            EXPECT_EQ(
                dialogs->alerts.back().message,
                std::string("Delete 2 ") + (c.keep ? "non-matching" : "matching") + " lines?");
            EXPECT_EQ(w.tavrinDocument()->history().store().undoStack.back().description,
                      c.description);
            w.editorView().undo();
            EXPECT_EQ(bytes(w), text);
        }
    }
}

TEST_F(WindowLinesTest, AboveAThousandRangesTheKeptLinesAreStreamed) {
    std::vector<std::pair<fs::path, std::string>> opened;
    host->onOpenExport = [&](const fs::path& path, const std::string& title,
                             const document::LargeFileOpenMode&) {
        opened.emplace_back(path, title);
    };
    // 1,001 separate "drop" lines between kept ones.
    std::string text;
    std::string kept;
    for (int i = 0; i < 1001; ++i) {
        // A kept line stands between any two "drop" lines, so none of the deleted lines can be
        // joined and the count is 1,001 ranges, one more than is done in place.
        text += "keep " + std::to_string(i) + "\ndrop\n";
        kept += "keep " + std::to_string(i) + "\n";
    }
    auto& w = open("stream.log", text);
    answerPattern("drop", {false, true, false});
    dialogs->answers.push_back(0);
    w.lineCommands().deleteLinesMatching();
    ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
    const auto& offer = dialogs->alerts.back();
    EXPECT_EQ(offer.message, "Too many ranges for an in-place edit");
    EXPECT_EQ(offer.informative,
              "This deletion would touch 1,001 separate ranges. Tavrin can stream the remaining "
              "lines to a new document instead \u2014 the original file stays unchanged.");
    EXPECT_EQ(opened[0].second, "stream (kept)");
    EXPECT_EQ(readFile(opened[0].first), kept);
    // The export replaces the deletion and does not come on top of it, so the document keeps its
    // text.
    EXPECT_EQ(bytes(w), text);
    EXPECT_EQ(label(w), "Streamed " + platform::formatByteCount(kept.size()) + " to new document");

    // Bookmark commands stream through the extract: 1,000 ranges go in place.
    auto& marks = open("marks.log", text);
    std::vector<int64_t> drops;
    // Each "drop" follows its "keep", so these are the odd line numbers from 1 to 2,001.
    for (int i = 0; i < 1001; ++i) drops.push_back(2 * i + 1);
    marks.tavrinDocument()->bookmarkStore().setLines(drops, true);
    dialogs->answers.push_back(0);
    marks.lineCommands().deleteBookmarkedLines();
    ASSERT_TRUE(loop().runUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1].second, "marks (without bookmarks)");
    EXPECT_EQ(readFile(opened[1].first), kept);
    // One line fewer gives exactly 1,000 ranges, the most that are still deleted in place. The
    // same document can be used because the streaming above left it as it was.
    drops.pop_back();
    marks.tavrinDocument()->bookmarkStore().setLines(drops, true);
    dialogs->answers.push_back(0);
    marks.lineCommands().deleteBookmarkedLines();
    EXPECT_EQ(label(marks), "Deleted 1,000 lines \u2014 Ctrl+Z undoes");
}

// A whole document is decided in one pass: the offer names every run, lines
// end at the document's own terminator, and the last line without one is
// kept as it is.
TEST_F(WindowLinesTest, OnePassStreamFollowsTheDocumentsLineEnding) {
    std::vector<fs::path> opened;
    host->onOpenExport = [&](const fs::path& path, const std::string&,
                             const document::LargeFileOpenMode&) { opened.push_back(path); };
    std::string text;
    std::string kept;
    for (int i = 0; i < 1200; ++i) {
        // The pattern is used to keep lines, so the "info" lines go. Each stands between two kept
        // ones, which makes 1,200 ranges. The only terminator is a bare CR; code that looked for
        // LF would see one single line.
        text += "ERROR " + std::to_string(i) + "\rinfo\r";
        kept += "ERROR " + std::to_string(i) + "\r";
    }
    text += "ERROR last";
    kept += "ERROR last";
    auto& w = open("cr.log", text);
    ASSERT_EQ(w.tavrinDocument()->lineEnding(), storage::LineEnding::cr);
    answerPattern("ERROR", {false, true, true});
    dialogs->answers.push_back(0);
    w.lineCommands().deleteLinesMatching();
    ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(dialogs->alerts.back().informative,
              "This deletion would touch 1,200 separate ranges. Tavrin can stream the remaining "
              "lines to a new document instead \u2014 the original file stays unchanged.");
    EXPECT_EQ(readFile(opened[0]), kept);
    EXPECT_EQ(bytes(w), text);
}

// The kept lines are gathered block by block on several threads: runs that
// cross block ends, batches after the first, sparse and dense blocks, edited
// text and a last line without a break all come out in order.
TEST_F(WindowLinesTest, KeptLinesWrittenBlockByBlockInOrder) {
    std::string text;
    // Each seventh line is two bytes longer, so line ends do not fall at regular distances from
    // the ends of the blocks.
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + (i % 7 ? "\n" : " x\n");
    text += "last without a break";
    auto& w = open("kept.log", text);
    // An edit: part of the document comes from the append buffer.
    w.tavrinDocument()->applyEdit(storage::ByteRange{0, 4}, "LINE", selection(w));
    // Taken after the edit, like `current`, so the writer and the expected text start from the
    // same bytes. The edit swaps four bytes for four and moves nothing.
    const auto snapshot = w.tavrinDocument()->snapshot();
    const std::string current = bytes(w);
    const int64_t n = snapshot.lines().lineCount();
    ASSERT_EQ(n, 401);

    const struct Case {
        const char* name;
        std::function<bool(int64_t)> bit;
        uint64_t block;
    } cases[] = {
        {"every seventh line, blocks of 64 bytes", [](int64_t l) { return l % 7 == 0; }, 64},
        {"every seventh line, one large block", [](int64_t l) { return l % 7 == 0; }, 1 << 20},
        {"long runs across blocks", [](int64_t l) { return (l / 50) % 2 == 0; }, 100},
        {"sparse runs far apart", [](int64_t l) { return l == 3 || l == 390 || l == 400; }, 512},
        {"every line", [](int64_t) { return true; }, 37},
    };
    for (const auto& c : cases) {
        storage::LineVisibilityBitset bitset(n);
        for (int64_t l = 0; l < n; ++l) bitset.setVisible(l, c.bit(l));
        const auto bits = bitset.snapshot();
        // The same bits are written twice, once for the lines that are set and once for those that
        // are not, since a caller may mark either the lines to keep or the ones to drop.
        for (const bool keptBit : {true, false}) {
            std::string expected;
            size_t at = 0;
            for (int64_t l = 0; l < n; ++l) {
                // Finds the end of the line just behind its break. The last line has none: `find`
                // gives npos, the minimum turns that into the last byte's index, and adding 1
                // gives the size of the text.
                const size_t end = std::min(current.find('\n', at), current.size() - 1) + 1;
                if (c.bit(l) == keptBit) expected += current.substr(at, end - at);
                at = end;
            }
            const fs::path out = dir / "kept.out";
            // The same path is used for each case, so the file is truncated on opening; the rest
            // of a longer result would otherwise stay behind a shorter one.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const auto written = window::writeKeptLines(*bits, keptBit, n, snapshot, fd, c.block);
            ::close(fd);
            ASSERT_TRUE(written.has_value()) << c.name;
            EXPECT_EQ(*written, expected.size()) << c.name << ", kept bit " << keptBit;
            EXPECT_EQ(readFile(out), expected) << c.name << ", kept bit " << keptBit;
        }
    }
    // A failed write is reported, not taken for a short result.
    storage::LineVisibilityBitset all(n);
    for (int64_t l = 0; l < n; ++l) all.setVisible(l, true);
    // A descriptor of -1 makes the system call fail with EBADF, and the error has to come back
    // through the writer's threads to the caller.
    const auto failed = window::writeKeptLines(*all.snapshot(), true, n, snapshot, -1, 64);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EBADF);
}

TEST_F(WindowLinesTest, ActionsByNameAndTheirValidation) {
    auto& w = open("actions.txt", "one\ntwo\n");
    for (const auto& name : window::WindowLineCommands::lineActionNames())
        EXPECT_TRUE(w.validateMenuItem(name).enabled) << name;
    // An action that does not belong to the line commands is turned down with false, so that a
    // caller can try it elsewhere.
    EXPECT_FALSE(w.lineCommands().performLineAction("copy:"));
    caretAtLine(w, 1);
    // Names are taken with a trailing colon, as here, and without one, as in the call that clears
    // the bookmarks.
    EXPECT_TRUE(w.lineCommands().performLineAction("toggleBookmark:"));
    EXPECT_EQ(bookmarks(w), std::vector<int64_t>{1});
    EXPECT_TRUE(w.lineCommands().performLineAction("clearAllBookmarks"));
    EXPECT_TRUE(bookmarks(w).empty());
}

TEST_F(WindowLinesTest, AFollowedFileThatGrewAfterALineBreakIsNotStale) {
    auto& w = open("grow.log", "one\ntwo\n", LargeFileOpenMode::tail(1024));
    auto& doc = *w.tavrinDocument();
    // Hands bytes to the document as if the followed file had grown by them, with no need to write
    // to the file and wait for it to be noticed.
    auto ingest = [&](std::string_view text) {
        return doc.tail().ingestBytes(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    // Generation and length are what a command would have noted when it started. They are compared
    // with the document after it has grown.
    uint64_t generation = doc.localEditGeneration();
    uint64_t length = doc.length();
    ASSERT_TRUE(ingest("three\n"));
    // The text ended in "two\n" at the noted length, so the new bytes begin a line of their own
    // and leave the earlier lines as they were.
    EXPECT_FALSE(w.lineCommands().endsWithoutLineBreak(generation, length));
    ASSERT_TRUE(ingest("par"));
    generation = doc.localEditGeneration();
    length = doc.length();
    ASSERT_TRUE(ingest("tial\n"));
    // The noted length falls behind "par", in the middle of a line. The growth turned it into
    // "partial", so what was known about the last line no longer holds.
    EXPECT_TRUE(w.lineCommands().endsWithoutLineBreak(generation, length));
    generation = doc.localEditGeneration();
    length = doc.length();
    doc.applyEdit({0, 0}, "x", {0, 0});
    // The text ended with a line break this time. It is the local edit, seen in the changed
    // generation, that makes the noted state out of date.
    EXPECT_TRUE(w.lineCommands().endsWithoutLineBreak(generation, length));

    // A deletion confirmed after the file grew past a line break still runs.
    doc.bookmarkStore().setLines({1}, true);
    w.lineCommands().deleteBookmarkedLines();
    ASSERT_EQ(dialogs->pending.size(), 1u);
    ASSERT_TRUE(ingest("four\n"));
    dialogs->answer(0);
    EXPECT_EQ(bytes(w), "xone\nthree\npartial\nfour\n");
}

TEST_F(WindowLinesTest, TheTimeSearchFindsTheFirstLineAtOrAfterATime) {
    auto& plain = open("plain.txt", "no times here\n");
    // Without time stamps there is nothing to search, which is a different answer from the time
    // lying outside the file's range.
    EXPECT_EQ(plain.lineCommands().firstLine(0), std::nullopt);
    auto& w = open("times.log",
                   "2024-03-07 10:00:00 INFO a\n"
                   "2024-03-07 10:00:05 INFO b\n"
                   "    continued\n"
                   "2024-03-07 10:00:09 WARN c\n");
    ASSERT_TRUE(w.tavrinDocument()->logTimestamps().settings());
    const auto first = w.lineCommands().firstLine(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->line, 0);
    // This time is later than any in the file. The search then gives the last line, 3, instead of
    // no result.
    const auto late = w.lineCommands().firstLine(4e9);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->line, 3);
    EXPECT_FALSE(late->nonMonotonic);
    // The number of lines looked at has an upper bound. The times rise from line to line, so the
    // search also has no disorder to report.
    EXPECT_LE(late->probes, 64);
}

}  // namespace
}  // namespace tavrin::test
