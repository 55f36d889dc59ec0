// The editor window in CSV mode over real files: entering and leaving, the
// background index, cell commits written into the document's bytes,
// pending commits, header toggle, status summary, position label and
// statistics, row appends.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>

#include <sys/resource.h>

#include "csvui/CSVCellEditorPanel.h"
#include "csvui/CSVFilterPanel.h"
#include "csvui/CSVGridView.h"
#include "csvui/CSVValueBrowserPanel.h"

#include "WindowTestSupport.h"
#include "csv/ByteSource.h"
#include "editor/ui/EditorView.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "platform/ThreadPriority.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVFirstChunkWait.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVSelectionStatistics.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::CSVCellCommits;
using window::CSVIndexUpkeep;
using window::CSVWindowMode;
using window::EditorWindowController;

// Runs one editor window per test against a small file in the test directory and checks that the
// document's bytes, the record index, the grid's rows and the status label agree. Most tests open
// a file, wait for the background index, then call the mode's parts or the grid's host hooks
// directly. An edit either patches the index in place, so the pointer stays the same and the built
// version follows the document, or leaves it stale until a rebuild replaces it. That rebuild
// starts once the loop's clock passes the reparse delay, so a test has to advance the clock before
// it waits for the index again.
class CSVWindowModeTest : public WindowTest {
protected:
    // Runs the loop until the CSV index of the window is complete.
    void waitForCSVIndex(EditorWindowController& controller) {
        // The index is fetched anew on each turn, because a rebuild puts another object in its
        // place. Completeness says nothing about the version: a complete but outdated index ends
        // the wait at once. A timeout fails the test but returns from this helper alone, so the
        // caller's next lines still run.
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            const auto& index = controller.csvMode().index();
            return index && index->isComplete();
        })) << label(controller);
        // An index reads complete as soon as its scan ends, before the main thread has necessarily
        // taken it. This extra turn gives that hand-over a chance to run; a test that depends on
        // its effects waits for those effects itself.
        loop().runPending();
    }
};

// Leaving CSV mode hides the grid but keeps the object, which is why the grid can still be asked
// for its visibility after the first toggle.
TEST_F(CSVWindowModeTest, ACSVFileOpensAsAGridAndTogglesBackToText) {
    auto& controller = open("t.csv", "name,amount\nalpha,1\nbeta,2\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    ASSERT_TRUE(mode.grid());
    EXPECT_TRUE(controller.isCSVModeActive);
    EXPECT_TRUE(mode.grid()->isVisible());
    EXPECT_EQ(mode.grid()->rows().recordIndex(), mode.index());
    // The header record counts as a row here: the header, alpha and beta make 3, and the status
    // summary uses the same count.
    EXPECT_EQ(mode.grid()->rows().rowCount(), 3);
    EXPECT_EQ(mode.statusSummary(), "Normal \u00B7 3 rows \u00D7 2 cols \u00B7 grid");
    EXPECT_NE(label(controller).find("Normal \u00B7 3 rows"), std::string::npos);

    mode.toggle();
    EXPECT_FALSE(controller.isCSVModeActive);
    EXPECT_FALSE(mode.grid()->isVisible());
    // A copy of the shared pointer, not a reference. It keeps the old index alive, so a rebuilt
    // one could not turn up at the same address and pass for it.
    const auto index = mode.index();
    mode.toggle();  // nothing changed: the index is reused
    EXPECT_EQ(mode.index(), index);
    EXPECT_TRUE(mode.grid()->isVisible());
}

// The text view under the grid takes no keys and no edits: whatever gives
// the text pane the focus (the window becoming active, a bar closing) gives
// it to the grid; keys and input-method text that reach the text view anyway
// change nothing, and it runs no editing command. Leaving CSV mode gives the
// text view its keys back.
TEST_F(CSVWindowModeTest, TheTextUnderTheGridTakesNoKeysAndNoEdits) {
    const std::string table = "a,b\n1,2\n";
    auto& controller = open("t.csv", table);
    waitForCSVIndex(controller);
    auto& mode = controller.csvMode();
    auto* grid = mode.grid();
    ASSERT_TRUE(grid && controller.isCSVModeActive);
    QWidget* window = controller.window();
    QWidget* pane = controller.editorView().widget();
    auto* view = controller.editorView().editorView();
    ASSERT_TRUE(view);
    EXPECT_EQ(window->focusWidget(), grid);

    pane->setFocus();
    EXPECT_EQ(window->focusWidget(), grid);
    controller.windowDidBecomeKey();
    EXPECT_EQ(window->focusWidget(), grid);
    controller.focusActiveEditor();
    EXPECT_EQ(window->focusWidget(), grid);
    // With an inline editor open there are two candidates for the focus, the grid and the editor
    // inside it. Window activation has to pick the editor, or typing would leave the cell being
    // edited.
    grid->selection().setSelectedCell(csvui::GridCell{1, 0});
    grid->beginEditing(csvui::GridCell{1, 0});
    ASSERT_TRUE(grid->cellEditor());
    controller.windowDidBecomeKey();
    EXPECT_EQ(window->focusWidget(), grid->cellEditor()) << "the inline editor keeps the keys";
    // Ends the edit without committing, so the comparison with the untouched table below still
    // holds.
    grid->endEditing(false);

    // Straight to the text pane, past the focus.
    QTest::keyClick(pane, 'X');
    QTest::keyClick(pane, Qt::Key_Return);
    QTest::keyClick(pane, Qt::Key_Backspace);
    // Composed text arrives as an event of its own and not as a key press, so a text view that
    // refused keys alone would still take this one.
    QInputMethodEvent typed;
    typed.setCommitString(QStringLiteral("Y"));
    QApplication::sendEvent(pane, &typed);
    EXPECT_FALSE(view->doCommand("insertNewline:"));
    EXPECT_FALSE(view->performAction("selectAll:"));
    EXPECT_FALSE(view->performAction("paste:"));
    EXPECT_EQ(view->validateAction("paste:"), false);
    EXPECT_EQ(view->validateAction("undo:"), false);
    EXPECT_EQ(bytes(controller), table);
    EXPECT_FALSE(controller.isEdited());

    mode.exit();
    EXPECT_EQ(window->focusWidget(), pane);
    EXPECT_EQ(view->validateAction("paste:"), true);
    // The caret still stands at the start of the text, so the typed letter becomes the document's
    // first byte.
    QTest::keyClick(pane, 'X');
    EXPECT_EQ(bytes(controller).front(), 'X') << "the text view types again";
}

// Compares the nice value of the index's build queue with the main thread's. This relies on Linux
// keeping that value per thread, where process id 0 means the calling thread.
TEST_F(CSVWindowModeTest, TheRecordScanRunsBelowTheMainThreadsPriority) {
    auto& controller = open("t.csv", "name,amount\nalpha,1\nbeta,2\n");
    waitForCSVIndex(controller);
    auto* queue = controller.csvMode().indexUpkeep().buildQueue();
    ASSERT_TRUE(queue);
    // getpriority can return -1 as a valid nice value, so failure shows in errno alone, and errno
    // has to be cleared before the call.
    errno = 0;
    const int mainNice = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // Starts at the main thread's value, so a block that never ran would fail the comparison below
    // instead of passing by luck.
    int scanNice = mainNice;
    // sync returns after the block has run on the queue, which makes the captured local valid
    // throughout and its value ready to read on the next line.
    queue->sync([&] { scanNice = ::getpriority(PRIO_PROCESS, 0); });
    // Higher is lower; a main thread already at the floor leaves no room.
    EXPECT_EQ(scanNice, std::min(mainNice + platform::kBackgroundNiceness, 19));
    // Nice values end at 19. From 19 the sum is clamped back to 19 and both threads are equal, so
    // the strict comparison makes sense only below that.
    if (mainNice < 19) {
        EXPECT_GT(scanNice, mainNice);
    }
    // The main thread keeps its own.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), mainNice);
}

// Covers both ways an edit reaches the index: a commit or a plain undo patches it and keeps the
// pointer, while an undo of a value with structural characters puts a new index in place.
TEST_F(CSVWindowModeTest, ACellCommitWritesTheQuotedFieldAndPatchesTheIndex) {
    auto& controller = open("t.csv", "name,amount\nalpha,1\nbeta,2\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    const auto index = mode.index();
    // The undo depth shows whether an edit was made at all; comparing bytes could not tell an
    // unchanged commit from one that rewrote the same text.
    const size_t undoDepth = controller.tavrinDocument()->history().store().undoStack.size();
    mode.cellCommits().commit(1, 0, "alpha");  // unchanged: no edit at all
    EXPECT_EQ(controller.tavrinDocument()->history().store().undoStack.size(), undoDepth);
    // The comma forces quotes around the field and the inner quotes are doubled, so the 5 bytes of
    // alpha become 9.
    mode.cellCommits().commit(1, 0, "a,\"b\"");
    EXPECT_EQ(bytes(controller), "name,amount\n\"a,\"\"b\"\"\",1\nbeta,2\n");
    EXPECT_EQ(mode.index(), index) << "patched in place, not rebuilt";
    EXPECT_EQ(mode.indexUpkeep().builtVersion(), controller.tavrinDocument()->contentVersion());
    // The header takes 12 bytes and the rewritten record 12, terminator included, so row 2 now
    // starts at 24 and its 7 bytes end at 31. Before the commit it started at 20; the patch moved
    // it by the 4 bytes the field grew.
    EXPECT_EQ(index->byteRange(2), (csv::ByteRange{24, 31}));
    EXPECT_EQ(mode.grid()->rows().cells(2), QStringList({"beta", "2"}));

    // The value held a comma and quotes: its undo is rebuilt at once.
    controller.routeUndoRedo(true);
    EXPECT_EQ(bytes(controller), "name,amount\nalpha,1\nbeta,2\n");
    EXPECT_NE(mode.index(), index) << "an undo that touches the structure rebuilds";
    waitForCSVIndex(controller);
    EXPECT_EQ(mode.grid()->rows().cells(1), QStringList({"alpha", "1"}));

    // A plain value: undo and redo shift the rows in place and select the cell.
    mode.cellCommits().commit(2, 0, "betamax");
    // Taken after the commit, so the comparisons below cover the undo and the redo alone.
    const auto patched = mode.index();
    controller.routeUndoRedo(true);
    EXPECT_EQ(mode.index(), patched);
    EXPECT_EQ(mode.indexUpkeep().builtVersion(), controller.tavrinDocument()->contentVersion());
    EXPECT_EQ(mode.grid()->rows().cells(2), QStringList({"beta", "2"}));
    EXPECT_EQ(mode.grid()->selection().selectedCell(), (csvui::GridCell{2, 0}));
    // The flag chooses the direction: true undoes, false redoes.
    controller.routeUndoRedo(false);
    EXPECT_EQ(mode.index(), patched);
    EXPECT_EQ(mode.grid()->rows().cells(2), QStringList({"betamax", "2"}));
}

TEST_F(CSVWindowModeTest, ShortRecordsAndTheAddRowGrowTheTable) {
    // One short record among twelve keeps the table editable (Warning).
    std::string table = "a,b,c\r\n";
    // These records are rows 1 to 11 under the header, so the short record appended below is row
    // 12.
    for (int i = 1; i <= 11; ++i) table += std::to_string(i) + ",2,3\r\n";
    auto& controller = open("t.csv", table + "x\r\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    // The record has one field and the commit goes to its third column. The missing second field
    // is written as an empty one, which turns x into x,,z.
    mode.cellCommits().commit(12, 2, "z");
    EXPECT_EQ(bytes(controller), table + "x,,z\r\n");
    loop().advance(CSVIndexUpkeep::kReparseDelaySeconds + 0.1);
    waitForCSVIndex(controller);
    // Rows 0 to 12 exist, so row 13 is one past the last. Committing there writes a whole new
    // record at the table's width of three, with the other fields empty and the table's CRLF
    // ending.
    mode.cellCommits().commit(13, 1, "new");  // the add row
    EXPECT_EQ(bytes(controller), table + "x,,z\r\n,new,\r\n");
    EXPECT_EQ(mode.index()->rowCount(), 14) << "a complete, current index is patched";
    EXPECT_EQ(mode.indexUpkeep().builtVersion(), controller.tavrinDocument()->contentVersion());
}

// Checks the patched index against one scanned from scratch after every step, so a row shifted by
// the wrong amount shows up even where the grid would still look right.
TEST_F(CSVWindowModeTest, EditsInsideARecordMoveTheRowsWithTheDocumentsReport) {
    // The last record has no terminator: the append gives it one first.
    auto& controller = open("t.csv", "name,amount\nalpha,1\nbeta,2\ngamma,3");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    const auto index = mode.index();
    struct Step {
        const char* name;
        std::function<void()> run;
        std::string text;
    };
    // The steps build on each other: every expected text starts from what the step before it left,
    // and the undo and redo act on the second cell edit. Reordering them breaks the texts.
    const Step steps[] = {
        {"a cell edit moves the rows after it",
         [&] { mode.cellCommits().commit(1, 0, "alphabet"); },
         "name,amount\nalphabet,1\nbeta,2\ngamma,3"},
        {"an append after an unterminated record",
         [&] {
             // The append changes two places in the index: the range of gamma,3 grows by the added
             // line break, and delta,4 becomes a fifth row.
             EXPECT_TRUE(mode.cellCommits().appendRow({"delta", "4"}));
         },
         "name,amount\nalphabet,1\nbeta,2\ngamma,3\ndelta,4\n"},
        {"a second cell edit", [&] { mode.cellCommits().commit(2, 1, "22"); },
         "name,amount\nalphabet,1\nbeta,22\ngamma,3\ndelta,4\n"},
        {"its undo", [&] { controller.routeUndoRedo(true); },
         "name,amount\nalphabet,1\nbeta,2\ngamma,3\ndelta,4\n"},
        {"its redo", [&] { controller.routeUndoRedo(false); },
         "name,amount\nalphabet,1\nbeta,22\ngamma,3\ndelta,4\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        const std::string text = bytes(controller);
        // Fatal rather than soft, because a wrong text here would make the remaining steps fail
        // for no reason of their own.
        ASSERT_EQ(text, step.text);
        // Patched in place: the same index, current, no rebuild waiting.
        ASSERT_EQ(mode.index(), index);
        EXPECT_EQ(mode.indexUpkeep().builtVersion(), controller.tavrinDocument()->contentVersion());
        // The reference index takes its delimiter from the patched one, so the two can differ in
        // their ranges but not in how they split records.
        auto fresh = std::make_shared<csv::CSVRecordIndex>(index->delimiter());
        fresh->setTotalBytes(static_cast<int64_t>(text.size()));
        ASSERT_TRUE(fresh->scan(csv::MemoryByteSource(text), {}));
        // The row counts must agree before the loop asks both indexes for the same rows; otherwise
        // it could read past the end of the shorter one.
        ASSERT_EQ(index->rowCount(), fresh->rowCount());
        for (int64_t row = 0; row < fresh->rowCount(); ++row)
            EXPECT_EQ(index->byteRange(row), fresh->byteRange(row)) << "row " << row;
        // The scanned length has to move with the edits too, not just the row ranges.
        EXPECT_EQ(index->bytesScanned(), fresh->bytesScanned());
    }
}

TEST_F(CSVWindowModeTest, AnAppendOnAStaleIndexPatchesNothing) {
    auto& controller = open("t.csv", "a,b\n1,2");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    // This edit goes to the document directly, past the cell commits, so the index still describes
    // the two old records while the document already has three.
    controller.tavrinDocument()->applyEdit(storage::ByteRange{0, 0}, "z,y\n",
                                           controller.editorView().selection());
    const auto version = mode.indexUpkeep().builtVersion();
    // The append itself succeeds on a stale index, and the unterminated last record still gets its
    // line break first.
    EXPECT_TRUE(mode.cellCommits().appendRow({"3", "4"}));
    EXPECT_EQ(bytes(controller), "z,y\na,b\n1,2\n3,4\n");
    // The index keeps its 2 rows although the document now has 4 records. Its offsets are 4 bytes
    // behind, so adding a row to it would mix old and new positions, and the unchanged built
    // version keeps it marked as outdated.
    EXPECT_EQ(mode.index()->rowCount(), 2);
    EXPECT_EQ(mode.indexUpkeep().builtVersion(), version);
}

TEST_F(CSVWindowModeTest, PendingCommitsWaitForTheRebuildAndKeepToTheirRecord) {
    auto& controller = open("t.csv", "k,v\nr1,a\nr2,b\nr3,c\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    // The records after the header are 5 bytes long, and the insert below adds exactly 5 bytes at
    // offset 4. The stale range of row 2, bytes 9 to 14, therefore covers the whole of r1,a in the
    // new text.
    auto& doc = *controller.tavrinDocument();
    // A whole record inserted outside the grid: the stale index still shows
    // "r1,a" as row 2, and after the rebuild row 2 is "r1,a" again.
    doc.applyEdit(storage::ByteRange{4, 4}, "r0,z\n", controller.editorView().selection());
    mode.cellCommits().commit(2, 1, "first");
    mode.cellCommits().commit(2, 1, "second");
    // Committing to the same cell twice replaces the waiting text instead of queueing a second
    // edit, so the last value wins.
    ASSERT_EQ(mode.cellCommits().pending().size(), 1u) << "one entry per cell";
    EXPECT_EQ(mode.cellCommits().pending()[0].text, "second");
    loop().advance(CSVIndexUpkeep::kReparseDelaySeconds + 0.1);
    waitForCSVIndex(controller);
    // The index reads complete as soon as its scan ends; the commits are
    // made when the main thread takes the finished index, which may come a
    // turn of the loop later.
    ASSERT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return mode.cellCommits().pending().empty();
    }));
    EXPECT_TRUE(mode.cellCommits().pending().empty());
    EXPECT_EQ(bytes(controller), "k,v\nr0,z\nr1,second\nr2,b\nr3,c\n");

    // One byte inserted: the stale index shows a torn row 2; after the
    // rebuild row 2 holds other bytes, so its commit is dropped.
    doc.applyEdit(storage::ByteRange{0, 0}, "X", controller.editorView().selection());
    // The stale range of row 2 is bytes 9 to 19, which after the one-byte insert starts at the
    // line break before r1. The rebuilt row 2 is bytes 10 to 20, so what the commit was made
    // against no longer matches.
    mode.cellCommits().commit(2, 1, "lost");
    loop().advance(CSVIndexUpkeep::kReparseDelaySeconds + 0.1);
    waitForCSVIndex(controller);
    // The index reads complete as soon as its scan ends; the commits are
    // made when the main thread takes the finished index, which may come a
    // turn of the loop later.
    ASSERT_TRUE(loop().runUntil([&] {
        loop().runPending();
        // The list empties whether a commit is written or dropped, so this waits for the decision,
        // and the checks below tell which it was.
        return mode.cellCommits().pending().empty();
    }));
    EXPECT_EQ(bytes(controller).find("lost"), std::string::npos) << bytes(controller);
    EXPECT_EQ(label(controller), "Pending cell edit discarded \u2014 the rows changed");

    // Three different cells, so three entries, which brings out the plural form of the message;
    // the dropped commit above showed the singular.
    mode.cellCommits().recordPending(1, 1, "x");
    mode.cellCommits().recordPending(2, 1, "y");
    mode.cellCommits().recordPending(3, 1, "z");
    mode.cellCommits().discardPending("the file changed on disk");
    EXPECT_EQ(label(controller), "3 pending cell edits discarded \u2014 the file changed on disk");
}

TEST_F(CSVWindowModeTest, ABuildForAReplacedIndexIsIgnored) {
    auto& controller = open("t.csv", "a,b\n1,2\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    // An index the mode has never held stands in for a build that ends after its index was
    // replaced. It has no rows, so taking it over would empty the grid.
    auto stale = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    mode.indexUpkeep().indexBuildDidFinish(stale);
    EXPECT_NE(mode.grid()->rows().recordIndex(), stale);
}

TEST_F(CSVWindowModeTest, HeaderToggleLabelAndStatistics) {
    auto& controller = open("t.csv", "Item,Amount\nx,1\ny,2\nz,3\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    auto& grid = *mode.grid();
    // Nothing selected yet: the grid's label is empty, also when the text
    // pane behind the grid reports its caret or becomes active.
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(), "");
    // Moves the caret of the hidden text pane, which would normally put a line and column into the
    // position label.
    controller.editorView().setSelection({1, 1});
    // The event is sent straight to the pane, so its focus handler runs at once without the real
    // focus having to move.
    QFocusEvent focusIn(QEvent::FocusIn);
    QCoreApplication::sendEvent(controller.editorView().widget(), &focusIn);
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(), "");
    grid.selection().setSelectedCell(csvui::GridCell{2, 1});
    // With a header the data rows count from 1 below it, so grid row 2 reads as Row 2. Columns
    // count from 1 as well, which makes column 1 read as 2, followed by its title.
    EXPECT_EQ(mode.positionLabel(), "Row 2 \u00B7 2: Amount");
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(),
              "Row 2 \u00B7 2: Amount");
    grid.selection().setSelectedCell(csvui::GridCell{0, 0});
    EXPECT_EQ(mode.positionLabel(), "Header \u00B7 1: Item");
    // Without a header, grid row 0 is data and reads as Row 1, and the column loses its title
    // because no record supplies one.
    mode.toggleHeaderRow();
    EXPECT_EQ(label(controller), "First row treated as data");
    EXPECT_EQ(mode.positionLabel(), "Row 1 \u00B7 1");
    EXPECT_FALSE(grid.rows().hasHeaderRow());
    mode.toggleHeaderRow();
    EXPECT_EQ(label(controller), "First row treated as header");

    // The first pair is the rows and the second the columns, both ends included: rows 1 to 3 of
    // column 1 hold 1, 2 and 3, which gives sum 6 and average 2.
    grid.selection().setSelectedCellRange(csvui::CellRect{{1, 3}, {1, 1}});
    // The statistics wait for the selection to settle, so the clock has to pass their delay before
    // a text can appear.
    loop().advance(window::CSVSelectionStatistics::kDelaySeconds + 0.01);
    ASSERT_TRUE(loop().runUntil([&] { return !mode.statisticsText().empty(); }));
    EXPECT_EQ(mode.statisticsText(), "3 cells \u00B7 Sum 6 \u00B7 Avg 2 \u00B7 3 numeric");
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(), mode.statisticsText());
    // The label widened to hold them (it had been sized for a shorter text).
    const QLabel& position = *controller.statusBar()->positionLabel;
    EXPECT_GE(position.minimumWidth(), position.fontMetrics().horizontalAdvance(position.text()));
}

TEST_F(CSVWindowModeTest, StatisticsReadTheCellsOfEachKindOfSelection) {
    auto& controller = open("t.csv", "Item,Amount,Note\nx,1,\"a,b\"\ny,2\nz,3,\nw,\"4\",q\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    auto& grid = *mode.grid();
    struct Case {
        const char* name;
        std::optional<std::vector<int64_t>> visibleRows;
        std::function<void()> select;
        std::string expected;
    };
    // The header is left out and values are decoded first, so column 1 adds 1, 2, 3 and the quoted
    // 4 to 10. In column 2 the field missing from row y and the empty one in row z both count as
    // blank. The filtered case leaves rows 2 and 4 under the header, so 2 plus 4 makes 6.
    const std::vector<Case> cases = {
        {"a column", std::nullopt, [&] { grid.selection().setSelectedColumn(1); },
         "4 cells \u00B7 Sum 10 \u00B7 Avg 2.5 \u00B7 4 numeric"},
        {"a column with a short row and a quoted delimiter", std::nullopt,
         [&] { grid.selection().setSelectedColumn(2); }, "4 cells \u00B7 2 blank"},
        {"a cell range", std::nullopt,
         [&] {
             grid.selection().setSelectedCellRange(csvui::CellRect{{2, 3}, {1, 2}});
         },
         "4 cells \u00B7 Sum 5 \u00B7 Avg 2.5 \u00B7 2 numeric \u00B7 2 blank"},
        {"a column under a row filter", std::vector<int64_t>{0, 2, 4},
         [&] { grid.selection().setSelectedColumn(1); },
         "2 cells \u00B7 Sum 6 \u00B7 Avg 3 \u00B7 2 numeric"},
    };
    for (const auto& c : cases) {
        // The visible rows are set before the selection, since a column's statistics cover just
        // the rows shown; no value means all rows.
        grid.rows().setVisibleRows(c.visibleRows);
        // Going back to a single cell first makes the selection that follows a real change in each
        // case.
        grid.selection().setSelectedCell(csvui::GridCell{1, 0});
        c.select();
        loop().advance(window::CSVSelectionStatistics::kDelaySeconds + 0.01);
        // Waits for the exact text, because the statistics of the previous case may still be
        // standing and a check for non-empty text would accept them.
        ASSERT_TRUE(loop().runUntil([&] { return mode.statisticsText() == c.expected; }))
            << c.name << ": " << mode.statisticsText();
    }
}

TEST(CSVSelectionStatistics, CountsOnlyFiniteNumbers) {
    // The texts are the cells that were read and the total is how many were selected; the two
    // differ when a large selection is cut short.
    struct Case {
        std::vector<std::string> texts;
        int64_t total;
        bool truncated;
        std::string expected;
    };
    // A text of spaces is neither blank nor a number, which leaves 2 blanks out of 3 cells.
    // Infinity and NaN are kept out of the sum, so only the 4 counts there. The sum of 0.1 and 0.2
    // is shown rounded as 0.3, and the truncated case prints the number of texts as the cells
    // scanned.
    const std::vector<Case> cases = {
        {{"1", "2", "3"}, 3, false, "3 cells \u00B7 Sum 6 \u00B7 Avg 2 \u00B7 3 numeric"},
        {{"0.1", "0.2"}, 2, false, "2 cells \u00B7 Sum 0.3 \u00B7 Avg 0.15 \u00B7 2 numeric"},
        {{"1e16"}, 2, false, "2 cells \u00B7 Sum 1e+16 \u00B7 Avg 1e+16 \u00B7 1 numeric"},
        {{"", "", "  "}, 3, false, "3 cells \u00B7 2 blank"},
        {{"inf", "nan", "4"}, 3, false, "3 cells \u00B7 Sum 4 \u00B7 Avg 4 \u00B7 1 numeric"},
        {{"5"},
         250000,
         true,
         "250,000 cells (first 1 scanned) \u00B7 Sum 5 \u00B7 Avg 5 \u00B7 1 numeric"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window::formatCSVSelectionStats(c.texts, c.total, c.truncated), c.expected);
}

TEST_F(CSVWindowModeTest, TheGridsFirstFrameShowsTheHeadOfATableStillBeingScanned) {
    // However slow the machine, entering waits for the first chunk here.
    struct LongWait {
        // The wait is a setting shared by the whole process. The destructor puts the normal value
        // back even when a failed assertion leaves the test early, so later tests do not inherit
        // the long one.
        LongWait() { window::csvFirstChunkWait() = std::chrono::seconds(60); }
        ~LongWait() { window::csvFirstChunkWait() = window::kCSVFirstChunkWait; }
    } longWait;
    std::string table = "id,name\n";
    // Three chunks of data make sure the first chunk is only the head of the table, with more left
    // to scan when the grid appears.
    for (int i = 0; table.size() < 3 * static_cast<size_t>(csv::kScanChunkBytes); ++i)
        table += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    // A .txt file: the window enters CSV mode when told, not by itself.
    const fs::path path = dir / "t.txt";
    writeFile(path, table);
    auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(document.has_value());
    // The fixture's list owns the controller, so it outlives this block of setup and the reference
    // taken next stays valid.
    controllers.push_back(std::make_unique<EditorWindowController>(*document));
    auto& controller = *controllers.back();
    controller.window()->resize(900, 500);
    controller.window()->show();
    controller.enterCSVMode(false);
    // Before the loop runs again (no progress report has arrived), the
    // grid already holds the first rows, laid out in both columns.
    auto* grid = controller.csvMode().grid();
    ASSERT_TRUE(grid);
    EXPECT_GT(grid->rows().rowCount(), 1000);
    EXPECT_TRUE(grid->columnLayoutBuilt());
    EXPECT_EQ(grid->columnCount(), 2);
    EXPECT_EQ(grid->rows().cells(1), QStringList({"0", "row 0"}));
    waitForCSVIndex(controller);
}

TEST_F(CSVWindowModeTest, ParseStateChangesAreAnnouncedAsAPromotionNeedsTwoReports) {
    auto& controller = open("t.csv", "a,b\n1,2\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    using S = csv::CSVParseState;
    struct Step {
        S state;
        std::optional<std::string> text;
    };
    // Sets the starting state by hand, so the steps do not depend on what opening the file
    // reported.
    mode.indexUpkeep().structure().effective = S::normal;
    // A change for the worse is announced on its first report. A return to normal is only noted
    // the first time and announced the second, and repeating the current state says nothing. Each
    // call changes the state, so the order of the steps matters.
    for (const Step& s :
         {Step{S::warning, "CSV structure issues detected \u2014 state: Warning"},
          Step{S::normal, std::nullopt},
          Step{S::normal, "CSV structure repaired \u2014 full editing available"},
          Step{S::degraded,
               "CSV structure changed. Column editing disabled until structure is repaired."},
          Step{S::degraded, std::nullopt}}) {
        EXPECT_EQ(mode.indexUpkeep().structure().announce(s.state), s.text);
    }
    // The steps left the state at Degraded. One stable report towards Normal is entered directly,
    // and the summary shows it as 1 of the 2 needed.
    mode.indexUpkeep().structure().pendingPromotion = S::normal;
    mode.indexUpkeep().structure().promotionStableCycles = 1;
    EXPECT_EQ(mode.statusSummary(),
              "Degraded (\u2192 Normal? 1/2) \u00B7 2 rows \u00D7 2 cols \u00B7 grid");
    mode.cellCommits().commit(1, 0, "x");
    EXPECT_EQ(label(controller),
              "CSV structure issues \u2014 cell editing disabled until repaired");
}

TEST_F(CSVWindowModeTest, AReadOnlyDocumentShowsAGridThatDoesNotEdit) {
    auto& controller = open("t.csv", "a,b\n1,2\n", LargeFileOpenMode::readOnlyInspect());
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    EXPECT_FALSE(mode.grid()->isEditable());
    // The commit is called directly, past the grid, so the refusal has to come from the commit
    // path itself and not from the grid declining to edit.
    mode.cellCommits().commit(1, 0, "x");
    EXPECT_EQ(label(controller), "Read-Only \u2014 cannot edit cells");
}

TEST_F(CSVWindowModeTest, TheCellEditorOpensFromTheGridAndCommitsDecodedOrRawValues) {
    auto& controller = open("t.csv", "name,amount\nalpha,1\nbeta,2\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    EXPECT_EQ(mode.columnTitles(), (std::vector<std::string>{"1: name", "2: amount"}));
    // The window title counts from the first record of the file, header included, so grid row 1
    // reads as Cell 2, where the position label would say Row 1.
    mode.grid()->host().openCellEditor(1, 0);
    auto* panel = mode.panels().cellEditor();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->panel()->isVisible());
    EXPECT_EQ(panel->panel()->windowTitle(), "Cell 2 \u00B7 1: name");
    EXPECT_EQ(panel->textView()->toPlainText(), "alpha");
    // In decoded mode the text is the plain value, and saving adds the quotes that its comma
    // needs.
    panel->textView()->setPlainText("al,pha");
    panel->saveClicked();
    EXPECT_EQ(bytes(controller), "name,amount\n\"al,pha\",1\nbeta,2\n");

    // Raw: the stored bytes go in verbatim and the structure is read again.
    mode.grid()->host().openCellEditor(2, 0);
    panel->rawCheck()->click();
    panel->textView()->setPlainText("\"be\nta\"");
    {
        // The rebuild the raw edit starts cannot finish before the refusal below.
        std::promise<void> release;
        ASSERT_TRUE(mode.indexUpkeep().buildQueue());
        // The blocked task occupies the build queue, so the rebuild started by the save has to
        // wait behind it and the index stays stale for the checks in this block.
        mode.indexUpkeep().buildQueue()->async(
            [done = release.get_future().share()] { done.wait(); });
        // Frees the queue when the block ends, also after a failed assertion, so the wait that
        // follows can finish. It is declared after the promise and therefore destroyed before it,
        // while the promise can still be set.
        struct Release {
            std::promise<void>& promise;
            ~Release() { promise.set_value(); }
        } releaseAtExit{release};
        panel->saveClicked();
        EXPECT_EQ(bytes(controller), "name,amount\n\"al,pha\",1\n\"be\nta\",2\n");
        EXPECT_EQ(label(controller), "Raw cell edit applied \u2014 reparsing structure");
        // A raw edit replaces stored bytes at positions taken from the index, so it is refused
        // while the index is behind the document.
        EXPECT_FALSE(mode.panels().commitRawCell(2, 0, {'x'}));
        EXPECT_EQ(label(controller), "Raw edit not applied \u2014 index catching up; try again");
    }
    waitForCSVIndex(controller);
    EXPECT_EQ(mode.index()->rowCount(), 3) << "the quoted line break stays inside its record";
    // The grid shows a line break inside a value as an arrow, which keeps the cell on one line;
    // the stored bytes keep the real break.
    EXPECT_EQ(mode.grid()->rows().cells(2), QStringList({"be\u21B5ta", "2"}));

    mode.setHasHeaderRow(false);
    EXPECT_EQ(mode.columnTitles(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(CSVWindowModeTest, ValueBrowserRowFilterAndQuickFilterFilterTheGridsRows) {
    auto& controller = open("t.csv", "city,n\nOslo,1\nRome,2\nOslo,3\n\"Oslo \",4\n");
    auto& mode = controller.csvMode();
    waitForCSVIndex(controller);
    auto* grid = mode.grid();
    auto waitForRows = [&](std::vector<int64_t> rows) {
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return grid->rows().visibleRows() == std::optional(rows);
        })) << label(controller);
    };

    grid->host().openValueBrowser(0);
    auto* browser = mode.panels().valueBrowser();
    ASSERT_TRUE(browser);
    ASSERT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return !browser->entries().empty();
    }));
    // Values are sorted by count, largest first, and ties by the value. The trailing space makes
    // "Oslo " a value of its own, and the header is not counted.
    EXPECT_EQ(browser->entries(),
              (std::vector<csv::CSVAnalysis::ValueCount>{{"Oslo", 2}, {"Oslo ", 1}, {"Rome", 1}}));
    // The order matters: everything is unchecked while the whole list is shown, then the search
    // narrows the list to Rome and only that gets checked. Searching first would leave the hidden
    // values checked.
    browser->setDisplayedChecked(false);
    browser->searchField()->setText("rome");
    browser->setDisplayedChecked(true);
    browser->applyCheckedValues();
    // Row 0 stays because the header is shown whatever the filter; Rome is row 2.
    waitForRows({0, 2});
    EXPECT_EQ(mode.rowFilters().owner(), window::CSVRowFilters::Owner::csvFilter);
    browser->clearFilter();
    EXPECT_FALSE(grid->rows().visibleRows());
    EXPECT_EQ(label(controller), "Row filter cleared");

    mode.panels().presentFilterPanel();
    auto* filter = mode.panels().filterPanel();
    ASSERT_TRUE(filter);
    auto* row = filter->conditionRows().front();
    // The condition asks for column 1 greater than 2. Rows 3 and 4 hold 3 and 4, while row 2 holds
    // exactly 2 and drops out.
    row->queryField()->setText("2");
    row->scopePopup()->setCurrentIndex(3);  // column 1
    row->matchPopup()->setCurrentIndex(3);  // Greater Than
    filter->applyClicked();
    waitForRows({0, 3, 4});

    grid->host().quickFilter(0, "Oslo", csvui::CSVQuickFilterKind::exclude);
    // The quick filter replaces the panel's condition instead of adding to it, so row 2 is back.
    // Row 4 stays because "Oslo " with its space is not equal to the excluded value.
    waitForRows({0, 2, 4});
    // A run that finds the document changed applies nothing.
    grid->host().quickFilter(0, "Oslo", csvui::CSVQuickFilterKind::equals);
    // Commits before the loop runs again, so the filter's result reaches the main thread when the
    // document has already moved on.
    mode.cellCommits().commit(2, 1, "22");
    loop().runPending();
    ASSERT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return label(controller) == "Filter Rows cancelled \u2014 document changed";
    })) << label(controller);
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

TEST_F(CSVWindowModeTest, FindResultsGroupByTheColumnEachMatchStartsIn) {
    // "x" in every column, twice in one cell, once inside a quoted field that
    // holds the delimiter.
    auto& controller = open("g.csv", "name,city,note\nax,bx,\"c,x\"\nx,y,z\nq,xx,w\n");
    waitForCSVIndex(controller);
    controller.find().performFindPanelAction(window::FindPanelAction::showFindInterface);
    QTest::keyClicks(controller.find().findBar()->queryField(), "x");
    // The search starts only after typing has paused for the debounce time, so the clock has to
    // move before the wait below means anything.
    loop().advance(findui::FindController::kDebounceSeconds);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.find().findController().isSearching; }));
    // In file order the matches are ax, bx, the x in the quoted field, the lone x, and both
    // letters of xx, with indexes 0 to 5.
    ASSERT_EQ(controller.find().findController().matchVector().size(), 6u);
    controller.find().performFindPanelAction(window::FindPanelAction::showResults);
    auto* panel = controller.find().findResultsPanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->canGroupByColumn);

    controller.find().groupFindResults(true);
    ASSERT_TRUE(panel->displayRows().has_value());
    const auto titles = controller.csvMode().columnTitles();
    ASSERT_EQ(titles.size(), 3u);
    // Largest group first: the second column (bx, and both of xx), then the
    // first (ax, x), then the quoted field.
    std::vector<std::pair<std::string, int64_t>> groups;
    std::vector<int64_t> members;
    // The panel's list mixes two kinds of rows: group rows carry a title and a count, and the rows
    // under them carry an index into the match list.
    for (const auto& row : *panel->displayRows()) {
        if (row.isGroup) {
            groups.emplace_back(row.title, row.count);
        } else {
            members.push_back(row.index);
        }
    }
    EXPECT_EQ(groups, (std::vector<std::pair<std::string, int64_t>>{
                          {titles[1], 3}, {titles[0], 2}, {titles[2], 1}}));
    // Inside a group the matches keep their file order: 1, 4, 5 in the second column, 0, 3 in the
    // first. Match 2 follows a comma inside quotes and still belongs to the third column, so the
    // grouping goes by parsed fields and not by counting delimiters.
    EXPECT_EQ(members, (std::vector<int64_t>{1, 4, 5, 0, 3, 2}));

    // Back in the text view the grid's index is not shown: no column grouping.
    controller.csvMode().toggle();
    loop().runPending();
    // Asking again without the grid is refused with a message, and the panel also drops the
    // grouped rows it was showing.
    controller.find().groupFindResults(true);
    EXPECT_EQ(label(controller), "Group by CSV column needs the grid");
    EXPECT_FALSE(panel->displayRows().has_value());
}

}  // namespace
}  // namespace tavrin::test
