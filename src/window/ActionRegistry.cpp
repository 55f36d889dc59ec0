/*
 * Maps command names to their validate and perform callbacks. Names get one form, with a trailing
 * colon, both when added and when looked up, so either spelling reaches the same entry; validate()
 * and perform() both go through find().
 */
#include "window/ActionRegistry.h"

#include <cassert>

namespace tavrin::window {

std::string ActionRegistry::normalized(std::string_view name) {
    std::string result(name);
    if (!result.empty() && result.back() != ':') result += ':';
    return result;
}

std::vector<std::string> ActionRegistry::nameList(std::initializer_list<std::string_view> names) {
    return {names.begin(), names.end()};
}

void ActionRegistry::add(std::string_view name, Validate validate, Perform perform) {
    std::string key = normalized(name);
    // An empty name stays empty through normalized(), so this check catches it too.
    assert(!key.empty() && !actions_.contains(key) && "an action is registered once");
    Action action{key, std::move(validate), std::move(perform), {}};
    if (catalogue_) {
        action.specs = catalogue_->all(key);
        assert(!action.specs.empty() && "a registered action has its specs in the catalogue");
    }
    // try_emplace keeps an existing entry: with asserts compiled out, the first registration of a
    // name stays.
    actions_.try_emplace(std::move(key), std::move(action));
}

const ActionRegistry::Action* ActionRegistry::find(std::string_view name) const {
    if (name.empty()) return nullptr;
    // A name that has its colon is looked up as it is; the map's transparent comparator spares
    // building a string.
    const auto it = name.back() == ':' ? actions_.find(name) : actions_.find(normalized(name));
    return it == actions_.end() ? nullptr : &it->second;
}

std::optional<ActionState> ActionRegistry::validate(std::string_view name, int tag) const {
    const Action* action = find(name);
    if (!action || !action->validate) return std::nullopt;
    return action->validate(tag);
}

bool ActionRegistry::perform(std::string_view name, int tag) const {
    const Action* action = find(name);
    // Validates afresh for this tag, so a menu item still drawn as enabled cannot run a command
    // that is now disabled.
    if (!action || !action->validate || !action->validate(tag).enabled) return false;
    if (action->perform) action->perform(tag);
    return true;
}

std::vector<std::string> ActionRegistry::names() const {
    std::vector<std::string> result;
    result.reserve(actions_.size());
    for (const auto& [name, action] : actions_) result.push_back(name);
    return result;
}

}  // namespace tavrin::window
