/*
 * Drives the find and replace panel through its Qt widgets and checks what it hands to its owner.
 * The fixture builds a new panel over reset user defaults, and the recorded hooks append one line
 * per call to a list that tests drain after an action, so the order of calls is compared along
 * with their arguments. Presets and query history go through the tools stores, while the prompts
 * for names, deletions and files are replaced by lambdas that answer at once. Hooks must be
 * installed before the clicks they are to record; one test leaves them out on purpose.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "UiTestSupport.h"
#include "findui/AdvancedFindPanel.h"
#include "platform/UserDefaults.h"
#include "tools/Presets.h"

namespace tavrin::findui {
namespace {

// Writes the query and then a word for each flag that is on, in a fixed order, so a regex search
// for needle with escapes reads "needle regex escapes". A flag that is off adds nothing.
std::string describe(const search::SearchOptions& o) {
    return o.query + (o.caseSensitive ? " case" : "") + (o.wholeWord ? " word" : "") +
           (o.regex ? " regex" : "") + (o.escapes ? " escapes" : "");
}

class AdvancedFindPanelTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        test::uiApplication();
        platform::UserDefaults::resetStandard();
        // Built last, since Qt needs an application object before any widget exists, and with the
        // defaults already reset so that presets of an earlier test cannot shift the menu indexes.
        panel = std::make_unique<AdvancedFindPanel>();
    }
    void TearDown() override {
        // The panel goes before the rest of the fixture. Its hooks write to calls, which is
        // declared after panel and would otherwise be destroyed first.
        panel.reset();
        platform::UserDefaults::resetStandard();
        ManualLoopTest::TearDown();
    }
    // Hooks that record every call as one line.
    void recordHooks() {
        AdvancedFindPanel::Hooks h;
        h.apply = [this](const search::SearchOptions& o, const std::string& r, bool wrap,
                         bool inSelection) {
            // The slash separates the options from the replacement text. Flags that are off leave
            // no trace, so an expected line without " wrap" also proves that wrap was off.
            calls.push_back("apply " + describe(o) + " / " + r + (wrap ? " wrap" : "") +
                            (inSelection ? " sel" : ""));
        };
        h.next = [this] { calls.push_back("next"); };
        h.previous = [this] { calls.push_back("previous"); };
        h.count = [this] { calls.push_back("count"); };
        h.findAll = [this] { calls.push_back("findAll"); };
        h.findAllOpenDocuments = [this] { calls.push_back("openDocs"); };
        h.bookmarkAll = [this] { calls.push_back("bookmarkAll"); };
        h.replaceCurrent = [this](const std::string& r) { calls.push_back("replace " + r); };
        h.replaceAll = [this](const std::string& r) { calls.push_back("replaceAll " + r); };
        h.panelClosed = [this] { calls.push_back("closed"); };
        panel->hooks = h;
    }
    // Empties the list as it returns it, so an expectation sees only the calls made since the
    // previous take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    std::vector<QString> presetItems() const {
        std::vector<QString> items;
        for (int i = 0; i < panel->presetPopup()->count(); ++i) {
            const QString text = panel->presetPopup()->itemText(i);
            // A separator has no text; writing it as dashes makes its position part of the
            // expected list.
            items.push_back(text.isEmpty() ? QStringLiteral("---") : text);
        }
        return items;
    }

    std::unique_ptr<AdvancedFindPanel> panel;
    std::vector<std::string> calls;
};

TEST_F(AdvancedFindPanelTest, ShowSeedsModesAndOptionsBothWays) {
    recordHooks();
    struct Case {
        bool regex, escapes;
        // A pointer to the accessor lets each row name the radio button that show must check.
        QRadioButton* (AdvancedFindPanel::*radio)() const;
        // Differs from the escapes passed in only for the regex row without them, which still
        // reads back as true.
        bool readBackEscapes;
    };
    const std::vector<Case> cases = {
        {true, true, &AdvancedFindPanel::modeRegexRadio, true},
        {true, false, &AdvancedFindPanel::modeRegexRadio, true},  // regex always carries escapes
        {false, true, &AdvancedFindPanel::modeExtendedRadio, true},
        {false, false, &AdvancedFindPanel::modeNormalRadio, false},
    };
    for (const auto& c : cases) {
        // One panel serves every row, so show has to replace the mode left by the round before.
        // Case and word stay on throughout to show that the mode does not disturb them.
        search::SearchOptions options{"a b", true, true, c.regex, c.escapes};
        panel->show(options, "r", false);
        EXPECT_TRUE((panel.get()->*c.radio)()->isChecked()) << c.regex << c.escapes;
        const auto read = panel->currentOptions();
        EXPECT_EQ(read.regex, c.regex);
        EXPECT_EQ(read.escapes, c.readBackEscapes);
        EXPECT_EQ(read.query, "a b");
        EXPECT_TRUE(read.caseSensitive && read.wholeWord);
        EXPECT_FALSE(panel->wrapCheck()->isChecked());
    }
    EXPECT_EQ(panel->panel()->windowTitle(), "Find & Replace");
    EXPECT_TRUE(panel->isVisible());
    // Backward direction and In selection survive a second show.
    panel->backwardCheck()->setChecked(true);
    // Wrap comes in through the last argument of show and changes with it, whereas these two boxes
    // were ticked by hand and have to outlast the call.
    panel->inSelectionCheck()->setChecked(true);
    panel->show({"x"}, "", true);
    EXPECT_TRUE(panel->backwardCheck()->isChecked());
    EXPECT_TRUE(panel->inSelectionCheck()->isChecked());
    EXPECT_TRUE(panel->wrapCheck()->isChecked());
    EXPECT_EQ(panel->queryCombo()->currentText(), "x");
}

TEST_F(AdvancedFindPanelTest, ButtonsApplyFirstThenCallTheirHookAndBackwardSwapsDirections) {
    recordHooks();
    panel->show({"needle", false, false, true, true}, "pin", true);
    panel->inSelectionCheck()->setChecked(true);
    // Button titles with the line their hook records. The two replace hooks also carry the
    // replacement text, here "pin".
    const std::vector<std::pair<QString, std::string>> buttons = {
        {"Find Next", "next"},
        {"Find Previous", "previous"},
        {"Count", "count"},
        {"Find All in Document", "findAll"},
        {"Find All in Open Docs", "openDocs"},
        {"Bookmark All", "bookmarkAll"},
        {"Replace", "replace pin"},
        {"Replace All", "replaceAll pin"},
    };
    for (const auto& [title, hook] : buttons) {
        panel->button(title)->click();
        // Exactly two lines per click: apply hands over the current fields first, then the action
        // runs. Were the order reversed, the action would work with the options of the previous
        // search.
        EXPECT_EQ(take(),
                  (std::vector<std::string>{"apply needle regex escapes / pin wrap sel", hook}))
            << title.toStdString();
    }
    panel->backwardCheck()->setChecked(true);
    panel->button("Find Next")->click();
    panel->button("Find Previous")->click();
    const auto got = take();
    // Stops here on a wrong size, since the lines below index into the list. Two clicks give four
    // lines, with apply at 0 and 2 and the swapped actions at 1 and 3.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "previous");
    EXPECT_EQ(got[3], "next");

    // Return in the query field is Find Next (backward still on).
    panel->queryCombo()->lineEdit()->setFocus();
    QTest::keyClick(panel->queryCombo()->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(take(),
              (std::vector<std::string>{"apply needle regex escapes / pin wrap sel", "previous"}));

    panel->button("Close")->click();
    // Close reports itself without an apply before it, unlike the action buttons.
    EXPECT_EQ(take(), (std::vector<std::string>{"closed"}));
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(AdvancedFindPanelTest, TitleBarCloseAndEscapeHideAndReportLikeClose) {
    recordHooks();
    panel->show({"q"}, "", true);
    panel->panel()->close();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(take(), (std::vector<std::string>{"closed"}));
    // Showing the panel again after a close must work, and the second way of closing must again
    // report exactly once.
    panel->show({"q"}, "", true);
    QTest::keyClick(panel->panel(), Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(take(), (std::vector<std::string>{"closed"}));
}

TEST_F(AdvancedFindPanelTest, WithoutHooksButtonsOnlyReloadHistoryAndCloseStillHides) {
    panel->show({"q"}, "", true);
    // Recorded after show, so the entry can reach the combo box only through the reload that the
    // click causes.
    tools::recordHistory("older", tools::kFindQueryHistoryKey);
    panel->button("Count")->click();
    // A count of one also shows that the click did not add the typed "q" to the history.
    ASSERT_EQ(panel->queryCombo()->count(), 1);
    EXPECT_EQ(panel->queryCombo()->itemText(0), "older");
    // Refilling the list must leave the text in the field alone.
    EXPECT_EQ(panel->queryCombo()->currentText(), "q");
    panel->button("Close")->click();
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(AdvancedFindPanelTest, SummaryKeepsItsHeightWhenEmpty) {
    panel->setSummary("", AdvancedFindPanel::secondaryColor());
    // The label gets a space in place of an empty text, which keeps a line of text in it.
    EXPECT_EQ(panel->summaryLabel()->text(), " ");
    panel->setSummary("3 matches on 2 lines", AdvancedFindPanel::orangeColor());
    EXPECT_EQ(panel->summaryLabel()->text(), "3 matches on 2 lines");
}

TEST_F(AdvancedFindPanelTest, PresetsMenuByIndexSavesLoadsAndDeletes) {
    recordHooks();
    panel->show({""}, "", true);
    using V = std::vector<QString>;
    EXPECT_EQ(presetItems(), (V{"Presets", "---", "Save as Preset\u2026", "---",
                                "Import Presets\u2026", "Export Presets\u2026"}));

    // An empty query saves nothing and says so.
    int asked = 0;
    // The prompt captures this by reference, so a later assignment changes the next answer without
    // a new lambda.
    std::optional<std::string> answer = "  spaced  ";
    panel->prompts.presetName = [&](QWidget*) {
        ++asked;
        return answer;
    };
    panel->presetChanged(2);
    // The refusal comes before the prompt: nobody is asked for a name that could not be used.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(panel->summaryLabel()->text(), "Nothing to save \u2014 the find field is empty");

    // Saved in regex mode: escapes stored as set, the name trimmed.
    panel->show({"err\\d+", false, false, true, false}, "E", true);
    panel->presetChanged(2);
    ASSERT_EQ(tools::NamedSearchStore::load().size(), 1u);
    const auto saved = tools::NamedSearchStore::load().front();
    EXPECT_EQ(saved.name, "spaced");
    // Escapes were passed as false but are stored as true, because regex mode reads back with them
    // on.
    EXPECT_TRUE(saved.regex && saved.escapes);
    EXPECT_EQ(saved.replacement, "E");
    EXPECT_EQ(panel->summaryLabel()->text(), "Preset \u201cspaced\u201d saved");
    // A name of spaces only saves nothing.
    answer = "   ";
    panel->presetChanged(3);  // n = 1: index 3 saves
    panel->prompts.presetToDelete = [](QWidget*, const std::vector<std::string>&) {
        return std::optional<int>();
    };
    panel->presetChanged(4);  // n = 1: index 4 deletes (cancelled)
    EXPECT_EQ(tools::NamedSearchStore::load().size(), 1u);
    // One preset moves the later items: Save goes from 2 to 3, Delete appears at 4, and Import and
    // Export end up at 6 and 7.
    EXPECT_EQ(presetItems(),
              (V{"Presets", "spaced", "---", "Save as Preset\u2026", "Delete a Preset\u2026", "---",
                 "Import Presets\u2026", "Export Presets\u2026"}));

    // Item 1 loads the preset and applies it; the menu keeps the name.
    panel->show({"other"}, "", false);
    // Drops whatever was recorded so far, so the next take holds only what loading the preset
    // causes.
    take();
    panel->presetChanged(1);
    // A single apply and no search action. The missing " wrap" shows that loading keeps the wrap
    // setting of the last show.
    EXPECT_EQ(take(), (std::vector<std::string>{"apply err\\d+ regex escapes / E"}));
    EXPECT_TRUE(panel->modeRegexRadio()->isChecked());
    EXPECT_EQ(panel->presetPopup()->currentText(), "spaced");

    // Delete with an index outside the list removes nothing; inside, removes.
    panel->prompts.presetToDelete = [](QWidget*, const std::vector<std::string>&) {
        return std::optional<int>(5);
    };
    panel->presetChanged(4);
    EXPECT_EQ(tools::NamedSearchStore::load().size(), 1u);
    panel->prompts.presetToDelete = [](QWidget*, const std::vector<std::string>& names) {
        EXPECT_EQ(names, (std::vector<std::string>{"spaced"}));
        return std::optional<int>(0);
    };
    panel->presetChanged(4);
    EXPECT_TRUE(tools::NamedSearchStore::load().empty());
    EXPECT_EQ(panel->presetPopup()->currentIndex(), 0);
}

TEST_F(AdvancedFindPanelTest, ImportAndExportThroughFiles) {
    panel->show({""}, "", true);
    const fs::path dir = home();
    struct Case {
        std::string name;
        std::string content;
        QString summary;
        // Number of presets in the store after the round. Rounds share one store, so the empty and
        // the malformed file must leave the first import in place.
        size_t stored;
    };
    const std::vector<Case> cases = {
        {"one.json",
         R"([{"name":"a","query":"x","caseSensitive":false,"wholeWord":false,"regex":false,)"
         R"("escapes":false,"replacement":""}])",
         "Imported 1 preset", 1},
        {"empty.json", "[]", "Imported 0 presets", 1},
        {"bad.json", "{not json", "Import failed \u2014 not a preset file", 1},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / c.name, c.content);
        panel->prompts.importFile = [&](QWidget*) { return std::optional(dir / c.name); };
        // Import is item 4 without presets, n + 5 with n of them.
        const int n = static_cast<int>(panel->searchPresets().size());
        // The first round has n = 0 and uses 4; the import then makes n = 1, so the later rounds
        // use 6.
        panel->presetChanged(n == 0 ? 4 : n + 5);
        EXPECT_EQ(panel->summaryLabel()->text(), c.summary) << c.name;
        EXPECT_EQ(tools::NamedSearchStore::load().size(), c.stored) << c.name;
    }

    // Export (n = 1: index 7) writes the store's JSON; a failed write says why.
    QString suggested;
    panel->prompts.exportFile = [&](QWidget*, const QString& s) {
        suggested = s;
        return std::optional(dir / "out.json");
    };
    panel->presetChanged(7);
    EXPECT_EQ(suggested, "tavrin-searches.json");
    EXPECT_EQ(panel->summaryLabel()->text(), "Presets exported to out.json");
    const std::string written = test::readFile(dir / "out.json");
    const auto bytes = tools::NamedSearchStore::exportJSON();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(written, std::string(bytes->begin(), bytes->end()));

    panel->prompts.exportFile = [&](QWidget*, const QString&) {
        // The parent folder does not exist, so the write fails. Only the prefix is compared below,
        // leaving the reason open.
        return std::optional(dir / "missing-folder" / "out.json");
    };
    panel->presetChanged(7);
    EXPECT_TRUE(panel->summaryLabel()->text().startsWith("Export failed: "));

    // With no presets, Export says there is nothing to export.
    tools::NamedSearchStore::deleteNamed("a");
    // The preset was deleted directly in the store, so the panel is shown again before its menu is
    // used. Without presets Export is back at index 5.
    panel->show({""}, "", true);
    panel->presetChanged(5);
    EXPECT_EQ(panel->summaryLabel()->text(), "No presets to export");
}

}  // namespace
}  // namespace tavrin::findui
