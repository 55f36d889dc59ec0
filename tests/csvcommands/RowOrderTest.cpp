// Row order into a buffer and into a new file, over a frozen index view.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/RowOrder.h"
#include "support/TestSupport.h"

namespace tavrin::csvcommands {
namespace {

using storage::LineEnding;

// The tests turn a string into a scanned index, take its frozen view and pass that view with a
// byte source to the order functions. The view says where each row's bytes lie and the source
// supplies them, so the two must describe the same text. One function returns the reordered bytes
// and the other writes them to a file in a folder; both report failure through an empty result
// when the source cannot deliver a row. The temporary folders let the tests check what is left on
// disk.
struct OrderTable {
    explicit OrderTable(std::string doc)
        : source(doc), index(std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma())) {
        index->setTotalBytes(source.totalLength());
        index->scan(source, {});
    }
    // The index is scanned from this source, and the tests hand the same object to the order
    // functions so that the ranges fit its bytes.
    csv::MemoryByteSource source;
    std::shared_ptr<csv::CSVRecordIndex> index;
};

std::string text(const std::optional<std::vector<uint8_t>>& bytes) {
    // A missing result becomes a visible text, so a failed build shows up as a mismatch and is not
    // dereferenced.
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

std::string orderedText(const fs::path& path) {
    // Binary mode keeps the line breaks as written on platforms that translate them in text mode.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RowOrderTest, RowsKeepTheirBreaksAndALastRowWithoutOneGainsTheDocuments) {
    struct Case {
        const char* what;
        std::string doc;
        std::vector<int64_t> order;
        LineEnding ending;
        std::string expected;
    };
    // The ending argument matters just for a row that has no break of its own. In "h\nb\na" with
    // order 0, 2, 1 the row a gains a newline, while in the mixed case each row keeps the CR, LF
    // or CRLF it came with, although the argument is LF.
    const Case cases[] = {
        {"unterminated last row moves up", "h\nb\na", {0, 2, 1}, LineEnding::lf, "h\na\nb\n"},
        {"crlf stays crlf", "h\r\nb\r\na\r\n", {0, 2, 1}, LineEnding::crlf, "h\r\na\r\nb\r\n"},
        {"crlf last row gains crlf", "b\r\na", {1, 0}, LineEnding::crlf, "a\r\nb\r\n"},
        {"mixed breaks kept per row", "b\r\na\nc\r", {2, 1, 0}, LineEnding::lf, "c\ra\nb\r\n"},
        {"quoted break travels with its row",
         "\"x\ny\"\nb\n",
         {1, 0},
         LineEnding::lf,
         "b\n\"x\ny\"\n"},
        {"omitted rows removed, out of range skipped",
         "a\nb\nc\n",
         {2, -1, 9, 0},
         LineEnding::lf,
         "c\na\n"},
        {"repeated rows written twice", "a\nb\n", {1, 1}, LineEnding::lf, "b\nb\n"},
        {"empty order empties the document", "a\nb\n", {}, LineEnding::lf, ""},
    };
    for (const auto& c : cases) {
        OrderTable t(c.doc);
        EXPECT_EQ(text(buildRowOrderText(c.order, *t.index->frozenView(), t.source, c.ending)),
                  c.expected)
            << c.what;
    }
}

TEST(RowOrderTest, FrozenViewKeepsTheRowsOfItsMomentWhileTheLiveIndexIsPatched) {
    // The rows cover bytes 0 to 2, 2 to 5 and 5 to 7.
    OrderTable t("h\nbb\nc\n");
    const auto frozen = t.index->frozenView();
    t.index->shiftRows(0, 5);  // an edit in row 0 moves every later row
    t.index->removeRows({2});
    EXPECT_EQ(frozen->rowCount(), 3);
    // In the live index row 1 has moved on by 5 bytes, to 7 to 10. The frozen view must keep 2 to
    // 5, since the source still holds the old text.
    EXPECT_EQ(frozen->byteRange(1), (csv::ByteRange{2, 5}));
    EXPECT_EQ(frozen->expectedColumns(), t.index->frozenView()->expectedColumns());
    EXPECT_TRUE(frozen->isComplete());
    EXPECT_EQ(text(buildRowOrderText({2, 1, 0}, *frozen, t.source, LineEnding::lf)), "c\nbb\nh\n");
}

TEST(RowOrderTest, StreamWritesANewFileAndNeverReplacesOne) {
    test::TempDir dir;
    OrderTable t("h\nb\na");
    const auto first = streamRowOrder({0, 2, 1}, *t.index->frozenView(), t.source, LineEnding::lf,
                                      dir.path(), "data (sort) s.csv");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->filename(), "data (sort) s.csv");
    EXPECT_EQ(orderedText(*first), "h\na\nb\n");
    // The second call asks for the same name with a different order, so an overwrite would show in
    // the first file's text.
    const auto second = streamRowOrder({1}, *t.index->frozenView(), t.source, LineEnding::lf,
                                       dir.path(), "data (sort) s.csv");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(orderedText(*first), "h\na\nb\n");
}

// A snapshot whose file shrank: reads past `limit` come back short.
class ShrunkSource final : public storage::SnapshotReader {
public:
    ShrunkSource(std::string bytes, uint64_t limit) : bytes_(std::move(bytes)), limit_(limit) {}
    // The full size is still reported, so the loss can be noticed only from a short read.
    uint64_t totalLength() const override { return bytes_.size(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        // This test also keeps the unsigned subtraction below from wrapping round for an offset
        // past the limit.
        if (offset >= limit_) return 0;
        // A read that crosses the limit gets the part before it: with limit 3, two bytes asked for
        // at offset 2 return one.
        const size_t n = std::min<size_t>(out.size(), limit_ - offset);
        std::copy_n(bytes_.data() + offset, n, out.data());
        return n;
    }
    using SnapshotReader::read;

private:
    std::string bytes_;
    uint64_t limit_;
};

TEST(RowOrderTest, AFailedStreamRemovesItsPartialFile) {
    test::TempDir dir;
    OrderTable t("h\nb\na\n");
    // Row 0 ends at byte 2 and can be read in full. Row 1 covers bytes 2 to 4 and is cut by the
    // limit at 3, so the failure comes after a row that succeeded.
    ShrunkSource shrunk("h\nb\na\n", 3);
    const auto result = streamRowOrder({0, 1, 2}, *t.index->frozenView(), shrunk, LineEnding::lf,
                                       dir.path(), "data (sort) s.csv");
    EXPECT_FALSE(result);
    // The whole folder is checked, so a leftover under some temporary name would fail the test
    // too.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(buildRowOrderText({0, 1, 2}, *t.index->frozenView(), shrunk, LineEnding::lf));
    // A folder that cannot take the file.
    EXPECT_FALSE(streamRowOrder({0}, *t.index->frozenView(), t.source, LineEnding::lf,
                                dir.path() / "missing", "x.csv"));
}

}  // namespace
}  // namespace tavrin::csvcommands
