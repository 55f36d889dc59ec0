// Fixed-width lines to delimited cells: the width entry, the cut by
// characters, the preview and the written file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "csv/ByteSource.h"
#include "csvcommands/FixedWidth.h"
#include "support/TestSupport.h"

namespace tavrin::csvcommands {
namespace {

// Follows fixed-width text from the typed widths to a delimited file. The entry is parsed into
// widths, each line is cut into one piece more than there are widths, and the pieces are shown in
// a preview or written out as quoted cells. The file test gets its line starts from linesOf and
// its bytes from a memory source, writes into a temporary folder and reads the result back in
// binary mode, so that line endings compare byte for byte.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using Widths = std::optional<std::vector<int64_t>>;

TEST(FixedWidthTest, WidthsAreSeparatedByCommasAndSpacesOnly) {
    // One bad piece rejects the whole entry, while empty pieces between separators are passed
    // over. Zero, negative and fractional widths are refused, and so is the twenty-digit number,
    // which doesn't fit into 64 bits. A single plus sign is accepted.
    const std::pair<const char*, Widths> cases[] = {
        {"10, 8, 12", std::vector<int64_t>{10, 8, 12}},
        {"10 8 12", std::vector<int64_t>{10, 8, 12}},
        {"10,,8, ,12", std::vector<int64_t>{10, 8, 12}},
        {"+3", std::vector<int64_t>{3}},
        {"", std::nullopt},
        {" , ", std::nullopt},
        {"10, 0", std::nullopt},
        {"-2", std::nullopt},
        {"10, 8, x", std::nullopt},
        {"10\t8", std::nullopt},
        {"++3", std::nullopt},
        {"3.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, widths] : cases) EXPECT_EQ(parseFixedWidths(text), widths) << text;
}

TEST(FixedWidthTest, LinesAreCutByCharactersIntoWidthsPlusOnePieces) {
    using Pieces = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string line;
        std::vector<int64_t> widths;
        bool trim;
        Pieces expected;
    };
    // In the trim case the first five characters give "ab", the next three give "cd", and the rest
    // is a lone tab, which trims to an empty piece. Widths count what a reader sees as one
    // character, so a letter and its combining mark use up one place though they are two code
    // points.
    const Case cases[] = {
        {"rest is the last piece", "abcdefgh", {3, 2}, false, {"abc", "de", "fgh"}},
        {"a short line leaves empty pieces", "ab", {3, 2}, false, {"ab", "", ""}},
        {"trim removes padding", " ab  cd \t", {5, 3}, true, {"ab", "cd", ""}},
        {"without trim padding stays", " ab  cd ", {5, 3}, false, {" ab  ", "cd ", ""}},
        {"a combining mark belongs to its letter",
         "e\u0301xyz",
         {1, 2},
         false,
         {"e\u0301", "xy", "z"}},
        {"an emoji with a modifier is one character",
         "\U0001F44D\U0001F3FDab",
         {1, 1},
         false,
         {"\U0001F44D\U0001F3FD", "a", "b"}},
        {"no-break and ideographic spaces are trimmed", "\u00a0a\u3000|b", {3}, true, {"a", "|b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitFixedWidth(c.line, c.widths, c.trim), c.expected) << c.what;
}

TEST(FixedWidthTest, PreviewTrimsCellsAndFallsBackToTheRawSample) {
    const std::string sample = "  id name      city";
    EXPECT_EQ(fixedWidthPreview(sample, "4, 10"), "First line: id \u2502 name \u2502 city");
    EXPECT_EQ(fixedWidthPreview(sample, "10, 8, x"), "First line:   id name      city");
    EXPECT_EQ(fixedWidthPreview("", "3"), "");
    const std::string longLine(100, 'z');
    EXPECT_EQ(fixedWidthPreview(longLine, ""), "First line: " + std::string(48, 'z'));
    // The cell "z", the three-character separator and 56 more characters come to 60. The raw
    // fallback above stops at 48 instead.
    EXPECT_EQ(fixedWidthPreview(longLine, "1"), "First line: z \u2502 " + std::string(56, 'z'));
    EXPECT_EQ(fixedWidthSample({'a', 'b', '\r', '\n'}), "ab");
    // A byte that isn't valid UTF-8 becomes the replacement character, so the sample can still be
    // shown as text.
    EXPECT_EQ(fixedWidthSample({'a', 0xff, '\n', '\n'}), "a\uFFFD");
    EXPECT_EQ(fixedWidthDelimiter(1), '\t');
    EXPECT_EQ(fixedWidthDelimiter(7), ';');
    EXPECT_EQ(fixedWidthDelimiter(-1), ',');
    EXPECT_EQ(fixedWidthSummary(2), "Fixed-width \u2192 3 columns \u2192 new document");
}

// The lines of a text, as the document's line index gives them.
FixedWidthLines linesOf(const std::string& text) {
    // The returned lookup outlives this function, so it shares ownership of the starts.
    auto starts = std::make_shared<std::vector<uint64_t>>();
    starts->push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
        // The CR of a CR LF pair adds no start; its LF does. A break at the very end of the text
        // opens no further line.
        const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if ((text[i] == '\n' || (text[i] == '\r' && !crlf)) && i + 1 < text.size())
            starts->push_back(i + 1);
    }
    return {static_cast<int64_t>(starts->size()), [starts](int64_t n) -> std::optional<uint64_t> {
                if (n < 0 || n >= static_cast<int64_t>(starts->size())) return std::nullopt;
                return (*starts)[static_cast<size_t>(n)];
            }};
}

TEST(FixedWidthTest, TheFileHoldsQuotedCellsAndTheDocumentsLineEnding) {
    test::TempDir dir;
    const std::string text = "ab,cd\"e  f\r\nxy     zz\r\nlast";
    const csv::MemoryByteSource source(text);
    FixedWidthOptions options;
    options.widths = {3, 4};
    options.lineEnding = storage::LineEnding::crlf;
    const auto written =
        streamFixedWidth(linesOf(text), source, options, dir.path(), "t (columns) s.csv");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->filename(), "t (columns) s.csv");
    // The last line gets a line ending although the source has none, and its empty third cell
    // still gets its delimiter.
    EXPECT_EQ(fileText(*written), "\"ab,\",\"cd\"\"e\",f\r\nxy,,zz\r\nlas,t,\r\n");

    options.delimiter = '\t';
    options.trim = false;
    options.lineEnding = storage::LineEnding::lf;
    const auto tabs = streamFixedWidth(linesOf(text), source, options, dir.path(), "t.csv");
    ASSERT_TRUE(tabs);
    // With a tab as delimiter the comma in the first cell needs no quotes, but the quote in the
    // second still does.
    EXPECT_EQ(fileText(*tabs), "ab,\t\"cd\"\"e\"\t  f\nxy \t    \tzz\nlas\tt\t\n");

    // A folder that cannot take the file.
    EXPECT_FALSE(streamFixedWidth(linesOf(text), source, options, dir.path() / "missing", "x.csv"));
    // A snapshot that reads short: the partial file is removed.
    struct Short final : storage::SnapshotReader {
        // The text is 27 bytes long, so all its line starts lie within the claimed 30 and the
        // failure comes from the read.
        uint64_t totalLength() const override { return 30; }
        size_t read(uint64_t, std::span<uint8_t>) const override { return 0; }
        using SnapshotReader::read;
    } shortSource;
    EXPECT_FALSE(streamFixedWidth(linesOf(text), shortSource, options, dir.path(), "gone.csv"));
    EXPECT_FALSE(fs::exists(dir.path() / "gone.csv"));
}

}  // namespace
}  // namespace tavrin::csvcommands
