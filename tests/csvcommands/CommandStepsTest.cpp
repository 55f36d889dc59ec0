// Sort, Delete Duplicates, Frequency Counts and row filter steps.

#include <gtest/gtest.h>

#include "csvcommands/SortCommand.h"
#include "csvcommands/TableCommands.h"
#include "storage/InMemoryLineOffsets.h"

namespace tavrin::csvcommands {
namespace {

using csv::CSVColumnSortType;
using csv::CSVSortSpec;

// Hands literal inputs to the small functions behind the sort, duplicate, count and filter
// commands and compares the returned specs, row orders, counts and exact sentences. No dialog or
// document is opened: choices and analysis outcomes are filled in by hand. The tests share no
// state. The bookmark test alone needs a line index, which lineSnapshot builds from plain byte
// offsets.
TEST(SortCommandTest, DialogChoiceMakesSpecs) {
    // A choice reads as column, type position, ascending, then-by. The then-by value is 0 for none
    // and otherwise the column plus one, so 2 means column 1.
    struct Case {
        const char* what;
        SortDialogChoice choice;
        std::vector<CSVSortSpec> expected;
    };
    const Case cases[] = {
        {"primary only", {2, 3, false, 0}, {{2, CSVColumnSortType::numeric, false}}},
        {"secondary ascending, its default type",
         {0, 0, false, 2},
         {{0, CSVColumnSortType::text, false}, {1, CSVColumnSortType::date, true}}},
        {"then by the same column adds nothing",
         {1, 2, true, 2},
         {{1, CSVColumnSortType::natural, true}}},
        {"type clamped to the six", {0, 99, true, 0}, {{0, CSVColumnSortType::date, true}}},
    };
    // The date argument is the type given to a then-by column. The clamped case expects date for
    // another reason: position 99 becomes 5, the last of the six.
    for (const auto& c : cases)
        EXPECT_EQ(sortSpecs(c.choice, CSVColumnSortType::date), c.expected) << c.what;
    EXPECT_EQ(sortTypeTitles()[2], "Natural (file manager-style)");
    EXPECT_EQ(sortTypePosition(CSVColumnSortType::currency), 4);
    EXPECT_EQ(trimmedPresetName(" \n by date\t\r\n"), "by date");
}

TEST(SortCommandTest, HeaderClicksToggleTheSameColumnOnly) {
    // Column 1 is sorted ascending at first, so the click on column 3 would give false if the
    // toggle ignored the column. The click on 4 after an ascending 3 checks the same.
    std::optional<std::pair<int64_t, bool>> last = std::pair<int64_t, bool>{1, true};
    const std::pair<int64_t, bool> clicks[] = {{3, true}, {3, false}, {3, true}, {4, true}};
    for (const auto& [column, ascending] : clicks) {
        EXPECT_EQ(headerClickAscending(last, column), ascending) << column;
        // The result becomes the last sort, so the three clicks on column 3 run ascending,
        // descending, ascending.
        last = std::pair{column, ascending};
    }
    EXPECT_TRUE(headerClickAscending(std::nullopt, 0));
}

TEST(SortCommandTest, TypeAlertOnlyAboveFivePercent) {
    csv::CSVAnalysis::SortOutcome outcome;
    outcome.numericChecked = 100;
    outcome.nonNumericNonEmpty = 5;
    EXPECT_FALSE(sortTypeAlert(outcome, CSVColumnSortType::numeric));
    outcome.nonNumericNonEmpty = 6;
    const auto numeric = sortTypeAlert(outcome, CSVColumnSortType::numeric);
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->message, "Column doesn't look numeric");
    EXPECT_EQ(numeric->informative,
              "6 of 100 non-empty values aren't numbers (they sort last). Sort as text instead?");
    EXPECT_EQ(numeric->buttons,
              (std::vector<std::string>{"Sort as Text", "Sort Numeric Anyway", "Cancel"}));
    outcome.numericChecked = 12'000;
    outcome.nonNumericNonEmpty = 1'234;
    const auto date = sortTypeAlert(outcome, CSVColumnSortType::date);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->message, "Column doesn't look like dates");
    EXPECT_EQ(date->informative,
              "1,234 of 12,000 non-empty values aren't dates (they sort "
              "last). Sort as text instead?");
    // The misfit count is still 1,234 here, so the zero number of checked values is what silences
    // the alert: there is no share to work out.
    outcome.numericChecked = 0;
    EXPECT_FALSE(sortTypeAlert(outcome, CSVColumnSortType::numeric));
    EXPECT_EQ(asTextSpecs({{2, CSVColumnSortType::numeric, false}}),
              (std::vector<CSVSortSpec>{{2, CSVColumnSortType::text, false}}));
}

TEST(SortCommandTest, SummaryNamesNumericOrTextAndTheDirection) {
    EXPECT_EQ(sortSummary(1'234, {0, CSVColumnSortType::numeric, true}),
              "Sorted 1,234 rows (numeric, ascending)");
    // Currency and date are reported as text; of the types tried here, numeric alone is named. The
    // noun stays plural even for one row.
    EXPECT_EQ(sortSummary(1, {0, CSVColumnSortType::currency, false}),
              "Sorted 1 rows (text, descending)");
    EXPECT_EQ(sortSummary(0, {0, CSVColumnSortType::date, true}),
              "Sorted 0 rows (text, ascending)");
    // The sorted order lacks the header, so row 0 has to be put back in front when the first row
    // is one.
    EXPECT_EQ(withHeaderInFront({2, 1}, true), (std::vector<int64_t>{0, 2, 1}));
    EXPECT_EQ(withHeaderInFront({2, 1}, false), (std::vector<int64_t>{2, 1}));
}

TEST(SortCommandTest, PresetPopupItemsPicksAndControls) {
    EXPECT_EQ(presetPopupItems({}), std::vector<std::string>{"Custom"});
    const std::vector<tools::NamedCSVSort> presets = {
        {"by price",
         {{5, CSVColumnSortType::currency, false}, {1, CSVColumnSortType::text, true}},
         true},
        {"empty", {}, false}};
    EXPECT_EQ(presetPopupItems(presets), (std::vector<std::string>{"Custom", "by price", "empty",
                                                                   "-", "Delete a Preset\u2026"}));
    // Items by index: the separator takes one.
    EXPECT_EQ(presetPicked(0, 2), PresetPick{});
    // With two presets the popup runs 0 Custom, 1 and 2 the presets, 3 the separator, 4 the delete
    // item. A preset's number is therefore its item index minus one.
    EXPECT_EQ(presetPicked(1, 2), (PresetPick{PresetPick::Kind::apply, 0}));
    EXPECT_EQ(presetPicked(2, 2), (PresetPick{PresetPick::Kind::apply, 1}));
    EXPECT_EQ(presetPicked(3, 2), PresetPick{});
    EXPECT_EQ(presetPicked(4, 2), (PresetPick{PresetPick::Kind::remove, 0}));
    // Without presets the popup ends after Custom, so index 2 must not be taken for the delete
    // item, although the preset count plus two gives just that.
    EXPECT_EQ(presetPicked(2, 0), PresetPick{});
    // Columns are clamped to the table the dialog shows.
    EXPECT_EQ(presetControls(presets[0], 3), (PresetControls{2, 4, false, 2, true}));
    // Column 5 fits into eight columns and is kept; with three it became 2, the last one. The
    // fourth value is the then-by column plus one.
    EXPECT_EQ(presetControls(presets[0], 8), (PresetControls{5, 4, false, 2, true}));
    EXPECT_FALSE(presetControls(presets[1], 3));
}

TEST(DedupeCommandTest, KeepOrderAndSummaries) {
    EXPECT_EQ(keepOrder(6, {4, 1}), (std::vector<int64_t>{0, 2, 3, 5}));
    EXPECT_EQ(keepOrder(3, {}), (std::vector<int64_t>{0, 1, 2}));
    csv::CSVAnalysis::DedupeOutcome outcome;
    outcome.dropRows = {5, 9};
    outcome.duplicateGroups = 1;
    EXPECT_EQ(dedupeRemovedSummary(outcome), "Removed 2 duplicate rows (1 groups)");
    EXPECT_EQ(dedupeBookmarkedSummary(10'000, 2'500),
              "Bookmarked 10,000 duplicate rows (2,500 groups)");
}

storage::LineIndexSnapshot lineSnapshot(std::vector<uint64_t> starts, bool complete,
                                        uint64_t scanned) {
    storage::LineIndexSnapshot s;
    s.storage = std::make_shared<storage::InMemoryLineOffsets>(starts);
    s.baseCount = static_cast<int64_t>(starts.size());
    s.isComplete = complete;
    s.baseBytesScanned = scanned;
    // Both byte figures take the same value, so a partly scanned text shows in isComplete and in
    // row starts that lie past the scanned length.
    s.baseBufferLength = scanned;
    s.epochBox = std::make_shared<storage::LineIndexEpochBox>();
    return s;
}

TEST(DedupeCommandTest, BookmarkLinesSkipRowsPastTheIndexedLines) {
    // Rows start at 0, 4, 10 (a quoted break inside it: line 3), 20.
    const std::vector<uint64_t> rowStarts = {0, 4, 10, 20};
    const auto complete = lineSnapshot({0, 4, 10, 15, 20}, true, 25);
    auto marks = duplicateBookmarkLines({1, 2, 3, 7, -1}, rowStarts, complete);
    EXPECT_EQ(marks.lines, (std::vector<int64_t>{1, 2, 4}));
    EXPECT_EQ(marks.counted, 3);
    // The line index has only reached byte 12: row 3 is not marked on line 2.
    const auto partial = lineSnapshot({0, 4, 10}, false, 12);
    marks = duplicateBookmarkLines({1, 3}, rowStarts, partial);
    EXPECT_EQ(marks.lines, (std::vector<int64_t>{1}));
    EXPECT_EQ(marks.counted, 1);
    // Only the first `limit` duplicates are looked at.
    marks = duplicateBookmarkLines({0, 1, 2, 3}, rowStarts, complete, 2);
    EXPECT_EQ(marks.lines, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(duplicateBookmarkLines({1}, rowStarts, storage::LineIndexSnapshot{}).counted, 0);
}

TEST(FrequencyReportTest, TableTextQuotesValuesThatWouldSplitRows) {
    csv::CSVAnalysis::FrequencyCounts counts;
    // A tab, quote or line break in a value would upset the two-column layout, so such values are
    // quoted and their inner quotes doubled. The empty value leaves just the tab after its count.
    counts.values = {{"c", 5},          {"a", 3},          {"tab\there", 2},
                     {"say \"hi\"", 1}, {"two\nlines", 1}, {"", 1}};
    EXPECT_EQ(frequencyReportText(counts),
              "count\tvalue\n5\tc\n3\ta\n2\t\"tab\there\"\n1\t\"say \"\"hi\"\"\"\n"
              "1\t\"two\nlines\"\n1\t\n");
    // Counts are written as bare digits, unlike the grouped numbers in the status sentences. The
    // cap note is set off from the rows by a blank line.
    counts.values = {{"x", 1'234'567}};
    counts.capReached = true;
    EXPECT_EQ(frequencyReportText(counts),
              "count\tvalue\n1234567\tx\n\n# distinct-value cap reached \u2014 counts cover the "
              "first 1,000,000 distinct values\n");
    EXPECT_EQ(countingMessage(2), "Counting values in column 3\u2026");
}

TEST(RowFilterStepsTest, SimpleConditionCountsAndMessages) {
    using csv::CSVAnalysis::CSVFilterMatch;
    using csv::CSVAnalysis::CSVFilterScope;
    EXPECT_FALSE(simpleFilterCondition(0, "", false, false, false));
    const auto any = simpleFilterCondition(0, " x ", false, false, false);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->scope, CSVFilterScope::anyColumn());
    EXPECT_EQ(any->query, " x ");  // typed, not trimmed
    EXPECT_EQ(any->match, CSVFilterMatch::contains);
    // Choice 0 means any column, so real columns start at 1 and choice 3 becomes column index 2.
    const auto column = simpleFilterCondition(3, "v", true, true, true);
    ASSERT_TRUE(column);
    EXPECT_EQ(column->scope, CSVFilterScope::columnAt(2));
    EXPECT_EQ(column->match, CSVFilterMatch::equals);
    EXPECT_TRUE(column->caseSensitive);
    EXPECT_TRUE(column->negate);

    // Ten records, header on: 3 matches of 9 rows (the header is returned first).
    EXPECT_EQ(filterCounts(4, 10, true).matched, 3);
    EXPECT_EQ(filterCounts(4, 10, true).total, 9);
    EXPECT_EQ(filterCounts(3, 10, false).total, 10);
    // Nothing was returned, so there is no header to take off; subtracting it regardless would
    // give -1.
    EXPECT_EQ(filterCounts(0, 0, true).matched, 0);
    EXPECT_EQ(filterResultMessage({3, 9}, false),
              "3 of 9 rows match \u2014 CSV \u25b8 Clear Row Filter restores");
    EXPECT_EQ(
        filterResultMessage({1'200, 45'000}, true),
        "1,200 of 45,000 rows match (replaced the text filter's rows) \u2014 CSV \u25b8 Clear "
        "Row Filter restores");
}

}  // namespace
}  // namespace tavrin::csvcommands
