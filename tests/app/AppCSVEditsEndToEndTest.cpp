// Grid edits end to end through the application, offscreen: a generated
// table gets a header row through the CSV menu, cells filled through the
// grid, a row deleted and the delete undone; the saved file holds exactly
// the header and the filled cells.

#include <QTest>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "window/CSVWindowMode.h"

namespace tavrin::test {
namespace {

class AppCSVEditsEndToEndTest : public AppCSVTest {};

TEST_F(AppCSVEditsEndToEndTest, FilledCellsAndAnUndoneRowDeleteAreSavedExactly) {
    std::string original;
    for (int i = 0; i < 200; ++i)
        original += std::to_string(i) + ",item " + std::to_string(i % 17) + ",\r\n";
    const fs::path path = file("table.csv", original);
    auto* controller = openTable(path, true);
    ASSERT_TRUE(controller);
    auto& mode = controller->csvMode();
    if (mode.hasHeaderRow()) {
        ASSERT_TRUE(delegate->perform("csvToggleHeaderRow"));
    }
    ASSERT_FALSE(mode.hasHeaderRow());

    ASSERT_TRUE(delegate->perform("csvAddHeaderRow"));
    EXPECT_EQ(controller->statusBar()->labelText(),
              "Header row added (Column1\u2026Column3) \u2014 Ctrl+Z removes it");
    ASSERT_TRUE(waitForCurrentIndex(*controller, true));

    // Fill the third column of every data row: "done, <n>" needs quotes.
    std::vector<csvui::CellEdit> edits;
    for (int64_t row = 1; row <= 200; ++row)
        edits.push_back({row, 2, "done, " + std::to_string(row - 1)});
    mode.grid()->onSetCells(edits, "Fill Down");
    EXPECT_EQ(controller->statusBar()->labelText(), "Fill Down: 200 cells \u2014 Ctrl+Z restores");

    mode.grid()->onDeleteRows({5, 6});
    EXPECT_EQ(controller->statusBar()->labelText(), "Deleted 2 rows \u2014 Ctrl+Z restores");
    ASSERT_TRUE(delegate->perform("undo"));

    std::string expected = "Column1,Column2,Column3\r\n";
    for (int i = 0; i < 200; ++i)
        expected += std::to_string(i) + ",item " + std::to_string(i % 17) + ",\"done, " +
                    std::to_string(i) + "\"\r\n";
    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), expected);
}

}  // namespace
}  // namespace tavrin::test
