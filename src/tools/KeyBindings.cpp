/*
 * Keeps the user's shortcut overrides in the stored JSON object and combines them with the
 * commands' built-in shortcuts. Lookups and the conflict check work on an overrides map the caller
 * passes in, so after a store the caller must load again to see the change. An override with an
 * empty key means "no shortcut" and hides the built-in one, while a missing override lets the
 * built-in one through. Nothing is cached between calls.
 */
#include "tools/KeyBindings.h"

#include <nlohmann/json.hpp>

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

// A pair is consumed together and leaves one "&"; a single marker is dropped, also at the very
// end. "Save && &Close" becomes "Save & Close".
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

// The lead byte tells how long the first UTF-8 character is, and the key must be exactly that
// long. "é" has two bytes and passes; "Esc" starts with a one-byte character but has three bytes,
// so it counts as a named key.
bool isSingleCharacter(std::string_view key) {
    if (key.empty()) return false;
    const auto lead = static_cast<unsigned char>(key[0]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return key.size() == length;
}

// Changes ASCII letters only; other characters keep their case.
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
        // The types are checked before the values are taken, because the JSON library throws on a
        // mismatch. One entry of the wrong shape, such as a negative modifier number, makes the
        // whole result empty rather than partial.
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
    // Starting from an explicit object means that removing the last override writes {} and not
    // null.
    json object = json::object();
    for (const auto& [id, shortcut] : overrides) {
        object[id] = {{"key", shortcut.key}, {"modifiers", shortcut.modifiers}};
    }
    writeJsonData(kDefaultsKey, object);
}

std::optional<KeyBindingOverride> effectiveShortcut(const CommandShortcut& command,
                                                    const Overrides& overrides) {
    // The override wins even when its key is empty, so callers must be ready for a shortcut
    // without a key.
    if (auto it = overrides.find(command.identifier); it != overrides.end()) return it->second;
    return command.builtIn;
}

std::optional<std::string> conflict(const std::vector<CommandShortcut>& commands,
                                    const Overrides& overrides, std::string_view key,
                                    uint64_t modifiers, std::string_view excluding) {
    // Without this, an empty key could match a command whose shortcut was removed and report a
    // false conflict.
    if (key.empty()) return std::nullopt;
    const std::string wanted = lowercaseUtf8(key);
    for (const auto& command : commands) {
        // The command being edited is left out, or its own current shortcut would count as a
        // conflict.
        if (command.identifier == excluding) continue;
        auto shortcut = effectiveShortcut(command, overrides);
        if (!shortcut) continue;
        if (shortcut->modifiers == modifiers && lowercaseUtf8(shortcut->key) == wanted)
            return command.identifier;
    }
    return std::nullopt;
}

// The modifier bits are tested in a fixed order, whatever their numeric order. Key "o" with
// 0x120000 holds the 0x100000 and 0x20000 bits and gives "Ctrl+Shift+O".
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

}  // namespace KeyBindingStore

}  // namespace tavrin::tools
