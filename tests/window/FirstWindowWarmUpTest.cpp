// Work put off until the event loop first goes idle after a window's first
// frame runs then, once, and never for a window that went first.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTest>
#include <QWidget>

#include <memory>
#include <vector>

#include "UiTestSupport.h"
#include "window/FirstWindowWarmUp.h"

namespace tavrin::window {
namespace {

// Shown, then painted at once (a window paints once it is exposed).
void showAndPaint(QWidget& window) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.repaint();
}

// The loop about to wait for events, then its next turn.
void idle() {
    Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
    QCoreApplication::processEvents();
}

TEST(IdleAfterFirstFrameTest, RunsOnceAtTheFirstIdleMomentAfterTheFirstPaint) {
    test::uiApplication();
    QWidget window;
    window.resize(200, 100);
    int runs = 0;
    whenIdleAfterFirstFrame(&window, [&] { ++runs; });
    idle();
    EXPECT_EQ(runs, 0);  // nothing painted yet
    showAndPaint(window);
    EXPECT_EQ(runs, 0);  // painted, not yet idle
    idle();
    EXPECT_EQ(runs, 1);
    window.repaint();
    idle();
    EXPECT_EQ(runs, 1);
}

TEST(IdleAfterFirstFrameTest, NothingRunsForAWindowThatWentFirst) {
    test::uiApplication();
    struct Case {
        const char* name;
        bool painted;
        bool idleSignalled;  // the loop went idle, its next turn not yet come
    };
    const Case cases[] = {
        {"never painted", false, false},
        {"painted", true, false},
        {"painted, idle", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = std::make_unique<QWidget>();
        window->resize(200, 100);
        int runs = 0;
        whenIdleAfterFirstFrame(window.get(), [&] { ++runs; });
        if (c.painted) showAndPaint(*window);
        if (c.idleSignalled) Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
        window.reset();
        idle();
        EXPECT_EQ(runs, 0);
    }
}

TEST(IdleAfterFirstFrameTest, AStepRunsAtTheNextIdleMomentUnlessItsOwnerWent) {
    test::uiApplication();
    QObject owner;
    std::vector<int> ran;
    whenIdle(&owner, [&] {
        ran.push_back(1);
        whenIdle(&owner, [&] { ran.push_back(2); });
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran.empty());  // not idle yet
    idle();
    EXPECT_EQ(ran, std::vector<int>{1});
    idle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    idle();
    EXPECT_EQ(ran.size(), 2u);

    auto gone = std::make_unique<QObject>();
    whenIdle(gone.get(), [&] { ran.push_back(3); });
    Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
    gone.reset();
    idle();
    EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace tavrin::window
