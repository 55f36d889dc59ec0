// Panels and alerts over the window they belong to, offscreen, through the
// application and the Qt presenters: every panel and alert names its window
// as its transient parent (what the window manager keeps it above), and a
// file handed over while the tab in front waits for a panel's answer does
// not hide that tab: it and its panel stay in front, the panel keeps the
// keys, and the new tab comes forward once the panel has closed. How a
// window manager stacks them is x11-launch.sh's to see.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWindow>

#include <functional>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "app/AppDelegateTesting.h"
#include "app/AppWindows.h"
#include "app/JobsPanelController.h"
#include "app/StartWindowController.h"
#include "document/TavrinDocument.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/AdvancedFindPanel.h"
#include "render/ui/WindowStacking.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;

class WindowStackingTest : public AppDelegateTest {
protected:
    bool inGroupOf(Controller* member, Controller* tab) const {
        const auto members = delegate->appWindows().tabGroups().members(member);
        return std::ranges::find(members, tab) != members.end();
    }
    static QAbstractButton* button(QWidget* alert, const QString& text) {
        for (auto* b : alert->findChildren<QAbstractButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // The controller open on `path`, once its open has ended.
    Controller* opened(const fs::path& path) {
        Controller* found = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (auto* c : delegate->windows())
                    if (c->tavrinDocument()->url().filename() == path.filename()) found = c;
                return found != nullptr;
            },
            10000);
        return found;
    }
};

TEST_F(WindowStackingTest, AHandOverWaitsForThePanelOfTheTabInFront) {
    Controller* a = delegate->openDocument(file("a.txt"));
    ASSERT_NE(a, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(a->tavrinDocument()->snapshot().lines().isComplete, 30000);
    QTest::keyClicks(a->editorView().widget(), "x");
    ASSERT_TRUE(delegate->perform("performClose"));
    QWidget* alert = render::modalPanelOver(*a->window());
    ASSERT_NE(alert, nullptr) << "no Save alert over a.txt";
    ASSERT_NE(qobject_cast<QMessageBox*>(alert), nullptr);
    EXPECT_TRUE(static_cast<QMessageBox*>(alert)->text().startsWith("Do you want to save"));

    {
        SCOPED_TRACE("b.txt handed over under the Save alert: a tab, held back");
        delegate->openFiles({file("b.txt")});
        Controller* b = opened(home->path() / "b.txt");
        ASSERT_NE(b, nullptr);
        QApplication::processEvents();
        EXPECT_TRUE(inGroupOf(a, b));
        EXPECT_TRUE(a->window()->isVisible());
        EXPECT_FALSE(b->window()->isVisible());
        EXPECT_EQ(delegate->appWindows().tabWaitingForPanel(), b);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(render::modalPanelOver(*a->window()), alert);
        EXPECT_EQ(QApplication::activeModalWidget(), alert);

        // Cancel: a.txt stays open and edited, b.txt comes forward.
        QAbstractButton* cancel = button(alert, "Cancel");
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        TRY_VERIFY(b->window()->isVisible());
        EXPECT_FALSE(a->window()->isVisible());
        EXPECT_FALSE(a->isWindowClosed);
        EXPECT_TRUE(a->window()->isWindowModified());
        EXPECT_EQ(delegate->appWindows().tabWaitingForPanel(), nullptr);
    }
    {
        SCOPED_TRACE("a.txt handed over again under b.txt's Go To panel");
        Controller* b = opened(home->path() / "b.txt");
        ASSERT_TRUE(delegate->perform("goToLine"));
        QWidget* goTo = render::modalPanelOver(*b->window());
        ASSERT_NE(goTo, nullptr) << "no Go To panel over b.txt";
        delegate->openFiles({home->path() / "a.txt"});
        QApplication::processEvents();
        EXPECT_TRUE(b->window()->isVisible());
        EXPECT_FALSE(a->window()->isVisible());
        EXPECT_EQ(delegate->appWindows().tabWaitingForPanel(), a);
        EXPECT_EQ(QApplication::activeModalWidget(), goTo);
        // The panel answered: a.txt comes forward.
        QTest::keyClick(goTo, Qt::Key_Escape);
        TRY_VERIFY(a->window()->isVisible());
        EXPECT_FALSE(b->window()->isVisible());
    }
}

TEST_F(WindowStackingTest, PanelsAndAlertsStayAboveTheirWindow) {
    Controller* a = delegate->openDocument(file("a.log", "2026-01-01 INFO start\n"));
    ASSERT_NE(a, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(a->tavrinDocument()->snapshot().lines().isComplete, 30000);
    QWidget* window = a->window();
    struct Case {
        const char* name;
        std::function<QWidget*()> show;
    };
    const std::vector<Case> cases = {
        {"Jobs", [&]() -> QWidget* { return delegate->showJobsPanel()->window(); }},
        {"Find & Replace",
         [&]() -> QWidget* {
             delegate->perform("showAdvancedFindPanel");
             return a->find().advancedFindPanel() ? a->find().advancedFindPanel()->panel()
                                                  : nullptr;
         }},
        {"Filter panel",
         [&]() -> QWidget* {
             delegate->perform("openFilterPanel");
             return a->filter().advancedFilterPanel() ? a->filter().advancedFilterPanel()->panel()
                                                      : nullptr;
         }},
        {"an application alert",
         [&]() -> QWidget* {
             app::AppDelegate::AlertText text;
             text.message = "Could not open \u201Cpipe\u201D";
             text.buttons = {"OK"};
             delegate->alert(text);
             return QApplication::activeModalWidget();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int showing = 1; showing <= 2; ++showing) {
            SCOPED_TRACE(showing == 1 ? "first showing" : "second showing");
            // The window came forward meanwhile (a click on it).
            window->raise();
            window->activateWindow();
            QWidget* panel = c.show();
            ASSERT_NE(panel, nullptr);
            EXPECT_TRUE(panel->isVisible());
            // A plain window type would never be written as transient.
            EXPECT_NE(panel->windowType(), Qt::Window);
            EXPECT_EQ(render::transientOwner(*panel), window);
            TRY_VERIFY(QApplication::activeWindow() == panel);
            if (panel->isModal()) {
                QTest::keyClick(panel, Qt::Key_Escape);
                TRY_VERIFY(!panel->isVisible());
                break;
            }
        }
    }
}

TEST_F(WindowStackingTest, AnAlertBeforeAnyWindowBelongsToTheStartWindow) {
    // A file that could not be opened at launch: the alert comes first, the
    // start window after it.
    app::AppDelegate::AlertText text;
    text.message = "Could not open \u201Cmissing.txt\u201D";
    text.buttons = {"OK"};
    delegate->alert(text);
    QWidget* alert = QApplication::activeModalWidget();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(render::transientOwner(*alert), nullptr);
    delegate->showStartWindow();
    ASSERT_NE(delegate->startWindow(), nullptr);
    QWidget* start = delegate->startWindow()->window();
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(render::transientOwner(*alert), start);
    TRY_VERIFY(QApplication::activeWindow() == alert);
    QTest::keyClick(alert, Qt::Key_Return);
    TRY_VERIFY(!alert->isVisible());
}

}  // namespace
}  // namespace tavrin::test
