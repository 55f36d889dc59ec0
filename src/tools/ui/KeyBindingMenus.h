#pragma once
// Key bindings applied to the live menus: the rebindable commands of a menu
// bar (every top-level menu walked, File ▸ Open Recent skipped), the
// shortcuts the application gave them (captured once per process, before
// the first override), and the stored overrides set on their actions.
// A command's action is a QAction named after the command's action name.

#include <QKeySequence>
#include <QMenuBar>
#include <QPointer>

#include <optional>
#include <string>
#include <vector>

#include "tools/KeyBindings.h"

namespace tavrin::tools::ui {

struct MenuCommand {
    std::string identifier;  // the menu path down to the item's title
    QPointer<QAction> action;
};

namespace KeyBindingMenus {

// The action name that marks the recent documents submenu (skipped).
inline constexpr const char* kClearRecentDocumentsAction = "clearRecentDocuments:";

// The commands of the menu bar in menu order: items with an action name and
// a title; separators, unnamed items and the recent documents submenu are
// left out. Hidden and disabled items are listed.
std::vector<MenuCommand> commands(const QMenuBar* menuBar);

// Captures the built-in shortcuts (first call that finds commands), then
// gives every command its effective shortcut: the stored override, else its
// built-in shortcut, else none.
void applyOverrides(const QMenuBar* menuBar);
// Stores (or, with no key, removes) the override and applies at once.
void setOverride(const QMenuBar* menuBar, const std::optional<std::string>& key, uint64_t modifiers,
                 const std::string& identifier);
// The conflict check over the live menus with the stored overrides.
std::optional<std::string> conflict(const QMenuBar* menuBar, std::string_view key,
                                    uint64_t modifiers, std::string_view excluding);
// The command's shortcut as it is in effect now (override or built-in).
std::optional<KeyBindingOverride> effectiveShortcut(const MenuCommand& command);

// Conversions between stored shortcuts and Qt's.
QKeySequence toKeySequence(const KeyBindingOverride& shortcut);
std::optional<KeyBindingOverride> fromKeySequence(const QKeySequence& sequence);
// Qt's text of a shortcut ("Ctrl+Shift+O"), "—" without a key.
QString displayText(const std::optional<KeyBindingOverride>& shortcut);

// Forgets the captured shortcuts (tests start a new process with it).
void resetCapturedShortcuts();

}  // namespace KeyBindingMenus

}  // namespace tavrin::tools::ui
