// A UTF-8 byte order mark belongs to the document: it is at offset 0 or
// nowhere, no record holds it, and every rewrite keeps it in front.

#include <gtest/gtest.h>

#include <algorithm>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"
#include "csv/CSVTransformer.h"

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using tavrin::csv::test::Table;
using tavrin::storage::LineEnding;

namespace {

const std::string kMark = "\xEF\xBB\xBF";

std::string written(const Table& t, const std::vector<int64_t>& order,
                    LineEnding ending = LineEnding::lf) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(writeRows(order, *t.index, t.source, ending, out));
    return std::string(out.begin(), out.end());
}

// The document a sort command writes: the header first when there is one.
std::string sortedDocument(const std::string& doc, bool header) {
    Table t(doc);
    auto outcome =
        sort(*t.index, t.source, {{0, CSVColumnSortType::text, true}}, header, kSortCommandBudget);
    EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
    std::vector<int64_t> order;
    if (header) order.push_back(0);
    order.insert(order.end(), outcome.order.begin(), outcome.order.end());
    return written(t, order);
}

std::vector<int64_t> kept(const Table& t, const std::vector<int64_t>& drops) {
    std::vector<int64_t> rows;
    for (int64_t r = 0; r < t.index->rowCount(); ++r)
        if (!std::binary_search(drops.begin(), drops.end(), r)) rows.push_back(r);
    return rows;
}

}  // namespace

TEST(CSVByteOrderMark, TheFirstRecordStartsAfterTheMark) {
    struct Case {
        std::string name, doc;
        std::vector<uint64_t> starts;
        std::vector<uint16_t> fieldCounts;
        int64_t malformed;
        int64_t anomalousRow = -1;
    };
    const std::vector<Case> cases = {
        {"marked", kMark + "\"id\",v\n1,2\n", {3, 10}, {2, 2}, 0},
        {"only a mark", kMark, {}, {}, 0},
        {"mark and one unterminated record", kMark + "a,b", {3}, {2}, 0},
        // Concatenated exports: a later mark is ordinary bytes, so the quote
        // after it does not open a quoted field for the scanner either: it is
        // a quote inside an unquoted field, and the record is damaged.
        {"inner mark", "h,v\n1,2\n" + kMark + "\"a,b\",c\n", {0, 4, 8}, {2, 2, 3}, 1, 2},
        {"mark not at offset 0", "x" + kMark + "\"a\",b\n", {0}, {2}, 1, 0},
    };
    for (const auto& c : cases) {
        Table t(c.doc);
        const auto rows = t.index->copyRows();
        EXPECT_EQ(rows.rowStarts, c.starts) << c.name;
        EXPECT_EQ(rows.fieldCounts, c.fieldCounts) << c.name;
        EXPECT_EQ(t.index->stats().malformedRowCount, c.malformed) << c.name;
        // The index and the field splitter agree on every record.
        for (int64_t r = 0; r < t.index->rowCount(); ++r) {
            auto range = t.index->recordBounds(r, true);
            ASSERT_TRUE(range) << c.name;
            const auto bytes = t.source.bytes(range->start, range->end);
            EXPECT_EQ(CSVField::split(bytes, ',').size(), *t.index->fieldCount(r))
                << c.name << " row " << r;
            EXPECT_EQ(t.index->isAnomalous(r), r == c.anomalousRow) << c.name << " row " << r;
        }
    }
    // An inner mark is part of the first field's text.
    Table inner("h\n" + kMark + "x\n");
    EXPECT_EQ(frequencyCounts(*inner.index, inner.source, 0, true, 10).values,
              (std::vector<ValueCount>{{kMark + "x", 1}}));
}

TEST(CSVByteOrderMark, SortedRowsKeepTheMarkInFront) {
    struct Case {
        std::string name, doc;
        bool header;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no header", kMark + "b,2\na,1\n", false, kMark + "a,1\nb,2\n"},
        {"header", kMark + "h,v\nb,2\na,1\n", true, kMark + "h,v\na,1\nb,2\n"},
        {"no header, last record unterminated", kMark + "b,2\na,1", false, kMark + "a,1\nb,2\n"},
        {"quoted first field", kMark + "\"b\",2\na,1\n", false, kMark + "a,1\n\"b\",2\n"},
        {"no mark", "b,2\na,1\n", false, "a,1\nb,2\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sortedDocument(c.doc, c.header), c.expected) << c.name;
}

TEST(CSVByteOrderMark, EveryRewriteKeepsTheMarkInFront) {
    Table t(kMark + "k,v\r\nb,1\r\na,2\r\nb,3\r\n");
    // Streaming in another order, filtering, dedupe, an empty selection.
    EXPECT_EQ(written(t, {2, 1}), kMark + "a,2\r\nb,1\r\n");
    const auto filtered = filter(
        *t.index, t.source,
        {{CSVFilterScope::columnAt(0), "a", CSVFilterMatch::equals, true, false}}, {}, false);
    EXPECT_EQ(filtered, (std::vector<int64_t>{2}));
    EXPECT_EQ(written(t, filtered), kMark + "a,2\r\n");
    const auto deduped =
        dedupe(*t.index, t.source, std::vector<int64_t>{0}, CSVDedupeKeep::first, true);
    EXPECT_EQ(written(t, kept(t, deduped.dropRows)), kMark + "k,v\r\nb,1\r\na,2\r\n");
    EXPECT_EQ(written(t, {}), kMark);

    // Whole-table rewrites: the mark stays once, also when record 0 is
    // dropped or copied as it is (malformed).
    CSVTransformer::Options semicolons;
    semicolons.outputDelimiter = ';';
    semicolons.lineEnding = LineEnding::crlf;
    std::vector<uint8_t> out;
    CSVTransformer::transform(
        *t.index, t.source, semicolons,
        [](int64_t row, std::vector<std::string>& f) {
            return row == 0 ? std::nullopt : std::optional(f);
        },
        out);
    EXPECT_EQ(std::string(out.begin(), out.end()), kMark + "b;1\r\na;2\r\nb;3\r\n");
    Table malformedHeader(kMark + "\"h\"x,v\n1,2\n");
    out.clear();
    auto outcome = CSVTransformer::transform(
        *malformedHeader.index, malformedHeader.source, semicolons,
        [](int64_t, std::vector<std::string>& f) { return std::optional(f); }, out);
    EXPECT_EQ(outcome.skippedMalformed, 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), kMark + "\"h\"x,v\n1;2\r\n");
    Table onlyMark(kMark);
    out.clear();
    CSVTransformer::transform(
        *onlyMark.index, onlyMark.source, semicolons,
        [](int64_t, std::vector<std::string>& f) { return std::optional(f); }, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), kMark);
}

TEST(CSVByteOrderMark, DedupeOfWholeRecordsIgnoresTheMarkLikeColumns) {
    struct Case {
        std::string name, doc;
        std::vector<int64_t> duplicates;
    };
    const std::vector<Case> cases = {
        {"marked duplicates", kMark + "a,1\na,1\n", {1}},
        {"marked, quoted", kMark + "\"a,1\"\n\"a,1\"\n", {1}},
        {"unmarked duplicates", "a,1\na,1\n", {1}},
        {"marked, different", kMark + "a,1\na,2\n", {}},
        // A later mark is content: it makes a record differ.
        {"inner mark", "a,1\n" + kMark + "a,1\n", {}},
    };
    for (const auto& c : cases) {
        Table t(c.doc);
        auto whole = dedupe(*t.index, t.source, std::nullopt, CSVDedupeKeep::first, false);
        EXPECT_EQ(whole.duplicateRows, c.duplicates) << c.name;
        auto columns =
            dedupe(*t.index, t.source, std::vector<int64_t>{0, 1}, CSVDedupeKeep::first, false);
        EXPECT_EQ(columns.duplicateRows, c.duplicates) << c.name;
    }
}
