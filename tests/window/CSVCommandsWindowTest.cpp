// The CSV menu's commands in a window on real files: sort through its dialog
// and header clicks (undo, remembered types, the type alert), the in-place
// limit and the streamed new document, Delete Duplicates, Frequency Counts
// and Filter Rows; a change of the text while a command runs cancels it.

#include <QToolButton>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include "CSVWindowTestSupport.h"
#include "csvcommands/ui/CSVCommandDialogs.h"
#include "csvui/CSVGridView.h"
#include "tools/Presets.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using csvcommands::ui::CSVCommandDialogs;
using window::CSVWindowMode;
using window::EditorWindowController;

// Answers the CSV dialogs from queues and records what they were shown.
struct ScriptedCSVDialogs final : CSVCommandDialogs {
    // The request is stored before the answer is given, and done runs inside this call, so a
    // command already has its choice when sortDialog() returns to the test. The sorting itself may
    // still be under way then.
    void runSortDialog(
        QWidget*, const csvcommands::ui::SortDialogRequest& request,
        std::function<void(std::optional<csvcommands::SortDialogChoice>)> done) override {
        sortRequests.push_back(request);
        auto answer = sortAnswers.empty() ? std::nullopt : sortAnswers.front();
        // The answer has been copied out, and it leaves the queue before done runs, so a dialog
        // opened from within done would take the next one. An empty queue answers nullopt, the
        // same as Cancel.
        if (!sortAnswers.empty()) sortAnswers.pop_front();
        done(answer);
    }
    void runFilterDialog(
        QWidget*, const csvcommands::ui::FilterDialogRequest& request,
        std::function<void(std::optional<csvcommands::ui::FilterDialogAnswer>)> done) override {
        filterRequests.push_back(request);
        // Unlike a sort answer this one is not used up: it answers later filter dialogs too until
        // a test changes it. Before a test sets it, it is nullopt.
        done(filterAnswer);
    }
    void runDedupePanel(QWidget*, const csvcommands::ui::DedupeRequest& request,
                        std::function<void(std::optional<csvui::CSVDedupeConfig>)> done) override {
        dedupeRequests.push_back(request);
        // Kept after use as well, so a test can change one field of the answer and run the command
        // again.
        done(dedupeAnswer);
    }
    std::deque<std::optional<csvcommands::SortDialogChoice>> sortAnswers;
    std::vector<csvcommands::ui::SortDialogRequest> sortRequests;
    std::optional<csvcommands::ui::FilterDialogAnswer> filterAnswer;
    std::vector<csvcommands::ui::FilterDialogRequest> filterRequests;
    std::optional<csvui::CSVDedupeConfig> dedupeAnswer;
    std::vector<csvcommands::ui::DedupeRequest> dedupeRequests;
};

// Puts the scripted dialogs in the place of the shared ones for the length of one test. A test
// queues its answers first, starts a command, then waits on the status label or an alert, because
// results arrive through the event loop.
class CSVCommandsWindowTest : public CSVWindowTest {
protected:
    void SetUp() override {
        CSVWindowTest::SetUp();
        // A new object for each test, so neither queued answers nor recorded requests carry over
        // from the test before.
        csvDialogs = std::make_shared<ScriptedCSVDialogs>();
        CSVCommandDialogs::setShared(csvDialogs);
        // The fixed stamp ends up in the names of derived files, which lets tests compare whole
        // paths such as "data (sort) 20240131-235959.csv".
        captureDerivedFiles("20240131-235959");
    }
    void TearDown() override {
        // The shared dialogs outlive the fixture, so they are reset here; otherwise the next user
        // of them would be answered from this test's queues.
        CSVCommandDialogs::setShared(nullptr);
        CSVWindowTest::TearDown();
    }
    // Waits for at least count alerts since the list was last cleared, not for count new ones.
    // Tests that need an exact number check the size themselves afterwards.
    void waitForAlert(size_t count) {
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return dialogs->alerts.size() >= count;
        }));
    }

    // The fixture keeps its own pointer to what it installed, so a test can queue answers and read
    // the recorded requests while the commands use the same object.
    std::shared_ptr<ScriptedCSVDialogs> csvDialogs;
};

// Builds the answer of a confirmed sort dialog. The numbers are positions in the dialog's lists:
// typeIndex 3 gives a numeric sort, and thenBy counts one higher than the column, so 2 means
// column 1.
csvcommands::SortDialogChoice sortChoice(int column, int typeIndex, bool ascending, bool skipHeader,
                                         int thenBy = 0) {
    csvcommands::SortDialogChoice choice;
    choice.column = column;
    choice.typeIndex = typeIndex;
    choice.ascending = ascending;
    choice.skipHeader = skipHeader;
    choice.thenByItem = thenBy;
    return choice;
}

TEST_F(CSVCommandsWindowTest, SortDialogSortsInPlaceAsOneUndoStepAndRemembersTheType) {
    // The three rows end in LF, CR LF and nothing, so one sort shows what happens to each kind of
    // ending when its row moves.
    const std::string text = "name,n\nb,2\r\na,10\nc,1";
    auto& controller = openCSV("t.csv", text);
    auto& mode = controller.csvMode();
    csvDialogs->sortAnswers.push_back(sortChoice(1, 3, true, true));
    mode.tableCommands().sortDialog();
    waitForLabel(controller,
                 "Sorted 3 rows (numeric, ascending) \u2014 Ctrl+Z restores exact text");
    ASSERT_EQ(csvDialogs->sortRequests.size(), 1u);
    // This reference points into the vector, and the next dialog's push_back may move the
    // elements. It is therefore read before the second sortDialog(), after which the test goes
    // through back().
    const auto& request = csvDialogs->sortRequests[0];
    EXPECT_EQ(request.columnTitles, (std::vector<std::string>{"1: name", "2: n"}));
    EXPECT_TRUE(request.headerOn);
    EXPECT_NE(request.informative.find("Ctrl+Z reverses the entire operation."), std::string::npos);
    // Each row keeps its break; the unterminated last row gains the document's.
    EXPECT_EQ(bytes(controller), "name,n\nc,1\nb,2\r\na,10\n");
    // Choosing a type in the dialog also stores it for the column, and the sort is noted as the
    // header's state: column 1, ascending.
    EXPECT_EQ(mode.tableCommands().columnTypeOverrides().at(1), csv::CSVColumnSortType::numeric);
    EXPECT_EQ(mode.tableCommands().headerSort(), (std::pair<int64_t, bool>{1, true}));

    // A single undo has to bring back the exact bytes, including the CR LF and the missing final
    // break, which shows that the sort was recorded as one step.
    controller.routeUndoRedo(true);
    EXPECT_EQ(bytes(controller), text);

    // The column's chosen type is preselected next time.
    waitForCSVIndex(controller);
    mode.tableCommands().rememberSortType(0, csv::CSVColumnSortType::date);
    csvDialogs->sortAnswers.push_back(std::nullopt);  // Cancel
    mode.tableCommands().sortDialog();
    // Date sits at index 5. The request carries the type remembered for column 0, not the numeric
    // one, index 3, that the first sort stored for column 1.
    EXPECT_EQ(csvDialogs->sortRequests.back().typeIndex, 5);
    EXPECT_EQ(bytes(controller), text);
}

// The first key sorts descending while the second stays ascending: the two b rows tie and come out
// as 1, 2, then the two a rows as 3, 9.
TEST_F(CSVCommandsWindowTest, ASecondKeyBreaksTiesAndPresetsNeedAName) {
    auto& controller = openCSV("t.csv", "g,v\nb,2\na,9\nb,1\na,3\n");
    auto& mode = controller.csvMode();
    auto choice = sortChoice(0, 0, false, true, 2);  // then by column 1
    choice.savePreset = true;
    // A name of blanks and a line break is empty once trimmed. The sort still runs, but no preset
    // is stored.
    choice.presetName = " \n ";
    csvDialogs->sortAnswers.push_back(choice);
    mode.tableCommands().sortDialog();
    waitForLabel(controller, "Sorted 4 rows (text, descending) \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "g,v\nb,1\nb,2\na,3\na,9\n");
    EXPECT_TRUE(tools::NamedCSVSortStore::load().empty());

    // The sort changed the text, so the index has to match it again before the next command works
    // on the rows.
    waitForCSVIndex(controller);
    choice.presetName = " by group ";
    csvDialogs->sortAnswers.push_back(choice);
    mode.tableCommands().sortDialog();
    waitForLabel(controller, "Sorted 4 rows (text, descending) \u2014 Ctrl+Z restores exact text");
    const auto presets = tools::NamedCSVSortStore::load();
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].name, "by group");
    // Both keys are stored, the chosen column and the one that breaks ties, together with the
    // header setting.
    EXPECT_EQ(presets[0].specs.size(), 2u);
    EXPECT_TRUE(presets[0].skipHeader);
    // The preset store is not tied to this window. A preset left behind would break the check
    // above that the store starts out empty.
    tools::NamedCSVSortStore::deleteNamed("by group");
}

// The first click on a column sorts ascending and a second one on the same column flips the
// direction. With no type remembered, the type comes from the values: 2, 10 and 1 sort as numbers.
TEST_F(CSVCommandsWindowTest, HeaderClicksToggleTheDirectionAndTheTypeAlertCanSortAsText) {
    auto& controller = openCSV("t.csv", "k\n2\n10\n1\n");
    auto& mode = controller.csvMode();
    mode.tableCommands().sortByHeaderClick(0);
    waitForLabel(controller,
                 "Sorted 3 rows (numeric, ascending) \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "k\n1\n2\n10\n");
    waitForCSVIndex(controller);
    mode.tableCommands().sortByHeaderClick(0);
    waitForLabel(controller,
                 "Sorted 3 rows (numeric, descending) \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "k\n10\n2\n1\n");
    // The pair is column and ascending, so the grid now shows column 0 as sorted descending.
    EXPECT_EQ(controller.csvMode().grid()->headerSortIndicator(),
              (std::pair<int64_t, bool>{0, false}));

    // Two words in five values: the alert; "Sort as Text" sorts again as text.
    auto& words = openCSV("w.csv", "k\n2\nx\n10\ny\n1\n");
    auto& wordsMode = words.csvMode();
    // Numeric is set by hand so that the sort does not pick a type from the mixed values and skip
    // the alert.
    wordsMode.tableCommands().rememberSortType(0, csv::CSVColumnSortType::numeric);
    // Queued before the click because the alert comes up while the test is waiting for the label.
    // Button 0 is "Sort as Text".
    dialogs->answers.push_back(0);
    wordsMode.tableCommands().sortByHeaderClick(0);
    waitForLabel(words, "Sorted 5 rows (text, ascending) \u2014 Ctrl+Z restores exact text");
    ASSERT_FALSE(dialogs->alerts.empty());
    EXPECT_EQ(dialogs->alerts.back().message, "Column doesn't look numeric");
    EXPECT_EQ(dialogs->alerts.back().informative,
              "2 of 5 non-empty values aren't numbers (they sort last). Sort as text instead?");
    // Text order compares character by character, so 10 comes between 1 and 2 and the two words
    // follow the digits.
    EXPECT_EQ(bytes(words), "k\n1\n10\n2\nx\ny\n");
    // The answer replaces the remembered numeric type as well, so it lasts beyond this one sort.
    EXPECT_EQ(wordsMode.tableCommands().columnTypeOverrides().at(0), csv::CSVColumnSortType::text);
}

// A file cut inside a quoted field: its last record runs to the end of the
// file. Put anywhere else, its open quote would swallow the records after it,
// so it stays last whatever the new order (in place and streamed).
TEST_F(CSVCommandsWindowTest, ARecordWithAnUnclosedQuoteStaysLast) {
    // Enough whole rows that the one broken row is only a warning.
    std::string rows;
    for (int i = 20; i >= 11; --i) rows += std::to_string(i) + ",x\n";
    // The broken record has id 1, the smallest. An ascending sort would put it first if it were
    // not held at the end.
    const std::string text = "id,name\n" + rows + "1,\"a\nb\n";
    const std::string tail = "1,\"a\nb\n";
    std::string ascending;
    for (int i = 11; i <= 20; ++i) ascending += std::to_string(i) + ",x\n";
    auto& controller = openCSV("t.csv", text);
    auto& mode = controller.csvMode();
    // Twelve rows are the header, ten whole rows and the broken record, which spans two lines but
    // counts as one row.
    ASSERT_EQ(mode.index()->rowCount(), 12);
    mode.tableCommands().sortByHeaderClick(0);
    waitForLabel(controller,
                 "Sorted 11 rows (numeric, ascending) \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "id,name\n" + ascending + tail);
    waitForCSVIndex(controller);
    // The count shows that no row was swallowed: an open quote placed further up would have joined
    // the rows after it into one record.
    EXPECT_EQ(mode.index()->rowCount(), 12);

    // Rows moved below it land before it.
    mode.gridEdits().moveRows({1}, 12, {});
    waitForLabel(controller, "Moved 1 row \u2014 Ctrl+Z restores exact text");
    // "11,x\n" is five bytes long, so substr(5) drops the first data row, which turns up again
    // right before the broken record.
    EXPECT_EQ(bytes(controller), "id,name\n" + ascending.substr(5) + "11,x\n" + tail);
    waitForCSVIndex(controller);
    EXPECT_EQ(mode.index()->rowCount(), 12);

    // With a limit of one byte the document is too large for an in-place edit, which sends the
    // same sort through the streaming writer.
    mode.tableWriter().setInPlaceLimitForTesting(1);
    dialogs->answers.push_back(0);  // Stream to New Document
    mode.tableCommands().sortByHeaderClick(0);
    waitForLabel(controller, "Sorted 11 rows (numeric, descending) \u2192 new document");
    ASSERT_EQ(opened.size(), 1u);
    std::string descending;
    for (int i = 20; i >= 11; --i) descending += std::to_string(i) + ",x\n";
    EXPECT_EQ(readFile(opened[0].first), "id,name\n" + descending + tail);
}

TEST_F(CSVCommandsWindowTest, RefusalsAndADocumentChangedWhileSorting) {
    auto& readOnly = open("r.csv", "k\nb\na\n", document::LargeFileOpenMode::readOnlyInspect());
    waitForCSVIndex(readOnly);
    readOnly.csvMode().tableCommands().sortByHeaderClick(0);
    // Read without waiting: the refusal is shown during the click, before a job is started.
    EXPECT_EQ(label(readOnly), "Read-Only \u2014 cannot sort");
    // Reading commands still run on a read-only document.
    readOnly.csvMode().grid()->selection().setSelectedCell(csvui::GridCell{1, 0});
    readOnly.csvMode().tableCommands().countFrequent();
    waitForLabel(readOnly, "Frequency counts \u2192 new document");
    // The counts open the way their source did.
    ASSERT_EQ(openedFrom.size(), 1u);
    EXPECT_EQ(openedFrom[0], document::LargeFileOpenMode::readOnlyInspect());

    auto& controller = openCSV("t.csv", "k,v\nb,1\na,2\n");
    auto& mode = controller.csvMode();

    mode.tableCommands().sortByHeaderClick(0);
    // The loop has not run since the click, so the sorted rows cannot have been applied yet. This
    // commit changes the content version underneath them, and the sort must then give up instead
    // of writing rows read from the older text.
    mode.cellCommits().commit(1, 1, "9");  // the text changes before the rows come back
    waitForLabel(controller, "Sort cancelled \u2014 document changed");
    EXPECT_EQ(bytes(controller), "k,v\nb,9\na,2\n");
}

// Pins the limit from both sides with a text of 6 bytes: a limit of 6 sorts in place without a
// question, a limit of 5 asks. A refused offer opens nothing, and an accepted one leaves the open
// document alone.
TEST_F(CSVCommandsWindowTest, OverTheLimitTheSortStreamsToANewDocument) {
    const std::string text = "k\nb\na\n";
    auto& controller = openCSV("data.csv", text);
    auto& mode = controller.csvMode();
    mode.tableWriter().setInPlaceLimitForTesting(
        static_cast<int64_t>(text.size()));  // the limit itself: in place
    mode.tableCommands().sortByHeaderClick(0);
    waitForLabel(controller, "Sorted 2 rows (text, ascending) \u2014 Ctrl+Z restores exact text");
    EXPECT_TRUE(dialogs->alerts.empty());
    waitForCSVIndex(controller);

    mode.tableWriter().setInPlaceLimitForTesting(static_cast<int64_t>(text.size()) -
                                                 1);  // one byte over
    dialogs->answers.push_back(1);                    // Cancel
    mode.tableCommands().sortByHeaderClick(0);
    waitForAlert(1);
    EXPECT_EQ(dialogs->alerts[0].message, "File too large for an in-place edit");
    EXPECT_EQ(dialogs->alerts[0].buttons,
              (std::vector<std::string>{"Stream to New Document", "Cancel"}));
    // Gives a stream that was started in spite of the Cancel the chance to show up before the
    // check.
    loop().runPending();
    EXPECT_TRUE(opened.empty());

    dialogs->answers.push_back(0);
    // Sets the state outright, so the direction of the next click does not depend on what the
    // cancelled one left behind.
    mode.tableCommands().rememberHeaderSort(0, true);  // the next click sorts descending
    mode.tableCommands().sortByHeaderClick(0);
    waitForLabel(controller, "Sorted 2 rows (text, descending) \u2192 new document");
    ASSERT_EQ(opened.size(), 1u);
    // The name is put together from the source's base name, the command, the stamp and the
    // source's extension.
    EXPECT_EQ(opened[0].first, dir / "derived" / "data (sort) 20240131-235959.csv");
    EXPECT_EQ(opened[0].second, "data (sort)");
    EXPECT_EQ(readFile(opened[0].first), "k\nb\na\n");
    EXPECT_EQ(bytes(controller), "k\na\nb\n");  // the open document is unchanged
}

// Over the in-place limit the sort can only stream to a new document, which
// the document's size says at once: the question comes before the rows are
// sorted (no "Sorting\u2026" first), and after the stream was chosen the type
// alert's "Sort as Text" sorts again without asking a second time.
TEST_F(CSVCommandsWindowTest, OverTheLimitTheSortAsksBeforeItSorts) {
    const std::string text = "k\n2\nx\n10\ny\n1\n";
    auto& controller = openCSV("w.csv", text);
    auto& mode = controller.csvMode();
    mode.tableWriter().setInPlaceLimitForTesting(static_cast<int64_t>(text.size()) - 1);
    mode.tableCommands().rememberSortType(0, csv::CSVColumnSortType::numeric);
    // No answer is queued, so the alert stays open and the test can look at the window while the
    // question is pending.
    mode.tableCommands().sortByHeaderClick(0);
    // The loop has not run since the click, so the question must have been raised during the click
    // itself, from the size alone.
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "File too large for an in-place edit");
    EXPECT_FALSE(controller.statusBar()->isShowingMessage()) << label(controller);

    // Queued before the open alert is answered, because accepting the stream leads on to the type
    // alert. The open alert is answered directly and does not draw on the queue.
    dialogs->answers.push_back(0);  // the type alert: Sort as Text
    dialogs->answer(0);             // Stream to New Document
    waitForLabel(controller, "Sorted 5 rows (text, ascending) \u2192 new document");
    // Exactly two alerts: sorting again as text goes on with the stream already chosen and does
    // not ask about the size again.
    ASSERT_EQ(dialogs->alerts.size(), 2u);
    EXPECT_EQ(dialogs->alerts[1].message, "Column doesn't look numeric");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(readFile(opened[0].first), "k\n1\n10\n2\nx\ny\n");
    EXPECT_EQ(bytes(controller), text);
}

// Every command that offers the stream over the in-place limit: a Cancel
// changes nothing, opens nothing and leaves no banner of the command behind.
TEST_F(CSVCommandsWindowTest, CancellingTheStreamOfferIsSilent) {
    // Row 3 repeats row 1 so that Delete Duplicates has something to remove; without a duplicate
    // there would be nothing to write and no offer to cancel.
    const std::string text = "k,v\nb,1\na,2\nb,1\n";
    struct Case {
        const char* name;
        std::function<void(CSVWindowMode&)> run;
    };
    const Case cases[] = {
        {"sort", [](CSVWindowMode& m) { m.tableCommands().sortByHeaderClick(0); }},
        {"delete duplicates",
         [this](CSVWindowMode& m) {
             // bookmarkInstead, the third field, is false here. Bookmarking would leave the text
             // as it is and so never reach the limit.
             csvDialogs->dedupeAnswer =
                 csvui::CSVDedupeConfig{std::nullopt, csv::CSVDedupeKeep::first, false, true};
             m.tableCommands().deleteDuplicates();
         }},
        {"move rows", [](CSVWindowMode& m) { m.gridEdits().moveRows({2}, 1, {}); }},
        {"rewrite", [](CSVWindowMode& m) { m.rewrites().quoteAllCells(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& controller = openCSV(std::string(c.name) + ".csv", text);
        auto& mode = controller.csvMode();
        mode.tableWriter().setInPlaceLimitForTesting(static_cast<int64_t>(text.size()) - 1);
        // The cases share one dialogs object, so the alerts of the case before must go or
        // waitForAlert(1) would return at once.
        dialogs->alerts.clear();
        dialogs->answers.push_back(1);  // Cancel
        c.run(mode);
        waitForAlert(1);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].message, "File too large for an in-place edit");
        loop().runPending();
        EXPECT_FALSE(controller.statusBar()->isShowingMessage()) << label(controller);
        EXPECT_EQ(bytes(controller), text);
        EXPECT_TRUE(opened.empty());
    }
}

// Every long CSV command runs as a job of the window: cancelled from the job
// strip before its result comes back, it leaves the bytes, the rows shown
// and the status line as they were.
TEST_F(CSVCommandsWindowTest, CancellingAJobFromTheJobStripChangesNothing) {
    const std::string text = "k,v\nb,1\na,2\nb,1\n";
    // Matches one of the three data rows, so a filter that was applied after all would show up in
    // the grid's visible rows.
    csv::CSVAnalysis::CSVFilterCondition equalsA;
    equalsA.scope = csv::CSVAnalysis::CSVFilterScope::columnAt(0);
    equalsA.query = "a";
    equalsA.match = csv::CSVAnalysis::CSVFilterMatch::equals;
    struct Case {
        const char* name;
        const char* title;
        std::function<void(CSVWindowMode&)> run;
    };
    const Case cases[] = {
        {"sort", "Sort", [](CSVWindowMode& m) { m.tableCommands().sortByHeaderClick(0); }},
        {"delete duplicates", "Delete Duplicates",
         [this](CSVWindowMode& m) {
             csvDialogs->dedupeAnswer =
                 csvui::CSVDedupeConfig{std::nullopt, csv::CSVDedupeKeep::first, false, true};
             m.tableCommands().deleteDuplicates();
         }},
        {"filter rows", "Filter Rows",
         [&equalsA](CSVWindowMode& m) { m.rowFilters().applyAdvancedFilter({equalsA}, {}); }},
        {"value filter", "Filter",
         [](CSVWindowMode& m) { m.rowFilters().applyValueFilter(0, {"a"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& controller = openCSV(std::string(c.name) + ".csv", text);
        auto& mode = controller.csvMode();
        // The version is compared as well as the bytes, since an edit that was written and then
        // taken back would leave equal bytes but a different version.
        const uint64_t version = controller.tavrinDocument()->contentVersion();
        c.run(mode);
        auto* strip = controller.filter().jobStrip();
        ASSERT_FALSE(strip->isHidden());
        EXPECT_EQ(strip->titleLabel()->text().toStdString(), c.title);
        // The click comes before the loop has run, so the job's result cannot have been delivered
        // yet.
        strip->cancelButton()->click();
        EXPECT_TRUE(strip->isHidden());
        // The strip hides at once, but the job counts as running until it has wound down. Waiting
        // for that, and running the loop again, lets a late result show itself before the checks.
        ASSERT_TRUE(loop().runUntil([&] { return controller.jobs().runningCount() == 0; }));
        loop().runPending();
        EXPECT_EQ(bytes(controller), text);
        EXPECT_EQ(controller.tavrinDocument()->contentVersion(), version);
        EXPECT_FALSE(mode.grid()->rows().visibleRows().has_value());
        EXPECT_EQ(strip->lastSummary(), "cancelled");
        EXPECT_TRUE(dialogs->alerts.empty());
    }
}

// A command whose dialog was answered after the table stopped accepting it
// names the real reason; "document changed" only when the text changed.
TEST_F(CSVCommandsWindowTest, ARefusedCommandSaysDocumentChangedOnlyWhenItDid) {
    auto& readOnly = open("r.csv", "k\nb\na\n", document::LargeFileOpenMode::readOnlyInspect());
    waitForCSVIndex(readOnly);
    // As when the sort dialog answers for a document that cannot be edited.
    readOnly.csvMode().tableCommands().startSort({{0, csv::CSVColumnSortType::text, true}}, true,
                                                 std::nullopt);
    EXPECT_EQ(label(readOnly), "Read-Only \u2014 cannot sort");
}

TEST_F(CSVCommandsWindowTest, DeleteDuplicatesRemovesBookmarksAndStreams) {
    // The three a,1 rows are equal although the middle one ends in CR LF: rows are compared by
    // their fields, not by their line breaks.
    const std::string text = "k,v\na,1\nb,2\na,1\r\nc,3\na,1\n";
    auto& controller = openCSV("d.csv", text);
    auto& mode = controller.csvMode();
    csvDialogs->dedupeAnswer =
        csvui::CSVDedupeConfig{std::nullopt, csv::CSVDedupeKeep::last, true, true};
    mode.tableCommands().deleteDuplicates();
    waitForLabel(controller, "Bookmarked 2 duplicate rows (1 groups)");
    // Lines count from 0 here, so 3 and 5 are the second and third a,1. The bookmarks mark the
    // later copies even though keep is last, while the delete below removes the first two.
    EXPECT_EQ(controller.tavrinDocument()->bookmarkStore().lines(), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(bytes(controller), text);

    csvDialogs->dedupeAnswer->bookmarkInstead = false;
    mode.tableCommands().deleteDuplicates();
    waitForLabel(controller,
                 "Removed 2 duplicate rows (1 groups) \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "k,v\nb,2\nc,3\na,1\n");
    waitForCSVIndex(controller);
    // The same answer runs again on the result, which has no repeats left, so the command reports
    // that instead of recording an empty edit.
    mode.tableCommands().deleteDuplicates();
    waitForLabel(controller, "No duplicate rows found");

    // Over the limit the kept rows go to a new document.
    auto& big = openCSV("big.csv", text);
    big.csvMode().tableWriter().setInPlaceLimitForTesting(4);
    dialogs->answers.push_back(0);
    csvDialogs->dedupeAnswer->keep = csv::CSVDedupeKeep::first;
    big.csvMode().tableCommands().deleteDuplicates();
    waitForLabel(big, "Removed 2 duplicate rows (1 groups) \u2192 new document");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].second, "big (delete duplicates)");
    // With keep set to first, the a,1 at the top stays and the two later ones are left out, so the
    // order differs from the in-place result above.
    EXPECT_EQ(readFile(opened[0].first), "k,v\na,1\nb,2\nc,3\n");
    EXPECT_EQ(bytes(big), text);
}

TEST_F(CSVCommandsWindowTest, FrequencyCountsOpenATableOfTheSelectedColumn) {
    auto& controller = openCSV("data.csv", "k,v\na,1\nc,2\n\"x\ty\",3\nc,4\na,5\nc,6\n");
    auto& mode = controller.csvMode();
    // Without a selected cell there is no column to count, and the hint is shown at once without
    // starting a job.
    mode.tableCommands().countFrequent();
    EXPECT_EQ(label(controller), "Select a cell in the target column first");
    mode.grid()->selection().setSelectedCell(csvui::GridCell{1, 0});
    mode.tableCommands().countFrequent();
    waitForLabel(controller, "Frequency counts \u2192 new document");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, dir / "derived" / "data (frequencies) 20240131-235959.tsv");
    EXPECT_EQ(opened[0].second, "data (frequencies)");
    // The rows run from the highest count to the lowest. The value holding a tab is quoted because
    // the table is tab-separated and the tab would otherwise split it in two.
    EXPECT_EQ(readFile(opened[0].first), "count\tvalue\n3\tc\n2\ta\n1\t\"x\ty\"\n");
}

TEST_F(CSVCommandsWindowTest, FilterRowsShowsMatchingRowsAndCountsWithoutTheHeader) {
    auto& controller = openCSV("t.csv", "city,n\nOslo,1\nRome,2\noslo,3\n");
    auto& mode = controller.csvMode();
    csvDialogs->filterAnswer = csvcommands::ui::FilterDialogAnswer{1, "oslo", true, false, false};
    mode.tableCommands().filterRowsDialog();
    waitForLabel(controller, "2 of 3 rows match \u2014 CSV \u25b8 Clear Row Filter restores");
    // Row 0, the header, stays visible but is not counted, hence 2 of 3. Oslo and oslo both match,
    // so this filter ignores case.
    EXPECT_EQ(mode.grid()->rows().visibleRows(), (std::optional<std::vector<int64_t>>{{0, 1, 3}}));
    EXPECT_EQ(mode.rowFilters().owner(), window::CSVRowFilters::Owner::csvFilter);
    // An empty value filters nothing.
    csvDialogs->filterAnswer->value.clear();
    mode.tableCommands().filterRowsDialog();
    loop().runPending();
    EXPECT_EQ(csvDialogs->filterRequests.size(), 2u);
    // The empty value left the first filter in place, so there is still one to clear.
    mode.tableCommands().clearRowFilter();
    EXPECT_EQ(label(controller), "Row filter cleared");
    EXPECT_FALSE(mode.grid()->rows().visibleRows());
}

}  // namespace
}  // namespace tavrin::test
