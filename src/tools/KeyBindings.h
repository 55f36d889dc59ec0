#pragma once
// Key bindings of menu commands without Qt: the stored overrides (one per
// menu path), the effective shortcut of a command, the conflict check, the
// text a shortcut shows as. The default shortcuts are the commands' own, in
// each command's spec (platform/ActionSpec.h).
//
// A shortcut is a key and modifier bits. The bits keep the stored form
// shared with the other platform: command 0x100000 is Ctrl here, option
// 0x80000 Alt, control 0x40000 Meta, shift 0x20000 Shift. The key is Qt's
// portable name of the key alone ("O", "/", "Tab", "Esc", "Left", "F7").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tools {

namespace KeyModifier {
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t meta = 0x40000;      // control on the other platform
inline constexpr uint64_t alt = 0x80000;       // option
inline constexpr uint64_t control = 0x100000;  // command
inline constexpr uint64_t mask = shift | meta | alt | control;
}  // namespace KeyModifier

struct KeyBindingOverride {
    std::string key;  // empty: the command has no shortcut
    uint64_t modifiers = 0;
    bool operator==(const KeyBindingOverride&) const = default;
};

// Menu paths: titles from the top-level menu down, joined with " ▸ ".
inline constexpr std::string_view kMenuPathSeparator = " \u25B8 ";
std::string menuPath(const std::vector<std::string>& titles);
// A menu title without its "&" mnemonic markers ("&&" is a literal "&").
std::string withoutMnemonics(std::string_view title);

namespace KeyBindingStore {

inline constexpr const char* kDefaultsKey = "TavrinKeyBindingOverrides";

using Overrides = std::map<std::string, KeyBindingOverride>;

// The stored overrides; empty when missing or when the value does not decode.
Overrides loadOverrides();
// Stores `key` (also an empty one) for the identifier, or removes its
// override when there is no key; writes the whole object back. Applying the
// result to the menus is the caller's next step.
void storeOverride(const std::optional<std::string>& key, uint64_t modifiers,
                   const std::string& identifier);

// One command as the conflict check sees it: its menu path and the
// shortcut the application gave it (captured before any override).
struct CommandShortcut {
    std::string identifier;
    std::optional<KeyBindingOverride> builtIn;
};

// The override for the identifier, else the built-in shortcut, else none.
std::optional<KeyBindingOverride> effectiveShortcut(const CommandShortcut& command,
                                                    const Overrides& overrides);

// The first other command (menu order) whose effective shortcut has this key,
// ignoring letter case, and exactly these modifiers; none for an empty key.
std::optional<std::string> conflict(const std::vector<CommandShortcut>& commands,
                                    const Overrides& overrides, std::string_view key,
                                    uint64_t modifiers, std::string_view excluding);

// The shortcut as the desktop writes it: "Meta+Ctrl+Alt+Shift+O", a single
// character key upper-cased, named keys as named ("Ctrl+Esc"); "—" when
// there is no key.
std::string displayString(const std::optional<std::string>& key, uint64_t modifiers);

}  // namespace KeyBindingStore

}  // namespace tavrin::tools
