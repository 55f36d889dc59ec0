// Toolbar item identifiers, their specs and the saved configuration.

#include "window/WindowToolbar.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"

namespace tavrin::window {

namespace {

// Keys inside the JSON object stored under kToolbarIdentifier. Renaming one makes the part already
// saved under the old key go unread.
constexpr const char* kItemsField = "items";
constexpr const char* kDisplayModeField = "displayMode";

// The items that are a single pill. Spaces, the actions group and Follow have no entry, so code
// that accepts an arbitrary identifier must handle those separately. The order here has no effect
// on the toolbar or its palette.
const std::vector<ToolbarItemSpec>& singleItems() {
    static const std::vector<ToolbarItemSpec> items{
        {"tavrin.save", "Save", "document-save", "saveDocument", true},
        {"tavrin.find", "Find", "edit-find", kToolbarFindAction, true},
        {"tavrin.filter", "Filter Lines", "view-sort-descending", "toggleFilterBar", true},
        {"tavrin.csv", "CSV Grid", "view-grid", "toggleCSVMode", true},
        {"tavrin.markers", "Markers", "document-edit", "showMarkersPanel", true},
        {"tavrin.compare", "Compare", "view-dual", "compareWith", true},
        {"tavrin.jobs", "Jobs", "system-run", "toolbarJobs", true},
        {"tavrin.quickopen", "Quick Open", "document-open-recent", "showQuickOpen", false},
        {"tavrin.palette", "Commands", "view-app-grid", "showCommandPalette", false},
        {"tavrin.clipboard", "Clipboard", "edit-paste", "showClipboardHistory", false},
        {"tavrin.goto", "Go To", "go-jump", "goToLine", false},
        {"tavrin.findinfiles", "Find in Files", "system-search", "showFindInFiles", false},
        {"tavrin.wordwrap", "Word Wrap", "format-justify-fill", "toggleWordWrap", true},
        {"tavrin.split", "Split", "view-paged", "toggleSplitView", true},
        {"tavrin.bookmark", "Bookmark", "bookmark-new", "toggleBookmark", false},
    };
    return items;
}

}  // namespace

// This list is also the filter for saved configurations: an identifier missing here is dropped
// when the configuration is read. A new single pill thus needs an entry both here and in
// singleItems().
const std::vector<std::string>& toolbarAllowedItemIdentifiers() {
    static const std::vector<std::string> identifiers{
        kToolbarActions,   "tavrin.save",        "tavrin.find",        "tavrin.filter",
        "tavrin.csv",      "tavrin.markers",     "tavrin.compare",     "tavrin.jobs",
        kToolbarFollow,    "tavrin.quickopen",   "tavrin.palette",     "tavrin.clipboard",
        "tavrin.goto",     "tavrin.findinfiles", "tavrin.wordwrap",    "tavrin.split",
        "tavrin.bookmark", kToolbarSpace,        kToolbarFlexibleSpace};
    return identifiers;
}

// A tailing window starts with flexible space, actions and Follow; another window gets just the
// first two. The leading flexible space pushes the rest to the right.
std::vector<std::string> toolbarDefaultItemIdentifiers(bool tailMode) {
    std::vector<std::string> identifiers{kToolbarFlexibleSpace, kToolbarActions};
    if (tailMode) identifiers.emplace_back(kToolbarFollow);
    return identifiers;
}

std::optional<ToolbarItemSpec> toolbarItemSpec(const std::string& identifier) {
    for (const auto& item : singleItems()) {
        if (item.identifier == identifier) return item;
    }
    return std::nullopt;
}

const std::vector<ToolbarItemSpec>& toolbarActionGroupItems() {
    // Each lookup is dereferenced without a test, so these three identifiers must stay in
    // singleItems().
    static const std::vector<ToolbarItemSpec> items{
        *toolbarItemSpec("tavrin.find"),
        *toolbarItemSpec("tavrin.filter"),
        *toolbarItemSpec("tavrin.csv"),
    };
    return items;
}

// The four identifiers without a spec are answered first; the rest take their title from the spec.
std::string toolbarPaletteLabel(const std::string& identifier) {
    if (identifier == kToolbarActions) return "Find \u00b7 Filter \u00b7 CSV";
    if (identifier == kToolbarFollow) return "Follow Tail";
    if (identifier == kToolbarSpace) return "Space";
    if (identifier == kToolbarFlexibleSpace) return "Flexible Space";
    const auto spec = toolbarItemSpec(identifier);
    return spec ? spec->title : std::string();
}

std::string toRaw(ToolbarDisplayMode mode) {
    switch (mode) {
        case ToolbarDisplayMode::iconOnly:
            return "iconOnly";
        case ToolbarDisplayMode::iconAndLabel:
            return "iconAndLabel";
        case ToolbarDisplayMode::labelOnly:
            return "labelOnly";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "iconOnly";
}

std::optional<ToolbarDisplayMode> toolbarDisplayModeFromRaw(std::string_view raw) {
    // Comparing through toRaw() keeps the stored names in one place, so both directions agree by
    // construction.
    for (auto mode : {ToolbarDisplayMode::iconOnly, ToolbarDisplayMode::iconAndLabel,
                      ToolbarDisplayMode::labelOnly}) {
        if (toRaw(mode) == raw) return mode;
    }
    return std::nullopt;
}

// Each part falls back by itself: a damaged item list does not lose the display mode, and an
// unknown mode name does not lose the items.
ToolbarConfiguration storedToolbarConfiguration() {
    ToolbarConfiguration configuration;
    const auto stored = platform::UserDefaults::standard().jsonValue(kToolbarIdentifier);
    if (!stored || !stored->is_object()) return configuration;
    if (auto mode = stored->find(kDisplayModeField); mode != stored->end() && mode->is_string()) {
        configuration.displayMode = toolbarDisplayModeFromRaw(mode->get<std::string>())
                                        .value_or(ToolbarDisplayMode::iconOnly);
    }
    auto items = stored->find(kItemsField);
    // Leaves the identifiers unset, which tells the caller to use the default set. The display
    // mode read above is still returned.
    if (items == stored->end() || !items->is_array()) return configuration;
    const auto& allowed = toolbarAllowedItemIdentifiers();
    std::vector<std::string> known;
    for (const auto& item : *items) {
        if (!item.is_string()) continue;
        const auto identifier = item.get<std::string>();
        // Order and repeated entries are kept. For example ["tavrin.save", 5, "x"] yields just
        // "tavrin.save".
        if (std::ranges::find(allowed, identifier) != allowed.end()) known.push_back(identifier);
    }
    // Assigned even when empty: a saved empty list means a toolbar without items, which differs
    // from never having customised it.
    configuration.identifiers = std::move(known);
    return configuration;
}

namespace {

// Reads the whole object, changes one field and writes it back, so storing the items leaves the
// display mode alone and the reverse. Anything stored that is not an object is replaced by a fresh
// one.
void storeField(const char* field, nlohmann::json value) {
    auto& defaults = platform::UserDefaults::standard();
    auto stored = defaults.jsonValue(kToolbarIdentifier).value_or(nlohmann::json::object());
    if (!stored.is_object()) stored = nlohmann::json::object();
    stored[field] = std::move(value);
    defaults.setJson(kToolbarIdentifier, stored);
}

}  // namespace

void storeToolbarItemIdentifiers(const std::vector<std::string>& identifiers) {
    storeField(kItemsField, identifiers);
}

void clearStoredToolbarItemIdentifiers() {
    auto& defaults = platform::UserDefaults::standard();
    auto stored = defaults.jsonValue(kToolbarIdentifier);
    // With nothing usable stored there is no item set to forget, and nothing is written.
    if (!stored || !stored->is_object()) return;
    // Erasing the key, rather than storing an empty list, is what brings the default set back; the
    // display mode stays saved.
    stored->erase(kItemsField);
    defaults.setJson(kToolbarIdentifier, *stored);
}

void storeToolbarDisplayMode(ToolbarDisplayMode mode) {
    storeField(kDisplayModeField, toRaw(mode));
}

}  // namespace tavrin::window
