// Every item of the menus as the user, the command palette, the key
// bindings window and stored key bindings see it: its path of titles, its
// action, its tag, its keys, whether it is hidden or has a check mark. Stored
// bindings are kept by path and the palette lists titles, so none of these
// may change by accident; MenuItemsListing.h is the reference.

#include <QMenu>
#include <QMenuBar>

#include <sstream>

#include "AppTestFixture.h"
#include "MenuItemsListing.h"
#include "app/AppDelegate.h"
#include "app/CommandRouter.h"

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

}  // namespace
}  // namespace tavrin::test
