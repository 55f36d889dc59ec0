/*
 * Checks that a bare main window gets exposed and carries its title.
 */
#include <QApplication>
#include <QTest>

#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/MainWindow.h"

namespace {

QApplication& app() {
    return tavrin::test::uiApplication();
}

// app() runs first because Qt aborts when a widget is built before QApplication.
TEST(MainWindowTest, ShowsEmptyWindowTitledTavrin) {
    app();
    tavrin::app::MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tavrin"));
}

}  // namespace
