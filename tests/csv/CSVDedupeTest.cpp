/*
 * Pins exact row numbers and counts for duplicate detection and for the two ways of counting a
 * column's values. A test indexes a small text as a Table, then passes its index and source
 * together to the analysis, because the index finds the records and the source holds their bytes.
 * Rows are numbered from 0 with the header included, so a table with a header has its first data
 * row at 1. The last test replaces hand-written expectations with a reference computed from the
 * same key formula.
 */
#include <gtest/gtest.h>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"

#include <string>
#include <unordered_map>

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using tavrin::csv::test::Table;
using Rows = std::vector<int64_t>;
using RowSet = std::vector<int64_t>;

// The constants fix the hash itself, so a change to its arithmetic or to its starting values shows
// up here even when dedupe results stay the same.
TEST(CSVHashKey, KnownValues) {
    const HashKey empty(asBytes(""));
    EXPECT_EQ(empty.h1, 0xcbf29ce484222325ULL);
    EXPECT_EQ(empty.h2, 0x9e3779b97f4a7c15ULL);
    const HashKey abc(asBytes("abc"));
    EXPECT_EQ(abc.h1, 0xe71fa2190541574bULL);
    EXPECT_EQ(abc.h2, 0xb7b59a80a2cfeaa6ULL);
    // Hashing "ab" and then the single byte 'c' must equal hashing "abc" at once: the key depends
    // on the bytes and not on how they were split.
    HashKey pieces;
    pieces.append(asBytes("ab"));
    pieces.append(static_cast<uint8_t>('c'));
    EXPECT_EQ(pieces, abc);
}

// A stands at rows 1, 4 and 7. The keep rule changes only dropRows: first keeps 1, last keeps 7,
// none keeps no copy. duplicateRows lists the repeats after the first copy under every rule, and
// the three copies form one group.
TEST(CSVDedupe, KeepRules) {
    Table t("h\nA\nb\nc\nA\nd\ne\nA\n");
    struct Case {
        CSVDedupeKeep keep;
        RowSet drops;
    };
    for (const auto& c : {Case{CSVDedupeKeep::first, {4, 7}}, Case{CSVDedupeKeep::last, {1, 4}},
                          Case{CSVDedupeKeep::none, {1, 4, 7}}}) {
        auto outcome = dedupe(*t.index, t.source, std::nullopt, c.keep, true);
        EXPECT_EQ(outcome.dropRows, c.drops);
        EXPECT_EQ(outcome.duplicateRows, (Rows{4, 7}));
        EXPECT_EQ(outcome.duplicateGroups, 1);
    }
}

TEST(CSVDedupe, WholeRecordAndKeyColumns) {
    // Line endings do not matter for whole records; quoting does.
    Table whole("a,b\r\na,b\n\"a\",b\na,b");
    auto w = dedupe(*whole.index, whole.source, std::nullopt, CSVDedupeKeep::first, false);
    EXPECT_EQ(w.duplicateRows, (Rows{1, 3}));
    Table keys("a,b,c\na,x,c\nc,b,a\na,b\na,b,\"\"\n");
    // Key values are taken in the order the columns are given: for {2, 0} row 0 yields c then a,
    // while row 2 yields a then c, so these two do not match.
    auto k =
        dedupe(*keys.index, keys.source, std::vector<int64_t>{2, 0}, CSVDedupeKeep::first, false);
    EXPECT_EQ(k.duplicateRows, (Rows{1, 4}));  // a,x,c repeats a,b,c; a,b,"" repeats a,b
    auto missing =
        dedupe(*keys.index, keys.source, std::vector<int64_t>{0, 2}, CSVDedupeKeep::first, false);
    EXPECT_EQ(missing.duplicateRows, (Rows{1, 4}));  // a,b and a,b,"" share "a" 0x1F 0x1F
    // With an empty column list all five records share one empty key, so keeping the last drops
    // rows 0 to 3. This differs from nullopt, which compares whole records.
    auto noColumns =
        dedupe(*keys.index, keys.source, std::vector<int64_t>{}, CSVDedupeKeep::last, false);
    EXPECT_EQ(noColumns.dropRows, (RowSet{0, 1, 2, 3}));
    Table quoted("\"x\"\"y\",1\nx\"y,2\n");
    EXPECT_EQ(
        dedupe(*quoted.index, quoted.source, std::vector<int64_t>{0}, CSVDedupeKeep::first, false)
            .duplicateRows,
        (Rows{1}));  // both decode to x"y
}

// The none rule drops only keys that occur more than once, so unique records survive it too.
TEST(CSVDedupe, NoDuplicates) {
    Table t("a\nb\nc\n");
    for (auto keep : {CSVDedupeKeep::first, CSVDedupeKeep::last, CSVDedupeKeep::none}) {
        auto outcome = dedupe(*t.index, t.source, std::nullopt, keep, false);
        EXPECT_TRUE(outcome.dropRows.empty());
        EXPECT_TRUE(outcome.duplicateRows.empty());
        EXPECT_EQ(outcome.duplicateGroups, 0);
    }
}

TEST(CSVValueCounts, BrowserAndFrequencyReport) {
    Table t("h,v\n1,b\n2\n3,a\n4,b\n5\n6,c\n7,a\n8,b\n9,c\n10,c\n11,c\n");
    // Rows 2 and 5 have no second field. The browser counts them as two empty values, placed
    // before "a" at the same count, while the report leaves them out. Eleven rows are scanned
    // because the header is not one of them.
    auto browser = columnValueCounts(*t.index, t.source, 1, true, kValueBrowserDistinctCap);
    EXPECT_EQ(browser.values, (std::vector<ValueCount>{{"c", 4}, {"b", 3}, {"", 2}, {"a", 2}}));
    EXPECT_EQ(browser.rowsScanned, 11);
    EXPECT_FALSE(browser.distinctTruncated);
    auto report = frequencyCounts(*t.index, t.source, 1, true, kFrequencyReportDistinctCap);
    EXPECT_EQ(report.values, (std::vector<ValueCount>{{"c", 4}, {"b", 3}, {"a", 2}}));
    EXPECT_FALSE(report.capReached);
}

TEST(CSVValueCounts, CapKeepsTheFirstDistinctValues) {
    Table t("x\ny\nx\nz\ny\n");
    // The cap limits which values are tracked, not how many rows are read: z arrives third and is
    // left out, yet the y after it still raises y to 2.
    auto counts = columnValueCounts(*t.index, t.source, 0, false, 2);
    EXPECT_EQ(counts.values, (std::vector<ValueCount>{{"x", 2}, {"y", 2}}));
    EXPECT_TRUE(counts.distinctTruncated);
    auto report = frequencyCounts(*t.index, t.source, 0, false, 2);
    EXPECT_TRUE(report.capReached);
    // Equal counts are ordered by text and not by first appearance: b is met before a, but a is
    // listed first with the same count of 3.
    Table ties("b\na\nb\na\nc\nb\na\nc\nc\nc\nc\n\xC3\xA9\n");
    EXPECT_EQ(columnValueCounts(*ties.index, ties.source, 0, false, 100).values,
              (std::vector<ValueCount>{{"c", 5}, {"a", 3}, {"b", 3}, {"\xC3\xA9", 1}}));
}

// Enough rows for several blocks of keys, each key met in many blocks: the
// keys are applied by several workers at once, each in row order, so every
// keep rule must still see the first and the last record of each key.
TEST(CSVDedupe, ManyRowsMatchAReference) {
    constexpr int64_t kRows = 600'000;
    constexpr int64_t kDistinct = 70'001;
    std::string text;
    // 7919 and 70001 share no factor, so the keys run through all 70001 values before repeating,
    // and the key of row r returns at row r + 70001. With 600000 rows each key occurs 8 or 9
    // times, which is why the group count below equals kDistinct.
    for (int64_t r = 0; r < kRows; ++r) text += std::to_string((r * 7919) % kDistinct) + ",x\n";
    Table t(text);
    std::unordered_map<int64_t, std::pair<int64_t, int64_t>> seen;  // first, last
    std::vector<int64_t> keys(kRows);
    for (int64_t r = 0; r < kRows; ++r) {
        keys[static_cast<size_t>(r)] = (r * 7919) % kDistinct;
        // Rows are visited in ascending order, so the insert fixes the first row of a key and each
        // later hit only moves its last row forward.
        auto [it, added] = seen.try_emplace(keys[static_cast<size_t>(r)], r, r);
        if (!added) it->second.second = r;
    }
    Rows duplicates, dropLast, dropNone;
    for (int64_t r = 0; r < kRows; ++r) {
        const auto& [first, last] = seen[keys[static_cast<size_t>(r)]];
        if (r != first) duplicates.push_back(r);
        if (first != last && r != last) dropLast.push_back(r);
        if (first != last) dropNone.push_back(r);
    }
    // Keeping the first copy drops exactly the repeats, so that rule shares its expected list with
    // duplicateRows.
    for (const auto& [keep, drops] :
         {std::pair{CSVDedupeKeep::first, &duplicates}, std::pair{CSVDedupeKeep::last, &dropLast},
          std::pair{CSVDedupeKeep::none, &dropNone}}) {
        auto outcome = dedupe(*t.index, t.source, std::nullopt, keep, false);
        EXPECT_EQ(outcome.dropRows, *drops);
        EXPECT_EQ(outcome.duplicateRows, duplicates);
        EXPECT_EQ(outcome.duplicateGroups, kDistinct);
    }
}
