#pragma once
// The editor window's toolbar items as data: the identifiers a toolbar may
// hold, the set a new window starts with, what each item is (title, icon,
// action and who answers it) and the user's saved configuration (the item
// set and the display mode) in user defaults.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::window {

struct ToolbarItemSpec {
    std::string identifier;
    std::string title;
    // Icon theme name (a small drawn icon stands in when the desktop's
    // theme lacks it).
    std::string icon;
    // The action the pill sends ("saveDocument"; no trailing colon).
    std::string action;
    // Answered by the window itself; otherwise it travels the command chain
    // (the window's router: window, then application).
    bool windowTarget = true;
};

inline constexpr const char* kToolbarIdentifier = "TavrinEditorToolbar.v4";
inline constexpr const char* kToolbarSpace = "space";
inline constexpr const char* kToolbarFlexibleSpace = "flexibleSpace";
inline constexpr const char* kToolbarFollow = "tavrin.follow";
inline constexpr const char* kToolbarActions = "tavrin.actions";
// The Find button's action: shows or hides the find bar (no menu item has it).
inline constexpr const char* kToolbarFindAction = "toolbarFind";

// Every identifier a toolbar may hold, in the customisation order (19).
const std::vector<std::string>& toolbarAllowedItemIdentifiers();
// What a new window shows: a flexible space, the actions group, and the
// Follow toggle when the document follows a tail.
std::vector<std::string> toolbarDefaultItemIdentifiers(bool tailMode);
// The single pill of an identifier; none for spaces, the group, Follow and
// unknown names.
std::optional<ToolbarItemSpec> toolbarItemSpec(const std::string& identifier);
// The three pills of the actions group (Find, Filter Lines, CSV Grid).
const std::vector<ToolbarItemSpec>& toolbarActionGroupItems();
// The name a customisation palette shows for an identifier ("" for unknown).
std::string toolbarPaletteLabel(const std::string& identifier);

// How the toolbar shows its items: pills with icons, pills with icons and
// titles, or every item in its menu form (a text button; a group is a
// button with a drop-down menu).
enum class ToolbarDisplayMode { iconOnly, iconAndLabel, labelOnly };
// The stored names ("iconOnly", "iconAndLabel", "labelOnly").
std::string toRaw(ToolbarDisplayMode mode);
std::optional<ToolbarDisplayMode> toolbarDisplayModeFromRaw(std::string_view raw);

// The saved configuration: the item set the user chose (known identifiers
// in their order, unknown ones skipped; none when never customised) and the
// display mode.
struct ToolbarConfiguration {
    std::optional<std::vector<std::string>> identifiers;
    ToolbarDisplayMode displayMode = ToolbarDisplayMode::iconOnly;
    bool operator==(const ToolbarConfiguration&) const = default;
};
ToolbarConfiguration storedToolbarConfiguration();
void storeToolbarItemIdentifiers(const std::vector<std::string>& identifiers);
// Forgets the saved item set (each window starts with its default again).
void clearStoredToolbarItemIdentifiers();
void storeToolbarDisplayMode(ToolbarDisplayMode mode);

}  // namespace tavrin::window
