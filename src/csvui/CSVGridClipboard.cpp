/*
 * Carries out copy, paste, fills and the fill handle drag for a grid. It writes no cells itself:
 * it works out edits by record number, or new records, and hands them to the grid's host, while
 * alerts, the clipboard and the series dialog go through a replaceable presenter. Each fill runs
 * from a source and a target rectangle through planFill, which only builds a plan, to applyFill,
 * which asks if needed and submits it. A drag keeps its rectangle in fillPreview_ until it ends,
 * and an automatic fill leaves postFillContext_ so the same target can be filled again in another
 * mode.
 */
#include "csvui/CSVGridClipboard.h"

#include <QLocale>
#include <QMenu>

#include <algorithm>
#include <cstdlib>

#include "csv/fill/FillPlanner.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::csvui {

namespace {

// The number in this text has to follow kLaneCap, and the one in the column copy notice has to
// follow kColumnCopyCap; neither text is built from its constant.
const char* const kSourceTooLarge =
    "The fill source is too large \xE2\x80\x94 select up to 100,000 source cells per lane.";
// Counts data rows; a header row comes on top.
constexpr int64_t kColumnCopyCap = 200'000;
// Counts source cells along the fill direction: rows for a vertical fill, columns for a sideways
// one. The other side of the rectangle is not limited by it.
constexpr int64_t kLaneCap = 100'000;
// Changing this many nonempty cells or more brings up the question; one fewer does not.
constexpr int64_t kConfirmChanged = 100'000;
// The most rows below the source that autoFillExtent looks at.
constexpr int64_t kAutoExtentCap = 200'000;

std::string grouped(int64_t n) {
    return platform::formatGroupedInteger(n);
}

// n values give n - 1 tabs, so empty cells keep their place in the line.
std::string joinTabs(const std::vector<std::string>& values) {
    std::string line;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) line.push_back('\t');
        line += values[i];
    }
    return line;
}

}  // namespace

// The result is used as the position of the chosen button: callers compare it with 1 for "Copy
// Anyway" and 0 for "Fill", so reordering a button list means changing its test.
int CSVGridClipboard::presentAlert(const std::string& message, const std::string& info,
                                   const std::vector<std::string>& buttons) {
    return presenter().runAlert(&grid_, message, info, buttons);
}

// Null brings back a plain CSVGridPresenter, so presenter_ is not empty after this call.
void CSVGridClipboard::setPresenter(std::shared_ptr<CSVGridPresenter> presenter) {
    presenter_ = presenter ? std::move(presenter) : std::make_shared<CSVGridPresenter>();
}

// ---------------------------------------------------------------------------
// Copy

void CSVGridClipboard::putOnPasteboard(const std::string& text) {
    // Each case of copy() ends here, so the copied text also reaches the host's clipboard history.
    // The source name is empty when the document has gone.
    presenter().writeClipboard(text);
    const auto doc = grid_.rows().document().lock();
    grid_.host().recordClipboardHistory(text, doc ? doc->displayName() : std::string());
}

// Copying builds one string in memory: more than 2 GiB is refused and more
// than 100 MiB asks first, as in the text editor.
bool CSVGridClipboard::clipboardSizeAllowed(uint64_t bytes) {
    // A size equal to a limit is still within it. copy() passes record sizes taken from the index,
    // and on false it returns without touching the clipboard.
    if (bytes > kClipboardRefusalBytes) {
        presentAlert("Selection too large to copy",
                     "The selection is " + platform::formatByteCount(bytes) +
                         ". Selections larger than " +
                         platform::formatByteCount(kClipboardRefusalBytes) +
                         " cannot be placed on the clipboard.\n\nUse Save As or a slice operation "
                         "to extract a portion of the document.",
                     {"OK"});
        return false;
    }
    if (bytes > kClipboardQuestionBytes) {
        return presentAlert("Copy " + platform::formatByteCount(bytes) + " to clipboard?",
                            "Copying this much data may freeze the app for several seconds and "
                            "use a comparable amount of memory.",
                            {"Cancel", "Copy Anyway"}) == 1;
    }
    return true;
}

// Takes the first selection shape that applies, in the order whole records, whole columns, cell
// range, single cell, and returns after it. The size is summed from record byte ranges before cell
// text is gathered, so a refused copy builds no text.
void CSVGridClipboard::copy() {
    const auto doc = grid_.rows().document().lock();
    if (!grid_.rows().recordIndex() || !doc || doc->isTornDown()) return;
    const int64_t rows = grid_.rows().rowCount();
    // 1. Whole records: the file's bytes.
    if (grid_.selection().selectedDisplayRowRange()) {
        std::vector<int64_t> records;
        // Record numbers at or past rowCount() are dropped. If that leaves none, control goes on
        // to the column and cell cases instead of copying an empty text.
        for (const int64_t r : grid_.selection().selectedRecords())
            if (r < rows) records.push_back(r);
        if (!records.empty()) {
            std::vector<csv::ByteRange> ranges;
            uint64_t total = 0;
            for (const int64_t r : records)
                if (const auto range = grid_.rows().recordIndex()->byteRange(r)) {
                    ranges.push_back(*range);
                    total += static_cast<uint64_t>(range->end - range->start);
                }
            if (!clipboardSizeAllowed(total)) return;
            const auto snapshot = doc->snapshot();
            std::vector<uint8_t> bytes;
            bytes.reserve(total);
            std::vector<uint8_t> part;
            // The ranges are joined in the order of selectedRecords() with nothing put between
            // them. Quotes and delimiters stay as they are in the document, unlike the tab-joined
            // text of the other cases.
            for (const auto& range : ranges) {
                snapshot.read(static_cast<uint64_t>(range.start), static_cast<uint64_t>(range.end),
                              part);
                bytes.insert(bytes.end(), part.begin(), part.end());
            }
            putOnPasteboard(csv::repairUTF8(bytes));
            return;
        }
    }
    // 2. Whole columns.
    if (grid_.selection().selectedColumnRange() || grid_.selection().selectedColumn()) {
        const ClosedRange cols = grid_.selection().selectedColumnRange()
                                     ? *grid_.selection().selectedColumnRange()
                                     : ClosedRange{*grid_.selection().selectedColumn(),
                                                   *grid_.selection().selectedColumn()};
        // The header row is copied with the column but is no data row: the
        // cap and the count in the notice are of data rows.
        const int64_t shown = grid_.rows().displayRowCount() - grid_.rows().extraRowCount();
        // Display row 0 need not be the first record, so the header counts only when it is really
        // shown there.
        const int64_t header =
            grid_.rows().headerRecordPresent() && grid_.rows().recordForDisplayRow(0) == 0 ? 1 : 0;
        const int64_t n = shown - header;
        int64_t limit = shown;
        if (n > kColumnCopyCap) {
            grid_.host().notice("Column copy capped at 200,000 rows (of " + grouped(n) + ")");
            // With 250,001 rows shown, one of them the header, n is 250,000 and limit becomes
            // 200,001: the header and 200,000 data rows.
            limit = header + kColumnCopyCap;
        }
        uint64_t total = 0;
        std::vector<std::pair<int64_t, csv::ByteRange>> ranges;
        for (int64_t d = 0; d < limit; ++d) {
            const auto record = grid_.rows().recordForDisplayRow(d);
            if (!record || *record >= rows) continue;
            if (const auto range = grid_.rows().recordIndex()->byteRange(*record)) {
                ranges.emplace_back(*record, *range);
                total += static_cast<uint64_t>(range->end - range->start);
            } else {
                // A record without a byte range still gets its line, made of empty values, so the
                // lines stay in step with the rows.
                ranges.emplace_back(*record, csv::ByteRange{0, 0});
            }
        }
        if (!clipboardSizeAllowed(total)) return;
        const auto snapshot = doc->snapshot();
        const uint8_t delimiter = grid_.rows().recordIndex()->delimiter().byte;
        std::string text;
        std::vector<uint8_t> bytes;
        std::vector<csv::CSVField> fields;
        bool first = true;
        for (const auto& [record, range] : ranges) {
            // Starts with one empty string for each chosen column, so a record with fewer fields
            // still gives the full number of tabs.
            std::vector<std::string> values(static_cast<size_t>(cols.count()));
            if (range.end > range.start) {
                snapshot.read(static_cast<uint64_t>(range.start), static_cast<uint64_t>(range.end),
                              bytes);
                csv::CSVField::splitInto(bytes, delimiter, fields);
                for (int64_t c = cols.lo; c <= cols.hi; ++c)
                    if (c < static_cast<int64_t>(fields.size()))
                        values[static_cast<size_t>(c - cols.lo)] =
                            fields[static_cast<size_t>(c)].textIn(bytes);
            }
            if (!first) text.push_back('\n');
            first = false;
            text += joinTabs(values);
        }
        putOnPasteboard(text);
        return;
    }
    // 3. A cell range.
    if (grid_.selection().selectedCellRange()) {
        const auto& range = *grid_.selection().selectedCellRange();
        // Whole records are counted even when few columns are selected, because fullCells below is
        // asked for the complete record.
        uint64_t total = 0;
        for (int64_t d = range.rows.lo; d <= range.rows.hi; ++d) {
            const auto record = grid_.rows().recordForDisplayRow(d);
            if (!record || *record >= rows) continue;
            if (const auto bytes = grid_.rows().recordIndex()->byteRange(*record))
                total += static_cast<uint64_t>(bytes->end - bytes->start);
        }
        if (!clipboardSizeAllowed(total)) return;
        std::string text;
        bool first = true;
        for (int64_t d = range.rows.lo; d <= range.rows.hi; ++d) {
            const auto record = grid_.rows().recordForDisplayRow(d);
            if (!record || *record >= rows) continue;
            // A record that cannot be read becomes a line of empty cells rather than being left
            // out.
            const auto values =
                grid_.rows().fullCells(*record).value_or(std::vector<std::string>{});
            std::vector<std::string> line;
            for (int64_t c = range.cols.lo; c <= range.cols.hi; ++c)
                line.push_back(c < static_cast<int64_t>(values.size())
                                   ? values[static_cast<size_t>(c)]
                                   : std::string());
            if (!first) text.push_back('\n');
            first = false;
            text += joinTabs(line);
        }
        putOnPasteboard(text);
        return;
    }
    // 4. One cell.
    if (grid_.selection().selectedCell()) {
        // selectedCell()->row is a record number, not a display row, so it goes straight to
        // byteRange and fullCells. A missing range, a refused size, an unreadable record or a
        // column past the record's end leaves the clipboard as it was.
        if (const auto bytes =
                grid_.rows().recordIndex()->byteRange(grid_.selection().selectedCell()->row);
            !bytes || !clipboardSizeAllowed(static_cast<uint64_t>(bytes->end - bytes->start)))
            return;
        const auto values = grid_.rows().fullCells(grid_.selection().selectedCell()->row);
        if (!values ||
            grid_.selection().selectedCell()->col >= static_cast<int64_t>(values->size()))
            return;
        putOnPasteboard((*values)[static_cast<size_t>(grid_.selection().selectedCell()->col)]);
    }
}

// ---------------------------------------------------------------------------
// Paste

std::vector<std::vector<std::string>> CSVGridClipboard::decodePastedRows(
    const std::vector<std::string>& lines, const std::vector<std::vector<csv::CSVField>>& fields) {
    // Each field is resolved against the line it was split from, so lines and fields must run in
    // step; the shorter of the two ends the loop.
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < lines.size() && i < fields.size(); ++i) {
        const csv::ByteSpan bytes = csv::asBytes(lines[i]);
        std::vector<std::string> row;
        for (const auto& f : fields[i]) row.push_back(f.textIn(bytes));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<std::string>> CSVGridClipboard::parsePastedText(
    std::string text, std::optional<uint8_t> delimiter, bool tableIsEmpty) {
    // Line ends become a single \n first, so \r\n does not count as two breaks. One final break is
    // then removed, as it ends the last line and starts no new one: "a\nb\n" gives two lines,
    // "a\n\n" gives "a" and an empty line, and a lone break gives no rows.
    std::string normal;
    normal.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normal.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normal.push_back(text[i]);
        }
    }
    if (!normal.empty() && normal.back() == '\n') normal.pop_back();
    if (normal.empty()) return {};
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = normal.find('\n', start);
        lines.push_back(
            normal.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    auto tabSeparated = [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& line : lines) {
            std::vector<std::string> parts;
            size_t s = 0;
            while (true) {
                const size_t e = line.find('\t', s);
                parts.push_back(line.substr(s, e == std::string::npos ? std::string::npos : e - s));
                if (e == std::string::npos) break;
                s = e + 1;
            }
            rows.push_back(std::move(parts));
        }
        return rows;
    };
    // A tab anywhere decides for tabs, even when the document uses another delimiter. Tabs are
    // also what copy() writes between columns and cells.
    if (normal.find('\t') != std::string::npos || !delimiter || *delimiter == '\t')
        return tabSeparated();
    std::vector<std::vector<csv::CSVField>> fieldLists;
    for (const auto& line : lines)
        fieldLists.push_back(csv::CSVField::split(csv::asBytes(line), *delimiter));
    // The document's delimiter is used only when the lines agree on a count of two or more fields,
    // and a single line also needs an empty table. With a comma, "a,b" pasted among existing rows
    // stays one cell, while "a,b" above "c,d" makes two rows of two. Otherwise the tab splitter
    // runs, and as no tab is present each line becomes one cell.
    const size_t count = fieldLists.front().size();
    const bool uniform = std::all_of(fieldLists.begin(), fieldLists.end(),
                                     [&](const auto& f) { return f.size() == count; });
    if (uniform && count >= 2 && (lines.size() > 1 || tableIsEmpty))
        return decodePastedRows(lines, fieldLists);
    return tabSeparated();
}

// Gives one edit for each cell of the rectangle, addressed by record number. Rows without a
// record, the add row and columns past the last one are left out, so the list can be shorter than
// the rectangle, or empty.
std::vector<CellEdit> CSVGridClipboard::cellEdits(ClosedRange displayRows, ClosedRange cols,
                                                  const std::string& value) const {
    std::vector<CellEdit> edits;
    const int64_t columns = std::max<int64_t>(grid_.columnCount(), 1);
    const auto addRow = grid_.rows().addRowRecord();
    for (int64_t d = displayRows.lo; d <= displayRows.hi; ++d) {
        const auto record = grid_.rows().recordForDisplayRow(d);
        if (!record || (addRow && *record == *addRow)) continue;
        for (int64_t c = cols.lo; c <= cols.hi; ++c)
            if (c < columns) edits.push_back({*record, c, value});
    }
    return edits;
}

void CSVGridClipboard::paste() {
    if (!grid_.isEditable()) return;
    std::string text;
    text = presenter().readClipboard().value_or(std::string());
    if (text.empty()) return;
    pasteText(text);
}

// A single value with a cell range selected fills that range. Anything else is laid out from an
// anchor, the range's top left or the selected cell: lines that meet existing rows become edits,
// and lines beyond the end can become new records.
void CSVGridClipboard::pasteText(const std::string& text) {
    const int64_t n = grid_.rows().displayRowCount() - grid_.rows().extraRowCount();
    const auto rows = parsePastedText(text, spillDelimiter_, n == 0);
    if (rows.empty()) return;
    if (rows.size() == 1 && rows[0].size() == 1 && grid_.selection().selectedCellRange()) {
        const auto edits = cellEdits(grid_.selection().selectedCellRange()->rows,
                                     grid_.selection().selectedCellRange()->cols, rows[0][0]);
        if (!edits.empty()) grid_.host().setCells(edits, "Paste");
        return;
    }
    int64_t anchorRow = 0, anchorCol = 0;
    if (grid_.selection().selectedCellRange()) {
        anchorRow = grid_.selection().selectedCellRange()->rows.lo;
        anchorCol = grid_.selection().selectedCellRange()->cols.lo;
    } else if (const auto d =
                   grid_.selection().selectedCell()
                       ? grid_.rows().displayRowForRecord(grid_.selection().selectedCell()->row)
                       : std::nullopt) {
        anchorRow = *d;
        anchorCol = grid_.selection().selectedCell()->col;
    } else if (n != 0) {
        // Without an anchor only an empty table accepts a paste, which then starts at row 0 and
        // column 0.
        return;
    }
    const int64_t columns = std::max<int64_t>(grid_.columnCount(), 1);
    // If the anchor lies at or past the column count, stop equals the anchor, so the values meant
    // for existing rows all count as dropped.
    const int64_t stop = std::max(anchorCol, columns);
    std::vector<CellEdit> edits;
    std::vector<std::vector<std::string>> newRecords;
    int64_t dropped = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t d = anchorRow + static_cast<int64_t>(i);
        const auto& values = rows[i];
        if (d < n) {
            const auto record = grid_.rows().recordForDisplayRow(d);
            for (size_t j = 0; j < values.size(); ++j) {
                const int64_t c = anchorCol + static_cast<int64_t>(j);
                if (c >= stop) {
                    // With 5 columns and the anchor at column 3, a line of 4 values writes columns
                    // 3 and 4 and drops 4 - 2 = 2.
                    dropped += static_cast<int64_t>(values.size() - j);
                    break;
                }
                if (record) edits.push_back({*record, c, values[j]});
            }
        } else if (grid_.rows().visibleRows()) {
            // While visibleRows() is set, lines past the last shown row are skipped: they add no
            // record and are not counted in dropped.
            continue;
        } else {
            // The new record starts with an empty cell for each column left of the anchor. In a
            // table that has rows, values past the last column are cut and counted; in an empty
            // one they are all kept, since there are no rows whose width they must fit.
            std::vector<std::string> record(static_cast<size_t>(anchorCol));
            size_t take = values.size();
            if (n > 0)
                take = std::min<size_t>(
                    values.size(), static_cast<size_t>(std::max<int64_t>(columns - anchorCol, 0)));
            record.insert(record.end(), values.begin(),
                          values.begin() + static_cast<ptrdiff_t>(take));
            dropped += static_cast<int64_t>(values.size() - take);
            newRecords.push_back(std::move(record));
        }
    }
    // Dropped values alone are reason enough to call the host, which is given the count.
    if (!edits.empty() || !newRecords.empty() || dropped > 0)
        grid_.host().pasteBlock(edits, newRecords, dropped);
}

// ---------------------------------------------------------------------------
// Fill planning

std::vector<std::string> CSVGridClipboard::columnSeeds(ClosedRange displayRows, int64_t column) {
    // Gives one seed for each display row, with an empty string where there is no value, so seed i
    // belongs to row displayRows.lo + i. planFill counts its indexes from the same start, and
    // leaving a row out would shift the pattern.
    std::vector<std::string> seeds;
    const auto addRow = grid_.rows().addRowRecord();
    for (int64_t d = displayRows.lo; d <= displayRows.hi; ++d) {
        const auto record = grid_.rows().recordForDisplayRow(d);
        std::string value;
        if (record && !(addRow && *record == *addRow))
            if (const auto cells = grid_.rows().fullCells(*record);
                cells && column < static_cast<int64_t>(cells->size()))
                value = (*cells)[static_cast<size_t>(column)];
        seeds.push_back(std::move(value));
    }
    return seeds;
}

// The sideways counterpart of columnSeeds: seed i belongs to column cols.lo + i, and a missing
// record, the add row or a short record leaves empty strings in place.
std::vector<std::string> CSVGridClipboard::rowSeeds(int64_t displayRow, ClosedRange cols) {
    std::vector<std::string> seeds(static_cast<size_t>(cols.count()));
    const auto record = grid_.rows().recordForDisplayRow(displayRow);
    const auto addRow = grid_.rows().addRowRecord();
    if (!record || (addRow && *record == *addRow)) return seeds;
    const auto cells = grid_.rows().fullCells(*record);
    if (!cells) return seeds;
    for (int64_t c = cols.lo; c <= cols.hi; ++c)
        if (c < static_cast<int64_t>(cells->size()))
            seeds[static_cast<size_t>(c - cols.lo)] = (*cells)[static_cast<size_t>(c)];
    return seeds;
}

// Plans the target cells outside the source and changes nothing in the grid. Each source column,
// or each source row for a sideways fill, is a lane with its own generator built from that lane's
// seeds. An error in one lane discards the whole plan, edits of earlier lanes included.
std::expected<CSVGridClipboard::FillOutcome, csv::FillError> CSVGridClipboard::planFill(
    ClosedRange sourceRows, ClosedRange sourceCols, ClosedRange targetRows, ClosedRange targetCols,
    csv::FillDirection direction, const csv::FillMode& mode, bool emptyOnly) {
    FillOutcome outcome;
    const int64_t lastColumn = std::max<int64_t>(grid_.columnCount() - 1, 0);
    const auto addRow = grid_.rows().addRowRecord();
    // nullopt means no error; it is also the answer for a cell that was skipped.
    auto fillCell = [&](int64_t record, int64_t column, const csv::FillLanePlan& plan,
                        int64_t index) -> std::optional<csv::FillError> {
        std::optional<std::string> current;
        if (const auto cells = grid_.rows().fullCells(record))
            current = column < static_cast<int64_t>(cells->size())
                          ? (*cells)[static_cast<size_t>(column)]
                          : std::string();
        // A skipped cell still uses up its index, as the index comes from the position: a series
        // due to write 4, 5, 6 over cells whose middle one is taken writes 4 and 6.
        if (emptyOnly && current && !current->empty()) return std::nullopt;
        const auto value = plan.generator ? plan.generator->value(index) : std::nullopt;
        if (!value) return csv::FillError::overflow();
        // Only nonempty cells whose text really changes count towards the question in
        // confirmReplacing. A cell whose record cannot be read is not counted but still gets an
        // edit.
        if (current && !current->empty() && *current != *value) ++outcome.changed;
        outcome.edits.push_back({record, column, *value});
        return std::nullopt;
    };
    const bool vertical =
        direction == csv::FillDirection::down || direction == csv::FillDirection::up;
    if (vertical) {
        for (int64_t c = sourceCols.lo; c <= sourceCols.hi; ++c) {
            if (c > lastColumn) continue;
            const auto lists = csv::FillList::allLists();
            const auto plan = csv::FillLanePlan::plan(columnSeeds(sourceRows, c), mode, lists);
            if (!plan) return std::unexpected(plan.error());
            // Down runs from the row below the source to the target's end, and up from the
            // target's start to the row above the source, so source cells are not edited.
            const int64_t from =
                direction == csv::FillDirection::down ? sourceRows.hi + 1 : targetRows.lo;
            const int64_t to =
                direction == csv::FillDirection::down ? targetRows.hi : sourceRows.lo - 1;
            for (int64_t d = from; d <= to; ++d) {
                const auto record = grid_.rows().recordForDisplayRow(d);
                if (!record || (addRow && *record == *addRow)) continue;
                // The index is the distance from the first source row. For source rows 3 to 5,
                // filling down to row 7 asks for indexes 3 and 4, and filling up to row 1 asks for
                // -2 and -1.
                if (auto error = fillCell(*record, c, *plan, d - sourceRows.lo))
                    return std::unexpected(*error);
            }
        }
    } else {
        for (int64_t d = sourceRows.lo; d <= sourceRows.hi; ++d) {
            const auto record = grid_.rows().recordForDisplayRow(d);
            if (!record || (addRow && *record == *addRow)) continue;
            const auto lists = csv::FillList::allLists();
            const auto plan = csv::FillLanePlan::plan(rowSeeds(d, sourceCols), mode, lists);
            if (!plan) return std::unexpected(plan.error());
            const int64_t from =
                direction == csv::FillDirection::right ? sourceCols.hi + 1 : targetCols.lo;
            const int64_t to =
                direction == csv::FillDirection::right ? targetCols.hi : sourceCols.lo - 1;
            for (int64_t c = from; c <= to; ++c) {
                if (c > lastColumn) continue;
                if (auto error = fillCell(*record, c, *plan, c - sourceCols.lo))
                    return std::unexpected(*error);
            }
        }
    }
    return outcome;
}

void CSVGridClipboard::showCantFillAlert(const csv::FillError& error) {
    presentAlert("Can't Fill", error.message(), {"OK"});
}

// TAVRIN_BENCH_SUITE skips the question whenever it is set, whatever its value, so no alert waits
// for an answer.
bool CSVGridClipboard::confirmReplacing(int64_t changed) {
    if (std::getenv("TAVRIN_BENCH_SUITE")) return true;
    if (changed < kConfirmChanged) return true;
    return presentAlert("Replace existing values?",
                        "This fill will replace values in " + grouped(changed) + " nonempty cells.",
                        {"Fill", "Cancel"}) == 0;
}

// True only when edits went to the host; a failed plan, an empty plan and a declined question all
// give false. autoExtentFillDown and finishFillDrag then return early and keep the earlier
// postFillContext_.
bool CSVGridClipboard::applyFill(const std::expected<FillOutcome, csv::FillError>& outcome,
                                 CellRect target, const std::string& actionName) {
    if (!outcome) {
        showCantFillAlert(outcome.error());
        return false;
    }
    if (outcome->edits.empty()) return false;
    if (!confirmReplacing(outcome->changed)) return false;
    grid_.selection().setSelectedCellRange(target);
    grid_.host().setCells(outcome->edits, actionName);
    return true;
}

// Finds how far down to fill by following a neighbouring column: the one left of cols, or the one
// right of it when cols starts at column 0. The last row before the first empty cell is the
// result. With lastRow 4 and the neighbour filled in rows 5 to 9 it is 9; if row 5 is already
// empty there is none.
std::optional<int64_t> CSVGridClipboard::autoFillExtent(int64_t lastRow, ClosedRange cols) {
    const int64_t neighbour = cols.lo >= 1 ? cols.lo - 1 : cols.hi + 1;
    if (neighbour >= grid_.columnCount()) return std::nullopt;
    const int64_t n = grid_.rows().displayRowCount() - grid_.rows().extraRowCount();
    if (lastRow + 1 >= n) return std::nullopt;
    std::optional<int64_t> extent;
    for (int64_t d = lastRow + 1; d < n && d <= lastRow + kAutoExtentCap; ++d) {
        const auto record = grid_.rows().recordForDisplayRow(d);
        if (!record) break;
        const auto row = grid_.rows().cells(*record);
        if (!row || neighbour >= row->size() || (*row)[neighbour].isEmpty()) break;
        extent = d;
    }
    return extent;
}

void CSVGridClipboard::autoExtentFillDown(ClosedRange rows, ClosedRange cols,
                                          const csv::FillMode& mode) {
    const auto end = autoFillExtent(rows.hi, cols);
    if (!end || *end <= rows.hi) return;
    if (rows.count() > kLaneCap) {
        showCantFillAlert(csv::FillError::invalidStop(kSourceTooLarge));
        return;
    }
    const auto outcome =
        planFill(rows, cols, {rows.lo, *end}, cols, csv::FillDirection::down, mode, false);
    if (!applyFill(outcome, CellRect{{rows.lo, *end}, cols}, "Fill Down")) return;
    // Only an automatic fill leaves a context for choosing another mode. fillCommand passes copy,
    // so its fill clears the old one.
    if (mode.kind() == csv::FillMode::Kind::auto_)
        postFillContext_ = PostFillContext{rows, cols, CellRect{{rows.lo, *end}, cols}, mode};
    else
        postFillContext_.reset();
    grid_.redraw();
}

void CSVGridClipboard::fillCommand(csv::FillDirection direction) {
    if (!grid_.isEditable()) return;
    // Down alone works without a cell range: fillSource() gives the source and the neighbouring
    // column gives the end. The other directions need a range that holds both source and target.
    if (direction == csv::FillDirection::down && !grid_.selection().selectedCellRange()) {
        if (const auto source = grid_.selection().fillSource())
            autoExtentFillDown(source->rows, source->cols, csv::FillMode::copy());
        return;
    }
    if (!grid_.selection().selectedCellRange()) return;
    const CellRect range = *grid_.selection().selectedCellRange();
    CellRect source = range;
    std::string name;
    switch (direction) {
        case csv::FillDirection::down:
            // A single row leaves nothing below it to fill, so the end is looked for outside the
            // selection.
            if (range.rows.count() < 2) {
                autoExtentFillDown(range.rows, range.cols, csv::FillMode::copy());
                return;
            }
            // The edge the fill starts from is the source and the rest of the range is
            // overwritten: for rows 2 to 6, down copies row 2 into 3 to 6, and up copies row 6
            // into 2 to 5. Each lane has one source cell, so kLaneCap needs no test here.
            source.rows = {range.rows.lo, range.rows.lo};
            name = "Fill Down";
            break;
        case csv::FillDirection::up:
            if (range.rows.count() < 2) return;
            source.rows = {range.rows.hi, range.rows.hi};
            name = "Fill Up";
            break;
        case csv::FillDirection::right:
            if (range.cols.count() < 2) return;
            source.cols = {range.cols.lo, range.cols.lo};
            name = "Fill Right";
            break;
        case csv::FillDirection::left:
            if (range.cols.count() < 2) return;
            source.cols = {range.cols.hi, range.cols.hi};
            name = "Fill Left";
            break;
    }
    const auto outcome = planFill(source.rows, source.cols, range.rows, range.cols, direction,
                                  csv::FillMode::copy(), false);
    applyFill(outcome, range, name);
    // Cleared whether or not the fill went through.
    postFillContext_.reset();
    grid_.redraw();
}

// ---------------------------------------------------------------------------
// Fill handle drag

void CSVGridClipboard::startFillDrag(CellRect source) {
    // The preview starts equal to the source, which finishFillDrag takes as nothing to do if
    // updateFillDrag does not extend it.
    fillPreview_ = source;
    grid_.redraw();
}

void CSVGridClipboard::cancelFillDrag() {
    fillPreview_.reset();
    fillPreviewSummary_.reset();
    grid_.redraw();
}

// Rows are compared before columns. For a preview from updateFillDrag the order makes no
// difference, as it grows on one side only. No growth gives nullopt, and the callers then fill
// nothing.
std::optional<csv::FillDirection> CSVGridClipboard::fillDirection(const CellRect& source,
                                                                  const CellRect& target) {
    if (target.rows.hi > source.rows.hi) return csv::FillDirection::down;
    if (target.rows.lo < source.rows.lo) return csv::FillDirection::up;
    if (target.cols.hi > source.cols.hi) return csv::FillDirection::right;
    if (target.cols.lo < source.cols.lo) return csv::FillDirection::left;
    return std::nullopt;
}

// Each distance tells how far d or c lies beyond one edge of the source, and is 0 or less inside
// that edge. The largest wins, so the preview grows along one axis. For source rows 2 to 4 in
// column 1, row 7 and column 3 give down 3 and right 2, so the preview is rows 2 to 7 of column 1.
// Ties go to down, then up, then right.
void CSVGridClipboard::updateFillDrag(CellRect source, int64_t d, int64_t c) {
    const int64_t down = d - source.rows.hi, up = source.rows.lo - d, right = c - source.cols.hi,
                  left = source.cols.lo - c;
    const int64_t best = std::max({down, up, right, left});
    CellRect preview = source;
    // With nothing above 0 the position is inside the source and the preview falls back to it.
    // Columns are held within the table here, so a drag far to the right stops at the last column.
    if (best > 0) {
        if (down == best)
            preview.rows = {source.rows.lo, d};
        else if (up == best)
            preview.rows = {d, source.rows.hi};
        else if (right == best)
            preview.cols = {source.cols.lo,
                            std::min(c, std::max<int64_t>(grid_.columnCount() - 1, 0))};
        else
            preview.cols = {std::max<int64_t>(c, 0), source.cols.hi};
    }
    fillPreview_ = preview;
    updateFillPreviewSummary(source.rows, source.cols);
    grid_.redraw();
}

void CSVGridClipboard::updateFillPreviewSummary(ClosedRange sourceRows, ClosedRange sourceCols) {
    // Cleared first, so the early returns below leave no summary rather than an outdated one.
    fillPreviewSummary_.reset();
    if (!fillPreview_) return;
    const CellRect source{sourceRows, sourceCols};
    const auto direction = fillDirection(source, *fillPreview_);
    // The seeds are read again on each drag step, so a source of more than 1000 rows or columns
    // goes without a summary.
    if (!direction || sourceRows.count() > 1000 || sourceCols.count() > 1000) return;
    const CellRect& p = *fillPreview_;
    int64_t extension = 0, lanes = 0, offset = 0;
    // Only the first lane is read, so the explanation and the last value describe that lane, while
    // the cell count covers all lanes.
    std::vector<std::string> seeds;
    switch (*direction) {
        case csv::FillDirection::down:
            // extension counts the cells beyond the source, and offset is the farthest cell's
            // index as planFill counts it. Source rows 2 to 4 pulled down to row 9 give an
            // extension of 5 and an offset of 7; with 3 columns the summary says 15 cells.
            extension = p.rows.hi - sourceRows.hi;
            lanes = sourceCols.count();
            seeds = columnSeeds(sourceRows, sourceCols.lo);
            offset = p.rows.hi - sourceRows.lo;
            break;
        case csv::FillDirection::up:
            extension = sourceRows.lo - p.rows.lo;
            lanes = sourceCols.count();
            seeds = columnSeeds(sourceRows, sourceCols.lo);
            // Negative, since the farthest cell lies before the first source row.
            offset = p.rows.lo - sourceRows.lo;
            break;
        case csv::FillDirection::right:
            extension = p.cols.hi - sourceCols.hi;
            lanes = sourceRows.count();
            seeds = rowSeeds(sourceRows.lo, sourceCols);
            offset = p.cols.hi - sourceCols.lo;
            break;
        case csv::FillDirection::left:
            extension = sourceCols.lo - p.cols.lo;
            lanes = sourceRows.count();
            seeds = rowSeeds(sourceRows.lo, sourceCols);
            offset = p.cols.lo - sourceCols.lo;
            break;
    }
    if (extension < 1) return;
    const auto plan = csv::FillPlanner::autoPlan(seeds, csv::FillList::allLists());
    const int64_t cellsCount = extension * lanes;
    std::string summary = "Fill " + grouped(cellsCount) + " cell" + (cellsCount == 1 ? "" : "s") +
                          " \xC2\xB7 " + plan.explanation;
    // Copies and repeated patterns give source values again, so a last value is shown only for the
    // other kinds.
    const auto kind = plan.mode.kind();
    if (kind != csv::FillMode::Kind::copy && kind != csv::FillMode::Kind::repeatPattern &&
        plan.generator)
        if (const auto last = plan.generator->value(offset)) summary += " \xC2\xB7 last " + *last;
    fillPreviewSummary_ = summary;
}

void CSVGridClipboard::finishFillDrag(CellRect source, bool alt) {
    // Saved before the drag state is cleared. The clearing and the redraw request come before
    // applyFill can put up an alert, so the drag is over by then.
    const auto target = fillPreview_;
    fillPreview_.reset();
    fillPreviewSummary_.reset();
    grid_.redraw();
    if (!target || *target == source) return;
    const auto direction = fillDirection(source, *target);
    if (!direction) return;
    const bool vertical =
        *direction == csv::FillDirection::down || *direction == csv::FillDirection::up;
    // The length along the fill is what counts, as that is the number of seeds read for each lane.
    if ((vertical ? source.rows.count() : source.cols.count()) > kLaneCap) {
        showCantFillAlert(csv::FillError::invalidStop(kSourceTooLarge));
        return;
    }
    const csv::FillMode mode = alt ? csv::FillMode::repeatPattern() : csv::FillMode::automatic();
    const auto outcome =
        planFill(source.rows, source.cols, target->rows, target->cols, *direction, mode, false);
    if (!applyFill(outcome, *target, "Fill")) return;
    // Alt asks for a repeated pattern outright, so no context is kept; a plain drag keeps source,
    // target and mode for showPostFillMenu.
    if (alt)
        postFillContext_.reset();
    else
        postFillContext_ = PostFillContext{source.rows, source.cols, *target, mode};
    grid_.redraw();
}

// ---------------------------------------------------------------------------
// Post-fill menu and Fill Series

void CSVGridClipboard::showPostFillMenu(const QRectF& button) {
    if (!postFillContext_) return;
    auto* menu = new QMenu(&grid_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // postFillModePicked receives the position in this list, so its mapping of 0, 1 and 2 must
    // keep the same order.
    const std::vector<std::pair<QString, csv::FillMode>> modes = {
        {QStringLiteral("Auto"), csv::FillMode::automatic()},
        {QStringLiteral("Copy Cells"), csv::FillMode::copy()},
        {QStringLiteral("Repeat Pattern"), csv::FillMode::repeatPattern()}};
    for (size_t i = 0; i < modes.size(); ++i) {
        QAction* action = menu->addAction(modes[i].first);
        action->setCheckable(true);
        action->setChecked(postFillContext_->mode == modes[i].second);
        QObject::connect(action, &QAction::triggered, &grid_, [this, i, title = modes[i].first] {
            postFillModePicked(static_cast<int>(i), title.toStdString());
        });
    }
    menu->addSeparator();
    QObject::connect(menu->addAction(QStringLiteral("Fill Series\u2026")), &QAction::triggered,
                     &grid_, [this] { postFillSeriesPicked(); });
    // Taking the scrolled origin off the button's position gives viewport coordinates. With the
    // button's left edge at 500 and the view scrolled by 300, the menu opens at viewport x 200, 2
    // units below the button.
    const QPointF origin = grid_.visibleRect().topLeft();
    grid_.contextMenu().show(
        std::unique_ptr<QMenu>(menu),
        grid_.viewport()->mapToGlobal(QPoint(static_cast<int>(button.left() - origin.x()),
                                             static_cast<int>(button.bottom() + 2 - origin.y()))));
}

// Fills the same target again from the same source. planFill makes no edits to source cells, so
// the earlier fill did not alter the seeds.
void CSVGridClipboard::postFillModePicked(int index, const std::string& title) {
    if (!postFillContext_ || index < 0 || index > 2) return;
    const csv::FillMode mode = index == 0   ? csv::FillMode::automatic()
                               : index == 1 ? csv::FillMode::copy()
                                            : csv::FillMode::repeatPattern();
    if (mode == postFillContext_->mode) return;
    // A copy, written back after the fill with the new mode, so that a further mode can be picked
    // and the menu ticks the right entry.
    const PostFillContext context = *postFillContext_;
    const CellRect source{context.sourceRows, context.sourceCols};
    const auto direction = fillDirection(source, context.target);
    if (!direction) return;
    const bool vertical =
        *direction == csv::FillDirection::down || *direction == csv::FillDirection::up;
    if ((vertical ? source.rows.count() : source.cols.count()) > kLaneCap) {
        showCantFillAlert(csv::FillError::invalidStop(kSourceTooLarge));
        return;
    }
    const auto outcome = planFill(source.rows, source.cols, context.target.rows,
                                  context.target.cols, *direction, mode, false);
    if (!applyFill(outcome, context.target, "Fill (" + title + ")")) return;
    postFillContext_ = context;
    postFillContext_->mode = mode;
    grid_.redraw();
}

void CSVGridClipboard::postFillSeriesPicked() {
    // Cleared here as well, because fillSeries returns before its own reset when the grid is not
    // editable or there is no source.
    postFillContext_.reset();
    grid_.redraw();
    fillSeries();
}

// Describes the selection to the presenter through callbacks, then turns the answer into a source
// and a target held within the table. No answer means no fill, but the earlier post-fill context
// is gone by then.
void CSVGridClipboard::fillSeries() {
    if (!grid_.isEditable()) return;
    const auto selection = grid_.selection().fillSource();
    if (!selection) return;
    postFillContext_.reset();
    grid_.redraw();
    const CellRect range = *selection;
    const int64_t n = grid_.rows().displayRowCount() - grid_.rows().extraRowCount();
    const int64_t lastColumn = std::max<int64_t>(grid_.columnCount() - 1, 0);
    FillSeriesContext context;
    // The dialog gets at most 64 seeds a lane, taken from the edge the source will be cut from. Of
    // rows 0 to 99, down uses 0 to 63 and up uses 36 to 99. The fill does not use these lists;
    // planFill reads its own seeds.
    context.seeds = [this, range](csv::FillDirection direction) {
        std::vector<std::vector<std::string>> lanes;
        switch (direction) {
            case csv::FillDirection::down:
            case csv::FillDirection::up: {
                const int64_t take = std::min<int64_t>(64, range.rows.count());
                const ClosedRange rows = direction == csv::FillDirection::down
                                             ? ClosedRange{range.rows.lo, range.rows.lo + take - 1}
                                             : ClosedRange{range.rows.hi - take + 1, range.rows.hi};
                for (int64_t c = range.cols.lo; c <= range.cols.hi; ++c)
                    lanes.push_back(columnSeeds(rows, c));
                break;
            }
            default: {
                const int64_t take = std::min<int64_t>(64, range.cols.count());
                const ClosedRange cols = direction == csv::FillDirection::right
                                             ? ClosedRange{range.cols.lo, range.cols.lo + take - 1}
                                             : ClosedRange{range.cols.hi - take + 1, range.cols.hi};
                for (int64_t d = range.rows.lo; d <= range.rows.hi; ++d)
                    lanes.push_back(rowSeeds(d, cols));
                break;
            }
        }
        return lanes;
    };
    auto vertical = [](csv::FillDirection d) {
        return d == csv::FillDirection::down || d == csv::FillDirection::up;
    };
    context.selectionLaneLength = [range, vertical](csv::FillDirection d) {
        return vertical(d) ? range.rows.count() : range.cols.count();
    };
    // Counts the cells between the selection and the table's edge. n leaves out the extra rows, so
    // with n at 10 and the selection ending in row 6, down has 10 - 1 - 6 = 3.
    context.availableExtension = [range, n, lastColumn](csv::FillDirection d) -> int64_t {
        switch (d) {
            case csv::FillDirection::down:
                return std::max<int64_t>(n - 1 - range.rows.hi, 0);
            case csv::FillDirection::up:
                return range.rows.lo;
            case csv::FillDirection::right:
                return std::max<int64_t>(lastColumn - range.cols.hi, 0);
            case csv::FillDirection::left:
                return range.cols.lo;
        }
        return 0;
    };
    context.laneCount = [range, vertical](csv::FillDirection d) {
        return vertical(d) ? range.cols.count() : range.rows.count();
    };
    // The Fill Series dialog unless a presenter answers instead.
    const auto config = presenter().runFillSeries(&grid_, context);
    if (!config) return;
    // s cells at the selection's starting edge form the source, and k is counted from the source's
    // end, so it covers the rest of the selection first. For rows 10 to 19 with s 3 and k 20, down
    // takes source 10 to 12 and target 10 to 32, cut to 24 when n is 25. Up takes source 17 to 19
    // and reaches back to max(17 - 20, 0) = 0.
    const int64_t s = config->seedCount, k = config->destinationCount;
    CellRect source = range, target = range;
    switch (config->direction) {
        case csv::FillDirection::down:
            source.rows = {range.rows.lo, std::min(range.rows.lo + s - 1, range.rows.hi)};
            target.rows = {range.rows.lo, std::min(source.rows.hi + k, n - 1)};
            // After the cut at the table's edge there may be no cell left beyond the source; the
            // other directions make the same test.
            if (target.rows.hi <= source.rows.hi) return;
            break;
        case csv::FillDirection::up:
            source.rows = {std::max(range.rows.hi - s + 1, range.rows.lo), range.rows.hi};
            target.rows = {std::max<int64_t>(source.rows.lo - k, 0), range.rows.hi};
            if (target.rows.lo >= source.rows.lo) return;
            break;
        case csv::FillDirection::right:
            source.cols = {range.cols.lo, std::min(range.cols.lo + s - 1, range.cols.hi)};
            target.cols = {range.cols.lo, std::min(source.cols.hi + k, lastColumn)};
            if (target.cols.hi <= source.cols.hi) return;
            break;
        case csv::FillDirection::left:
            source.cols = {std::max(range.cols.hi - s + 1, range.cols.lo), range.cols.hi};
            target.cols = {std::max<int64_t>(source.cols.lo - k, 0), range.cols.hi};
            if (target.cols.lo >= source.cols.lo) return;
            break;
    }
    // Tested on the shortened source, so a long selection with few seeds passes.
    if ((vertical(config->direction) ? source.rows.count() : source.cols.count()) > kLaneCap) {
        showCantFillAlert(csv::FillError::invalidStop(kSourceTooLarge));
        return;
    }
    // Under emptyOnly, nonempty cells are skipped before they are counted, so changed stays 0 and
    // applyFill does not ask.
    const auto outcome =
        planFill(source.rows, source.cols, target.rows, target.cols, config->direction,
                 config->mode, config->policy == csv::FillDestinationPolicy::emptyOnly);
    applyFill(outcome, target, "Fill Series");
    postFillContext_.reset();
    grid_.redraw();
}

}  // namespace tavrin::csvui
