// The list-editor settings windows on a temporary defaults file: each edit
// stores at once, filling the editors stores nothing, and the stored list
// is what a new process reads.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <functional>
#include <memory>

#include "UiTestSupport.h"
#include "lognav/LogSeverityPatternStore.h"
#include "tools/StoreTestSupport.h"
#include "tools/ui/FilePatternRulesWindow.h"
#include "tools/ui/LogSeverityPatternsWindow.h"
#include "tools/ui/SnippetsWindow.h"

namespace tavrin::tools::ui {
namespace {

class SettingsWindowTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        tavrin::test::uiApplication();
    }
    // Types into a field as the user does and ends its editing.
    static void type(QLineEdit* field, const QString& text) {
        field->setText(text);
        Q_EMIT field->editingFinished();
    }
    static std::vector<std::string> titles(QListWidget* list) {
        std::vector<std::string> out;
        for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
        return out;
    }
};

// ---- File pattern rules

TEST_F(SettingsWindowTest, RulesWindowStoresEachEditAndNothingWhileFilling) {
    FilePatternRule::saveAll({{"*.csv", true, 7, "utf32LE", std::nullopt}});
    const std::string stored = storedText(FilePatternRule::kDefaultsKey);
    FilePatternRulesWindow window;
    window.show();
    // Filling the editors wrote nothing, though the unknown tab width and
    // encoding show as the defaults.
    EXPECT_EQ(storedText(FilePatternRule::kDefaultsKey), stored);
    EXPECT_EQ(window.wrapPopup()->currentText(), "Wrap: On");
    EXPECT_EQ(window.tabPopup()->currentText(), "Tab Width: Default");
    EXPECT_EQ(window.encodingPopup()->currentText(), "Encoding: Default");
    EXPECT_EQ(titles(window.list()), (std::vector<std::string>{"*.csv  \u00B7  wrap tab enc"}));

    // Any edit stores the row as shown: no tab width, no encoding.
    type(window.syntaxField(), "HTML ");
    EXPECT_EQ(FilePatternRule::loadAll(),
              (std::vector<FilePatternRule>{{"*.csv", true, std::nullopt, std::nullopt, "html"}}));

    window.addRule();
    EXPECT_EQ(window.list()->currentRow(), 1);
    EXPECT_EQ(window.patternField()->text(), "*.log");
    window.encodingPopup()->setCurrentIndex(window.encodingPopup()->findText("Shift-JIS"));
    window.tabPopup()->setCurrentIndex(4);
    type(window.patternField(), "  access-*.txt\t");
    EXPECT_EQ(FilePatternRule::loadAll()[1],
              (FilePatternRule{"access-*.txt", std::nullopt, 8, "shiftJIS", std::nullopt}));
    EXPECT_EQ(titles(window.list())[1], "access-*.txt  \u00B7  tab enc");

    // Removing the last row selects the new last one.
    window.removeRule();
    EXPECT_EQ(window.list()->currentRow(), 0);
    EXPECT_EQ(window.patternField()->text(), "*.csv");
    window.removeRule();
    EXPECT_EQ(FilePatternRule::loadAll(), std::vector<FilePatternRule>{});
    EXPECT_TRUE(window.patternField()->text().isEmpty());
    EXPECT_EQ(window.wrapPopup()->currentIndex(), 0);
    // With no rules, editing stores nothing.
    const std::string empty = storedText(FilePatternRule::kDefaultsKey);
    window.wrapPopup()->setCurrentIndex(1);
    EXPECT_EQ(storedText(FilePatternRule::kDefaultsKey), empty);
}

// ---- Severity patterns

using lognav::LogSeverity;
using lognav::LogSeverityPattern;
namespace Severity = lognav::LogSeverityPatternStore;

TEST_F(SettingsWindowTest, SeverityWindowKeepsOpaqueEntriesMovesAndLeavesBlanksUnstored) {
    storeText(Severity::kDefaultsKey,
              R"([{"pattern":"E/","regex":false,"caseSensitive":true,"level":0},)"
              R"({"future":1},)"
              R"({"pattern":"crit","regex":false,"caseSensitive":false,"level":7}])");
    LogSeverityPatternsWindow window;
    int changes = 0;
    const auto changesToken = window.onChanged.add([&] { ++changes; });
    window.show();
    EXPECT_EQ(titles(window.list()),
              (std::vector<std::string>{"E/  \u00B7  None Aa",
                                        "(entry from a newer Tavrin)  \u00B7  kept as stored",
                                        "crit  \u00B7  Fatal"}));
    EXPECT_EQ(window.levelPopup()->currentText(), "Level: Trace");  // none shows as trace
    EXPECT_FALSE(window.moveUpButton()->isEnabled());
    EXPECT_EQ(changes, 0);

    window.selectRow(1);
    EXPECT_FALSE(window.patternField()->isEnabled());
    EXPECT_EQ(window.errorLabel()->text().toStdString(), LogSeverityPatternsWindow::kOpaqueMessage);
    window.movePattern(+1);  // the opaque entry moves, kept as it was
    EXPECT_EQ(changes, 1);
    auto stored = Severity::loadStoredElements();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[2].isPattern());
    EXPECT_FALSE(window.moveDownButton()->isEnabled());

    // "+" adds a blank that is never stored; a second "+" selects it.
    window.addPattern();
    window.addPattern();
    EXPECT_EQ(window.elements().size(), 4u);
    EXPECT_EQ(window.list()->currentRow(), 3);
    EXPECT_EQ(titles(window.list())[3], "(empty)  \u00B7  Error Aa");
    window.regexCheck()->setChecked(true);
    EXPECT_EQ(Severity::loadStoredElements().size(), 3u);
    type(window.patternField(), " ([ ");
    EXPECT_EQ(window.errorLabel()->text().left(32), "Not a valid regular expression: ");
    stored = Severity::loadStoredElements();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[3].asPattern()->pattern, " ([ ");  // stored as typed
    window.regexCheck()->setChecked(false);
    EXPECT_TRUE(window.errorLabel()->text().isEmpty());
    window.caseCheck()->setChecked(false);
    type(window.patternField(), "\u00C9chec");
    EXPECT_EQ(window.errorLabel()->text().toStdString(),
              LogSeverityPatternsWindow::kExactCaseMessage);

    // Editing the "none" row stores it with level trace.
    window.selectRow(0);
    window.caseCheck()->setChecked(false);
    EXPECT_EQ(Severity::loadStoredElements()[0].asPattern()->level, LogSeverity::trace);

    window.selectRow(2);  // the opaque entry, removed on request
    window.removePattern();
    stored = Severity::loadStoredElements();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& element : stored) EXPECT_TRUE(element.isPattern());
    EXPECT_EQ(window.list()->currentRow(), 2);
}

// ---- Snippets

TEST_F(SettingsWindowTest, SnippetsWindowStoresFieldsAndEveryBodyChange) {
    SnippetsWindow window;
    window.show();
    EXPECT_EQ(window.list()->count(), 0);
    type(window.nameField(), "ignored");  // no row: nothing stored
    EXPECT_EQ(storedText(SnippetStore::kDefaultsKey), "<none>");

    window.addSnippet();
    window.addSnippet();
    EXPECT_EQ(titles(window.list()), (std::vector<std::string>{"New Snippet", "New Snippet"}));
    type(window.nameField(), " Log line ");
    type(window.abbreviationField(), "  logl ");
    type(window.languagesField(), " HTML,, JSON ");
    QTest::keyClicks(window.bodyView(), "[$1]");
    const auto stored = SnippetStore::load();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1], (Snippet{" Log line ", "logl", "[$1]", {"html", "json"}}));
    EXPECT_EQ(titles(window.list())[1], " Log line   \u00B7  logl");

    window.selectRow(0);
    window.selectRow(1);
    EXPECT_EQ(window.languagesField()->text(), "html, json");
    window.removeSnippet();
    EXPECT_EQ(SnippetStore::load().size(), 1u);
    EXPECT_EQ(window.list()->currentRow(), 0);
}

// ---- Going away

// A window destroyed while one of its fields has the focus: the field loses
// it inside QWidget's destructor and ends its editing, after the window's
// own destructors have run. Nothing may reach the half-destroyed window then
// (the undefined-behaviour sanitizer reported the member call), and nothing
// is stored.
TEST_F(SettingsWindowTest, AWindowGoingAwayWithAFocusedFieldCallsNothingOnItself) {
    FilePatternRule::saveAll({{"*.csv", true, 7, "utf32LE", std::nullopt}});
    storeText(Severity::kDefaultsKey,
              R"([{"pattern":"E/","regex":false,"caseSensitive":true,"level":0}])");
    SnippetStore::save({Snippet{"Log line", "logl", "[$1]", {}}});
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ListEditorWindow>(QLineEdit*&)> open;
    };
    const Case cases[] = {
        {"file pattern rules",
         [](QLineEdit*& field) {
             auto window = std::make_unique<FilePatternRulesWindow>();
             window->show();
             field = window->patternField();
             return window;
         }},
        {"severity patterns",
         [](QLineEdit*& field) {
             auto window = std::make_unique<LogSeverityPatternsWindow>();
             window->show();
             field = window->patternField();
             return window;
         }},
        {"snippets",
         [](QLineEdit*& field) {
             auto window = std::make_unique<SnippetsWindow>();
             window->show();
             field = window->nameField();
             return window;
         }},
    };
    const std::string rules = storedText(FilePatternRule::kDefaultsKey);
    const std::string severities = storedText(Severity::kDefaultsKey);
    const std::string snippets = storedText(SnippetStore::kDefaultsKey);
    for (const auto& c : cases) {
        QLineEdit* field = nullptr;
        auto window = c.open(field);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get())) << c.name;
        field->setFocus();
        ASSERT_TRUE(field->hasFocus()) << c.name;
        field->setText(field->text() + QStringLiteral("x"));
        window.reset();
    }
    EXPECT_EQ(storedText(FilePatternRule::kDefaultsKey), rules);
    EXPECT_EQ(storedText(Severity::kDefaultsKey), severities);
    EXPECT_EQ(storedText(SnippetStore::kDefaultsKey), snippets);
}

}  // namespace
}  // namespace tavrin::tools::ui
