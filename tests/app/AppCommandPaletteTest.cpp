// The command palette through the application: View ▸ Command Palette…
// shows it over the application's menus, a typed command runs through the
// router as its menu item would, a recent document opens in a window.

#include <QAbstractEventDispatcher>
#include <QLineEdit>
#include <QTest>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegateTesting.h"
#include "app/JobsPanelController.h"
#include "app/StartWindowController.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "tools/ui/CommandPalette.h"
#include "tools/ui/FindInFilesWindow.h"
#include "tools/ui/QuickOpen.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

class AppCommandPaletteTest : public AppDelegateTest {
protected:
    void choose(const QString& query) {
        auto& picker = delegate->commandPalette().picker();
        ASSERT_TRUE(picker.isVisible());
        QTest::keyClicks(picker.panel()->queryField(), query);
        ASSERT_FALSE(picker.filtered().empty());
        QTest::keyClick(picker.panel()->queryField(), Qt::Key_Return);
        QCoreApplication::processEvents();
    }
    // The pickers' panels there are, shown or not.
    static std::vector<QWidget*> panels() {
        std::vector<QWidget*> out;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<tools::ui::PalettePanel*>(widget)) out.push_back(widget);
        return out;
    }
    // The loop about to wait for events, then its next turn.
    static void idle() {
        Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
        QCoreApplication::processEvents();
    }
};

TEST_F(AppCommandPaletteTest, RunsAMenuCommandAndOpensARecentDocument) {
    const fs::path log = file("recent.log", "one\ntwo\n");
    ASSERT_NE(delegate->openDocument(log), nullptr);
    ASSERT_TRUE(delegate->perform("performClose"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->windows().empty(); }, 30000));

    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    auto& picker = delegate->commandPalette().picker();
    ASSERT_TRUE(picker.isVisible());
    // Empty query: the recent document comes first.
    ASSERT_FALSE(picker.filtered().empty());
    EXPECT_EQ(picker.filtered().front().primary, QStringLiteral("recent.log"));
    // The command again closes it.
    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    EXPECT_FALSE(picker.isVisible());

    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    choose(QStringLiteral("find in files"));
    EXPECT_FALSE(picker.isVisible());
    ASSERT_NE(app::AppDelegateTesting::findInFilesWindow(*delegate), nullptr);
    EXPECT_TRUE(app::AppDelegateTesting::findInFilesWindow(*delegate)->isVisible());

    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    choose(QStringLiteral("recent.log"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->windows().size() == 1; }, 30000));
    EXPECT_EQ(delegate->windows().front()->tavrinDocument()->url(), log);
}

// Trim Trailing Whitespace on a text that has none, from the menu's action
// and from the palette: the status bar says there was nothing to change,
// the tab keeps no edited mark, the gutter paints no change bar, undo has
// nothing to take back and the file keeps its bytes.
TEST_F(AppCommandPaletteTest, ATextCommandThatChangesNothingLeavesTheDocumentClean) {
    const std::string text = "alpha\nbeta\ngamma\n";
    const fs::path path = file("clean.txt", text);
    auto* c = delegate->openDocument(path);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c->tavrinDocument()->snapshot().lines().isComplete; }, 30000));
    c->window()->resize(900, 500);
    c->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c->window()));
    auto* pane = c->activeEditorView().editorView()->pane();
    const int gutter = static_cast<int>(
        c->activeEditorView().renderer().gutterWidth(c->tavrinDocument()->snapshot().lines()));
    ASSERT_GT(gutter, 3);
    // The gutter beside the three lines and the row after them, where
    // change bars would be painted.
    const int rows = 4 * static_cast<int>(c->activeEditorView().renderer().lineHeight);
    const auto gutterPixels = [&] {
        return pane->viewport()
            ->grab()
            .toImage()
            .copy(0, 0, gutter, rows)
            .convertToFormat(QImage::Format_RGB32);
    };
    const QImage before = gutterPixels();
    const auto label = [&] { return c->statusBar()->labelText(); };
    const std::string message = "Trim Trailing Whitespace: no changes";

    const auto check = [&](const char* road) {
        TRY_COMPARE_WITH_TIMEOUT(label(), message, 30000);
        EXPECT_FALSE(c->isEdited()) << road;
        EXPECT_FALSE(c->tavrinDocument()->history().canUndo()) << road;
        EXPECT_TRUE(gutterPixels() == before) << road << ": no change bars";
        c->statusBar()->showMessage("", false);
    };
    ASSERT_TRUE(delegate->router().perform("textTrimTrailingWhitespace"));
    check("menu");
    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    choose(QStringLiteral("Trim Trailing Whitespace"));
    check("palette");

    ASSERT_TRUE(delegate->perform("saveDocument"));
    QCoreApplication::processEvents();
    EXPECT_EQ(readFile(path), text);
}

// The Jobs panel has its Window menu item, so the palette lists it too.
TEST_F(AppCommandPaletteTest, OpensTheJobsPanel) {
    ASSERT_NE(delegate->openDocument(file("work.log", "one\n")), nullptr);
    EXPECT_EQ(app::AppDelegateTesting::jobsPanel(*delegate), nullptr);
    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    auto& picker = delegate->commandPalette().picker();
    QTest::keyClicks(picker.panel()->queryField(), QStringLiteral("jobs"));
    ASSERT_FALSE(picker.filtered().empty());
    EXPECT_EQ(picker.filtered().front().primary, QStringLiteral("Jobs"));
    EXPECT_EQ(picker.filtered().front().secondary, QStringLiteral("Window"));
    choose(QString());
    ASSERT_NE(app::AppDelegateTesting::jobsPanel(*delegate), nullptr);
    EXPECT_TRUE(app::AppDelegateTesting::jobsPanel(*delegate)->window()->isVisible());
}

// The palette, the clipboard history panel and the Complete Word popup are
// made, hidden, at most one per idle moment, none in the first after the
// first window's frame; the palette then shows and runs commands as one made
// on demand.
TEST_F(AppCommandPaletteTest, PanelsAreMadeAtTheFirstIdleMomentsAndShowAsUsual) {
    const size_t before = panels().size();
    auto* controller = delegate->openDocument(file("idle.log", "one\ntwo\n"));
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    controller->window()->repaint();
    idle();
    EXPECT_EQ(panels().size(), before);
    for (int moment = 0; moment < 8 && panels().size() < before + 3; ++moment) {
        const size_t had = panels().size();
        idle();
        ASSERT_LE(panels().size(), had + 1);
    }
    ASSERT_EQ(panels().size(), before + 3);
    const auto made = panels();
    for (QWidget* panel : made) EXPECT_FALSE(panel->isVisible());
    idle();
    EXPECT_EQ(panels().size(), made.size());

    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    auto& picker = delegate->commandPalette().picker();
    EXPECT_NE(std::ranges::find(made, picker.panel()), made.end());
    EXPECT_EQ(panels().size(), made.size());
    choose(QStringLiteral("find in files"));
    EXPECT_FALSE(picker.isVisible());
    ASSERT_NE(app::AppDelegateTesting::findInFilesWindow(*delegate), nullptr);
    EXPECT_TRUE(app::AppDelegateTesting::findInFilesWindow(*delegate)->isVisible());
}

// Launched without a document, the start window's first idle moments make
// them: the palette then opens over it without being made on the spot.
TEST_F(AppCommandPaletteTest, PanelsAreMadeAtTheStartWindowsFirstIdleMoment) {
    const size_t before = panels().size();
    delegate->showStartWindow();
    ASSERT_NE(delegate->startWindow(), nullptr);
    QWidget* start = delegate->startWindow()->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(start));
    start->repaint();
    for (int moment = 0; moment < 8; ++moment) idle();
    const auto made = panels();
    ASSERT_EQ(made.size(), before + 3);
    for (QWidget* panel : made) EXPECT_FALSE(panel->isVisible());

    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    auto& picker = delegate->commandPalette().picker();
    EXPECT_TRUE(picker.isVisible());
    EXPECT_NE(std::ranges::find(made, picker.panel()), made.end());
    EXPECT_EQ(panels().size(), made.size());
}

TEST_F(AppCommandPaletteTest, QuickOpenListsTheOpenTabFirstAndOpensARecentFile) {
    const fs::path recent = file("older.log", "old\n");
    const fs::path open = file("current.log", "now\n");
    ASSERT_NE(delegate->openDocument(recent), nullptr);
    ASSERT_TRUE(delegate->perform("performClose"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->windows().empty(); }, 30000));
    ASSERT_NE(delegate->openDocument(open), nullptr);

    ASSERT_TRUE(delegate->perform("showQuickOpen"));
    auto& picker = delegate->quickOpen().picker();
    ASSERT_TRUE(picker.isVisible());
    ASSERT_EQ(picker.filtered().size(), 2u);  // current.log is open and recent: listed once
    EXPECT_EQ(picker.filtered()[0].primary, QStringLiteral("current.log"));
    EXPECT_TRUE(picker.filtered()[0].secondary.startsWith(QStringLiteral("  open  ")));
    EXPECT_EQ(picker.filtered()[1].primary, QStringLiteral("older.log"));

    QTest::keyClicks(picker.panel()->queryField(), QStringLiteral("older"));
    QTest::keyClick(picker.panel()->queryField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->windows().size() == 2; }, 30000));
    EXPECT_EQ(delegate->windows().back()->tavrinDocument()->url(), recent);
}

}  // namespace
}  // namespace tavrin::test
