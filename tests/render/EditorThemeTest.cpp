/*
 * Checks how the editor's theme and font size are derived from stored settings, and what is
 * announced when they change. EditorTheme keeps its preferences in the standard UserDefaults and
 * posts to the default notification center, where the fixture counts the posts. The desktop's
 * appearance and the step that applies a theme are replaced by callbacks. These are shared by the
 * whole process, so TearDown clears them.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "render/EditorTheme.h"

namespace tavrin::render {
namespace {

class EditorThemeTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        auto& center = platform::NotificationCenter::defaultCenter();
        themeToken = center.addObserver(EditorTheme::kThemeChangedNotification,
                                        [this](const platform::Notification&) { ++themePosts; });
        fontToken = center.addObserver(EditorTheme::kFontChangedNotification,
                                       [this](const platform::Notification&) { ++fontPosts; });
    }
    void TearDown() override {
        auto& center = platform::NotificationCenter::defaultCenter();
        // The observers capture this and the center outlives the fixture, so they must be gone
        // before the test object is destroyed.
        center.removeObserver(themeToken);
        center.removeObserver(fontToken);
        // Tests install callbacks that refer to their own local variables, which no longer exist
        // once the test body has returned.
        EditorTheme::setSystemAppearanceQuery(nullptr);
        EditorTheme::setAppearanceApplier(nullptr);
        ManualLoopTest::TearDown();
    }
    platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
    int themePosts = 0;
    int fontPosts = 0;
    uint64_t themeToken = 0;
    uint64_t fontToken = 0;
};

TEST_F(EditorThemeTest, StoredPreferenceReadsLegacyNames) {
    // An empty optional means the key is absent. Older names map to a current theme, such as
    // "harbor" to dark and "quill" to light. Matching is case-sensitive, so "Dark" is as unknown
    // as "sepia" and falls back to system.
    const std::vector<std::pair<std::optional<std::string>, ThemePreference>> cases = {
        {std::nullopt, ThemePreference::system}, {"system", ThemePreference::system},
        {"dark", ThemePreference::dark},         {"tavrinDark", ThemePreference::dark},
        {"harbor", ThemePreference::dark},       {"light", ThemePreference::light},
        {"quill", ThemePreference::light},       {"Dark", ThemePreference::system},
        {"sepia", ThemePreference::system},
    };
    for (const auto& [stored, expected] : cases) {
        if (stored) {
            defaults().setString(EditorTheme::kThemeKey, *stored);
        } else {
            defaults().remove(EditorTheme::kThemeKey);
        }
        EXPECT_EQ(EditorTheme::storedPreference(), expected) << stored.value_or("(missing)");
    }
    EXPECT_EQ(themePreferenceFromRaw("light"), ThemePreference::light);
    // The raw conversion reports an unknown name as empty; falling back to system is left to
    // storedPreference().
    EXPECT_FALSE(themePreferenceFromRaw("Light"));
}

TEST_F(EditorThemeTest, SystemFollowsTheDesktop) {
    bool dark = true;
    EditorTheme::setSystemAppearanceQuery([&] { return dark; });
    EXPECT_EQ(EditorTheme::current().id, "dark");
    dark = false;
    // The desktop is asked again on each call: the flag flipped without any notification, and the
    // theme still follows it.
    EXPECT_EQ(EditorTheme::current().id, "light");
    // The query still answers light here, so getting dark shows that a stored preference takes
    // precedence over the desktop.
    defaults().setString(EditorTheme::kThemeKey, "harbor");
    EXPECT_EQ(EditorTheme::current().id, "dark");
}

TEST_F(EditorThemeTest, SettingAPreferenceStoresAppliesAndAnnouncesOnce) {
    std::vector<ThemePreference> applied;
    EditorTheme::setAppearanceApplier([&](ThemePreference p) { applied.push_back(p); });
    EditorTheme::setPreference(ThemePreference::dark);
    EXPECT_EQ(defaults().stringValue(EditorTheme::kThemeKey), "dark");
    EXPECT_EQ(applied, (std::vector<ThemePreference>{ThemePreference::dark}));
    EXPECT_EQ(themePosts, 1);
    EXPECT_EQ(EditorTheme::current().id, "dark");
}

TEST_F(EditorThemeTest, FontSizeIsClampedAndAnnouncedOnlyWhenItChanges) {
    struct Case {
        std::optional<double> stored;
        double requested;
        // Empty means the call must leave the stored value, or its absence, as it was.
        std::optional<double> after;
        int posts;
    };
    // Requests are held to 9 through 36, so 40 stores 36 and 5 stores 9. With nothing stored the
    // size is already 13, so asking for 13 neither stores nor posts; from 20 the same request does
    // both.
    const std::vector<Case> cases = {
        {std::nullopt, 40, 36.0, 1}, {std::nullopt, 5, 9.0, 1}, {std::nullopt, 13, {}, 0},
        {20.0, 13, 13.0, 1},         {50.0, 14, 14.0, 1},       {14.0, 14, 14.0, 0},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            defaults().setDouble(EditorTheme::kFontSizeKey, *c.stored);
        } else {
            defaults().remove(EditorTheme::kFontSizeKey);
        }
        // Reset after the starting value is stored, so only posts caused by the call under test
        // are counted.
        fontPosts = 0;
        EditorTheme::setEditorFontSize(c.requested);
        EXPECT_EQ(defaults().doubleValue(EditorTheme::kFontSizeKey), c.after ? c.after : c.stored)
            << c.requested;
        EXPECT_EQ(fontPosts, c.posts) << c.requested;
    }
    defaults().setDouble(EditorTheme::kFontSizeKey, 50);
    // A stored size out of range is ignored in favour of the default 13, not pulled back to 36 as
    // a request would be.
    EXPECT_EQ(EditorTheme::editorFontSize(), 13);
}

TEST_F(EditorThemeTest, Palettes) {
    const auto& dark = EditorTheme::darkTheme();
    const auto& light = EditorTheme::lightTheme();
    EXPECT_EQ(dark.name, "Dark");
    EXPECT_EQ(light.name, "Light");
    EXPECT_EQ(dark.caret, light.caret);
    EXPECT_EQ(dark.caret, (Rgba{216, 72, 24}));
    EXPECT_EQ(dark.gutterSeparator, (Rgba{0, 0, 0}));
    // The light separator is taken from the system colours, while the dark one is a fixed black.
    EXPECT_EQ(light.gutterSeparator, systemColor(SystemColor::separator, false));
    EXPECT_EQ(dark.searchSoft, (Rgba{232, 161, 79, 0.32}));
    EXPECT_EQ(light.currentLine, (Rgba{0, 0, 0, 0.04}));
}

}  // namespace
}  // namespace tavrin::render
