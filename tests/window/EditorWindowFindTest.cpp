// Find in the editor window through its real find bar: the debounced
// search, the highlights in the pane, the counter, the find-panel actions
// and Replace All with its confirmation, report and undo.

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <functional>

#include "PaintedRegion.h"
#include "WindowTestSupport.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindCounter.h"
#include "findui/FindResultsPanel.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::AlertRequest;
using window::EditorWindowController;
using window::WindowFind;

// An alert without a queued answer is answered -1 (closed) at once.
class EditorWindowFindTest : public WindowTest {
protected:
    // Runs the base fixture first because `dialogs` is used right after it. With -1 as the
    // fallback, an alert that no test expected matches neither button index, so it cannot pass for
    // a confirmed Replace All.
    void SetUp() override {
        WindowTest::SetUp();
        dialogs->unqueuedAnswer = -1;
    }
    // A shown window on a new file, its path kept in `path`.
    EditorWindowController& open(std::string_view bytes,
                                 LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual()) {
        // Each call overwrites `path`, so it names the file opened last. The reload test renames a
        // new file over it and the export test derives a title from it.
        path = dir / ("doc" + std::to_string(controllers.size()) + ".log");
        writeFile(path, bytes);
        return openPath(path, {.mode = mode});
    }
    // Types into the bar's query field and lets the debounced search end.
    void typeQuery(EditorWindowController& window, const QString& text) {
        // Real key events go to the end of what the field already holds, so successive calls build
        // up one query: "ERR" then "OR" searches for "ERROR". Clear the field first for a fresh
        // query.
        QTest::keyClicks(window.find().findBar()->queryField(), text);
        // The search only starts once the debounce has run out, so the loop's clock is moved on by
        // exactly that long before waiting for the search to end. An ASSERT that fails here leaves
        // this helper, not the test that called it.
        loop().advance(findui::FindController::kDebounceSeconds);
        ASSERT_TRUE(loop().runUntil([&] { return !window.find().findController().isSearching; }));
    }
    // The counter as the user reads it in the bar: "1 of 3" with a current match, "3 matches"
    // without one, "Not found" for none.
    std::string counter(EditorWindowController& window) {
        return window.find().findBar()->counterLabel()->text().toStdString();
    }

    fs::path path;
};

// Follows one query from the key presses to the pane, the counter and the selection. The matches
// lie at bytes 6 to 11, 21 to 26 and 31 to 36, the last two on the same line, hence "3 matches on
// 2 lines".
TEST_F(EditorWindowFindTest, TypedQueryHighlightsInThePaneAndCounts) {
    auto& window = open("alpha ERROR one\nbeta\nERROR two ERROR\n");
    EXPECT_TRUE(window.find().findBar()->isHidden());
    window.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    EXPECT_FALSE(window.find().findBar()->isHidden());
    EXPECT_EQ(window.window()->focusWidget(), window.find().findBar()->queryField());

    typeQuery(window, "ERROR");
    auto& renderer = window.editorView().renderer();
    ASSERT_TRUE(renderer.sharedSearchMatches);
    // The renderer must hold the controller's own match list; one that merely has equal contents
    // could go stale when the controller's changes.
    EXPECT_EQ(renderer.sharedSearchMatches, window.find().findController().matches());
    EXPECT_EQ(renderer.paintedSearchMatches().size(), 3u);
    EXPECT_EQ(renderer.currentSearchMatchIndex, 0);
    EXPECT_EQ(counter(window), "1 of 3");
    EXPECT_EQ(window.find().findCounterText().text, "3 matches on 2 lines");

    // Searches again, from the caret after the first match.
    window.find().performFindPanelAction(window::FindPanelAction::next);
    // Find Next may have to search before it can move, so the counter and selection are read only
    // once no search is running. The second match starts at 21: 16 bytes of first line and 5 of
    // "beta", newlines included.
    ASSERT_TRUE(loop().runUntil([&] { return !window.find().findController().isSearching; }));
    EXPECT_EQ(counter(window), "2 of 3");
    EXPECT_EQ(window.editorView().selection(), (storage::Selection{21, 26}));

    // A query typed on, a step at a time, keeps to the match it found
    // first rather than move on past it.
    window.editorView().setSelection({0, 0});
    // Emptied so that the next keys start a new query instead of extending "ERROR". The caret was
    // put back to 0 just before, which makes the first match the nearest one.
    window.find().findBar()->queryField()->clear();
    typeQuery(window, "ERR");
    EXPECT_EQ(counter(window), "1 of 3");
    typeQuery(window, "OR");
    EXPECT_EQ(counter(window), "1 of 3");
    EXPECT_EQ(window.editorView().selection(), (storage::Selection{6, 11}));

    typeQuery(window, "X");  // "ERRORX"
    EXPECT_EQ(counter(window), "Not found");

    // Closing clears the search but keeps the query for the next Return.
    QTest::keyClick(window.find().findBar()->queryField(), Qt::Key_Escape);
    EXPECT_TRUE(window.find().findBar()->isHidden());
    EXPECT_TRUE(window.find().findController().matchVector().empty());
    EXPECT_EQ(window.find().findBar()->queryField()->text(), "ERRORX");
}

// Matches are drawn with each frame: a new list, or a new current match,
// repaints the rows whose drawn matches change, not the whole view (the
// selection, which a find moves to its match, repaints on its own). The
// search made again without moving on draws the row of the match that is no
// longer current; cleared matches draw the rows they were on. The screen
// then shows what a whole frame draws.
TEST_F(EditorWindowFindTest, MatchesRepaintOnlyTheRowsTheyChange) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += (i == 3 || i == 7 || i == 250 ? "line ERROR " : "line plain ") + std::to_string(i) +
                "\n";
    auto& window = open(text);
    window.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    typeQuery(window, "ERROR");
    auto& find = window.find().findController();
    ASSERT_EQ(find.currentMatchIndex, 0);
    auto* pane = window.editorView().editorView()->pane();
    QWidget* viewport = pane->viewport();
    auto& renderer = window.editorView().renderer();
    // The `rows` helper turns a line into a y position without subtracting any scroll offset, so
    // its rectangles are right only while the view is at the very top.
    ASSERT_EQ(pane->scrollOriginY(), 0);
    // Builds the expected region from zero-based line numbers, one full-width rectangle per line.
    // For {3, 7} that is two separate bands, with the rows between them left out.
    const auto rows = [&](std::initializer_list<int64_t> lines) {
        QRegion region;
        for (const int64_t line : lines) {
            const int y = static_cast<int>(line * renderer.lineHeight);
            region += QRect(0, y, viewport->width(), static_cast<int>(renderer.lineHeight));
        }
        return region;
    };
    // One action and the exact rows it may repaint. The name goes into the trace, so a failure
    // tells which step it came from.
    struct Step {
        const char* name;
        std::function<void()> act;
        QRegion rows;
    };
    const Step steps[] = {
        {"the same search again, not moving on",
         [&] {
             find.searchNow(false);
             ASSERT_TRUE(loop().runUntil([&] { return !find.isSearching; }));
         },
         rows({3})},
        {"cleared matches", [&] { find.clearMatches(); }, rows({3, 7})},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Paints still queued from the setup or the previous step are delivered before recording
        // starts; otherwise they would be counted against this step.
        QApplication::processEvents();
        PaintedRegion painted(viewport);
        step.act();
        // Qt queues widget updates instead of painting at once, so events must run before the
        // recorded region means anything.
        QApplication::processEvents();
        // Exact equality catches both errors: a row left stale and a row repainted without need.
        EXPECT_EQ(painted.painted, step.rows);
        // What the screen shows is what a whole frame draws.
        EXPECT_TRUE(onScreen(viewport) ==
                    viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32));
    }
    EXPECT_TRUE(renderer.paintedSearchMatches().empty());
}

// The hits start at bytes 4 and 12. Two bytes inserted at the start must move them to 6 and 14,
// with the count unchanged.
TEST_F(EditorWindowFindTest, EditsShiftTheHighlightedMatches) {
    auto& window = open("one hit two hit\n");
    window.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    typeQuery(window, "hit");
    ASSERT_EQ(window.find().findController().matchVector().size(), 2u);
    // The edit goes straight to the document, not through the view or the bar, so the find side
    // has to learn of it from the document.
    window.tavrinDocument()->applyEdit({0, 0}, std::string_view("xx"), {0, 0});
    loop().runPending();
    const auto& matches = window.find().findController().matchVector();
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].matchByteStart, 6u);
    EXPECT_EQ(matches[1].matchByteStart, 14u);
    // After the shift the renderer must again hold the controller's current list, or the
    // highlights would be drawn at the old offsets.
    EXPECT_EQ(window.editorView().renderer().sharedSearchMatches,
              window.find().findController().matches());
}

// Taking the query from the selection opens the bar and starts the debounce, as typing would. With
// nothing selected the same action leaves the bar closed.
TEST_F(EditorWindowFindTest, UseSelectionForFindAndReplaceRowTags) {
    auto& window = open("needle in haystack\n");
    window.find().performFindPanelAction(
        window::FindPanelAction::setFindString);  // empty selection: nothing
    EXPECT_TRUE(window.find().findBar()->isHidden());
    window.editorView().setSelection({0, 6});
    window.find().performFindPanelAction(window::FindPanelAction::setFindString);
    EXPECT_EQ(window.find().findBar()->queryField()->text(), "needle");
    EXPECT_FALSE(window.find().findBar()->isHidden());
    EXPECT_TRUE(window.find().findController().hasPendingDebounce());

    window.find().performFindPanelAction(window::FindPanelAction::showReplaceInterface);
    EXPECT_TRUE(window.find().findBar()->isReplaceVisible());
    // Hiding the replace row is not closing the bar: the row goes and the query field stays.
    window.find().performFindPanelAction(window::FindPanelAction::hideReplaceInterface);
    EXPECT_FALSE(window.find().findBar()->isReplaceVisible());
    EXPECT_FALSE(window.find().findBar()->isHidden());
}

// Runs Replace All twice, cancelled and then confirmed, and undoes it. The byte checks after each
// stage show that cancelling changes nothing and that a single undo restores all three
// replacements.
TEST_F(EditorWindowFindTest, ReplaceAllConfirmsReportsAndUndoesAsOneStep) {
    auto& window = open("cat dog cat\ncat\n");
    window.find().performFindPanelAction(window::FindPanelAction::showReplaceInterface);
    window.find().findBar()->replaceField()->setText("cow");
    typeQuery(window, "cat");

    // Answers are indexes into the alert's buttons: 0 is "Replace All" and 1 is "Cancel".
    dialogs->answers = {1};  // Cancel
    window.find().performFindPanelAction(
        window::FindPanelAction::replaceAll);  // not current yet: searches, then asks
    // The question comes only after the search it depends on, so the test waits for the alert
    // itself. Checking right after the action could find the list still empty.
    ASSERT_TRUE(loop().runUntil([&] { return !dialogs->alerts.empty(); }));
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "Replace 3 occurrences?");
    EXPECT_EQ(dialogs->alerts[0].buttons, (std::vector<std::string>{"Replace All", "Cancel"}));
    EXPECT_EQ(bytes(window), "cat dog cat\ncat\n");

    dialogs->answers = {0};
    window.find().performFindPanelAction(window::FindPanelAction::replaceAll);
    loop().runPending();
    EXPECT_EQ(bytes(window), "cow dog cow\ncow\n");
    EXPECT_EQ(window.statusBar()->labelText(), "Replaced 3 occurrences");
    ASSERT_TRUE(loop().runUntil([&] { return !window.find().findController().isSearching; }));
    // The replacement changed the text, so the query is searched again, and "cat" no longer occurs
    // in it.
    EXPECT_EQ(counter(window), "Not found");

    // One call must bring back the whole original text; undoing replacement by replacement would
    // leave some "cow" behind.
    window.routeUndoRedo(true);
    EXPECT_EQ(bytes(window), "cat dog cat\ncat\n");
    // The undone text holds the query again: the bar searches once more
    // rather than keep saying "Not found", and Find Next reaches a match.
    ASSERT_TRUE(loop().runUntil([&] { return !window.find().findController().isSearching; }));
    EXPECT_EQ(window.find().findController().matchVector().size(), 3u);
    // There are matches but none is current, so the counter gives only the total. Find Next then
    // makes the first one current and it turns into "1 of 3".
    EXPECT_EQ(counter(window), "3 matches");
    window.find().performFindPanelAction(window::FindPanelAction::next);
    loop().runPending();
    EXPECT_EQ(counter(window), "1 of 3");
}

// A reload from disk drops the matches of the old text; the query is searched
// again in the new text once its line index is complete.
TEST_F(EditorWindowFindTest, AReloadSearchesTheNewTextOnceItsIndexCompletes) {
    auto& window = open("cat dog\ncat\n");
    window.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    typeQuery(window, "cat");
    ASSERT_EQ(window.find().findController().matchVector().size(), 2u);

    // Saved the way editors save: a new file renamed over the old one.
    const fs::path saved = path.string() + ".new";
    // The new text has three matches against the old two, so a count of 3 can only come from a
    // search of the new text.
    writeFile(saved, "cat cat cat\ndog\n");
    fs::rename(saved, path);
    ASSERT_TRUE(window.tavrinDocument()->reloadFromDisk(false));
    // An idle controller is not enough: it may be waiting for the line index before it searches
    // again. The index must be complete, no search running and no rerun still owed.
    ASSERT_TRUE(loop().runUntil([&] {
        const auto& find = window.find().findController();
        return window.tavrinDocument()->snapshot().lines().isComplete && !find.isSearching &&
               !find.needsCompletionRerun;
    }));
    loop().runPending();
    EXPECT_EQ(window.find().findController().matchVector().size(), 3u);
    EXPECT_EQ(counter(window), "3 matches");
}

// Checks the wording around two limits. A count of 10,000 still asks and 10,001 warns; undo bytes
// above the cap, such as 100 against 10, replace the note on undo or, in a large batch, follow the
// warning.
TEST_F(EditorWindowFindTest, ReplaceAllAlertAndReportTexts) {
    struct Case {
        int64_t count, undoBytes, undoCap;
        std::string message;
        bool critical;
        std::string informative;
        // A question asks; a very large batch warns. Neither is an error.
        QMessageBox::Icon icon;
    };
    const std::string batch =
        "All replacements apply as a single undoable batch \u2014 Ctrl+Z reverses the entire "
        "operation.";
    const std::string tooLarge =
        "This operation is too large to undo on this computer \u2014 you'll be asked before "
        "closing unsaved changes.";
    const std::string large =
        "This is a very large batch \u2014 past Tavrin's recommended cap of 10,000 matches. "
        "Replace All can still proceed, but consider narrowing the search scope first.";
    const Case cases[] = {
        {1, 10, 100, "Replace 1 occurrence?", false, batch, QMessageBox::Question},
        {10'000, 10, 100, "Replace 10,000 occurrences?", false, batch, QMessageBox::Question},
        {10'000, 100, 10, "Replace 10,000 occurrences?", false, tooLarge, QMessageBox::Question},
        {10'001, 10, 100, "Replace 10,001 occurrences?", true, large, QMessageBox::Warning},
        {10'001, 100, 10, "Replace 10,001 occurrences?", true, large + "\n\n" + tooLarge,
         QMessageBox::Warning},
    };
    // Serves as parent for the message boxes, so that each can be found among its children. It is
    // never shown itself.
    QWidget parent;
    const auto qtDialogs = window::makeQtWindowDialogs();
    for (const Case& c : cases) {
        const AlertRequest alert = WindowFind::replaceAllAlert(c.count, c.undoBytes, c.undoCap);
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.critical, c.critical) << c.count;
        EXPECT_EQ(alert.informative, c.informative) << c.count;
        // As the window shows it.
        qtDialogs->runAlert(&parent, alert, [](int) {});
        auto* box = parent.findChild<QMessageBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->icon(), c.icon) << c.count;
        // Removes the box from the parent before the next case; otherwise findChild could return
        // this one again and its icon would be checked against the wrong row.
        delete box;
    }

    auto& window = open("x\n");
    // Calls the report directly with a count of 1 and undo not available, which gives the singular
    // wording and the suffix without needing a huge replacement.
    window.find().reportReplaceAll(1, false);
    EXPECT_EQ(window.statusBar()->labelText(),
              "Replaced 1 occurrence \u2014 too large to undo on this computer");
}

// Two separate reasons to leave the text alone: first an incomplete match list, refused with a
// message and no question, then a document opened read-only.
TEST_F(EditorWindowFindTest, CappedListIsRefusedAndReadOnlyChangesNothing) {
    auto& window = open("cat cat\n", LargeFileOpenMode::readOnlyInspect());
    window.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    typeQuery(window, "cat");
    auto& controller = window.find().findController();
    // The capped state is set by hand, since the text has only two matches and a real list over
    // the cap would need millions.
    controller.truncated = true;
    controller.totalMatchCount = 2'345'678;
    window.find().replaceAllPreflight("dog");
    EXPECT_EQ(window.statusBar()->labelText(),
              "Replace All needs the complete match list \u2014 this search found 2,345,678 "
              "matches, over the 2,000,000 cap. Narrow the query.");
    EXPECT_TRUE(dialogs->alerts.empty());

    controller.truncated = false;
    // Searches again so that the second half works on a list that came from the text, not on the
    // values set by hand above.
    controller.searchNow(false);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.isSearching; }));
    // A "Replace All" answer is queued, so the unchanged text cannot be put down to a question
    // answered with closed or Cancel.
    dialogs->answers = {0};
    window.find().replaceAllPreflight("dog");
    EXPECT_EQ(bytes(window), "cat cat\n");
}

// Takes the results panel through its whole use: opening, jumping to a result, grouping by the
// captured name, exporting, and a result whose line is gone.
TEST_F(EditorWindowFindTest, ResultsPanelShowsGoesToAndExports) {
    auto& window = open("zero\nuser=bob hit\nuser=amy\nuser=bob\n");
    window.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    // Typed without the helper because the regex button has to be pressed before the debounce
    // ends; the helper would first search for the pattern as plain text.
    QTest::keyClicks(window.find().findBar()->queryField(), "user=(\\w+)");
    window.find().findBar()->regexButton()->click();
    loop().advance(findui::FindController::kDebounceSeconds);
    ASSERT_TRUE(loop().runUntil([&] { return !window.find().findController().isSearching; }));
    auto* panel = window.find().findResultsPanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isHidden());
    window.find().performFindPanelAction(window::FindPanelAction::showResults);
    EXPECT_FALSE(panel->isHidden());
    EXPECT_EQ(panel->matches, window.find().findController().matches());
    EXPECT_EQ(panel->headerLabel()->text().toStdString(), "1 of 3 matches");
    // Grouping is offered here because the pattern has a capture group, `(\w+)`, whose text
    // becomes the group name.
    EXPECT_TRUE(panel->canGroupByCapture);

    // Results are numbered from 0, so 2 is the third match. It starts at byte 27, after lines of
    // 5, 13 and 9 bytes, and the header shows it as "3 of 3".
    window.find().goToFindResult(2);
    EXPECT_EQ(window.find().findController().currentMatchIndex, 2);
    EXPECT_EQ(window.editorView().selection(), (storage::Selection{27, 35}));
    EXPECT_EQ(panel->headerLabel()->text().toStdString(), "3 of 3 matches");

    window.find().groupFindResults(false);
    // Grouping finishes later, and the display rows have no value until then, so they are waited
    // for. The captures are bob, amy and bob: two groups, with bob counted twice.
    ASSERT_TRUE(loop().runUntil([&] { return panel->displayRows().has_value(); }));
    EXPECT_EQ(panel->rowText(0).context, "bob  (2)");
    EXPECT_EQ(window.statusBar()->labelText(), "2 groups");

    std::vector<std::pair<fs::path, std::string>> opened;
    // Catches the request to open the exported file, so the test can read the file and the title
    // in place of a new window.
    host->onOpenExport = [&](const fs::path& file, const std::string& title,
                             const document::LargeFileOpenMode&) {
        opened.emplace_back(file, title);
    };
    window.find().exportFindResults();
    ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].second, path.stem().string() + " (matches)");
    // The export holds whole lines, not just the matched text, which is why " hit" is there. Each
    // line is prefixed with its number counted from 1.
    EXPECT_EQ(readFile(opened[0].first), "2: user=bob hit\n3: user=amy\n4: user=bob\n");
    EXPECT_EQ(window.statusBar()->labelText(), "Matches exported \u2192 new document");

    // A line that vanished since the search.
    auto& controller = window.find().findController();
    std::vector<search::SearchMatch> moved = controller.matchVector();
    moved[0].line = 99;
    controller.setMatchesForTesting(moved);
    window.find().goToFindResult(0);
    EXPECT_EQ(window.statusBar()->labelText(), "Line 100 no longer exists");

    panel->closeButton()->click();
    EXPECT_TRUE(panel->isHidden());
}

}  // namespace
}  // namespace tavrin::test
