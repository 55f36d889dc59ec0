#pragma once
// The commands a window answers, each registered once by the feature that
// implements it: its name ("csvDeleteRow:"), how it validates (enabled,
// check mark, tooltip) and how it runs. The feature lists each command's
// title and default key in its table of specs (platform/ActionSpec.h); the
// window's registry is made over the catalogue of every feature's table
// (EditorWindowController::actionCatalogue()) and a registration takes its
// specs from there, so that a name registered without a spec is a fault.
// The application's command router (app/CommandRouter.h) sends every menu
// item, key and toolbar button of a window command to the focused window's
// registry; the application's own commands (New, Open, Quit, the editing
// commands that go to a focused text field first) it answers itself. Each
// action has exactly one owner, and an action nobody registered is disabled.
// How to add a command: the README's "Adding a menu command".

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ActionSpec.h"

namespace tavrin::window {

// A command's state for its menu item, key and toolbar button.
struct ActionState {
    bool enabled = false;
    // The check mark, when the item has one.
    std::optional<bool> checked;
    std::optional<bool> visible;
    std::optional<std::string> title;
    // The item's tooltip ("" clears it); none leaves it.
    std::optional<std::string> toolTip;
};

class ActionRegistry {
public:
    // `tag` is the menu item's tag (a tab width, a delimiter byte, a
    // submenu entry); 0 for a plain item.
    using Validate = std::function<ActionState(int tag)>;
    using Perform = std::function<void(int tag)>;
    struct Action {
        std::string name;
        Validate validate;
        Perform perform;
        // The command's specs (one per tag of its menu items), from the
        // catalogue; none without a catalogue.
        std::vector<const platform::ActionSpec*> specs;
    };

    // Without a catalogue (tests of the registry alone) no name needs a spec.
    ActionRegistry() = default;
    explicit ActionRegistry(const platform::ActionCatalogue& catalogue) : catalogue_(&catalogue) {}

    // Registers a command; a name may be registered only once, and with a
    // catalogue only a name it has specs for.
    void add(std::string_view name, Validate validate, Perform perform);
    // The command of that name (the trailing colon may be left out).
    const Action* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The command's state; none when no command has that name.
    std::optional<ActionState> validate(std::string_view name, int tag = 0) const;
    // Runs the command when its validation enables it; whether it ran.
    bool perform(std::string_view name, int tag = 0) const;
    // Every registered name, sorted.
    std::vector<std::string> names() const;

    // The name with its trailing colon ("toggleBookmark" → "toggleBookmark:").
    static std::string normalized(std::string_view name);
    // A feature's list of names made from its name constants.
    static std::vector<std::string> nameList(std::initializer_list<std::string_view> names);

private:
    const platform::ActionCatalogue* catalogue_ = nullptr;
    std::map<std::string, Action, std::less<>> actions_;
};

}  // namespace tavrin::window
