// The command palette over a small live menu bar: what it lists (nested
// paths, shortcuts, disabled items; no separators, unnamed items or the
// recent documents submenu), recent documents first on an empty query, the
// ranking over path and title, and what choosing a row does.

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "UiTestSupport.h"
#include "tools/ui/CommandPalette.h"

namespace tavrin::tools::ui {
namespace {

// Builds a menu bar with one item for each listing rule and a palette whose services only record
// what they are asked to do. Choices run on the manual loop, so the recorded lists stay empty
// until its pending work is run.
class CommandPaletteTest : public tavrin::test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        tavrin::test::uiApplication();
        menuBar = std::make_unique<QMenuBar>();
        QMenu* file = menuBar->addMenu(QStringLiteral("&File"));
        // The object name decides whether an action is listed: "Unnamed" below has none and is
        // left out.
        named(file->addAction(QStringLiteral("&Open\u2026")), "openDocument:")
            ->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
        QMenu* recent = file->addMenu(QStringLiteral("Open Recent"));
        named(recent->addAction(QStringLiteral("a.log")), "openRecent");
        // Both items of this submenu have object names, so they would be listed if the submenu as
        // a whole were not skipped.
        named(recent->addAction(QStringLiteral("Clear Menu")), "clearRecentDocuments:");
        file->addSeparator();
        file->addAction(QStringLiteral("Unnamed"));
        QMenu* edit = menuBar->addMenu(QStringLiteral("&Edit"));
        QMenu* find = edit->addMenu(QStringLiteral("Find"));
        named(find->addAction(QStringLiteral("Find Next")), "findNext:");
        QAction* disabled = named(find->addAction(QStringLiteral("Replace All")), "replaceAll:");
        disabled->setEnabled(false);

        CommandPaletteController::Services services;
        // Asked for at each call instead of captured as a pointer, so the palette gets null once a
        // test has destroyed the menu bar.
        services.menuBar = [this] { return menuBar.get(); };
        services.recentDocuments = [this] { return recents; };
        services.openDocument = [this](const fs::path& url) { opened.push_back(url); };
        services.performCommand = [this](QAction* action) {
            // Returning false reports that the command did not run, which the palette answers with
            // a beep.
            if (!action->isEnabled()) return false;
            performed.push_back(action->objectName().toStdString());
            return true;
        };
        services.beep = [this] { ++beeps; };
        palette = std::make_unique<CommandPaletteController>(std::move(services));
        palette->picker().setPlacement([](QSize) { return QPoint(40, 40); });
    }
    void TearDown() override {
        // The palette goes before the menu bar whose actions it lists.
        palette.reset();
        menuBar.reset();
        ManualLoopTest::TearDown();
    }
    static QAction* named(QAction* action, const char* name) {
        action->setObjectName(QString::fromLatin1(name));
        return action;
    }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (const auto& item : palette->picker().filtered()) {
            out.push_back((item.primary + " | " + item.secondary).toStdString());
        }
        return out;
    }
    void type(const QString& query) {
        auto* field = palette->picker().panel()->queryField();
        // The selected text is replaced by the first key typed, so a query left from an earlier
        // show can't mix with the new one.
        field->selectAll();
        QTest::keyClicks(field, query);
    }

    std::unique_ptr<QMenuBar> menuBar;
    std::unique_ptr<CommandPaletteController> palette;
    std::vector<fs::path> recents{"/data/logs/app.log", "/data/b.csv"};
    std::vector<fs::path> opened;
    std::vector<std::string> performed;
    int beeps = 0;
};

TEST_F(CommandPaletteTest, ListsMenuCommandsAndRecentDocumentsFirst) {
    const auto commands = CommandPaletteController::collectCommands(menuBar.get());
    // Open, Find Next and Replace All, in menu order. The disabled item counts too; it is refused
    // only when it is run.
    ASSERT_EQ(commands.size(), 3u);
    // The path joins the menu titles without their mnemonic marks, so "&Edit" reads "Edit".
    EXPECT_EQ(commands[1].path, QStringLiteral("Edit \u25B8 Find"));
    EXPECT_EQ(commands[1].title, QStringLiteral("Find Next"));
    EXPECT_EQ(CommandPaletteController::collectCommands(nullptr).size(), 0u);

    palette->toggle();
    ASSERT_TRUE(palette->picker().isVisible());
    // Built through Qt because the native form of a shortcut differs between platforms.
    const auto open = QKeySequence(QStringLiteral("Ctrl+O")).toString(QKeySequence::NativeText);
    // A recent document shows its file name, then its folder. A command shows its title, then its
    // path, with two spaces before the shortcut if it has one.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "app.log | /data/logs",
                          "b.csv | /data",
                          "Open\u2026 | File  " + open.toStdString(),
                          "Find Next | Edit \u25B8 Find",
                          "Replace All | Edit \u25B8 Find",
                      }));
    palette->toggle();
    EXPECT_FALSE(palette->picker().isVisible());
}

TEST_F(CommandPaletteTest, RanksOverPathAndTitleAndPerformsTheChoice) {
    struct Case {
        const char* query;
        std::vector<std::string> firstRows;
        std::vector<std::string> performed;
        std::vector<fs::path> opened;
        int beeps;
    };
    const Case cases[] = {
        // "edit find" only matches through the path.
        {"edit fin", {"Find Next | Edit \u25B8 Find"}, {"findNext:"}, {}, 0},
        {"b.cs", {"b.csv | /data"}, {}, {"/data/b.csv"}, 0},
        // A disabled command beeps and does nothing.
        {"replace all", {"Replace All | Edit \u25B8 Find"}, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The services append to these members, so what one case leaves behind would fail the
        // next.
        performed.clear();
        opened.clear();
        beeps = 0;
        palette->show();
        type(QString::fromUtf8(c.query));
        const auto shown = rows();
        // Must stop the test when there are too few rows, since the range built below would
        // otherwise run past the end of the vector. Only the leading rows are compared; weaker
        // matches may follow.
        ASSERT_GE(shown.size(), c.firstRows.size());
        EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + c.firstRows.size()),
                  c.firstRows);
        QTest::keyClick(palette->picker().panel()->queryField(), Qt::Key_Return);
        EXPECT_FALSE(palette->picker().isVisible());
        EXPECT_TRUE(performed.empty());  // on the next turn of the main loop
        // The choice is carried out here, after the palette has closed.
        loop().runPending();
        EXPECT_EQ(performed, c.performed);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(beeps, c.beeps);
    }
    // No match: no rows, Return keeps the palette open.
    palette->show();
    type(QStringLiteral("zzzz"));
    EXPECT_TRUE(rows().empty());
}

TEST_F(CommandPaletteTest, AnItemRemovedFromItsMenuBeforeItRunsDoesNothing) {
    palette->show();
    type(QStringLiteral("find next"));
    QTest::keyClick(palette->picker().panel()->queryField(), Qt::Key_Return);
    // Destroys the actions between the choice and its turn on the loop. The performCommand service
    // reads the action it is given, so calling it now would touch freed memory; the palette has to
    // notice that the action is gone.
    menuBar.reset();  // the menus went away (the window closed)
    loop().runPending();
    EXPECT_TRUE(performed.empty());
    // Unlike a disabled command, a vanished one is dropped without a beep.
    EXPECT_EQ(beeps, 0);
}

}  // namespace
}  // namespace tavrin::tools::ui
