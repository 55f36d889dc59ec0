#include <QApplication>
#include <QTest>

#include "TestSupport.h"
#include "app/MainWindow.h"
#include "app/QtMainLoop.h"

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

TEST(MainWindowTest, ShowsEmptyWindowTitledTavrin) {
    app();
    tavrin::app::MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tavrin"));
}

TEST(QtMainLoopTest, PostedTasksAndTimersRunInOrderAndCancelledTimersDoNot) {
    app();
    auto loop = std::make_shared<tavrin::app::QtMainLoop>();
    std::vector<int> order;
    loop->post([&] { order.push_back(1); });
    loop->post([&] { order.push_back(2); });
    auto cancelled = loop->schedule(0.0, [&] { order.push_back(99); });
    loop->schedule(0.001, [&] { order.push_back(3); });
    loop->cancel(cancelled);
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), size_t(3), 5000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
