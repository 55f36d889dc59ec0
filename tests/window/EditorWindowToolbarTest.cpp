// The editor window's toolbar: the items a window starts with, the display
// mode reaching the pills, the saved item set, Find toggling the find bar,
// and commands the window leaves to the application.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QToolBar>

#include <nlohmann/json.hpp>

#include "WindowTestSupport.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "platform/UserDefaults.h"
#include "render/ui/ThemedButtons.h"
#include "window/WindowToolbar.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using render::ToolbarPillButton;
using render::ToolbarPillGroup;
using window::EditorWindowController;

class EditorWindowToolbarTest : public WindowTest {
protected:
    void TearDown() override {
        EditorWindowController::toolbarCommandHook() = nullptr;
        WindowTest::TearDown();
    }
    static ToolbarPillGroup* group(EditorWindowController& window) {
        const auto* item = window.toolbarItem(window::kToolbarActions);
        return item ? qobject_cast<ToolbarPillGroup*>(item->view.data()) : nullptr;
    }
    static std::vector<std::string> pillTitles(ToolbarPillGroup& group) {
        std::vector<std::string> titles;
        for (auto* pill : group.pillButtons()) titles.push_back(pill->labelText().toStdString());
        return titles;
    }
    static ToolbarPillButton* pill(EditorWindowController& window, const std::string& id) {
        const auto* item = window.toolbarItem(id);
        return item ? qobject_cast<ToolbarPillButton*>(item->view.data()) : nullptr;
    }
    // The identifiers in the order the toolbar shows them, read from the bar.
    static std::vector<std::string> shownIdentifiers(EditorWindowController& window) {
        std::vector<std::string> shown;
        for (QAction* action : window.toolbar()->actions()) {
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
    static void storeConfiguration(const nlohmann::json& value) {
        platform::UserDefaults::standard().setJson(window::kToolbarIdentifier, value);
    }
};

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
        ASSERT_NE(window.toolbar(), nullptr);
        EXPECT_EQ(window.toolbar()->objectName(), "TavrinEditorToolbar.v4");
        EXPECT_EQ(window.toolbarItemIdentifiers(), c.items);
        EXPECT_EQ(shownIdentifiers(window), c.items);
        ASSERT_NE(group(window), nullptr);
        EXPECT_EQ(pillTitles(*group(window)),
                  (std::vector<std::string>{"Find", "Filter Lines", "CSV Grid"}));
        EXPECT_EQ(window.toolbarItem(window::kToolbarActions)->label, "Actions");
        EXPECT_FALSE(window.toolbarShowsTitles());
        if (const auto* follow = window.toolbarItem(window::kToolbarFollow)) {
            // The Follow item is the window's own button, following from the start.
            EXPECT_EQ(follow->view.data(), window.followToggleButton());
            EXPECT_TRUE(window.followToggleButton()->isVisible());
            EXPECT_EQ(window.followToggleButton()->text(), "Following");
        }
    }
}

TEST_F(EditorWindowToolbarTest, TheDisplayModeRestylesThePillsAndBlanksTheirLabels) {
    auto& window = open("mode.txt", "text\n");
    auto* actions = group(window);
    ASSERT_NE(actions, nullptr);

    window.setToolbarDisplayMode(window::ToolbarDisplayMode::iconAndLabel);
    loop().runPending();
    for (auto* p : actions->pillButtons()) {
        EXPECT_TRUE(p->showsTitle());
        EXPECT_GT(p->width(), ToolbarPillButton::kRestWidth) << p->labelText().toStdString();
    }
    EXPECT_EQ(window.toolbarItem(window::kToolbarActions)->label, "");

    // A pill added while titles show arrives with its title inside it.
    window.insertToolbarItem("tavrin.save", 0);
    ASSERT_NE(pill(window, "tavrin.save"), nullptr);
    EXPECT_TRUE(pill(window, "tavrin.save")->showsTitle());
    EXPECT_EQ(window.toolbarItem("tavrin.save")->label, "");
    EXPECT_EQ(shownIdentifiers(window),
              (std::vector<std::string>{"tavrin.save", "flexibleSpace", "tavrin.actions"}));

    window.setToolbarDisplayMode(window::ToolbarDisplayMode::iconOnly);
    loop().runPending();
    for (auto* p : actions->pillButtons()) {
        EXPECT_FALSE(p->showsTitle());
        EXPECT_EQ(p->width(), ToolbarPillButton::kRestWidth);
    }
    EXPECT_EQ(window.toolbarItem(window::kToolbarActions)->label, "Actions");
    EXPECT_EQ(window.toolbarItem("tavrin.save")->label, "Save");

    // The mode is saved: the next window starts with it.
    window.setToolbarDisplayMode(window::ToolbarDisplayMode::iconAndLabel);
    auto& next = open("next.txt", "text\n");
    EXPECT_TRUE(next.toolbarShowsTitles());
    EXPECT_TRUE(group(next)->pillButtons().front()->showsTitle());
}

TEST_F(EditorWindowToolbarTest, TheSavedItemSetPersistsAndSkipsUnknownIdentifiers) {
    const std::string log = numberedLines(0, 20);
    // An older configuration naming an item that no longer exists.
    storeConfiguration(nlohmann::json::parse(
        R"({"items": ["tavrin.save", "tavrin.retired", "space", "tavrin.find"],
            "displayMode": "iconOnly"})"));
    auto& window = open("a.log", log);
    EXPECT_EQ(window.toolbarItemIdentifiers(),
              (std::vector<std::string>{"tavrin.save", "space", "tavrin.find"}));
    EXPECT_EQ(shownIdentifiers(window), window.toolbarItemIdentifiers());

    window.setToolbarItemIdentifiers({"tavrin.wordwrap", "tavrin.actions", "tavrin.follow"});
    // No Follow button outside tail mode: that item is left out here...
    EXPECT_EQ(window.toolbarItemIdentifiers(),
              (std::vector<std::string>{"tavrin.wordwrap", "tavrin.actions"}));
    // ...and shown by a tail window, which takes the saved set too.
    auto& tail = open("t.log", log, LargeFileOpenMode::tail(1'000'000));
    EXPECT_EQ(tail.toolbarItemIdentifiers(),
              (std::vector<std::string>{"tavrin.wordwrap", "tavrin.actions", "tavrin.follow"}));

    // Restoring the defaults drops the saved set: each window gets its own.
    tail.restoreDefaultToolbarItems();
    EXPECT_EQ(tail.toolbarItemIdentifiers(),
              (std::vector<std::string>{"flexibleSpace", "tavrin.actions", "tavrin.follow"}));
    EXPECT_EQ(open("b.log", log).toolbarItemIdentifiers(),
              (std::vector<std::string>{"flexibleSpace", "tavrin.actions"}));

    // The Follow button survives leaving the toolbar and comes back with it.
    tail.setToolbarItemIdentifiers({"tavrin.find"});
    ASSERT_NE(tail.followToggleButton(), nullptr);
    tail.setToolbarItemIdentifiers({"tavrin.follow", "tavrin.find"});
    EXPECT_EQ(tail.toolbarItem(window::kToolbarFollow)->view.data(), tail.followToggleButton());
    EXPECT_EQ(shownIdentifiers(tail), (std::vector<std::string>{"tavrin.follow", "tavrin.find"}));

    // A configuration that is not a record is no configuration.
    storeConfiguration(nlohmann::json("flexibleSpace"));
    EXPECT_EQ(window::storedToolbarConfiguration(), window::ToolbarConfiguration{});
}

TEST_F(EditorWindowToolbarTest, FindShowsTheBarThenHidesItAndClearsTheSearch) {
    auto& window = open("find.log", "alpha beta\nbeta gamma\n");
    auto* find = group(window)->pillButtons().front();
    ASSERT_EQ(find->labelText(), "Find");
    window.findBar()->queryField()->setText("beta");
    window.findBar()->setReplaceVisible(true);
    ASSERT_TRUE(window.findBar()->isHidden());

    find->click();
    EXPECT_FALSE(window.findBar()->isHidden());
    EXPECT_FALSE(window.findBar()->isReplaceVisible());
    EXPECT_EQ(window.window()->focusWidget(),
              static_cast<QWidget*>(window.findBar()->queryField()));
    EXPECT_EQ(window.findBar()->queryField()->selectedText(), "beta");
    QTest::keyClicks(window.findBar()->queryField(), "beta");  // over the selected query
    loop().advance(findui::FindController::kDebounceSeconds);
    ASSERT_TRUE(loop().runUntil([&] { return !window.findController().isSearching; }));
    EXPECT_EQ(window.findController().matchVector().size(), 2u);

    find->click();
    EXPECT_TRUE(window.findBar()->isHidden());
    EXPECT_TRUE(window.findController().matchVector().empty());
    EXPECT_EQ(window.window()->focusWidget(), window.editorView().widget());
}

TEST_F(EditorWindowToolbarTest, CommandsTheWindowDoesNotAnswerGoThroughTheHook) {
    auto& window = open("hook.txt", "text\n");
    window.setToolbarItemIdentifiers({"tavrin.goto", "tavrin.jobs", "tavrin.wordwrap"});
    // Nobody to answer them: disabled, and a click does nothing.
    EXPECT_FALSE(pill(window, "tavrin.goto")->isEnabled());
    EXPECT_FALSE(pill(window, "tavrin.jobs")->isEnabled());
    EXPECT_TRUE(pill(window, "tavrin.wordwrap")->isEnabled());

    std::vector<std::pair<std::string, bool>> calls;
    EditorWindowController::toolbarCommandHook() = [&](EditorWindowController& target,
                                                       const std::string& action, bool perform) {
        EXPECT_EQ(&target, &window);
        if (perform) calls.emplace_back(action, perform);
        return action == "goToLine";
    };
    window.validateToolbarItems();
    EXPECT_TRUE(pill(window, "tavrin.goto")->isEnabled());
    EXPECT_FALSE(pill(window, "tavrin.jobs")->isEnabled());
    pill(window, "tavrin.goto")->click();
    // Word Wrap is the window's own.
    pill(window, "tavrin.wordwrap")->click();
    EXPECT_TRUE(window.wordWrapEnabled);
    // A disabled pill's command is checked again before it runs.
    window.performToolbarAction("toolbarJobs");
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"goToLine", true}}));
}

TEST_F(EditorWindowToolbarTest, BarsAddedLaterSitBelowTheToolbar) {
    auto& window = open("rows.txt", "text\n");
    auto* later = new QToolBar(window.window());
    window.window()->addToolBar(Qt::TopToolBarArea, later);
    later->addWidget(new QWidget());
    loop().runPending();
    QApplication::processEvents();
    EXPECT_GE(later->geometry().top(), window.toolbar()->geometry().bottom());
}

}  // namespace
}  // namespace tavrin::test
