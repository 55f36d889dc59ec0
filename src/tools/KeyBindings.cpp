#include "tools/KeyBindings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "tools/FindText.h"
#include "tools/StoreSupport.h"

namespace tavrin::tools {

using nlohmann::json;

std::string menuPath(const std::vector<std::string>& titles) {
    std::string out;
    for (size_t i = 0; i < titles.size(); ++i) {
        if (i > 0) out += kMenuPathSeparator;
        out += titles[i];
    }
    return out;
}

std::string withoutMnemonics(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        if (title[i] == '&') {
            if (i + 1 < title.size() && title[i + 1] == '&') {
                out.push_back('&');
                ++i;
            }
            continue;
        }
        out.push_back(title[i]);
    }
    return out;
}

namespace KeyBindingStore {

namespace {

using KM = uint64_t;
constexpr KM C = KeyModifier::control;
constexpr KM A = KeyModifier::alt;
constexpr KM S = KeyModifier::shift;

// Every menu command with a default shortcut. Where the key-for-key mapping
// of the other platform's default is taken by Linux desktops or by another
// command, the entry holds the replacement (noted at the end of the line).
// A character typed with Shift is bound as that character without Shift
// ("Ctrl+{" for Ctrl+Shift+[): the key event carries the character, so
// "Ctrl+Shift+[" would never match it.
constexpr std::array kLinuxDefaults = std::to_array<DefaultShortcut>({
    // Window menu
    {"showPreviousTab:", 0, "Tab", C | S},  // Meta+Shift+Tab is the desktop's
    {"showNextTab:", 0, "Tab", C},          // Meta+Tab is the desktop's
    // The hidden twins of the tab items: a hidden item's key does nothing.
    {"showPreviousTab:", 1, "[", C | S},
    {"showNextTab:", 1, "]", C | S},
    // Ctrl+PgUp / Ctrl+PgDown: the tab keys of Linux editors, terminals and
    // browsers, beside the menu's own
    {"showPreviousTab:", 0, "PgUp", C, true},
    {"showNextTab:", 0, "PgDown", C, true},
    // Edit menu, Find: the keys Linux editors use beside the menu's own
    {"performFindPanelAction:", 2, "F3", 0, true},  // Find Next, beside Ctrl+G
    {"performFindPanelAction:", 3, "F3", S, true},  // Find Previous, beside Ctrl+Shift+G
    {"performFindPanelAction:", 12, "H", C, true},  // Find and Replace, beside Ctrl+Alt+F
    // File menu
    {"showQuickOpen:", 0, "O", C | S},
    {"reopenClosedTab:", 0, "T", C | S},
    // Edit menu
    {"redo:", 0, "Y", C, true},                // beside Ctrl+Shift+Z: the redo key of Linux editors
    {"expandSelection:", 0, "Right", A | S},   // Ctrl+Meta+Shift+Right: Super moves windows
    {"contractSelection:", 0, "Left", A | S},  // likewise
    {"textSelectNextOccurrence:", 0, "D", C},
    {"textToggleLineComment:", 0, "/", C},
    {"textToggleBlockComment:", 0, "/", C | A},
    {"completeWord:", 0, "/", A},               // Alt+Esc cycles windows
    {"textJumpToMatchingBracket:", 0, "M", C},  // Ctrl+Meta+B: Super
    {"textSelectSurroundingPair:", 0, "M", C | S},
    {"showClipboardHistory:", 0, "V", C | S},
    // Editing commands of the text view without a menu item
    {"deleteToBeginningOfLine:", 0, "Backspace", C | S},  // Cmd+Backspace on the other platform
    {"deleteToEndOfLine:", 0, "Del", C | S},  // Ctrl+K there; Ctrl+Shift+K is Delete Line
    // View menu
    {"editorZoomIn:", 0, "+", C},
    {"editorZoomIn:", 1, "=", C},
    {"editorZoomOut:", 0, "-", C},
    {"editorZoomActualSize:", 0, "0", C},
    {"toggleWordWrap:", 0, "W", C | A},
    {"foldCurrentRegion:", 0, "[", C | A},    // Ctrl+Alt+Left switches workspaces
    {"unfoldCurrentRegion:", 0, "]", C | A},  // Ctrl+Alt+Right likewise
    {"foldAllRegions:", 0, "{", C | A},  // Ctrl+Alt+Shift+[; Ctrl+Alt+Shift+Left moves the window
    {"unfoldAllFolds:", 0, "}", C | A},  // Ctrl+Alt+Shift+]
    {"nextChange:", 0, "F7", 0},         // Ctrl+Meta+Down: Super
    {"previousChange:", 0, "F7", S},     // Ctrl+Meta+Up: Super
    // Text menu, Lines
    {"textDuplicateLine:", 0, "D", C | S},
    {"textDeleteLine:", 0, "K", C | S},
    {"textMoveLineUp:", 0, "Up", A},      // Ctrl+Alt+Up switches workspaces
    {"textMoveLineDown:", 0, "Down", A},  // Ctrl+Alt+Down likewise
    {"textJoinLines:", 0, "J", C | S},    // Meta+J: Super
    {"textIndentLines:", 0, "]", C},
    {"textOutdentLines:", 0, "[", C},
    // CSV menu: Ctrl+D is Select Next Occurrence; two enabled actions on one
    // shortcut would both stay silent.
    {"contextFillDown:", 0, "D", C | A},
    {"contextFillRight:", 0, "R", C | A},
});

bool isSingleCharacter(std::string_view key) {
    if (key.empty()) return false;
    const auto lead = static_cast<unsigned char>(key[0]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return key.size() == length;
}

std::string upperCased(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

}  // namespace

Overrides loadOverrides() {
    auto stored = readJsonData(kDefaultsKey);
    if (!stored || !stored->is_object()) return {};
    Overrides overrides;
    for (const auto& [identifier, value] : stored->items()) {
        if (!value.is_object() || !value.contains("key") || !value["key"].is_string() ||
            !value.contains("modifiers") || !value["modifiers"].is_number_unsigned()) {
            return {};
        }
        overrides[identifier] = {value["key"].get<std::string>(),
                                 value["modifiers"].get<uint64_t>()};
    }
    return overrides;
}

void storeOverride(const std::optional<std::string>& key, uint64_t modifiers,
                   const std::string& identifier) {
    auto overrides = loadOverrides();
    if (key) {
        overrides[identifier] = {*key, modifiers};
    } else {
        overrides.erase(identifier);
    }
    json object = json::object();
    for (const auto& [id, shortcut] : overrides) {
        object[id] = {{"key", shortcut.key}, {"modifiers", shortcut.modifiers}};
    }
    writeJsonData(kDefaultsKey, object);
}

std::optional<KeyBindingOverride> effectiveShortcut(const CommandShortcut& command,
                                                    const Overrides& overrides) {
    if (auto it = overrides.find(command.identifier); it != overrides.end()) return it->second;
    return command.builtIn;
}

std::optional<std::string> conflict(const std::vector<CommandShortcut>& commands,
                                    const Overrides& overrides, std::string_view key,
                                    uint64_t modifiers, std::string_view excluding) {
    if (key.empty()) return std::nullopt;
    const std::string wanted = lowercaseUtf8(key);
    for (const auto& command : commands) {
        if (command.identifier == excluding) continue;
        auto shortcut = effectiveShortcut(command, overrides);
        if (!shortcut) continue;
        if (shortcut->modifiers == modifiers && lowercaseUtf8(shortcut->key) == wanted)
            return command.identifier;
    }
    return std::nullopt;
}

std::string displayString(const std::optional<std::string>& key, uint64_t modifiers) {
    if (!key || key->empty()) return "\u2014";
    std::string out;
    // The desktop's order of modifier names.
    if (modifiers & KeyModifier::meta) out += "Meta+";
    if (modifiers & KeyModifier::control) out += "Ctrl+";
    if (modifiers & KeyModifier::alt) out += "Alt+";
    if (modifiers & KeyModifier::shift) out += "Shift+";
    out += isSingleCharacter(*key) ? upperCased(*key) : *key;
    return out;
}

std::span<const DefaultShortcut> linuxDefaultShortcuts() {
    return kLinuxDefaults;
}

std::optional<KeyBindingOverride> linuxDefaultShortcut(std::string_view action, int tag) {
    for (const auto& entry : kLinuxDefaults) {
        if (entry.action == action && entry.tag == tag && !entry.additional)
            return KeyBindingOverride{std::string(entry.key), entry.modifiers};
    }
    return std::nullopt;
}

std::vector<KeyBindingOverride> linuxAdditionalShortcuts(std::string_view action, int tag) {
    std::vector<KeyBindingOverride> keys;
    for (const auto& entry : kLinuxDefaults) {
        if (entry.action == action && entry.tag == tag && entry.additional)
            keys.push_back({std::string(entry.key), entry.modifiers});
    }
    return keys;
}

}  // namespace KeyBindingStore

}  // namespace tavrin::tools
