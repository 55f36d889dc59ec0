// The advanced find and filter panels of an editor window on real
// documents: seeding from the bars, the in-selection scope and how it
// follows edits, the immediate searches, Find All in Open Docs, the summary
// line, Apply pushing into the filter bar and controller, Clear, the day
// anchor and the import report.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "UiTestSupport.h"
#include "WindowTestSupport.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/AdvancedFindPanel.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "platform/UserDefaults.h"
#include "tools/Presets.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;

class EditorWindowAdvancedTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        platform::UserDefaults::resetStandard();
    }
    void TearDown() override {
        WindowTest::TearDown();
        platform::UserDefaults::resetStandard();
    }
    void settle(EditorWindowController& w) {
        ASSERT_TRUE(loop().runUntil([&] { return !w.find().findController().isSearching; }));
        loop().runPending();
    }
    void settleFilter(EditorWindowController& w) {
        ASSERT_TRUE(loop().runUntil([&] { return !w.filter().controller().isFiltering; }));
        loop().runPending();
    }
    static size_t matchCount(EditorWindowController& w) {
        return w.find().findController().matchVector().size();
    }
};

TEST_F(EditorWindowAdvancedTest, ShowSeedsFromTheFindBarAndReusesThePanel) {
    auto& w = open("seed.txt", "abc abc\n");
    w.find().findBar()->load({"abc", false, false, true, false}, "xyz", false);
    findui::AdvancedFindPanel* panel = w.find().showAdvancedFindPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->queryCombo()->currentText(), "abc");
    EXPECT_EQ(panel->replaceCombo()->currentText(), "xyz");
    EXPECT_TRUE(panel->modeRegexRadio()->isChecked());
    EXPECT_FALSE(panel->wrapCheck()->isChecked());
    EXPECT_TRUE(w.find().findBar()->isReplaceVisible());
    EXPECT_EQ(w.find().showAdvancedFindPanel(), panel);

    // The find bar's advanced button opens the same panel.
    panel->closeClicked();
    w.find().findBar()->advancedButton()->click();
    EXPECT_TRUE(panel->isVisible());
}

// The panels stand apart from the window: closing it puts both away.
TEST_F(EditorWindowAdvancedTest, ClosingTheWindowHidesBothPanels) {
    auto& w = open("close.txt", "abc\n");
    findui::AdvancedFindPanel* find = w.find().showAdvancedFindPanel();
    w.filter().openAdvancedFilterPanel(false);
    findui::AdvancedFilterPanel* filter = w.filter().advancedFilterPanel();
    ASSERT_TRUE(find && filter);
    ASSERT_TRUE(find->isVisible());
    ASSERT_TRUE(filter->isVisible());
    w.closeWindow();
    EXPECT_FALSE(find->isVisible());
    EXPECT_FALSE(filter->isVisible());
}

TEST_F(EditorWindowAdvancedTest, CountFindAllAndBookmarkAllSearchAtOnce) {
    auto& w = open("count.txt", "cat\ndog\ncat\ncat dog\n");
    findui::AdvancedFindPanel* panel = w.find().showAdvancedFindPanel();
    w.activeEditorView().setSelection({5, 5});
    panel->queryCombo()->setEditText("cat");
    panel->button("Count")->click();
    // The debounced search gave way to an immediate one.
    EXPECT_FALSE(w.find().findController().hasPendingDebounce());
    settle(w);
    EXPECT_EQ(matchCount(w), 3u);
    EXPECT_EQ(w.activeEditorView().selection(), (storage::Selection{5, 5}));
    EXPECT_EQ(panel->summaryLabel()->text(), "3 matches on 3 lines");

    panel->button("Find All in Document")->click();
    settle(w);
    EXPECT_FALSE(w.find().findResultsPanel()->isHidden());

    panel->queryCombo()->setEditText("dog");
    panel->button("Bookmark All")->click();
    settle(w);
    EXPECT_EQ(w.tavrinDocument()->bookmarkStore().lines(), (std::vector<int64_t>{1, 3}));

    // A hidden panel's summary is left alone.
    panel->closeClicked();
    panel->setSummary("kept", findui::AdvancedFindPanel::secondaryColor());
    w.find().findBar()->queryField()->setText("cat dog");
    w.find().findController().searchNow(false);
    settle(w);
    EXPECT_EQ(panel->summaryLabel()->text(), "kept");
}

TEST_F(EditorWindowAdvancedTest, InSelectionScopeNeedsASelectionAndFollowsReplaceAll) {
    auto& w = open("scope.txt", "ab ab ab ab ab\n");
    findui::AdvancedFindPanel* panel = w.find().showAdvancedFindPanel();
    panel->queryCombo()->setEditText("ab");
    panel->inSelectionCheck()->setChecked(true);

    // A bare caret: the check box turns off and the search covers everything.
    w.activeEditorView().setSelection({4, 4});
    panel->button("Count")->click();
    EXPECT_FALSE(panel->inSelectionCheck()->isChecked());
    EXPECT_EQ(panel->summaryLabel()->text(), "In selection needs a selection first");
    EXPECT_FALSE(w.find().advancedFindScope());
    settle(w);
    EXPECT_EQ(matchCount(w), 5u);
    EXPECT_EQ(panel->summaryLabel()->text(), "5 matches on 1 line");

    // Bytes 3 to 8 hold two matches; the scope stays when the selection moves.
    panel->inSelectionCheck()->setChecked(true);
    w.activeEditorView().setSelection({8, 3});
    panel->button("Count")->click();
    settle(w);
    EXPECT_EQ(w.find().advancedFindScope(), (std::pair<int64_t, int64_t>{3, 8}));
    EXPECT_EQ(matchCount(w), 2u);
    w.activeEditorView().setSelection({0, 1});
    panel->button("Count")->click();
    settle(w);
    EXPECT_EQ(w.find().advancedFindScope(), (std::pair<int64_t, int64_t>{3, 8}));

    // Replace All grows both matches by two bytes: the scope follows.
    dialogs->answers.push_back(0);
    panel->replaceCombo()->setEditText("abcd");
    panel->button("Replace All")->click();
    settle(w);
    EXPECT_EQ(bytes(w), "ab abcd abcd ab ab\n");
    EXPECT_EQ(w.find().advancedFindScope(), (std::pair<int64_t, int64_t>{3, 12}));
    panel->button("Count")->click();
    settle(w);
    EXPECT_EQ(matchCount(w), 2u);  // "ab" of both "abcd", nothing outside

    // A typed edit before the scope moves it too.
    w.tavrinDocument()->applyEdit(storage::ByteRange{0, 0}, "zz", w.editorView().selection());
    EXPECT_EQ(w.find().advancedFindScope(), (std::pair<int64_t, int64_t>{5, 14}));

    // The title bar's close drops the scope as Close does.
    panel->panel()->close();
    EXPECT_FALSE(w.find().advancedFindScope());
    EXPECT_FALSE(w.find().findController().scope());
}

// Undo of a Replace All inside the scope puts the scope back over the text
// it covered before; redo puts it where the replacements left it. Each size
// takes another road through the history: sub-edits replayed one by one, a
// batch replayed in one pass, and sites kept compactly.
TEST_F(EditorWindowAdvancedTest, UndoAndRedoOfReplaceAllPutTheScopeBack) {
    struct Case {
        int64_t sites;  // matches inside the scope
        std::string replacement;
    };
    for (const Case& c : {Case{2, "abcd"}, Case{2, ""}, Case{100, "abcd"}, Case{70'000, "x"}}) {
        SCOPED_TRACE(std::to_string(c.sites) + " sites, \"" + c.replacement + "\"");
        std::string text;
        for (int64_t i = 0; i < c.sites + 2; ++i) text += "ab ";
        text += "\n";
        auto& w = open("undo-scope-" + std::to_string(c.sites) + c.replacement + ".txt", text);
        findui::AdvancedFindPanel* panel = w.find().showAdvancedFindPanel();
        panel->queryCombo()->setEditText("ab");
        panel->replaceCombo()->setEditText(QString::fromStdString(c.replacement));
        panel->inSelectionCheck()->setChecked(true);
        const std::pair<int64_t, int64_t> before{3, 3 + 3 * c.sites};
        w.activeEditorView().setSelection(
            {static_cast<uint64_t>(before.first), static_cast<uint64_t>(before.second)});
        panel->button("Count")->click();
        settle(w);
        ASSERT_EQ(w.find().advancedFindScope(), before);
        ASSERT_EQ(matchCount(w), static_cast<size_t>(c.sites));

        dialogs->answers.push_back(0);
        panel->button("Replace All")->click();
        settle(w);
        const auto grown = static_cast<int64_t>(c.replacement.size()) + 1;
        const std::pair<int64_t, int64_t> after{3, 3 + grown * c.sites};
        const std::string replaced = bytes(w);
        ASSERT_EQ(replaced.size(), text.size() + (grown - 3) * c.sites);
        EXPECT_EQ(w.find().advancedFindScope(), after);

        w.editorView().undo();
        EXPECT_EQ(bytes(w), text);
        EXPECT_EQ(w.find().advancedFindScope(), before);
        EXPECT_EQ(w.find().findController().scope(),
                  (findui::FindScope{before.first, before.second}));
        // The restored scope finds what it found before the replacements.
        panel->button("Count")->click();
        settle(w);
        EXPECT_EQ(matchCount(w), static_cast<size_t>(c.sites));

        w.editorView().redo();
        EXPECT_EQ(bytes(w), replaced);
        EXPECT_EQ(w.find().advancedFindScope(), after);

        // Again: the step stays tied to the scope.
        w.editorView().undo();
        EXPECT_EQ(w.find().advancedFindScope(), before);
        w.editorView().redo();
        EXPECT_EQ(w.find().advancedFindScope(), after);
        panel->closeClicked();
    }
}

// Once In selection is off, undo of an earlier Replace All brings no scope back.
TEST_F(EditorWindowAdvancedTest, UndoAfterTheScopeWasDroppedLeavesItDropped) {
    auto& w = open("dropped.txt", "ab ab ab ab\n");
    findui::AdvancedFindPanel* panel = w.find().showAdvancedFindPanel();
    panel->queryCombo()->setEditText("ab");
    panel->replaceCombo()->setEditText("abab");
    panel->inSelectionCheck()->setChecked(true);
    w.activeEditorView().setSelection({3, 8});
    dialogs->answers.push_back(0);
    panel->button("Replace All")->click();
    settle(w);
    ASSERT_EQ(w.find().advancedFindScope(), (std::pair<int64_t, int64_t>{3, 12}));
    panel->inSelectionCheck()->setChecked(false);
    panel->button("Count")->click();
    settle(w);
    w.editorView().undo();
    EXPECT_EQ(bytes(w), "ab ab ab ab\n");
    EXPECT_FALSE(w.find().advancedFindScope());
    EXPECT_FALSE(w.find().findController().scope());
}

TEST_F(EditorWindowAdvancedTest, FindAllInOpenDocsPassesQueryCaseAndRegexOnly) {
    auto& w = open("open.txt", "x\n");
    std::vector<std::tuple<std::string, bool, bool>> calls;
    host->onFindInOpenDocuments = [&](const std::string& q, bool c, bool r) {
        calls.emplace_back(q, c, r);
    };
    findui::AdvancedFindPanel* panel = w.find().showAdvancedFindPanel();
    panel->queryCombo()->setEditText("Needle");
    panel->wholeWordCheck()->setChecked(true);
    panel->matchCaseCheck()->setChecked(true);
    panel->modeExtendedRadio()->setChecked(true);
    panel->button("Find All in Open Docs")->click();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(std::string("Needle"), true, false));
    // The find bar shows what the panel sent.
    EXPECT_EQ(w.find().findBar()->currentQuery(),
              (search::SearchOptions{"Needle", true, true, false, true}));
}

TEST_F(EditorWindowAdvancedTest, FilterApplyRunsAtOnceThroughBarAndController) {
    auto& w = open("app.log", "INFO start\nERROR disk\nINFO timeout here\nERROR timeout\n");
    w.filter().openAdvancedFilterPanel(false);
    findui::AdvancedFilterPanel* panel = w.filter().advancedFilterPanel();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(w.filter().bar()->isHidden());
    panel->conditionRows()[0]->queryField()->setText("timeout");
    panel->addClicked();
    panel->conditionRows()[1]->queryField()->setText("ERROR");
    panel->applyClicked();
    // No debounce wait: the run started at once.
    settleFilter(w);
    auto& controller = w.filter().controller();
    EXPECT_EQ(controller.matchingLineCount, 1);
    EXPECT_EQ(w.filter().bar()->queryField()->text(), "timeout");
    EXPECT_EQ(w.filter().bar()->currentOptions().conditions.size(), 2u);
    EXPECT_EQ(tools::history(tools::kFilterQueryHistoryKey).front(), "timeout");

    // Reopening reuses the panel with the bar's options.
    panel->closeClicked();
    w.filter().openAdvancedFilterPanel(false);
    EXPECT_EQ(w.filter().advancedFilterPanel(), panel);
    ASSERT_EQ(panel->conditionRows().size(), 2u);
    EXPECT_EQ(panel->conditionRows()[1]->queryField()->text(), "ERROR");

    // A severity first row records no query.
    panel->conditionRows()[0]->severityPopup()->setCurrentIndex(2);
    panel->applyClicked();
    settleFilter(w);
    EXPECT_EQ(tools::history(tools::kFilterQueryHistoryKey).size(), 1u);

    // Clear empties the bar and shows every line.
    panel->clearClicked();
    EXPECT_TRUE(w.filter().bar()->queryField()->text().isEmpty());
    EXPECT_FALSE(controller.projection);
    EXPECT_EQ(panel->conditionRows().size(), 1u);

    // "+" of the bar opens the panel with one empty row more.
    w.filter().bar()->queryField()->setText("disk");
    w.filter().addFilterCondition();
    EXPECT_EQ(panel->conditionRows().size(), 2u);
}

TEST_F(EditorWindowAdvancedTest, TheScanFlagDrivesEntireFileInUtf8SlicesOnly) {
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += (i % 3 == 0 ? "ERROR " : "info  ") + std::to_string(1000 + i) + "\n";
    auto& whole = open("whole.log", big);
    whole.filter().openAdvancedFilterPanel(false);
    EXPECT_TRUE(whole.filter().advancedFilterPanel()->entireFileCheck()->isHidden());
    whole.filter().advancedFilterPanel()->entireFileCheck()->setChecked(true);
    whole.filter().advancedFilterPanel()->conditionRows()[0]->queryField()->setText("ERROR");
    whole.filter().advancedFilterPanel()->applyClicked();
    EXPECT_FALSE(whole.filter().controller().wholeFileEnabled);

    auto& slice = open("slice.log", big, document::LargeFileOpenMode::windowedSlice(550, 1100));
    auto& filter = slice.filter();
    slice.filter().openAdvancedFilterPanel(false);
    findui::AdvancedFilterPanel* panel = slice.filter().advancedFilterPanel();
    EXPECT_FALSE(panel->entireFileCheck()->isHidden());
    EXPECT_FALSE(panel->entireFileCheck()->isChecked());
    panel->conditionRows()[0]->queryField()->setText("ERROR");
    panel->entireFileCheck()->setChecked(true);
    panel->applyClicked();
    EXPECT_TRUE(filter.bar()->entireFileButton()->isChecked());
    EXPECT_TRUE(filter.controller().wholeFileEnabled);
    // The scan starts once the slice's own filter run has ended: wait for
    // that run first, then for the scan.
    settleFilter(slice);
    ASSERT_TRUE(loop().runUntil([&] { return !filter.controller().isScanningWholeFile; }));
    loop().runPending();
    ASSERT_TRUE(filter.controller().outOfSliceTotalCount);
    EXPECT_EQ(*filter.controller().outOfSliceTotalCount, 50);

    // On again changes nothing; off turns the button off and clears the scan.
    panel->applyClicked();
    EXPECT_TRUE(filter.controller().wholeFileEnabled);
    EXPECT_FALSE(filter.controller().isScanningWholeFile);
    panel->entireFileCheck()->setChecked(false);
    panel->applyClicked();
    EXPECT_FALSE(filter.bar()->entireFileButton()->isChecked());
    EXPECT_FALSE(filter.controller().wholeFileEnabled);
    EXPECT_FALSE(filter.controller().outOfSliceTotalCount);
}

TEST_F(EditorWindowAdvancedTest, TheGateFollowsTheFilterBar) {
    auto& w = open("gate.log", "2025-03-14T10:00:00Z ERROR a\n2025-03-14T10:00:01Z INFO b\n");
    w.filter().showFilterBar();
    w.filter().bar()->setLogModeAvailable(true);
    w.filter().openAdvancedFilterPanel(false);
    findui::AdvancedFilterPanel* panel = w.filter().advancedFilterPanel();
    EXPECT_TRUE(panel->gateLabel()->isHidden());
    w.filter().bar()->severityPopup()->setCurrentIndex(2);
    panel->applyClicked();
    EXPECT_EQ(w.filter().controller().options.severityGate,
              (lognav::LogSeverityRange{lognav::LogSeverity::error, lognav::LogSeverity::fatal}));
    w.filter().openAdvancedFilterPanel(false);
    EXPECT_EQ(panel->gateLabel()->text(),
              "Severity: Error and above applies over every row (set in the filter bar).");
}

TEST_F(EditorWindowAdvancedTest, DayAnchorFromTheCaretElseTheFirst64Lines) {
    lognav::LogTimestampSettings utc;
    utc.timeZoneIdentifier = "UTC";
    const std::string stamp = "2025-03-14T10:00:00Z stamped\n";
    struct Case {
        std::string name;
        std::string text;
        bool anchored;
    };
    const std::vector<Case> cases = {
        {"tenth.log", std::string(9, '\n') + stamp, true},
        {"late.log", std::string(70, '\n') + stamp, false},
    };
    for (const auto& c : cases) {
        auto& w = open(c.name, c.text);
        EXPECT_FALSE(w.filter().dayAnchor()) << c.name << ": no settings yet";
        w.tavrinDocument()->logTimestamps().setOverride(utc);
        w.activeEditorView().setSelection({0, 0});
        const auto anchor = w.filter().dayAnchor();
        EXPECT_EQ(anchor.has_value(), c.anchored) << c.name;
        if (anchor) {
            EXPECT_EQ(*anchor, 1741946400.0) << c.name;  // 2025-03-14 10:00 UTC
        }

        // A clock time in the panel takes that day, or asks for a date.
        w.filter().openAdvancedFilterPanel(false);
        findui::PanelConditionRow& row = *w.filter().advancedFilterPanel()->conditionRows()[0];
        row.severityPopup()->setCurrentIndex(row.timeItemIndex);
        row.fromField()->setText("14:03");
        w.filter().advancedFilterPanel()->applyClicked();
        if (c.anchored) {
            EXPECT_TRUE(w.filter().advancedFilterPanel()->statusLabel()->isHidden());
            ASSERT_EQ(w.filter().controller().options.conditions.size(), 1u);
            EXPECT_EQ(w.filter().controller().options.conditions[0].timeWindow->from,
                      1741946400.0 + 4 * 3600 + 180);
        } else {
            EXPECT_EQ(w.filter().advancedFilterPanel()->statusLabel()->text(),
                      "Row 1: From: give a full date; no timestamp near the caret to take the "
                      "day from");
        }
    }
}

TEST_F(EditorWindowAdvancedTest, ImportReportNamesTheOrChain) {
    auto& w = open("terms.txt", "a\n");
    const std::vector<std::tuple<int64_t, int64_t, std::string>> cases = {
        {1, 1, "Imported 1 filter term as OR chain"},
        {12, 12, "Imported 12 filter terms as OR chain"},
        {12, 30, "Imported first 12 of 30 filter terms as OR chain"},
    };
    for (const auto& [kept, found, text] : cases) {
        w.filter().importFilterTerms(kept, found);
        EXPECT_EQ(label(w), text);
    }
}

}  // namespace
}  // namespace tavrin::test
