// Grid edits in a window on real files: fills and pastes written into their
// fields, row deletes, inserts, appends and drags, the header and row
// commands and the column view commands. After every edit that patches the
// record index, the index must equal a fresh scan of the document's bytes.

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "WindowTestSupport.h"
#include "csv/CSVRecordIndex.h"
#include "csvui/CSVCellEditorPanel.h"
#include "csvui/CSVGridView.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using csvui::CellEdit;
using window::CSVCellCommits;
using window::CSVIndexUpkeep;
using window::CSVWindowMode;
using window::EditorWindowController;

class CSVEditsWindowTest : public WindowTest {
protected:
    EditorWindowController& openCSV(
        const std::string& name, std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        auto& controller = open(name, text, mode);
        waitForCSVIndex(controller);
        return controller;
    }
    // The index is usable once it is complete and was built for the document's current content
    // version. A complete index of an older version holds row offsets that no longer fit the
    // bytes.
    void waitForCSVIndex(EditorWindowController& controller) {
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            const auto& mode = controller.csvMode();
            return mode.index() && mode.index()->isComplete() &&
                   mode.indexUpkeep().builtVersion() ==
                       controller.tavrinDocument()->contentVersion();
        })) << label(controller);
        // One more turn of the loop for work that was queued when the scan finished.
        loop().runPending();
    }
    // The rebuild a stale index waits for (its debounce), then the scan.
    void waitForRebuild(EditorWindowController& controller) {
        // A stale index is rebuilt only after a delay, so the loop's time is moved just past it.
        // Waiting for the index alone would not start the scan.
        loop().advance(CSVIndexUpkeep::kReparseDelaySeconds + 0.1);
        waitForCSVIndex(controller);
    }
    void waitForLabel(EditorWindowController& controller, const std::string& text) {
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return label(controller) == text;
        })) << label(controller);
    }
    // The index is current (patched, not waiting for a rebuild) and holds
    // what a scan of the text finds.
    void expectPatchedIndex(EditorWindowController& controller, const std::string& what) {
        // Call this right after an edit, without running the loop in between: the version check
        // has to see the patched index before a rebuild could replace it.
        SCOPED_TRACE(what);
        auto& mode = controller.csvMode();
        ASSERT_TRUE(mode.index());
        EXPECT_EQ(mode.indexUpkeep().builtVersion(), controller.tavrinDocument()->contentVersion());
        const std::string text = bytes(controller);
        // Uses the delimiter of the index under test, so a difference can only come from the rows
        // and not from guessing the delimiter anew.
        csv::CSVRecordIndex fresh(mode.index()->delimiter());
        csv::MemoryByteSource source(text);
        fresh.setTotalBytes(static_cast<int64_t>(text.size()));
        csv::CSVRecordIndex::ScanOptions options;
        // The scan has to be told which byte ends a line. CR LF counts as LF because LF is the
        // last byte of the pair; just a document with lone CR breaks needs the other value.
        options.newline = controller.tavrinDocument()->lineEnding() == storage::LineEnding::cr
                              ? csv::kCR
                              : csv::kLF;
        ASSERT_TRUE(fresh.scan(source, options));
        const auto patched = mode.index()->copyRows();
        const auto scanned = fresh.copyRows();
        EXPECT_EQ(patched.rowStarts, scanned.rowStarts);
        EXPECT_EQ(patched.fieldCounts, scanned.fieldCounts);
        EXPECT_EQ(patched.bytesScanned, scanned.bytesScanned);
        EXPECT_EQ(mode.index()->expectedColumns(), fresh.expectedColumns());
        // The malformed count is kept apart from the row arrays, so a patch could get the rows
        // right and still leave this number behind.
        EXPECT_EQ(mode.index()->stats().malformedRowCount, fresh.stats().malformedRowCount);
        // Nothing is scheduled: the reparse debounce passes without a rebuild.
        const auto index = mode.index();
        loop().advance(CSVIndexUpkeep::kReparseDelaySeconds + 0.1);
        loop().runPending();
        // Compares the index objects, not their contents: a rebuild would give an equal index, but
        // a different object.
        EXPECT_EQ(mode.index(), index) << "the index was rebuilt instead of patched";
    }
    size_t undoDepth(EditorWindowController& controller) {
        // The number of recorded undo steps. Tests take it before and after an edit to see whether
        // it was recorded once or not at all.
        return controller.tavrinDocument()->history().store().undoStack.size();
    }
};

// Runs the same chain of edits over four kinds of line ending. Each edit starts from the index the
// one before it patched, so an error in one patch would carry on into the next.
TEST_F(CSVEditsWindowTest, EveryPatchedEditLeavesTheIndexAsAFreshScanFindsIt) {
    struct Doc {
        const char* name;
        std::string text;
    };
    // The CR LF text and the unterminated one hold a line break inside a quoted field, which must
    // not be taken for the end of a row.
    const Doc docs[] = {
        {"LF", "id,name,n\n1,alpha,10\n2,\"b,eta\",20\n3,gamma,30\n4,delta,40\n"},
        {"CR LF", "id,name,n\r\n1,alpha,10\r\n2,\"b\r\neta\",20\r\n3,gamma,30\r\n4,delta,40\r\n"},
        {"CR", "id,name,n\r1,alpha,10\r2,\"b,eta\",20\r3,gamma,30\r4,delta,40\r"},
        {"unterminated last row", "id,name,n\n1,alpha,10\n2,\"b\neta\",20\n3,gamma,30\n4,delta,40"},
    };
    for (const Doc& doc : docs) {
        SCOPED_TRACE(doc.name);
        auto& c = openCSV(std::string(doc.name) + ".csv", doc.text);
        auto& mode = c.csvMode();
        auto* grid = mode.grid();
        ASSERT_TRUE(grid);

        // The long value contains a comma, so it is written with quotes. Row 1 grows, and the
        // starts of the rows after it have to move by the same amount.
        grid->host().setCells({{1, 1, "a much longer, quoted value"}, {4, 2, "9"}}, "Fill Down");
        EXPECT_EQ(label(c), "Fill Down: 2 cells \u2014 Ctrl+Z restores");
        expectPatchedIndex(c, "fill");

        // One value gains a line break inside its field and the other becomes empty, so a single
        // patch covers a row that grows and a row that shrinks.
        grid->host().pasteBlock({{2, 1, "line\nbreak"}, {3, 0, ""}}, {}, 0);
        EXPECT_EQ(label(c), "Pasted 2 cells \u2014 Ctrl+Z restores");
        expectPatchedIndex(c, "paste");

        // The rows are given out of order on purpose; the result must not depend on the order in
        // which they were selected.
        grid->host().deleteRows({2, 1});
        EXPECT_EQ(label(c), "Deleted 2 rows \u2014 Ctrl+Z restores");
        expectPatchedIndex(c, "delete rows");

        grid->selection().setSelectedCell(csvui::GridCell{1, 0});
        mode.gridEdits().insertRow(true);
        // Messages count rows from 1 while cells count from 0, so the cell in row 1 is reported as
        // row 2.
        EXPECT_EQ(label(c), "Inserted empty row above row 2");
        expectPatchedIndex(c, "insert above");

        // Read from the index because the edits above changed the count. Five rows lost two and
        // gained one, so last is 3 and the message says row 4.
        const int64_t last = mode.index()->rowCount() - 1;
        grid->selection().setSelectedCell(csvui::GridCell{last, 1});
        mode.gridEdits().insertRow(false);
        EXPECT_EQ(label(c), "Inserted empty row below row " + std::to_string(last + 1));
        expectPatchedIndex(c, "insert below the last row");

        grid->selection().setSelectedCell(csvui::GridCell{2, 0});
        mode.gridEdits().deleteSelectedRow();
        EXPECT_EQ(label(c), "Deleted row 3 \u2014 Ctrl+Z restores");
        expectPatchedIndex(c, "delete row");

        grid->host().addRow();
        expectPatchedIndex(c, "add row");
        // Closes this document's window before the next text is opened.
        controllers.clear();
    }
}

TEST_F(CSVEditsWindowTest, FillsWriteOnlyChangedCellsAndCountWhatFoundNoField) {
    // One short row among a dozen keeps the table editable.
    std::string rest;
    for (int i = 0; i < 10; ++i) rest += "0,0,0\n";
    // Row 1 starts with a field that is quoted without need, and row 2 has a single field. The two
    // show that fills compare stored bytes and skip fields that do not exist.
    auto& c = openCSV("t.csv", "a,b,c\n\"abc\",2,3\nshort\n4,5,6\n7,8,9\n" + rest);
    auto* grid = c.csvMode().grid();
    const size_t depth = undoDepth(c);

    // The stored value again: nothing changes and nothing is recorded.
    grid->host().setCells({{3, 0, "4"}, {3, 1, "5"}}, "Fill Right");
    EXPECT_EQ(label(c), "Fill Right: no changes");
    EXPECT_EQ(undoDepth(c), depth);
    // Cells past a short row's last field only: no changes, no dropped count.
    grid->host().setCells({{2, 1, "x"}, {2, 2, "x"}}, "Fill Down");
    EXPECT_EQ(label(c), "Fill Down: no changes");

    // A needlessly quoted field loses its quotes and counts as a change.
    grid->host().setCells({{1, 0, "abc"}, {2, 2, "z"}, {3, 2, "z"}, {4, 2, "a \"q\""}},
                          "Fill Down");
    EXPECT_EQ(label(c),
              "Fill Down: 3 cells \u00B7 1 beyond the last column dropped \u2014 Ctrl+Z restores");
    // The value with quotes in it is wrapped in quotes and its own are doubled. The short row
    // stays as it was and is not padded to make room.
    EXPECT_EQ(bytes(c), "a,b,c\nabc,2,3\nshort\n4,5,z\n7,8,\"a \"\"q\"\"\"\n" + rest);
    EXPECT_EQ(undoDepth(c), depth + 1);

    // One undo step restores every cell.
    c.routeUndoRedo(true);
    EXPECT_EQ(bytes(c), "a,b,c\n\"abc\",2,3\nshort\n4,5,6\n7,8,9\n" + rest);
}

TEST_F(CSVEditsWindowTest, PastesAppendRowsAfterABreakAndReportWhatTheyDid) {
    auto& c = openCSV("t.csv", "a,b,c\n1,2,3");
    auto* grid = c.csvMode().grid();
    // The arguments are the cells to overwrite, the rows to append and the number of cells the
    // grid already had to drop. With the first two empty, the count alone makes the message.
    grid->host().pasteBlock({}, {}, 2);
    EXPECT_EQ(label(c), "Nothing pasted \u2014 2 cells beyond the last column");
    const std::string before = label(c);
    grid->host().pasteBlock({{1, 0, "1"}}, {}, 0);
    EXPECT_EQ(label(c), before) << "a paste of stored values shows nothing";

    // The rows have one, two and three values. The short ones are filled up with empty fields to
    // the table's three columns, and the missing break after 1,2,3 is written first.
    grid->host().pasteBlock({}, {{"x"}, {"y", "z"}, {"p,q", "r", "s"}}, 0);
    EXPECT_EQ(label(c), "Appended 3 rows \u2014 Ctrl+Z restores");
    EXPECT_EQ(bytes(c), "a,b,c\n1,2,3\nx,,\ny,z,\n\"p,q\",r,s\n");
    // Appended rows are read by a rebuild, not patched in.
    waitForRebuild(c);
    // The header, the row 1,2,3 and the three appended rows.
    EXPECT_EQ(c.csvMode().index()->rowCount(), 5);

    // An overwrite, a new row and a dropped cell in one paste, so that each part has to appear in
    // the same message.
    grid->host().pasteBlock({{1, 2, "30"}}, {{"n"}}, 1);
    EXPECT_EQ(label(c),
              "Pasted 1 cell + 1 new row \u00B7 1 beyond the last column dropped \u2014 Ctrl+Z "
              "restores");
    EXPECT_EQ(bytes(c), "a,b,c\n1,2,30\nx,,\ny,z,\n\"p,q\",r,s\nn,,\n");
}

TEST_F(CSVEditsWindowTest, APasteIntoAnEmptyTableStartsWithoutABreak) {
    auto& c = open("empty.csv", "");
    waitForCSVIndex(c);
    // No record comes before the pasted rows, so a break written first would leave an empty row at
    // the top.
    c.csvMode().grid()->host().pasteBlock({}, {{"a", "b"}, {"1", "2"}}, 0);
    EXPECT_EQ(bytes(c), "a,b\n1,2\n");
    EXPECT_EQ(label(c), "Appended 2 rows \u2014 Ctrl+Z restores");
}

// While a filter is on, an edit is still written to the text, but the index is not patched. It
// stays on the older version until the delayed rebuild.
TEST_F(CSVEditsWindowTest, UnderARowFilterEditsApplyAndTheIndexIsRebuilt) {
    auto& c = openCSV("t.csv", "k,v\n1,a\n2,b\n3,c\n");
    auto& mode = c.csvMode();
    mode.rowFilters().applyRowFilterResult({0, 2}, 1, 3);
    ASSERT_TRUE(mode.grid()->rows().visibleRows());
    EXPECT_FALSE(mode.indexUpkeep().alignedEditPossible());
    mode.grid()->host().setCells({{2, 1, "bb"}}, "Fill");
    EXPECT_EQ(bytes(c), "k,v\n1,a\n2,bb\n3,c\n");
    EXPECT_NE(mode.indexUpkeep().builtVersion(), c.tavrinDocument()->contentVersion())
        << "not patched";
    waitForRebuild(c);
    // Row 3 starts at 4 + 4 + 5 = 13, the 5 being the row 2,bb that grew by one byte, and ends at
    // 17 after its own four bytes. The end is exclusive.
    EXPECT_EQ(mode.index()->byteRange(3), (csv::ByteRange{13, 17}));
}

TEST_F(CSVEditsWindowTest, AValueWrittenIntoAMalformedRecordRebuildsTheIndex) {
    // Rows 2 and 3 break the quoting rules (a byte after the closing quote);
    // two such rows among two dozen keep the table editable.
    std::string table = "a,b,c\n1,2,3\n\"x\"y,2,3\n\"p\"q,2,3\n";
    for (int i = 0; i < 20; ++i) table += "4,5,6\n";
    auto& c = openCSV("t.csv", table);
    auto& mode = c.csvMode();
    ASSERT_TRUE(mode.index()->isAnomalous(2));
    // The edited row is sound, so the malformed rows further down do not stand in the way of a
    // patch.
    mode.grid()->host().setCells({{1, 0, "10"}}, "Fill");
    expectPatchedIndex(c, "a clean row is patched");

    // The new value replaces the broken field and makes the record well formed. The index is left
    // to a fresh scan here, which also brings the malformed count down from 2 to 1.
    mode.grid()->host().setCells({{2, 0, "clean"}}, "Fill");
    EXPECT_EQ(label(c), "Fill: 1 cell \u2014 Ctrl+Z restores");
    EXPECT_NE(mode.indexUpkeep().builtVersion(), c.tavrinDocument()->contentVersion())
        << "not patched";
    waitForRebuild(c);
    EXPECT_FALSE(mode.index()->isAnomalous(2));
    EXPECT_EQ(mode.index()->stats().malformedRowCount, 1);

    // A value typed into a cell of one likewise.
    mode.cellCommits().commit(3, 0, "typed");
    EXPECT_NE(mode.indexUpkeep().builtVersion(), c.tavrinDocument()->contentVersion())
        << "not patched";
    waitForRebuild(c);
    EXPECT_FALSE(mode.index()->isAnomalous(3));
    EXPECT_EQ(mode.index()->stats().malformedRowCount, 0);
}

// The grid's own edits are dropped without a word on a read-only document: the bytes stay, and so
// does the label that was showing before.
TEST_F(CSVEditsWindowTest, AReadOnlyDocumentTakesNoGridEdits) {
    auto& c = openCSV("t.csv", "a,b\n1,2\n", document::LargeFileOpenMode::readOnlyInspect());
    auto* grid = c.csvMode().grid();
    const std::string before = label(c);
    grid->host().setCells({{1, 0, "x"}}, "Fill");
    grid->host().deleteRows({1});
    EXPECT_EQ(bytes(c), "a,b\n1,2\n");
    EXPECT_EQ(label(c), before);
}

TEST_F(CSVEditsWindowTest, DeletingRowsMergesRangesAndDeletingEveryRowKeepsBlankColumns) {
    std::string table = "h\n";
    for (int i = 1; i <= 8; ++i) table += "r" + std::to_string(i) + "\n";
    auto& c = openCSV("rows.csv", table);
    auto& mode = c.csvMode();
    // Row 4 is named twice but deleted and counted once. Rows 3 and 4 form one range and row 7
    // another, and a single undo has to restore both.
    mode.grid()->host().deleteRows({3, 4, 7, 4});
    EXPECT_EQ(label(c), "Deleted 3 rows \u2014 Ctrl+Z restores");
    EXPECT_EQ(bytes(c), "h\nr1\nr2\nr5\nr6\nr8\n");
    // The row now at the first deleted index is selected.
    ASSERT_TRUE(mode.grid()->selection().selectedCell());
    EXPECT_EQ(mode.grid()->selection().selectedCell()->row, 3);
    c.routeUndoRedo(true);
    EXPECT_EQ(bytes(c), table);
    waitForCSVIndex(c);

    auto& wide = openCSV("wide.csv", "a,b,c,d,e\n1,2,3,4,5\n");
    auto& wideMode = wide.csvMode();
    ASSERT_TRUE(wideMode.hasHeaderRow());
    // With the header among the deleted rows nothing is left to serve as one, so the header flag
    // goes off in the window as well as in the grid.
    wideMode.grid()->host().deleteRows({0, 1});
    EXPECT_EQ(bytes(wide), "");
    EXPECT_EQ(label(wide), "Deleted 2 rows \u2014 Ctrl+Z restores");
    EXPECT_FALSE(wideMode.hasHeaderRow());
    EXPECT_FALSE(wideMode.grid()->rows().hasHeaderRow());
    // The empty grid keeps the width of the table that was deleted, five columns.
    EXPECT_EQ(wideMode.blankGridColumns(), 5);
    EXPECT_EQ(wideMode.grid()->blankColumnFallback(), 5);
    waitForRebuild(wide);
    EXPECT_EQ(wideMode.index()->rowCount(), 0);
}

TEST_F(CSVEditsWindowTest, AddRowAppendsAnEmptyRecordOfTheTablesWidth) {
    // The last row has no break, so the document's own CR LF is written before the new record as
    // well as after it.
    auto& c = openCSV("t.csv", "a,b,c\r\n1,2,3");
    c.csvMode().grid()->host().addRow();
    EXPECT_EQ(bytes(c), "a,b,c\r\n1,2,3\r\n,,\r\n");
    expectPatchedIndex(c, "add row");
}

// A file cut inside a quoted field: a row added after its last record would
// only lengthen that record's open field, so no row is added below it until
// the field is closed.
TEST_F(CSVEditsWindowTest, NoRowIsAddedBelowALastRowWhoseQuoteNeverCloses) {
    std::string table = "id,name\n";
    for (int i = 1; i <= 10; ++i) table += std::to_string(i) + ",x\n";
    const std::string cut = table + "11,\"a\nb\n";
    auto& c = openCSV("t.csv", cut);
    auto& mode = c.csvMode();
    // The header, ten whole rows and the cut record, whose open field contains a line break but
    // does not start another row.
    ASSERT_EQ(mode.index()->rowCount(), 12);
    const std::string refusal = CSVCellCommits::kUnclosedLastRowMessage;

    mode.grid()->host().addRow();
    EXPECT_EQ(bytes(c), cut);
    EXPECT_EQ(label(c), refusal);
    mode.grid()->selection().setSelectedCell(csvui::GridCell{11, 0});
    mode.gridEdits().insertRow(false);
    EXPECT_EQ(bytes(c), cut);
    EXPECT_EQ(label(c), refusal);
    // Row 12 is one past the last record, the grid's blank row for adding. A value typed there
    // would have to append a row, so it is turned down as well.
    mode.cellCommits().commit(12, 0, "typed in the add row");
    EXPECT_EQ(bytes(c), cut);
    // The paste is refused as a whole. The cell in row 1 could have been written by itself, but a
    // half-applied paste would be hard to follow.
    mode.grid()->host().pasteBlock({{1, 1, "y"}}, {{"12", "pasted"}}, 0);
    EXPECT_EQ(bytes(c), cut);
    EXPECT_EQ(label(c), refusal);
    // Nor is it moved: the row order would keep it last.
    mode.grid()->host().moveRows({11}, 1);
    EXPECT_EQ(bytes(c), cut);
    EXPECT_EQ(label(c), CSVCellCommits::kUnclosedLastRowMoveMessage);

    // Above it, and anywhere else, rows are still inserted.
    mode.gridEdits().insertRow(true);
    EXPECT_EQ(bytes(c), table + ",\n11,\"a\nb\n");
    waitForRebuild(c);

    // Once the field is closed, the row goes below it.
    mode.cellCommits().commit(12, 1, "a");
    waitForRebuild(c);
    EXPECT_EQ(bytes(c), table + ",\n11,a\n");
    EXPECT_FALSE(mode.index()->isAnomalous(12));
    EXPECT_EQ(mode.index()->stats().malformedRowCount, 0);
    mode.grid()->host().addRow();
    // Adding a row is possible again as soon as the index shows the last record as closed.
    EXPECT_EQ(bytes(c), table + ",\n11,a\n,\n");
}

TEST_F(CSVEditsWindowTest, RowDragsMoveRowsAndPromoteMakesTheHeader) {
    auto& c = openCSV("t.csv", "r0\nr1\nr2\nr3\nr4\nr5\nr6\n");
    auto& mode = c.csvMode();
    mode.setHasHeaderRow(false);
    // The insertion point counts rows as they stand before the move: 4 is the gap in front of r4.
    // The rows r2 and r5 are taken out and set down there in their old order.
    mode.grid()->host().moveRows({2, 5}, 4);
    waitForLabel(c, "Moved 2 rows \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(c), "r0\nr1\nr3\nr2\nr5\nr4\nr6\n");
    waitForCSVIndex(c);
    // A repeated row number is one row.
    mode.grid()->host().moveRows({1, 1}, 3);
    waitForLabel(c, "Moved 1 row \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(c), "r0\nr3\nr1\nr2\nr5\nr4\nr6\n");
    waitForCSVIndex(c);
    // An insertion point outside the remaining rows moves nothing.
    const std::string before = bytes(c);
    // Seven rows have insertion points from 0 to 7, so 9 is out of range and the call is ignored.
    mode.grid()->host().moveRows({0}, 9);
    loop().runPending();
    EXPECT_EQ(bytes(c), before);

    // Promote: the record moves to the top and the header flag goes on.
    mode.grid()->selection().setSelectedCell(csvui::GridCell{5, 0});
    mode.gridEdits().promoteRowToHeader();
    waitForLabel(c, "Moved 1 row \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(c), "r4\nr0\nr3\nr1\nr2\nr5\nr6\n");
    EXPECT_TRUE(mode.hasHeaderRow());
    waitForCSVIndex(c);
    mode.grid()->selection().setSelectedCell(csvui::GridCell{0, 0});
    mode.gridEdits().promoteRowToHeader();
    EXPECT_EQ(label(c), "Row 1 is already the header");
    // The cell just past the last record is the blank row for adding. It has no record to move, so
    // it counts as no selection.
    mode.grid()->selection().setSelectedCell(csvui::GridCell{mode.index()->rowCount(), 0});
    mode.gridEdits().promoteRowToHeader();
    EXPECT_EQ(label(c), "Select the row to promote first");
    // Visible rows and records no longer line up under a filter, and the command asks for the
    // filter to be cleared first.
    mode.rowFilters().applyRowFilterResult({0, 1}, 1, 6);
    mode.gridEdits().promoteRowToHeader();
    EXPECT_EQ(label(c), "Clear the row filter before promoting a row");
}

TEST_F(CSVEditsWindowTest, ARowDragPastTheInPlaceLimitOffersAStream) {
    auto& c = openCSV("t.csv", "r0\nr1\nr2\n");
    auto& mode = c.csvMode();
    // The text is nine bytes long, so with a limit of four even a move that keeps its size is
    // over.
    mode.tableWriter().setInPlaceLimitForTesting(4);
    dialogs->answers.push_back(1);  // Cancel
    mode.grid()->host().moveRows({2}, 0);
    loop().runPending();
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "File too large for an in-place edit");
    // The alert names the command that ran into the limit, so the user can tell what is being
    // offered as a stream.
    EXPECT_NE(dialogs->alerts[0].informative.find("\u201CMove Rows\u201D"), std::string::npos);
    EXPECT_EQ(bytes(c), "r0\nr1\nr2\n");
}

TEST_F(CSVEditsWindowTest, HeaderRowsRenameAndRowCommands) {
    auto& c = openCSV("t.csv", "1,2,3\n4,5,6");
    auto& mode = c.csvMode();
    mode.setHasHeaderRow(false);
    // The two refusals come in order: first a column has to be selected, and then there has to be
    // a header row that can hold its name.
    mode.gridEdits().renameColumn();
    EXPECT_EQ(label(c), "Select a column to rename");
    mode.grid()->selection().setSelectedCell(csvui::GridCell{1, 2});
    mode.gridEdits().renameColumn();
    EXPECT_EQ(label(c), "No header row \u2014 CSV \u25B8 Add Header Row creates one to name");

    mode.gridEdits().addHeaderRow();
    // The names are numbered from 1 and match the table's width. The last row still has no break,
    // since the header is put in at the top.
    EXPECT_EQ(bytes(c), "Column1,Column2,Column3\n1,2,3\n4,5,6");
    EXPECT_EQ(label(c), "Header row added (Column1\u2026Column3) \u2014 Ctrl+Z removes it");
    EXPECT_TRUE(mode.hasHeaderRow());
    waitForRebuild(c);
    mode.gridEdits().addHeaderRow();
    EXPECT_EQ(label(c), "Row 1 is already the header");

    mode.grid()->selection().setSelectedCell(csvui::GridCell{2, 2});
    mode.gridEdits().renameColumn();
    // Renaming does not use a dialog: it opens the header cell of the selected column for editing,
    // whichever row was selected.
    EXPECT_EQ(mode.grid()->editingCell(), (csvui::GridCell{0, 2}));
    mode.grid()->endEditing(false);

    // Below the last row of a text without a final break: the break first.
    mode.grid()->selection().setSelectedCell(csvui::GridCell{2, 0});
    mode.gridEdits().insertRow(false);
    // The new row takes over the place of the unterminated last row: the break goes in front of
    // it, and none is added after it.
    EXPECT_EQ(bytes(c), "Column1,Column2,Column3\n1,2,3\n4,5,6\n,,");
    EXPECT_EQ(label(c), "Inserted empty row below row 3");
    expectPatchedIndex(c, "insert below");

    mode.grid()->selection().setSelectedCell(csvui::GridCell{1, 0});
    mode.gridEdits().deleteSelectedRow();
    EXPECT_EQ(bytes(c), "Column1,Column2,Column3\n4,5,6\n,,");
    EXPECT_EQ(label(c), "Deleted row 2 \u2014 Ctrl+Z restores");
    c.routeUndoRedo(true);
    EXPECT_EQ(bytes(c), "Column1,Column2,Column3\n1,2,3\n4,5,6\n,,");
}

// With one row left the command hands over to the grid's delete, so the message is "Deleted 1
// row", not "Deleted row 1", and the three columns stay as the blank grid's width.
TEST_F(CSVEditsWindowTest, DeletingTheOnlyRowGoesThroughTheGridsRowDelete) {
    auto& c = openCSV("t.csv", "a,b,c\n");
    auto& mode = c.csvMode();
    mode.grid()->selection().setSelectedCell(csvui::GridCell{0, 1});
    mode.gridEdits().deleteSelectedRow();
    EXPECT_EQ(bytes(c), "");
    EXPECT_EQ(label(c), "Deleted 1 row \u2014 Ctrl+Z restores");
    EXPECT_EQ(mode.grid()->blankColumnFallback(), 3);
}

TEST_F(CSVEditsWindowTest, ColumnGesturesRewriteTheTableAndStateFollowsMovedColumns) {
    // Ten of the eleven records have three fields, the header among them. The row "short" has one,
    // which is why the messages report 10 rows and 1 malformed.
    auto& c = openCSV("t.csv",
                      "a,b,c\n1,2,3\nshort\n4,5,6\n7,8,9\n10,11,12\n13,14,15\n"
                      "16,17,18\n19,20,21\n22,23,24\n25,26,27\n");
    auto& mode = c.csvMode();
    auto* grid = mode.grid();
    const std::string rows = "22,23,24\n25,26,27\n";

    // A column block dragged: column 0 to the end; the other field count's
    // row keeps its bytes, and the column's state goes with it.
    grid->setColumnWidth(0, 222);
    mode.tableCommands().rememberSortType(0, csv::CSVColumnSortType::numeric);
    mode.tableCommands().rememberHeaderSort(0, true);
    // The range {0, 0} is column 0 alone and 3 is the gap after the last column. The order a,b,c
    // becomes b,c,a.
    grid->host().moveColumns({0, 0}, 3);
    waitForLabel(c,
                 "Move Column: 10 rows \u00B7 1 malformed left unchanged \u2014 Ctrl+Z restores "
                 "exact text");
    EXPECT_EQ(bytes(c).substr(0, 20), "b,c,a\n2,3,1\nshort\n5,");
    // The width was set on column 0 and is now found under 2. The sort type and the header's sort
    // mark move along with the data in the same way.
    EXPECT_EQ(grid->userColumnWidths(), (std::map<int64_t, double>{{2, 222}}));
    EXPECT_EQ(mode.tableCommands().columnTypeOverrides().count(2), 1u);
    EXPECT_EQ(mode.tableCommands().headerSort(), (std::pair<int64_t, bool>{2, true}));
    waitForCSVIndex(c);

    grid->host().deleteColumns({0, 2});
    EXPECT_EQ(label(c), "That would delete every column");
    // Column 1 is c by now, because the move above came first.
    grid->host().deleteColumns({1, 1});
    waitForLabel(c,
                 "Delete Column: 10 rows \u00B7 1 malformed left unchanged \u2014 Ctrl+Z "
                 "restores exact text");
    EXPECT_EQ(bytes(c).substr(0, 16), "b,a\n2,1\nshort\n5,");
    waitForCSVIndex(c);

    // The "+" column: a column of empty fields, then its header cell edited.
    const std::string added =
        "Add Column: 10 rows \u00B7 1 malformed left unchanged \u2014 Ctrl+Z restores exact text";
    grid->host().addColumn();
    waitForLabel(c, added);
    waitForCSVIndex(c);
    EXPECT_EQ(bytes(c).substr(0, 16), "b,a,\n2,1,\nshort\n");
    EXPECT_EQ(grid->editingCell(), (csvui::GridCell{0, 2}));
    grid->endEditing(false);

    // A value typed into the blank column past the last one of row 4.
    c.statusBar()->showMessage("marker", false);
    // Column 3 does not exist yet, so the commit first has to add a column to the whole table and
    // can write the value only after that.
    mode.cellCommits().commit(4, 3, "typed");
    waitForLabel(c, added);
    // The message for the added column appears before the typed value is written, so the bytes are
    // waited for separately.
    EXPECT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return bytes(c).find("typed") != std::string::npos;
    })) << bytes(c);
    EXPECT_EQ(bytes(c).substr(0, 35), "b,a,,\n2,1,,\nshort\n5,4,,\n8,7,,typed\n");
}

TEST_F(CSVEditsWindowTest, ColumnGesturesOnAnEmptyTableOnlyChangeItsBlankColumns) {
    auto& c = open("empty.csv", "");
    waitForCSVIndex(c);
    auto& mode = c.csvMode();
    const int64_t before = mode.grid()->blankColumnFallback();
    mode.grid()->host().addColumn();
    EXPECT_EQ(mode.grid()->blankColumnFallback(), before + 1);
    // Asks for two columns to go from before + 1, which leaves before - 1. The count does not fall
    // below 1, so the empty grid keeps a column to type in.
    mode.grid()->host().deleteColumns({0, 1});
    EXPECT_EQ(mode.grid()->blankColumnFallback(), std::max<int64_t>(before - 1, 1));
    EXPECT_EQ(bytes(c), "");
}

TEST_F(CSVEditsWindowTest, ColumnViewCommandsReportWhatTheGridApplied) {
    auto& c = openCSV("t.csv", "a,b,c,d,e,f\n1,2,3,4,5,6\n");
    auto& mode = c.csvMode();
    auto* grid = mode.grid();
    mode.gridEdits().hideColumn();
    EXPECT_EQ(label(c), "Select a column to hide");
    grid->selection().setSelectedColumnRange(csvui::ClosedRange{1, 3});
    mode.gridEdits().hideColumn();
    EXPECT_EQ(label(c), "3 columns hidden \u2014 CSV \u25B8 Show All Columns restores");
    EXPECT_EQ(grid->hiddenColumns(), (std::set<int64_t>{1, 2, 3}));
    // Hiding the rest would leave no column: the grid keeps its set.
    grid->selection().setSelectedColumnRange(csvui::ClosedRange{0, 5});
    mode.gridEdits().hideColumn();
    EXPECT_EQ(label(c), "Not hidden \u2014 at least one column stays visible");
    EXPECT_EQ(grid->hiddenColumns(), (std::set<int64_t>{1, 2, 3}));

    // Fitting skips hidden columns: column 2 is still hidden, and its width has to be the same
    // afterwards.
    const double hiddenWidth = grid->columnWidths()[2];
    mode.gridEdits().autoFitAllColumns();
    EXPECT_EQ(label(c), "Columns fitted to content");
    EXPECT_EQ(grid->columnWidths()[2], hiddenWidth);

    mode.gridEdits().showAllColumns();
    EXPECT_EQ(label(c), "All columns visible");
    EXPECT_TRUE(grid->hiddenColumns().empty());
    // With the marker in the status line, a command that has nothing to do shows that it also says
    // nothing.
    c.statusBar()->showMessage("marker", false);
    mode.gridEdits().showAllColumns();
    EXPECT_EQ(label(c), "marker") << "nothing hidden: nothing to say";

    // The column selections are cleared first so that the column has to come from the selected
    // cell. Column 4 then freezes columns 0 to 4, which makes five.
    grid->selection().setSelectedColumnRange(std::nullopt);
    grid->selection().setSelectedColumn(std::nullopt);
    grid->selection().setSelectedCell(csvui::GridCell{1, 4});
    mode.gridEdits().freezeColumns(-1);
    EXPECT_EQ(grid->frozenLeadingColumns(), 5);
    EXPECT_EQ(label(c), "First 5 columns frozen");
    // A count of 0 unfreezes, while -1 above stands for the selected column.
    mode.gridEdits().freezeColumns(0);
    EXPECT_EQ(grid->frozenLeadingColumns(), 0);
    EXPECT_EQ(label(c), "Columns unfrozen");
    grid->selection().clearSelection();
    mode.gridEdits().freezeColumns(-1);
    EXPECT_EQ(label(c), "Select a column to freeze up to");

    auto& narrow = openCSV("n.csv", "a,b\n1,2\n");
    // Three is more than a table of two columns can freeze. The count is cut to 1 so that a column
    // is left to scroll, and the message gives the number applied, not the one asked for.
    narrow.csvMode().gridEdits().freezeColumns(3);
    EXPECT_EQ(narrow.csvMode().grid()->frozenLeadingColumns(), 1);
    EXPECT_EQ(label(narrow), "First 1 column frozen");
}

TEST_F(CSVEditsWindowTest, ColumnStateFollowsAColumnPermutation) {
    auto& c = openCSV("t.csv", "a,b,c\n1,2,3\n");
    auto& mode = c.csvMode();
    auto* grid = mode.grid();
    grid->setColumnWidth(0, 222);
    grid->setHiddenColumns({1});
    mode.tableCommands().rememberSortType(0, csv::CSVColumnSortType::numeric);
    mode.tableCommands().rememberHeaderSort(0, false);
    // The grid holds its own copy of the sort mark, so it is set here to show that the remapping
    // updates both places.
    grid->setHeaderSortIndicator(mode.tableCommands().headerSort());
    // Column 0 moved to the end.
    mode.gridEdits().remapColumnState({1, 2, 0});
    EXPECT_EQ(grid->userColumnWidths(), (std::map<int64_t, double>{{2, 222}}));
    ASSERT_EQ(grid->columnWidths().size(), 3u);
    EXPECT_EQ(grid->columnWidths()[2], 222) << "the layout takes the moved width";
    EXPECT_EQ(grid->hiddenColumns(), (std::set<int64_t>{0}));
    EXPECT_EQ(mode.tableCommands().columnTypeOverrides(),
              (std::map<int64_t, csv::CSVColumnSortType>{{2, csv::CSVColumnSortType::numeric}}));
    EXPECT_EQ(mode.tableCommands().headerSort(), (std::pair<int64_t, bool>{2, false}));
    EXPECT_EQ(grid->headerSortIndicator(), (std::pair<int64_t, bool>{2, false}));
    // A dropped column takes its state with it.
    mode.gridEdits().remapColumnState({0, 1, -1});
    EXPECT_TRUE(mode.tableCommands().columnTypeOverrides().empty());
    EXPECT_FALSE(mode.tableCommands().headerSort());
}

TEST_F(CSVEditsWindowTest, TheCellEditorRefusesACellOverItsLimitAndARawSaveOfTheStoredBytes) {
    const int64_t limit = csvui::CSVCellEditorPanel::kEditorByteLimit;
    // Row 2's field is one byte over the limit.
    const std::string table =
        "v,w\nsmall,1\n" + std::string(static_cast<size_t>(limit + 1), 'y') + ",2\n";
    auto& c = openCSV("big.csv", table);
    auto& mode = c.csvMode();
    mode.grid()->selection().setSelectedCell(csvui::GridCell{1, 0});
    mode.gridEdits().editCellValue();
    ASSERT_TRUE(mode.panels().cellEditor());
    EXPECT_TRUE(mode.panels().cellEditor()->panel()->isVisible());
    EXPECT_EQ(mode.panels().cellEditor()->textView()->toPlainText(), "small");
    // Hidden again before the large cell is tried, so that a panel still open from the first cell
    // cannot pass for a second opening.
    mode.panels().cellEditor()->panel()->hide();
    mode.grid()->host().openCellEditor(2, 0);
    EXPECT_EQ(label(c), "Cell is larger than the 10.5 MB editor limit");
    EXPECT_FALSE(mode.panels().cellEditor()->panel()->isVisible());

    const size_t depth = undoDepth(c);
    c.statusBar()->showMessage("marker", false);
    // The field already holds the byte 1. Saving it again returns false and leaves neither a
    // message nor an undo step.
    EXPECT_FALSE(mode.panels().commitRawCell(1, 1, {'1'}));
    EXPECT_EQ(label(c), "marker");
    EXPECT_EQ(undoDepth(c), depth);
}

TEST_F(CSVEditsWindowTest, OnAReadOnlyDocumentTheCellEditorOpensButARawSaveIsRefused) {
    auto& c = openCSV("t.csv", "a,b\n\"say \"\"hi\"\"\",2\n",
                      document::LargeFileOpenMode::readOnlyInspect());
    auto& mode = c.csvMode();
    // Reading a value is allowed on a read-only document. The panel shows the field decoded,
    // without its outer quotes and with the doubled ones made single.
    mode.grid()->host().openCellEditor(1, 0);
    ASSERT_TRUE(mode.panels().cellEditor());
    EXPECT_EQ(mode.panels().cellEditor()->textView()->toPlainText(), "say \"hi\"");
    // A column the row does not have: empty, and no raw view.
    mode.grid()->host().openCellEditor(1, 5);
    EXPECT_EQ(mode.panels().cellEditor()->textView()->toPlainText(), "");
    EXPECT_FALSE(mode.panels().cellEditor()->rawCheck()->isEnabled());
    // The refusal comes from the save itself, so it holds even when a save is asked for without
    // going through the panel.
    EXPECT_FALSE(mode.panels().commitRawCell(1, 0, {'x'}));
    EXPECT_EQ(label(c), "Read-Only \u2014 cannot edit cells");
}

}  // namespace
}  // namespace tavrin::test
