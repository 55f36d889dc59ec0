/*
 * Pins down how key bindings are shown, stored and resolved. User overrides are kept as a map from
 * menu path to key and modifiers, and the store tests write them, reread them from user defaults
 * and feed in malformed text. The conflict tests need no storage: they pass a command list and an
 * override map straight in, and look up which command holds a shortcut once the overrides have
 * replaced the built-in ones.
 */
#include <gtest/gtest.h>

#include <set>

#include "StoreTestSupport.h"
#include "tools/KeyBindings.h"

namespace tavrin::tools {
namespace {

using namespace KeyBindingStore;
namespace KM = KeyModifier;

// A separate suite name is needed because GoogleTest does not let TEST and TEST_F share one.
class KeyBindingsTest : public test::StoreTest {};

TEST(KeyBindings, MenuPathsAndMnemonics) {
    EXPECT_EQ(menuPath({"View", "Folding", "Fold All"}), "View \u25B8 Folding \u25B8 Fold All");
    EXPECT_EQ(menuPath({"File"}), "File");
    // A single ampersand marks a mnemonic and is dropped, even at the end of the text; a doubled
    // one stands for a literal ampersand.
    EXPECT_EQ(withoutMnemonics("&File"), "File");
    EXPECT_EQ(withoutMnemonics("Find && &Replace\u2026"), "Find & Replace\u2026");
    EXPECT_EQ(withoutMnemonics("trailing&"), "trailing");
}

TEST(KeyBindings, DisplayStrings) {
    // A missing key and an empty key both show as a dash, whatever the modifiers. Modifiers appear
    // in the fixed order Meta, Ctrl, Alt, Shift; single letters are capitalised, while named keys
    // such as Esc keep their spelling.
    const std::vector<std::tuple<std::optional<std::string>, uint64_t, std::string>> cases = {
        {std::nullopt, KM::control, "\u2014"},
        {"", KM::control, "\u2014"},
        {"o", KM::control | KM::shift, "Ctrl+Shift+O"},
        {"k", 0, "K"},
        {"o", KM::mask, "Meta+Ctrl+Alt+Shift+O"},
        {"Esc", KM::alt, "Alt+Esc"},
        {"Left", KM::control | KM::alt, "Ctrl+Alt+Left"},
        {"/", KM::alt, "Alt+/"},
    };
    for (const auto& [key, modifiers, text] : cases) EXPECT_EQ(displayString(key, modifiers), text);
}

TEST_F(KeyBindingsTest, OverridesRoundTripAndUnreadableDataCountsAsNone) {
    EXPECT_TRUE(loadOverrides().empty());
    storeOverride("k", KM::control | KM::shift, "Edit \u25B8 Delete");
    // An empty key is a stored value of its own, distinct from having no override, so it must
    // survive the relaunch.
    storeOverride("", 0, "File \u25B8 Quick Open\u2026");
    relaunch();
    auto overrides = loadOverrides();
    EXPECT_EQ(overrides.size(), 2u);
    EXPECT_EQ(overrides["Edit \u25B8 Delete"], (KeyBindingOverride{"k", KM::control | KM::shift}));
    EXPECT_EQ(overrides["File \u25B8 Quick Open\u2026"], (KeyBindingOverride{"", 0}));

    storeOverride(std::nullopt, 0, "Edit \u25B8 Delete");  // cleared
    EXPECT_EQ(loadOverrides().size(), 1u);
    // Clearing an identifier that has no entry must not create one.
    storeOverride(std::nullopt, 0, "Never Stored");
    EXPECT_EQ(loadOverrides().size(), 1u);

    // In turn: modifiers missing, modifiers negative, an array instead of an object, and truncated
    // JSON.
    for (const char* stored :
         {R"({"a":{"key":"k"}})", R"({"a":{"key":"k","modifiers":-1}})", R"(["a"])", "{"}) {
        storeText(kDefaultsKey, stored);
        EXPECT_TRUE(loadOverrides().empty()) << stored;
    }
    // The next change replaces the unreadable value with just that change.
    storeOverride("x", KM::control, "A");
    EXPECT_EQ(loadOverrides(), (Overrides{{"A", {"x", KM::control}}}));
}

TEST(KeyBindings, EffectiveShortcutsAndConflicts) {
    const std::vector<CommandShortcut> commands = {
        {"File \u25B8 Quick Open\u2026", KeyBindingOverride{"O", KM::control | KM::shift}},
        {"Window \u25B8 Show Next Tab", KeyBindingOverride{"Tab", KM::control}},
        {"Window \u25B8 Show Next Tab", KeyBindingOverride{"]", KM::control | KM::shift}},
        {"Edit \u25B8 Copy Line", std::nullopt},
        {"Edit \u25B8 Delete Line", KeyBindingOverride{"K", KM::control | KM::shift}},
    };
    const Overrides none;
    // The lower-case "o" matches the built-in "O". The last argument names the command being
    // edited, which is left out of the search.
    EXPECT_EQ(conflict(commands, none, "o", KM::control | KM::shift, "Edit \u25B8 Copy Line"),
              "File \u25B8 Quick Open\u2026");
    EXPECT_FALSE(
        conflict(commands, none, "o", KM::control, "Edit \u25B8 Copy Line"));  // other modifiers
    EXPECT_FALSE(conflict(commands, none, "O", KM::control | KM::shift,
                          "File \u25B8 Quick Open\u2026"));  // itself
    // An empty key conflicts with nothing.
    EXPECT_FALSE(conflict(commands, none, "", 0, "x"));
    // Both twins keep their own shortcut.
    EXPECT_EQ(conflict(commands, none, "]", KM::control | KM::shift, ""),
              "Window \u25B8 Show Next Tab");
    EXPECT_EQ(conflict(commands, none, "tab", KM::control, ""), "Window \u25B8 Show Next Tab");

    // An override replaces the built-in shortcut of every command with that
    // identifier; an empty override leaves the command without a shortcut.
    const Overrides overrides = {{"File \u25B8 Quick Open\u2026", {"", 0}},
                                 {"Edit \u25B8 Copy Line", {"o", KM::control | KM::shift}},
                                 {"Window \u25B8 Show Next Tab", {"n", KM::alt}}};
    // Quick Open gave up Ctrl+Shift+O through its empty override, so the only holder left is Copy
    // Line, which has no built-in shortcut.
    EXPECT_EQ(conflict(commands, overrides, "O", KM::control | KM::shift, ""),
              "Edit \u25B8 Copy Line");
    EXPECT_FALSE(conflict(commands, overrides, "tab", KM::control, ""));
    EXPECT_EQ(effectiveShortcut(commands[2], overrides), (KeyBindingOverride{"n", KM::alt}));
    EXPECT_EQ(effectiveShortcut(commands[4], overrides), commands[4].builtIn);
    EXPECT_EQ(effectiveShortcut(commands[3], none), std::nullopt);
}

}  // namespace
}  // namespace tavrin::tools
