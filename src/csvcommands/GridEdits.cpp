/*
 * Turns cell values into byte replacements and appended text without changing the document itself.
 * The planner groups edits by row, finds each row through the index, reads it from the snapshot,
 * and records a site for each field whose encoded bytes differ. Index and snapshot must therefore
 * describe the same text. The plan's row deltas can then be spread into one slot per row, while
 * appended rows are built separately with the same encoder, so both paths quote alike. The
 * remaining functions word the outcome from counts the caller supplies.
 */
#include "csvcommands/GridEdits.h"

#include <algorithm>

#include "platform/ByteCountFormatter.h"

namespace tavrin::csvcommands {

namespace {

std::string plural(std::string_view word, int64_t n) {
    return std::string(word) + (n == 1 ? "" : "s");
}

std::string droppedClause(int64_t dropped) {
    if (dropped < 1) return {};
    return " \u00B7 " + std::to_string(dropped) + " beyond the last column dropped";
}

}  // namespace

// Planner and appender both encode through here; a change to the quoting affects edited and
// appended cells together.
std::string encodeCellValue(std::string_view value, uint8_t delimiter) {
    return csv::CSVField::quotedText(value, delimiter, false);
}

CellEditPlan planCellEdits(const std::vector<CellValueEdit>& edits,
                           const csv::CSVRecordIndex& index, const csv::ByteSource& snapshot) {
    CellEditPlan plan;
    const int64_t rowCount = index.rowCount();
    const uint8_t delimiter = index.delimiter().byte;
    // Rows ascending; a row's edits by column, keeping the given order of
    // equal columns.
    std::map<int64_t, std::vector<const CellValueEdit*>> byRow;
    // Stores pointers into edits, which must stay unchanged while the plan is built. Negative rows
    // are passed over uncounted, like those past the end.
    for (const auto& edit : edits)
        if (edit.row >= 0 && edit.row < rowCount) byRow[edit.row].push_back(&edit);
    std::vector<uint8_t> bytes;
    for (auto& [row, rowEdits] : byRow) {
        const auto range = index.byteRange(row);
        if (!range || range->end <= range->start ||
            !snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(range->end),
                           bytes)) {
            // The whole row is unreachable, so each of its edits counts as dropped, including
            // repeated ones for the same column.
            plan.droppedCount += static_cast<int64_t>(rowEdits.size());
            continue;
        }
        const auto fields = csv::CSVField::split(bytes, delimiter);
        // The sort must be stable: for equal columns the given order decides which value is the
        // later one, and an unstable sort could let the earlier value win.
        std::stable_sort(
            rowEdits.begin(), rowEdits.end(),
            [](const CellValueEdit* a, const CellValueEdit* b) { return a->column < b->column; });
        for (size_t i = 0; i < rowEdits.size(); ++i) {
            const CellValueEdit* edit = rowEdits[i];
            // Two values for one cell: the later one is the one written
            // (sites never overlap).
            if (i + 1 < rowEdits.size() && rowEdits[i + 1]->column == edit->column) continue;
            // The field count is that of this row, not of the table, so a short row can drop an
            // edit that a longer row would take.
            if (edit->column < 0 || edit->column >= static_cast<int64_t>(fields.size())) {
                ++plan.droppedCount;
                continue;
            }
            const auto& field = fields[static_cast<size_t>(edit->column)];
            const std::string encoded = encodeCellValue(edit->value, delimiter);
            const auto stored = field.bytes(bytes);
            // Compares stored bytes, not values: a field stored as "a" with its quotes differs
            // from the plain value a and is rewritten, shrinking the row by 2.
            if (std::equal(stored.begin(), stored.end(), encoded.begin(), encoded.end())) continue;
            // Field offsets count from the row's start. With the row at 100, offset 4 and length
            // 3, the site covers bytes 104 up to but not including 107.
            const uint64_t lower = static_cast<uint64_t>(range->start + field.offset);
            const int64_t oldLength = field.length;
            const int64_t newLength = static_cast<int64_t>(encoded.size());
            plan.sites.push_back({{lower, lower + static_cast<uint64_t>(oldLength)},
                                  std::vector<uint8_t>(encoded.begin(), encoded.end())});
            plan.weight += oldLength + newLength + kSiteUndoOverhead;
            // Adds up over the row's sites, so two edits that change lengths by +3 and −1 leave a
            // delta of 2.
            plan.rowDeltas[row] += newLength - oldLength;
        }
    }
    return plan;
}

std::vector<int64_t> rowDeltaSlots(const std::map<int64_t, int64_t>& rowDeltas, int64_t rowCount) {
    // A negative row count is raised to 0 before the cast, which would otherwise turn it into a
    // huge size.
    std::vector<int64_t> slots(static_cast<size_t>(std::max<int64_t>(rowCount, 0)), 0);
    for (const auto& [row, delta] : rowDeltas)
        if (row >= 0 && row < rowCount) slots[static_cast<size_t>(row)] += delta;
    return slots;
}

std::string appendedRowsBlock(const std::vector<std::vector<std::string>>& rows, int64_t width,
                              uint8_t delimiter, storage::LineEnding ending,
                              uint64_t documentLength, std::optional<uint8_t> lastByte) {
    const std::string_view eol = storage::lineEndingBytes(ending);
    std::string block;
    // Without this break the first new row would continue the last existing record. An unknown
    // last byte adds none.
    if (documentLength > 0 && lastByte && *lastByte != csv::kLF && *lastByte != csv::kCR)
        block += eol;
    for (const auto& row : rows) {
        // The larger of the two counts wins: the row "a" at width 3 becomes "a,," with a comma
        // delimiter, and a row of 5 values keeps all 5.
        const int64_t fields = std::max<int64_t>(static_cast<int64_t>(row.size()), width);
        for (int64_t i = 0; i < fields; ++i) {
            if (i > 0) block.push_back(static_cast<char>(delimiter));
            if (i < static_cast<int64_t>(row.size()))
                block += encodeCellValue(row[static_cast<size_t>(i)], delimiter);
        }
        block += eol;
    }
    return block;
}

// Returns views of string literals, so the result stays valid after the call.
std::string_view gridUndoSuffix(bool undoable) {
    return undoable ? " \u2014 Ctrl+Z restores" : " \u2014 too large to undo on this computer";
}

std::string noChangesMessage(std::string_view actionName) {
    return std::string(actionName) + ": no changes";
}

std::string setCellsMessage(std::string_view actionName, int64_t changed, int64_t dropped,
                            bool undoable) {
    return std::string(actionName) + ": " + platform::formatGroupedInteger(changed) + " " +
           plural("cell", changed) + droppedClause(dropped) + std::string(gridUndoSuffix(undoable));
}

// No value means nothing fell outside the grid, leaving the caller to choose another message.
std::optional<std::string> nothingPastedMessage(int64_t gridDropped) {
    if (gridDropped < 1) return std::nullopt;
    return "Nothing pasted \u2014 " + std::to_string(gridDropped) + " " +
           plural("cell", gridDropped) + " beyond the last column";
}

std::string pasteMessage(int64_t changedCells, int64_t newRows, int64_t dropped, bool undoable) {
    std::string text;
    // "Appended" is used only when no existing cell changed. With 5 cells, 2 new rows, 3 dropped
    // and undo kept, the text is "Pasted 5 cells + 2 new rows · 3 beyond the last column dropped —
    // Ctrl+Z restores".
    if (newRows > 0 && changedCells == 0) {
        text = "Appended " + std::to_string(newRows) + " " + plural("row", newRows);
    } else {
        text = "Pasted " + platform::formatGroupedInteger(changedCells) + " " +
               plural("cell", changedCells);
        if (newRows > 0) text += " + " + std::to_string(newRows) + " new " + plural("row", newRows);
    }
    return text + droppedClause(dropped) + std::string(gridUndoSuffix(undoable));
}

}  // namespace tavrin::csvcommands
