#pragma once
// Cell values from the grid written into a table's bytes: how a value is
// quoted for its field, how a set of cell values becomes byte sites of one
// many-site edit (only the fields that really change), how pasted rows are
// appended, the row deltas that move the record index's row starts instead
// of a rescan, and the status sentences of fills, clears and pastes. Pure;
// reads the document through the snapshot it is given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVRecordIndex.h"
#include "storage/DetectedEncoding.h"
#include "storage/PieceTable.h"

namespace tavrin::csvcommands {

// One value for one cell: `row` is a record of the index (the header record
// counts), `column` a 0-based field.
struct CellValueEdit {
    int64_t row = 0;
    int64_t column = 0;
    std::string value;
};

// Bytes of overhead the undo history is charged per site besides the old
// and new bytes.
inline constexpr int64_t kSiteUndoOverhead = 256;

struct CellEditPlan {
    // Ascending, never overlapping: each replaces one field's stored bytes.
    std::vector<storage::PieceTable::BulkEditSite> sites;
    int64_t weight = 0;
    // Edits that found no field to write into (negative column, a column
    // past the row's last field, a row the index cannot locate).
    int64_t droppedCount = 0;
    // Per record: new minus old length of the row.
    std::map<int64_t, int64_t> rowDeltas;
};

// A value as it is stored between delimiters: unchanged unless it holds the
// delimiter, a double quote or a line break; then quoted with its quotes
// doubled. The field's previous quoting plays no part.
std::string encodeCellValue(std::string_view value, uint8_t delimiter);

// Plans the edits against the index and the text the snapshot holds. Edits
// of rows at or past the index's row count are ignored (not counted). A
// value equal to the field's stored bytes (quotes included) plans nothing.
CellEditPlan planCellEdits(const std::vector<CellValueEdit>& edits,
                           const csv::CSVRecordIndex& index, const csv::ByteSource& snapshot);

// The deltas as the index's patch takes them: one slot per row, zero where
// a row did not change; deltas of rows outside 0..<rowCount are left out.
std::vector<int64_t> rowDeltaSlots(const std::map<int64_t, int64_t>& rowDeltas, int64_t rowCount);

// Rows appended at the end of a table: each value encoded, a row shorter
// than `width` padded with empty fields (a longer one written whole), joined
// by the delimiter byte, each row ended by the line ending. When the
// document is not empty and its last byte is neither LF nor CR, one line
// ending goes first.
std::string appendedRowsBlock(const std::vector<std::vector<std::string>>& rows, int64_t width,
                              uint8_t delimiter, storage::LineEnding ending,
                              uint64_t documentLength, std::optional<uint8_t> lastByte);

// ---- Status sentences

// " — Ctrl+Z restores" when the edit kept its undo entry, else
// " — too large to undo on this computer".
std::string_view gridUndoSuffix(bool undoable);
// "<action>: no changes"
std::string noChangesMessage(std::string_view actionName);
// "<action>: <N> cell(s)[ · <D> beyond the last column dropped]<undo>"
std::string setCellsMessage(std::string_view actionName, int64_t changed, int64_t dropped,
                            bool undoable);
// "Nothing pasted — <D> cell(s) beyond the last column"; none when D is 0.
std::optional<std::string> nothingPastedMessage(int64_t gridDropped);
// "Appended <R> row(s)" or "Pasted <E> cell(s)[ + <R> new row(s)]", then
// the dropped cells and the undo suffix.
std::string pasteMessage(int64_t changedCells, int64_t newRows, int64_t dropped, bool undoable);

}  // namespace tavrin::csvcommands
