#pragma once
// The menu model's installers: each finds its menu and anchor items by title
// in the base menus and inserts its items there (or adds nothing when its
// menu or anchor is missing, as each says).

#include <string>
#include <vector>

#include "app/MenuModel.h"

namespace tavrin::app::MenuInstallers {

// The base menus before any installer ran.
std::vector<MenuSpec> baseMenus();

// Index of the first item with that title, -1 when there is none.
int indexOfItem(const std::vector<MenuItemSpec>& items, const std::string& title);
MenuSpec* findMenu(std::vector<MenuSpec>& menus, const std::string& title);

void installFileMenuItems(std::vector<MenuSpec>& menus);
// Window ▸ Jobs (the Jobs panel) at the end of the Window menu.
void installJobsItem(std::vector<MenuSpec>& menus);
void installEditSelectionItems(std::vector<MenuSpec>& menus);
void installEditCodeItems(std::vector<MenuSpec>& menus);
void installTextMenu(std::vector<MenuSpec>& menus);
// The themes by tag: 0 system, 1 dark, 2 light.
void installAppearanceMenu(std::vector<MenuSpec>& menus);
void installCSVMenu(std::vector<MenuSpec>& menus);
// CSV ▸ Convert Delimiter (tags 44, 59, 9, 124 and 0 for a custom one)
// before Quote All Cells; Transpose and Extract Column after Normalize.
void installCSVRewriteItems(std::vector<MenuSpec>& menus);
// The column edits (Insert Column … Remove Embedded Newlines…) after Auto-Fit All Columns.
void installCSVColumnItems(std::vector<MenuSpec>& menus);
void installFindItems(std::vector<MenuSpec>& menus);
// "Advanced Find and Replace…" in Edit › Find, "Filter Panel…" in Edit › Filter.
void installAdvancedPanelItems(std::vector<MenuSpec>& menus);
void installViewItems(std::vector<MenuSpec>& menus);
// View ▸ Log: timestamp format, severity patterns, and the followed tail's
// Catch Up to Live and Open Skipped Range as Slice.
void installLogMenu(std::vector<MenuSpec>& menus);
// View ▸ Minimap and Split View, after Show Invisibles.
void installPaneItems(std::vector<MenuSpec>& menus);
// View ▸ Folding: fold at the caret, unfold, fold all, unfold all.
void installFoldingItems(std::vector<MenuSpec>& menus);
void installHelpItems(std::vector<MenuSpec>& menus);

// Every installer in launch order over the base menus.
std::vector<MenuSpec> buildModel();

}  // namespace tavrin::app::MenuInstallers
