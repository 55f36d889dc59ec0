/*
 * Runs one small document through sort, filter, dedupe and value counts, and checks the bytes that
 * come out when the resulting rows are written. The analyses return row numbers, which writeRows
 * turns back into the original record bytes, so quoting and embedded line breaks must survive.
 * Each step starts again from the same unchanged table.
 */
#include <gtest/gtest.h>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using tavrin::csv::test::Table;
using tavrin::storage::LineEnding;

namespace {

// Quoted fields, embedded delimiters and line breaks, CR LF, a last record
// without terminator.
const char* kFixture =
    "id,city,amount\r\n"
    "1,\"Portland, OR\",12.50\r\n"
    "2,Oslo,-3\r\n"
    "3,\"Multi\nLine\",7\r\n"
    "4,Oslo,12.50\r\n"
    "5,\"Portland, OR\",100";

std::string writtenInOrder(const Table& t, std::vector<int64_t> order) {
    std::vector<uint8_t> out;
    writeRows(order, *t.index, t.source, LineEnding::crlf, out);
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(CSVEndToEnd, SortedFilteredAndDedupedRowsAreWrittenVerbatim) {
    Table t(kFixture);
    // The line break inside "Multi\nLine" does not end a record: header plus five data rows.
    ASSERT_EQ(t.index->rowCount(), 6);

    auto sorted = sort(*t.index, t.source, {{2, CSVColumnSortType::numeric, false}}, true,
                       kSortCommandBudget);
    // The sort result leaves out the header, so row 0 is put in front by hand. Rows 1 and 4 tie at
    // 12.50 and keep their file order even though the sort is descending.
    std::vector<int64_t> order = {0};
    order.insert(order.end(), sorted.order.begin(), sorted.order.end());
    EXPECT_EQ(writtenInOrder(t, order),
              "id,city,amount\r\n"
              "5,\"Portland, OR\",100\r\n"
              "1,\"Portland, OR\",12.50\r\n"
              "4,Oslo,12.50\r\n"
              "3,\"Multi\nLine\",7\r\n"
              "2,Oslo,-3\r\n");

    // The query is compared with the decoded field without regard to case, and the header row is
    // part of the result, so nothing is prepended here.
    auto portland = filter(
        *t.index, t.source,
        {{CSVFilterScope::columnAt(1), "portland, or", CSVFilterMatch::equals, false, false}}, {},
        true);
    EXPECT_EQ(writtenInOrder(t, portland),
              "id,city,amount\r\n"
              "1,\"Portland, OR\",12.50\r\n"
              "5,\"Portland, OR\",100\r\n");

    // Keeping the last copy of each city drops rows 1 and 2. The binary search below relies on
    // dropRows being in ascending order.
    auto deduped = dedupe(*t.index, t.source, std::vector<int64_t>{1}, CSVDedupeKeep::last, true);
    std::vector<int64_t> kept;
    for (int64_t r = 0; r < t.index->rowCount(); ++r)
        if (!std::binary_search(deduped.dropRows.begin(), deduped.dropRows.end(), r))
            kept.push_back(r);
    EXPECT_EQ(writtenInOrder(t, kept),
              "id,city,amount\r\n"
              "3,\"Multi\nLine\",7\r\n"
              "4,Oslo,12.50\r\n"
              "5,\"Portland, OR\",100\r\n");  // the unterminated record gets the line ending

    auto counts = frequencyCounts(*t.index, t.source, 1, true, kFrequencyReportDistinctCap);
    EXPECT_EQ(counts.values,
              (std::vector<ValueCount>{{"Oslo", 2}, {"Portland, OR", 2}, {"Multi\nLine", 1}}));
}
