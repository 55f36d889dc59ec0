// A CSV file end to end through the application, offscreen: it opens as a
// grid, a typed value holding the delimiter reaches the file quoted through
// Save, undo and redo go through the window, gutter rows copy the file's
// bytes, Return on a cell holding a Latin-1 byte changes nothing, and the
// keys of a freshly opened window go to its grid, never to the text under it.

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWindow>

#include <utility>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/QtMainLoop.h"
#include "csvui/CSVGridPresenter.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

// Keeps what the grid copies instead of putting it on the system clipboard.
struct CopiedText final : csvui::CSVGridPresenter {
    explicit CopiedText(std::string& into) : into(into) {}
    void writeClipboard(const std::string& text) override { into = text; }
    std::string& into;
};

class AppCSVEndToEndTest : public AppDelegateTest {
protected:
    // Opens the file and waits for its grid with a complete index.
    csvui::CSVGridView* openGrid(const fs::path& path,
                                 window::EditorWindowController*& controller) {
        controller = delegate->openDocument(path);
        if (!controller) {
            // A file in a legacy encoding opens once its transcode has ended.
            (void)QTest::qWaitFor(
                [&] {
                    for (auto* open : delegate->windows())
                        if (open->tavrinDocument()->url() == path) controller = open;
                    return controller != nullptr;
                },
                30000);
        }
        if (!controller) return nullptr;
        auto& mode = controller->csvMode();
        if (!QTest::qWaitFor(
                [&] {
                    // The scan's completion has reached the window (not only the index).
                    // ... and the grid has taken the rows and columns in.
                    return mode.grid() && mode.index() && mode.index()->isComplete() &&
                           mode.indexUpkeep().structure().announcedInitialBuild &&
                           mode.grid()->rows().rowCount() > 0 && mode.grid()->columnCount() > 0;
                },
                30000))
            return nullptr;
        return mode.grid();
    }
};

TEST_F(AppCSVEndToEndTest, ATypedValueIsSavedQuotedAndRecordsCopyAsTheFileHasThem) {
    const fs::path path = home->path() / "people.csv";
    writeFile(path, "name,city\r\nada,London\r\nalan,Wilmslow\r\n");
    window::EditorWindowController* controller = nullptr;
    auto* grid = openGrid(path, controller);
    ASSERT_TRUE(grid);
    ASSERT_TRUE(controller->isCSVModeActive);
    grid->setFocus();
    ASSERT_TRUE(grid->selection().goToCell(1, 1));
    // The first character opens the inline editor, which takes the rest.
    QTest::keyClick(grid, 'P');
    ASSERT_TRUE(grid->cellEditor());
    QTest::keyClicks(grid->cellEditor(), "aris, TX");
    QTest::keyClick(grid->cellEditor(), Qt::Key_Return);
    EXPECT_TRUE(controller->isEdited());

    ASSERT_TRUE(delegate->perform("undo"));
    TRY_COMPARE(grid->rows().cells(1).value_or(QStringList()), QStringList({"ada", "London"}));
    ASSERT_TRUE(delegate->perform("redo"));
    TRY_COMPARE(grid->rows().cells(1).value_or(QStringList()), QStringList({"ada", "Paris, TX"}));
    // The index catches up with the undo and redo before anything is copied.
    TRY_VERIFY(controller->csvMode().indexUpkeep().builtVersion() ==
                   controller->tavrinDocument()->contentVersion() &&
               controller->csvMode().index()->isComplete());

    std::string copied;
    grid->clipboard().setPresenter(std::make_shared<CopiedText>(copied));
    grid->selection().selectRows({1, 2});
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(copied, "ada,\"Paris, TX\"\r\nalan,Wilmslow\r\n");

    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), "name,city\r\nada,\"Paris, TX\"\r\nalan,Wilmslow\r\n");
}

TEST_F(AppCSVEndToEndTest, ReturnOnALatin1CellLeavesTheFileUnchanged) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Read in Windows-1252 (a short Latin-1 file), and as UTF-8 whose one
    // stray byte shows as U+FFFD: committing the cell unchanged writes
    // neither the letter's UTF-8 form nor a replacement character.
    const Case cases[] = {
        {"latin.csv", "k,v\nx,caf\xE9\n"},
        {"stray.csv", "k,v\nx,caf\xE9\ny,na\u00EFve \u00E9t\u00E9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = home->path() / c.name;
        writeFile(path, c.bytes);
        window::EditorWindowController* controller = nullptr;
        auto* grid = openGrid(path, controller);
        ASSERT_TRUE(grid);
        grid->setFocus();
        ASSERT_TRUE(grid->selection().goToCell(1, 1));
        QTest::keyClick(grid, Qt::Key_Return);
        ASSERT_TRUE(grid->cellEditor());
        QTest::keyClick(grid->cellEditor(), Qt::Key_Return);
        EXPECT_FALSE(controller->isEdited());
        EXPECT_TRUE(controller->tavrinDocument()->history().store().undoStack.empty());
        EXPECT_EQ(readFile(path), c.bytes);
    }
}

// Keys pressed in a window that has just opened a CSV file, before any
// click, move the grid's selection and type into its cells, and Save saves
// the value being typed; the text view under the grid takes none of them.
// The window manager activates a new window once it is mapped, which can
// come after the grid shows: the keys are pressed after that activation, as
// the window system delivers them (to whatever has the focus).
TEST_F(AppCSVEndToEndTest, KeysOfAFreshlyOpenedWindowGoToItsGrid) {
    struct Case {
        const char* name;
        std::string bytes;
        bool returnKey;  // Return ends the cell's edit; else Save does
        std::string saved;
    };
    const Case cases[] = {
        {"t.csv", "a,b,c\n1,2,3\n4,5,6\n", false, "a,b,c\n1,2,W\n4,5,6\n"},
        // A quoted field holding a line break: the text's lines are not the
        // grid's rows.
        {"q.csv", "a,b\n\"x\ny\",2\n3,4\n", true, "a,b\n\"x\ny\",W\n3,4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget elsewhere;  // the window that was active before
        elsewhere.resize(200, 100);
        elsewhere.show();
        elsewhere.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
        const fs::path path = home->path() / c.name;
        writeFile(path, c.bytes);
        auto* controller = delegate->openDocument(path);
        ASSERT_TRUE(controller);
        auto& mode = controller->csvMode();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return mode.grid() && mode.grid()->isVisible() && mode.index() &&
                       mode.index()->isComplete() &&
                       mode.indexUpkeep().structure().announcedInitialBuild;
            },
            30000));
        QWidget* window = controller->window();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        EXPECT_EQ(QApplication::focusWidget(), mode.grid());

        QWindow* handle = window->windowHandle();
        // The text commands' keys edit nothing while the grid shows.
        const std::pair<Qt::Key, Qt::KeyboardModifiers> textKeys[] = {
            {Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier},  // Duplicate Line
            {Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier},  // Delete Line
            {Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier},  // Join Lines
            {Qt::Key_Up, Qt::AltModifier},                         // Move Line Up
            {Qt::Key_BracketRight, Qt::ControlModifier},           // Indent Lines
            {Qt::Key_Slash, Qt::ControlModifier},                  // Toggle Comment
        };
        for (const auto& [key, modifiers] : textKeys) QTest::keyClick(handle, key, modifiers);
        EXPECT_FALSE(controller->tavrinDocument()->isDirty());
        QTest::keyClick(handle, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(handle, Qt::Key_Down);
        QTest::keyClick(handle, Qt::Key_End);
        EXPECT_EQ(mode.grid()->selection().selectedCell(),
                  (csvui::GridCell{1, mode.grid()->columnCount() - 1}));
        QTest::keyClick(handle, 'W');
        if (c.returnKey) QTest::keyClick(handle, Qt::Key_Return);
        QTest::keyClick(handle, Qt::Key_S, Qt::ControlModifier);
        TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
        EXPECT_EQ(readFile(path), c.saved);
    }
}

}  // namespace
}  // namespace tavrin::test
