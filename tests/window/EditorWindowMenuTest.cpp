// The window's menu validation on real windows: undo, redo and Revert to
// Saved against the undo history and the save point, read-only documents,
// the text view's toggles while the grid shows (off, their marks kept), the
// stored wrap column's mark, the CSV guard (built, current, editable), row
// filters, the add row, Transpose's cell limit with its tooltip, and each CSV
// command run by name reaching its own edit.

#include <QTest>

#include "WindowTestSupport.h"
#include "csv/CSVRecordIndex.h"
#include "csvui/CSVGridView.h"
#include "document/UntitledDocuments.h"
#include "editor/ui/EditorView.h"
#include "platform/UserDefaults.h"
#include "window/EditorWindowController.h"
#include "window/EditorWindowTesting.h"
#include "window/WindowLineCommands.h"
#include "window/WindowPane.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;
using window::MenuItemValidation;

// The folders and the user defaults start afresh for each test.
class EditorWindowMenuTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        pointXdgFoldersAt(dir.path());
        platform::UserDefaults::resetStandard();
    }
    void TearDown() override {
        controllers.clear();
        pointXdgFoldersAt(testRoot() / "default-home");
        platform::UserDefaults::resetStandard();
        WindowTest::TearDown();
    }
    // Opens a CSV file and waits until the window has taken its index in.
    EditorWindowController& openTable(
        const std::string& name, std::string_view bytes,
        LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual()) {
        auto& controller = open(name, bytes, mode);
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            auto& csv = controller.csvMode();
            return csv.index() && csv.index()->isComplete() &&
                   csv.indexUpkeep().structure().announcedInitialBuild;
        }));
        loop().runPending();
        return controller;
    }
    static bool on(const EditorWindowController& c, const std::string& action, int tag = 0) {
        return c.validateMenuItem(action, tag).enabled;
    }
    static void type(EditorWindowController& c, const std::string& text) {
        c.editorView().editorView()->interaction().insert(text);
    }
};

TEST_F(EditorWindowMenuTest, UndoRedoAndRevertFollowTheHistoryAndTheSavePoint) {
    auto& c = open("a.log", "one\n");
    // Items the window does not judge, and items without an action, are on.
    EXPECT_TRUE(on(c, ""));
    EXPECT_TRUE(on(c, "someOtherAction:"));
    EXPECT_FALSE(on(c, "undo:"));
    EXPECT_FALSE(on(c, "revertDocumentToSaved:"));
    type(c, "x");
    EXPECT_TRUE(on(c, "undo:"));
    EXPECT_TRUE(on(c, "undo"));  // the colon may be left out
    EXPECT_FALSE(on(c, "redo:"));
    EXPECT_TRUE(on(c, "revertDocumentToSaved:"));
    // Undone back to the save point: nothing to revert.
    c.routeUndoRedo(true);
    EXPECT_FALSE(on(c, "revertDocumentToSaved:"));
    EXPECT_TRUE(on(c, "redo:"));

    auto& readOnly = open("c.log", "one\n", LargeFileOpenMode::readOnlyInspect());
    EXPECT_FALSE(on(readOnly, "undo:"));
    EXPECT_FALSE(on(readOnly, "redo:"));
}

TEST_F(EditorWindowMenuTest, AnUntitledDocumentNeverRevertsToSaved) {
    auto document = document::UntitledDocuments::make();
    ASSERT_TRUE(document.has_value());
    controllers.push_back(std::make_unique<EditorWindowController>(*document));
    auto& c = *controllers.back();
    type(c, "draft");
    EXPECT_TRUE(on(c, "undo:"));
    EXPECT_FALSE(on(c, "revertDocumentToSaved:"));
}

TEST_F(EditorWindowMenuTest, TextViewTogglesAndTheWrapColumnMark) {
    auto& c = open("a.log", "one\n");
    // "TavrinWordWrapColumn" never set: the Window Width item (tag 0) is checked.
    const struct {
        std::optional<int64_t> stored;
        int checkedTag;
    } columns[] = {{std::nullopt, 0}, {80, 80}, {120, 120}};
    for (const auto& k : columns) {
        if (k.stored)
            platform::UserDefaults::standard().setInteger("TavrinWordWrapColumn", *k.stored);
        for (int tag : {0, 80, 100, 120}) {
            const auto v = c.validateMenuItem("setWordWrapColumn:", tag);
            EXPECT_TRUE(v.enabled);
            EXPECT_EQ(v.state, tag == k.checkedTag) << tag;
        }
    }
    c.setWordWrap(true);
    EXPECT_EQ(c.validateMenuItem("toggleWordWrap:"), (MenuItemValidation{true, true, {}}));
    EXPECT_EQ(c.validateMenuItem("toggleMinimap:"), (MenuItemValidation{true, true, {}}));
    EXPECT_EQ(c.validateMenuItem("toggleCSVMode:"), (MenuItemValidation{true, false, {}}));
    // Fixed-width conversion needs a complete index with a line.
    EXPECT_TRUE(on(c, "csvConvertFixedWidth:"));
    // Log items need a log language.
    EXPECT_TRUE(on(c, "showLogTimestampFormat:"));
    auto& plain = open("b.txt", "one\n");
    EXPECT_FALSE(on(plain, "showLogTimestampFormat:"));
    EXPECT_FALSE(on(plain, "goToTime:"));
    // Not opened for tail following: nothing to catch up with.
    EXPECT_FALSE(on(c, "catchUpTailToLive:"));
    EXPECT_FALSE(on(c, "openSkippedTailRangeAsSlice:"));
}

TEST_F(EditorWindowMenuTest, TheGridTurnsTheTextCommandsOffAndGuardsTheCSVOnes) {
    auto& c = openTable("t.csv", "name,city\nada,London\nalan,Wilmslow\n");
    ASSERT_TRUE(c.isCSVModeActive);
    c.wordWrapEnabled = true;
    // The text view's items are off but keep their marks.
    EXPECT_EQ(c.validateMenuItem("toggleWordWrap:"), (MenuItemValidation{false, true, {}}));
    EXPECT_EQ(c.validateMenuItem("toggleSplitView:"), (MenuItemValidation{false, false, {}}));
    EXPECT_EQ(c.validateMenuItem("toggleCSVMode:"), (MenuItemValidation{true, true, {}}));
    for (const char* action : {"toggleShowInvisibles:", "editBookmarkNote:", "showBookmarksPanel:",
                               "extractIncidentWindow:", "csvConvertFixedWidth:"})
        EXPECT_FALSE(on(c, action)) << action;

    auto* grid = c.csvMode().grid();
    ASSERT_NE(grid, nullptr);
    grid->selection().setSelectedCell(std::nullopt);
    grid->selection().setSelectedColumn(std::nullopt);
    // Guarded items by what they need: ready, editable, a selection.
    const struct {
        const char* action;
        bool withoutSelection;
        bool withCell;
    } cases[] = {
        {"csvSortDialog:", true, true},        {"csvFilterRows:", true, true},
        {"csvAutoFitAllColumns:", true, true}, {"csvHideColumn:", false, true},
        {"csvDeleteRow:", false, true},        {"csvInsertColumn:", false, true},
        {"csvRenameColumn:", false, true},     {"csvPromoteRowToHeader:", false, true},
        {"csvEditCellValue:", false, true},    {"csvAddHeaderRow:", false, false},
        {"csvShowAllColumns:", false, false},  {"csvClearRowFilter:", false, false},
        {"csvToggleHeaderRow:", true, true},   {"batchReplace:", true, true},
    };
    for (const auto& k : cases) EXPECT_EQ(on(c, k.action), k.withoutSelection) << k.action;
    grid->selection().setSelectedCell(csvui::GridCell{1, 1});
    for (const auto& k : cases) EXPECT_EQ(on(c, k.action), k.withCell) << k.action;
    // The blank row after the last record holds no value to edit.
    grid->selection().setSelectedCell(csvui::GridCell{c.csvMode().index()->rowCount(), 0});
    EXPECT_FALSE(on(c, "csvEditCellValue:"));

    // A row filter: promoting and adding a header are off, clearing is on.
    grid->selection().setSelectedCell(csvui::GridCell{1, 1});
    grid->rows().setVisibleRows(std::vector<int64_t>{0, 1});
    EXPECT_FALSE(on(c, "csvPromoteRowToHeader:"));
    EXPECT_TRUE(on(c, "csvClearRowFilter:"));
    grid->rows().setVisibleRows(std::nullopt);

    // Freeze Columns: the mark on the item of the frozen count; "Up to
    // Selected Column" (−1) has none.
    grid->setFrozenLeadingColumns(2);
    EXPECT_EQ(c.validateMenuItem("csvFreezeColumns:", 2).state, true);
    EXPECT_EQ(c.validateMenuItem("csvFreezeColumns:", 0).state, false);
    EXPECT_EQ(c.validateMenuItem("csvFreezeColumns:", -1).state, std::nullopt);

    // An edit makes the index stale: every guarded item waits for the rebuild.
    type(c, "x");
    EXPECT_FALSE(on(c, "csvSortDialog:"));
    EXPECT_FALSE(on(c, "csvFilterRows:"));
    EXPECT_TRUE(on(c, "csvToggleHeaderRow:"));
    EXPECT_TRUE(on(c, "toggleCSVMode:"));
}

TEST_F(EditorWindowMenuTest, AReadOnlyTableKeepsOnlyTheReadingCommands) {
    auto& c = openTable("r.csv", "name,city\nada,London\n", LargeFileOpenMode::readOnlyInspect());
    ASSERT_TRUE(c.isCSVModeActive);
    c.csvMode().grid()->selection().setSelectedCell(csvui::GridCell{1, 0});
    for (const char* action :
         {"csvFilterRows:", "csvExtractColumn:", "csvCountFrequent:", "csvHideColumn:",
          "csvFreezeColumns:", "csvAutoFitAllColumns:", "csvEditCellValue:"})
        EXPECT_TRUE(on(c, action)) << action;
    for (const char* action : {"csvSortDialog:", "csvDeleteRow:", "csvQuoteAllCells:",
                               "csvTranspose:", "csvPromoteRowToHeader:", "undo:"})
        EXPECT_FALSE(on(c, action)) << action;
}

// The window's commands by name (the colon may be left out): each runs only
// while its feature enables it, as a key runs it without a menu, and gets
// its item's tag.
TEST_F(EditorWindowMenuTest, ACommandRunsOnlyWhileItsFeatureEnablesIt) {
    auto& c = openTable("f.csv", "a,b,c\n1,2,3\n");
    ASSERT_TRUE(c.isCSVModeActive);
    auto& actions = c.actions();
    EXPECT_FALSE(actions.perform("revertDocumentToSaved"));  // nothing to revert
    ASSERT_TRUE(actions.perform("csvFreezeColumns:", 1));
    EXPECT_EQ(c.csvMode().grid()->frozenLeadingColumns(), 1);
    EXPECT_EQ(actions.validate("csvFreezeColumns", 1)->checked, true);
    // The grid shows: the text panes' commands are off and do nothing.
    EXPECT_FALSE(actions.validate(window::WindowLineCommands::kToggleBookmarkAction)->enabled);
    EXPECT_FALSE(actions.perform("toggleBookmark"));
}

// Each CSV command the menu runs reaches its own edit: run by name on a
// table with the cell of row 2, column 2 selected, it leaves the bytes that
// edit writes (the column edits and Transpose finish off the main thread).
TEST_F(EditorWindowMenuTest, EachCSVCommandRunsItsOwnEdit) {
    const std::string table = "h,i,j\na,b,c\nd,e,f\n";
    const struct {
        const char* action;
        std::string after;
    } cases[] = {
        {"csvInsertRowAbove:", "h,i,j\n,,\na,b,c\nd,e,f\n"},
        {"csvInsertRowBelow:", "h,i,j\na,b,c\n,,\nd,e,f\n"},
        {"csvDeleteRow:", "h,i,j\nd,e,f\n"},
        {"csvPromoteRowToHeader:", "a,b,c\nh,i,j\nd,e,f\n"},
        {"csvInsertColumn:", "h,i,,j\na,b,,c\nd,e,,f\n"},
        {"csvDeleteColumn:", "h,j\na,c\nd,f\n"},
        {"csvMoveColumnLeft:", "i,h,j\nb,a,c\ne,d,f\n"},
        {"csvMoveColumnRight:", "h,j,i\na,c,b\nd,f,e\n"},
        {"csvTranspose:", "h,a,d\ni,b,e\nj,c,f\n"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.action);
        auto& c = openTable("t" + std::to_string(++n) + ".csv", table);
        ASSERT_TRUE(c.isCSVModeActive);
        c.csvMode().grid()->selection().setSelectedCell(csvui::GridCell{1, 1});
        ASSERT_TRUE(c.actions().perform(k.action));
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return bytes(c) != table;
        }));
        EXPECT_EQ(bytes(c), k.after);
    }
}

TEST_F(EditorWindowMenuTest, TransposeStopsAtOneHundredThousandCells) {
    // 300 columns × 333 rows is 99,900 cells; one row more is 100,200.
    std::string row;
    for (int i = 0; i < 300; ++i) row += (i ? ",v" : "v");
    row += "\n";
    const struct {
        int rows;
        bool enabled;
    } cases[] = {{333, true}, {334, false}};
    for (const auto& k : cases) {
        std::string table;
        for (int r = 0; r < k.rows; ++r) table += row;
        auto& c = openTable("wide" + std::to_string(k.rows) + ".csv", table);
        const auto stats = c.csvMode().index()->stats();
        ASSERT_EQ(stats.expectedColumns * stats.rowCount, 300 * k.rows);
        const auto v = c.validateMenuItem("csvTranspose:");
        EXPECT_EQ(v.enabled, k.enabled) << k.rows;
        EXPECT_EQ(v.toolTip, k.enabled ? "" : window::CSVRewrites::transposeLimitToolTip());
    }
    EXPECT_EQ(window::CSVRewrites::transposeLimitToolTip(),
              "Transpose unavailable \u2014 file exceeds 100,000 cells. Transpose is designed for "
              "small-to-medium datasets.");
}

}  // namespace
}  // namespace tavrin::test
