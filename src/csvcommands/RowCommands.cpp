/*
 * Works out row and column edits as plain values, leaving it to the caller to apply them; the
 * functions share no state. Row deletion and row moves first pass their row numbers through
 * distinctRows, because the merging of byte ranges and the single pass over the table both rely on
 * an ascending list without repeats. Column changes are described by a vector holding the old
 * column at each new position. The same vector can rearrange the fields of each row and carry the
 * sort types and the header sort along, which keeps all three in step.
 */
#include "csvcommands/RowCommands.h"

#include <algorithm>

#include "csvcommands/GridEdits.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::csvcommands {

namespace {

// Only exactly 1 stays singular, so 0 gives "rows". Fits just words whose plural adds an s.
std::string pluralised(std::string_view word, int64_t n) {
    return std::string(word) + (n == 1 ? "" : "s");
}

// Rows below `count`, without repeats, ascending.
std::vector<int64_t> distinctRows(std::vector<int64_t> rows, int64_t count) {
    // Sorting must come before std::unique, which removes only neighbouring repeats. With a count
    // of 5, the rows 7, 2, 2, -1, 0 become 0, 2. The list is taken by value, so the caller's stays
    // as it was.
    std::erase_if(rows, [count](int64_t r) { return r < 0 || r >= count; });
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

std::optional<RowDeletion> planRowDeletion(const std::vector<int64_t>& rows,
                                           const csv::CSVRecordIndex& index) {
    RowDeletion deletion;
    deletion.rows = distinctRows(rows, index.rowCount());
    if (deletion.rows.empty()) return std::nullopt;
    for (const int64_t row : deletion.rows) {
        const auto range = index.byteRange(row);
        if (!range) continue;
        const auto lower = static_cast<uint64_t>(range->start);
        const auto upper = static_cast<uint64_t>(range->end);
        // Joins a row to the previous site when it starts where that one ends; this needs the rows
        // in ascending order. Rows at 10 to 20 and 20 to 35 become one site 10 to 35, and a row at
        // 50 to 60 opens a second.
        if (!deletion.sites.empty() && deletion.sites.back().range.upper == lower)
            deletion.sites.back().range.upper = upper;
        else
            deletion.sites.push_back({{lower, upper}, {}});
    }
    // Tested apart from the row list, since rows without a byte range add no site and a plan
    // without sites would change nothing.
    if (deletion.sites.empty()) return std::nullopt;
    // The weight is the number of bytes removed plus a fixed overhead per site, so scattered rows
    // weigh more than the same bytes in one run. Sites of 25 and 10 bytes weigh 35 plus two
    // overheads.
    for (const auto& site : deletion.sites)
        deletion.weight += static_cast<int64_t>(site.range.count()) + kSiteUndoOverhead;
    return deletion;
}

std::string deletedRowsMessage(int64_t rows, bool undoable) {
    return "Deleted " + platform::formatGroupedInteger(rows) + " " + pluralised("row", rows) +
           std::string(gridUndoSuffix(undoable));
}

std::optional<RowMove> rowMoveOrder(const std::vector<int64_t>& rows, int64_t destination,
                                    int64_t rowCount) {
    // Repeated numbers are one row: counting them twice would shift the
    // insertion point and report rows that did not move.
    const std::vector<int64_t> moved = distinctRows(rows, rowCount);
    if (moved.empty()) return std::nullopt;
    // Taking out the moved rows above the boundary shifts it up by their number. With 6 rows,
    // moving 1 and 3 to boundary 4 gives below = 2 and at = 2; the remaining rows are 0, 2, 4, 5
    // and the new order is 0, 2, 1, 3, 4, 5.
    const int64_t below = std::count_if(moved.begin(), moved.end(),
                                        [destination](int64_t r) { return r < destination; });
    const int64_t at = destination - below;
    const int64_t remaining = rowCount - static_cast<int64_t>(moved.size());
    if (at < 0 || at > remaining) return std::nullopt;
    RowMove move;
    move.movedCount = static_cast<int64_t>(moved.size());
    move.order.reserve(static_cast<size_t>(rowCount));
    size_t next = 0;
    for (int64_t r = 0; r < rowCount; ++r) {
        // One index into the moved rows is enough because they ascend just as r does.
        if (next < moved.size() && moved[next] == r) {
            ++next;
            continue;
        }
        // Tested before the remaining row is added, so the block lands in front of it. The
        // insertion makes the order longer than `at`, so the test cannot succeed a second time.
        if (static_cast<int64_t>(move.order.size()) == at)
            move.order.insert(move.order.end(), moved.begin(), moved.end());
        move.order.push_back(r);
    }
    // When the insertion point lies after the last remaining row, the loop meets no further row to
    // trigger the insertion, and the block is appended here.
    if (static_cast<int64_t>(move.order.size()) == at)
        move.order.insert(move.order.end(), moved.begin(), moved.end());
    return move;
}

std::string movedRowsSummary(int64_t moved) {
    return "Moved " + platform::formatGroupedInteger(moved) + " " + pluralised("row", moved);
}

int64_t tableWidth(const csv::CSVRecordIndex& index) {
    return std::max<int64_t>(index.stats().expectedColumns, 1);
}

std::string emptyRecord(int64_t width, uint8_t delimiter, storage::LineEnding ending,
                        bool withLineEnding) {
    // The width is raised to 1 before the subtraction; a width of 0 would otherwise give -1, a
    // huge size after the cast. Width 3 with a comma gives ",,".
    std::string record(static_cast<size_t>(std::max<int64_t>(width, 1) - 1),
                       static_cast<char>(delimiter));
    if (withLineEnding) record += storage::lineEndingBytes(ending);
    return record;
}

std::string generatedHeader(int64_t width, uint8_t delimiter, storage::LineEnding ending) {
    std::string header;
    // Numbering starts at 1, and a width of 0 or less still yields "Column1".
    for (int64_t i = 1; i <= std::max<int64_t>(width, 1); ++i) {
        if (i > 1) header.push_back(static_cast<char>(delimiter));
        header += "Column" + std::to_string(i);
    }
    return header + std::string(storage::lineEndingBytes(ending));
}

RowInsertion planRowInsertion(int64_t row, const csv::ByteRange& range, bool above, bool isLastRow,
                              std::optional<uint8_t> byteBeforeEnd, int64_t width,
                              uint8_t delimiter, storage::LineEnding ending) {
    RowInsertion insertion;
    // The new record takes over the start of the existing one and brings its own line break, so
    // the old row follows it intact whether or not it ends in a break.
    if (above) {
        insertion.offset = static_cast<uint64_t>(range.start);
        insertion.bytes = emptyRecord(width, delimiter, ending);
        insertion.newRow = row;
        insertion.newRowStart = range.start;
        return insertion;
    }
    insertion.offset = static_cast<uint64_t>(range.end);
    insertion.newRow = row + 1;
    // Only the last row can lack its break. An absent byte counts as terminated, so no extra line
    // ending is put in front.
    const bool unterminated =
        isLastRow && byteBeforeEnd && *byteBeforeEnd != csv::kLF && *byteBeforeEnd != csv::kCR;
    if (unterminated) {
        const std::string_view eol = storage::lineEndingBytes(ending);
        // The first line ending closes the old last row. For a row at 20 to 30 without a break,
        // width 3, comma and LF, a line feed and ",," go in at offset 30, the new row starts at
        // 31, and the text still ends without a break.
        insertion.bytes = std::string(eol) + emptyRecord(width, delimiter, ending, false);
        // A one-field empty row without a break would be no row at all: it
        // keeps its break.
        if (insertion.bytes.size() == eol.size()) insertion.bytes += eol;
        insertion.newRowStart = range.end + static_cast<int64_t>(eol.size());
    } else {
        insertion.bytes = emptyRecord(width, delimiter, ending);
        insertion.newRowStart = range.end;
    }
    return insertion;
}

std::optional<std::vector<int64_t>> columnMovePermutation(int64_t count, int64_t lo, int64_t hi,
                                                          int64_t destination) {
    if (lo < 0 || hi >= count || lo > hi || destination < 0 || destination > count)
        return std::nullopt;
    std::vector<int64_t> rest;
    for (int64_t c = 0; c < count; ++c)
        if (c < lo || c > hi) rest.push_back(c);
    const int64_t at = destination < lo ? destination : destination - (hi - lo + 1);
    if (at < 0 || at > static_cast<int64_t>(rest.size())) return std::nullopt;
    // The columns outside the block keep their relative order, and the block goes in after the
    // first `at` of them. With 6 columns, dragging 1 to 2 to boundary 5 leaves 0, 3, 4, 5 and at =
    // 3, which gives 0, 3, 4, 1, 2, 5.
    std::vector<int64_t> order(rest.begin(), rest.begin() + at);
    for (int64_t c = lo; c <= hi; ++c) order.push_back(c);
    order.insert(order.end(), rest.begin() + at, rest.end());
    return order;
}

std::map<int64_t, csv::CSVColumnSortType> remapColumnTypes(
    const std::map<int64_t, csv::CSVColumnSortType>& overrides, const std::vector<int64_t>& order) {
    std::map<int64_t, csv::CSVColumnSortType> moved;
    for (size_t i = 0; i < order.size(); ++i) {
        // A new column has no old type to inherit. Overrides of columns the order doesn't list are
        // dropped, since only listed ones are looked up: a type on column 2 with the order 2, 0, 1
        // ends up on column 0.
        if (order[i] < 0) continue;
        if (const auto it = overrides.find(order[i]); it != overrides.end())
            moved[static_cast<int64_t>(i)] = it->second;
    }
    return moved;
}

std::optional<std::pair<int64_t, bool>> remapHeaderSort(
    const std::optional<std::pair<int64_t, bool>>& sort, const std::vector<int64_t>& order) {
    if (!sort) return std::nullopt;
    // Searches for the old column and takes the place where it is found: a sort on column 2 with
    // the order 0, 2, 1 moves to column 1.
    const auto it = std::find(order.begin(), order.end(), sort->first);
    if (it == order.end()) return std::nullopt;
    return std::pair{static_cast<int64_t>(it - order.begin()), sort->second};
}

csv::CSVTransformer::Transform appendEmptyFieldTransform() {
    return
        [](int64_t, std::vector<std::string>& fields) -> std::optional<std::vector<std::string>> {
            // The empty field follows the row's own last field, whatever the row's length; nothing
            // is padded first.
            fields.emplace_back();
            // `fields` is a named reference, so without the move each row's strings would be
            // copied into the result.
            return std::move(fields);
        };
}

csv::CSVTransformer::Transform dropFieldsTransform(int64_t first, int64_t last) {
    return
        [first, last](int64_t,
                      std::vector<std::string>& fields) -> std::optional<std::vector<std::string>> {
            const int64_t size = static_cast<int64_t>(fields.size());
            // Both ends are held within the row, and `hi` never falls below `lo`, so the erase
            // range is valid for any row. Dropping 1 to 5 from three fields gives lo = 1 and hi =
            // 3 and keeps field 0; dropping 2 to 3 from a single field gives 1 and 1 and removes
            // nothing.
            const int64_t lo = std::clamp<int64_t>(first, 0, size);
            const int64_t hi = std::clamp<int64_t>(last + 1, lo, size);
            fields.erase(fields.begin() + lo, fields.begin() + hi);
            return std::move(fields);
        };
}

csv::CSVTransformer::Transform columnOrderTransform(std::vector<int64_t> order) {
    return
        [order = std::move(order)](
            int64_t, std::vector<std::string>& fields) -> std::optional<std::vector<std::string>> {
            // The result starts as empty strings, one for each entry of the order, so new columns
            // and fields missing from a short row need no further handling. Fields the order
            // doesn't list are left out. Texts are moved, so an old column should appear in the
            // order just once.
            std::vector<std::string> out(order.size());
            for (size_t i = 0; i < order.size(); ++i)
                if (order[i] >= 0 && order[i] < static_cast<int64_t>(fields.size()))
                    out[i] = std::move(fields[static_cast<size_t>(order[i])]);
            return out;
        };
}

std::string hiddenColumnsMessage(int64_t columns) {
    const std::string tail = " hidden \u2014 CSV \u25B8 Show All Columns restores";
    if (columns == 1) return "Column" + tail;
    return std::to_string(columns) + " columns" + tail;
}

int64_t frozenColumnCount(int64_t requested, int64_t columnCount) {
    // Leaves at least one column unfrozen. Of 4 columns a request for 9 gives 3; a table of 0 or 1
    // columns gives 0, as does a negative request.
    return std::max<int64_t>(std::min(requested, std::max<int64_t>(columnCount, 1) - 1), 0);
}

std::string frozenColumnsMessage(int64_t requested) {
    // Handled first, as the general sentence would read "First 0 columns frozen".
    if (requested == 0) return "Columns unfrozen";
    return "First " + std::to_string(requested) + " " + pluralised("column", requested) + " frozen";
}

}  // namespace tavrin::csvcommands
