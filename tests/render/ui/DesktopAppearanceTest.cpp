#include "UiTestSupport.h"
#include "render/ui/DesktopAppearance.h"
#include "render/ui/QtConversions.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::ThemePreference;

class DesktopAppearanceTest : public PaneTest {
protected:
    void TearDown() override {
        EditorTheme::setSystemAppearanceQuery(nullptr);
        EditorTheme::setAppearanceApplier(nullptr);
        PaneTest::TearDown();
    }
};

TEST_F(DesktopAppearanceTest, PreferencesGiveTheApplicationAPaletteOfTheirKind) {
    QObject owner;
    const QPalette desktop = QApplication::palette();
    auto* appearance = render::DesktopAppearance::install(&owner);
    const bool desktopDark = desktop.color(QPalette::Window).lightnessF() < 0.5;
    // Without a desktop portal the default palette decides.
    if (!render::DesktopAppearance::portalPrefersDark()) {
        EXPECT_EQ(appearance->desktopIsDark(), desktopDark);
        EXPECT_EQ(EditorTheme::current().dark(), desktopDark);
    }
    EditorTheme::setPreference(ThemePreference::dark);
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightnessF(), 0.3);
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight),
              render::toQColor(EditorTheme::darkTheme().caret));
    EditorTheme::setPreference(ThemePreference::light);
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightnessF(), 0.8);
    EditorTheme::setPreference(ThemePreference::system);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), desktop.color(QPalette::Window));
}

}  // namespace
}  // namespace tavrin::test
