#pragma once
// The menu model: the menus and their items as the installers build them
// (MenuInstallers.h) and the command router turns them into menus and
// actions (CommandRouter.h).

#include <string>
#include <vector>

namespace tavrin::app {

// One item of the menu model.
struct MenuItemSpec {
    std::string title;   // empty: a separator
    std::string action;  // empty: an item without an action (a submenu)
    int tag = 0;
    std::string key;  // Qt's spelling of the Linux shortcut ("Ctrl+Shift+O"); may be empty
    bool hidden = false;
    std::vector<MenuItemSpec> submenu;
    bool checkable = false;
};

struct MenuSpec {
    std::string title;
    std::vector<MenuItemSpec> items;
};

}  // namespace tavrin::app
