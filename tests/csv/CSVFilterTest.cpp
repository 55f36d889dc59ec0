/*
 * Checks which row numbers a filter returns, for single conditions, for joined conditions and for
 * sets of accepted values. Conditions are evaluated record by record, and the matching rows come
 * back in ascending order. The final flag of filter and rowsMatchingValues says whether row 0 is a
 * header: if so it is returned without being tested, otherwise it has to match like any other row.
 */
#include <gtest/gtest.h>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using tavrin::csv::test::Table;
using Rows = std::vector<int64_t>;

namespace {
// The defaults give a condition that ignores case and is not negated, so a case below spells out a
// flag only when it depends on it.
CSVFilterCondition cond(CSVFilterScope scope, std::string query, CSVFilterMatch match,
                        bool caseSensitive = false, bool negate = false) {
    return {scope, std::move(query), match, caseSensitive, negate};
}
}  // namespace

TEST(CSVRowFilter, SingleConditions) {
    Table t(
        "name,qty,note\n"       // 0
        "xABy,12,plain\n"       // 1
        "b, 12 ,\"a,b\"\n"      // 2
        "c,1e2\n"               // 3
        "d,abc,\n"              // 4
        "e,10,x\r\n"            // 5
        "f,12 kg,-4\n"          // 6
        "Caf\xC3\xA9,-1,z\n");  // 7
    const auto col = CSVFilterScope::columnAt;
    struct Case {
        std::string name;
        CSVFilterCondition c;
        Rows rows;
    };
    // Numeric matches need the whole trimmed value to parse: above 10, " 12 " and 1e2 (100)
    // qualify, "12 kg" does not, and 10 itself is not greater. A missing field differs from an
    // empty one: row 3 has no third field and fails "equals empty", row 4 ends in a comma and
    // passes. Negation flips that result, so row 3 then matches.
    const std::vector<Case> cases = {
        {"contains folds case", cond(col(0), "ab", CSVFilterMatch::contains), {1}},
        {"contains case-sensitive", cond(col(0), "ab", CSVFilterMatch::contains, true), {}},
        {"empty query never contains", cond(col(0), "", CSVFilterMatch::contains), {}},
        {"greater than parses trimmed values",
         cond(col(1), "10", CSVFilterMatch::greaterThan),
         {1, 2, 3}},
        {"less than on any column",
         cond(CSVFilterScope::anyColumn(), "0", CSVFilterMatch::lessThan),
         {6, 7}},
        {"equals empty needs the field", cond(col(2), "", CSVFilterMatch::equals), {4}},
        {"negated equals empty holds for a missing field",
         cond(col(2), "", CSVFilterMatch::equals, false, true),
         {0, 1, 2, 3, 5, 6, 7}},
        {"whole line holds delimiters and quotes",
         cond(CSVFilterScope::wholeLine(), "\"a,b\"", CSVFilterMatch::contains),
         {2}},
        {"whole line equals drops the line break",
         cond(CSVFilterScope::wholeLine(), "e,10,x", CSVFilterMatch::equals),
         {5}},
        {"field text is decoded", cond(col(2), "a,b", CSVFilterMatch::equals), {2}},
        {"unicode lower-casing", cond(col(0), "CAF\xC3\x89", CSVFilterMatch::equals), {7}},
        {"canonical equivalence", cond(col(0), "cafe\xCC\x81", CSVFilterMatch::equals), {7}},
    };
    // No header is declared, so row 0 is tested too, which is why it appears in the negated case.
    for (const auto& c : cases)
        EXPECT_EQ(filter(*t.index, t.source, {c.c}, {}, false), c.rows) << c.name;
}

// Each data row holds its own row number as its value, so the expected rows can be read directly
// as the numbers that satisfy the expression. A joiner sits between two neighbouring conditions,
// so three conditions take two joiners.
TEST(CSVRowFilter, JoinersAndHeader) {
    Table t("h\n1\n2\n3\n4\n5\n6\n");
    const auto col0 = CSVFilterScope::columnAt(0);
    const auto gt = [&](std::string q) {
        return cond(col0, std::move(q), CSVFilterMatch::greaterThan);
    };
    const auto lt = [&](std::string q) {
        return cond(col0, std::move(q), CSVFilterMatch::lessThan);
    };
    // (x > 1 and x < 4) or x > 5
    EXPECT_EQ(filter(*t.index, t.source, {gt("1"), lt("4"), gt("5")},
                     {FilterCombinator::and_, FilterCombinator::or_}, true),
              (Rows{0, 2, 3, 6}));
    // Missing joiners count as and.
    EXPECT_EQ(filter(*t.index, t.source, {gt("1"), lt("4")}, {}, false), (Rows{2, 3}));
    // x < 2 or x > 4 and x < 6: AND binds tighter.
    EXPECT_EQ(filter(*t.index, t.source, {lt("2"), gt("4"), lt("6")},
                     {FilterCombinator::or_, FilterCombinator::and_}, true),
              (Rows{0, 1, 5}));
    // A header is returned even when no data row matches, and an empty condition list lets every
    // row through.
    EXPECT_EQ(filter(*t.index, t.source, {gt("100")}, {}, true), (Rows{0}));
    EXPECT_EQ(filter(*t.index, t.source, {}, {}, true), (Rows{0, 1, 2, 3, 4, 5, 6}));
    // An empty document has no row 0, so the header flag must not add one to the result.
    Table empty("");
    EXPECT_EQ(filter(*empty.index, empty.source, {gt("1")}, {}, true), Rows{});
}

TEST(CSVRowFilter, ValueSets) {
    Table t("k,v\nx,1\ny\nx,2\nX,3\n");
    // Values in a set are matched exactly, including case: row 4 holds X and is left out.
    EXPECT_EQ(rowsMatchingValues(*t.index, t.source, 0, {"x"}, true), (Rows{0, 1, 3}));
    EXPECT_EQ(rowsMatchingValues(*t.index, t.source, 1, {""}, false),
              (Rows{2}));  // a missing field is empty
    // An empty set accepts no value, unlike an empty condition list in filter, so only the header
    // remains.
    EXPECT_EQ(rowsMatchingValues(*t.index, t.source, 1, {}, true), (Rows{0}));
    EXPECT_EQ(rowsMatchingValues(*t.index, t.source, 1, {"1", "3"}, false), (Rows{1, 4}));
}

TEST(CSVRowFilter, LargeTablesKeepRecordOrder) {
    // Enough rows for the evaluation to be split between workers.
    std::string doc = "n\n";
    // Row 0 is the header "n", and the number r is written on row r, so r serves both as the text
    // searched for "77" and as the expected row. The comparison is order-sensitive: results from
    // separate workers have to be joined in record order.
    Rows expected = {0};
    for (int r = 1; r <= 30000; ++r) {
        doc += std::to_string(r) + "\n";
        if (std::to_string(r).find("77") != std::string::npos) expected.push_back(r);
    }
    Table t(doc);
    EXPECT_EQ(filter(*t.index, t.source,
                     {cond(CSVFilterScope::columnAt(0), "77", CSVFilterMatch::contains)}, {}, true),
              expected);
}
