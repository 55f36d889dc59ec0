/*
 * Turns a menu bar into a flat list of commands and keeps each action's shortcut in step with the
 * overrides in KeyBindingStore. The first applyOverrides that finds commands records their current
 * shortcuts in a process-wide table, and later lookups combine that table with freshly loaded
 * overrides. That capture has to happen before any override is set on the actions, since
 * afterwards an action no longer shows its built-in shortcut. The command list is rebuilt from the
 * menus on each call, so added or removed items are picked up.
 */
#include "tools/ui/KeyBindingMenus.h"

#include <QAction>
#include <QMenu>

#include <map>

namespace tavrin::tools::ui::KeyBindingMenus {

namespace {

// Built-in shortcuts, per action (each of two commands with one identifier
// keeps its own) and per identifier (an item rebuilt after the capture finds
// its identifier's shortcut).
struct Captured {
    std::map<const QAction*, std::optional<KeyBindingOverride>> byAction;
    std::map<std::string, std::optional<KeyBindingOverride>> byIdentifier;
    // Set once a non-empty menu has been captured; from then on applyOverrides leaves both maps
    // alone.
    bool done = false;
};

Captured& captured() {
    static Captured table;
    return table;
}

std::string title(const QAction* action) {
    return withoutMnemonics(action->text().toStdString());
}

// Recognised by the object name of an item directly inside it, so the check works whatever the
// submenu's title is.
bool isRecentDocumentsSubmenu(const QMenu* menu) {
    for (const QAction* item : menu->actions()) {
        if (item->objectName() == QLatin1String(kClearRecentDocumentsAction)) return true;
    }
    return false;
}

// Depth-first; `path` is shared by the whole recursion, so each push needs its pop before the next
// item. With path {"File"}, an item titled "Save" is listed under menuPath({"File", "Save"}) and
// path is {"File"} again afterwards.
void walk(const QMenu* menu, std::vector<std::string>& path, std::vector<MenuCommand>& out) {
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        if (QMenu* submenu = item->menu()) {
            if (isRecentDocumentsSubmenu(submenu)) continue;
            path.push_back(title(item));
            walk(submenu, path, out);
            path.pop_back();
            continue;
        }
        const std::string name = title(item);
        // An item needs both an object name and a title to count as a command.
        if (item->objectName().isEmpty() || name.empty()) continue;
        path.push_back(name);
        out.push_back({menuPath(path), item});
        path.pop_back();
    }
}

// The action itself is looked up first, because two commands may share an identifier. An empty
// result means either that the command had no shortcut at capture or that it was not captured.
std::optional<KeyBindingOverride> builtIn(const MenuCommand& command) {
    const auto& table = captured();
    if (auto it = table.byAction.find(command.action.data()); it != table.byAction.end())
        return it->second;
    if (auto it = table.byIdentifier.find(command.identifier); it != table.byIdentifier.end())
        return it->second;
    return std::nullopt;
}

std::vector<KeyBindingStore::CommandShortcut> shortcuts(const std::vector<MenuCommand>& commands) {
    std::vector<KeyBindingStore::CommandShortcut> out;
    out.reserve(commands.size());
    for (const auto& command : commands) out.push_back({command.identifier, builtIn(command)});
    return out;
}

}  // namespace

std::vector<MenuCommand> commands(const QMenuBar* menuBar) {
    std::vector<MenuCommand> out;
    if (!menuBar) return out;
    std::vector<std::string> path;
    for (QAction* top : menuBar->actions()) {
        QMenu* menu = top->menu();
        if (!menu) continue;
        // Restarts the path at this menu's title for each top-level menu.
        path.assign(1, title(top));
        walk(menu, path, out);
    }
    return out;
}

QKeySequence toKeySequence(const KeyBindingOverride& shortcut) {
    if (shortcut.key.empty()) return {};
    const QKeySequence key =
        QKeySequence::fromString(QString::fromStdString(shortcut.key), QKeySequence::PortableText);
    if (key.isEmpty()) return {};
    Qt::KeyboardModifiers modifiers;
    if (shortcut.modifiers & KeyModifier::control) modifiers |= Qt::ControlModifier;
    if (shortcut.modifiers & KeyModifier::alt) modifiers |= Qt::AltModifier;
    if (shortcut.modifiers & KeyModifier::shift) modifiers |= Qt::ShiftModifier;
    if (shortcut.modifiers & KeyModifier::meta) modifiers |= Qt::MetaModifier;
    // Only the key of the parsed text is used; modifiers come from the bit mask alone.
    return QKeySequence(QKeyCombination(modifiers, key[0].key()));
}

// Only the first combination of a sequence is kept. Ctrl+Shift+S gives key "S" with the control
// and shift bits.
std::optional<KeyBindingOverride> fromKeySequence(const QKeySequence& sequence) {
    if (sequence.isEmpty()) return std::nullopt;
    const QKeyCombination combination = sequence[0];
    const Qt::KeyboardModifiers qt = combination.keyboardModifiers();
    uint64_t modifiers = 0;
    if (qt & Qt::ControlModifier) modifiers |= KeyModifier::control;
    if (qt & Qt::AltModifier) modifiers |= KeyModifier::alt;
    if (qt & Qt::ShiftModifier) modifiers |= KeyModifier::shift;
    if (qt & Qt::MetaModifier) modifiers |= KeyModifier::meta;
    const QString key = QKeySequence(combination.key()).toString(QKeySequence::PortableText);
    return KeyBindingOverride{key.toStdString(), modifiers};
}

QString displayText(const std::optional<KeyBindingOverride>& shortcut) {
    const QKeySequence sequence = shortcut ? toKeySequence(*shortcut) : QKeySequence();
    return sequence.isEmpty() ? QStringLiteral("\u2014")
                              : sequence.toString(QKeySequence::NativeText);
}

void applyOverrides(const QMenuBar* menuBar) {
    const auto list = commands(menuBar);
    auto& table = captured();
    // An empty menu bar does not count as captured, so a call made before the menus are filled
    // leaves the capture to a later one.
    if (!table.done && !list.empty()) {
        for (const auto& command : list) {
            auto shortcut = fromKeySequence(command.action->shortcut());
            table.byAction[command.action.data()] = shortcut;
            // emplace keeps the first shortcut when an identifier occurs twice; byAction still
            // holds both.
            table.byIdentifier.emplace(command.identifier, shortcut);
        }
        table.done = true;
    }
    const auto overrides = KeyBindingStore::loadOverrides();
    for (const auto& command : list) {
        const auto shortcut =
            KeyBindingStore::effectiveShortcut({command.identifier, builtIn(command)}, overrides);
        // Without an effective shortcut the action's old one is cleared, so a removed binding
        // stops firing.
        command.action->setShortcut(shortcut ? toKeySequence(*shortcut) : QKeySequence());
    }
}

void setOverride(const QMenuBar* menuBar, const std::optional<std::string>& key, uint64_t modifiers,
                 const std::string& identifier) {
    // Stored first, because applyOverrides reloads the overrides from the store.
    KeyBindingStore::storeOverride(key, modifiers, identifier);
    applyOverrides(menuBar);
}

std::optional<std::string> conflict(const QMenuBar* menuBar, std::string_view key,
                                    uint64_t modifiers, std::string_view excluding) {
    return KeyBindingStore::conflict(shortcuts(commands(menuBar)), KeyBindingStore::loadOverrides(),
                                     key, modifiers, excluding);
}

std::optional<KeyBindingOverride> effectiveShortcut(const MenuCommand& command) {
    return KeyBindingStore::effectiveShortcut({command.identifier, builtIn(command)},
                                              KeyBindingStore::loadOverrides());
}

// The next applyOverrides captures whatever shortcuts the actions carry then, so they must be the
// built-in ones by that time.
void resetCapturedShortcuts() {
    captured() = Captured{};
}

}  // namespace tavrin::tools::ui::KeyBindingMenus
