#pragma once
// The row and column gestures of the grid and the header and row commands
// of the CSV menu, without the window: which byte ranges a row delete
// removes, the new order of a row drag, the bytes of an inserted empty row
// or a generated header, the column order of a column drag and how per-column
// state follows it, and the column view commands' counts and sentences.
// Pure; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "csv/CSVRecordIndex.h"
#include "csv/CSVTransformer.h"
#include "storage/DetectedEncoding.h"
#include "storage/PieceTable.h"

namespace tavrin::csvcommands {

// ---- Deleting rows

struct RowDeletion {
    // The rows deleted: below the row count, without repeats, ascending.
    std::vector<int64_t> rows;
    // One site per run of touching rows, each with its line breaks.
    std::vector<storage::PieceTable::BulkEditSite> sites;
    int64_t weight = 0;
};
// None when no row is left to delete.
std::optional<RowDeletion> planRowDeletion(const std::vector<int64_t>& rows,
                                           const csv::CSVRecordIndex& index);
// "Deleted <N> row(s)<undo>"
std::string deletedRowsMessage(int64_t rows, bool undoable);

// ---- Moving rows

struct RowMove {
    // Old row at each new position.
    std::vector<int64_t> order;
    // The rows moved (repeats and rows outside the table dropped).
    int64_t movedCount = 0;
};
// Rows dragged to the drop boundary `destination` (counted among all rows,
// 0…rowCount): the remaining rows with the moved ones, ascending, inserted
// where the boundary falls among them. Repeated row numbers count once. None
// when the insertion point falls outside the remaining rows or nothing moves.
std::optional<RowMove> rowMoveOrder(const std::vector<int64_t>& rows, int64_t destination,
                                    int64_t rowCount);
// "Moved <K> row(s)"
std::string movedRowsSummary(int64_t moved);

// ---- Inserting rows and headers

// The width of rows the commands write: max(expected columns, 1).
int64_t tableWidth(const csv::CSVRecordIndex& index);
// `width` empty fields: width − 1 delimiter bytes, then the line ending when asked.
std::string emptyRecord(int64_t width, uint8_t delimiter, storage::LineEnding ending,
                        bool withLineEnding = true);
// "Column1<d>Column2…<d>Column<width>" and the line ending.
std::string generatedHeader(int64_t width, uint8_t delimiter, storage::LineEnding ending);

struct RowInsertion {
    uint64_t offset = 0;      // where the bytes go
    std::string bytes;        // what is inserted
    int64_t newRow = 0;       // the record index of the new row
    int64_t newRowStart = 0;  // where the new record starts afterwards
};
// An empty row above or below record `row`, whose bytes are `range` (with
// its break). Below the last row of a text without a final break, the line
// ending goes first and the new row has none.
RowInsertion planRowInsertion(int64_t row, const csv::ByteRange& range, bool above, bool isLastRow,
                              std::optional<uint8_t> byteBeforeEnd, int64_t width,
                              uint8_t delimiter, storage::LineEnding ending);

// ---- Columns

// The column order of dragging columns lo…hi to the drop boundary
// `destination` (0 before the first column … count after the last): element
// i is the old column at new position i. None for bounds outside the table.
std::optional<std::vector<int64_t>> columnMovePermutation(int64_t count, int64_t lo, int64_t hi,
                                                          int64_t destination);
// Per-column sort types after a column order (element i: old column at i,
// negative for a new column): each override moves with its column.
std::map<int64_t, csv::CSVColumnSortType> remapColumnTypes(
    const std::map<int64_t, csv::CSVColumnSortType>& overrides, const std::vector<int64_t>& order);
// The header sort's column after a column order: the first new position of
// the old column, the direction kept; none when the column went.
std::optional<std::pair<int64_t, bool>> remapHeaderSort(
    const std::optional<std::pair<int64_t, bool>>& sort, const std::vector<int64_t>& order);

// Row transforms of the grid's column gestures when the table is rewritten:
// one empty field after the last; the fields first…last left out (a shorter
// row loses only those it has); the fields in a column order (element i: the
// old field at new position i; negative or missing: an empty field).
csv::CSVTransformer::Transform appendEmptyFieldTransform();
csv::CSVTransformer::Transform dropFieldsTransform(int64_t first, int64_t last);
csv::CSVTransformer::Transform columnOrderTransform(std::vector<int64_t> order);

// ---- Column view commands

// "Column hidden — CSV ▸ Show All Columns restores" or "<N> columns hidden — …"
std::string hiddenColumnsMessage(int64_t columns);
// The frozen count the grid takes for a requested one: at most
// columnCount − 1 (the count taken as at least 1), at least 0.
int64_t frozenColumnCount(int64_t requested, int64_t columnCount);
// "First <N> column(s) frozen", or "Columns unfrozen" for 0.
std::string frozenColumnsMessage(int64_t requested);

}  // namespace tavrin::csvcommands
