#pragma once
// The steps of Delete Duplicates, Frequency Counts and the row filters that
// do not touch a window: keep orders, bookmark lines, the frequency table's
// text and the filter's condition, counts and messages. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "storage/LineIndexSnapshot.h"

namespace tavrin::csvcommands {

// ---- Delete Duplicates

// Rows 0 … rowCount − 1 without the dropped ones, ascending.
std::vector<int64_t> keepOrder(int64_t rowCount, const std::vector<int64_t>& dropRows);
// "Removed <D> duplicate rows (<G> groups)"
std::string dedupeRemovedSummary(const csv::CSVAnalysis::DedupeOutcome& outcome);

inline constexpr size_t kDuplicateBookmarkLimit = 10'000;
struct DuplicateBookmarks {
    std::vector<int64_t> lines;  // the line of each bookmarked row, in row order
    int64_t counted = 0;
};
// The lines holding the first byte of the first 10,000 duplicate rows. Rows
// outside the record table, and rows that start past the lines indexed so far,
// are skipped (they are not marked on the last indexed line).
DuplicateBookmarks duplicateBookmarkLines(const std::vector<int64_t>& duplicateRows,
                                          const std::vector<uint64_t>& rowStarts,
                                          const storage::LineIndexSnapshot& lines,
                                          size_t limit = kDuplicateBookmarkLimit);
// "Bookmarked <B> duplicate rows (<G> groups)"
std::string dedupeBookmarkedSummary(int64_t bookmarked, int64_t groups);

// ---- Frequency counts

inline constexpr int64_t kFrequencyDistinctCap = csv::CSVAnalysis::kFrequencyReportDistinctCap;
// "count<TAB>value", then one line per value (a value holding a tab, a quote
// or a line break is written quoted, so every value stays one row of the
// table), then the cap trailer when the cap was reached.
std::string frequencyReportText(const csv::CSVAnalysis::FrequencyCounts& counts,
                                int64_t distinctCap = kFrequencyDistinctCap);
// "Counting values in column <n>…" for a zero-based column.
std::string countingMessage(int64_t column);

// ---- Row filters

// The one condition of the simple dialog: scope item 0 is "Any column",
// item i column i − 1. None for an empty value.
std::optional<csv::CSVAnalysis::CSVFilterCondition> simpleFilterCondition(
    int scopeItem, std::string value, bool equals, bool matchCase, bool exclude);
struct FilterCounts {
    int64_t matched = 0;
    int64_t total = 0;
};
// With a header row neither count includes it.
FilterCounts filterCounts(int64_t returnedRows, int64_t indexRows, bool headerRow);
// "<M> of <T> rows match[ (replaced the text filter's rows)] — CSV ▸ Clear Row Filter restores"
std::string filterResultMessage(const FilterCounts& counts, bool replacedTextFilter);

}  // namespace tavrin::csvcommands
