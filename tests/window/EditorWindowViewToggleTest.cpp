// The editor window's view switches and settings: the minimap rule, word wrap
// and its column, visible whitespace, the tab width, the font size (zoom keeps
// the top line), bracket auto-close, the stored defaults and the menu's check
// marks. Real files in a temporary folder, the manual main loop.

#include "WindowTestSupport.h"
#include "csvui/CSVGridView.h"
#include "editor/ui/EditorView.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "render/EditorTheme.h"
#include "render/ui/MinimapView.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;

// The tests drive the settings by three routes: calls on one controller, a stored default followed
// by its notification, and the static zoom commands that name no window. The outcome is then read
// from the renderer, the stored defaults and the menu validation. Several tests expect a key to be
// absent at first, so a test must not inherit defaults stored by another.
class EditorWindowViewToggleTest : public WindowTest {
protected:
    static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
    // Usable only while the editor view's widget is a TextPane: the cast gives null for any other
    // type.
    static render::TextPane& pane(EditorWindowController& controller) {
        return *qobject_cast<render::TextPane*>(controller.editorView().widget());
    }
    static std::string lines(int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }
    // An item without a state gives nullopt, which equals neither true nor false, so a comparison
    // with false also proves that the item has a mark to show. The tag matters for actions shared
    // by several items, such as the wrap columns.
    static std::optional<bool> checkMark(EditorWindowController& c, const std::string& action,
                                         int tag = 0) {
        return c.validateMenuItem(action, tag).state;
    }
};

TEST_F(EditorWindowViewToggleTest, TheMinimapShowsForDocumentsUpTo500MiBWithMoreThanOneLine) {
    struct Case {
        const char* name;
        // The limit is inclusive: 500 * 1024 * 1024 = 524'288'000 bytes still shows the minimap,
        // one byte more hides it.
        uint64_t size;  // 0: the text alone
        std::string text;
        bool shown;
    };
    const Case cases[] = {
        {"limit.log", 524'288'000, "a\nb\n", true},
        {"over.log", 524'288'001, "a\nb\n", false},
        {"single.txt", 0, "just one line", false},
        {"two.txt", 0, "one\ntwo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.text);
        // Growing the file keeps its text at the start and fills the rest with zero bytes, so both
        // large cases have more than one line and differ only in size.
        if (c.size) fs::resize_file(dir / c.name, c.size);
        auto& controller = open(c.name, "");
        ASSERT_NE(controller.minimapView(), nullptr);
        EXPECT_EQ(!controller.minimapView()->isHidden(), c.shown);
    }
    // CSV mode hides it; leaving CSV mode shows it again.
    auto& table = open("table.csv", "a,b\n1,2\n3,4\n");
    // CSV mode comes on while the loop runs, not necessarily by the time open returns. Without
    // this wait the minimap could be checked too early.
    ASSERT_TRUE(loop().runUntil([&] { return table.isCSVModeActive; }));
    EXPECT_TRUE(table.minimapView()->isHidden());
    table.csvMode().toggle();
    EXPECT_FALSE(table.isCSVModeActive);
    EXPECT_FALSE(table.minimapView()->isHidden());
}

TEST_F(EditorWindowViewToggleTest, TogglesStoreTheChoiceAndShowTheirCheckMarks) {
    auto& controller = open("toggles.txt", lines(20));
    // The minimap: on while never stored; the first toggle stores false.
    EXPECT_EQ(defaults().boolValue("TavrinMinimapEnabled"), std::nullopt);
    // Asking for the mark comes before the first toggle, so it shows the value used when nothing
    // is stored.
    EXPECT_EQ(checkMark(controller, "toggleMinimap:"), true);
    controller.toggleMinimap();
    EXPECT_EQ(defaults().boolValue("TavrinMinimapEnabled"), false);
    EXPECT_TRUE(controller.minimapView()->isHidden());
    EXPECT_EQ(checkMark(controller, "toggleMinimap:"), false);
    controller.toggleMinimap();
    EXPECT_FALSE(controller.minimapView()->isHidden());

    // Visible whitespace.
    controller.toggleShowInvisibles();
    EXPECT_TRUE(controller.editorView().renderer().showInvisibles);
    EXPECT_EQ(defaults().boolValue("TavrinShowInvisibles"), true);
    EXPECT_EQ(checkMark(controller, "toggleShowInvisibles:"), true);

    // A column chosen while wrap is off is stored and waits for wrapping.
    auto& wrap = *controller.editorView().renderer().wrap;
    controller.setWordWrapColumn(120);
    EXPECT_EQ(defaults().integerValue("TavrinWordWrapColumn"), 120);
    EXPECT_FALSE(wrap.wrapEnabled);
    // The tag is the column the item stands for. The mark follows the chosen column even while
    // wrap is off.
    EXPECT_EQ(checkMark(controller, "setWordWrapColumn:", 120), true);
    EXPECT_EQ(checkMark(controller, "setWordWrapColumn:", 80), false);
    controller.toggleWordWrap();
    EXPECT_TRUE(wrap.wrapEnabled);
    EXPECT_EQ(wrap.wrapColumnPreset, 120);
    EXPECT_EQ(defaults().boolValue("TavrinWordWrapDefault"), true);
    EXPECT_EQ(checkMark(controller, "toggleWordWrap:"), true);
    // Window Width: stored as 0, wraps at the view's width.
    controller.setWordWrapColumn(0);
    EXPECT_EQ(defaults().integerValue("TavrinWordWrapColumn"), 0);
    // The stored 0 becomes an empty preset in the layout, not a column of zero, and choosing it
    // leaves wrapping on.
    EXPECT_EQ(wrap.wrapColumnPreset, std::nullopt);
    EXPECT_TRUE(wrap.wrapEnabled);
    controller.toggleWordWrap();
    EXPECT_FALSE(wrap.wrapEnabled);
    EXPECT_EQ(defaults().boolValue("TavrinWordWrapDefault"), false);

    // The next window opens the way the user left things.
    auto& next = open("next.txt", lines(3));
    // The whitespace switch was toggled once and so is on; wrap was toggled twice and so is off
    // again.
    EXPECT_TRUE(next.showInvisiblesEnabled);
    EXPECT_FALSE(next.wordWrapEnabled);
}

TEST_F(EditorWindowViewToggleTest, ViewSwitchesAreDisabledInCSVMode) {
    auto& controller = open("grid.csv", "a,b\n1,2\n");
    ASSERT_TRUE(loop().runUntil([&] { return controller.isCSVModeActive; }));
    for (const char* action : {"toggleSplitView:", "toggleMinimap:", "toggleWordWrap:",
                               "toggleShowInvisibles:", "setWordWrapColumn:"}) {
        EXPECT_FALSE(controller.validateMenuItem(action).enabled) << action;
    }
    // A command that arrives anyway changes nothing.
    controller.toggleWordWrap();
    controller.toggleMinimap();
    EXPECT_FALSE(controller.wordWrapEnabled);
    // Still absent, not false: the refused command stored nothing either.
    EXPECT_EQ(defaults().boolValue("TavrinMinimapEnabled"), std::nullopt);
}

TEST_F(EditorWindowViewToggleTest, TheTabWidthIsReadClampedAndAppliedOnlyWhenItChanged) {
    auto& controller = open("tabs.txt", "a\tb\n\tc\n");
    auto& renderer = controller.editorView().renderer();
    const struct {
        int64_t stored;
        // Zero counts as not set and gives 4; other values are held to 1 through 16, so 17 gives
        // 16 and -2 gives 1. The last case leaves 8 in force for the cache check below.
        int64_t columns;
    } cases[] = {{0, 4}, {16, 16}, {17, 16}, {-2, 1}, {8, 8}};
    for (const auto& c : cases) {
        // The value has to be stored before the post, which carries no width itself.
        defaults().setInteger("TavrinTabWidth", c.stored);
        platform::NotificationCenter::defaultCenter().post("TavrinTabWidthChanged");
        EXPECT_EQ(renderer.tabWidthColumns, c.columns) << c.stored;
    }
    // The same width again keeps the layout caches.
    (void)controller.window()->grab();
    ASSERT_GT(renderer.lineCacheSize(), 0u);
    platform::NotificationCenter::defaultCenter().post("TavrinTabWidthChanged");
    EXPECT_GT(renderer.lineCacheSize(), 0u);
    // 2 differs from the 8 in force, so the cached lines no longer fit and are dropped. Nothing
    // paints before the check, so the count is still zero.
    defaults().setInteger("TavrinTabWidth", 2);
    platform::NotificationCenter::defaultCenter().post("TavrinTabWidthChanged");
    EXPECT_EQ(renderer.lineCacheSize(), 0u);
}

TEST_F(EditorWindowViewToggleTest, ZoomStepsTheStoredSizeWithinItsLimits) {
    int posts = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    // The observer holds a reference to the local counter, so it has to be removed before the test
    // returns.
    const auto token = center.addObserver(render::EditorTheme::kFontChangedNotification,
                                          [&posts](const platform::Notification&) { ++posts; });
    const char* key = render::EditorTheme::kFontSizeKey;
    // With nothing stored the size counts as 13, so one step gives 14 or 12. At the limits, 36 and
    // 9, a step changes nothing and posts nothing. Actual size writes 13 over a stored 20, but
    // leaves an absent key absent.
    const struct {
        std::optional<double> stored;
        void (*command)();
        std::optional<double> after;
        int posts;
    } cases[] = {
        {std::nullopt, &EditorWindowController::editorZoomIn, 14, 1},
        {std::nullopt, &EditorWindowController::editorZoomOut, 12, 1},
        {std::nullopt, &EditorWindowController::editorZoomActualSize, std::nullopt, 0},
        {40, &EditorWindowController::editorZoomIn, 14, 1},  // out of range: as none
        {20, &EditorWindowController::editorZoomIn, 21, 1},
        {36, &EditorWindowController::editorZoomIn, 36, 0},
        {9, &EditorWindowController::editorZoomOut, 9, 0},
        {20, &EditorWindowController::editorZoomActualSize, 13, 1},
    };
    for (const auto& c : cases) {
        // An empty case removes the key, or the result of the case before would be its starting
        // size.
        if (c.stored)
            defaults().setDouble(key, *c.stored);
        else
            defaults().remove(key);
        posts = 0;
        c.command();
        // Both sides are optional, so an absent key is told apart from a stored number. The 0 only
        // labels the failure message.
        EXPECT_EQ(defaults().doubleValue(key), c.after) << c.stored.value_or(0);
        EXPECT_EQ(posts, c.posts) << c.stored.value_or(0);
    }
    center.removeObserver(token);
}

TEST_F(EditorWindowViewToggleTest, AFontChangeKeepsTheTopLineAndZoomsTheGrid) {
    auto& controller = open("zoom.txt", lines(2'000));
    auto& text = pane(controller);
    text.scrollToLine(700);
    ASSERT_EQ(text.topLine(), 700);
    // The sizes run 13, 14, 15, 14, 13. Each command therefore changes the font, and the top line
    // is tested against a real change of line height every time.
    for (auto* command :
         {&EditorWindowController::editorZoomIn, &EditorWindowController::editorZoomIn,
          &EditorWindowController::editorZoomOut, &EditorWindowController::editorZoomActualSize}) {
        const double before = controller.editorView().renderer().fontSize;
        command();
        EXPECT_NE(controller.editorView().renderer().fontSize, before);
        EXPECT_EQ(text.topLine(), 700);
    }
    auto& table = open("zoom.csv", "a,b\n1,2\n");
    ASSERT_TRUE(loop().runUntil([&] { return table.isCSVModeActive; }));
    // No notification follows this write, so the step to 26 has to start from the stored 25. The
    // grid's scale is relative to 13, hence 26 / 13 = 2.
    defaults().setDouble(render::EditorTheme::kFontSizeKey, 25);
    EditorWindowController::editorZoomIn();
    ASSERT_NE(table.csvMode().grid(), nullptr);
    EXPECT_DOUBLE_EQ(table.csvMode().grid()->zoomScale(), 26.0 / 13);
}

TEST_F(EditorWindowViewToggleTest, WordWrapKeepsTheCaretsRowInPlaceOrElseTheTopLine) {
    // Lines of 300 characters: wrapped, each takes three rows or more.
    std::string text;
    for (int i = 0; i < 2'000; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        // Pads each line to exactly 300 characters; with the newline, line n starts at offset n *
        // 301.
        line.resize(300, 'x');
        text += line + "\n";
    }
    struct Case {
        const char* name;
        int64_t caretLine;
        int64_t topLine;
        bool caretShown;
    };
    const Case cases[] = {
        {"caret in view", 500, 490, true},
        {"caret scrolled away", 1'500, 490, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto& controller = open("wrap" + std::to_string(n++) + ".txt", text);
        auto& textPane = pane(controller);
        auto* view = controller.editorView().editorView();
        const double h = controller.editorView().renderer().lineHeight;
        // The caret in the middle of its line: a later row of it once wrapped.
        const uint64_t caret = static_cast<uint64_t>(c.caretLine) * 301 + 250;
        controller.editorView().setSelection({caret, caret});
        // Scrolling comes after the selection, so the case's top line holds wherever setting the
        // caret left the view.
        textPane.scrollToLine(c.topLine);
        // Gives the caret's top edge relative to the visible area. A caret without a rectangle
        // gives -1, which the check below counts as out of view.
        auto caretY = [&]() -> double {
            const auto rect = view->interaction().caretRect(caret);
            return rect ? rect->y - static_cast<double>(textPane.scrollOriginY()) : -1;
        };
        const double before = caretY();
        // Both turns are compared with the position before wrapping, so an offset left by
        // switching on would still show after switching off.
        for (bool wrap : {true, false}) {
            controller.toggleWordWrap();
            ASSERT_EQ(controller.editorView().renderer().isWrapping(), wrap) << c.name;
            // Wrapped rows far from the last frame are estimates: frames
            // settle them.
            for (int frame = 0; frame < 3; ++frame) {
                textPane.viewport()->repaint();
                QCoreApplication::processEvents();
            }
            if (c.caretShown) {
                // Half a line height allows for rounding but not for a caret that moved by a whole
                // row.
                EXPECT_NEAR(caretY(), before, h / 2) << c.name << " wrap " << wrap;
            } else {
                EXPECT_EQ(textPane.topLine(), c.topLine) << c.name << " wrap " << wrap;
                EXPECT_FALSE(caretY() >= 0 && caretY() < textPane.viewport()->height()) << c.name;
            }
        }
        controller.closeWindow();
    }
}

TEST_F(EditorWindowViewToggleTest, TheApplicationsAutoCloseSettingReachesThePane) {
    // Stored before the window opens and not announced, so the new pane has to read it by itself.
    defaults().setBool("TavrinAutoCloseBrackets", false);
    auto& controller = open("close.swift", "let a = 1\n");
    auto& interaction = controller.editorView().editorView()->interaction();
    EXPECT_FALSE(interaction.smartTyping().autoCloseEnabled());
    // The single-quote rule depends on the kind of file and holds even while auto-close is
    // switched off.
    EXPECT_TRUE(interaction.smartTyping().autoCloseSingleQuote());  // a code language
    defaults().setBool("TavrinAutoCloseBrackets", true);
    // The window is already open here, so the change reaches its pane through the notification.
    platform::NotificationCenter::defaultCenter().post("TavrinAutoCloseBracketsChanged");
    EXPECT_TRUE(interaction.smartTyping().autoCloseEnabled());
    // Logs and plain text close no single quotes.
    auto& log = open("plain.txt", "words\n");
    EXPECT_FALSE(log.editorView().editorView()->interaction().smartTyping().autoCloseSingleQuote());
}

}  // namespace
}  // namespace tavrin::test
