// Row drags, row deletes, inserted rows and headers, column drags and the
// per-column state that follows them, and the column view commands' counts.

#include <gtest/gtest.h>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/RowCommands.h"

namespace tavrin::csvcommands {
namespace {

using storage::LineEnding;

// The tests call the planning functions with plain values and compare the whole result, so no
// window or open document is needed. Row deletion is the exception: it reads byte ranges from a
// record index, which this helper builds by scanning a string. Orders in this file share one
// convention: position i holds the old number of the row or column that ends up there, and -1
// stands for a new column. Functions that can refuse their input return an optional, and the
// tables hold a nullopt for those cases.
std::shared_ptr<csv::CSVRecordIndex> scanned(const std::string& doc) {
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    csv::MemoryByteSource source(doc);
    index->setTotalBytes(static_cast<int64_t>(doc.size()));
    EXPECT_TRUE(index->scan(source, {}));
    return index;
}

TEST(RowCommandsTest, RowMoveOrders) {
    struct Case {
        const char* what;
        std::vector<int64_t> rows;
        int64_t destination;
        int64_t count;
        std::optional<std::vector<int64_t>> order;
        int64_t moved;
    };
    // The destination is a gap in the old numbering, from 0 to the row count. Moving rows 2 and 5
    // to 4 puts them in front of old row 4: row 2 lay above the gap, so the block goes in after
    // the three rows 0, 1 and 3 that stay above it. For one row of three and destination 5, the
    // gap becomes 4 while two rows remain, so there is no order.
    const Case cases[] = {
        {"two rows into the middle", {2, 5}, 4, 7, std::vector<int64_t>{0, 1, 3, 2, 5, 4, 6}, 2},
        {"one row to the top", {5}, 0, 6, std::vector<int64_t>{5, 0, 1, 2, 3, 4}, 1},
        {"to the end", {0}, 3, 3, std::vector<int64_t>{1, 2, 0}, 1},
        // A repeated number is one row: counted twice it would shift the
        // insertion point to 2 and report two rows.
        {"repeats count once", {1, 1}, 3, 4, std::vector<int64_t>{0, 2, 1, 3}, 1},
        {"rows outside the table are left out", {1, 9, -1}, 0, 3, std::vector<int64_t>{1, 0, 2}, 1},
        {"insertion point past the remaining rows", {0}, 5, 3, std::nullopt, 0},
        {"negative destination", {1}, -1, 3, std::nullopt, 0},
        {"nothing given", {}, 0, 3, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto move = rowMoveOrder(c.rows, c.destination, c.count);
        // This has to stop the test on a mismatch, because the lines below dereference both
        // optionals.
        ASSERT_EQ(move.has_value(), c.order.has_value()) << c.what;
        if (!move) continue;
        EXPECT_EQ(move->order, *c.order) << c.what;
        EXPECT_EQ(move->movedCount, c.moved) << c.what;
    }
    EXPECT_EQ(movedRowsSummary(1), "Moved 1 row");
    EXPECT_EQ(movedRowsSummary(12000), "Moved 12,000 rows");
}

TEST(RowCommandsTest, RowDeletionMergesTouchingRowsAndSkipsRepeats) {
    // Each terminated row takes three bytes, so row n starts at byte 3n. The last row has no break
    // and covers bytes 24 to 26.
    const std::string doc = "r0\nr1\nr2\nr3\nr4\nr5\nr6\nr7\nr8";
    auto index = scanned(doc);
    // The input is unsorted, repeats row 4 and names row 42, which does not exist. The plan sorts
    // it, drops the repeat and the missing row, and joins rows 3 and 4 into the one range 9 to 15.
    const auto deletion = planRowDeletion({7, 3, 4, 4, 42}, *index);
    ASSERT_TRUE(deletion);
    EXPECT_EQ(deletion->rows, (std::vector<int64_t>{3, 4, 7}));
    ASSERT_EQ(deletion->sites.size(), 2u);
    EXPECT_EQ(deletion->sites[0].range, (storage::ByteRange{9, 15}));
    EXPECT_EQ(deletion->sites[1].range, (storage::ByteRange{21, 24}));
    // The weight is the removed bytes plus 256 for each range, not for each row: 6 + 256 for rows
    // 3 and 4 together, 3 + 256 for row 7, 521 in all.
    EXPECT_EQ(deletion->weight, 6 + 256 + 3 + 256);
    // The unterminated last row goes with what it has.
    const auto last = planRowDeletion({8}, *index);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->sites[0].range, (storage::ByteRange{24, 26}));
    // Nine rows are numbered 0 to 8, so neither number names a row, and a deletion with nothing
    // left gives no plan.
    EXPECT_FALSE(planRowDeletion({9, -1}, *index));
    EXPECT_EQ(deletedRowsMessage(3, true), "Deleted 3 rows \u2014 Ctrl+Z restores");
    EXPECT_EQ(deletedRowsMessage(1, false),
              "Deleted 1 row \u2014 too large to undo on this computer");
}

TEST(RowCommandsTest, EmptyRowsAndGeneratedHeaders) {
    EXPECT_EQ(generatedHeader(3, ',', LineEnding::lf), "Column1,Column2,Column3\n");
    EXPECT_EQ(generatedHeader(1, '\t', LineEnding::crlf), "Column1\r\n");
    // A record of n empty fields is n - 1 delimiters and the break, so one column gives a bare
    // break.
    EXPECT_EQ(emptyRecord(4, ';', LineEnding::cr), ";;;\r");
    EXPECT_EQ(emptyRecord(1, ',', LineEnding::lf), "\n");

    // Below the last row of a text without a final break: the break first,
    // the new row without its own.
    const auto below = planRowInsertion(2, {10, 15}, false, true, 'z', 3, ',', LineEnding::crlf);
    // The row covers bytes 10 to 15 and ends in z, not in a break. The CRLF goes in at 15 and
    // takes two bytes, which puts the start of the new row at 17.
    EXPECT_EQ(below.offset, 15u);
    EXPECT_EQ(below.bytes, "\r\n,,");
    EXPECT_EQ(below.newRow, 3);
    EXPECT_EQ(below.newRowStart, 17);
    // Above the same row the insertion is at its start, byte 10. The new row takes over number 2
    // and brings its own break, since a row now follows it.
    const auto above = planRowInsertion(2, {10, 15}, true, true, 'z', 3, ',', LineEnding::lf);
    EXPECT_EQ(above.offset, 10u);
    EXPECT_EQ(above.bytes, ",,\n");
    EXPECT_EQ(above.newRow, 2);
    EXPECT_EQ(above.newRowStart, 10);
    // This row already ends in a break, so none is written first and the new row starts right at
    // the insertion offset.
    const auto middle = planRowInsertion(1, {4, 10}, false, false, '\n', 2, ',', LineEnding::lf);
    EXPECT_EQ(middle.offset, 10u);
    EXPECT_EQ(middle.bytes, ",\n");
    EXPECT_EQ(middle.newRowStart, 10);
}

TEST(RowCommandsTest, ColumnMovePermutations) {
    struct Case {
        int64_t count, lo, hi, destination;
        std::optional<std::vector<int64_t>> order;
    };
    // Both lo and hi belong to the block, so hi must stay below the count, while the destination
    // is a gap and may equal it. Column 1 moved to gap 4 lands in front of old column 4, which
    // gives 0, 2, 3, 1, 4.
    const Case cases[] = {
        {5, 1, 1, 4, std::vector<int64_t>{0, 2, 3, 1, 4}},
        {5, 0, 0, 5, std::vector<int64_t>{1, 2, 3, 4, 0}},
        {5, 3, 4, 0, std::vector<int64_t>{3, 4, 0, 1, 2}},
        {5, 1, 2, 5, std::vector<int64_t>{0, 3, 4, 1, 2}},
        {5, -1, 1, 3, std::nullopt},
        {5, 1, 5, 0, std::nullopt},
        {5, 1, 1, 6, std::nullopt},
        {5, 1, 1, -1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(columnMovePermutation(c.count, c.lo, c.hi, c.destination), c.order)
            << c.lo << "…" << c.hi << " to " << c.destination;
}

TEST(RowCommandsTest, ColumnStateFollowsItsColumn) {
    using T = csv::CSVColumnSortType;
    const std::vector<int64_t> order = {1, 2, -1, 0};  // column 0 to the end, a new column
    // The map is keyed by old column and has to be turned round: old column 2 stands at position 1
    // and old column 0 at position 3. Column 7 is not in the order, so its type is dropped.
    EXPECT_EQ(remapColumnTypes({{0, T::numeric}, {2, T::date}, {7, T::text}}, order),
              (std::map<int64_t, T>{{1, T::date}, {3, T::numeric}}));
    EXPECT_EQ(remapHeaderSort(std::pair<int64_t, bool>{0, false}, order),
              (std::pair<int64_t, bool>{3, false}));
    // A sort on a column that the order does not contain is cleared instead of pointing at some
    // other column.
    EXPECT_EQ(remapHeaderSort(std::pair<int64_t, bool>{5, true}, order), std::nullopt);
    EXPECT_EQ(remapHeaderSort(std::nullopt, order), std::nullopt);
}

TEST(RowCommandsTest, ColumnGestureTransforms) {
    using Fields = std::vector<std::string>;
    struct Case {
        const char* what;
        csv::CSVTransformer::Transform transform;
        Fields in;
        Fields out;
    };
    // Both bounds of a dropped block are included: 1 to 2 of a, b, c, d leaves a, d. A reorder
    // gives a row as many fields as the order has entries, so {2, 0, 1} over the single field a
    // yields an empty field, a, and another empty field.
    const Case cases[] = {
        {"append", appendEmptyFieldTransform(), {"a", "b"}, {"a", "b", ""}},
        {"drop a block", dropFieldsTransform(1, 2), {"a", "b", "c", "d"}, {"a", "d"}},
        {"a short row loses what it has", dropFieldsTransform(1, 3), {"a", "b"}, {"a"}},
        {"a row without the block", dropFieldsTransform(2, 3), {"a"}, {"a"}},
        {"column 0 to the end", columnOrderTransform({1, 2, 0}), {"a", "b", "c"}, {"b", "c", "a"}},
        {"a short row gets empty fields", columnOrderTransform({2, 0, 1}), {"a"}, {"", "a", ""}},
        {"a new column", columnOrderTransform({0, -1, 1}), {"a", "b"}, {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        Fields fields = c.in;
        EXPECT_EQ(c.transform(0, fields), c.out) << c.what;
    }
}

TEST(RowCommandsTest, ColumnViewCountsAndSentences) {
    EXPECT_EQ(hiddenColumnsMessage(1), "Column hidden \u2014 CSV \u25B8 Show All Columns restores");
    EXPECT_EQ(hiddenColumnsMessage(3),
              "3 columns hidden \u2014 CSV \u25B8 Show All Columns restores");
    struct Freeze {
        int64_t requested, columns, frozen;
    };
    // At least one column stays unfrozen: the result is the smaller of the request and the column
    // count less one, and not below zero. Three of two gives 1, and one of one gives 0.
    for (const Freeze f :
         {Freeze{3, 2, 1}, Freeze{5, 10, 5}, Freeze{0, 4, 0}, Freeze{2, 0, 0}, Freeze{1, 1, 0}})
        EXPECT_EQ(frozenColumnCount(f.requested, f.columns), f.frozen)
            << f.requested << " of " << f.columns;
    EXPECT_EQ(frozenColumnsMessage(3), "First 3 columns frozen");
    EXPECT_EQ(frozenColumnsMessage(1), "First 1 column frozen");
    EXPECT_EQ(frozenColumnsMessage(0), "Columns unfrozen");
}

}  // namespace
}  // namespace tavrin::csvcommands
