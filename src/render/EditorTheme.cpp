/*
 * Holds the two fixed palettes and decides which one applies. Reads go from the stored setting
 * through storedPreference() to current(), which asks the installed desktop query only when the
 * choice is to follow the system. Writes go the other way: the setters store the value first and
 * post a notification afterwards, so a listener that reads back finds the new value. The query and
 * the applier are process-wide hooks that start empty, and the code works without either.
 */
#include "render/EditorTheme.h"

#include <algorithm>

#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace tavrin::render {

Rgba systemColor(SystemColor color, bool dark) {
    switch (color) {
        case SystemColor::red:
            return dark ? Rgba{255, 69, 58} : Rgba{255, 59, 48};
        case SystemColor::orange:
            return dark ? Rgba{255, 159, 10} : Rgba{255, 149, 0};
        case SystemColor::yellow:
            return dark ? Rgba{255, 214, 10} : Rgba{255, 204, 0};
        case SystemColor::green:
            return dark ? Rgba{50, 215, 75} : Rgba{40, 205, 65};
        case SystemColor::blue:
            return dark ? Rgba{10, 132, 255} : Rgba{0, 122, 255};
        case SystemColor::pink:
            return dark ? Rgba{255, 55, 95} : Rgba{255, 45, 85};
        case SystemColor::purple:
            return dark ? Rgba{191, 90, 242} : Rgba{175, 82, 222};
        case SystemColor::separator:
            return dark ? Rgba{255, 255, 255, 0.1} : Rgba{0, 0, 0, 0.1};
    }
    // Reached only for a value outside the enum; the result is then opaque black, the default
    // Rgba.
    return {};
}

std::string_view toRaw(ThemePreference preference) {
    switch (preference) {
        case ThemePreference::system:
            return "system";
        case ThemePreference::dark:
            return "dark";
        case ThemePreference::light:
            return "light";
    }
    return "system";
}

// Accepts exactly the strings toRaw() produces. Older stored names such as "harbor" give nullopt
// here, although storedPreference() still understands them.
std::optional<ThemePreference> themePreferenceFromRaw(std::string_view raw) {
    if (raw == "system") return ThemePreference::system;
    if (raw == "dark") return ThemePreference::dark;
    if (raw == "light") return ThemePreference::light;
    return std::nullopt;
}

namespace {

EditorTheme makeDark() {
    EditorTheme t;
    t.id = "dark";
    t.name = "Dark";
    t.isDark = true;
    t.background = {28, 28, 28};
    t.text = {205, 211, 219};
    t.mutedText = {90, 99, 114};
    t.gutterBackground = {33, 38, 41};
    t.gutterText = {108, 108, 108};
    // Opaque black, while the light palette takes the desktop's separator colour, which is black
    // at 0.1 alpha.
    t.gutterSeparator = Rgba{0, 0, 0};
    t.currentLine = {255, 255, 255, 0.04};
    t.selection = {50, 64, 90};
    t.caret = {216, 72, 24};
    t.keyword = {180, 142, 221};
    t.string = {143, 191, 127};
    // The same values as mutedText, written out again: changing one leaves the other as it was.
    t.comment = {90, 99, 114};
    t.number = {232, 161, 79};
    // The number colour at 0.32 alpha. The search colours of both palettes are translucent, unlike
    // the selection.
    t.searchSoft = {232, 161, 79, 0.32};
    t.searchStrong = {232, 101, 79, 0.62};
    t.tabBarBackground = {33, 38, 41};
    t.tabActiveBackground = {54, 60, 68};
    t.statusBarBackground = {33, 38, 41};
    return t;
}

EditorTheme makeLight() {
    EditorTheme t;
    t.id = "light";
    t.name = "Light";
    t.isDark = false;
    t.background = {250, 248, 242};
    t.text = {56, 58, 66};
    t.mutedText = {168, 163, 154};
    t.gutterBackground = {250, 248, 242};
    t.gutterText = {179, 173, 162};
    t.gutterSeparator = systemColor(SystemColor::separator, false);
    t.currentLine = {0, 0, 0, 0.04};
    t.selection = {240, 224, 190};
    t.caret = {216, 72, 24};
    t.keyword = {166, 38, 164};
    t.string = {80, 161, 79};
    t.comment = {160, 161, 167};
    t.number = {193, 132, 1};
    t.searchSoft = {242, 213, 76, 0.45};
    t.searchStrong = {229, 144, 26, 0.62};
    t.tabBarBackground = {239, 235, 226};
    t.tabActiveBackground = {255, 255, 255};
    t.statusBarBackground = {242, 238, 230};
    return t;
}

// A function-local static is constructed on the first call, so a hook can be installed at any
// point of start-up. It holds an empty function until then.
std::function<bool()>& appearanceQuery() {
    static std::function<bool()> query;
    return query;
}

std::function<void(ThemePreference)>& appearanceApplier() {
    static std::function<void(ThemePreference)> apply;
    return apply;
}

}  // namespace

// Built once on first use and never changed, so the reference stays valid until static
// destruction; current() hands out copies instead.
const EditorTheme& EditorTheme::darkTheme() {
    static const EditorTheme theme = makeDark();
    return theme;
}

const EditorTheme& EditorTheme::lightTheme() {
    static const EditorTheme theme = makeLight();
    return theme;
}

ThemePreference EditorTheme::storedPreference() {
    const auto stored = platform::UserDefaults::standard().stringValue(kThemeKey);
    if (!stored) return ThemePreference::system;
    // Older names are mapped while reading and the file is left alone; the next setPreference()
    // overwrites them with "dark", "light" or "system".
    if (*stored == "dark" || *stored == "tavrinDark" || *stored == "harbor")
        return ThemePreference::dark;
    if (*stored == "light" || *stored == "quill") return ThemePreference::light;
    // An unknown string is treated like a missing one and follows the desktop.
    return ThemePreference::system;
}

EditorTheme EditorTheme::current() {
    switch (storedPreference()) {
        case ThemePreference::dark:
            return darkTheme();
        case ThemePreference::light:
            return lightTheme();
        case ThemePreference::system:
            break;
    }
    return systemAppearanceIsDark() ? darkTheme() : lightTheme();
}

// The order matters: applyAppearance() reads the preference back from the defaults, so storing
// must come first, or the applier would get the previous choice. Choosing the current preference
// again still applies and posts, unlike setEditorFontSize().
void EditorTheme::setPreference(ThemePreference preference) {
    platform::UserDefaults::standard().setString(kThemeKey, std::string(toRaw(preference)));
    applyAppearance();
    platform::NotificationCenter::defaultCenter().post(kThemeChangedNotification);
}

double EditorTheme::editorFontSize() {
    const auto stored = platform::UserDefaults::standard().doubleValue(kFontSizeKey);
    // A stored size outside the range is dropped, not clamped: 40 gives 13, not 36.
    if (stored && *stored >= kMinimumFontSize && *stored <= kMaximumFontSize) return *stored;
    return kDefaultFontSize;
}

void EditorTheme::setEditorFontSize(double size) {
    const double v = std::clamp(size, kMinimumFontSize, kMaximumFontSize);
    // Compares with the effective size, so a request for 50 clamps to 36 and does nothing when 36
    // is already in use. With nothing stored, asking for 13 writes nothing either.
    if (v == editorFontSize()) return;
    platform::UserDefaults::standard().setDouble(kFontSizeKey, v);
    platform::NotificationCenter::defaultCenter().post(kFontChangedNotification);
}

void EditorTheme::setSystemAppearanceQuery(std::function<bool()> isDark) {
    appearanceQuery() = std::move(isDark);
}

bool EditorTheme::systemAppearanceIsDark() {
    const auto& query = appearanceQuery();
    return query ? query() : false;
}

void EditorTheme::setAppearanceApplier(std::function<void(ThemePreference)> apply) {
    appearanceApplier() = std::move(apply);
}

void EditorTheme::applyAppearance() {
    // Without an applier this does nothing, and setPreference() still stores and posts.
    if (const auto& apply = appearanceApplier()) apply(storedPreference());
}

}  // namespace tavrin::render
