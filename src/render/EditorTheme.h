#pragma once
// The editor's two palettes (dark and light), the stored choice between them
// (dark, light or following the desktop), the editor font size, and the two
// notifications that tell open views to redraw. Colours are plain sRGB
// values; the views turn them into their toolkit's colours. Main thread. No Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::render {

// An sRGB colour with alpha.
struct Rgba {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    double alpha = 1.0;
    Rgba withAlpha(double a) const { return {red, green, blue, a}; }
    bool operator==(const Rgba&) const = default;
};

// The desktop's named colours, one fixed table per appearance.
enum class SystemColor { red, orange, yellow, green, blue, pink, purple, separator };
Rgba systemColor(SystemColor color, bool dark);

enum class ThemePreference { system, dark, light };
std::string_view toRaw(ThemePreference preference);
std::optional<ThemePreference> themePreferenceFromRaw(std::string_view raw);

struct EditorTheme {
    std::string id;
    std::string name;
    std::optional<bool> isDark;
    Rgba background;
    Rgba text;
    Rgba mutedText;
    Rgba gutterBackground;
    Rgba gutterText;
    std::optional<Rgba> gutterSeparator;
    Rgba currentLine;
    Rgba selection;
    Rgba caret;
    Rgba keyword;
    Rgba string;
    Rgba comment;
    Rgba number;
    Rgba searchSoft;
    Rgba searchStrong;
    Rgba tabBarBackground;
    Rgba tabActiveBackground;
    Rgba statusBarBackground;

    bool operator==(const EditorTheme&) const = default;
    bool dark() const { return isDark.value_or(false); }

    static const EditorTheme& darkTheme();
    static const EditorTheme& lightTheme();

    static constexpr const char* kThemeKey = "tavrin.editorTheme";
    static constexpr const char* kFontSizeKey = "tavrin.editorFontSize";
    static constexpr const char* kThemeChangedNotification = "tavrinEditorThemeChanged";
    static constexpr const char* kFontChangedNotification = "tavrinEditorFontChanged";
    static constexpr double kDefaultFontSize = 13;
    static constexpr double kMinimumFontSize = 9;
    static constexpr double kMaximumFontSize = 36;

    // The stored preference (legacy names read as dark or light).
    static ThemePreference storedPreference();
    // The palette to draw with now.
    static EditorTheme current();
    // Stores a preference, applies it, posts the theme notification.
    static void setPreference(ThemePreference preference);
    // The stored font size when it lies in 9...36, else 13.
    static double editorFontSize();
    // Stores the size clamped to 9...36 and posts the font notification,
    // when that changes the effective size.
    static void setEditorFontSize(double size);

    // The desktop's appearance for the system preference (the views install
    // the real query; without one the desktop counts as light).
    static void setSystemAppearanceQuery(std::function<bool()> isDark);
    static bool systemAppearanceIsDark();
    // Applies the stored preference to the application (installed by the
    // views; called by setPreference).
    static void setAppearanceApplier(std::function<void(ThemePreference)> apply);
    static void applyAppearance();
};

}  // namespace tavrin::render
