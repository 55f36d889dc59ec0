// Cell values, row deletes and row inserts planned against a record index,
// applied to the bytes, and the index patched in place: after every kind of
// edit, over every line ending and an unterminated last row, the patched
// index must equal a fresh scan of the new bytes.

#include <gtest/gtest.h>

#include <algorithm>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/GridEdits.h"
#include "csvcommands/RowCommands.h"

namespace tavrin::csvcommands {
namespace {

using storage::LineEnding;

// Patches an index the way the grid does and holds it against one scanned from the edited text.
// scanned builds the index, a plan function turns an edit into byte changes and index changes,
// applied carries out the byte changes on a string, and expectSameIndex compares the two indexes.
// The index is changed in place, so each edit starts from a newly scanned one. Here CR LF text is
// split at its LF, the last byte of the pair, and CR is the terminator for CR text alone.
uint8_t terminatorOf(LineEnding ending) {
    return ending == LineEnding::cr ? csv::kCR : csv::kLF;
}

std::shared_ptr<csv::CSVRecordIndex> scanned(const std::string& doc, LineEnding ending,
                                             uint8_t delimiter = ',') {
    auto index = std::make_shared<csv::CSVRecordIndex>(
        delimiter == ',' ? csv::CSVDelimiter::comma() : csv::CSVDelimiter::custom(delimiter));
    csv::MemoryByteSource source(doc);
    // The byte total is compared between the patched and the fresh index later on, so it has to be
    // the real length of the text.
    index->setTotalBytes(static_cast<int64_t>(doc.size()));
    csv::CSVRecordIndex::ScanOptions options;
    options.newline = terminatorOf(ending);
    EXPECT_TRUE(index->scan(source, options));
    return index;
}

std::string applied(std::string doc, const std::vector<storage::PieceTable::BulkEditSite>& sites) {
    // Sites are applied from last to first, because a replacement of another length moves the
    // bytes behind it. A change at byte 10 made first leaves the offset of a site at byte 2 valid.
    // This needs the sites in ascending order without overlap.
    for (auto it = sites.rbegin(); it != sites.rend(); ++it)
        doc.replace(it->range.lower, it->range.count(),
                    std::string(it->bytes.begin(), it->bytes.end()));
    return doc;
}

// Everything the grid and the commands read of an index.
void expectSameIndex(const csv::CSVRecordIndex& patched, const csv::CSVRecordIndex& fresh,
                     const std::string& what) {
    SCOPED_TRACE(what);
    const auto a = patched.copyRows();
    const auto b = fresh.copyRows();
    EXPECT_EQ(a.rowStarts, b.rowStarts);
    EXPECT_EQ(a.fieldCounts, b.fieldCounts);
    EXPECT_EQ(a.bytesScanned, b.bytesScanned);
    EXPECT_EQ(a.isComplete, b.isComplete);
    EXPECT_EQ(patched.totalBytes(), fresh.totalBytes());
    EXPECT_EQ(patched.expectedColumns(), fresh.expectedColumns());
    EXPECT_EQ(patched.stats().malformedRowCount, fresh.stats().malformedRowCount);
    // The loop runs over the fresh index's rows; a patched index with another number of rows has
    // already failed on rowStarts above.
    for (int64_t r = 0; r < fresh.rowCount(); ++r)
        EXPECT_EQ(patched.isAnomalous(r), fresh.isAnomalous(r)) << "row " << r;
}

struct Doc {
    const char* name;
    std::string text;
    LineEnding ending;
};

// Each text has four rows of three fields, and the tests below rely on that when they name rows 0
// to 3. The first field of row 2 is quoted and holds a comma or a line break, so splitting at bare
// delimiters and breaks would find the wrong rows or counts.
const Doc kDocs[] = {
    {"LF", "h1,h2,h3\na,b,c\n\"q,1\",x,y\nd,e,f\n", LineEnding::lf},
    {"CR LF", "h1,h2,h3\r\na,b,c\r\n\"q\r\n1\",x,y\r\nd,e,f\r\n", LineEnding::crlf},
    {"CR", "h1,h2,h3\ra,b,c\r\"q,1\",x,y\rd,e,f\r", LineEnding::cr},
    {"LF, unterminated last row", "h1,h2,h3\na,b,c\n\"q\n1\",x,y\nd,e,f", LineEnding::lf},
    {"CR LF, unterminated last row", "h1,h2,h3\r\na,b,c\r\n\"q,1\",x,y\r\nd,e,f", LineEnding::crlf},
    {"CR, unterminated last row", "h1,h2,h3\ra,b,c\r\"q,1\",x,y\rd,e,f", LineEnding::cr},
    {"byte order mark", "\xEF\xBB\xBFh1,h2,h3\na,b,c\n\"q,1\",x,y\nd,e,f", LineEnding::lf},
};

TEST(GridEditsTest, CellEditsPatchTheIndexToWhatAFreshScanFinds) {
    // The sets cover emptied cells, values that need quotes once stored, the field that ends an
    // unterminated text, and one change in every row at once, where the shifts of earlier rows add
    // up for later ones.
    const std::vector<std::vector<CellValueEdit>> editSets = {
        {{1, 0, "longer value"}},
        {{2, 0, "short"}, {3, 2, ""}},
        {{0, 1, "with,comma"}, {3, 0, "line\nbreak"}, {3, 1, "say \"hi\""}},
        {{3, 2, "last field of the last row"}},
        {{0, 0, "x"}, {1, 1, "y"}, {2, 2, "z"}, {3, 0, ""}},
    };
    for (const Doc& doc : kDocs) {
        for (size_t s = 0; s < editSets.size(); ++s) {
            const std::string what = std::string(doc.name) + ", edits " + std::to_string(s);
            auto index = scanned(doc.text, doc.ending);
            csv::MemoryByteSource source(doc.text);
            const auto plan = planCellEdits(editSets[s], *index, source);
            // An empty plan would leave the text as it was and let the comparison pass without
            // testing anything.
            ASSERT_FALSE(plan.sites.empty()) << what;
            const std::string after = applied(doc.text, plan.sites);
            const auto fresh = scanned(after, doc.ending);
            // The whole-table patch and the one for a few rows.
            index->applyRowByteDeltas(rowDeltaSlots(plan.rowDeltas, index->rowCount()), nullptr, 0);
            expectSameIndex(*index, *fresh, what + ", every row");
            // The first index already carries the changes, so the second way of patching starts
            // from another scan of the old text. It takes pairs of row and byte change, where the
            // first took one slot per row.
            auto sparse = scanned(doc.text, doc.ending);
            sparse->applySparseRowByteDeltas({plan.rowDeltas.begin(), plan.rowDeltas.end()});
            expectSameIndex(*sparse, *fresh, what + ", changed rows");
        }
    }
}

TEST(GridEditsTest, RowDeletesAndInsertsPatchTheIndexToWhatAFreshScanFinds) {
    for (const Doc& doc : kDocs) {
        const uint64_t length = doc.text.size();
        const auto lastByte = static_cast<uint8_t>(doc.text.back());
        // The list {3, 1, 1} is unsorted and names a row twice; the row must still be deleted
        // once.
        for (const std::vector<int64_t>& rows :
             std::vector<std::vector<int64_t>>{{0}, {1, 2}, {3}, {3, 1, 1}, {0, 2}}) {
            const std::string what = std::string(doc.name) + ", delete " +
                                     std::to_string(rows.size()) + " from " +
                                     std::to_string(rows[0]);
            auto index = scanned(doc.text, doc.ending);
            const auto deletion = planRowDeletion(rows, *index);
            ASSERT_TRUE(deletion) << what;
            const std::string after = applied(doc.text, deletion->sites);
            // The index gets the rows from the plan, not the list as requested, so that it drops
            // the same rows as the byte sites do.
            index->removeRows(deletion->rows);
            expectSameIndex(*index, *scanned(after, doc.ending), what);
        }
        for (const bool above : {true, false}) {
            for (int64_t row = 0; row < 4; ++row) {
                const std::string what =
                    std::string(doc.name) + (above ? ", above " : ", below ") + std::to_string(row);
                auto index = scanned(doc.text, doc.ending);
                const auto range = index->byteRange(row);
                ASSERT_TRUE(range) << what;
                // The last byte of the row's range tells the plan whether the row ends in a break.
                // For an unterminated "d,e,f" it is the f, and a row placed below must bring a
                // break of its own first.
                const auto insertion = planRowInsertion(
                    row, *range, above, row == index->rowCount() - 1,
                    static_cast<uint8_t>(doc.text[static_cast<size_t>(range->end - 1)]),
                    tableWidth(*index), ',', doc.ending);
                std::string after = doc.text;
                after.insert(insertion.offset, insertion.bytes);
                // The new row's start is passed apart from the insertion offset, as the two differ
                // when the inserted bytes begin with the break that ends the row before.
                index->insertRow(insertion.newRow, insertion.newRowStart, tableWidth(*index),
                                 static_cast<int64_t>(insertion.bytes.size()));
                expectSameIndex(*index, *scanned(after, doc.ending), what);
            }
        }
        // Appended rows rebuild the index; the block itself is what is checked.
        const std::string block = appendedRowsBlock({{"n", "o"}, {"p,q", "r", "s", "t"}}, 3, ',',
                                                    doc.ending, length, lastByte);
        const std::string eol(storage::lineEndingBytes(doc.ending));
        const bool needsBreak = lastByte != '\n' && lastByte != '\r';
        // The short row is padded to three fields, which gives "n,o,". The row of four is written
        // whole, not cut to the table's width.
        EXPECT_EQ(block, (needsBreak ? eol : "") + "n,o," + eol + "\"p,q\",r,s,t" + eol)
            << doc.name;
    }
}

TEST(GridEditsTest, OneFieldRowBelowAnUnterminatedLastRowKeepsItsBreak) {
    const std::string doc = "a\nb";
    auto index = scanned(doc, LineEnding::lf);
    const auto insertion =
        planRowInsertion(1, *index->byteRange(1), false, true, 'b', 1, ',', LineEnding::lf);
    // The first break ends "b" and the second ends the new row, whose one empty field has no
    // bytes. With a single break the text would just have its last row terminated, and no row
    // would be added.
    EXPECT_EQ(insertion.bytes, "\n\n");
    std::string after = doc;
    after.insert(insertion.offset, insertion.bytes);
    index->insertRow(insertion.newRow, insertion.newRowStart, 1,
                     static_cast<int64_t>(insertion.bytes.size()));
    expectSameIndex(*index, *scanned(after, LineEnding::lf), "one field below the last row");
}

TEST(GridEditsTest, ValuesAreQuotedOnlyWhenTheyNeedIt) {
    struct Case {
        std::string value;
        uint8_t delimiter;
        std::string stored;
    };
    // The need for quotes depends on the delimiter in use: "a,b" stays bare in a tab-delimited
    // table. Quotes and both kinds of line break need them in these cases whatever the delimiter,
    // and an empty value is stored as nothing.
    const Case cases[] = {
        {"plain", ',', "plain"},
        {"a,b", ',', "\"a,b\""},
        {"a,b", '\t', "a,b"},
        {"a\tb", '\t', "\"a\tb\""},
        {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
        {"two\nlines", ',', "\"two\nlines\""},
        {"cr\ronly", ';', "\"cr\ronly\""},
        {"", ',', ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeCellValue(c.value, c.delimiter), c.stored) << c.value;
}

TEST(GridEditsTest, PlanWritesOnlyChangedFieldsAndCountsCellsWithoutAField) {
    // Row 2 is short; row 1's second field is quoted without need.
    const std::string doc = "h1,h2,h3\na,\"b\",c\nshort\nx,y,z\n";
    auto index = scanned(doc, LineEnding::lf);
    csv::MemoryByteSource source(doc);
    const auto plan = planCellEdits(
        {
            {1, 0, "a"},       // stored already: nothing
            {1, 1, "b"},       // the needless quotes go: one change
            {2, 2, "far"},     // past the short row's last field: dropped
            {3, -1, "neg"},    // dropped
            {9, 0, "gone"},    // row past the table: ignored, not counted
            {3, 2, "first"},   // overridden by the later value for the same cell
            {3, 2, "second"},  //
            {3, 0, "X"},       // given after column 2: still planned first
        },
        *index, source);
    // The two are the cell past the short row's end and the one in column -1. Row 9 doesn't exist
    // and adds nothing to the count.
    EXPECT_EQ(plan.droppedCount, 2);
    ASSERT_EQ(plan.sites.size(), 3u);
    EXPECT_EQ(applied(doc, plan.sites), "h1,h2,h3\na,b,c\nshort\nX,y,second\n");
    // Row 1 goes from three bytes to one, so -2. Row 3 adds up two sites: "x" to "X" changes
    // nothing and "z" to "second" adds 5. Untouched rows have no entry.
    EXPECT_EQ(plan.rowDeltas, (std::map<int64_t, int64_t>{{1, -2}, {3, 5}}));
    // Old + new + 256 per site.
    EXPECT_EQ(plan.weight, (3 + 1 + 256) + (1 + 1 + 256) + (1 + 6 + 256));
    // This is the order that applying the sites back to front depends on. Two sites may touch but
    // not overlap.
    for (size_t i = 1; i < plan.sites.size(); ++i)
        EXPECT_LE(plan.sites[i - 1].range.upper, plan.sites[i].range.lower);
}

TEST(GridEditsTest, StatusSentences) {
    EXPECT_EQ(noChangesMessage("Fill Down"), "Fill Down: no changes");
    // The cell count is grouped by thousands, the dropped count is not.
    EXPECT_EQ(setCellsMessage("Clear Cells", 1234, 1234, true),
              "Clear Cells: 1,234 cells \u00B7 1234 beyond the last column dropped \u2014 Ctrl+Z "
              "restores");
    EXPECT_EQ(setCellsMessage("Fill", 1, 0, false),
              "Fill: 1 cell \u2014 too large to undo on this computer");
    // With no cells beyond the last column there is nothing to report, so no message is made.
    EXPECT_EQ(nothingPastedMessage(0), std::nullopt);
    EXPECT_EQ(nothingPastedMessage(1), "Nothing pasted \u2014 1 cell beyond the last column");
    // No cell was overwritten, so the sentence speaks of appended rows and leaves out a count of
    // zero pasted cells.
    EXPECT_EQ(pasteMessage(0, 3, 0, true), "Appended 3 rows \u2014 Ctrl+Z restores");
    EXPECT_EQ(pasteMessage(1200, 1, 2, true),
              "Pasted 1,200 cells + 1 new row \u00B7 2 beyond the last column dropped \u2014 "
              "Ctrl+Z restores");
    EXPECT_EQ(pasteMessage(1, 0, 0, false),
              "Pasted 1 cell \u2014 too large to undo on this computer");
}

TEST(GridEditsTest, AppendedRowsGoAfterABreakOnlyWhenTheTextLacksOne) {
    // An empty text has no last byte, so no break goes in front; the row is padded to two fields.
    EXPECT_EQ(appendedRowsBlock({{"a"}}, 2, ',', LineEnding::lf, 0, std::nullopt), "a,\n");
    EXPECT_EQ(appendedRowsBlock({{"a"}}, 1, ',', LineEnding::crlf, 3, 'x'), "\r\na\r\n");
    // A lone CR at the end counts as a break already there.
    EXPECT_EQ(appendedRowsBlock({{"a"}}, 1, ',', LineEnding::cr, 3, '\r'), "a\r");
}

}  // namespace
}  // namespace tavrin::csvcommands
