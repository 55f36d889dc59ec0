// A column added end to end through the application, offscreen: a
// generated table gets a new column through the CSV menu's action (an
// aligned edit), its cells are filled through the grid, the last fill is
// undone, and the saved file holds exactly the table with the new column.

#include <QTest>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "csvui/CSVGridView.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

class AppCSVColumnsEndToEndTest : public AppCSVTest {};

TEST_F(AppCSVColumnsEndToEndTest, AnAddedColumnIsFilledUndoneOnceAndSavedExactly) {
    std::string original = "id,name,amount\r\n";
    std::string expected = "id,name,note,amount\r\n";
    for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(i), name = "\"n," + std::to_string(i % 7) + "\"",
                          amount = std::to_string((i * 31) % 97);
        original += id + "," + name + "," + amount + "\r\n";
        // Rows 1 and 2 get a note; the note of row 3 is undone.
        const std::string note = i == 0 ? "first" : i == 1 ? "\"a, b\"" : "";
        expected += id + "," + name + "," + note + "," + amount + "\r\n";
    }
    const fs::path path = file("table.csv", original);
    auto* controller = openTable(path, true);
    ASSERT_TRUE(controller);
    auto* grid = controller->csvMode().grid();
    grid->selection().setSelectedCell(csvui::GridCell{5, 1});
    ASSERT_TRUE(delegate->perform("csvInsertColumn"));
    TRY_COMPARE_WITH_TIMEOUT(
        controller->statusBar()->labelText(),
        std::string("Insert Column: 201 rows \u2014 Ctrl+Z restores exact text"), 30000);
    ASSERT_EQ(controller->csvMode().index()->expectedColumns(), 4);

    // The header and two cells of the new column, then one more that is undone.
    ASSERT_NE(&grid->host(), &csvui::CSVGridHost::none());
    grid->host().commitCell(0, 2, "note");
    grid->host().commitCell(1, 2, "first");
    grid->host().commitCell(2, 2, "a, b");
    grid->host().commitCell(3, 2, "undone");
    ASSERT_TRUE(delegate->perform("undo"));

    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), expected);
}

}  // namespace
}  // namespace tavrin::test
