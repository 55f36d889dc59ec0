// The editing tools and settings windows through the application: Clipboard
// History… pastes into the focused pane, Complete Word opens the popup, a
// snippet made in the Snippets window expands at the next Tab, file pattern
// rules reach files opened afterwards, severity edits re-tint open log
// documents only. Real files in a private home, the Qt main loop.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QTest>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "PaintedRegion.h"
#include "UiTestSupport.h"
#include "app/CommandRouter.h"
#include "app/ToolWindows.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "lognav/LogSeverityPatternStore.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "render/ui/MinimapView.h"
#include "render/ui/ViewportRenderer.h"
#include "tools/ClipboardHistory.h"
#include "tools/Snippet.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CommandPalette.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/FilePatternRulesWindow.h"
#include "tools/ui/KeyBindingsWindow.h"
#include "tools/ui/LogSeverityPatternsWindow.h"
#include "tools/ui/SnippetsWindow.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;
using window::WindowPane;

// Drives the application through its delegate and checks the outcome in document text, selections,
// settings and files on disk. A test opens real files, triggers commands by name with perform(),
// works the tool window with key events or direct calls, then reads the document back. Clipboard
// history, user defaults and captured shortcuts are shared by the whole process rather than owned
// by the delegate, so a test that plays a relaunch has to reset them as well as replace the
// delegate. Results that may arrive through the event loop are polled with a time limit.
class AppSettingsTest : public AppDelegateTest {
protected:
    // The history is cleared at both ends of a test, because tests count its entries: a copy left
    // by an earlier test would turn the expected two rows into three.
    void SetUp() override {
        AppDelegateTest::SetUp();
        tools::ClipboardHistory::resetShared();
    }
    void TearDown() override {
        AppDelegateTest::TearDown();
        tools::ClipboardHistory::resetShared();
    }
    static editor::TextInteraction& interaction(WindowPane& pane) {
        return pane.editorView()->interaction();
    }
    // Reads the whole document from one snapshot, so the string is a single state of the text. It
    // shows the live document, including edits not yet saved.
    static std::string text(EditorWindowController* controller) {
        const auto snapshot = controller->tavrinDocument()->snapshot();
        const auto bytes = snapshot.bytes(0, snapshot.totalLength());
        return std::string(bytes.begin(), bytes.end());
    }
    // Focus as the user gives it: the window active, the pane's view focused.
    static void focus(WindowPane& pane) {
        QWidget* window = pane.widget()->window();
        window->activateWindow();
        // The focus change needs an active window, so activation is awaited first. ASSERT_TRUE can
        // stand here because focus() returns void; a failure returns from focus() alone and the
        // calling test runs on with the failure recorded.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        pane.widget()->setFocus(Qt::MouseFocusReason);
        // Delivers the pending focus events, so that a command performed next finds this pane
        // focused.
        QApplication::processEvents();
    }
    static void type(QLineEdit* field, const QString& value) {
        // setText() does not emit editingFinished, which Qt sends on Return or on loss of focus.
        // The signal is raised by hand so the window takes the value as if the user had left the
        // field.
        field->setText(value);
        Q_EMIT field->editingFinished();
    }
};

TEST_F(AppSettingsTest, ClipboardHistoryPastesTheChosenEntryIntoTheFocusedPane) {
    auto* controller = delegate->openDocument(file("clip.txt", "alpha\nbeta\n"));
    ASSERT_NE(controller, nullptr);
    controller->toggleSplitView();
    WindowPane* split = controller->splitEditorView();
    ASSERT_NE(split, nullptr);
    // Offsets count from the start of the 11-byte text: 0 to 5 is "alpha", 6 to 10 is "beta" and
    // 11 is the end. "alpha" is copied first, which makes it the older entry.
    interaction(controller->editorView()).setSelection({0, 5}, true);
    interaction(controller->editorView()).clipboardTransfer().copy();
    interaction(*split).setSelection({6, 10}, true);
    interaction(*split).clipboardTransfer().copy();
    // The two carets are set apart so the result tells which pane took the paste: at offset 0 the
    // text would become "alphaalpha\nbeta\n", at the end of the split pane it becomes
    // "alpha\nbeta\nalpha".
    interaction(controller->editorView()).setSelection({0, 0}, true);
    interaction(*split).setSelection({11, 11}, true);  // the end, in the split pane
    focus(*split);

    ASSERT_TRUE(delegate->perform("showClipboardHistory"));
    auto& picker = delegate->toolWindows().clipboardHistoryPanel().picker();
    ASSERT_TRUE(picker.isVisible());
    ASSERT_EQ(picker.filtered().size(), 2u);
    picker.moveSelection(+1);  // the older copy
    QTest::keyClick(picker.panel()->queryField(), Qt::Key_Return);
    // The wait asks only for some change; the exact text is compared afterwards, so a wrong entry
    // or place shows up as a readable difference and not as a timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(controller) != "alpha\nbeta\n"; }, 10000));
    EXPECT_EQ(text(controller), "alpha\nbeta\nalpha");
}

TEST_F(AppSettingsTest, CompleteWordOpensThePopupAtTheCaret) {
    auto* controller = delegate->openDocument(file("words.txt", "reload reload remove\nre"));
    ASSERT_NE(controller, nullptr);
    auto& pane = controller->editorView();
    // The first line takes 20 bytes and its line break one more, so "re" covers 21 to 23 and the
    // caret stands right after it.
    interaction(pane).setSelection({23, 23}, true);
    focus(pane);
    delegate->router().validateAll();
    ASSERT_TRUE(delegate->perform("completeWord"));
    auto& popup = delegate->toolWindows().completionPopup();
    ASSERT_TRUE(popup.isVisible());
    // "reload" occurs twice in the text but is offered once, and the typed "re" is not offered as
    // its own completion.
    EXPECT_EQ(popup.candidates(), (std::vector<std::string>{"reload", "remove"}));
    // Tab accepts the selected candidate, here the first one, and "re" on the last line becomes
    // "reload".
    QTest::keyClick(popup.picker().panel()->queryField(), Qt::Key_Tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(controller).ends_with("reload"); }, 10000));
}

TEST_F(AppSettingsTest, ASnippetMadeInTheSnippetsWindowExpandsAtTheNextTab) {
    auto* controller = delegate->openDocument(file("snip.txt", "fn"));
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(delegate->perform("showSnippetsWindow"));
    auto& window = delegate->toolWindows().showSnippets();
    EXPECT_TRUE(window.isVisible());
    window.addSnippet();
    // The fields edit the snippet that addSnippet() has just made, so that call has to come first.
    type(window.abbreviationField(), "fn");
    QTest::keyClicks(window.bodyView(), "func ${1:name}() {$0}");

    auto& pane = controller->editorView();
    interaction(pane).setSelection({2, 2}, true);
    focus(pane);
    QTest::keyClick(pane.widget(), Qt::Key_Tab);
    EXPECT_EQ(text(controller), "func name() {}");
    // "func " takes five bytes, so the placeholder "name" lies at 5 to 9 and is selected for
    // overtyping. The final stop comes after "() {", four bytes further on, at 13 between the
    // braces.
    EXPECT_EQ(pane.selection(), (storage::Selection{5, 9}));
    QTest::keyClick(pane.widget(), Qt::Key_Tab);  // to the final stop
    EXPECT_EQ(pane.selection(), (storage::Selection{13, 13}));
}

TEST_F(AppSettingsTest, RulesReachFilesOpenedAfterwardsNotOpenOnes) {
    auto* before = delegate->openDocument(file("before.txt", "a\n"));
    ASSERT_NE(before, nullptr);
    // The width is noted before any rule exists, so the later check compares with what this
    // document really had and does not depend on the default.
    const auto tabBefore = before->editorView().renderer().tabWidthColumns;
    ASSERT_TRUE(delegate->perform("showFilePatternRules"));
    auto& window = delegate->toolWindows().showFilePatternRules();
    window.addRule();
    window.tabPopup()->setCurrentIndex(4);  // 8
    type(window.patternField(), "*.txt");
    // The rule is complete by now and "before.txt" matches it, yet the open document keeps its
    // width. Only the file opened next picks up 8.
    EXPECT_EQ(before->editorView().renderer().tabWidthColumns, tabBefore);
    auto* after = delegate->openDocument(file("after.txt", "b\n"));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->editorView().renderer().tabWidthColumns, 8);
}

TEST_F(AppSettingsTest, SeverityEditsReachOpenLogDocumentsOnly) {
    auto* log = delegate->openDocument(file("app.log", "2024-01-01 INFO start\nE/ broken\n"));
    // Holds the same "E/" line as the log, so what sets the two apart is whether the document
    // counts as a log, not its content.
    auto* plain = delegate->openDocument(file("plain.txt", "E/ broken\n"));
    ASSERT_NE(log, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(log->isLogDocument());
    ASSERT_FALSE(plain->isLogDocument());
    ASSERT_TRUE(delegate->perform("showLogSeverityPatterns"));
    auto& window = delegate->toolWindows().showLogSeverityPatterns();
    window.addPattern();
    type(window.patternField(), "E/");
    ASSERT_EQ(log->tavrinDocument()->logSeverityRules().patterns.size(), 1u);
    EXPECT_EQ(log->tavrinDocument()->logSeverityRules().patterns[0].pattern, "E/");
    EXPECT_TRUE(plain->tavrinDocument()->logSeverityRules().patterns.empty());
}

// The open log's rows are drawn again with the new tint: its text viewport
// and minimap repaint at once, not at the next scroll or click.
TEST_F(AppSettingsTest, SeverityEditsRepaintTheOpenLogsRowsAndMinimap) {
    auto* log = delegate->openDocument(file("app.log", "2024-01-01 INFO start\nE/ broken\n"));
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(log->isLogDocument());
    // A hidden widget gets no paint events, so the window has to be on screen before repaints can
    // be observed.
    log->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log->window()));
    // A scroll area paints its content on its viewport, a child widget, so the recorder has to be
    // attached there and not to the editor widget itself.
    auto* text = qobject_cast<QAbstractScrollArea*>(log->editorView().widget());
    ASSERT_NE(text, nullptr);
    QWidget* minimap = log->minimapView();
    ASSERT_NE(minimap, nullptr);
    ASSERT_TRUE(minimap->isVisible());
    auto& window = delegate->toolWindows().showLogSeverityPatterns();
    // The pattern is added while still empty, before recording starts, so a repaint caused by
    // adding it is not mistaken for one caused by typing "E/".
    window.addPattern();
    // The index done and the first whole frame after it painted before
    // recording.
    TRY_VERIFY_WITH_TIMEOUT(log->tavrinDocument()->snapshot().lines().isComplete, 30000);
    {
        // The result is dropped on purpose: if nothing is left to paint, the wait just runs out
        // after five seconds. The inner scope ends this recorder before the two that count are
        // made.
        test::PaintedRegion settle(text->viewport());
        (void)QTest::qWaitFor([&] { return settle.painted.contains(text->viewport()->rect()); },
                              5000);
    }

    // Both recorders start right before the edit, so paints from opening and showing the window
    // are left out.
    test::PaintedRegion rows(text->viewport());
    test::PaintedRegion ticks(minimap);
    type(window.patternField(), "E/");
    ASSERT_EQ(log->tavrinDocument()->logSeverityRules().patterns.size(), 1u);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return rows.painted.contains(text->viewport()->rect()); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.painted.contains(minimap->rect()); }, 5000));
}

// The application on a generated log: two lines copied, the older pasted
// through Clipboard History… and pinned there, a snippet expanded, Save
// (on a key recorded in the Keyboard window) run from the palette, the bytes
// checked on disk; after a relaunch the pin and the override are back.
TEST_F(AppSettingsTest, EndToEndCopyPasteSnippetSaveAndRelaunch) {
    // Captured shortcuts outlive a delegate, so they are cleared before the launch, again at the
    // relaunch and at the end, where the next test would otherwise inherit Ctrl+Alt+S.
    tools::ui::KeyBindingMenus::resetCapturedShortcuts();
    delegate->applicationDidFinishLaunching();
    const fs::path path = file("e2e.log", generatedLog(300));
    // The expected text is built from the bytes read back from disk, since the same file is
    // compared byte for byte after the save.
    const std::string original = readFile(path);
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);
    auto& pane = controller->editorView();
    auto& edit = interaction(pane);
    focus(pane);
    const auto first = *edit.boundaries().lineRange(0);
    // The end of the first line's range is used as the start of the second. The loop copies them
    // in that order, which leaves the first line as the older entry, one step below the top.
    const auto second = *edit.boundaries().lineRange(first.upper);
    const std::string firstLine = original.substr(0, first.upper);
    for (const auto& line : {first, second}) {
        edit.setSelection({line.lower, line.upper}, true);
        ASSERT_TRUE(delegate->perform("copy"));
    }

    // The older copy, pasted at the end and pinned.
    edit.setSelection({original.size(), original.size()}, true);
    ASSERT_TRUE(delegate->perform("showClipboardHistory"));
    auto& clipboard = delegate->toolWindows().clipboardHistoryPanel().picker();
    ASSERT_EQ(clipboard.filtered().size(), 2u);
    clipboard.moveSelection(+1);
    QTest::keyClick(clipboard.panel()->queryField(), Qt::Key_Return);
    TRY_COMPARE(text(controller), original + firstLine);
    ASSERT_TRUE(delegate->perform("showClipboardHistory"));
    // The picker opens with its selection at the top again, and the paste has not reordered the
    // entries, so one step down is still the first line. Ctrl+P pins it and Escape closes without
    // pasting.
    clipboard.moveSelection(+1);
    QTest::keyClick(clipboard.panel()->queryField(), Qt::Key_P, Qt::ControlModifier);
    QTest::keyClick(clipboard.panel()->queryField(), Qt::Key_Escape);

    // A snippet at the new last line.
    tools::SnippetStore::save({{"Stamp", "ts", "[$1] $0", {}}});
    focus(pane);
    QTest::keyClicks(pane.widget(), "ts");
    QTest::keyClick(pane.widget(), Qt::Key_Tab);
    QTest::keyClicks(pane.widget(), "x");
    const std::string expected = original + firstLine + "[x] ";
    ASSERT_EQ(text(controller), expected);

    // Save gets Ctrl+Alt+S in the Keyboard window, then runs from the palette.
    auto& keyboard = delegate->toolWindows().showKeyBindings();
    // Minus one means not found, so the assertion after the loop stops the test before a wrong row
    // is selected. An index into commands() is also the table row.
    int saveRow = -1;
    for (size_t i = 0; i < keyboard.commands().size(); ++i) {
        if (keyboard.commands()[i].action->objectName() == "saveDocument:") saveRow = int(i);
    }
    ASSERT_GE(saveRow, 0);
    keyboard.table()->selectRow(saveRow);
    keyboard.startRecording();
    // The key goes to the editor pane, not to the Keyboard window, and is still recorded. The
    // paste and the snippet left the document edited, so a save triggered by this key would show
    // as a cleared edited state.
    QTest::keyClick(pane.widget(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(controller->isEdited());  // recording ran nothing
    EXPECT_EQ(delegate->action("saveDocument")->shortcut(), QKeySequence("Ctrl+Alt+S"));
    keyboard.close();

    ASSERT_TRUE(delegate->perform("showCommandPalette"));
    auto& palette = delegate->commandPalette().picker();
    QTest::keyClicks(palette.panel()->queryField(), QStringLiteral("save"));
    int row = -1;
    for (size_t i = 0; i < palette.filtered().size(); ++i) {
        // The query "save" may match several commands, so the row is found by its exact title.
        // moveSelection() takes a distance, and from the top row that distance equals the index.
        if (palette.filtered()[i].primary == QStringLiteral("Save")) row = int(i);
    }
    ASSERT_GE(row, 0);
    EXPECT_TRUE(palette.filtered()[size_t(row)].secondary.contains(QStringLiteral("Ctrl+Alt+S")));
    palette.moveSelection(row);
    QTest::keyClick(palette.panel()->queryField(), Qt::Key_Return);
    // The file is read only once the edited state has cleared, because the save may finish after
    // the key press returns.
    TRY_VERIFY_WITH_TIMEOUT(!controller->isEdited(), 30000);
    EXPECT_EQ(readFile(path), expected);

    // Relaunch: a new process reads the pins and the overrides.
    delegate.reset();
    tools::ClipboardHistory::resetShared();
    tools::ui::KeyBindingMenus::resetCapturedShortcuts();
    platform::UserDefaults::resetStandard();
    delegate = std::make_unique<app::AppDelegate>();
    delegate->applicationDidFinishLaunching();
    const auto entries = tools::ClipboardHistory::shared().orderedEntries();
    ASSERT_FALSE(entries.empty());
    // The pinned line comes first although the second line was copied later: pins sort ahead of
    // recency.
    EXPECT_EQ(entries[0].text, firstLine);
    EXPECT_TRUE(entries[0].pinned);
    EXPECT_EQ(delegate->action("saveDocument")->shortcut(), QKeySequence("Ctrl+Alt+S"));
    tools::ui::KeyBindingMenus::resetCapturedShortcuts();
}

TEST_F(AppSettingsTest, ADamagedSettingsFileIsNamedInTheFirstWindowAndKept) {
    // A launch that finds the settings file damaged: the window in front
    // says so and where the file was kept; the next window does not repeat it.
    delegate.reset();
    const auto folder = platform::configDirectory();
    ASSERT_TRUE(folder);
    fs::create_directories(*folder);
    // The object is not closed and ends in a bare word, so it cannot be parsed as JSON. It is
    // written while no delegate exists, and the reset below makes the next launch read it.
    writeFile(*folder / "defaults.json", "{ \"TavrinTabWidth\": 4, broken");
    platform::UserDefaults::resetStandard();
    delegate = std::make_unique<app::AppDelegate>();
    delegate->applicationDidFinishLaunching();

    auto* first = delegate->openDocument(file("a.txt"));
    ASSERT_TRUE(first);
    const auto aside = platform::UserDefaults::standard().damagedFileSetAside();
    ASSERT_TRUE(aside);
    // The kept copy has the same bytes as the damaged file, so nothing the user had in it is lost.
    EXPECT_EQ(readFile(*aside), "{ \"TavrinTabWidth\": 4, broken");
    // The banner may be set after openDocument() returns, so it is polled before its text is read;
    // reading an empty optional would be undefined.
    TRY_VERIFY(first->statusBar()->banner.has_value());
    EXPECT_EQ(*first->statusBar()->banner,
              "Settings could not be read — the damaged file is kept as " +
                  aside->filename().string() + "; defaults are used");

    auto* second = delegate->openDocument(file("b.txt"));
    ASSERT_TRUE(second);
    // The two documents must have separate windows, otherwise the last check would look at the
    // first window's banner again.
    ASSERT_NE(second, first);
    EXPECT_FALSE(second->statusBar()->banner.has_value());
}

}  // namespace
}  // namespace tavrin::test
