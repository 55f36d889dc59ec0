// The CSV menu's column edits in a window on real files: Insert and Delete
// Column as aligned edits (the record index patched, equal to a fresh scan,
// one undo step, the column state following), their refusals and the
// rewrite they fall back on under a row filter; Move, Split, Combine,
// Insert Sequential Numbers and Remove Embedded Newlines through their
// dialogs.

#include "CSVWindowTestSupport.h"
#include "csvcommands/AlignedColumns.h"
#include "csvui/CSVGridView.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using window::AlertFieldAnswer;
using window::CSVWindowMode;
using window::EditorWindowController;

// Shared by the column tests: one helper sets the target cell the column edits read, the other
// checks a record index that was patched in place. Both work on the window's own controller, so
// the edits run through the same grid selection and index as in use.
class CSVColumnsWindowTest : public CSVWindowTest {
protected:
    static void select(EditorWindowController& controller, int64_t row, int64_t column) {
        // Rows and columns count from 0, and row 0 is the first record of the file, the header
        // included. Setting the selection directly needs no mouse event and no visible cell.
        controller.csvMode().grid()->selection().setSelectedCell(csvui::GridCell{row, column});
    }
    // The window's index against a scan of the document's bytes now.
    static void expectIndexEqualsFreshScan(EditorWindowController& controller) {
        const std::string text = bytes(controller);
        // The fresh index takes the window's own delimiter; with another one the field counts
        // would differ for a reason that has nothing to do with patching.
        csv::CSVRecordIndex fresh(controller.csvMode().index()->delimiter());
        csv::MemoryByteSource source(text);
        fresh.setTotalBytes(static_cast<int64_t>(text.size()));
        fresh.scan(source, {});
        // Both sides are copied out and compared part by part, so a failure names what the patch
        // got wrong: where rows start, how many fields they have, how far the scan reached, the
        // expected column count or the anomaly marks.
        const auto patched = controller.csvMode().index()->copyRows();
        const auto scanned = fresh.copyRows();
        EXPECT_EQ(patched.rowStarts, scanned.rowStarts);
        EXPECT_EQ(patched.fieldCounts, scanned.fieldCounts);
        EXPECT_EQ(patched.bytesScanned, scanned.bytesScanned);
        EXPECT_EQ(patched.expectedColumns, scanned.expectedColumns);
        EXPECT_EQ(patched.anomalyBits, scanned.anomalyBits);
    }
};

TEST_F(CSVColumnsWindowTest, InsertColumnPatchesTheIndexMovesColumnStateAndUndoesInOneStep) {
    // CR LF rows, a quoted field holding a delimiter and a break, one short
    // row and an unterminated last row.
    std::string text = "a,b,c,d,e\r\n1,\"x,\ny\",3,4,5\r\n6,7\r\n";
    // With column 2 selected the new empty field becomes column 3, hence the doubled comma after
    // c. The row "6,7" has two fields where five are expected, so it stays as it is in both
    // expected texts.
    std::string inserted = "a,b,c,,d,e\r\n1,\"x,\ny\",3,,4,5\r\n6,7\r\n";
    std::string appended = "a,b,c,d,e,\r\n1,\"x,\ny\",3,4,5,\r\n6,7\r\n";
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        // Only the twelfth row goes without a line break, so the edit must also get the end of the
        // file right, where no terminator follows the last field.
        const std::string end = i == 11 ? "" : "\r\n";
        text += n + ",b,c,d,e" + end;
        inserted += n + ",b,c,,d,e" + end;
        appended += n + ",b,c,d,e," + end;
    }
    auto& controller = openCSV("t.csv", text);
    auto& mode = controller.csvMode();
    auto* grid = mode.grid();
    // The width is put on column 3 (d). The insert at position 3 pushes d to position 4, so that
    // is where 211 is looked for afterwards.
    grid->setColumnWidth(3, 211);
    select(controller, 1, 2);
    mode.columnEdits().insertColumn();
    // The call returns with the edit still in progress, shown by the ellipsis; the text may be
    // read only after the final label has been waited for.
    EXPECT_EQ(label(controller), "Insert Column\u2026");
    // The header, the quoted row and the twelve generated rows make 14 changed rows; the short row
    // is the one counted as malformed.
    const std::string done =
        "Insert Column: 14 rows \u00B7 1 malformed left unchanged \u2014 Ctrl+Z restores exact "
        "text";
    waitForLabel(controller, done);
    EXPECT_EQ(bytes(controller), inserted);
    // Patched, not scanned again: current at once, and equal to a scan.
    EXPECT_TRUE(controller.csvIndexIsCurrent(true));
    EXPECT_EQ(mode.index()->expectedColumns(), 6);
    expectIndexEqualsFreshScan(controller);
    EXPECT_EQ(grid->columnWidths().at(4), 211);
    // Fourteen rows changed, yet a single undo entry: one Undo has to take back the whole column.
    EXPECT_EQ(controller.tavrinDocument()->history().store().undoStack.size(), 1u);

    controller.routeUndoRedo(true);
    EXPECT_EQ(bytes(controller), text);
    // The column count is read from the index, so the index must have caught up with the undone
    // text before 5 can be expected.
    waitForCSVIndex(controller);
    EXPECT_EQ(mode.index()->expectedColumns(), 5);

    // With the last column selected the new column is appended after it.
    select(controller, 0, 4);
    // Column 4 is the last, so there is no following field to insert before: each complete row
    // gets a trailing comma instead. The short row is again left alone and the label reads the
    // same.
    mode.columnEdits().insertColumn();
    waitForLabel(controller, done);
    EXPECT_EQ(bytes(controller), appended);
    expectIndexEqualsFreshScan(controller);
}

// Covers a delete that goes through and two that are refused. The refusals set their label before
// the call returns, so they are checked without waiting.
TEST_F(CSVColumnsWindowTest, DeleteColumnAlignedAndItsRefusals) {
    auto& controller = openCSV("t.csv", "a,b,c\n1,2,3\n\"4\n\",5,6\n");
    auto& mode = controller.csvMode();
    mode.grid()->setColumnWidth(2, 177);

    // Nothing selected.
    mode.grid()->selection().setSelectedCell(std::nullopt);
    mode.columnEdits().deleteColumn();
    EXPECT_EQ(label(controller), "Select a cell in the target column first");

    select(controller, 2, 0);
    // In the last record the deleted field is quoted and holds a line break. The whole field goes,
    // with the comma after it, leaving "5,6"; cutting at the first line break would tear the
    // record apart.
    mode.columnEdits().deleteColumn();
    waitForLabel(controller, "Delete Column: 3 rows \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "b,c\n2,3\n5,6\n");
    EXPECT_EQ(mode.index()->expectedColumns(), 2);
    expectIndexEqualsFreshScan(controller);
    // The width set on column 2 follows its column to position 1, since one column to its left is
    // gone.
    EXPECT_EQ(mode.grid()->columnWidths().at(1), 177);

    auto& single = openCSV("one.csv", "a\n1\n");
    select(single, 1, 0);
    // Deleting the only column would leave rows without any field, so the request is turned down
    // and the bytes stay as they were.
    single.csvMode().columnEdits().deleteColumn();
    EXPECT_EQ(label(single), "That would delete every column");
    EXPECT_EQ(bytes(single), "a\n1\n");
}

TEST_F(CSVColumnsWindowTest, AnAlignedEditMeetsAChangedDocumentOrNothingToDo) {
    auto& controller = openCSV("t.csv", "a,b\n1,2\n");
    auto& mode = controller.csvMode();
    select(controller, 1, 0);
    // The event loop must not run between this call and the commit below: the plan has to be still
    // outstanding when the text changes. The plan's positions belong to the old text, so it is
    // dropped and only the typed 9 remains.
    mode.columnEdits().insertColumn();
    mode.cellCommits().commit(1, 1, "9");  // the text changes before the plan comes back
    waitForLabel(controller, "Insert Column cancelled \u2014 document changed");
    EXPECT_EQ(bytes(controller), "a,b\n1,9\n");

    waitForCSVIndex(controller);
    // The plan built here holds no changes. It ends with its own message rather than a row count,
    // and the text is untouched.
    mode.columnEdits().applyAlignedColumnPlan(
        "Delete Columns", [](const csv::CSVRecordIndex& index, const storage::SnapshotReader& s) {
            return csvcommands::planDeleteColumns(index, s, 1, 0, ',');
        });
    waitForLabel(controller, "Delete Columns: no changes");
    EXPECT_EQ(bytes(controller), "a,b\n1,9\n");
}

// Undo and Redo of an aligned column edit prepared on a worker: the window
// says so meanwhile, refuses a second Undo or Redo, and ends where the
// replay in one go ends (bytes, a record index equal to a fresh scan, the
// undo and redo stacks, the save point); a cell edit meanwhile cancels it.
// The worker's record index is patched, not scanned again: the same index,
// current as the replay lands.
TEST_F(CSVColumnsWindowTest, UndoAndRedoOfAnAlignedEditOnAWorkerEqualTheReplayInOneGo) {
    // The last two steps act while a replay is running: one edits a cell, the other asks for a
    // further Undo. Either one works only if the entry on top of the undo stack is a column edit,
    // which the cases arrange by their order.
    enum class Step {
        insertColumn,
        deleteColumn,
        deleteQuotedColumn,
        undo,
        redo,
        cellEditMeanwhile,
        secondUndo
    };
    using enum Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Set where the steps take back every edit, so the text must equal the opened file byte
        // for byte. The redo cases leave an edit applied and are only compared between the two
        // windows.
        bool backToTheFile = false;
    };
    const Case cases[] = {
        {"undo of an inserted column", {insertColumn, undo}, true},
        {"undo of a deleted column", {deleteColumn, undo}, true},
        {"redo", {insertColumn, undo, redo}},
        {"redo of a deleted column", {deleteColumn, undo, redo}},
        {"undo twice", {insertColumn, deleteColumn, undo, undo}, true},
        {"undo twice, redo twice, undo twice",
         {insertColumn, deleteQuotedColumn, undo, undo, redo, redo, undo, undo},
         true},
        {"a cell edit meanwhile cancels", {insertColumn, cellEditMeanwhile, undo, undo}, true},
        {"a second undo meanwhile is refused",
         {deleteColumn, insertColumn, secondUndo, undo},
         true},
    };
    // CR LF rows, a quoted field holding a delimiter and a break, a short row
    // and an unterminated last row.
    std::string text = "a,b,c,d,e\r\n1,\"x,\ny\",3,4,5\r\n6,7\r\n";
    for (int i = 0; i < 12; ++i) text += std::to_string(i) + ",b,c,d,e" + (i == 11 ? "" : "\r\n");
    // Labels of work in progress end in an ellipsis, so a label without one marks the end of the
    // edit. The index is awaited after that, because the next step plans from it.
    auto settle = [&](EditorWindowController& c) {
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return !label(c).ends_with("\u2026");
        })) << label(c);
        waitForCSVIndex(c);
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& worker = openCSV("w" + std::to_string(n) + ".csv", text);
        auto& inOneGo = openCSV("g" + std::to_string(n) + ".csv", text);
        ++n;
        // The two windows differ only in this threshold: with 1, a compact entry of any size is
        // replayed on the worker; with SIZE_MAX, none is. The second window thereby supplies the
        // expected result for the first.
        worker.csvMode().columnEdits().setBackgroundReplaySitesForTesting(1);
        inOneGo.csvMode().columnEdits().setBackgroundReplaySitesForTesting(SIZE_MAX);
        for (const Step step : c.steps) {
            switch (step) {
                case insertColumn:
                case deleteColumn:
                case deleteQuotedColumn:
                    // Both windows get the same edit and settle before the next step, so their
                    // histories stay comparable entry by entry.
                    for (auto* w : {&worker, &inOneGo}) {
                        // Column 1 of row 1 is a quoted field holding a
                        // delimiter and a line break.
                        select(*w, 1, step == deleteQuotedColumn ? 1 : 0);
                        if (step == insertColumn)
                            w->csvMode().columnEdits().insertColumn();
                        else
                            w->csvMode().columnEdits().deleteColumn();
                        settle(*w);
                    }
                    break;
                case undo:
                case redo:
                case secondUndo: {
                    // A secondUndo step is an ordinary undo with an extra request during it, so it
                    // counts as an undo here; only redo goes the other way.
                    const bool isUndo = step != redo;
                    // A typed entry is undone in one go by both.
                    const bool compact =
                        worker.tavrinDocument()->history().compactReplaySites(isUndo) > 0;
                    // Kept only to compare addresses later: the same address after the replay
                    // shows the index object was patched and not replaced. The entry's kind is
                    // likewise read before the replay, which moves that entry to the other stack.
                    const csv::CSVRecordIndex* indexBefore = worker.csvMode().index().get();
                    worker.routeUndoRedo(isUndo);
                    if (compact) {
                        EXPECT_EQ(label(worker), isUndo ? "Undo\u2026" : "Redo\u2026");
                        if (step == secondUndo) {
                            // The refused request must not disturb the first one, which is still
                            // running right after this. In that case the step therefore takes back
                            // one edit, and the plain undo after it takes back the other.
                            worker.routeUndoRedo(true);
                            EXPECT_EQ(label(worker),
                                      "Undo is unavailable until the last one "
                                      "finishes \u2014 try again in a moment");
                        }
                        EXPECT_TRUE(worker.csvMode().columnEdits().isReplayRunning());
                        EXPECT_TRUE(loop().runUntil([&] {
                            loop().runPending();
                            return !worker.csvMode().columnEdits().isReplayRunning();
                        }));
                        EXPECT_EQ(label(worker), isUndo ? "Undo done" : "Redo done");
                        EXPECT_EQ(worker.csvMode().index().get(), indexBefore);
                        // Checked before any wait for the index, since settling first would hide
                        // an index that was still out of date when the replay landed.
                        EXPECT_TRUE(worker.csvIndexIsCurrent(true));
                        expectIndexEqualsFreshScan(worker);
                    }
                    settle(worker);
                    inOneGo.routeUndoRedo(isUndo);
                    settle(inOneGo);
                    break;
                }
                case cellEditMeanwhile:
                    // The commit lands while the undo is being prepared, so the undo is dropped
                    // and the inserted column stays. The other window only gets the cell edit: a
                    // cancelled undo may leave no trace in the text or on either stack. The two
                    // undo steps that follow then take back the 9 and the column.
                    worker.routeUndoRedo(true);
                    worker.csvMode().cellCommits().commit(1, 0, "9");
                    waitForLabel(worker, "Undo cancelled \u2014 document changed");
                    settle(worker);
                    inOneGo.csvMode().cellCommits().commit(1, 0, "9");
                    settle(inOneGo);
                    break;
            }
            // Compared after every step rather than at the end of a case, so a difference shows at
            // the step that made it.
            EXPECT_EQ(bytes(worker), bytes(inOneGo));
            expectIndexEqualsFreshScan(worker);
            expectIndexEqualsFreshScan(inOneGo);
            const auto& a = worker.tavrinDocument()->history().store();
            const auto& b = inOneGo.tavrinDocument()->history().store();
            EXPECT_EQ(a.undoStack.size(), b.undoStack.size());
            EXPECT_EQ(a.redoStack.size(), b.redoStack.size());
            EXPECT_EQ(a.isAtSavePoint(), b.isAtSavePoint());
        }
        if (c.backToTheFile) {
            EXPECT_EQ(bytes(worker), text);
        }
    }
}

// A completion passed along with a plan runs once the column is in. The value holds a comma, so it
// must be written in quotes, and by the time the label appears both the column and the cell are in
// the text.
TEST_F(CSVColumnsWindowTest, AddColumnCompletionFillsTheNewCell) {
    auto& controller = openCSV("t.csv", "a,b\n1,2\n3,4\n");
    auto& mode = controller.csvMode();
    mode.columnEdits().applyAlignedColumnPlan(
        "Add Column",
        [](const csv::CSVRecordIndex& index, const storage::SnapshotReader& s) {
            return csvcommands::planAppendColumn(index, s, ',');
        },
        mode.columnEdits().addColumnCompletion(2, std::string("new, value"), 2));
    waitForLabel(controller, "Add Column: 3 rows \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "a,b,\n1,2,\n3,4,\"new, value\"\n");
    expectIndexEqualsFreshScan(controller);
}

TEST_F(CSVColumnsWindowTest, UnderARowFilterInsertColumnRewrites) {
    auto& controller = openCSV("t.csv", "k,v\na,1\nb,2\na,3\n");
    auto& mode = controller.csvMode();
    // Rows 1 and 3, the two with the key a, are the ones let through. The hidden row b must still
    // get the new column, or the file would end up with rows of unequal length.
    mode.rowFilters().applyRowFilterResult({1, 3}, 2, 3);
    EXPECT_FALSE(mode.indexUpkeep().alignedEditPossible());
    select(controller, 0, 0);
    mode.columnEdits().insertColumn();
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(controller) == "k,,v\na,,1\nb,,2\na,,3\n";
    })) << bytes(controller);
}

TEST_F(CSVColumnsWindowTest, MoveSplitAndCombineThroughTheirDialogs) {
    auto& controller = openCSV("t.csv", "a,b-c-d,e\n1,x,y\n");
    auto& mode = controller.csvMode();

    // Column 0 has nothing to its left; the last nothing to its right.
    select(controller, 0, 0);
    mode.columnEdits().moveColumn(false);
    select(controller, 0, 2);
    mode.columnEdits().moveColumn(true);
    // Pending work is run before the check, so a move that had been started in spite of the edge
    // would show in the text.
    loop().runPending();
    EXPECT_EQ(bytes(controller), "a,b-c-d,e\n1,x,y\n");

    select(controller, 0, 1);
    mode.columnEdits().moveColumn(false);
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(controller) == "b-c-d,a,e\nx,1,y\n";
    })) << bytes(controller);
    waitForCSVIndex(controller);

    // Split by a dash: before the first dash and the rest.
    select(controller, 0, 0);
    // The answer is queued before the call because the dialog is answered inside it: the alert is
    // already recorded when splitColumn returns.
    dialogs->fieldAnswers.push_back(AlertFieldAnswer{0, "-", {false}});
    mode.columnEdits().splitColumn();
    ASSERT_FALSE(dialogs->alerts.empty());
    EXPECT_EQ(dialogs->alerts.back().message, "Split Column 1");
    EXPECT_EQ(dialogs->alerts.back().checkBoxes,
              (std::vector<std::string>{"Treat as character position"}));
    // "b-c-d" splits at its first dash into b and "c-d". The x below has no dash, so it stays
    // whole and gets an empty second field, which keeps the rows equally long.
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(controller) == "b,c-d,a,e\nx,,1,y\n";
    })) << bytes(controller);
    waitForCSVIndex(controller);

    // A position that is not a number ≥ 1, and an empty text: nothing.
    select(controller, 0, 0);
    // With the box ticked the text is read as a position, and 0 is below the lowest one allowed.
    // The next answer is empty with the box unticked, and there is nothing to split by.
    dialogs->fieldAnswers.push_back(AlertFieldAnswer{0, " 0", {true}});
    mode.columnEdits().splitColumn();
    EXPECT_EQ(label(controller), "Position must be a number \u2265 1");
    dialogs->fieldAnswers.push_back(AlertFieldAnswer{0, "", {false}});
    mode.columnEdits().splitColumn();
    loop().runPending();
    EXPECT_EQ(bytes(controller), "b,c-d,a,e\nx,,1,y\n");

    // Combine the last column: refused; combine 1 with 2 by the default space.
    select(controller, 0, 3);
    mode.columnEdits().combineWithNextColumn();
    EXPECT_EQ(label(controller), "No column to the right to combine with");
    select(controller, 0, 1);
    dialogs->fieldAnswers.push_back(AlertFieldAnswer{0, " ", {}});
    mode.columnEdits().combineWithNextColumn();
    // Titles count columns from 1, so the selected column 1 and its neighbour appear as 2 and 3.
    EXPECT_EQ(dialogs->alerts.back().message, "Combine Columns 2 and 3");
    EXPECT_EQ(dialogs->alerts.back().fieldValue, " ");
    // In the second row the left cell is empty, yet the separator is still written: the empty cell
    // and 1 become a space followed by 1.
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(controller) == "b,c-d a,e\nx, 1,y\n";
    })) << bytes(controller);
}

TEST_F(CSVColumnsWindowTest, SequentialNumbersAndEmbeddedNewlines) {
    auto& controller = openCSV("t.csv", "h1,h2\n\"a\r\nb\",x\nc,y\n");
    auto& mode = controller.csvMode();

    select(controller, 1, 1);
    // The start is the largest signed 64-bit number. The first data row could still take it, but
    // the second would need one more, so the whole request is refused before anything is written.
    dialogs->fieldAnswers.push_back(AlertFieldAnswer{0, "9223372036854775807", {}});
    mode.columnEdits().insertSequentialNumbers();
    EXPECT_EQ(dialogs->alerts.back().informative,
              "Adds a numbered column before column 2. Row 1 gets the header \u201C#\u201D.");
    EXPECT_EQ(dialogs->alerts.back().fieldValue, "1");
    EXPECT_EQ(label(controller),
              "Numbers from 9223372036854775807 would pass 9,223,372,036,854,775,807");

    dialogs->fieldAnswers.push_back(AlertFieldAnswer{0, " 10 ", {}});
    mode.columnEdits().insertSequentialNumbers();
    // Spaces around the 10 are ignored. Numbers go to records, not lines: the quoted cell spans
    // two lines but gets the single number 10, and the next record gets 11.
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(controller) == "h1,#,h2\n\"a\r\nb\",10,x\nc,11,y\n";
    })) << bytes(controller);
    waitForCSVIndex(controller);

    dialogs->answers.push_back(0);
    mode.columnEdits().removeEmbeddedNewlines();
    EXPECT_EQ(dialogs->alerts.back().message, "Remove embedded newlines?");
    EXPECT_EQ(dialogs->alerts.back().informative,
              "Newlines inside quoted cells are replaced with a space across the whole document. "
              "Ctrl+Z restores the exact previous text.");
    // The CR LF pair becomes one space, not two, and the cell loses its quotes because nothing in
    // "a b" needs them any more.
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(controller) == "h1,#,h2\na b,10,x\nc,11,y\n";
    })) << bytes(controller);
}

}  // namespace
}  // namespace tavrin::test
