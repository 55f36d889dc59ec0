// Delete Duplicates, Frequency Counts and row filter steps.

#include "csvcommands/TableCommands.h"

#include <algorithm>

#include "csv/CSVField.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::csvcommands {

// Prepares the data and texts around duplicate removal, frequency counts and row filters. For
// duplicates, the rows to drop become either a list of rows to keep or a list of line numbers to
// bookmark. Counts become a tab-separated report, and a filter answer becomes a condition whose
// result is later told as matched and total rows. The functions share no state; each works from
// its arguments alone.
std::vector<int64_t> keepOrder(int64_t rowCount, const std::vector<int64_t>& dropRows) {
    std::vector<int64_t> sortedDrops = dropRows;
    std::ranges::sort(sortedDrops);
    std::vector<int64_t> order;
    // A negative row count would turn into a huge size when cast, so it is raised to 0 first.
    order.reserve(static_cast<size_t>(std::max<int64_t>(rowCount, 0)));
    auto drop = sortedDrops.begin();
    // One forward pass over both sequences, which is why the drops are sorted. The inner loop
    // steps over negative and repeated drops: five rows with drops {3, 1, 3} give {0, 2, 4}, and
    // drops past the last row are never reached.
    for (int64_t r = 0; r < rowCount; ++r) {
        while (drop != sortedDrops.end() && *drop < r) ++drop;
        if (drop != sortedDrops.end() && *drop == r) continue;
        order.push_back(r);
    }
    return order;
}

std::string dedupeRemovedSummary(const csv::CSVAnalysis::DedupeOutcome& outcome) {
    return "Removed " +
           platform::formatGroupedInteger(static_cast<int64_t>(outcome.dropRows.size())) +
           " duplicate rows (" + platform::formatGroupedInteger(outcome.duplicateGroups) +
           " groups)";
}

DuplicateBookmarks duplicateBookmarkLines(const std::vector<int64_t>& duplicateRows,
                                          const std::vector<uint64_t>& rowStarts,
                                          const storage::LineIndexSnapshot& lines, size_t limit) {
    DuplicateBookmarks result;
    // Without a known start for the first line no row can be placed, so the result stays empty.
    if (lines.lineCount() < 1 || !lines.lineStart(0)) return result;
    const auto rows = static_cast<int64_t>(rowStarts.size());
    // The limit covers the rows looked at, not the bookmarks made: with a limit of 3 and one of
    // the first three rows skipped, two lines come back and a fourth row is not tried.
    const size_t take = std::min(limit, duplicateRows.size());
    for (size_t k = 0; k < take; ++k) {
        const int64_t row = duplicateRows[k];
        if (row < 0 || row >= rows) continue;
        const uint64_t start = rowStarts[static_cast<size_t>(row)];
        // A line index still scanning knows nothing past its progress: the
        // last line it knows is not the row's line.
        if (!lines.isComplete && start >= lines.bytesScanned()) continue;
        const auto line = lines.line(start);
        if (!line) continue;
        // Lines and count grow together, so counted equals lines.size(). Two rows that start on
        // the same line add it twice.
        result.lines.push_back(*line);
        ++result.counted;
    }
    return result;
}

std::string dedupeBookmarkedSummary(int64_t bookmarked, int64_t groups) {
    return "Bookmarked " + platform::formatGroupedInteger(bookmarked) + " duplicate rows (" +
           platform::formatGroupedInteger(groups) + " groups)";
}

std::string frequencyReportText(const csv::CSVAnalysis::FrequencyCounts& counts,
                                int64_t distinctCap) {
    std::string text = "count\tvalue\n";
    for (const auto& [value, count] : counts.values) {
        text += std::to_string(count);
        text += '\t';
        // Quoted against the tab, the report's own separator, whatever delimiter the source table
        // uses.
        text += csv::CSVField::quotedText(value, '\t', false);
        text += '\n';
    }
    if (counts.capReached) {
        // The leading line break leaves an empty line between the table and the trailer.
        text += "\n# distinct-value cap reached \u2014 counts cover the first " +
                platform::formatGroupedInteger(distinctCap) + " distinct values\n";
    }
    return text;
}

std::string countingMessage(int64_t column) {
    return "Counting values in column " + std::to_string(column + 1) + "\u2026";
}

std::optional<csv::CSVAnalysis::CSVFilterCondition> simpleFilterCondition(
    int scopeItem, std::string value, bool equals, bool matchCase, bool exclude) {
    if (value.empty()) return std::nullopt;
    using csv::CSVAnalysis::CSVFilterScope;
    csv::CSVAnalysis::CSVFilterCondition condition;
    // Item 0 and a combo box without a selection (-1) both mean any column; item 3 means column 2.
    condition.scope =
        scopeItem <= 0 ? CSVFilterScope::anyColumn() : CSVFilterScope::columnAt(scopeItem - 1);
    condition.query = std::move(value);
    condition.match = equals ? csv::CSVAnalysis::CSVFilterMatch::equals
                             : csv::CSVAnalysis::CSVFilterMatch::contains;
    condition.caseSensitive = matchCase;
    condition.negate = exclude;
    return condition;
}

FilterCounts filterCounts(int64_t returnedRows, int64_t indexRows, bool headerRow) {
    if (!headerRow) return {returnedRows, indexRows};
    // Raising to 1 before subtracting keeps an empty result at 0 instead of -1: 11 of 101 rows
    // become 10 of 100, and 0 of 0 stays 0 of 0.
    return {std::max<int64_t>(returnedRows, 1) - 1, std::max<int64_t>(indexRows, 1) - 1};
}

std::string filterResultMessage(const FilterCounts& counts, bool replacedTextFilter) {
    std::string text = platform::formatGroupedInteger(counts.matched) + " of " +
                       platform::formatGroupedInteger(counts.total) + " rows match";
    if (replacedTextFilter) text += " (replaced the text filter's rows)";
    text += " \u2014 CSV \u25b8 Clear Row Filter restores";
    return text;
}

}  // namespace tavrin::csvcommands
