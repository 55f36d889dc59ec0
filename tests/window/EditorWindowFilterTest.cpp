// The editor window's filter bar on real documents: showing and hiding,
// typing a filter, editing under it with keys, recording queries, saving a
// filter, Entire File, the copy that refreshes first, and the scan job.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>

#include "UiTestSupport.h"
#include "editor/ui/EditorView.h"
#include "platform/UserDefaults.h"
#include "tools/Presets.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;

class WindowFilterTest : public ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        uiApplication();
        platform::UserDefaults::resetStandard();
    }
    void TearDown() override {
        controllers.clear();
        platform::UserDefaults::resetStandard();
        ManualLoopTest::TearDown();
    }
    EditorWindowController& open(std::string_view bytes,
                                 LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual()) {
        const fs::path path = dir / ("doc" + std::to_string(controllers.size()) + ".log");
        writeFile(path, bytes);
        auto document = TavrinDocument::open(path, mode);
        EXPECT_TRUE(document.has_value());
        controllers.push_back(std::make_unique<EditorWindowController>(*document));
        auto& controller = *controllers.back();
        controller.window()->resize(900, 500);
        EXPECT_TRUE(loop().runUntil(
            [&] { return controller.tavrinDocument()->snapshot().lines().isComplete; }));
        loop().runPending();
        return controller;
    }
    // Waits for the running filter to apply.
    void settle(EditorWindowController& controller) {
        loop().advance(0.2);
        ASSERT_TRUE(loop().runUntil([&] { return !controller.filter().controller().isFiltering; }));
    }
    static std::string contents(EditorWindowController& controller) {
        auto pieces = controller.tavrinDocument()->snapshot().pieces();
        auto bytes = pieces.bytes({0, pieces.totalLength});
        return std::string(bytes.begin(), bytes.end());
    }
    static std::string label(EditorWindowController& controller) {
        return controller.statusBar()->labelText();
    }

    TempDir dir;
    std::vector<std::unique_ptr<EditorWindowController>> controllers;
};

constexpr std::string_view kLog =
    "start\nERROR one\nok two\nok three\nERROR four\nok five\nok six\nERROR seven\nok eight\nend\n";

TEST_F(WindowFilterTest, TypingFiltersBothTheRendererAndTheCounterAndTogglingTwiceClears) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    ASSERT_TRUE(filter.bar()->isHidden());
    filter.toggleFilterBar();
    EXPECT_FALSE(filter.bar()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    auto projection = w.editorView().renderer().filterProjection;
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->visibleLineCount(), 3);
    EXPECT_EQ(filter.bar()->counterLabel()->text(), "3 of 10 lines");
    EXPECT_EQ(w.statusBar()->contextBadges, std::vector<std::string>{"Filtered"});

    filter.toggleFilterBar();
    EXPECT_TRUE(filter.bar()->isHidden());
    EXPECT_TRUE(filter.bar()->queryField()->text().isEmpty());
    EXPECT_FALSE(w.editorView().renderer().filterProjection);
    EXPECT_FALSE(filter.controller().projection);
    EXPECT_TRUE(w.statusBar()->contextBadges.empty());
    EXPECT_EQ(w.window()->focusWidget(), w.editorView().widget());
    filter.toggleFilterBar();
    EXPECT_TRUE(filter.bar()->queryField()->text().isEmpty());  // shown again, empty
}

TEST_F(WindowFilterTest, ActionsByNameFollowTheBarAndTheFilter) {
    auto& w = open(kLog);
    EXPECT_EQ(w.validateFilterAction("copy:"), std::nullopt);
    EXPECT_FALSE(w.performFilterAction("copy:"));
    // Enabled with the bar hidden, then with it shown over an applied filter.
    const struct {
        const char* name;
        bool idle;
        bool filtered;
    } cases[] = {{"toggleFilterBar:", true, true},         {"showFilterBar", true, true},
                 {"hideFilterBar", false, true},           {"clearFilter", false, true},
                 {"refreshFilter", false, true},           {"saveFilterAs", false, true},
                 {"toggleEntireFileFilter", false, false}, {"extractFilteredLines", false, true}};
    for (const auto& c : cases) EXPECT_EQ(w.validateFilterAction(c.name), c.idle) << c.name;
    EXPECT_FALSE(w.filterActionChecked("toggleFilterBar"));

    ASSERT_TRUE(w.performFilterAction("toggleFilterBar:"));
    QTest::keyClicks(w.filter().bar()->queryField(), "ERROR");
    settle(w);
    for (const auto& c : cases) EXPECT_EQ(w.validateFilterAction(c.name), c.filtered) << c.name;
    EXPECT_TRUE(w.filterActionChecked("toggleFilterBar"));

    // Clearing keeps the bar and empties it; every line shows again.
    ASSERT_TRUE(w.performFilterAction("clearFilter"));
    EXPECT_FALSE(w.filter().bar()->isHidden());
    EXPECT_TRUE(w.filter().bar()->queryField()->text().isEmpty());
    EXPECT_FALSE(w.editorView().renderer().filterProjection);
    EXPECT_EQ(w.validateFilterAction("extractFilteredLines"), false);
    ASSERT_TRUE(w.performFilterAction("hideFilterBar"));
    EXPECT_TRUE(w.filter().bar()->isHidden());
}

TEST_F(WindowFilterTest, KeysOnAVisibleLineEditItAndTheLineIsJudgedWhenTheCaretLeaves) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    QTest::keyClick(filter.bar()->queryField(), Qt::Key_Return);
    ASSERT_TRUE(loop().runUntil([&] { return filter.controller().projection != nullptr; }));

    // The caret at the end of "ERROR one" (line 1).
    const uint64_t lineEnd = *w.tavrinDocument()->snapshot().lines().lineStart(2) - 1;
    w.editorView().setSelection({lineEnd, lineEnd});
    QWidget* pane = w.editorView().widget();
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_Return);
    QTest::keyClicks(pane, "more");
    auto& bits = filter.controller().projection->bitset();
    EXPECT_EQ(bits.lineCount(), 11);
    EXPECT_TRUE(bits.isVisible(1));
    EXPECT_TRUE(bits.isVisible(2));  // the new line took line 1's visibility
    EXPECT_EQ(filter.controller().pendingReevalLine, 2);
    EXPECT_EQ(contents(w).substr(0, 21), "start\nERROR one\nmore\n");

    // Leaving the new line: it does not match and goes.
    QTest::keyClick(pane, Qt::Key_Up);
    EXPECT_FALSE(filter.controller().pendingReevalLine);
    EXPECT_FALSE(bits.isVisible(2));
    EXPECT_TRUE(bits.isVisible(1));
    EXPECT_EQ(filter.bar()->counterLabel()->text(), "Results may be outdated");
}

TEST_F(WindowFilterTest, ReturnRecordsTheFirstConditionsQuery) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    struct Case {
        const char* name;
        search::FilterOptions options;
        std::vector<std::string> history;
    };
    search::FilterOptions extraOnly;
    search::FilterCondition blank, text;
    text.query = "  retry ";
    extraOnly.conditions = {blank, text};
    extraOnly.joiners = {search::FilterCombinator::or_};
    search::FilterOptions gateOnly;
    gateOnly.severityGate =
        lognav::LogSeverityRange{lognav::LogSeverity::warn, lognav::LogSeverity::fatal};
    const Case cases[] = {{"extra text condition", extraOnly, {"retry"}},
                          {"gate only", gateOnly, {"retry"}}};
    filter.showFilterBar();
    for (const auto& c : cases) {
        filter.bar()->setOptions(c.options);
        filter.filterBarDidChange(*filter.bar());
        EXPECT_EQ(tools::history(tools::kFilterQueryHistoryKey), c.history) << c.name;
    }
}

TEST_F(WindowFilterTest, SavingAFilter) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    std::optional<std::string> answer;
    int asked = 0;
    filter.namePrompt = [&](QWidget*, std::function<void(std::optional<std::string>)> done) {
        ++asked;
        done(answer);
    };
    filter.showFilterBar();
    filter.promptSaveFilter(*filter.bar());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(label(w), "Nothing to save — filter is empty");

    filter.bar()->setLogModeAvailable(true);
    filter.bar()->setOptions([] {
        search::FilterOptions gate;
        gate.severityGate =
            lognav::LogSeverityRange{lognav::LogSeverity::warn, lognav::LogSeverity::fatal};
        return gate;
    }());
    struct Case {
        std::optional<std::string> name;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {std::nullopt, {}}, {"   ", {}}, {"  mine\t", {"mine"}}, {"mine", {"mine"}}};
    for (const auto& c : cases) {
        answer = c.name;
        filter.promptSaveFilter(*filter.bar());
        std::vector<std::string> names;
        for (const auto& saved : tools::NamedFilterStore::load()) names.push_back(saved.name);
        EXPECT_EQ(names, c.stored);
    }
    EXPECT_EQ(label(w), "Saved filter “mine”");
}

TEST_F(WindowFilterTest, EntireFileIsOfferedForUtf8SlicesOnly) {
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += (i % 3 == 0 ? "ERROR " : "info  ") + std::to_string(1000 + i) + "\n";
    auto& whole = open(big);
    whole.filter().showFilterBar();
    EXPECT_TRUE(whole.filter().bar()->entireFileButton()->isHidden());

    auto& slice = open(big, LargeFileOpenMode::windowedSlice(550, 1100));
    auto& filter = slice.filter();
    filter.showFilterBar();
    EXPECT_FALSE(filter.bar()->entireFileButton()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(slice);
    ASSERT_TRUE(filter.controller().projection);
    EXPECT_NE(filter.bar()->counterLabel()->text().toStdString().find("filtering loaded slice ("),
              std::string::npos);

    filter.validateEntireFileFilter(*filter.bar(), true);
    EXPECT_TRUE(filter.controller().wholeFileEnabled);
    EXPECT_FALSE(filter.jobStrip()->isHidden());
    EXPECT_EQ(filter.jobStrip()->titleLabel()->text().toStdString(),
              "Scanning entire file (" + slice.tavrinDocument()->url().filename().string() + ")");
    ASSERT_TRUE(loop().runUntil([&] { return !filter.controller().isScanningWholeFile; }));
    // 67 ERROR lines, 17 of them in the loaded window (lines 50 to 99).
    ASSERT_TRUE(filter.controller().outOfSliceTotalCount);
    EXPECT_EQ(*filter.controller().outOfSliceTotalCount, 50);
    EXPECT_TRUE(filter.jobStrip()->isHidden());
    EXPECT_EQ(filter.jobStrip()->lastSummary(), "50 matches outside slice");
    EXPECT_NE(filter.bar()->counterLabel()->text().toStdString().find("50 more outside slice"),
              std::string::npos);

    // The same state again does nothing; off stops and clears.
    filter.validateEntireFileFilter(*filter.bar(), true);
    filter.validateEntireFileFilter(*filter.bar(), false);
    EXPECT_FALSE(filter.controller().outOfSliceTotalCount);
    EXPECT_FALSE(filter.controller().wholeFileEnabled);
}

TEST_F(WindowFilterTest, CopyFromAFilteredPaneRerunsAStaleFilterFirst) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    // Line 2 now matches; the installed projection does not know yet.
    const uint64_t at = *w.tavrinDocument()->snapshot().lines().lineStart(2);
    w.tavrinDocument()->applyEdit({at, at}, "ERROR ", storage::Selection{at, at});
    ASSERT_TRUE(filter.controller().isProjectionStale());
    w.editorView().setSelection({0, w.tavrinDocument()->length()});
    w.editorView().editorView()->interaction().copy();
    EXPECT_FALSE(filter.controller().isProjectionStale());
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              "ERROR one\nERROR ok two\nERROR four\nERROR seven\n");
}

}  // namespace
}  // namespace tavrin::test
