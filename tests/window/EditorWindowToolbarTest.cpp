// The editor window's toolbar: the items a window starts with, the display
// mode reaching the pills, the saved item set, Find toggling the find bar,
// and commands the window leaves to the application.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include "WindowTestSupport.h"
#include "document/UntitledDocuments.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "platform/UserDefaults.h"
#include "render/ui/ThemedButtons.h"
#include "window/EditorWindowTesting.h"
#include "window/WindowFind.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"
#include "window/WindowToolbar.h"
#include "window/WindowToolbarController.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using render::ToolbarPillButton;
using render::ToolbarPillGroup;
using window::EditorWindowController;

// Drives a real editor window and reads its toolbar from two sides: the controller's item list,
// and the widgets and actions on the bar. The static helpers reduce both to plain strings or typed
// pointers, so a test can compare them with a literal list. The chosen items and display mode are
// stored under one key in the standard user defaults, and a window picks them up when it opens.
// The order of storing, changing and opening within a test therefore matters.
class EditorWindowToolbarTest : public WindowTest {
protected:
    // Returns null both when the item is absent and when its view is some other widget. In the
    // text-only mode the same item is a QToolButton, so a non-null result also shows that the
    // toolbar is built from pills.
    static ToolbarPillGroup* group(EditorWindowController& window) {
        const auto* item = window.toolbar().toolbarItem(window::kToolbarActions);
        return item ? qobject_cast<ToolbarPillGroup*>(item->view.data()) : nullptr;
    }
    static std::vector<std::string> pillTitles(ToolbarPillGroup& group) {
        std::vector<std::string> titles;
        for (auto* pill : group.pillButtons()) titles.push_back(pill->labelText().toStdString());
        return titles;
    }
    // Null has the same two meanings as in group(): no such item, or a view that is not a pill.
    // Tests that dereference the result directly rely on having put the item in the toolbar first.
    static ToolbarPillButton* pill(EditorWindowController& window, const std::string& id) {
        const auto* item = window.toolbar().toolbarItem(id);
        return item ? qobject_cast<ToolbarPillButton*>(item->view.data()) : nullptr;
    }
    // The identifiers in the order the toolbar shows them, read from the bar.
    static std::vector<std::string> shownIdentifiers(EditorWindowController& window) {
        std::vector<std::string> shown;
        for (QAction* action : window.toolbar().bar()->actions()) {
            // The overflow button sits on the bar as an action of its own but is not an item.
            // Leaving it out makes the list directly comparable with toolbarItemIdentifiers().
            if (action->objectName() == "toolbarOverflow") continue;
            shown.push_back(action->objectName().toStdString());
        }
        return shown;
    }
    static std::string numberedLines(int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }
    // Writes past the toolbar, straight into the settings, so a test can plant values the toolbar
    // would not produce itself, such as an unknown identifier or a bare string. To affect a window
    // it has to run before that window opens.
    static void storeConfiguration(const nlohmann::json& value) {
        platform::UserDefaults::standard().setJson(window::kToolbarIdentifier, value);
    }
    // Resizes the window and lets Qt lay it out.
    static void resizeWindow(EditorWindowController& window, int width) {
        window.window()->resize(width, 500);
        // Two passes, so that events posted while the first one handles the resize get their turn
        // before a test reads any geometry.
        QApplication::processEvents();
        QApplication::processEvents();
    }
    // Opens the overflow menu (filled as it shows) and lists its entries.
    static QMenu& openOverflowMenu(EditorWindowController& window) {
        // This is the toolbar's own menu object, not a copy, so a reference kept from one opening
        // still works after the next. popup() returns at once, unlike exec(), which lets the test
        // go on to read and trigger the entries. The caller closes the menu.
        QMenu& menu = *window.toolbar().toolbarOverflowMenu();
        menu.popup(window.toolbar().toolbarOverflowButton()->mapToGlobal(QPoint(0, 0)));
        return menu;
    }
    // A separator has no text and appears here as an empty string, which keeps its position in the
    // list.
    static std::vector<std::string> texts(const QList<QAction*>& actions) {
        std::vector<std::string> result;
        for (QAction* action : actions) result.push_back(action->text().toStdString());
        return result;
    }
    // The Qt toolbar's own extension button (it would expand the bar).
    static QWidget* qtExtension(EditorWindowController& window) {
        for (auto* child : window.toolbar().bar()->findChildren<QToolButton*>()) {
            // QToolBarExtension is a private Qt class that cannot be named in a cast, so it is
            // recognised by its meta-object's class name.
            if (QByteArrayView(child->metaObject()->className()) == "QToolBarExtension") {
                return child;
            }
        }
        return nullptr;
    }
};

// Each case opens a window of its own over the same fifty lines, so only the open mode differs.
// Nothing is stored beforehand, which makes the expected lists the defaults for that mode.
TEST_F(EditorWindowToolbarTest, ANewWindowStartsWithTheActionsGroupAndFollowInTailMode) {
    const std::string log = numberedLines(0, 50);
    struct Case {
        const char* name;
        LargeFileOpenMode mode;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases{
        {"whole.log", LargeFileOpenMode::wholeFileVirtual(), {"flexibleSpace", "tavrin.actions"}},
        {"slice.log",
         LargeFileOpenMode::windowedSlice(0, 200),
         {"flexibleSpace", "tavrin.actions"}},
        {"tail.log",
         LargeFileOpenMode::tail(1'000'000),
         {"flexibleSpace", "tavrin.actions", "tavrin.follow"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& window = open(c.name, log, c.mode);
        ASSERT_NE(window.toolbar().bar(), nullptr);
        EXPECT_EQ(window.toolbar().bar()->objectName(), "TavrinEditorToolbar.v4");
        EXPECT_EQ(window.toolbar().toolbarItemIdentifiers(), c.items);
        // The previous line checks what the controller believes, this one what the bar holds. The
        // two can drift apart if an item is recorded but its action is not added, or is added in
        // another position.
        EXPECT_EQ(shownIdentifiers(window), c.items);
        ASSERT_NE(group(window), nullptr);
        EXPECT_EQ(pillTitles(*group(window)),
                  (std::vector<std::string>{"Find", "Filter Lines", "CSV Grid"}));
        EXPECT_EQ(window.toolbar().toolbarItem(window::kToolbarActions)->label, "Actions");
        EXPECT_FALSE(window.toolbar().toolbarShowsTitles());
        // Only the tail case enters this branch. For the other two, the comparison of identifiers
        // above is what proves that Follow is absent.
        if (const auto* follow = window.toolbar().toolbarItem(window::kToolbarFollow)) {
            // The Follow item is the window's own button, following from the start.
            EXPECT_EQ(follow->view.data(), window.liveFiles().followToggleButton());
            EXPECT_TRUE(window.liveFiles().followToggleButton()->isVisible());
            EXPECT_EQ(window.liveFiles().followToggleButton()->text(), "Following");
        }
    }
}

// The window's own buttons follow its commands from the window's first
// moment, before anything refreshes it.
TEST_F(EditorWindowToolbarTest, TheWindowsOwnButtonsAreEnabledFromTheStart) {
    auto document = document::UntitledDocuments::make();
    ASSERT_TRUE(document.has_value());
    // The controller is built directly here and not through open(), and the test runs no event
    // loop before looking at the pills. Their enabled state must therefore already be right when
    // the constructor returns. The vector owns the window.
    controllers.push_back(std::make_unique<EditorWindowController>(*document));
    auto& window = *controllers.back();
    ASSERT_NE(group(window), nullptr);
    const auto& pills = group(window)->pillButtons();
    // Without this size check an empty group would pass the loop below without testing anything.
    ASSERT_EQ(pills.size(), 3u);
    for (const auto* pill : pills)
        EXPECT_TRUE(pill->isEnabled()) << pill->labelText().toStdString();
}

TEST_F(EditorWindowToolbarTest, TheDisplayModeRestylesThePillsAndBlanksTheirLabels) {
    auto& window = open("mode.txt", "text\n");
    // The pointer is used again after switching to titles and back to icons, so the group has to
    // survive both changes as the same widget. Switching to or from the text-only mode is
    // different, because there the views are replaced.
    auto* actions = group(window);
    ASSERT_NE(actions, nullptr);

    window.toolbar().setToolbarDisplayMode(window::ToolbarDisplayMode::iconAndLabel);
    loop().runPending();
    for (auto* p : actions->pillButtons()) {
        EXPECT_TRUE(p->showsTitle());
        EXPECT_GT(p->width(), ToolbarPillButton::kRestWidth) << p->labelText().toStdString();
    }
    // With the title drawn inside the pill, the item's own label is empty, so the name does not
    // appear twice. In icon-only mode it returns, as checked below for both the group and the
    // single pill.
    EXPECT_EQ(window.toolbar().toolbarItem(window::kToolbarActions)->label, "");

    // A pill added while titles show arrives with its title inside it.
    window.toolbar().insertToolbarItem("tavrin.save", 0);
    ASSERT_NE(pill(window, "tavrin.save"), nullptr);
    EXPECT_TRUE(pill(window, "tavrin.save")->showsTitle());
    EXPECT_EQ(window.toolbar().toolbarItem("tavrin.save")->label, "");
    // Index 0 means in front of everything, including the flexible space, so the existing items
    // move one place along and keep their order.
    EXPECT_EQ(shownIdentifiers(window),
              (std::vector<std::string>{"tavrin.save", "flexibleSpace", "tavrin.actions"}));

    window.toolbar().setToolbarDisplayMode(window::ToolbarDisplayMode::iconOnly);
    loop().runPending();
    for (auto* p : actions->pillButtons()) {
        EXPECT_FALSE(p->showsTitle());
        EXPECT_EQ(p->width(), ToolbarPillButton::kRestWidth);
    }
    EXPECT_EQ(window.toolbar().toolbarItem(window::kToolbarActions)->label, "Actions");
    EXPECT_EQ(window.toolbar().toolbarItem("tavrin.save")->label, "Save");

    // The mode is saved: the next window starts with it.
    window.toolbar().setToolbarDisplayMode(window::ToolbarDisplayMode::iconAndLabel);
    // The first window stays open, so the second can only have learned the mode from the saved
    // configuration.
    auto& next = open("next.txt", "text\n");
    EXPECT_TRUE(next.toolbar().toolbarShowsTitles());
    EXPECT_TRUE(group(next)->pillButtons().front()->showsTitle());
}

// Follows one saved configuration through its life: planted by hand, replaced from a window, read
// by another window, dropped by restoring the defaults, and finally malformed.
TEST_F(EditorWindowToolbarTest, TheSavedItemSetPersistsAndSkipsUnknownIdentifiers) {
    const std::string log = numberedLines(0, 20);
    // An older configuration naming an item that no longer exists.
    storeConfiguration(nlohmann::json::parse(
        R"({"items": ["tavrin.save", "tavrin.retired", "space", "tavrin.find"],
            "displayMode": "iconOnly"})"));
    auto& window = open("a.log", log);
    // Only the unknown identifier is dropped. The rest keep their order, and one bad entry does
    // not cause a fall back to the defaults.
    EXPECT_EQ(window.toolbar().toolbarItemIdentifiers(),
              (std::vector<std::string>{"tavrin.save", "space", "tavrin.find"}));
    EXPECT_EQ(shownIdentifiers(window), window.toolbar().toolbarItemIdentifiers());

    window.toolbar().setToolbarItemIdentifiers(
        {"tavrin.wordwrap", "tavrin.actions", "tavrin.follow"});
    // No Follow button outside tail mode: that item is left out here...
    EXPECT_EQ(window.toolbar().toolbarItemIdentifiers(),
              (std::vector<std::string>{"tavrin.wordwrap", "tavrin.actions"}));
    // ...and shown by a tail window, which takes the saved set too.
    auto& tail = open("t.log", log, LargeFileOpenMode::tail(1'000'000));
    // All three items come back although the window that saved them could show only two. What is
    // stored is the requested list, not the list filtered for the window that made the change.
    EXPECT_EQ(tail.toolbar().toolbarItemIdentifiers(),
              (std::vector<std::string>{"tavrin.wordwrap", "tavrin.actions", "tavrin.follow"}));

    // Restoring the defaults drops the saved set: each window gets its own.
    tail.toolbar().restoreDefaultToolbarItems();
    EXPECT_EQ(tail.toolbar().toolbarItemIdentifiers(),
              (std::vector<std::string>{"flexibleSpace", "tavrin.actions", "tavrin.follow"}));
    EXPECT_EQ(open("b.log", log).toolbar().toolbarItemIdentifiers(),
              (std::vector<std::string>{"flexibleSpace", "tavrin.actions"}));

    // The Follow button survives leaving the toolbar and comes back with it.
    tail.toolbar().setToolbarItemIdentifiers({"tavrin.find"});
    // At this point no toolbar item shows the button, yet it must still exist. If removing the
    // item destroyed the widget, the next call would have nothing to put back.
    ASSERT_NE(tail.liveFiles().followToggleButton(), nullptr);
    tail.toolbar().setToolbarItemIdentifiers({"tavrin.follow", "tavrin.find"});
    EXPECT_EQ(tail.toolbar().toolbarItem(window::kToolbarFollow)->view.data(),
              tail.liveFiles().followToggleButton());
    EXPECT_EQ(shownIdentifiers(tail), (std::vector<std::string>{"tavrin.follow", "tavrin.find"}));

    // A configuration that is not a record is no configuration.
    storeConfiguration(nlohmann::json("flexibleSpace"));
    EXPECT_EQ(window::storedToolbarConfiguration(), window::ToolbarConfiguration{});
}

// Uses one pill for a full round trip: the first click opens the bar ready for typing, a search
// runs, and the second click closes the bar and drops the results.
TEST_F(EditorWindowToolbarTest, FindShowsTheBarThenHidesItAndClearsTheSearch) {
    auto& window = open("find.log", "alpha beta\nbeta gamma\n");
    auto* find = group(window)->pillButtons().front();
    ASSERT_EQ(find->labelText(), "Find");
    // The query and the open replace row are set while the bar is still hidden. That way the click
    // has to do visible work: show the bar, close the replace row, and select the old query so
    // that typing replaces it.
    window.find().findBar()->queryField()->setText("beta");
    window.find().findBar()->setReplaceVisible(true);
    ASSERT_TRUE(window.find().findBar()->isHidden());

    find->click();
    EXPECT_FALSE(window.find().findBar()->isHidden());
    EXPECT_FALSE(window.find().findBar()->isReplaceVisible());
    // focusWidget() names the child that holds the focus within its window even if the window
    // itself is not active, so the check does not depend on the desktop giving the test window
    // focus.
    EXPECT_EQ(window.window()->focusWidget(),
              static_cast<QWidget*>(window.find().findBar()->queryField()));
    EXPECT_EQ(window.find().findBar()->queryField()->selectedText(), "beta");
    QTest::keyClicks(window.find().findBar()->queryField(), "beta");  // over the selected query
    // The search waits for a pause in typing. The test loop's clock is moved on by exactly that
    // delay, and the next line then runs the loop until the search has finished.
    loop().advance(findui::FindController::kDebounceSeconds);
    ASSERT_TRUE(loop().runUntil([&] { return !window.find().findController().isSearching; }));
    // The text is "alpha beta" and "beta gamma", so "beta" matches once in each line.
    EXPECT_EQ(window.find().findController().matchVector().size(), 2u);

    find->click();
    EXPECT_TRUE(window.find().findBar()->isHidden());
    EXPECT_TRUE(window.find().findController().matchVector().empty());
    EXPECT_EQ(window.window()->focusWidget(), window.editorView().widget());
}

TEST_F(EditorWindowToolbarTest, CommandsTheWindowDoesNotAnswerGoThroughTheHook) {
    auto& window = open("hook.txt", "text\n");
    // The first two commands need an answer from the application, while Word Wrap is handled by
    // the window. The three pills together show both routes side by side.
    window.toolbar().setToolbarItemIdentifiers({"tavrin.goto", "tavrin.jobs", "tavrin.wordwrap"});
    // Nobody to answer them: disabled, and a click does nothing.
    EXPECT_FALSE(pill(window, "tavrin.goto")->isEnabled());
    EXPECT_FALSE(pill(window, "tavrin.jobs")->isEnabled());
    EXPECT_TRUE(pill(window, "tavrin.wordwrap")->isEnabled());

    std::vector<std::pair<std::string, bool>> calls;
    // The hook serves two purposes. With perform false it is only asked whether the command is
    // available, and with perform true it is to run it. Only the second kind is recorded, so
    // availability checks do not disturb the expected list.
    host->onToolbarCommand = [&](EditorWindowController& target, const std::string& action,
                                 bool perform) {
        EXPECT_EQ(&target, &window);
        if (perform) calls.emplace_back(action, perform);
        return action == "goToLine";
    };
    // The pills were last checked when there was no hook, so they are validated again before their
    // state is read.
    window.toolbar().validateToolbarItems();
    EXPECT_TRUE(pill(window, "tavrin.goto")->isEnabled());
    EXPECT_FALSE(pill(window, "tavrin.jobs")->isEnabled());
    pill(window, "tavrin.goto")->click();
    // Word Wrap is the window's own.
    pill(window, "tavrin.wordwrap")->click();
    EXPECT_TRUE(window.wordWrapEnabled);
    // A disabled pill's command is checked again before it runs.
    window.toolbar().performToolbarAction("toolbarJobs");
    // One entry is left for three attempts. Go To reached the hook, Word Wrap was handled in the
    // window, and the jobs command was refused by the availability check before any call with
    // perform set.
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"goToLine", true}}));
}

TEST_F(EditorWindowToolbarTest, ItemsThatDoNotFitAreReachedThroughTheOverflowMenu) {
    auto& window = open("narrow.log", numberedLines(0, 20));
    std::vector<std::string> chained;
    // Answers yes to everything, so no entry that depends on the application is disabled, and
    // triggering it reaches the recorder.
    host->onToolbarCommand = [&](EditorWindowController&, const std::string& action, bool perform) {
        if (perform) chained.push_back(action);
        return true;
    };
    std::vector<std::string> handled;
    window.testing().setHandlerProbe(
        [&](const std::string& handler) { handled.push_back(handler); });
    // More than a narrow window holds; the items the test triggers come last.
    const std::vector<std::string> items{
        "tavrin.find",      "tavrin.filter",      "tavrin.csv",
        "tavrin.markers",   "tavrin.compare",     "space",
        "tavrin.jobs",      "tavrin.quickopen",   "tavrin.palette",
        "tavrin.clipboard", "tavrin.findinfiles", "tavrin.bookmark",
        "tavrin.save",      "tavrin.wordwrap",    "tavrin.actions",
        "tavrin.goto",      "tavrin.split"};
    window.toolbar().setToolbarItemIdentifiers(items);
    // Wide enough for the whole list, which gives a starting point with an empty overflow before
    // the window is narrowed.
    resizeWindow(window, 2000);
    ASSERT_NE(window.toolbar().toolbarOverflowButton(), nullptr);
    EXPECT_TRUE(window.toolbar().toolbarOverflowIdentifiers().empty());
    EXPECT_FALSE(window.toolbar().toolbarOverflowButton()->isVisible());

    struct Mode {
        const char* name;
        window::ToolbarDisplayMode mode;
    };
    // The three modes give the items different widths, so the split between bar and menu has to be
    // worked out anew in each one.
    for (const auto& [name, mode] : {Mode{"icons", window::ToolbarDisplayMode::iconOnly},
                                     Mode{"titles", window::ToolbarDisplayMode::iconAndLabel},
                                     Mode{"text", window::ToolbarDisplayMode::labelOnly}}) {
        SCOPED_TRACE(name);
        window.toolbar().setToolbarDisplayMode(mode);
        loop().runPending();
        resizeWindow(window, 300);

        // The items that fit stay in order; the rest, from the first that
        // does not fit, move to the overflow menu.
        const auto hidden = window.toolbar().toolbarOverflowIdentifiers();
        // Five is the number of items at the end of the list that are triggered below: save,
        // wordwrap, actions, goto and split. With at least five hidden, each of them is sure to be
        // in the menu. The upper bound requires at least one item to stay on the bar.
        ASSERT_GE(hidden.size(), 5u);
        ASSERT_LT(hidden.size(), items.size());
        // Comparing both lists from the back proves that the hidden items are exactly the tail of
        // the full list. With five hidden they must be save, wordwrap, actions, goto, split, in
        // that order.
        EXPECT_TRUE(std::equal(hidden.rbegin(), hidden.rend(), items.rbegin()));
        EXPECT_TRUE(window.toolbar().toolbarOverflowButton()->isVisible());
        // Qt's button must exist but stay invisible, otherwise the bar would offer two ways to
        // reach the same items.
        ASSERT_NE(qtExtension(window), nullptr);
        EXPECT_FALSE(qtExtension(window)->isVisible());
        // geometry() is relative to the button's parent. Adding the parent's position brings it
        // into the bar's coordinates, where it can be compared with the item views.
        const QRect overflow = window.toolbar().toolbarOverflowButton()->geometry().translated(
            window.toolbar().toolbarOverflowButton()->parentWidget()->pos());
        EXPECT_LE(overflow.right(), window.toolbar().bar()->rect().right());
        for (const auto& item : window.toolbar().toolbarItems()) {
            const bool shown = std::ranges::find(hidden, item.identifier) == hidden.end();
            EXPECT_EQ(item.view->isVisible(), shown) << item.identifier;
            if (shown) {
                // QRect::right() is the last column inside the rectangle, so a strict comparison
                // means the item and the overflow button do not share a column.
                EXPECT_LT(item.view->geometry().right(), overflow.left()) << item.identifier;
            }
        }

        // Each hidden item is there in its menu form (spaces have none) and
        // sends its command.
        QMenu& menu = openOverflowMenu(window);
        std::vector<std::string> expected;
        for (const auto& id : hidden) {
            if (id != "space") expected.push_back(window.toolbar().toolbarItem(id)->menuTitle);
        }
        ASSERT_EQ(texts(menu.actions()), expected);
        // The cast gives both return statements the type QAction*, which the deduced return type
        // needs. Callers dereference the result at once, relying on the comparison of the whole
        // menu just above.
        auto entry = [&menu](const char* text) {
            for (QAction* action : menu.actions()) {
                if (action->text() == text) return action;
            }
            return static_cast<QAction*>(nullptr);
        };
        ASSERT_NE(entry("Actions")->menu(), nullptr);
        EXPECT_EQ(texts(entry("Actions")->menu()->actions()),
                  (std::vector<std::string>{"Find", "Filter Lines", "CSV Grid"}));
        // Both recorders outlive the loop, so entries from the previous mode have to be cleared or
        // they would satisfy the checks for this one.
        handled.clear();
        chained.clear();
        // The setting flips once per mode and is not reset in between, so the test compares with
        // the value before the click instead of expecting a fixed one. The find bar below is
        // treated the same way.
        const bool wrapped = window.wordWrapEnabled;
        entry("Word Wrap")->trigger();
        EXPECT_NE(window.wordWrapEnabled, wrapped);
        entry("Go To")->trigger();
        entry("Split")->trigger();
        // Word Wrap was triggered before this and is absent, because the window handled it without
        // going to the application.
        EXPECT_EQ(chained, (std::vector<std::string>{"goToLine", "toggleSplitView"}));
        const bool findShown = !window.find().findBar()->isHidden();
        entry("Actions")->menu()->actions()[0]->trigger();
        EXPECT_NE(!window.find().findBar()->isHidden(), findShown);
        entry("Save")->trigger();
        // The probe sees commands by handler name wherever they end up: those the window runs
        // itself and those passed on, such as goToLine. It therefore covers all five entries
        // triggered above.
        for (const char* action :
             {"toggleWordWrap", "goToLine", "toolbarFind", "toggleSplitView", "saveDocument"}) {
            EXPECT_NE(std::ranges::find(handled, action), handled.end()) << action;
        }
        menu.close();
    }

    // Wide again: everything is back on the bar and the overflow is gone.
    window.toolbar().setToolbarDisplayMode(window::ToolbarDisplayMode::iconOnly);
    loop().runPending();
    resizeWindow(window, 2000);
    EXPECT_TRUE(window.toolbar().toolbarOverflowIdentifiers().empty());
    EXPECT_FALSE(window.toolbar().toolbarOverflowButton()->isVisible());
    for (const auto& item : window.toolbar().toolbarItems()) EXPECT_TRUE(item.view->isVisible());
}

TEST_F(EditorWindowToolbarTest, FollowInTheOverflowMenuTogglesFollowing) {
    auto& window = open("tail.log", numberedLines(0, 50), LargeFileOpenMode::tail(1'000'000));
    ASSERT_NE(window.liveFiles().followToggleButton(), nullptr);
    ASSERT_TRUE(window.liveFiles().followToggleButton()->isChecked());
    // Starts from every allowed item and moves Follow to the very end. Since the overflow takes
    // the tail of the list, Follow is then the last entry in a narrow window.
    std::vector<std::string> items = window::toolbarAllowedItemIdentifiers();
    std::erase(items, std::string(window::kToolbarFollow));
    items.push_back(window::kToolbarFollow);
    window.toolbar().setToolbarItemIdentifiers(items);
    resizeWindow(window, 300);
    ASSERT_FALSE(window.toolbar().toolbarOverflowIdentifiers().empty());
    EXPECT_EQ(window.toolbar().toolbarOverflowIdentifiers().back(), window::kToolbarFollow);
    QMenu& menu = openOverflowMenu(window);
    QAction* follow = menu.actions().back();
    ASSERT_EQ(follow->text(), "Follow");
    EXPECT_TRUE(follow->isChecked());
    follow->trigger();
    EXPECT_FALSE(window.liveFiles().followToggleButton()->isChecked());
    menu.close();
    // The menu is filled again as it opens. The check below therefore takes the last action afresh
    // instead of using the earlier follow pointer, which may belong to the previous filling.
    openOverflowMenu(window);
    EXPECT_FALSE(menu.actions().back()->isChecked());
    menu.close();
}

TEST_F(EditorWindowToolbarTest, TheTextOnlyModeShowsEveryItemAsItsMenuForm) {
    auto& window = open("text.log", numberedLines(0, 20));
    std::vector<std::string> chained;
    host->onToolbarCommand = [&](EditorWindowController&, const std::string& action, bool perform) {
        if (perform) chained.push_back(action);
        // Only the palette command is accepted, which leaves Jobs without an answer and so
        // disabled further down.
        return action == "showCommandPalette";
    };
    window.toolbar().setToolbarItemIdentifiers({"tavrin.save", "space", "tavrin.actions",
                                                "tavrin.wordwrap", "tavrin.palette",
                                                "tavrin.jobs"});
    window.toolbar().setToolbarDisplayMode(window::ToolbarDisplayMode::labelOnly);
    loop().runPending();
    QApplication::processEvents();
    EXPECT_EQ(window.toolbar().toolbarDisplayMode(), window::ToolbarDisplayMode::labelOnly);
    // This flag stands for titles inside pills, so it is false here although the bar shows nothing
    // but text.
    EXPECT_FALSE(window.toolbar().toolbarShowsTitles());
    EXPECT_EQ(shownIdentifiers(window), window.toolbar().toolbarItemIdentifiers());

    // The text-mode counterpart of pill(): null when the item is missing or is not shown as a
    // plain tool button.
    auto textButton = [&](const std::string& id) {
        const auto* item = window.toolbar().toolbarItem(id);
        return item ? qobject_cast<QToolButton*>(item->view.data()) : nullptr;
    };
    struct Case {
        const char* identifier;
        const char* text;
    };
    for (const auto& [identifier, text] :
         {Case{"tavrin.save", "Save"}, Case{"tavrin.actions", "Actions"},
          Case{"tavrin.wordwrap", "Word Wrap"}, Case{"tavrin.palette", "Commands"}}) {
        SCOPED_TRACE(identifier);
        auto* button = textButton(identifier);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), text);
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextOnly);
        EXPECT_TRUE(button->isVisible());
        // The label carries the text in this mode, whereas icons with titles leave it blank.
        EXPECT_EQ(window.toolbar().toolbarItem(identifier)->label, text);
    }
    // The group is a button with its drop-down menu.
    ASSERT_NE(textButton("tavrin.actions")->defaultAction(), nullptr);
    QMenu* actions = textButton("tavrin.actions")->defaultAction()->menu();
    ASSERT_NE(actions, nullptr);
    // With InstantPopup a press opens the menu straight away, so the group button has no separate
    // action of its own to run.
    EXPECT_EQ(textButton("tavrin.actions")->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(texts(actions->actions()),
              (std::vector<std::string>{"Find", "Filter Lines", "CSV Grid"}));
    // A command nobody answers is a disabled button.
    ASSERT_NE(textButton("tavrin.jobs"), nullptr);
    EXPECT_EQ(textButton("tavrin.jobs")->text(), "Jobs");
    EXPECT_FALSE(textButton("tavrin.jobs")->isEnabled());
    EXPECT_TRUE(textButton("tavrin.palette")->isEnabled());

    textButton("tavrin.wordwrap")->click();
    EXPECT_TRUE(window.wordWrapEnabled);
    textButton("tavrin.palette")->click();
    // Word Wrap was clicked first but is not listed, since the window answers it without the hook.
    EXPECT_EQ(chained, std::vector<std::string>{"showCommandPalette"});
    actions->actions()[0]->trigger();
    EXPECT_FALSE(window.find().findBar()->isHidden());

    // Back to pills: the items are built as pills again.
    window.toolbar().setToolbarDisplayMode(window::ToolbarDisplayMode::iconOnly);
    loop().runPending();
    // The items are looked up again because the mode change replaced their views. Pointers taken
    // in text mode, such as actions, are not used past this point.
    EXPECT_NE(pill(window, "tavrin.save"), nullptr);
    EXPECT_NE(group(window), nullptr);
    EXPECT_EQ(window.toolbar().toolbarItem("tavrin.save")->label, "Save");
    EXPECT_EQ(shownIdentifiers(window), window.toolbar().toolbarItemIdentifiers());
}

TEST_F(EditorWindowToolbarTest, TheChosenModeAndItemsSurviveANewWindowAndANewSettingsLoad) {
    auto& window = open("first.log", numberedLines(0, 20));
    // The mode from the toolbar's context menu.
    Q_EMIT window.toolbar().bar()->customContextMenuRequested(QPoint(4, 4));
    // Emitting the signal hands nothing back, so the menu is found by its object name among the
    // window's children.
    auto* contextMenu = window.window()->findChild<QMenu*>(QStringLiteral("toolbarContextMenu"));
    ASSERT_NE(contextMenu, nullptr);
    EXPECT_EQ(texts(contextMenu->actions()),
              (std::vector<std::string>{"Icon and Text", "Icon Only", "Text Only", "",
                                        "Customize Toolbar\u2026"}));
    // Entry 1 is Icon Only, the mode of a window with nothing saved. The empty text in the list
    // above is the separator.
    EXPECT_TRUE(contextMenu->actions()[1]->isChecked());
    contextMenu->actions()[0]->trigger();
    contextMenu->close();
    loop().runPending();
    EXPECT_TRUE(window.toolbar().toolbarShowsTitles());
    EXPECT_TRUE(group(window)->pillButtons().front()->showsTitle());

    // The items and the mode from the customisation dialog.
    window.toolbar().presentToolbarCustomization();
    // The dialog is looked up while it is open, which works only because presenting it returns
    // without waiting for an answer.
    auto* dialog = window.window()->findChild<QDialog*>(QStringLiteral("ToolbarCustomization"));
    ASSERT_NE(dialog, nullptr);
    auto* list = dialog->findChild<QListWidget*>(QStringLiteral("toolbarItems"));
    auto* show = dialog->findChild<QComboBox*>(QStringLiteral("toolbarDisplayMode"));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->currentText(), "Icon and Text");
    // Sets every row explicitly, so items that were already in the toolbar are switched off as
    // well. Rows are matched by the identifier in their user data, not by the text shown.
    for (int i = 0; i < list->count(); ++i) {
        const auto id = list->item(i)->data(Qt::UserRole).toString().toStdString();
        const bool wanted = id == "tavrin.actions" || id == "tavrin.compare";
        list->item(i)->setCheckState(wanted ? Qt::Checked : Qt::Unchecked);
    }
    show->setCurrentIndex(show->findText(QStringLiteral("Text Only")));
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    loop().runPending();
    const std::vector<std::string> chosen{"tavrin.actions", "tavrin.compare"};
    EXPECT_EQ(window.toolbar().toolbarItemIdentifiers(), chosen);
    EXPECT_EQ(window.toolbar().toolbarDisplayMode(), window::ToolbarDisplayMode::labelOnly);

    // A failed ASSERT inside this lambda leaves only the lambda, not the test. The trace set by
    // each caller tells which window the failure belongs to.
    auto expectChosen = [&](EditorWindowController& next) {
        EXPECT_EQ(next.toolbar().toolbarDisplayMode(), window::ToolbarDisplayMode::labelOnly);
        EXPECT_EQ(next.toolbar().toolbarItemIdentifiers(), chosen);
        const auto* compare = next.toolbar().toolbarItem("tavrin.compare");
        ASSERT_NE(compare, nullptr);
        auto* button = qobject_cast<QToolButton*>(compare->view.data());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), "Compare");
    };
    {
        SCOPED_TRACE("next window");
        expectChosen(open("second.log", numberedLines(0, 20)));
    }
    {
        SCOPED_TRACE("next launch");
        // Discards the shared settings object, so the next read cannot be served from values the
        // earlier windows left in it and must load what was stored.
        platform::UserDefaults::resetStandard();
        EXPECT_EQ(window::storedToolbarConfiguration().displayMode,
                  window::ToolbarDisplayMode::labelOnly);
        expectChosen(open("third.log", numberedLines(0, 20)));
    }
    // A mode this version does not know reads as icon only.
    storeConfiguration(nlohmann::json::parse(R"({"displayMode": "sizeSmall"})"));
    EXPECT_EQ(window::storedToolbarConfiguration().displayMode,
              window::ToolbarDisplayMode::iconOnly);
}

TEST_F(EditorWindowToolbarTest, BarsAddedLaterSitBelowTheToolbar) {
    auto& window = open("rows.txt", "text\n");
    // A second bar in the top area normally joins the row of the first one. It lands lower only if
    // the window has closed the toolbar's row with a break.
    auto* later = new QToolBar(window.window());
    window.window()->addToolBar(Qt::TopToolBarArea, later);
    later->addWidget(new QWidget());
    loop().runPending();
    QApplication::processEvents();
    // QRect::bottom() is the last row inside the rectangle. A toolbar at 0 with a height of 40 has
    // bottom 39, and a bar directly below starts at 40, which passes. One sharing the row would
    // start at 0 and fail.
    EXPECT_GE(later->geometry().top(), window.toolbar().bar()->geometry().bottom());
}

}  // namespace
}  // namespace tavrin::test
