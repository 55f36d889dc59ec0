#pragma once
// The application's own tab groups: ordered groups of window controllers,
// each tab pinned or not, pinned tabs first in every group. Members are held
// weakly: a controller that goes leaves a dead entry that keeps its place
// until the next prune. Items are compared by identity. Main thread only.

#include <QPointer>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::app {

template <typename Item>
class TabGroups {
public:
    struct Entry {
        QPointer<Item> box;
        bool pinned = false;
        bool isLive() const { return !box.isNull(); }
    };
    using Group = std::vector<Entry>;

    std::vector<Group> groups;

    // Drops dead entries, then empty groups.
    void prune() {
        for (auto& group : groups) {
            std::erase_if(group, [](const Entry& entry) { return !entry.isLive(); });
        }
        std::erase_if(groups, [](const Group& group) { return group.empty(); });
    }

    // Puts an item that is in no group at the end of the partner's group,
    // else of the last group, else into a first group.
    void add(Item* item, Item* partner = nullptr) {
        prune();
        if (item == nullptr || location(item)) return;
        Entry entry{QPointer<Item>(item), false};
        if (partner) {
            if (auto at = location(partner)) {
                groups[at->first].push_back(std::move(entry));
                return;
            }
        }
        if (!groups.empty()) {
            groups.back().push_back(std::move(entry));
        } else {
            groups.push_back(Group{std::move(entry)});
        }
    }

    // Moves an item into the target's group, at `index` clamped into the
    // item's section (the end of it without an index).
    void move(Item* item, Item* target, std::optional<std::ptrdiff_t> index) {
        prune();
        auto from = location(item);
        auto to = location(target);
        if (!from || !to || from->first == to->first) return;
        Entry entry = takeEntry(*from);
        auto again = location(target);
        if (!again) {
            groups.push_back(Group{std::move(entry)});
            return;
        }
        insertClamped(again->first, std::move(entry), index);
    }

    // Moves an item within its own group, clamped into its section.
    void move(Item* item, std::ptrdiff_t index) {
        auto at = location(item);
        if (!at) return;
        Group& group = groups[at->first];
        Entry entry = group[at->second];
        group.erase(group.begin() + static_cast<std::ptrdiff_t>(at->second));
        const auto [lower, upper] = sectionRange(at->first, entry.pinned);
        const auto position = std::clamp<std::ptrdiff_t>(index, lower, upper);
        group.insert(group.begin() + position, std::move(entry));
    }

    // Takes an item out into a new last group of its own.
    void moveToNewGroup(Item* item) {
        auto at = location(item);
        if (!at) return;
        Entry entry = takeEntry(*at);
        groups.push_back(Group{std::move(entry)});
    }

    void remove(Item* item) {
        if (auto at = location(item)) takeEntry(*at);
    }

    // Pinning makes the tab the last pinned one; unpinning the first unpinned one.
    void setPinned(Item* item, bool pinned) {
        auto at = location(item);
        if (!at) return;
        Group& group = groups[at->first];
        if (group[at->second].pinned == pinned) return;
        Entry entry = group[at->second];
        group.erase(group.begin() + static_cast<std::ptrdiff_t>(at->second));
        entry.pinned = pinned;
        const auto [lower, upper] = sectionRange(at->first, pinned);
        group.insert(group.begin() + (pinned ? upper : lower), std::move(entry));
    }

    bool isPinned(const Item* item) const {
        auto at = location(item);
        return at && groups[at->first][at->second].pinned;
    }

    // (group index, entry index) of the item's live entry.
    std::optional<std::pair<std::size_t, std::size_t>> location(const Item* item) const {
        if (item == nullptr) return std::nullopt;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (std::size_t e = 0; e < groups[g].size(); ++e) {
                const Entry& entry = groups[g][e];
                if (entry.isLive() && entry.box.data() == item) return std::pair{g, e};
            }
        }
        return std::nullopt;
    }

    // The live items of the item's group in tab order; empty outside any group.
    std::vector<Item*> members(const Item* item) const {
        auto at = location(item);
        if (!at) return {};
        return liveItems(groups[at->first]);
    }

    // Every group's live items; groups without one are left out.
    std::vector<std::vector<Item*>> liveGroups() const {
        std::vector<std::vector<Item*>> result;
        for (const auto& group : groups) {
            auto items = liveItems(group);
            if (!items.empty()) result.push_back(std::move(items));
        }
        return result;
    }

    // The positions at which an entry with that flag may be inserted.
    std::pair<std::ptrdiff_t, std::ptrdiff_t> sectionRange(std::size_t groupIndex,
                                                           bool pinned) const {
        if (groupIndex >= groups.size()) return {0, 0};
        const Group& group = groups[groupIndex];
        const auto firstUnpinned =
            std::ranges::find_if(group, [](const Entry& entry) { return !entry.pinned; });
        const auto f = static_cast<std::ptrdiff_t>(firstUnpinned - group.begin());
        if (pinned) return {0, f};
        return {f, static_cast<std::ptrdiff_t>(group.size())};
    }

private:
    static std::vector<Item*> liveItems(const Group& group) {
        std::vector<Item*> items;
        for (const auto& entry : group) {
            if (entry.isLive()) items.push_back(entry.box.data());
        }
        return items;
    }

    Entry takeEntry(std::pair<std::size_t, std::size_t> at) {
        Group& group = groups[at.first];
        Entry entry = group[at.second];
        group.erase(group.begin() + static_cast<std::ptrdiff_t>(at.second));
        if (group.empty()) groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at.first));
        return entry;
    }

    void insertClamped(std::size_t groupIndex, Entry entry, std::optional<std::ptrdiff_t> index) {
        const auto [lower, upper] = sectionRange(groupIndex, entry.pinned);
        const auto position = index ? std::clamp<std::ptrdiff_t>(*index, lower, upper) : upper;
        Group& group = groups[groupIndex];
        group.insert(group.begin() + position, std::move(entry));
    }
};

}  // namespace tavrin::app
