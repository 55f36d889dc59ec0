// Column edits without a window: mappings, row transforms (also through the
// record rewrite, which quotes their output), the split rules and the
// numbers of the dialogs.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "csv/CSVRecordIndex.h"
#include "csv/CSVTransformer.h"
#include "csvcommands/ColumnEdits.h"

namespace tavrin::csvcommands {
namespace {

using Fields = std::vector<std::string>;

// Position i of a mapping holds the old index of the column that ends up at i, and -1 marks a new
// column with no old one. Splitting column 0 of three gives 0, -1, 1, 2: the left part keeps the
// old identity and the right part is new. Combining 1 with 2 drops index 2, so the joined column
// goes on as 1.
TEST(ColumnEditsTest, Mappings) {
    struct Case {
        const char* what;
        ColumnMapping mapping, expected;
    };
    const Case cases[] = {
        {"insert after column 2 of 5", insertedColumnMapping(5, 3), {0, 1, 2, -1, 3, 4}},
        {"insert at the end", insertedColumnMapping(3, 3), {0, 1, 2, -1}},
        {"delete the middle", deletedColumnMapping(3, 1), {0, 2}},
        {"exchange 1 and 2", exchangedColumnsMapping(4, 1), {0, 2, 1, 3}},
        {"exchange past the end changes nothing", exchangedColumnsMapping(3, 2), {0, 1, 2}},
        {"split column 0", splitColumnMapping(3, 0), {0, -1, 1, 2}},
        {"split past the end", splitColumnMapping(2, 5), {0, 1}},
        {"combine 1 with 2", combinedColumnsMapping(4, 1), {0, 1, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.mapping, c.expected) << c.what;
}

TEST(ColumnEditsTest, TransformsOfOneRow) {
    struct Case {
        const char* what;
        csv::CSVTransformer::Transform transform;
        int64_t row;
        Fields in, out;
    };
    // A numbered row gets the start plus its row index, less one when row 0 is a header: a start
    // of -5 gives row 2 the number -3. The position 5 there lies past the single field, so the
    // number goes to the end. For breaks, CR LF counts as one and becomes one space, while two LFs
    // become two.
    const Case cases[] = {
        {"insert right of c", insertColumnTransform(0), 3, {"a", "b"}, {"a", "", "b"}},
        {"insert right of the last", insertColumnTransform(1), 0, {"a", "b"}, {"a", "b", ""}},
        {"delete c", deleteColumnTransform(1), 0, {"a", "b", "c"}, {"a", "c"}},
        {"delete past the end keeps the row", deleteColumnTransform(3), 0, {"a"}, {"a"}},
        {"exchange", exchangeColumnsTransform(0), 0, {"a", "b", "c"}, {"b", "a", "c"}},
        {"split by a dash at the first dash",
         splitColumnTransform(1, {std::string("-")}),
         0,
         {"x", "a-b-c", "y"},
         {"x", "a", "b-c", "y"}},
        {"split without the separator",
         splitColumnTransform(0, {std::string("-")}),
         0,
         {"abc"},
         {"abc", ""}},
        {"split by position past the value",
         splitColumnTransform(0, {int64_t{3}}),
         0,
         {"ab"},
         {"ab", ""}},
        {"combine with an empty separator",
         combineColumnsTransform(0, ""),
         0,
         {"a,1", "b", "c"},
         {"a,1b", "c"}},
        {"combine on the last column keeps the row",
         combineColumnsTransform(1, " "),
         0,
         {"a", "b"},
         {"a", "b"}},
        {"header gets #", sequentialNumbersTransform(1, 10, true), 0, {"h", "i"}, {"h", "#", "i"}},
        {"first data row under a header gets the start",
         sequentialNumbersTransform(0, 10, true),
         1,
         {"v"},
         {"10", "v"}},
        {"without a header row 0 gets the start",
         sequentialNumbersTransform(0, 10, false),
         0,
         {"v"},
         {"10", "v"}},
        {"a negative start counts up",
         sequentialNumbersTransform(5, -5, false),
         2,
         {"v"},
         {"v", "-3"}},
        {"newlines become spaces",
         removeEmbeddedNewlinesTransform(),
         0,
         {"a\r\nb", "c\n\nd\r", "e"},
         {"a b", "c  d ", "e"}},
    };
    for (const Case& c : cases) {
        // The case table is const, so the transform is given a copy that it may change.
        Fields fields = c.in;
        const auto out = c.transform(c.row, fields);
        // Fatal, because the result is dereferenced on the next line and an empty one holds no
        // fields.
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(*out, c.out) << c.what;
    }
}

// A rule holds either a position or a separator. A split at a separator uses the first match and
// drops it, so later ones stay in the right part. Without a match the whole value goes left and
// the right part is empty.
TEST(ColumnEditsTest, SplitRules) {
    struct Case {
        const char* what;
        std::string value;
        SplitRule rule;
        std::string left, right;
    };
    const std::string eAcute = "e\xCC\x81";                       // e + combining acute
    const std::string eAcuteComposed = "\xC3\xA9";                // é
    const std::string flag = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB4";  // regional indicators N O
    // The flag is two code points in eight bytes and the accented e is two in three, yet each
    // counts as one character. Position 2 therefore cuts after 11 bytes. In the
    // equivalent-spelling case the separator has five bytes but the text it matches has six, so
    // the right part must begin where the match ends, not a separator's length further on.
    const Case cases[] = {
        {"position counts characters, not bytes",
         flag + eAcute + "xy",
         {int64_t{2}},
         flag + eAcute,
         "xy"},
        {"position 1 keeps a combining mark with its letter",
         eAcute + "b",
         {int64_t{1}},
         eAcute,
         "b"},
        {"separator of several characters",
         "key::value::x",
         {std::string("::")},
         "key",
         "value::x"},
        {"untrimmed separator", "a - b", {std::string(" - ")}, "a", "b"},
        {"case-sensitive", "aXbxc", {std::string("x")}, "aXb", "c"},
        {"canonically equivalent spellings match",
         "caf" + eAcute + "!bar",
         {"caf" + eAcuteComposed},
         "",
         "!bar"},
        {"a letter inside a composed character is no match",
         "caf" + eAcuteComposed,
         {std::string("e")},
         "caf" + eAcuteComposed,
         ""},
        {"LF inside CR LF is no match", "a\r\nb\nc", {std::string("\n")}, "a\r\nb", "c"},
    };
    for (const Case& c : cases) {
        const auto [left, right] = splitValue(c.value, c.rule);
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(right, c.right) << c.what;
    }
}

TEST(ColumnEditsTest, DialogNumbers) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    struct Parse {
        std::string text;
        std::optional<int64_t> value;
    };
    // Spaces and tabs around the number are dropped, but a line break is not, which is why the
    // last text is refused. One sign is allowed, and a value past the int64_t range gives no
    // number instead of wrapping round.
    const Parse parses[] = {{" 3\t", 3},
                            {"+7", 7},
                            {"-5", -5},
                            {"", std::nullopt},
                            {"3a", std::nullopt},
                            {"+-1", std::nullopt},
                            {"1.5", std::nullopt},
                            {"9223372036854775807", max},
                            {"9223372036854775808", std::nullopt},
                            {" 4 \n", std::nullopt}};
    for (const Parse& p : parses) EXPECT_EQ(parseSignedInteger(p.text), p.value) << p.text;

    struct Start {
        std::string text;
        int64_t rows;
        bool header;
        int64_t start;
        bool refused;
    };
    // Three rows starting at a value that ends in 805 use 805, 806 and 807, the last being the
    // maximum; starting one higher would need a fourth digit group past it. Text that is no number
    // falls back to 1 without a refusal, while a number too long for the type also reports 1 but
    // is refused.
    const Start starts[] = {
        {"10", 3, true, 10, false},
        {"", 3, true, 1, false},
        {"abc", 3, false, 1, false},
        {" -5 ", 3, false, -5, false},
        // The last row's number is the largest that fits.
        {"9223372036854775805", 3, false, max - 2, false},
        {"9223372036854775806", 3, false, max - 1, true},
        // Under a header the first row is "#": one number fewer.
        {"9223372036854775806", 3, true, max - 1, false},
        {"99999999999999999999", 1, false, 1, true},
        {"-99999999999999999999", 1, false, 1, true},
    };
    for (const Start& s : starts) {
        const auto result = numberingStart(s.text, s.rows, s.header);
        EXPECT_EQ(result.start, s.start) << s.text;
        EXPECT_EQ(result.refusal.has_value(), s.refused) << s.text;
    }
    // Two rows from the maximum would need one number more than exists. The message repeats the
    // start plainly and shows the limit with separators.
    EXPECT_EQ(*numberingStart("9223372036854775807", 2, false).refusal,
              "Numbers from 9223372036854775807 would pass 9,223,372,036,854,775,807");
    EXPECT_EQ(*numberingStart("99999999999999999999", 2, false).refusal,
              "Start at 99999999999999999999 is out of range");
}

// The transforms through the record rewrite: its quoting rule applies to
// what they return, and rows of another width are copied as they were.
TEST(ColumnEditsTest, RewrittenRowsAreQuotedOnlyWhenNeeded) {
    struct Case {
        const char* what;
        std::string doc;
        csv::CSVTransformer::Transform transform;
        std::string expected;
    };
    // A field is quoted only if its new content calls for it: "x" and "y" join to a bare xy, while
    // "1," and 2 join to 1,2, whose comma needs the quotes. Numbers come from the row index, so
    // r2,extra uses up 2 without showing it and r3 gets 3.
    const Case cases[] = {
        {"a cell without its break loses its quotes", "h1,h2\n\"a\r\nb\",x\nshort\n\"c\nd\",y\n",
         removeEmbeddedNewlinesTransform(), "h1,h2\na b,x\nshort\nc d,y\n"},
        {"combined text keeps quotes only when it needs them", "a,b,c\n\"x\",\"y\",z\n\"1,\",2,3\n",
         combineColumnsTransform(0, ""), "ab,c\nxy,z\n\"1,2\",3\n"},
        {"numbers of a malformed row are used up", "h\nr1\nr2,extra\nr3\n",
         sequentialNumbersTransform(0, 1, true), "#,h\n1,r1\nr2,extra\n3,r3\n"},
    };
    for (const Case& c : cases) {
        auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
        csv::MemoryByteSource source(c.doc);
        // The total is set before the scan, and the default options are enough because these texts
        // end their rows with LF.
        index->setTotalBytes(static_cast<int64_t>(c.doc.size()));
        index->scan(source, {});
        std::vector<uint8_t> out;
        csv::CSVTransformer::transform(*index, source, {}, c.transform, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what;
    }
}

// Columns are counted from 0 in the calls and from 1 in the texts: index 1 is shown as column 2,
// and combining at 0 names columns 1 and 2.
TEST(ColumnEditsTest, Texts) {
    EXPECT_EQ(splitColumnMessage(1), "Split Column 2");
    EXPECT_EQ(combineColumnsMessage(0), "Combine Columns 1 and 2");
    EXPECT_EQ(sequentialNumbersInformative(2),
              "Adds a numbered column before column 3. Row 1 gets the header \u201C#\u201D.");
    EXPECT_EQ(removeNewlinesInformative(true),
              "Newlines inside quoted cells are replaced with a space across the whole document. "
              "Ctrl+Z restores the exact previous text.");
    // Only the part that changes with the flag is looked for, so the rest of this text can be
    // reworded without touching the test.
    EXPECT_NE(removeNewlinesInformative(false).find("too large to undo on this computer"),
              std::string::npos);
}

}  // namespace
}  // namespace tavrin::csvcommands
