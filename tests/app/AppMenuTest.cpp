// The menus built in code and the command router, offscreen on real windows:
// item titles, actions, tags and Linux keys, the installers' anchor
// fallbacks, tags reaching their responder, validation, keys shared by two
// items, settings commands and the panels the menus open.

#include <QDialog>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppDelegateTesting.h"
#include "app/CommandRouter.h"
#include "app/MenuInstallers.h"
#include "app/QtMainLoop.h"
#include "compare/ui/DiffWindowController.h"
#include "platform/UserDefaults.h"
#include "render/ui/ViewportRenderer.h"
#include "tools/KeyBindings.h"
#include "tools/ui/FindInFilesWindow.h"
#include "tools/ui/KeyBindingMenus.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

namespace MI = app::MenuInstallers;
using Controller = window::EditorWindowController;

// The item at "File/Open Recent" style paths, by visible title.
QAction* itemAt(QMenuBar* bar, const std::vector<std::string>& path) {
    // The walk starts from the bar's top-level titles, and each matched entry with a menu replaces
    // the list searched for the next title. A path may end on a menu itself, as {"CSV"} does, and
    // an empty path gives null.
    QList<QAction*> actions = bar->actions();
    QAction* found = nullptr;
    for (const auto& title : path) {
        // Cleared at each level, so a title missing deeper down gives null and not the parent menu
        // found one step before.
        found = nullptr;
        for (QAction* candidate : actions) {
            QString text = candidate->text();
            // Qt marks a mnemonic letter with '&' inside the text, so paths are written without
            // it. The comparison is otherwise exact: case and the "…" character count, and of two
            // equal titles the first is returned.
            text.remove(QLatin1Char('&'));
            if (text.toStdString() == title) {
                found = candidate;
                break;
            }
        }
        if (!found) return nullptr;
        if (found->menu()) actions = found->menu()->actions();
    }
    return found;
}

// Answers the delegate's alerts and information boxes in code, so that commands run to their end
// without a user. It relies on the base fixture for the delegate, the home folder and the file
// helper.
class AppMenuTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        // Replaced after the base SetUp, which has to provide the delegate first. Each alert gets
        // the answer 0 at once.
        delegate->runAlert = [](const app::AppDelegate::AlertText&) { return 0; };
        delegate->showInformation = [this](const std::string& title, const std::string& text) {
            information.emplace_back(title, text);
        };
    }
    // The result may be null, so tests that use the controller assert on it first.
    Controller* open(const std::string& name, std::string_view bytes = "a\tb\n") {
        return delegate->openDocument(file(name, bytes));
    }
    // One title and text for each information box, in the order shown; PanelsFromTheMenus reads
    // them by index.
    std::vector<std::pair<std::string, std::string>> information;
};

// Compares a sample of items with the table below, looking each up by its visible path in a real
// window's menu bar. A renamed or moved item shows up as a missing path, a changed command or key
// as a mismatch.
TEST_F(AppMenuTest, ItemsCarryTitleActionTagAndLinuxKey) {
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    QMenuBar* bar = controller->window()->menuBar();
    // Action names carry the trailing colon kept in the item's objectName. An empty key is a check
    // too: the item must have no shortcut, because an empty key sequence turns into an empty
    // string.
    const struct {
        std::vector<std::string> path;
        const char* action;
        int tag;
        const char* key;
    } cases[] = {
        {{"File", "New"}, "newDocument:", 0, "Ctrl+N"},
        {{"File", "Open\u2026"}, "openDocument:", 0, "Ctrl+O"},
        {{"File", "Quick Open\u2026"}, "showQuickOpen:", 0, "Ctrl+Shift+O"},
        {{"File", "Reopen Closed Tab"}, "reopenClosedTab:", 0, "Ctrl+Shift+T"},
        {{"File", "Reopen with Encoding", "Windows-1252"}, "reopenWithEncoding:", 9, ""},
        {{"File", "Compare With\u2026"}, "compareWithFile:", 0, ""},
        {{"File", "Quit"}, "terminate:", 0, "Ctrl+Q"},
        {{"Edit", "Cut"}, "cut:", 0, "Ctrl+X"},
        {{"Edit", "Copy"}, "copy:", 0, "Ctrl+C"},
        {{"Edit", "Paste"}, "paste:", 0, "Ctrl+V"},
        {{"Edit", "Delete"}, "delete:", 0, ""},
        {{"Edit", "Select All"}, "selectAll:", 0, "Ctrl+A"},
        {{"Edit", "Find", "Find\u2026"}, "performFindPanelAction:", 1, "Ctrl+F"},
        {{"Edit", "Find", "Find and Replace\u2026"}, "performFindPanelAction:", 12, "Ctrl+Alt+F"},
        {{"Edit", "Find", "Find Next"}, "performFindPanelAction:", 2, "Ctrl+G"},
        {{"Edit", "Find", "Find Previous"}, "performFindPanelAction:", 3, "Ctrl+Shift+G"},
        {{"Edit", "Find", "Use Selection for Find"}, "performFindPanelAction:", 7, "Ctrl+E"},
        {{"Edit", "Find", "Replace All"}, "performFindPanelAction:", 4, ""},
        {{"Edit", "Find", "Find Results"}, "performFindPanelAction:", 9, ""},
        {{"Edit", "Filter", "Filter Lines"}, "toggleFilterBar:", 0, "Ctrl+Shift+L"},
        {{"Edit", "Filter", "Extract Filtered Lines"}, "extractFilteredLines:", 0, ""},
        {{"Edit", "Find", "Advanced Find and Replace\u2026"}, "showAdvancedFindPanel:", 0, ""},
        {{"Edit", "Filter", "Filter Panel\u2026"}, "openFilterPanel:", 0, ""},
        {{"Edit", "Select Next Occurrence"}, "textSelectNextOccurrence:", 0, "Ctrl+D"},
        {{"Edit", "Expand Selection"}, "expandSelection:", 0, "Alt+Shift+Right"},
        {{"Edit", "Complete Word"}, "completeWord:", 0, "Alt+/"},
        {{"Edit", "Brackets", "Change Surrounding Pair To", "{ }"},
         "textChangeSurroundingPair:",
         2,
         ""},
        {{"Edit", "Find", "Find in Files\u2026"}, "showFindInFiles:", 0, "Ctrl+Shift+F"},
        {{"Edit", "Find", "Batch Replace\u2026"}, "batchReplace:", 0, ""},
        {{"Text", "Identifier Case", "kebab-case"}, "textConvertIdentifierCase:", 3, ""},
        {{"Text", "Lines", "Duplicate Line"}, "textDuplicateLine:", 0, "Ctrl+Shift+D"},
        {{"Text", "Lines", "Move Line Up"}, "textMoveLineUp:", 0, "Alt+Up"},
        {{"Text", "Whitespace", "Tab Width", "8 Spaces"}, "setTabWidth:", 8, ""},
        {{"Text", "Insert Date/Time", "Unix Epoch Seconds"}, "textInsertDateTime:", 5, ""},
        {{"Text", "Escapes", "Normalize Unicode", "NFKD"}, "textNormalizeUnicode:", 3, ""},
        {{"Text", "Hash", "MD5"}, "textHashSelection:", 3, ""},
        {{"Text", "Statistics\u2026"}, "textStatistics:", 0, ""},
        // The Text menu's item runs the Filter menu's command (its own item:
        // one action per name and tag).
        {{"Text", "Delete Lines Matching\u2026"}, "deleteLinesMatching:", 1, ""},
        {{"CSV", "CSV Grid"}, "toggleCSVMode:", 0, ""},
        {{"CSV", "Advanced Filter\u2026"}, "csvAdvancedFilterRows:", 0, ""},
        {{"CSV", "Freeze Columns", "Up to Selected Column"}, "csvFreezeColumns:", -1, ""},
        {{"CSV", "Freeze Columns", "First 2 Columns"}, "csvFreezeColumns:", 2, ""},
        {{"CSV", "Fill Down"}, "contextFillDown:", 0, "Ctrl+D"},
        {{"View", "Zoom In"}, "editorZoomIn:", 0, "Ctrl++"},
        {{"View", "Wrap At", "120 Columns"}, "setWordWrapColumn:", 120, ""},
        {{"View", "Word Wrap"}, "toggleWordWrap:", 0, "Ctrl+Alt+W"},
        {{"View", "Minimap"}, "toggleMinimap:", 0, ""},
        {{"View", "Split View"}, "toggleSplitView:", 0, ""},
        {{"View", "Folding", "Fold Current Region"}, "foldCurrentRegion:", 0, "Ctrl+Alt+["},
        {{"View", "Folding", "Unfold All"}, "unfoldAllFolds:", 0, "Ctrl+Alt+}"},
        {{"Window", "Show Next Tab"}, "showNextTab:", 0, "Ctrl+Tab"},
        {{"Window", "Jobs"}, "showJobsPanel:", 0, ""},
        {{"Help", "Check for Updates\u2026"}, "checkForUpdates:", 0, ""},
        {{"Help", "About Tavrin"}, "orderFrontStandardAboutPanel:", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.back());
        QAction* item = itemAt(bar, c.path);
        // Stops the test at a missing item, since the lines after it dereference the pointer; the
        // checks below let the remaining rows run on a mismatch.
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->objectName().toStdString(), c.action);
        // An item that carries no data also reads as 0 here, so a row with tag 0 does not tell the
        // two apart.
        EXPECT_EQ(item->data().toInt(), c.tag);
        // shortcut() is the first of an item's keys and toString() uses the portable form, so
        // "Ctrl++" is compared for Zoom In while its second key is counted after the loop.
        EXPECT_EQ(item->shortcut().toString().toStdString(), c.key);
    }
    // The hidden "=" Zoom In works as a second key of the visible item.
    EXPECT_EQ(delegate->action("editorZoomIn", 0)->shortcuts().size(), 2);
    // The hidden twin is a separate item under the same name with tag 1. Lookups through the
    // delegate leave out the colon that objectName has.
    EXPECT_FALSE(delegate->action("editorZoomIn", 1)->isVisible());
    // CSV ▸ order: the grid toggle first, the table commands after Sort…, the
    // filter items before Clear Row Filter.
    const auto csv = itemAt(bar, {"CSV"})->menu()->actions();
    // These positions count separators too, since a QMenu lists them among its actions. An entry
    // added near the top shifts every check below it.
    EXPECT_EQ(csv[0]->text(), "CSV Grid");
    EXPECT_EQ(csv[3]->text(), "Delete Duplicates\u2026");
    EXPECT_EQ(csv[4]->text(), "Frequency Counts");
    EXPECT_EQ(csv[5]->text(), "Filter Rows\u2026");
    EXPECT_EQ(csv[6]->text(), "Advanced Filter\u2026");
    EXPECT_EQ(csv[8]->text(), "Clear Row Filter");
}

// Runs the installers on a tiny hand-made model that lacks most of the items they position
// themselves by. They change the vector in place, so the indexes below follow its order: File 0,
// Edit 1, Text 2, CSV 3, Window 4.
TEST_F(AppMenuTest, InstallersFallBackWhenAnchorsAreMissing) {
    std::vector<app::MenuSpec> menus = {{"File", {{"New", "newDocument:"}}},
                                        {"Edit", {{"Find", "", 0, "", false, {}}}},
                                        {"Text", {{"Word Count", "textWordCount:"}}},
                                        {"CSV", {{"Sort\u2026", "csvSortDialog:"}}},
                                        {"Window", {}}};
    // File has one item here, so the place after index 1 would be 2, and the clamp makes it 1:
    // "New" stays at 0 and "Quick Open…" follows it.
    MI::installFileMenuItems(menus);
    // No "Open Recent": the items go after index 1, clamped to the menu's end.
    EXPECT_EQ(menus[0].items[1].title, "Quick Open\u2026");
    EXPECT_EQ(menus[0].items[3].title, "Workspaces");
    // The File installer also fills the Window menu, which was empty before this call.
    EXPECT_EQ(menus[4].items.size(), 5u);
    MI::installTextMenu(menus);
    // Without "Title Case", "Delete Lines Matching…" and "URL Decode" each
    // group goes to the top (index −1 + 1), the later groups before the earlier.
    EXPECT_EQ(menus[2].items[0].title, "Escapes");
    // Each group is inserted at 0 and pushes down what is already there, which is how "Lines"
    // comes to stand at 2 and "Sentence Case" at 7, below "Escapes".
    EXPECT_EQ(menus[2].items[2].title, "Lines");
    EXPECT_EQ(menus[2].items[7].title, "Sentence Case");
    // The anchor "Word Count" does exist, so this item takes its normal place right after it. Were
    // both titles missing, the comparison would be -1 with 0 and still fail.
    EXPECT_EQ(MI::indexOfItem(menus[2].items, "Statistics\u2026"),
              MI::indexOfItem(menus[2].items, "Word Count") + 1);
    MI::installCSVMenu(menus);
    // Unlike the text groups, this item has no fallback place: without its anchor it is left out,
    // and a lookup of a missing title gives -1.
    EXPECT_EQ(MI::indexOfItem(menus[3].items, "Advanced Filter\u2026"), -1);
    MI::installFindItems(menus);
    // back() needs a submenu that is not empty. The model's "Find" starts with none, so this also
    // depends on the installer having put items in it.
    EXPECT_EQ(menus[1].items[0].submenu.back().title, "Batch Replace\u2026");
    // Without a menu nothing is added.
    std::vector<app::MenuSpec> none;
    // The model has no menus at all, so an installer must cope with a failed lookup and must not
    // create the menu it was looking for.
    MI::installTextMenu(none);
    MI::installFileMenuItems(none);
    EXPECT_TRUE(none.empty());
}

// An item whose action nobody answers is disabled for good: every item of
// the menus must reach a responder.
TEST_F(AppMenuTest, EveryItemHasAResponder) {
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    auto& router = delegate->router();
    router.ensureMenus();
    std::vector<std::string> unanswered;
    // Names are gathered and compared once at the end, so a failure lists every unanswered command
    // and not just the first.
    for (QAction* action : router.actionsInMenuOrder()) {
        const std::string name = action->objectName().toStdString();
        if (!router.hasResponder(name)) unanswered.push_back(name);
    }
    // Without this check an empty menu would leave the list of unanswered names empty and the test
    // would pass for nothing.
    EXPECT_FALSE(router.actionsInMenuOrder().empty());
    EXPECT_EQ(unanswered, std::vector<std::string>{});
}

// Each action of the menu model has one owner: the application or the
// window's registry, never both and never neither; an action nobody
// registered is off and never runs.
TEST_F(AppMenuTest, EveryItemHasExactlyOneOwnerAndUnknownActionsAreOff) {
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    auto& router = delegate->router();
    std::vector<std::string> names;
    // A lambda cannot refer to itself by name, so it receives itself as the first argument to
    // recurse. Entries with an empty action add no name, yet their submenus are still walked.
    const auto collect = [&](const auto& self,
                             const std::vector<app::MenuItemSpec>& items) -> void {
        for (const auto& item : items) {
            if (!item.action.empty()) names.push_back(item.action);
            self(self, item.submenu);
        }
    };
    for (const auto& menu : router.model()) collect(collect, menu.items);
    ASSERT_FALSE(names.empty());
    std::vector<std::string> notOne;
    for (const auto& name : names) {
        // The sum is 0 for a name nobody owns, 1 for a proper one and 2 when both sides registered
        // it. The count is put in the message, as in "copy: (2)", to tell the two failures apart.
        const int owners = (router.isApplicationAction(name) ? 1 : 0) +
                           (controller->actions().contains(name) ? 1 : 0);
        if (owners != 1) notOne.push_back(name + " (" + std::to_string(owners) + ")");
    }
    EXPECT_EQ(notOne, std::vector<std::string>{});

    int ran = 0;
    // Counts what the router actually runs, so that a call which returns false but still ran
    // something is caught as well.
    router.performProbe = [&](const std::string&, int) { ++ran; };
    // Both spellings are tried because menu items carry the colon while callers of the router
    // leave it out.
    for (const char* unknown : {"noSuchAction", "noSuchAction:"}) {
        EXPECT_FALSE(router.hasResponder(unknown)) << unknown;
        EXPECT_FALSE(router.validateFor(controller, unknown)) << unknown;
        EXPECT_FALSE(router.performFor(controller, unknown)) << unknown;
        EXPECT_FALSE(router.perform(unknown)) << unknown;
        // No value means that the registry does not know the name, which differs from a state that
        // says the command is disabled.
        EXPECT_FALSE(controller->actions().validate(unknown).has_value()) << unknown;
        EXPECT_FALSE(controller->actions().perform(unknown)) << unknown;
    }
    EXPECT_EQ(ran, 0);
    // The probe holds a reference to the local counter, so it is taken off before that counter
    // goes out of scope.
    router.performProbe = nullptr;
}

// Replaces two responders with recorders to follow a tag from the item to the code that runs. One
// answers and notes what it gets, the other declines.
TEST_F(AppMenuTest, TagsReachTheResponderAndUnansweredItemsAreDisabled) {
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    auto& router = delegate->router();
    std::vector<std::pair<Controller*, int>> received;
    // The first function gives the command's state and the second runs it. The state here is
    // enabled just when a window's controller is passed in.
    router.setResponder("textConvertIdentifierCase",
                        {[](Controller* c, int) -> std::optional<app::CommandRouter::State> {
                             return app::CommandRouter::State{c != nullptr};
                         },
                         [&](Controller* c, int tag) { received.emplace_back(c, tag); }});
    // A responder that does not answer leaves its item unanswered.
    router.setResponder(
        "showSnippetsWindow",
        {[](Controller*, int) -> std::optional<app::CommandRouter::State> { return std::nullopt; },
         [](Controller*, int) { FAIL() << "an unanswered item ran"; }});
    // Asks the new responders for their state; the enabled flags checked next come from this pass.
    router.validateAll();
    EXPECT_FALSE(delegate->action("showSnippetsWindow")->isEnabled());  // nobody answers it
    // Must hold before the trigger below, because Qt ignores trigger() on a disabled action and
    // nothing would be recorded.
    EXPECT_TRUE(delegate->action("textConvertIdentifierCase", 4)->isEnabled());
    delegate->action("textConvertIdentifierCase", 4)->trigger();
    ASSERT_TRUE(router.perform("textConvertIdentifierCase", 6));
    // Tag 4 came through the menu item and tag 6 through the router by name. Neither call named a
    // window, yet both received the open one's controller.
    EXPECT_EQ(received,
              (std::vector<std::pair<Controller*, int>>{{controller, 4}, {controller, 6}}));
    // A command without an answer is refused by name too; had it run, the FAIL in its second
    // function would report it.
    EXPECT_FALSE(router.perform("showSnippetsWindow"));
}

// Ctrl+D belongs to Select Next Occurrence in Edit and to Fill Down in CSV. The key is pressed
// twice, with the first item enabled and then disabled, and each press must run exactly one of
// them.
TEST_F(AppMenuTest, OneKeyGoesToTheFirstEnabledItemInMenuOrder) {
    auto* controller = open("a.csv", "a,b\n1,2\n");
    ASSERT_NE(controller, nullptr);
    auto& router = delegate->router();
    // Captured by reference, so the responder reports whatever the flag holds at the moment it is
    // asked.
    bool selectEnabled = true;
    std::vector<std::string> ran;
    router.setResponder("textSelectNextOccurrence",
                        {[&](Controller*, int) -> std::optional<app::CommandRouter::State> {
                             return app::CommandRouter::State{selectEnabled};
                         },
                         [&](Controller*, int) { ran.push_back("select"); }});
    router.setResponder("contextFillDown",
                        {[](Controller*, int) -> std::optional<app::CommandRouter::State> {
                             return app::CommandRouter::State{true};
                         },
                         [&](Controller*, int) { ran.push_back("fill"); }});
    QWidget* pane = controller->editorView().widget();
    QTest::keyClick(pane, Qt::Key_D, Qt::ControlModifier);
    // No validateAll follows this change: the second press has to find the new state by itself, or
    // it would still be given to the disabled item.
    selectEnabled = false;
    QTest::keyClick(pane, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(ran, (std::vector<std::string>{"select", "fill"}));
    // The document saw neither key.
    EXPECT_FALSE(controller->isEdited());
}

TEST_F(AppMenuTest, ValidationOfTheApplicationItems) {
    auto& router = delegate->router();
    // Nothing has been opened yet in this test, which is the state the first checks need.
    router.validateAll();
    // No window: window commands are off, application ones on.
    EXPECT_FALSE(delegate->action("saveDocument")->isEnabled());
    EXPECT_FALSE(delegate->action("showNextTab")->isEnabled());
    EXPECT_FALSE(delegate->action("moveTabToNewWindow")->isEnabled());
    EXPECT_TRUE(delegate->action("newDocument")->isEnabled());
    EXPECT_TRUE(delegate->action("showFindInFiles")->isEnabled());
    // Tab width: the stored width, 4 when unset, clamped into 1…16.
    const struct {
        std::optional<int64_t> stored;
        int checkedTag;
    } widths[] = {{std::nullopt, 4}, {0, 4}, {2, 2}, {8, 8}, {-3, -1}, {40, -1}};
    // The row without a stored value has to come first, since later rows write the setting and
    // none removes it. A width of -3 becomes 1 and 40 becomes 16; no item in the tags tried has
    // those widths, so -1 stands for no check mark.
    for (const auto& w : widths) {
        if (w.stored) platform::UserDefaults::standard().setInteger("TavrinTabWidth", *w.stored);
        router.validateAll();
        for (int tag : {2, 3, 4, 8}) {
            EXPECT_EQ(delegate->action("setTabWidth", tag)->isChecked(), tag == w.checkedTag)
                << tag;
        }
    }
    // The last row left 40 in the settings, which the upper limit brings down to 16.
    EXPECT_EQ(app::AppDelegate::effectiveTabWidth(), 16);
    // Two tabs in a group: tab commands come on.
    open("a.log");
    // Tab switching needs a second tab, so two documents are opened before the states are asked
    // for again.
    open("b.log");
    router.validateAll();
    EXPECT_TRUE(delegate->action("showNextTab")->isEnabled());
    EXPECT_TRUE(delegate->action("moveTabToNewWindow")->isEnabled());
    EXPECT_TRUE(delegate->action("saveDocument")->isEnabled());
}

TEST_F(AppMenuTest, SettingsPersistAndReachOpenEditors) {
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    // Without a tag the command is looked up with tag 0. The widths are tags themselves, so the
    // call must be refused rather than store a width of 0.
    ASSERT_TRUE(delegate->perform("setTabWidth") == false);  // no item with tag 0
    ASSERT_TRUE(delegate->router().perform("setTabWidth", 8));
    EXPECT_EQ(platform::UserDefaults::standard().integerValue("TavrinTabWidth"), 8);
    // The editor was opened before the change, so this shows that the setting reaches it without
    // reopening the document.
    EXPECT_EQ(controller->editorView().renderer().tabWidthColumns, 8);

    // Nothing is stored yet, so this checks the default, which is on. The toggle that follows
    // therefore has to store false.
    EXPECT_TRUE(app::AppDelegate::autoCloseBracketsEnabled());
    ASSERT_TRUE(delegate->perform("toggleAutoCloseBrackets"));
    EXPECT_EQ(platform::UserDefaults::standard().boolValue("TavrinAutoCloseBrackets"), false);
    // The check mark is read after a new validation, which brings it in line with the stored
    // value.
    delegate->router().validateAll();
    EXPECT_FALSE(delegate->action("toggleAutoCloseBrackets")->isChecked());

    ASSERT_TRUE(delegate->router().perform("editorThemePicked", 1));
    EXPECT_EQ(render::EditorTheme::storedPreference(), render::ThemePreference::dark);
    delegate->router().validateAll();
    EXPECT_TRUE(delegate->action("editorThemePicked", 1)->isChecked());
    EXPECT_FALSE(delegate->action("editorThemePicked", 0)->isChecked());
    // Picks tag 0 again at the end, so the dark theme is not the preference this test leaves
    // behind.
    ASSERT_TRUE(delegate->router().perform("editorThemePicked", 0));
}

TEST_F(AppMenuTest, PanelsFromTheMenus) {
    ASSERT_TRUE(delegate->perform("orderFrontStandardAboutPanel"));
    ASSERT_TRUE(delegate->perform("checkForUpdates"));
    // Each command must show exactly one box; the indexes below rely on that and on the order of
    // the two calls.
    ASSERT_EQ(information.size(), 2u);
    EXPECT_NE(information[0].second.find("Tavrin 0."), std::string::npos);
    EXPECT_NE(information[0].second.find("Linux"), std::string::npos);
    EXPECT_NE(information[1].second.find("package manager"), std::string::npos);

    // Find in Files: one window, kept; its hits open at their line.
    ASSERT_TRUE(delegate->perform("showFindInFiles"));
    auto* window = app::AppDelegateTesting::findInFilesWindow(*delegate);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(delegate->perform("showFindInFiles"));
    // The second call must give back the same window, not a new one.
    EXPECT_EQ(app::AppDelegateTesting::findInFilesWindow(*delegate), window);

    // Compare With…: the chosen file is compared with the key window's document.
    auto* controller = open("left.txt", "one\ntwo\n");
    const fs::path right = home->path() / "right.txt";
    writeFile(right, "one\nthree\n");
    std::vector<QWidget*> asked;
    // Takes the place of the file chooser and answers at once with the right-hand file. It notes
    // the parent it was given, which shows which window the command took as its own.
    delegate->chooseCompareFile = [&](QWidget* parent, auto done) {
        asked.push_back(parent);
        done(right);
    };
    ASSERT_TRUE(delegate->perform("compareWithFile"));
    ASSERT_EQ(asked, std::vector<QWidget*>{controller->window()});
    // The comparison window need not exist when the command returns, so the test waits for it
    // until the timeout.
    TRY_VERIFY_WITH_TIMEOUT(!compare::ui::DiffWindowController::openControllers().empty(), 10000);
    // Closes the comparison windows, which the delegate's command opened and which this test would
    // otherwise leave on screen.
    for (auto* diff : compare::ui::DiffWindowController::openControllers()) {
        diff->window()->close();
    }
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// Stores a new key for New, runs the launch and presses that key before the menus are filled. The
// order matters: the identifier is read from an open window's menus, and the override has to be
// stored before the launch.
TEST_F(AppMenuTest, StoredOverridesApplyLastAtLaunch) {
    // The captured shortcuts are reached through a static call and not through this test's
    // delegate, so they are reset here and again at the end.
    tools::ui::KeyBindingMenus::resetCapturedShortcuts();
    // Find New's identifier on a menu bar of the same model.
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    std::string identifier;
    for (const auto& command :
         tools::ui::KeyBindingMenus::commands(controller->window()->menuBar())) {
        if (command.action->objectName() == "newDocument:") identifier = command.identifier;
    }
    // An empty identifier would mean that New was not among the commands, and the override would
    // then be stored for nothing.
    ASSERT_FALSE(identifier.empty());
    tools::KeyBindingStore::storeOverride(
        "J", tools::KeyModifier::control | tools::KeyModifier::shift, identifier);
    delegate->applicationDidFinishLaunching();
    // A key pressed before the menus' idle moment finds the stored keys.
    ASSERT_TRUE(delegate->router().menusPending());
    QTest::keyClick(controller->editorView().widget(), Qt::Key_J,
                    Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(delegate->router().menusPending());
    // One window for a.log and one made by New, so the overridden key ran its command and ran it
    // once.
    EXPECT_EQ(delegate->windows().size(), 2u);
    EXPECT_EQ(delegate->action("newDocument")->shortcut(), QKeySequence("Ctrl+Shift+J"));
    EXPECT_EQ(delegate->action("editorZoomIn")->shortcuts().size(), 2);  // "=" kept
    tools::ui::KeyBindingMenus::resetCapturedShortcuts();
}

// A window opened while the launch's menus wait shows its menu titles; the
// items and the actions come after its first frame, or at once for a key
// pressed before then, which still reaches its command.
TEST_F(AppMenuTest, MenusOfALaunchWindowComeAfterItsFirstFrameOrWithTheFirstKey) {
    auto& router = delegate->router();
    // Called before the document is opened: this is what puts the menus into the waiting state
    // that the window then starts with.
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(router.menusPending());
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    QMenuBar* bar = controller->window()->menuBar();
    QAction* file = itemAt(bar, {"File"});
    ASSERT_NE(file, nullptr);
    // The title is there but its menu has no items, so a path such as File, New could not be found
    // yet.
    EXPECT_TRUE(file->menu()->actions().isEmpty());

    QTest::keyClick(controller->editorView().widget(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_FALSE(router.menusPending());
    EXPECT_EQ(delegate->windows().size(), 2u);
    // Looked up again in the same bar, since filling adds the items to the menus the window
    // already shows.
    QAction* item = itemAt(bar, {"File", "New"});
    ASSERT_NE(item, nullptr);
    // The window's bar and the delegate hold the same action object, so a key or state changed on
    // one shows in the other.
    EXPECT_EQ(item, delegate->action("newDocument"));
    EXPECT_EQ(item->shortcut(), QKeySequence("Ctrl+N"));
}

// A panel answered before the launch's first window (the large-file
// chooser) carries no menus: its keys and clicks leave the menus to that
// window's first frame.
TEST_F(AppMenuTest, KeysAndClicksInAWindowWithoutMenusLeaveTheLaunchMenusWaiting) {
    auto& router = delegate->router();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(router.menusPending());
    // The panel is a plain dialog that the router has given no menu bar. It owns the button and
    // deletes it when the test ends.
    QDialog panel;
    auto* button = new QPushButton("Open", &panel);
    panel.show();
    QTest::keyClick(&panel, Qt::Key_Return);
    QTest::mouseClick(button, Qt::LeftButton);
    // Neither the key nor the click may fill the menus, unlike a key pressed in an editor window.
    EXPECT_TRUE(router.menusPending());
}

TEST_F(AppMenuTest, MenusOfALaunchWindowAreFilledOnceItHasDrawn) {
    auto& router = delegate->router();
    delegate->applicationDidFinishLaunching();
    auto* controller = open("a.log");
    ASSERT_NE(controller, nullptr);
    // Still waiting right after the window opened: the filling is not part of opening a document.
    ASSERT_TRUE(router.menusPending());
    // No key is sent here, so the menus have to be filled by the window's own drawing before the
    // timeout.
    TRY_VERIFY_WITH_TIMEOUT(!router.menusPending(), 10000);
    QMenuBar* bar = controller->window()->menuBar();
    QAction* item = itemAt(bar, {"Edit", "Find", "Find\u2026"});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->objectName(), "performFindPanelAction:");
    EXPECT_EQ(item->shortcut(), QKeySequence("Ctrl+F"));
    EXPECT_NE(router.mainMenu(), nullptr);
}

}  // namespace
}  // namespace tavrin::test
