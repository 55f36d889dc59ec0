// Pair-list files: reading CSV and TSV text into pairs and writing it back.

#include "tools/ReplacePair.h"

#include <gtest/gtest.h>

namespace tavrin::search {
namespace {

using Pairs = std::vector<ReplacePair>;

// Each row holds something that a careless writer or reader would damage: both delimiters, quotes,
// a bare line feed, CR LF, an empty replacement, outer spaces and non-ASCII letters. The flags
// vary too, so a mixed-up column would show.
const Pairs kAwkward{
    {"plain", "text", true, true, false, false},
    {"a,b", "tab\there", false, false, true, true},
    {"say \"hi\"", "two\nlines", true, false, false, true},
    {"crlf\r\nkept", "", false, true, true, false},
    {" spaced ", "ünïcödé", true, true, true, true},
};

TEST(ReplacePairFile, ExportThenImportGivesTheSameListWithEitherDelimiter) {
    for (uint8_t delimiter : {ReplacePair::kComma, ReplacePair::kTab}) {
        const std::string text = ReplacePair::exportPairs(kAwkward, delimiter);
        EXPECT_EQ(ReplacePair::importPairs(text, delimiter), kAwkward) << int(delimiter);
        // Without a delimiter the importer has to recognise the right one from the text itself.
        EXPECT_EQ(ReplacePair::importPairs(text), kAwkward) << int(delimiter);
    }
}

TEST(ReplacePairFile, ExportWritesTheHeaderFlagsAndQuotesOnlyWhenNeeded) {
    // Whether a field is quoted depends on the delimiter: the comma in "a,b" forces quotes here,
    // while the tab in the second row stays bare. A quote character also forces quoting and is
    // doubled inside.
    EXPECT_EQ(ReplacePair::exportPairs({{"a,b", "x", true, false, true, false},
                                        {"q\"", "y\tz", false, true, false, true}},
                                       ReplacePair::kComma),
              "find,replace,enabled,case_sensitive,whole_word,regex\n"
              "\"a,b\",x,1,0,1,0\n"
              "\"q\"\"\",y\tz,0,1,0,1\n");
    // With tabs the roles are reversed. The flags are left out here, so the 1, 1, 0, 0 written are
    // the defaults of a pair.
    EXPECT_EQ(ReplacePair::exportPairs({{"a,b", "y\tz"}}, ReplacePair::kTab),
              "find\treplace\tenabled\tcase_sensitive\twhole_word\tregex\n"
              "a,b\t\"y\tz\"\t1\t1\t0\t0\n");
    // An empty list still produces the header line.
    EXPECT_EQ(ReplacePair::exportPairs({}, ReplacePair::kComma),
              "find,replace,enabled,case_sensitive,whole_word,regex\n");
}

// A delimiter given by the caller wins over the extension. Next come the extensions csv, tsv and
// tab in any letter case. With another extension or none, both readings are tried and the one with
// more pairs is kept, with comma winning a tie. Text read with the wrong delimiter gives one field
// per line and hence no pairs.
TEST(ReplacePairFile, DelimiterComesFromTheCallerTheExtensionOrTheBetterReading) {
    const std::string tabs = "a\tb\nc\td\n";
    // Read with commas this is "a" and "b<tab>c"; read with tabs it is "a,b" and "c".
    const std::string tie = "a,b\tc\n";  // one pair either way
    struct Case {
        std::string text;
        std::optional<uint8_t> delimiter;
        std::optional<std::string_view> extension;
        Pairs expected;
    };
    const std::vector<Case> cases{
        {tabs, std::nullopt, "txt", {{"a", "b"}, {"c", "d"}}},
        {tabs, std::nullopt, std::nullopt, {{"a", "b"}, {"c", "d"}}},
        {tabs, std::nullopt, "CSV", {}},
        {tabs, ReplacePair::kComma, "tsv", {}},
        {"a,b\n", std::nullopt, "TAB", {}},
        {"a,b\n", std::nullopt, "Tsv", {}},
        {tie, std::nullopt, "txt", {{"a", "b\tc"}}},
        {tie, std::nullopt, "tsv", {{"a,b", "c"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplacePair::importPairs(c.text, c.delimiter, c.extension), c.expected)
            << c.text << " " << c.extension.value_or("-");
}

TEST(ReplacePairFile, RecordsHeaderAndFlagDefaults) {
    struct Case {
        std::string name;
        std::string text;
        Pairs expected;
    };
    // Flags are trimmed and compared without regard to case, whereas find and replace keep their
    // spaces. An unknown or empty flag falls back to its column: on for enabled and
    // case_sensitive, off for whole_word and regex. Quotes have meaning only at the start of a
    // field, so a""b after a leading space keeps both.
    const std::vector<Case> cases{
        {"a lone find is ignored, two fields take the defaults", "only\nx,y\n", {{"x", "y"}}},
        {"header skipped on the first record only",
         "Find,REPLACE,whatever\nfind,replace\n",
         {{"find", "replace"}}},
        {"header test reads only the first two fields", "find,replace,1,1\n", {}},
        {"first non-empty line is the first record", "\n\nfind,replace\na,b", {{"a", "b"}}},
        {"a first record that is no header is a pair", "find,other\n", {{"find", "other"}}},
        {"flags with spaces and any case",
         "a,b, Yes ,\tTRUE ,1 , true\n",
         {{"a", "b", true, true, true, true}}},
        {"false words", "a,b,no,FALSE,0,No\n", {{"a", "b", false, false, false, false}}},
        {"unknown and empty flags give the column default",
         "a,b,maybe,,maybe,\n",
         {{"a", "b", true, true, false, false}}},
        {"fields after the sixth are ignored",
         "a,b,0,0,1,1,junk,more\n",
         {{"a", "b", false, false, true, true}}},
        {"CR LF and LF read the same, no final break",
         "a,b\r\nc,d\ne,f",
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"quoted line break and CR LF inside quotes survive",
         "\"x\ny\",\"p\r\nq\"\r\n",
         {{"x\ny", "p\r\nq"}}},
        {"doubled quotes become one", "\"say \"\"hi\"\"\",b\n", {{"say \"hi\"", "b"}}},
        {"unquoted fields stay as they stand", " a\"\"b , c \n", {{" a\"\"b ", " c "}}},
        {"a missing closing quote runs to the end of its record",
         "a,\"open,b\n",
         {{"a", "open,b"}}},
        {"empty text", "", {}},
    };
    // The delimiter is fixed to comma so that a failure points to record parsing and not to
    // delimiter detection.
    for (const Case& c : cases)
        EXPECT_EQ(ReplacePair::importPairs(c.text, ReplacePair::kComma), c.expected) << c.name;
}

// An invalid byte must not lose the row: it turns into U+FFFD and the fields around it are read as
// usual.
TEST(ReplacePairFile, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(ReplacePair::importPairs("a\xff,b\n", ReplacePair::kComma),
              (Pairs{{"a\xEF\xBF\xBD", "b"}}));
}

TEST(ReplacePairFile, ExportDelimiterFollowsTheExtension) {
    // Export looks for "tsv" alone, in any case; other extensions fall back to comma. Import
    // differs here, as it also reads "tab" files with tabs.
    EXPECT_EQ(ReplacePair::delimiterForExportExtension("TSV"), ReplacePair::kTab);
    EXPECT_EQ(ReplacePair::delimiterForExportExtension("tsv"), ReplacePair::kTab);
    EXPECT_EQ(ReplacePair::delimiterForExportExtension("tab"), ReplacePair::kComma);
    EXPECT_EQ(ReplacePair::delimiterForExportExtension("txt"), ReplacePair::kComma);
}

}  // namespace
}  // namespace tavrin::search
