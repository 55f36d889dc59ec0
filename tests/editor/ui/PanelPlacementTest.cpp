// Panels centred over the active window and kept inside the screen's usable
// area.

#include <QApplication>
#include <QMainWindow>
#include <QScreen>

#include "UiTestSupport.h"
#include "editor/ui/PanelPlacement.h"

namespace tavrin::editor::ui {
namespace {

// Checks where a panel's top-left corner goes, first as arithmetic and then on real widgets. The
// first test feeds centredOrigin plain rectangles, so no window is needed. The second moves a real
// panel with centerOverActiveWindow and takes its expected positions from centredOrigin, so its
// results mean little if the first test fails.
TEST(PanelPlacementTest, CentresOverTheReferenceAndClampsIntoTheVisibleArea) {
    const QRect screen(0, 25, 1920, 1055);
    struct Case {
        const char* name;
        QRect reference;
        QSize panel;
        std::optional<QRect> visible;
        QPoint origin;
    };
    // Half the size difference is added to the reference's corner: 100 + (800 - 200) / 2 = 400 and
    // 100 + (600 - 100) / 2 = 350. Off the right edge the centre gives x = 1700, pulled back to
    // 1920 - 400 = 1520.
    const Case cases[] = {
        {"inside", {100, 100, 800, 600}, {200, 100}, screen, {400, 350}},
        {"larger than the area: its top-left edge",
         {100, 100, 800, 600},
         {3000, 2000},
         screen,
         {0, 25}},
        {"reference half off the right edge",
         {1500, 100, 800, 600},
         {400, 300},
         screen,
         {1520, 250}},
        {"reference off the top-left", {-600, -400, 800, 600}, {200, 100}, screen, {0, 25}},
        {"no screen: the centre as it is",
         {-600, -400, 800, 600},
         {200, 100},
         std::nullopt,
         {-300, -150}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(centredOrigin(c.reference, c.panel, c.visible), c.origin) << c.name;
    }
}

TEST(PanelPlacementTest, PlacesOverTheActiveWindowElseOnTheScreen) {
    test::uiApplication();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget panel(nullptr, Qt::Tool);
    panel.resize(200, 100);
    const QPoint onScreen = centredOrigin(area, panel.frameGeometry().size(), area);

    // No window: centred on the screen.
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    centerOverActiveWindow(panel);
    EXPECT_EQ(panel.pos(), onScreen);

    // Over the active window.
    QMainWindow window;
    window.setGeometry(area.x() + 10, area.y() + 20, 400, 300);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_EQ(QApplication::activeWindow(), &window);
    centerOverActiveWindow(panel);
    EXPECT_EQ(panel.pos(),
              centredOrigin(window.frameGeometry(), panel.frameGeometry().size(), area));
    EXPECT_FALSE(panel.isVisible());  // only moved

    // The panel itself is the active window: centred on its screen.
    panel.show();
    QApplication::setActiveWindow(&panel);
    // Start away from the expected spot: a panel centred over itself would stay in this corner, so
    // the check below tells the two outcomes apart.
    panel.move(area.topLeft());
    centerOverActiveWindow(panel);
    EXPECT_EQ(panel.pos(), centredOrigin(area, panel.frameGeometry().size(), area));
}

}  // namespace
}  // namespace tavrin::editor::ui
