// Hidden tabs of the key window's group painted ahead at idle moments: one
// per idle turn, nearest first, only after the key window's frame, not for a
// key window that changed meanwhile, within the byte budget and only at the
// key window's size; a tab shown after a change while it was hidden shows the
// change. A late activation of a hidden tab leaves its group's shown tab.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <string>
#include <vector>

#include "AppTestFixture.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppDelegateTesting.h"
#include "app/AppWindows.h"
#include "app/HiddenTabWarmUp.h"
#include "app/WindowRouting.h"

namespace tavrin::test {
namespace {

using app::HiddenTabWarmUp;
using Controller = window::EditorWindowController;

// Counts the paint events a widget receives.
struct PaintCount final : QObject {
    explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
    int count = 0;
};

class HiddenTabWarmUpTest : public AppDelegateTest {
protected:
    // Four tabs of one group, the last shown and painted.
    void openTabs() {
        for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) {
            tabs.push_back(delegate->openDocument(file(name, std::string(name) + " line\n")));
            ASSERT_NE(tabs.back(), nullptr);
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tabs[3]->window()));
        tabs[3]->window()->repaint();
    }
    // The loop about to wait for events, then its next turn.
    static void idle() {
        Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
        QCoreApplication::processEvents();
    }
    // "abcd": which tabs hold an image of their size ("-" for none).
    std::string painted() const {
        std::string marks;
        for (size_t i = 0; i < tabs.size(); ++i)
            marks += HiddenTabWarmUp::hasImage(tabs[i]->window()) ? char('a' + i) : '-';
        return marks;
    }

    std::vector<Controller*> tabs;
};

TEST_F(HiddenTabWarmUpTest, OneTabPerIdleTurnNearestFirstAndShownFresh) {
    openTabs();
    ASSERT_EQ(painted(), "---d");
    // From d: the next tab (wrapping to a), the previous (c), then b.
    for (const char* expected : {"a--d", "a-cd", "abcd", "abcd"}) {
        idle();
        EXPECT_EQ(painted(), expected);
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(tabs[static_cast<size_t>(i)]->window()->isVisible());

    // A change while c is hidden (its strip gains a pin mark) shows when c
    // comes forward: what reaches the screen is the window drawn afresh.
    delegate->windowRouting().setTabPinned(tabs[0], true);
    QCoreApplication::processEvents();
    QWidget* shown = tabs[2]->window();
    PaintCount paints(shown);
    delegate->appWindows().showController(tabs[2]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }));
    const QImage onScreen = shown->screen()->grabWindow(shown->winId()).toImage();
    const QImage drawn = shown->grab().toImage();
    ASSERT_EQ(onScreen.size(), drawn.size());
    EXPECT_TRUE(onScreen.convertToFormat(QImage::Format_RGB32) ==
                drawn.convertToFormat(QImage::Format_RGB32));
}

TEST_F(HiddenTabWarmUpTest, WaitsForTheKeyWindowsFrame) {
    openTabs();
    // Idle, but the key window changed before the warm-up's turn came: the
    // new key window has its own frame to draw first.
    Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
    delegate->appWindows().showController(tabs[1]);
    QCoreApplication::processEvents();
    EXPECT_EQ(painted()[0], '-');
    EXPECT_EQ(painted()[2], '-');
    tabs[1]->window()->repaint();
    idle();
    idle();
    // From b: c next, then a.
    EXPECT_EQ(painted(), "abcd");
}

TEST_F(HiddenTabWarmUpTest, StaysWithinTheBudgetAndTheKeyWindowsSize) {
    openTabs();
    const QSize size = tabs[3]->window()->size();
    const qreal ratio = tabs[3]->window()->devicePixelRatioF();
    const int64_t oneImage = static_cast<int64_t>(std::ceil(size.width() * ratio)) *
                             static_cast<int64_t>(std::ceil(size.height() * ratio)) * 4;
    app::AppDelegateTesting::hiddenTabWarmUp(*delegate).setBudgetBytes(2 * oneImage);
    tabs[0]->window()->resize(size + QSize(40, 0));  // a hidden tab of another size
    for (int i = 0; i < 4; ++i) idle();
    EXPECT_EQ(painted(), "-bcd") << "a is of another size; c and b fill the budget";
}

TEST_F(HiddenTabWarmUpTest, ALateActivationOfAHiddenTabLeavesTheShownTab) {
    openTabs();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(tabs[1]->window(), &activate);
    EXPECT_TRUE(tabs[3]->window()->isVisible());
    EXPECT_FALSE(tabs[1]->window()->isVisible());
    EXPECT_EQ(delegate->appWindows().windowsFrontToBack().front(), tabs[3]);
}

}  // namespace
}  // namespace tavrin::test
