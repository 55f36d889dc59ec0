// Grid edits end to end through the application, offscreen: a generated
// table gets a header row through the CSV menu, cells filled through the
// grid, a row deleted and the delete undone; the saved file holds exactly
// the header and the filled cells. The row commands from the CSV menu and
// the grid's context menu: the bytes they leave, their undo, their refusal.

#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVWindowMode.h"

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
    mode.grid()->host().setCells(edits, "Fill Down");
    EXPECT_EQ(controller->statusBar()->labelText(), "Fill Down: 200 cells \u2014 Ctrl+Z restores");

    mode.grid()->host().deleteRows({5, 6});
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

std::string documentBytes(window::EditorWindowController& controller) {
    const auto snapshot = controller.tavrinDocument()->snapshot();
    const auto b = snapshot.bytes(0, snapshot.totalLength());
    return std::string(b.begin(), b.end());
}

std::string lastUndoName(window::EditorWindowController& controller) {
    const auto& stack = controller.tavrinDocument()->history().store().undoStack;
    return stack.empty() ? std::string() : stack.back().description;
}

// The action titled `title` among a menu's items, or null.
QAction* titled(const QList<QAction*>& actions, const QString& title) {
    for (QAction* action : actions)
        if (action->text().remove(QLatin1Char('&')) == title) return action;
    return nullptr;
}

TEST_F(AppCSVEditsEndToEndTest, RowCommandsFromTheCSVMenuAndTheGridMenu) {
    const std::string original = "id,name\n1,a\n2,b\n3,c\n";
    auto* controller = openTable(file("rows.csv", original), true);
    ASSERT_TRUE(controller);
    auto& mode = controller->csvMode();
    auto* grid = mode.grid();
    ASSERT_TRUE(grid);
    QMenu* csvMenu = titled(controller->window()->menuBar()->actions(), "CSV")->menu();
    ASSERT_TRUE(csvMenu);
    const auto label = [&] { return controller->statusBar()->labelText(); };

    // From the CSV menu, on the selected cell's record.
    struct Case {
        const char* title;
        int64_t record;
        std::string bytes;
        std::string undoName;
        std::string message;
    };
    const Case menuCases[] = {
        {"Insert Row Above", 2, "id,name\n1,a\n,\n2,b\n3,c\n", "Insert",
         "Inserted empty row above row 3"},
        {"Insert Row Below", 3, "id,name\n1,a\n2,b\n3,c\n,\n", "Insert",
         "Inserted empty row below row 4"},
        {"Delete Row", 1, "id,name\n2,b\n3,c\n", "Delete", "Deleted row 2 \u2014 Ctrl+Z restores"},
    };
    // Triggers the item, checks what it did, and undoes it.
    const auto runCase = [&](QAction* item, const Case& c) {
        ASSERT_TRUE(item);
        ASSERT_TRUE(item->isEnabled());
        item->trigger();
        EXPECT_EQ(documentBytes(*controller), c.bytes);
        EXPECT_EQ(lastUndoName(*controller), c.undoName);
        EXPECT_EQ(label(), c.message);
        ASSERT_TRUE(delegate->perform("undo"));
        EXPECT_EQ(documentBytes(*controller), original);
    };
    for (const Case& c : menuCases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(waitForCurrentIndex(*controller, true));
        grid->selection().setSelectedCell(csvui::GridCell{c.record, 0});
        Q_EMIT csvMenu->aboutToShow();  // the menu validates its items as it opens
        runCase(titled(csvMenu->actions(), c.title), c);
    }

    // From the grid's context menu, on the record right-clicked.
    const Case contextCases[] = {
        {"Insert Row Above", 1, "id,name\n,\n1,a\n2,b\n3,c\n", "Insert",
         "Inserted empty row above row 2"},
        {"Insert Row Below", 1, "id,name\n1,a\n,\n2,b\n3,c\n", "Insert",
         "Inserted empty row below row 2"},
        {"Delete Row", 2, "id,name\n1,a\n3,c\n", "Delete", "Deleted row 3 \u2014 Ctrl+Z restores"},
    };
    for (const Case& c : contextCases) {
        SCOPED_TRACE(std::string("context ") + c.title);
        ASSERT_TRUE(waitForCurrentIndex(*controller, true));
        grid->selection().clearSelection();
        const auto display = grid->rows().displayRowForRecord(c.record);
        ASSERT_TRUE(display);
        const auto menu = grid->contextMenu().menuAt(
            grid->rectForDisplayRows({*display, *display}, {1, 1})->center());
        ASSERT_EQ(grid->selection().selectedCell(), (csvui::GridCell{c.record, 1}));
        runCase(titled(menu->actions(), c.title), c);
    }

    // A document that turns edits away while it saves: the refusal, no change.
    ASSERT_TRUE(waitForCurrentIndex(*controller, true));
    grid->selection().setSelectedCell(csvui::GridCell{2, 0});
    auto& document = *controller->tavrinDocument();
    const size_t undoDepth = document.history().store().undoStack.size();
    document.beginSave();
    for (const auto& [title, name] :
         std::vector<std::pair<QString, std::string>>{{"Insert Row Above", "Insert Row"},
                                                      {"Insert Row Below", "Insert Row"},
                                                      {"Delete Row", "Delete Row"}}) {
        SCOPED_TRACE(title.toStdString());
        Q_EMIT csvMenu->aboutToShow();
        titled(csvMenu->actions(), title)->trigger();
        EXPECT_EQ(documentBytes(*controller), original);
        EXPECT_EQ(label(), name + " unavailable while saving \u2014 try again in a moment");
    }
    document.endSave();
    EXPECT_EQ(document.history().store().undoStack.size(), undoDepth);
}

}  // namespace
}  // namespace tavrin::test
