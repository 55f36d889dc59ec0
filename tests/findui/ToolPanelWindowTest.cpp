/*
 * Checks how a tool panel's window passes input on to its panel and how it takes its background
 * from the theme. The window gets three callbacks, for closing by key, closing by title bar and
 * confirming; here each appends a word to one list, which the tests compare with what they expect.
 * Simulated keys and a close() call provide the input, and grabbed images show the colour.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "findui/ToolPanelWindow.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"

namespace tavrin::findui {
namespace {

class ToolPanelWindowTest : public tavrin::test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        tavrin::test::uiApplication();
        window = std::make_unique<ToolPanelWindow>(
            ToolPanelWindow::Requests{.close = [this] { asked.push_back("close"); },
                                      .closeFromTitle = [this] { asked.push_back("title"); },
                                      .confirm = [this] { asked.push_back("confirm"); }});
        window->resize(200, 120);
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so without this asked would be gone before the
        // window whose callbacks write to it.
        window.reset();
        ManualLoopTest::TearDown();
    }

    std::unique_ptr<ToolPanelWindow> window;
    std::vector<std::string> asked;
};

// Escape is the panel's Close and Return (the keypad's too) its main
// action; with other modifiers they are the window's ordinary keys.
TEST_F(ToolPanelWindowTest, KeysAskThePanelForCloseOrItsMainAction) {
    window->show();
    const struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> asked;
    } cases[] = {
        {"Escape", Qt::Key_Escape, Qt::NoModifier, {"close"}},
        {"Shift-Escape", Qt::Key_Escape, Qt::ShiftModifier, {}},
        {"Return", Qt::Key_Return, Qt::NoModifier, {"confirm"}},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, {"confirm"}},
        {"Ctrl-Return", Qt::Key_Return, Qt::ControlModifier, {}},
        {"a letter", Qt::Key_A, Qt::NoModifier, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTest::keyClick(window.get(), c.key, c.modifiers);
        // Takes the recorded words and leaves the list empty, so each case sees only its own key.
        EXPECT_EQ(std::exchange(asked, {}), c.asked);
    }
}

// The title bar's close button asks the panel and does not close the
// window itself: the panel decides (it hides it).
TEST_F(ToolPanelWindowTest, TheTitleBarsCloseButtonOnlyAsksThePanel) {
    window->show();
    // In Qt close() returns false when the widget refuses the close event.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(asked, std::vector<std::string>{"title"});
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ToolPanelWindowTest, TheThemesStatusBarColourFillsTheBackground) {
    const QColor expected = render::toQColor(render::EditorTheme::current().statusBarBackground);
    // Without this check the test could pass even if applyTheme() did nothing.
    ASSERT_NE(window->grab().toImage().pixelColor(5, 5), expected)
        << "the window's own colour must differ for the test to tell";
    window->applyTheme();
    const QImage painted = window->grab().toImage();
    // The points lie 5 pixels inside two opposite corners of the 200 by 120 window and at its
    // centre.
    for (const QPoint at : {QPoint(5, 5), QPoint(100, 60), QPoint(194, 114)})
        EXPECT_EQ(painted.pixelColor(at), expected) << at.x() << "," << at.y();
}

}  // namespace
}  // namespace tavrin::findui
