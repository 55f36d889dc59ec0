/*
 * Drives a real find bar widget with simulated keys and clicks, then compares the text log kept by
 * a recording delegate with the expected calls. The fixture builds a fresh bar for each test and
 * attaches the delegate before anything is pressed. Tests read the log through take(), which also
 * empties it, so each expectation covers just the calls since the previous one. That makes both
 * the order of calls and their absence checkable: an empty log proves that a step stayed silent.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "UiTestSupport.h"
#include "findui/FindBarView.h"
#include "tools/Presets.h"

namespace tavrin::findui {
namespace {

// Records every delegate call as one line.
struct RecordingFindDelegate : FindBarDelegate {
    std::vector<std::string> calls;
    void findBarQueryDidChange(FindBarView&, const search::SearchOptions& o) override {
        // Flags are appended in this fixed order, whatever order they were switched on in. Match
        // case, then regex, then whole word gives "query ab case word regex", not "case regex
        // word".
        calls.push_back("query " + o.query + (o.caseSensitive ? " case" : "") +
                        (o.wholeWord ? " word" : "") + (o.regex ? " regex" : "") +
                        (o.escapes ? " escapes" : ""));
    }
    void findBarFindNext(FindBarView&) override { calls.push_back("next"); }
    void findBarFindPrevious(FindBarView&) override { calls.push_back("previous"); }
    void findBarReplace(FindBarView&, const std::string& r) override {
        calls.push_back("replace " + r);
    }
    void findBarReplaceAll(FindBarView&, const std::string& r) override {
        calls.push_back("replaceAll " + r);
    }
    void findBarClose(FindBarView&) override { calls.push_back("close"); }
    void findBarShowAdvanced(FindBarView&) override { calls.push_back("advanced"); }
};

class FindBarTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        // Qt needs an application object before the first widget is constructed, so this must come
        // before the bar is made.
        test::uiApplication();
        bar = std::make_unique<FindBarView>();
        bar->setDelegate(delegate);
        bar->resize(900, 60);
        bar->show();
    }
    void TearDown() override {
        // The bar goes before the base fixture is torn down, the reverse of the order in SetUp.
        bar.reset();
        ManualLoopTest::TearDown();
    }
    // Hands over the log and leaves an empty one behind. It dereferences the delegate, so it can't
    // be used once a test has reset that pointer.
    std::vector<std::string> take() { return std::exchange(delegate->calls, {}); }

    std::shared_ptr<RecordingFindDelegate> delegate = std::make_shared<RecordingFindDelegate>();
    std::unique_ptr<FindBarView> bar;
};

TEST_F(FindBarTest, BuiltWithReplaceHiddenAndOnlyWrapAroundOn) {
    EXPECT_FALSE(bar->isReplaceVisible());
    // isHidden() tells whether the row itself is hidden, so the check doesn't depend on the bar
    // being on screen.
    EXPECT_TRUE(bar->replaceRow()->isHidden());
    EXPECT_TRUE(bar->wrapAround());
    EXPECT_EQ(bar->currentQuery(), search::SearchOptions{});
    EXPECT_EQ(bar->queryField()->placeholderText(), "Find");
    EXPECT_EQ(bar->replaceField()->placeholderText(), "Replace with");
    EXPECT_EQ(bar->disclosureButton()->toolTip(), "Show Replace");
}

TEST_F(FindBarTest, TypingTogglesAndButtonsReachTheDelegate) {
    QTest::keyClicks(bar->queryField(), "ab");
    // Each keystroke is reported separately; the view itself does not wait for a pause in typing.
    EXPECT_EQ(take(), (std::vector<std::string>{"query a", "query ab"}));

    // Each toggle reports the options; wrap-around is not one of them.
    bar->matchCaseButton()->click();
    bar->regexButton()->click();
    bar->wholeWordButton()->click();
    bar->escapesButton()->click();
    // This click still makes a call, but with unchanged options, which is why the last two
    // expected strings are equal.
    bar->wrapAroundButton()->click();
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "query ab case", "query ab case regex", "query ab case word regex",
                          "query ab case word regex escapes", "query ab case word regex escapes"}));
    EXPECT_FALSE(bar->wrapAround());

    // Return sends the query again before it moves, so the receiver has the field's current text
    // first. The buttons below move without resending it.
    QTest::keyClick(bar->queryField(), Qt::Key_Return);
    EXPECT_EQ(take(), (std::vector<std::string>{"query ab case word regex escapes", "next"}));
    QTest::keyClick(bar->queryField(), Qt::Key_Return, Qt::ShiftModifier);
    // The keypad's Enter carries an extra modifier, so Shift has to be recognised among several
    // modifiers and not as the sole one.
    QTest::keyClick(bar->queryField(), Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
    EXPECT_EQ(take(), (std::vector<std::string>{"query ab case word regex escapes", "previous",
                                                "query ab case word regex escapes", "previous"}));

    bar->prevButton()->click();
    bar->nextButton()->click();
    bar->advancedButton()->click();
    bar->closeButton()->click();
    EXPECT_EQ(take(), (std::vector<std::string>{"previous", "next", "advanced", "close"}));
}

// The advanced button's symbol: the theme's expand icon, else the arrows to
// the upper left and lower right drawn as a character.
TEST_F(FindBarTest, AdvancedButtonShowsTheExpandArrows) {
    // The icon theme is shared by the whole process. It is saved, emptied just while the second
    // bar is constructed, and restored at once so that other widgets keep their icons.
    const QString themeName = QIcon::themeName();
    const QStringList searchPaths = QIcon::themeSearchPaths();
    QIcon::setThemeSearchPaths({});
    QIcon::setThemeName(QStringLiteral("tavrin-no-such-theme"));
    FindBarView themeless;
    QIcon::setThemeName(themeName);
    QIcon::setThemeSearchPaths(searchPaths);
    for (QToolButton* button : {bar->advancedButton(), themeless.advancedButton()}) {
        // The fixture's bar may or may not find a themed icon, depending on the machine, so the
        // character is checked only when there is none. The check after the loop ensures that the
        // themeless bar takes this branch.
        if (button->icon().isNull()) {
            EXPECT_EQ(button->text(), QString(QChar(0x2921)));
        }
        EXPECT_EQ(button->accessibleDescription(), "Advanced Find");
        EXPECT_EQ(button->accessibleName(), "Advanced Find Panel");
        EXPECT_EQ(button->toolTip(), "Open the Find & Replace panel");
    }
    EXPECT_TRUE(themeless.advancedButton()->icon().isNull());
}

TEST_F(FindBarTest, ReplaceRowAndItsActions) {
    bar->replaceField()->setText("X$1");
    bar->disclosureButton()->click();
    EXPECT_TRUE(bar->isReplaceVisible());
    EXPECT_FALSE(bar->replaceRow()->isHidden());
    EXPECT_EQ(bar->disclosureButton()->toolTip(), "Hide Replace");
    // Opening the row selects the old replacement, so the "y" typed next overwrites it: the
    // delegate later gets "y", not "X$1y".
    EXPECT_EQ(bar->replaceField()->selectedText(), "X$1");

    // Typing in the replace field searches nothing.
    QTest::keyClicks(bar->replaceField(), "y");
    EXPECT_TRUE(take().empty());
    // Return here acts like the Replace button, hence "replace y" twice in the log.
    QTest::keyClick(bar->replaceField(), Qt::Key_Return);
    bar->replaceButton()->click();
    bar->replaceAllButton()->click();
    EXPECT_EQ(take(), (std::vector<std::string>{"replace y", "replace y", "replaceAll y"}));

    bar->disclosureButton()->click();
    EXPECT_FALSE(bar->isReplaceVisible());
    EXPECT_EQ(bar->disclosureButton()->toolTip(), "Show Replace");
}

// Tab follows the work: from the query to the replacement, its two buttons,
// and Shift+Tab back again.
TEST_F(FindBarTest, TabMovesFromTheQueryToTheReplacement) {
    // Tab skips hidden widgets, so the replace row must be open first.
    bar->disclosureButton()->click();
    bar->activateWindow();
    bar->queryField()->setFocus();
    QTest::keyClick(bar->queryField(), Qt::Key_Tab);
    EXPECT_EQ(bar->focusWidget(), bar->replaceField());
    QTest::keyClick(bar->replaceField(), Qt::Key_Tab);
    EXPECT_EQ(bar->focusWidget(), bar->replaceButton());
    QTest::keyClick(bar->replaceButton(), Qt::Key_Tab);
    EXPECT_EQ(bar->focusWidget(), bar->replaceAllButton());
    // Qt reports Shift+Tab as Key_Backtab. Three steps lead back through the replace button and
    // the replace field to the query.
    QTest::keyClick(bar->replaceAllButton(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(bar->replaceButton(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(bar->replaceField(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(bar->focusWidget(), bar->queryField());
}

TEST_F(FindBarTest, EscapeInTheQueryFieldCloses) {
    bar->queryField()->setFocus();
    QTest::keyClick(bar->queryField(), Qt::Key_Escape);
    EXPECT_EQ(take(), std::vector<std::string>{"close"});
}

TEST_F(FindBarTest, LoadIsNotTypingAndAHistoryPickSearchesOnce) {
    search::SearchOptions options;
    options.query = "needle";
    options.regex = true;
    options.caseSensitive = true;
    bar->load(options, "repl", false);
    // Filling the fields from code must not look like typing, or loading would start a search.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(bar->currentQuery(), options);
    EXPECT_EQ(bar->replacement(), "repl");
    EXPECT_FALSE(bar->wrapAround());

    // The pick replaces the text but keeps the loaded case and regex flags, and it reports one
    // query, not one for the text change and another for the pick.
    bar->historyItemPicked("older");
    EXPECT_EQ(take(), std::vector<std::string>{"query older case regex"});
    EXPECT_EQ(bar->queryField()->text(), "older");
}

TEST_F(FindBarTest, HistoryMenuListsRecentSearchesNewestFirst) {
    auto empty = bar->buildHistoryMenu();
    // With no history the menu still holds one entry, a disabled placeholder. This needs the
    // stored history to be empty when the test starts.
    ASSERT_EQ(empty->actions().size(), 1);
    EXPECT_EQ(empty->actions()[0]->text(), "No Recent Searches");
    EXPECT_FALSE(empty->actions()[0]->isEnabled());

    tools::recordHistory("first", tools::kFindQueryHistoryKey);
    tools::recordHistory("second", tools::kFindQueryHistoryKey);
    auto menu = bar->buildHistoryMenu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "second");
    // Index 1 is the older entry, "first"; triggering it puts it through as a query.
    menu->actions()[1]->trigger();
    EXPECT_EQ(take(), std::vector<std::string>{"query first"});
}

TEST_F(FindBarTest, WithoutDelegateActionsDoNothing) {
    // The fixture's pointer is dropped while the bar lives on. Reaching the end without a crash is
    // the whole check.
    delegate.reset();
    QTest::keyClicks(bar->queryField(), "a");
    bar->nextButton()->click();
    bar->replaceAllButton()->click();
    SUCCEED();
}

TEST_F(FindBarTest, ChromeColourFollowsTheOverride) {
    bar->setChromeBackgroundOverride(QColor(10, 20, 30));
    bar->applyChromeColors();
    EXPECT_EQ(bar->chromeBackground(), QColor(10, 20, 30));
    // Clearing the override brings back the palette's window colour once the colours are applied
    // again.
    bar->setChromeBackgroundOverride(std::nullopt);
    bar->applyChromeColors();
    EXPECT_EQ(bar->chromeBackground(), bar->palette().color(QPalette::Window));
    bar->setCounter("3 of 9", QColor(200, 0, 0));
    EXPECT_EQ(bar->counterLabel()->text(), "3 of 9");
}

}  // namespace
}  // namespace tavrin::findui
