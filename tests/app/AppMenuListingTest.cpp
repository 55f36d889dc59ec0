// Every item of the menus as the user, the command palette, the key
// bindings window and stored key bindings see it: its path of titles, its
// action, its tag, its keys, whether it is hidden or has a check mark. Stored
// bindings are kept by path and the palette lists titles, so none of these
// may change by accident; MenuItemsListing.h is the reference. And the
// registrations behind them: every item reaches the one registration of its
// command, whose spec gives the item's title and key.

#include <QMenu>
#include <QMenuBar>

#include <map>
#include <set>
#include <sstream>

#include "AppTestFixture.h"
#include "MenuItemsListing.h"
#include "app/AppActions.h"
#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "window/EditorWindowController.h"

namespace tavrin::test {
namespace {

void listItems(const QList<QAction*>& actions, const std::string& path,
               std::vector<std::string>& lines) {
    for (QAction* action : actions) {
        if (action->isSeparator()) continue;
        std::string title = action->text().toStdString();
        std::erase(title, '&');
        const std::string here = path.empty() ? title : path + " \u25B8 " + title;
        if (QMenu* menu = action->menu()) {
            // Open Recent and Workspaces list what is stored.
            if (title == "Open Recent" || title == "Workspaces") continue;
            listItems(menu->actions(), here, lines);
            continue;
        }
        std::ostringstream line;
        line << here << " | " << action->objectName().toStdString() << " | "
             << action->data().toInt() << " |";
        for (const QKeySequence& key : action->shortcuts())
            line << " " << key.toString(QKeySequence::PortableText).toStdString();
        if (!action->isVisible()) line << " | hidden";
        if (action->isCheckable()) line << " | checkable";
        lines.push_back(line.str());
    }
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST_F(AppDelegateTest, EveryMenuItemKeepsItsPathActionTagAndKeys) {
    auto& router = delegate->router();
    router.ensureMenus();
    router.buildMenus();
    ASSERT_NE(router.mainMenu(), nullptr);
    std::vector<std::string> lines;
    listItems(router.mainMenu()->actions(), "", lines);
    const auto expected = splitLines(kMenuItemsListing);
    EXPECT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
        const std::string got = i < lines.size() ? lines[i] : "(none)";
        const std::string want = i < expected.size() ? expected[i] : "(none)";
        if (got != want) {
            ADD_FAILURE() << "item " << i << ": got\n  " << got << "\nwant\n  " << want;
            break;
        }
    }
}

void collectItems(const std::vector<app::MenuItemSpec>& items,
                  std::vector<const app::MenuItemSpec*>& out) {
    for (const auto& item : items) {
        if (!item.action.empty()) out.push_back(&item);
        collectItems(item.submenu, out);
    }
}

TEST_F(AppDelegateTest, EveryMenuItemResolvesToTheRegistrationOfItsCommand) {
    window::EditorWindowController* controller = delegate->openDocument(file("a.log", "a\n"));
    ASSERT_NE(controller, nullptr);
    auto& router = delegate->router();
    std::vector<const app::MenuItemSpec*> items;
    for (const auto& menu : router.model()) collectItems(menu.items, items);
    ASSERT_GT(items.size(), 200u);
    for (const app::MenuItemSpec* item : items) {
        SCOPED_TRACE(item->action + " #" + std::to_string(item->tag) + " " + item->title);
        const auto specs = router.registeredSpecs(item->action);
        const auto spec = std::ranges::find_if(
            specs, [&](const platform::ActionSpec* s) { return s->tag == item->tag; });
        ASSERT_NE(spec, specs.end()) << "no registration with a spec for the item";
        EXPECT_EQ((*spec)->title, item->title);
        EXPECT_EQ((*spec)->key, item->key);
        EXPECT_EQ((*spec)->hidden, item->hidden);
        EXPECT_EQ((*spec)->checkable, item->checkable);
    }

    // Each spec's name and tag once; each name registered once, by the
    // application or by the window, and every window registration has specs.
    const auto& catalogue = app::actionCatalogue();
    std::set<std::pair<std::string_view, int>> seen;
    std::set<std::string_view> names;
    for (const platform::ActionSpec* spec : catalogue.specs()) {
        EXPECT_TRUE(seen.emplace(spec->name, spec->tag).second) << spec->name << " #" << spec->tag;
        names.insert(spec->name);
    }
    for (std::string_view name : names) {
        const std::string action(name);
        const int owners = (router.isApplicationAction(action) ? 1 : 0) +
                           (controller->actions().contains(action) ? 1 : 0);
        EXPECT_EQ(owners, 1) << action;
    }
    for (const std::string& name : controller->actions().names())
        EXPECT_FALSE(controller->actions().find(name)->specs.empty()) << name;
}

// The default keys: keys Qt knows, none the desktop takes (Super, Ctrl+Alt
// with an arrow, Alt+Esc), and no key on two shown items but Ctrl+D (Select
// Next Occurrence, else Fill Down: the router gives it to the first enabled).
TEST(ActionSpecs, DefaultKeysAreKnownFreeOfTheDesktopAndUnshared) {
    std::map<QKeySequence, std::vector<std::string>> owners;
    for (const platform::ActionSpec* spec : app::actionCatalogue().specs()) {
        for (std::string_view text : {spec->key, spec->alsoKey}) {
            if (text.empty()) continue;
            SCOPED_TRACE(std::string(spec->name) + " " + std::string(text));
            const QKeySequence key = QKeySequence::fromString(
                QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                QKeySequence::PortableText);
            ASSERT_EQ(key.count(), 1);
            const QKeyCombination combination = key[0];
            const auto modifiers = combination.keyboardModifiers();
            EXPECT_FALSE(modifiers & Qt::MetaModifier);
            const Qt::Key k = combination.key();
            const bool arrow =
                k == Qt::Key_Left || k == Qt::Key_Right || k == Qt::Key_Up || k == Qt::Key_Down;
            EXPECT_FALSE(arrow && (modifiers & Qt::ControlModifier) &&
                         (modifiers & Qt::AltModifier));
            EXPECT_FALSE(k == Qt::Key_Escape && modifiers == Qt::AltModifier);
            if (!spec->hidden) owners[key].push_back(std::string(spec->name));
        }
    }
    for (const auto& [key, names] : owners) {
        if (key == QKeySequence(QStringLiteral("Ctrl+D"))) {
            EXPECT_EQ(names,
                      (std::vector<std::string>{"textSelectNextOccurrence:", "contextFillDown:"}));
            continue;
        }
        EXPECT_EQ(names.size(), 1u) << key.toString().toStdString() << ": " << names.front();
    }
}

}  // namespace
}  // namespace tavrin::test
