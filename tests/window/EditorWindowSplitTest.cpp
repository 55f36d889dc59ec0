// The editor window split into two panes over one document: opening at the
// first pane's place with the focus, taking the window's height, closing,
// edits in either pane, what the panes share (filter, folds, matches,
// severity, wrapping), the pane commands act on, bracket auto-close in the
// second pane, CSV mode. Real files in a temporary folder, the manual main
// loop.

#include <QApplication>
#include <QLayout>
#include <QSplitter>

#include "WindowTestSupport.h"
#include "editor/ui/EditorView.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "render/ui/MinimapView.h"
#include "render/ui/QtConversions.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "textcommands/ui/TextCommandActions.h"
#include "window/EditorWindowTesting.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowFolding.h"
#include "window/WindowPane.h"
#include "window/WindowTextCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using storage::FoldKind;
using storage::FoldRange;
using window::EditorWindowController;
using window::WindowPane;

class EditorWindowSplitTest : public WindowTest {
protected:
    static render::TextPane& textPane(WindowPane& pane) {
        return *qobject_cast<render::TextPane*>(pane.widget());
    }
    static std::string lines(int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }
    // Focus as the user gives it: the pane's view takes it and says so.
    void focus(WindowPane& pane) {
        pane.widget()->setFocus(Qt::MouseFocusReason);
        loop().runPending();
        QApplication::processEvents();
    }
};

TEST_F(EditorWindowSplitTest, TheSecondPaneOpensWhereTheFirstIsAndClosingGivesTheFocusBack) {
    auto& controller = open("split.txt", lines(3'000));
    controller.window()->activateWindow();
    auto& first = controller.editorView();
    textPane(first).scrollToLine(1'200);
    EXPECT_EQ(controller.validateMenuItem("toggleSplitView:").state, false);

    controller.toggleSplitView();
    WindowPane* second = controller.splitEditorView();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(controller.testing().paneSplitView(), nullptr);
    EXPECT_EQ(controller.validateMenuItem("toggleSplitView:").state, true);
    EXPECT_EQ(textPane(*second).scrollOriginY(), textPane(first).scrollOriginY());
    EXPECT_EQ(textPane(*second).topLine(), 1'200);
    const auto sizes = controller.testing().paneSplitView()->sizes();
    ASSERT_EQ(sizes.size(), 2);
    EXPECT_LE(std::abs(sizes[0] - sizes[1]),
              1 + controller.testing().paneSplitView()->handleWidth());
    EXPECT_EQ(&controller.activeEditorView(), second);
    EXPECT_TRUE(second->widget()->hasFocus() || QApplication::focusWidget() == nullptr);

    // Closed while the second pane is active: the first takes over.
    controller.toggleSplitView();
    EXPECT_EQ(controller.splitEditorView(), nullptr);
    EXPECT_EQ(controller.testing().paneSplitView(), nullptr);
    EXPECT_EQ(&controller.activeEditorView(), &first);
    EXPECT_TRUE(first.widget()->isVisible());
    EXPECT_EQ(first.widget()->parentWidget(), controller.minimapView()->parentWidget());

    // Closed while the first pane is active: it stays active.
    controller.testing().openSplitPane();
    controller.testing().paneDidBecomeActive(first);
    controller.closeSplitPane();
    EXPECT_EQ(&controller.activeEditorView(), &first);
    controller.closeSplitPane();  // nothing to close
}

TEST_F(EditorWindowSplitTest, TheSplitPanesTakeTheWindowsWholeHeightWithTheBarsOpen) {
    // One line: no minimap beside the panes (the row once kept the height
    // of the panes' least size then).
    auto& controller = open("tall.txt", "one line\n");
    controller.window()->resize(1200, 900);
    controller.window()->show();
    controller.find().performFindPanelAction(window::FindPanelAction::showReplaceInterface);
    controller.toggleSplitView();
    loop().runPending();
    QApplication::processEvents();
    QWidget* content = controller.window()->centralWidget();
    content->layout()->activate();
    QSplitter* split = controller.testing().paneSplitView();
    ASSERT_NE(split, nullptr);
    ASSERT_NE(controller.find().findBar(), nullptr);
    // Everything between the find bar and the status bar is the panes'.
    const int room = content->height() - controller.find().findBar()->height() -
                     controller.statusBar()->height();
    EXPECT_GE(split->height(), room - 2);
    EXPECT_EQ(controller.find().findBar()->y(), 0);
}

TEST_F(EditorWindowSplitTest, PanesFarApartPaintWithoutDetectingFoldsAgain) {
    std::string text;
    for (int b = 0; b < 1'000; ++b) text += "head " + std::to_string(b) + "\n  a\n  b\n  c\n";
    auto& controller = open("far.txt", text);
    auto& first = controller.editorView();
    controller.toggleSplitView();
    WindowPane* second = controller.splitEditorView();
    ASSERT_NE(second, nullptr);
    QApplication::processEvents();
    textPane(first).scrollToLine(0);
    textPane(*second).scrollToLine(3'000);
    const auto paintBoth = [&] {
        textPane(first).viewport()->repaint();
        textPane(*second).viewport()->repaint();
    };
    paintBoth();
    ASSERT_TRUE(loop().runUntil([&] {
        return controller.folding().detectedFolds.size() == 2 &&
               !controller.folding().foldDetectionScheduled;
    }));
    // Each pane's gutter marks come from its own window: frames in turn
    // start no detection.
    const uint64_t epoch = controller.folding().foldDetectionEpoch;
    for (int turn = 0; turn < 4; ++turn) {
        paintBoth();
        loop().runPending();
    }
    EXPECT_EQ(controller.folding().foldDetectionEpoch, epoch);
    EXPECT_FALSE(controller.folding().foldDetectionScheduled);
    EXPECT_EQ(controller.folding().foldState(0), storage::FoldAnchorState::foldable());
    EXPECT_EQ(controller.folding().foldState(3'000), storage::FoldAnchorState::foldable());
}

TEST_F(EditorWindowSplitTest, CommandsActOnThePaneThatBecameActiveLast) {
    auto& controller = open("active.txt", "block:\n    a\n    b\n    c\nend\n");
    controller.testing().openSplitPane();
    WindowPane& second = *controller.splitEditorView();
    auto& first = controller.editorView();
    first.setSelection({0, 0});
    const auto start = controller.tavrinDocument()->snapshot().lines().lineStart(2);
    second.setSelection({*start, *start});
    EXPECT_EQ(controller.caretLine(), 2);
    controller.folding().foldCurrentRegion();
    EXPECT_EQ(controller.folding().foldSet.folds(),
              (std::vector<FoldRange>{{0, 3, FoldKind::indent}}));
    // The caret left the hidden line in the pane that folded, not the other.
    EXPECT_EQ(second.selection().head, 0u);
    controller.testing().paneDidBecomeActive(first);
    EXPECT_EQ(&controller.activeEditorView(), &first);
    EXPECT_EQ(controller.caretLine(), 0);
    // Both panes draw through the same folds.
    EXPECT_EQ(first.renderer().foldProjection, second.renderer().foldProjection);
    ASSERT_TRUE(second.renderer().foldProjection);
    EXPECT_EQ(second.renderer().foldProjection->visibleLineCount(), 2);
}

TEST_F(EditorWindowSplitTest, AnEditInEitherPaneReachesTheOther) {
    auto& controller = open("edit.txt", "alpha\nbeta\ngamma\n");
    controller.testing().openSplitPane();
    WindowPane& second = *controller.splitEditorView();
    auto& first = controller.editorView();
    (void)controller.window()->grab();
    const size_t cached = first.renderer().lineCacheSize();
    ASSERT_GE(cached, 3u);
    ASSERT_EQ(second.renderer().lineCacheSize(), cached);

    // A key inside a line: the other pane lays out that line again, no other.
    second.setSelection({0, 0});
    QTest::keyClicks(second.widget(), "X");
    EXPECT_EQ(bytes(controller), "Xalpha\nbeta\ngamma\n");
    EXPECT_EQ(first.renderer().lineCacheSize(), cached - 1);
    auto misses = first.renderer().counters().totalCacheMisses;
    (void)controller.window()->grab();
    EXPECT_EQ(first.renderer().counters().totalCacheMisses, misses + 1);
    first.setSelection({11, 11});
    QTest::keyClicks(first.widget(), "Y");
    EXPECT_EQ(bytes(controller), "Xalpha\nbetaY\ngamma\n");
    EXPECT_EQ(second.renderer().lineCacheSize(), cached - 1);
    misses = second.renderer().counters().totalCacheMisses;
    (void)controller.window()->grab();
    EXPECT_EQ(second.renderer().counters().totalCacheMisses, misses + 1);

    // A line break moves the lines: the other pane starts over.
    QTest::keyClick(first.widget(), Qt::Key_Return);
    EXPECT_EQ(bytes(controller), "Xalpha\nbetaY\n\ngamma\n");
    EXPECT_EQ(second.renderer().lineCacheSize(), 0u);
}

TEST_F(EditorWindowSplitTest, TheOtherPanesCaretMovesWithTheTextEditedInTheActivePane) {
    auto& controller = open("carets.txt", "alpha\nbeta\ngamma\n");
    controller.testing().openSplitPane();
    WindowPane& second = *controller.splitEditorView();
    auto& first = controller.editorView();
    // The first pane's caret before the "t" of "beta", a selection of "gam".
    first.editorView()->interaction().setSelections({{8, 8}, {11, 14}}, 0);
    controller.testing().paneDidBecomeActive(second);
    ASSERT_EQ(&controller.activeEditorView(), &second);

    // Typed before both: they move on with their text.
    second.setSelection({0, 0});
    QTest::keyClicks(second.widget(), "XY");
    ASSERT_EQ(bytes(controller), "XYalpha\nbeta\ngamma\n");
    EXPECT_EQ(first.selection(), (storage::Selection{10, 10}));
    ASSERT_EQ(first.editorView()->interaction().secondarySelections.size(), 1u);
    EXPECT_EQ(first.editorView()->interaction().secondarySelections[0],
              (storage::Selection{13, 16}));

    // Typed after them: they stay.
    second.setSelection({18, 18});
    QTest::keyClicks(second.widget(), "Z");
    ASSERT_EQ(bytes(controller), "XYalpha\nbeta\ngammaZ\n");
    EXPECT_EQ(first.selection(), (storage::Selection{10, 10}));

    // Bytes around the caret deleted ("et"): it stays where the text joins.
    second.setSelection({9, 11});
    QTest::keyClick(second.widget(), Qt::Key_Backspace);
    ASSERT_EQ(bytes(controller), "XYalpha\nba\ngammaZ\n");
    EXPECT_EQ(first.selection(), (storage::Selection{9, 9}));

    // Undone in the active pane: the text comes back after the caret.
    second.undo();
    ASSERT_EQ(bytes(controller), "XYalpha\nbeta\ngammaZ\n");
    EXPECT_EQ(first.selection(), (storage::Selection{9, 9}));
}

TEST_F(EditorWindowSplitTest, BothPanesShowTheFilterTheMatchesTheRulesAndTheWrapping) {
    platform::UserDefaults::standard().setInteger("TavrinWordWrapColumn", 80);
    auto& controller = open("shared.log", "INFO a\nERROR b\nINFO c\nERROR d\n");
    controller.setWordWrap(true);
    controller.testing().openSplitPane();
    WindowPane& second = *controller.splitEditorView();
    auto& first = controller.editorView();
    EXPECT_EQ(second.renderer().severityTint, first.renderer().severityTint);
    EXPECT_EQ(second.renderer().syntaxLanguage(), first.renderer().syntaxLanguage());
    EXPECT_TRUE(second.renderer().wrap->wrapEnabled);
    EXPECT_EQ(second.renderer().wrap->wrapColumnPreset, 80);

    // A filter applied while split hides the same lines in both panes.
    controller.filter().controller().showOnly({{1, 1}, {3, 3}}, false);
    ASSERT_TRUE(first.renderer().filterProjection);
    EXPECT_EQ(second.renderer().filterProjection, first.renderer().filterProjection);

    // Find matches are highlighted in both.
    controller.find().showFindBar(false);
    search::SearchOptions options;
    options.query = "ERROR";
    controller.find().findController().options = options;
    controller.find().findController().searchNow(false);
    ASSERT_TRUE(loop().runUntil([&] {
        const auto matches = second.renderer().sharedSearchMatches;
        return matches && matches->size() == 2;
    }));
    EXPECT_EQ(second.renderer().sharedSearchMatches, first.renderer().sharedSearchMatches);

    // Invisibles and the tab width reach the second pane too.
    controller.testing().toggleShowInvisibles();
    EXPECT_TRUE(second.renderer().showInvisibles);
    platform::UserDefaults::standard().setInteger("TavrinTabWidth", 3);
    platform::NotificationCenter::defaultCenter().post("TavrinTabWidthChanged");
    EXPECT_EQ(second.renderer().tabWidthColumns, 3);
}

TEST_F(EditorWindowSplitTest, TheBracketSettingAppliesToTheSecondPaneToo) {
    platform::UserDefaults::standard().setBool("TavrinAutoCloseBrackets", false);
    auto& controller = open("brackets.swift", "\n");
    controller.testing().openSplitPane();
    WindowPane& second = *controller.splitEditorView();
    second.setSelection({0, 0});
    QTest::keyClicks(second.widget(), "(");
    EXPECT_EQ(bytes(controller), "(\n");
    platform::UserDefaults::standard().setBool("TavrinAutoCloseBrackets", true);
    platform::NotificationCenter::defaultCenter().post("TavrinAutoCloseBracketsChanged");
    QTest::keyClicks(second.widget(), "[");
    EXPECT_EQ(bytes(controller), "([]\n");
}

// Every caret move shows the caret in the text of the pane that has the
// focus: clear of the gutter, which stays at the pane's left edge over the
// text scrolled under it, and drawn there. Keys from a click on a long line
// (94 characters, wider than a pane of the split window).
TEST_F(EditorWindowSplitTest, CaretMovesShowTheCaretInTheFocusedPane) {
    std::string text = "#include <cstdio>\n\n";
    const std::string longLine =
        "int main() { std::printf(\"%d %d %d\\n\", 1, 2, 3); return 0; } // ninety-four "
        "characters........";
    ASSERT_EQ(longLine.size(), 94u);
    text += longLine + "\n";
    for (int i = 4; i <= 120; ++i)
        text += "    value_" + std::to_string(i) + " = compute(value_" + std::to_string(i - 1) +
                ", " + std::to_string(i * 7) + "); // and a comment that runs on\n";
    auto& controller = open("s.cpp", text);
    controller.window()->activateWindow();
    controller.testing().openSplitPane();
    ASSERT_NE(controller.splitEditorView(), nullptr);
    loop().runPending();
    QApplication::processEvents();
    const uint64_t line3 = *controller.tavrinDocument()->snapshot().lines().lineStart(2);

    using Keys = std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>;
    const auto plain = Qt::KeyboardModifiers{};
    struct Case {
        const char* name;
        Keys keys;
        // Then the caret put at this column of line 3 and a Text command run.
        std::optional<uint64_t> column = std::nullopt;
        const char* command = nullptr;
    };
    Keys wordsLeft(40, {Qt::Key_Left, Qt::ControlModifier});
    wordsLeft.insert(wordsLeft.begin(), {Qt::Key_End, plain});
    const std::vector<Case> cases = {
        {"End then Home", {{Qt::Key_End, plain}, {Qt::Key_Home, plain}}},
        {"End", {{Qt::Key_End, plain}}},
        {"End then Ctrl+Home", {{Qt::Key_End, plain}, {Qt::Key_Home, Qt::ControlModifier}}},
        {"Ctrl+End", {{Qt::Key_End, Qt::ControlModifier}}},
        {"Ctrl+End then Ctrl+Home",
         {{Qt::Key_End, Qt::ControlModifier}, {Qt::Key_Home, Qt::ControlModifier}}},
        {"End then a word left", {{Qt::Key_End, plain}, {Qt::Key_Left, Qt::ControlModifier}}},
        {"End then words left to the start", wordsLeft},
        {"End then Page Down", {{Qt::Key_End, plain}, {Qt::Key_PageDown, plain}}},
        {"Page Down then Page Up", {{Qt::Key_PageDown, plain}, {Qt::Key_PageUp, plain}}},
        {"End then Down then Up",
         {{Qt::Key_End, plain}, {Qt::Key_Down, plain}, {Qt::Key_Up, plain}}},
        {"End then Left", {{Qt::Key_End, plain}, {Qt::Key_Left, plain}}},
        {"End then Jump to Matching Bracket from the closing brace",
         {{Qt::Key_End, plain}},
         longLine.find('}'),
         "textJumpToMatchingBracket:"},
    };
    for (const bool inSecond : {false, true}) {
        WindowPane& pane = inSecond ? *controller.splitEditorView() : controller.editorView();
        render::TextPane& textPane = this->textPane(pane);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(inSecond ? "right pane: " : "left pane: ") + c.name);
            textPane.setScrollOrigin(0, 0);
            // A click on line 3, near its start.
            const double lineHeight = pane.renderer().lineHeight;
            const auto gutter =
                pane.renderer().gutterWidth(controller.tavrinDocument()->snapshot().lines());
            QTest::mouseClick(
                textPane.viewport(), Qt::LeftButton, {},
                QPoint(static_cast<int>(gutter + 20), static_cast<int>(lineHeight * 2.5)));
            ASSERT_EQ(&controller.activeEditorView(), &pane);
            ASSERT_GE(pane.selection().head, line3);
            ASSERT_LT(pane.selection().head, line3 + 10);
            for (const auto& [key, modifiers] : c.keys)
                QTest::keyClick(pane.widget(), key, modifiers);
            if (c.command) {
                pane.setSelection({line3 + *c.column, line3 + *c.column});
                ASSERT_TRUE(controller.textCommands().actions().perform(c.command));
                EXPECT_EQ(pane.selection().head, line3 + longLine.find('{') + 1);
            }
            if (c.name == std::string("End then Home")) {
                EXPECT_EQ(pane.selection().head, line3);  // Col 1
            }
            const auto caret = pane.editorView()->interaction().caretRect(pane.selection().head);
            ASSERT_TRUE(caret);
            const auto visible = textPane.visibleDocRect();
            // Inside the text area: right of the gutter, within the pane.
            EXPECT_GE(caret->x, visible.x + gutter) << "origin x " << visible.x;
            EXPECT_LE(caret->x + caret->width, visible.x + visible.width);
            EXPECT_GE(caret->y, visible.y);
            EXPECT_LE(caret->y + caret->height, visible.y + visible.height);
            // And drawn there in the caret's colour.
            pane.renderer().caretBlinkVisible = true;
            const QImage shown = textPane.viewport()->grab().toImage();
            ASSERT_FALSE(pane.renderer().lastCaretRects.empty());
            const QPoint at(static_cast<int>(caret->x - visible.x + caret->width / 2),
                            static_cast<int>(caret->y - visible.y + caret->height / 2));
            ASSERT_TRUE(shown.rect().contains(at));
            EXPECT_EQ(shown.pixelColor(at).rgb(),
                      render::toQColor(pane.renderer().theme.caret).rgb());
        }
    }
}

TEST_F(EditorWindowSplitTest, CSVModeRefusesASplitAndClosesAnOpenOne) {
    auto& controller = open("grid.csv", "a,b\n1,2\n");
    ASSERT_TRUE(loop().runUntil([&] { return controller.isCSVModeActive; }));
    controller.toggleSplitView();
    EXPECT_EQ(controller.splitEditorView(), nullptr);
    EXPECT_EQ(controller.statusBar()->banner.value_or(""),
              "Split View is available in the text view");
    EXPECT_FALSE(controller.validateMenuItem("toggleSplitView:").enabled);

    controller.csvMode().toggle();
    ASSERT_FALSE(controller.isCSVModeActive);
    controller.testing().openSplitPane();
    ASSERT_NE(controller.splitEditorView(), nullptr);
    controller.csvMode().toggle();
    EXPECT_TRUE(controller.isCSVModeActive);
    EXPECT_EQ(controller.splitEditorView(), nullptr);
    EXPECT_EQ(&controller.activeEditorView(), &controller.editorView());
}

}  // namespace
}  // namespace tavrin::test
