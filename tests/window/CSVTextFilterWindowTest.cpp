// The filter bar drives the CSV grid's rows: the records whose lines the
// text filter shows, the hand-over between the text filter and the CSV row
// filter, and the rows derived again after the records change.

#include <QLineEdit>

#include <future>
#include <memory>

#include "CSVWindowTestSupport.h"
#include "findui/FilterBarView.h"
#include "search/FilterProjection.h"
#include "storage/LineVisibilityBitset.h"
#include "window/DocumentJobs.h"
#include "window/EditorWindowTesting.h"
#include "window/WindowFilter.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVRowFilters.h"

namespace tavrin::test {
namespace {

using Owner = window::CSVRowFilters::Owner;
using Rows = std::vector<int64_t>;

class CSVTextFilterTest : public CSVWindowTest {
protected:
    // Types `query` into the filter bar and waits for the filter to apply.
    void textFilter(window::EditorWindowController& controller, const std::string& query) {
        auto& filter = controller.filter();
        filter.showFilterBar();
        filter.bar()->queryField()->clear();
        QTest::keyClicks(filter.bar()->queryField(), QString::fromStdString(query));
        loop().advance(0.2);
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return !filter.controller().isFiltering && filter.controller().projection;
        }));
        loop().runPending();
    }
    void waitForRows(window::EditorWindowController& controller, const std::optional<Rows>& rows) {
        auto* grid = controller.csvMode().grid();
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return grid->rows().visibleRows() == rows;
        })) << testing::PrintToString(grid->rows().visibleRows());
    }
    // A CSV row filter on column 0 equal to `value`, its result installed.
    void csvFilter(window::EditorWindowController& controller, const std::string& value) {
        auto& mode = controller.csvMode();
        csv::CSVAnalysis::CSVFilterCondition condition;
        condition.scope = csv::CSVAnalysis::CSVFilterScope::columnAt(0);
        condition.query = value;
        condition.match = csv::CSVAnalysis::CSVFilterMatch::equals;
        condition.caseSensitive = true;
        mode.rowFilters().applyAdvancedFilter({condition}, {});
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return mode.rowFilters().owner() == Owner::csvFilter;
        }));
    }
};

constexpr std::string_view kTable =
    "name,level\n"   // 0
    "alpha,ERROR\n"  // 1
    "beta,ok\n"      // 2
    "gamma,ERROR\n"  // 3
    "delta,ok\n";    // 4

TEST_F(CSVTextFilterTest, TheTextFilterShowsTheMatchingRecordsUnderTheHeaderAndClearingShowsAll) {
    auto& controller = openCSV("t.csv", kTable);
    auto& mode = controller.csvMode();
    textFilter(controller, "ERROR");
    waitForRows(controller, Rows{0, 1, 3});
    EXPECT_EQ(mode.rowFilters().owner(), Owner::textFilter);

    // "Clear Row Filter" leaves the filter bar's rows alone.
    mode.rowFilters().clearRowFilter();
    EXPECT_EQ(label(controller),
              "Rows are filtered by the filter bar \u2014 clear the filter there");
    EXPECT_EQ(mode.grid()->rows().visibleRows(), std::optional(Rows{0, 1, 3}));

    // A narrower filter is a new projection: the grid follows it.
    textFilter(controller, "gamma");
    waitForRows(controller, Rows{0, 3});

    controller.filter().clearFilter();
    waitForRows(controller, std::nullopt);
    EXPECT_EQ(mode.rowFilters().owner(), Owner::none);

    // Without a header row the first line is judged like the others.
    mode.setHasHeaderRow(false);
    textFilter(controller, "ok");
    waitForRows(controller, Rows{2, 4});
}

TEST_F(CSVTextFilterTest, ATextFilterReplacesTheCSVRowFilterWhichIsNotRestoredAfterwards) {
    auto& controller = openCSV("t.csv", kTable);
    auto& mode = controller.csvMode();
    csvFilter(controller, "beta");
    waitForRows(controller, Rows{0, 2});

    textFilter(controller, "ERROR");
    waitForRows(controller, Rows{0, 1, 3});
    EXPECT_EQ(mode.rowFilters().owner(), Owner::textFilter);
    EXPECT_EQ(label(controller), "Text filter replaced the CSV row filter");

    controller.filter().clearFilter();
    waitForRows(controller, std::nullopt);
    EXPECT_EQ(mode.rowFilters().owner(), Owner::none);
}

TEST_F(CSVTextFilterTest, ACSVRowFilterOverTheTextFilterStaysUntilClearedThenTheTextRowsReturn) {
    auto& controller = openCSV("t.csv", kTable);
    auto& mode = controller.csvMode();
    textFilter(controller, "a,");  // alpha, beta, gamma, delta: every record
    waitForRows(controller, Rows{0, 1, 2, 3, 4});

    csvFilter(controller, "beta");
    waitForRows(controller, Rows{0, 2});
    EXPECT_EQ(label(controller),
              "1 of 4 rows match (replaced the text filter's rows) \u2014 CSV \u25B8 Clear Row "
              "Filter restores");
    // The same projection again (the filter's state changed, not its lines).
    mode.rowFilters().textFilterReplacedCSVFilter();
    controller.filter().renderStatus();
    EXPECT_EQ(mode.grid()->rows().visibleRows(), std::optional(Rows{0, 2}));
    EXPECT_EQ(mode.rowFilters().owner(), Owner::csvFilter);

    mode.rowFilters().clearRowFilter();
    waitForRows(controller, Rows{0, 1, 2, 3, 4});
    EXPECT_EQ(mode.rowFilters().owner(), Owner::textFilter);
    EXPECT_EQ(label(controller), "CSV row filter cleared \u2014 showing the text filter's rows");

    // Without a text filter the plain message.
    controller.filter().clearFilter();
    csvFilter(controller, "beta");
    mode.rowFilters().clearRowFilter();
    EXPECT_FALSE(mode.grid()->rows().visibleRows());
    EXPECT_EQ(label(controller), "Row filter cleared");
}

TEST_F(CSVTextFilterTest, RecordChangesDeriveTheRowsAgain) {
    auto& controller = openCSV("t.csv", kTable);
    auto& mode = controller.csvMode();
    textFilter(controller, "ERROR");
    waitForRows(controller, Rows{0, 1, 3});

    // A cell edit that stops a line matching: the filter judges the line
    // again at the next edit, and the grid follows.
    mode.cellCommits().commit(1, 1, "fine");
    mode.cellCommits().commit(4, 0, "omega");
    waitForRows(controller, Rows{0, 3});
    EXPECT_EQ(bytes(controller), "name,level\nalpha,fine\nbeta,ok\ngamma,ERROR\nomega,ok\n");

    // Deleting a record renumbers the rest: the rebuilt index gives the
    // grid the filter's rows under their new numbers.
    mode.gridEdits().deleteRows({2});
    loop().advance(window::CSVIndexUpkeep::kReparseDelaySeconds);
    waitForCSVIndex(controller);
    waitForRows(controller, Rows{0, 2});
    EXPECT_EQ(mode.rowFilters().owner(), Owner::textFilter);
    EXPECT_EQ(mode.grid()->rows().cells(2), QStringList({"gamma", "ERROR"}));
}

TEST_F(CSVTextFilterTest, AQuotedRecordOverSeveralLinesShowsWhenAnyOfItsLinesIsVisible) {
    auto& controller = openCSV("t.csv",
                               "id,note\n"                       // line 0, record 0
                               "1,\"first line\nERROR here\"\n"  // lines 1-2, record 1
                               "2,\"ERROR first\nthen calm\"\n"  // lines 3-4, record 2
                               "3,calm\n"                        // line 5, record 3
                               "4,ERROR\n");                     // line 6, record 4
    auto& mode = controller.csvMode();
    textFilter(controller, "ERROR");
    waitForRows(controller, Rows{0, 1, 2, 4});

    // The conversion itself over chosen lines (header off: row 0 only by
    // its own line).
    mode.setHasHeaderRow(false);
    struct Case {
        std::vector<int64_t> visibleLines;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{0}, {0}},
        {{2}, {1}},        // the second line of record 1
        {{3, 4}, {2}},     // both lines of one record: once
        {{4, 5}, {2, 3}},  // a continuation line, then a record of its own
        {{6, 7}, {4}},     // the empty line after the last break belongs to nothing
        {{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}},
    };
    const int64_t lines = controller.tavrinDocument()->snapshot().lines().lineCount();
    for (const auto& c : cases) {
        auto bits = std::make_shared<storage::LineVisibilityBitset>(lines);
        for (const int64_t line : c.visibleLines)
            if (line < lines) bits->setVisible(line, true);
        const search::FilterProjection projection(bits, search::FilterOptions::empty(), 0, 0);
        EXPECT_EQ(controller.testing().csvRowsForVisibleLines(projection), std::optional(c.rows))
            << testing::PrintToString(c.visibleLines);
    }
}

TEST_F(CSVTextFilterTest, ALargeTableIsConvertedOffTheMainThreadAndAStaleResultIsDropped) {
    auto& controller = openCSV("t.csv", kTable);
    auto& mode = controller.csvMode();
    mode.rowFilters().setInlineConversionRowLimitForTesting(0);

    textFilter(controller, "ERROR");
    waitForRows(controller, Rows{0, 1, 3});
    EXPECT_FALSE(mode.rowFilters().isConvertingTextFilterRows());

    // A filter cleared while its rows are being converted: nothing lands.
    controller.filter().clearFilter();
    waitForRows(controller, std::nullopt);
    auto& filter = controller.filter();
    // The conversion waits on its worker until the filter is gone.
    auto gate = std::make_shared<std::promise<void>>();
    mode.rowFilters().setBeforeConversionForTesting(
        [opened = gate->get_future().share()] { opened.wait(); });
    QTest::keyClicks(filter.bar()->queryField(), "ok");
    loop().advance(0.2);
    ASSERT_TRUE(loop().runUntil([&] { return mode.rowFilters().isConvertingTextFilterRows(); }));
    filter.clearFilter();
    EXPECT_FALSE(mode.rowFilters().isConvertingTextFilterRows());
    mode.rowFilters().setBeforeConversionForTesting(nullptr);
    gate->set_value();
    ASSERT_TRUE(loop().runUntil([&] { return controller.jobs().runningCount() == 0; }));
    for (int turn = 0; turn < 20; ++turn) loop().runPending();
    EXPECT_FALSE(mode.grid()->rows().visibleRows());
    EXPECT_EQ(mode.rowFilters().owner(), Owner::none);

    // Clearing a CSV row filter over a converting text filter reports once
    // the rows are in.
    textFilter(controller, "ok");
    waitForRows(controller, Rows{0, 2, 4});
    csvFilter(controller, "beta");
    mode.rowFilters().clearRowFilter();
    waitForRows(controller, Rows{0, 2, 4});
    EXPECT_EQ(label(controller), "CSV row filter cleared \u2014 showing the text filter's rows");
}

}  // namespace
}  // namespace tavrin::test
