// Which windows the frame settler prepares after a frame: only a shown,
// opaque window that is exposed and has painted. A window shown but not yet
// exposed receives update requests before its first frame; preparing its
// store then (no image yet) crashed the application on X.

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <memory>

#include "UiTestSupport.h"
#include "app/FlushedFrameSettler.h"

namespace tavrin::test {
namespace {

using app::FlushedFrameSettler;

TEST(FlushedFrameSettlerTest, SettlesOnlyShownExposedOpaqueWindowsThatHavePainted) {
    uiApplication();
    EXPECT_FALSE(FlushedFrameSettler::canSettle(nullptr));

    auto window = std::make_unique<QWidget>();
    window->resize(200, 120);
    EXPECT_FALSE(FlushedFrameSettler::canSettle(window.get())) << "never shown";

    // Shown: the exposure and the first frame come in later turns of the loop.
    window->show();
    EXPECT_FALSE(FlushedFrameSettler::canSettle(window.get())) << "shown, not exposed yet";

    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->repaint();
    EXPECT_TRUE(FlushedFrameSettler::canSettle(window.get())) << "exposed and painted";

    window->setAttribute(Qt::WA_TranslucentBackground);
    EXPECT_FALSE(FlushedFrameSettler::canSettle(window.get())) << "translucent";
    window->setAttribute(Qt::WA_TranslucentBackground, false);

    window->hide();
    EXPECT_FALSE(FlushedFrameSettler::canSettle(window.get())) << "hidden";
}

}  // namespace
}  // namespace tavrin::test
