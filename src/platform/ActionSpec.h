#pragma once
// A command as menus, keys and the command palette know it: its name
// ("saveDocument:"), the title of its menu item and its default key.
// The feature that implements a command lists its specs in one table beside
// the command's handlers; the menu model, the key bindings and the action
// registries look commands up there by name (ActionCatalogue), so a name's
// title and key are written once. Stored key bindings are kept by menu path
// (the titles) and the command palette lists titles: neither may change.
//
// A command whose menu items differ by their tag (the encodings of Reopen
// with Encoding, the widths of Tab Width) has one spec per tag, in menu
// order; they all share the command's one registration.

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin::platform {

struct ActionSpec {
    std::string_view name;   // with the trailing colon
    std::string_view title;  // the menu item's title
    // The default key in Qt's portable spelling ("Ctrl+Shift+D"); empty
    // for none. A character typed with Shift is written as that character
    // without Shift ("Ctrl+{"): the key event carries the character.
    std::string_view key = {};
    int tag = 0;
    // A further key beside `key` (F3 beside Ctrl+G for Find Next): it works
    // while no command's own key takes it.
    std::string_view alsoKey = {};
    bool checkable = false;
    // A hidden item only carries a key; with `keyForShownItem` that key is
    // a further key of the shown item of tag 0 ("Ctrl+=" of Zoom In).
    bool hidden = false;
    bool keyForShownItem = false;
};

using ActionSpecs = std::span<const ActionSpec>;

// The specs of several features, looked up by name and tag.
class ActionCatalogue {
public:
    ActionCatalogue() = default;
    ActionCatalogue(std::initializer_list<ActionSpecs> tables) {
        for (ActionSpecs table : tables) add(table);
    }
    void add(ActionSpecs table) {
        for (const ActionSpec& spec : table) specs_.push_back(&spec);
    }

    // The spec of the name (with or without its trailing colon) and tag.
    const ActionSpec* find(std::string_view name, int tag = 0) const {
        const auto it = std::ranges::find_if(specs_, [&](const ActionSpec* spec) {
            return sameName(*spec, name) && spec->tag == tag;
        });
        return it == specs_.end() ? nullptr : *it;
    }
    // Every spec of the name, in table order.
    std::vector<const ActionSpec*> all(std::string_view name) const {
        std::vector<const ActionSpec*> found;
        for (const ActionSpec* spec : specs_) {
            if (sameName(*spec, name)) found.push_back(spec);
        }
        return found;
    }
    bool contains(std::string_view name) const { return !all(name).empty(); }
    const std::vector<const ActionSpec*>& specs() const { return specs_; }

private:
    static bool sameName(const ActionSpec& spec, std::string_view name) {
        if (!name.empty() && name.back() != ':')
            return spec.name.size() == name.size() + 1 && spec.name.starts_with(name);
        return spec.name == name;
    }

    std::vector<const ActionSpec*> specs_;
};

}  // namespace tavrin::platform
