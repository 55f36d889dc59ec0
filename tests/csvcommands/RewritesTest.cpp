// Whole-table rewrites into a buffer and a new file, their row transforms,
// the delimiter choices, transpose and the status texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/Rewrites.h"
#include "support/TestSupport.h"

namespace tavrin::csvcommands {
namespace {

using csv::CSVTransformer::Options;
using csv::CSVTransformer::Outcome;
using storage::LineEnding;

// Re-emits whole tables and checks both the bytes and the row counts that come back. Table holds a
// text together with its scanned index. The rewrites read row positions from the index's frozen
// view and bytes from the source, pass each parsed row through a transform, and write to a buffer
// or a new file. Rows they can't rewrite are copied byte for byte and counted apart from rewritten
// and dropped ones. The remaining tests cover the status texts, the delimiter choices and
// transpose.
struct Table {
    explicit Table(std::string doc, csv::CSVDelimiter delimiter = csv::CSVDelimiter::comma())
        : source(doc), index(std::make_shared<csv::CSVRecordIndex>(delimiter)) {
        // The index learns the full length before the scan reads the source.
        index->setTotalBytes(source.totalLength());
        index->scan(source, {});
    }
    // The rewrites take the bytes from here and the row positions from the index, so the two must
    // belong to the same text.
    csv::MemoryByteSource source;
    std::shared_ptr<csv::CSVRecordIndex> index;
};

std::string rewrittenText(const fs::path& path) {
    // Binary mode keeps CR LF pairs as they were written, so the comparison is exact on every
    // platform.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// By default rows end in LF, quotes are added by need, and rows whose field count differs from the
// table's are copied instead of rewritten.
Options options(uint8_t delimiter, LineEnding ending = LineEnding::lf, bool force = false,
                bool mismatched = false) {
    Options o;
    o.outputDelimiter = delimiter;
    o.lineEnding = ending;
    o.forceQuotes = force;
    o.includeCountMismatched = mismatched;
    return o;
}

TEST(RewritesTest, RowsAreReEmittedWithTheRequestedDelimiterQuotingAndLineEnding) {
    struct Case {
        const char* what;
        std::string doc;
        Options options;
        csv::CSVTransformer::Transform transform;
        std::string expected;
        // The three counts are rows rewritten, rows copied unchanged and rows dropped by the
        // transform.
        Outcome outcome;
    };
    // A copied row keeps its own delimiter and line ending: the damaged row stays comma-separated
    // with its CR LF while its neighbours turn to tabs and LF. In "a,b / c / d,e / f,g,h" the
    // table has two columns, so "c" and "f,g,h" are copied and the counts are 2, 2, 0. With
    // mismatched rows included all four reach the transform, which gives 4, 0, 0. A damaged row is
    // copied even then.
    const Case cases[] = {
        {"to tab: comma-quoted field loses its quotes, last row stays unterminated",
         "a,\"b,c\"\nd,e",
         options('\t'),
         identityTransform(),
         "a\tb,c\nd\te",
         {2, 0, 0}},
        {"to semicolon: a semicolon is quoted, a comma no longer is",
         "a;x,\"b,c\"\n",
         options(';'),
         identityTransform(),
         "\"a;x\";b,c\n",
         {1, 0, 0}},
        {"rows take the document's line ending",
         "a,b\r\nc,d\ne,f\r\n",
         options(',', LineEnding::crlf),
         identityTransform(),
         "a,b\r\nc,d\r\ne,f\r\n",
         {3, 0, 0}},
        {"force quotes: an empty middle field is two quotes",
         "a,,c\n",
         options(',', LineEnding::lf, true),
         identityTransform(),
         "\"a\",\"\",\"c\"\n",
         {1, 0, 0}},
        {"a field of quote x quote is written with its quotes doubled",
         "\"\"\"x\"\"\",b\n",
         options(','),
         identityTransform(),
         "\"\"\"x\"\"\",b\n",
         {1, 0, 0}},
        {"unnecessary quotes removed, needed ones kept",
         "\"a\",\"b\nc\",\" d \"\n",
         options(','),
         identityTransform(),
         "a,\"b\nc\", d \n",
         {1, 0, 0}},
        {"a damaged row keeps its bytes",
         "a,b\n\"c\"x,d\r\ne,f\n",
         options('\t'),
         identityTransform(),
         "a\tb\n\"c\"x,d\r\ne\tf\n",
         {2, 1, 0}},
        {"a row of another field count is copied unless mismatches are included",
         "a,b\nc\nd,e\nf,g,h\n",
         options(';'),
         identityTransform(),
         "a;b\nc\nd;e\nf,g,h\n",
         {2, 2, 0}},
        {"normalize pads short rows and keeps long ones",
         "a,b\nc\nd,e\nf,g,h\n",
         options(',', LineEnding::lf, false, true),
         normalizeTransform(2, false),
         "a,b\nc,\nd,e\nf,g,h\n",
         {4, 0, 0}},
        {"normalize with trim cuts long rows",
         "a,b\nc\nd,e\nf,g,h\n",
         options(',', LineEnding::lf, false, true),
         normalizeTransform(2, true),
         "a,b\nc,\nd,e\nf,g\n",
         {4, 0, 0}},
        {"normalize leaves a damaged row alone",
         "a,b\n\"c\"x\nd,e\nf,g\n",
         options(',', LineEnding::lf, false, true),
         normalizeTransform(2, true),
         "a,b\n\"c\"x\nd,e\nf,g\n",
         {3, 1, 0}},
        {"extract keeps one field, quoted by need",
         "a,\"b,1\"\nc,d\n",
         options(','),
         extractColumnTransform(1),
         "\"b,1\"\nd\n",
         {2, 0, 0}},
        {"a transform that drops a row removes it silently",
         "a\nb\nc\n",
         options(','),
         [](int64_t row, std::vector<std::string>& f) -> std::optional<std::vector<std::string>> {
             // Returning nothing drops the row: it is left out of the output and shows up in the
             // third count alone.
             if (row == 1) return std::nullopt;
             return f;
         },
         "a\nc\n",
         {2, 0, 1}},
    };
    for (const auto& c : cases) {
        Table t(c.doc);
        const auto result =
            rewriteToBuffer(t.index->frozenView(), t.source, c.options, c.transform);
        // The checks below read the result, so a failed rewrite has to end the test here.
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(std::string(result->text.begin(), result->text.end()), c.expected) << c.what;
        EXPECT_EQ(result->outcome, c.outcome) << c.what;
    }
}

TEST(RewritesTest, ExtractDropsACleanRowWithoutTheColumn) {
    // Only reachable with mismatched rows in the walk: a clean short row.
    Table t("a,b\nc\n");
    // The last flag lets the row "c" reach the transform, which finds no second field and drops
    // it. Without the flag the row would be copied and counted as malformed.
    const auto result =
        rewriteToBuffer(t.index->frozenView(), t.source, options(',', LineEnding::lf, false, true),
                        extractColumnTransform(1));
    ASSERT_TRUE(result);
    EXPECT_EQ(std::string(result->text.begin(), result->text.end()), "b\n");
    EXPECT_EQ(result->outcome, (Outcome{1, 0, 1}));
}

// An edit patched into the live index while a walk runs: the walk reads the
// rows of its snapshot through the frozen view, never the live offsets.
TEST(RewritesTest, AWalkOverTheFrozenViewIgnoresPatchesToTheLiveIndex) {
    Table t("h,v\nb,1\nc,2\n");
    // The view has to be taken before the patch. In it row 2 starts at byte 8, while the patch
    // moves that row to 11 in the live index.
    const auto frozen = t.index->frozenView();
    // A cell edit in row 1 that grew it by three bytes: later rows move.
    t.index->shiftRows(1, 3);
    const auto fromFrozen = rewriteToBuffer(frozen, t.source, options('\t'), identityTransform());
    ASSERT_TRUE(fromFrozen);
    // The source still holds the old bytes, so the old row positions are the ones that cut it
    // correctly.
    EXPECT_EQ(std::string(fromFrozen->text.begin(), fromFrozen->text.end()), "h\tv\nb\t1\nc\t2\n");
    // The live index now cuts the old bytes elsewhere.
    EXPECT_NE(t.index->byteRange(2), frozen->byteRange(2));
}

TEST(RewritesTest, AStreamWritesANewFileAndRemovesItWhenTheWalkFails) {
    test::TempDir dir;
    Table t("a,\"b,c\"\nd,e\n");
    const auto first =
        rewriteToNewFile(t.index->frozenView(), t.source, options('\t'), identityTransform(),
                         dir.path(), "t (convert to tab) s.csv");
    ASSERT_TRUE(first) << first.error();
    // The name is used as given when the folder has no such file yet.
    EXPECT_EQ(first->path.filename(), "t (convert to tab) s.csv");
    EXPECT_EQ(rewrittenText(first->path), "a\tb,c\nd\te\n");
    EXPECT_EQ(first->outcome, (Outcome{2, 0, 0}));
    // The same name again: a new file, the first untouched.
    const auto second =
        rewriteToNewFile(t.index->frozenView(), t.source, options(';'), identityTransform(),
                         dir.path(), "t (convert to tab) s.csv");
    ASSERT_TRUE(second);
    // A taken name leads to another path, so an earlier result is not overwritten.
    EXPECT_NE(second->path, first->path);
    EXPECT_EQ(rewrittenText(first->path), "a\tb,c\nd\te\n");

    // A snapshot that reads short (the file shrank): no file is left behind.
    struct Short final : storage::SnapshotReader {
        // The claimed 12 bytes match the text that was indexed, so the row positions fit and the
        // failure comes from the read that returns nothing.
        uint64_t totalLength() const override { return 12; }
        size_t read(uint64_t, std::span<uint8_t>) const override { return 0; }
        using SnapshotReader::read;
    } shortSource;
    const auto failed = rewriteToNewFile(t.index->frozenView(), shortSource, options('\t'),
                                         identityTransform(), dir.path(), "gone.csv");
    EXPECT_FALSE(failed);
    EXPECT_FALSE(fs::exists(dir.path() / "gone.csv"));
    // The buffer rewrite fails on a short read as well and doesn't hand back a partial text.
    EXPECT_FALSE(
        rewriteToBuffer(t.index->frozenView(), shortSource, options('\t'), identityTransform()));
    // A folder that cannot take the file.
    EXPECT_FALSE(rewriteToNewFile(t.index->frozenView(), t.source, options('\t'),
                                  identityTransform(), dir.path() / "missing", "x.csv"));
}

TEST(RewritesTest, StatusTextsGroupRowCountsAndNameMalformedRows) {
    // The three dropped rows are not mentioned. The final flag says whether the change can be
    // undone, and with it the end of the sentence changes.
    EXPECT_EQ(inPlaceRewriteSummary("Quote All Cells", {1234567, 0, 3}, true),
              "Quote All Cells: 1,234,567 rows \u2014 Ctrl+Z restores exact text");
    // The row count is grouped by thousands, the malformed count is not.
    EXPECT_EQ(inPlaceRewriteSummary("Convert to Tab", {10, 1234, 0}, false),
              "Convert to Tab: 10 rows \u00b7 1234 malformed left unchanged \u2014 too large to "
              "undo on this computer");
    // A streamed rewrite goes to a new document, so there is no word on undo, and malformed rows
    // are said to be copied instead of left unchanged.
    EXPECT_EQ(streamedRewriteSummary("Convert to Tab", {2000, 2, 0}),
              "Convert to Tab: 2,000 rows \u2192 new document \u00b7 2 malformed copied as-is");
    EXPECT_EQ(rewriteProgress("Convert to Tab", true), "Convert to Tab (streaming)\u2026");
    EXPECT_EQ(rewriteProgress("Quote All Cells", false), "Quote All Cells\u2026");
    // Column index 2 is shown as column 3. The dropped row goes unmentioned here too.
    EXPECT_EQ(extractSummary(2, {5000, 0, 1}), "Extracted column 3 (5,000 rows)");
    EXPECT_EQ(extractSummary(0, {4, 2, 0}),
              "Extracted column 1 (4 rows) \u00b7 2 malformed rows copied as-is");
    EXPECT_EQ(extractLabel(2), "column 3");
    EXPECT_EQ(normalizeInformative(5),
              "Pads short rows with empty cells so every row has 5 columns. Rows with quoting "
              "problems are left byte-for-byte untouched. Quoting elsewhere normalizes to RFC "
              "4180.");
}

TEST(RewritesTest, DelimiterChoicesByTagAndCustomEntry) {
    // A tag is the character code of its delimiter, as 44 is the comma. A tag of 0 stands for none
    // of them and gives no delimiter.
    EXPECT_EQ(delimiterForTag(44), csv::CSVDelimiter::comma());
    EXPECT_EQ(delimiterForTag(59), csv::CSVDelimiter::semicolon());
    EXPECT_EQ(delimiterForTag(9), csv::CSVDelimiter::tab());
    EXPECT_EQ(delimiterForTag(124), csv::CSVDelimiter::pipe());
    EXPECT_EQ(delimiterForTag(0), std::nullopt);
    EXPECT_EQ(convertTitle(csv::CSVDelimiter::tab()), "Convert to Tab");
    EXPECT_EQ(alreadyDelimitedMessage(csv::CSVDelimiter::comma()), "Already Comma-delimited");

    struct Case {
        std::string entry;
        std::optional<uint8_t> byte;
    };
    // An entry must be one ASCII byte. An accented letter is one character but two bytes in UTF-8,
    // and 0xff is one byte outside ASCII. The quote, CR and LF are refused because they already
    // have a meaning of their own in the text.
    const Case cases[] = {
        {"#", '#'}, {"\t", '\t'}, {" ", ' '},     {"", std::nullopt}, {"ab", {}},   {"\"", {}},
        {"\n", {}}, {"\r", {}},   {"\u00e9", {}}, {"\u00a7", {}},     {"\xff", {}},
    };
    for (const auto& c : cases) {
        const auto d = customDelimiter(c.entry);
        // The delimiter is reduced to its byte, so a refused entry and an expected empty value
        // compare equal.
        EXPECT_EQ(d ? std::optional(d->byte) : std::nullopt, c.byte) << c.entry;
    }
    EXPECT_EQ(customDelimiter("#")->name, "Custom (#)");
}

TEST(RewritesTest, TransposeLimitsAndMalformedRows) {
    auto stats = [](int64_t columns, int64_t rows, int64_t malformed) {
        csv::CSVStructureStats s;
        s.expectedColumns = columns;
        s.rowCount = rows;
        s.malformedRowCount = malformed;
        return s;
    };
    // 250 columns by 400 rows is exactly 100,000 cells and is refused; one row less makes 99,750
    // and passes.
    EXPECT_EQ(transposeRefusal(stats(250, 400, 0)),
              "Transpose unavailable \u2014 file exceeds 100,000 cells");
    EXPECT_EQ(transposeRefusal(stats(250, 399, 0)), std::nullopt);
    // A single malformed row is enough to refuse, however small the table.
    EXPECT_EQ(transposeRefusal(stats(3, 10, 1)),
              "Transpose requires clean structure \u2014 1 malformed rows");
    EXPECT_EQ(transposedMessage(1234, 5, true), "Transposed 1,234 \u00d7 5 \u2014 Ctrl+Z restores");
    EXPECT_EQ(transposedMessage(2, 3, false),
              "Transposed 2 \u00d7 3 \u2014 too large to undo on this computer");
}

TEST(RewritesTest, TransposeSwapsRowsAndColumnsAndQuotesByNeed) {
    // The last row has no break; a field holds the delimiter, one a quote,
    // one a line break, one was quoted without need.
    Table t("a,\"b,1\",c\n\"x\"\"y\",\"plain\",\"l\nm\"\nd,e,f");
    const auto result = transposedTable(t.index->frozenView(), t.source, ',', LineEnding::crlf);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rows, 3);
    EXPECT_EQ(result->columns, 3);
    // Each output row is one source column: the first takes "a", the quoted x and y, and "d". Row
    // ends follow the requested CR LF, while the LF inside a cell is data and stays as it is. The
    // last row is terminated although the source's last row was not.
    EXPECT_EQ(result->text, "a,\"x\"\"y\",d\r\n\"b,1\",plain,e\r\nc,\"l\nm\",f\r\n");

    // Twice restores every cell.
    Table once(std::string(result->text), csv::CSVDelimiter::comma());
    const auto twice = transposedTable(once.index->frozenView(), once.source, ',', LineEnding::lf);
    ASSERT_TRUE(twice);
    // The cells return, but not the exact bytes: "plain" stays without its needless quotes and the
    // last row now ends in a break.
    EXPECT_EQ(twice->text, "a,\"b,1\",c\n\"x\"\"y\",plain,\"l\nm\"\nd,e,f\n");
}

}  // namespace
}  // namespace tavrin::csvcommands
