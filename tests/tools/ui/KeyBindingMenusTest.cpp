/*
 * Checks that shortcut overrides, stored under a command's menu path such as "File ▸ Save", reach
 * the actions of a menu bar and can be taken back. The fixture tests run the KeyBindingMenus
 * functions on a newly built bar with a store from StoreTest, and mostly read the outcome off the
 * QActions themselves. The built-in shortcuts that clearing gives back are captured outside the
 * fixture, so they are reset before and after each test. The last test needs no menus: it converts
 * between stored shortcuts, QKeySequence and display text.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "UiTestSupport.h"
#include "tools/StoreTestSupport.h"
#include "tools/ui/KeyBindingMenus.h"

namespace tavrin::tools::ui {
namespace {

namespace KM = KeyModifier;
using namespace KeyBindingMenus;

// A menu bar in the shape of the application's: File with Open Recent,
// Window with the hidden twin tab commands, View with a nested submenu.
class KeyBindingMenusTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        tavrin::test::uiApplication();
        resetCapturedShortcuts();
        window = std::make_unique<QMainWindow>();
        bar = window->menuBar();
        QMenu* file = bar->addMenu("&File");
        save = add(file, "&Save", "saveDocument:", QKeySequence("Ctrl+S"));
        QMenu* recent = file->addMenu("Open &Recent");
        add(recent, "a.log", "openRecent:", {});
        add(recent, "Clear Menu", kClearRecentDocumentsAction, {});
        file->addSeparator();
        quickOpen = add(file, "Quick Open\u2026", "showQuickOpen:", QKeySequence("Ctrl+Shift+O"));
        // Its empty object name keeps it out of the command list, although it has a title and a
        // shortcut.
        add(file, "No Action", "", QKeySequence("Ctrl+N"));
        QMenu* windowMenu = bar->addMenu("Window");
        nextTab = add(windowMenu, "Show Next Tab", "showNextTab:", QKeySequence("Ctrl+Tab"));
        nextTabTwin =
            add(windowMenu, "Show Next Tab", "showNextTab:", QKeySequence("Ctrl+Shift+]"));
        // Hidden commands still count: the twin is listed and takes overrides. Its menu and title
        // match the visible command's, so both share one identifier.
        nextTabTwin->setVisible(false);
        QMenu* view = bar->addMenu("View");
        QMenu* folding = view->addMenu("Folding");
        foldAll = add(folding, "Fold All", "foldAllRegions:", QKeySequence("Ctrl+Alt+Shift+["));
        copyLine = add(view, "Copy Line", "textCopyLine:", {});
    }
    void TearDown() override {
        resetCapturedShortcuts();
        // The window owns the bar, the menus and through them the actions, so the raw pointers
        // below dangle from here on.
        window.reset();
        StoreTest::TearDown();
    }
    // The ampersand in a title marks the mnemonic and does not reach the identifier: "&Save"
    // becomes "File ▸ Save".
    QAction* add(QMenu* menu, const QString& title, const char* name, const QKeySequence& key) {
        QAction* action = menu->addAction(title);
        action->setObjectName(name);
        action->setShortcut(key);
        return action;
    }

    std::unique_ptr<QMainWindow> window;
    QMenuBar* bar = nullptr;
    QAction *save, *quickOpen, *nextTab, *nextTabTwin, *foldAll, *copyLine;
};

TEST_F(KeyBindingMenusTest, CommandsWalkEveryMenuButRecents) {
    std::vector<std::string> ids;
    for (const auto& command : commands(bar)) ids.push_back(command.identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "File \u25B8 Save", "File \u25B8 Quick Open\u2026",
                       "Window \u25B8 Show Next Tab", "Window \u25B8 Show Next Tab",
                       "View \u25B8 Folding \u25B8 Fold All", "View \u25B8 Copy Line"}));
}

TEST_F(KeyBindingMenusTest, OverridesApplyAtOnceAndAfterRelaunchAndClearRestores) {
    applyOverrides(bar);  // no overrides: every shortcut stays, twins included
    EXPECT_EQ(nextTab->shortcut(), QKeySequence("Ctrl+Tab"));
    EXPECT_EQ(nextTabTwin->shortcut(), QKeySequence("Ctrl+Shift+]"));
    EXPECT_EQ(save->shortcut(), QKeySequence("Ctrl+S"));

    setOverride(bar, "L", KM::control | KM::alt, "View \u25B8 Copy Line");
    EXPECT_EQ(copyLine->shortcut(), QKeySequence("Ctrl+Alt+L"));
    EXPECT_EQ(displayText(effectiveShortcut({"View \u25B8 Copy Line", copyLine})), "Ctrl+Alt+L");

    // One identifier, two commands: the override applies to both.
    setOverride(bar, "N", KM::alt, "Window \u25B8 Show Next Tab");
    EXPECT_EQ(nextTab->shortcut(), QKeySequence("Alt+N"));
    EXPECT_EQ(nextTabTwin->shortcut(), QKeySequence("Alt+N"));
    // Cleared: each gets its own built-in shortcut back.
    setOverride(bar, std::nullopt, 0, "Window \u25B8 Show Next Tab");
    EXPECT_EQ(nextTab->shortcut(), QKeySequence("Ctrl+Tab"));
    EXPECT_EQ(nextTabTwin->shortcut(), QKeySequence("Ctrl+Shift+]"));

    // A new process: the actions come back with their built-in shortcuts and
    // the stored override is applied again.
    copyLine->setShortcut({});
    // The shortcut was emptied first because this QAction lives on: captured with Ctrl+Alt+L still
    // on it, that key would pass for built in and the last check would fail.
    resetCapturedShortcuts();
    relaunch();
    applyOverrides(bar);
    EXPECT_EQ(copyLine->shortcut(), QKeySequence("Ctrl+Alt+L"));
    setOverride(bar, std::nullopt, 0, "View \u25B8 Copy Line");
    EXPECT_TRUE(copyLine->shortcut().isEmpty());  // it had none built in
}

TEST_F(KeyBindingMenusTest, ReassignLeavesTheOtherCommandWithoutAShortcut) {
    applyOverrides(bar);
    // The lower-case "o" still finds the built-in Ctrl+Shift+O. The last argument names the
    // command that wants the key and is left out of the search, so Quick Open asking for its own
    // key meets no conflict.
    EXPECT_EQ(conflict(bar, "o", KM::control | KM::shift, "View \u25B8 Copy Line"),
              "File \u25B8 Quick Open\u2026");
    EXPECT_FALSE(conflict(bar, "o", KM::control | KM::shift, "File \u25B8 Quick Open\u2026"));
    // Reassign: the other command gets an empty override, this one the key.
    setOverride(bar, "", 0, "File \u25B8 Quick Open\u2026");
    setOverride(bar, "O", KM::control | KM::shift, "View \u25B8 Copy Line");
    EXPECT_TRUE(quickOpen->shortcut().isEmpty());
    EXPECT_EQ(displayText(effectiveShortcut({"File \u25B8 Quick Open\u2026", quickOpen})),
              "\u2014");
    EXPECT_EQ(copyLine->shortcut(), QKeySequence("Ctrl+Shift+O"));
    // An empty key is an override meaning no shortcut, while nullopt removes the override. Quick
    // Open gets its key back though Copy Line was just given the same one: setOverride does not
    // refuse a duplicate.
    setOverride(bar, std::nullopt, 0, "File \u25B8 Quick Open\u2026");
    EXPECT_EQ(quickOpen->shortcut(), QKeySequence("Ctrl+Shift+O"));
}

TEST(KeyBindingConversions, RoundTripThroughQt) {
    tavrin::test::uiApplication();
    const std::vector<std::pair<KeyBindingOverride, QString>> cases = {
        {{"O", KM::control | KM::shift}, "Ctrl+Shift+O"},
        {{"Esc", KM::alt}, "Alt+Esc"},
        {{"Left", KM::control | KM::alt | KM::shift}, "Ctrl+Alt+Shift+Left"},
        {{"/", KM::alt}, "Alt+/"},
        {{"F7", 0}, "F7"},
        {{"Tab", KM::meta}, "Meta+Tab"},
    };
    for (const auto& [shortcut, text] : cases) {
        const QKeySequence sequence = toKeySequence(shortcut);
        // PortableText does not depend on the platform, so it can be compared with a literal.
        // NativeText may differ, so both display functions are held against Qt's own output.
        EXPECT_EQ(sequence.toString(QKeySequence::PortableText), text);
        EXPECT_EQ(fromKeySequence(sequence), shortcut) << text.toStdString();
        EXPECT_EQ(displayText(shortcut), sequence.toString(QKeySequence::NativeText));
        EXPECT_EQ(QString::fromStdString(
                      KeyBindingStore::displayString(shortcut.key, shortcut.modifiers)),
                  sequence.toString(QKeySequence::NativeText));
    }
    EXPECT_EQ(displayText(std::nullopt), "\u2014");
    // A modifier without a key is no shortcut, so the dash is shown and not "Ctrl+".
    EXPECT_EQ(displayText(KeyBindingOverride{"", KM::control}), "\u2014");
}

}  // namespace
}  // namespace tavrin::tools::ui
