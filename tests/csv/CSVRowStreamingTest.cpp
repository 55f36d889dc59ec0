#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"
#include "support/TestSupport.h"

using namespace tavrin;
using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using csv::test::Table;
using storage::LineEnding;

namespace {
std::string streamed(const Table& t, const std::vector<int64_t>& order, LineEnding ending) {
    std::vector<uint8_t> out;
    writeRows(order, *t.index, t.source, ending, out);
    return std::string(out.begin(), out.end());
}
}  // namespace

TEST(CSVRowStreaming, CopiesRecordsVerbatimInTheGivenOrder) {
    Table t("h,v\r\n\"a\nb\",1\nlast,2");
    EXPECT_EQ(streamed(t, {2, 1, 0}, LineEnding::lf), "last,2\n\"a\nb\",1\nh,v\r\n");
    EXPECT_EQ(streamed(t, {2, 0}, LineEnding::crlf), "last,2\r\nh,v\r\n");
    EXPECT_EQ(streamed(t, {-1, 0, 9, 2}, LineEnding::cr), "h,v\r\nlast,2\r");
    EXPECT_EQ(streamed(t, {}, LineEnding::lf), "");
    EXPECT_EQ(streamed(t, {0, 0}, LineEnding::lf), "h,v\r\nh,v\r\n");
    std::vector<uint8_t> existing = {'x'};
    writeRows({1}, *t.index, t.source, LineEnding::lf, existing);
    EXPECT_EQ(std::string(existing.begin(), existing.end()), "x\"a\nb\",1\n");
}

TEST(CSVRowStreaming, WritesLargeOutputsToFilesInChunks) {
    std::string doc;
    for (int r = 0; r < 200000; ++r) doc += "row" + std::to_string(r) + ",some padding text here\n";
    Table t(doc);
    std::vector<int64_t> order;
    for (int64_t r = 199999; r >= 0; --r) order.push_back(r);
    tavrin::test::TempDir dir;
    const auto path = dir / "out.csv";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    bool failed = false;
    writeRows(order, *t.index, t.source, LineEnding::lf, fd, failed);
    ::close(fd);
    EXPECT_FALSE(failed);
    const std::string written = tavrin::test::readFile(path);
    EXPECT_EQ(written.size(), doc.size());
    std::vector<uint8_t> inMemory;
    writeRows(order, *t.index, t.source, LineEnding::lf, inMemory);
    EXPECT_EQ(written, std::string(inMemory.begin(), inMemory.end()));
    EXPECT_EQ(written.substr(0, 11), "row199999,s");
}

TEST(CSVRowStreaming, WriteErrorSetsTheFlagAndStops) {
    std::string doc;
    while (doc.size() < 9u * 1024 * 1024) doc += "abcdefghijklmnopqrstuvwxyz,0123456789\n";
    Table t(doc);
    std::vector<int64_t> order;
    for (int64_t r = 0; r < t.index->rowCount(); ++r) order.push_back(r);
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    bool failed = false;
    writeRows(order, *t.index, t.source, LineEnding::lf, fd, failed);
    ::close(fd);
    EXPECT_TRUE(failed);
}

namespace {

// The rows of `order` one after the other, each with `ending` when it has no
// terminator of its own: what every way of laying them out must give.
std::string expectedRows(const std::string& doc, const CSVRecordIndex& index,
                         const std::vector<int64_t>& order, const std::string& ending) {
    std::string out;
    const auto table = index.copyRows(false);
    const auto rows = static_cast<int64_t>(table.rowStarts.size());
    for (const int64_t r : order) {
        if (r < 0 || r >= rows) continue;
        const uint64_t start = table.rowStarts[static_cast<size_t>(r)];
        const uint64_t end = r + 1 < rows ? table.rowStarts[static_cast<size_t>(r + 1)]
                                          : static_cast<uint64_t>(table.bytesScanned);
        if (end <= start) continue;
        out += doc.substr(start, end - start);
        if (out.back() != '\n' && out.back() != '\r') out += ending;
    }
    return out;
}

}  // namespace

TEST(CSVRowStreaming, EveryLayoutGivesTheRowsInOrder) {
    // Rows of many lengths, quoted line breaks, and a last row without a
    // terminator; slabs from one byte (a slab per row) to the default.
    std::string doc;
    for (int r = 0; r < 3000; ++r) {
        doc += std::to_string(r) + "," + std::string(static_cast<size_t>(r % 37), 'x');
        doc += r % 11 == 0 ? ",\"two\nlines\"\n" : "\n";
    }
    doc += "last,row";
    Table t(doc);
    const int64_t rows = t.index->rowCount();
    ASSERT_EQ(rows, 3001);
    std::vector<int64_t> reversed, sparse, shuffled;
    for (int64_t r = rows - 1; r >= 0; --r) reversed.push_back(r);
    for (int64_t r = 0; r < rows; r += 97) sparse.push_back(r);
    for (int64_t k = 0; k < rows; ++k) shuffled.push_back((k * 1237) % rows);
    // Repeats, unknown rows and the last row inside a dense order.
    shuffled.insert(shuffled.begin() + 100, {5, 5, -1, rows, rows - 1, 5});
    for (const auto* order : {&reversed, &sparse, &shuffled}) {
        for (const int64_t slab : {int64_t{1}, int64_t{64}, int64_t{4096}, kRowSlabBytes}) {
            for (const auto ending : {LineEnding::lf, LineEnding::crlf}) {
                std::vector<uint8_t> out;
                EXPECT_TRUE(writeRows(*order, *t.index, t.source, ending, out, slab));
                const std::string expected =
                    expectedRows(doc, *t.index, *order, ending == LineEnding::lf ? "\n" : "\r\n");
                EXPECT_EQ(std::string(out.begin(), out.end()), expected)
                    << order->size() << " rows, slabs of " << slab;
            }
        }
    }
    // The same bytes reach a file.
    tavrin::test::TempDir dir;
    const auto path = dir / "out.csv";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    bool failed = false;
    writeRows(shuffled, *t.index, t.source, LineEnding::lf, fd, failed, 4096);
    ::close(fd);
    EXPECT_FALSE(failed);
    EXPECT_EQ(tavrin::test::readFile(path), expectedRows(doc, *t.index, shuffled, "\n"));
}

TEST(CSVRowStreaming, ARowEndingInsideALineGetsTheLineEndingToo) {
    // An index whose first row ends before its line does (as after a patch):
    // the dense layout cannot know that in advance and gathers the rows.
    const std::string doc = "abcd\nef\n";
    MemoryByteSource source(doc);
    CSVRecordIndex index(CSVDelimiter::comma());
    CSVRecordIndex::Batch batch;
    batch.rowStarts = {0, 2, 5};
    batch.fieldCounts = {1, 1, 1};
    index.publish(batch, static_cast<int64_t>(doc.size()));
    std::vector<uint8_t> out;
    EXPECT_TRUE(writeRows({2, 0, 1}, index, source, LineEnding::lf, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "ef\nab\ncd\n");
}

TEST(CSVRowStreaming, ALastRowThatReadsOtherwiseThanForeseenIsGatheredAgain) {
    // The source answers its last byte with a line feed but reads the last
    // row without one (its file changed on disk between the two reads): the
    // layout foresaw no line ending for it and must not write one past the
    // room it made.
    class Changing final : public storage::SnapshotReader {
    public:
        explicit Changing(std::string bytes) : bytes_(std::move(bytes)) {}
        uint64_t totalLength() const override { return bytes_.size(); }
        size_t read(uint64_t offset, std::span<uint8_t> out) const override {
            if (offset >= bytes_.size()) return 0;
            const size_t n = std::min<size_t>(out.size(), bytes_.size() - offset);
            std::memcpy(out.data(), bytes_.data() + offset, n);
            return n;
        }
        using SnapshotReader::read;
        std::optional<uint8_t> byte(uint64_t offset) const override {
            if (offset + 1 == bytes_.size()) return uint8_t{'\n'};
            return SnapshotReader::byte(offset);
        }

    private:
        std::string bytes_;
    };
    Table t("b,2\na,1");
    const Changing source("b,2\na,1");
    std::vector<uint8_t> out;
    EXPECT_TRUE(writeRows({1, 0}, *t.index, source, LineEnding::lf, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "a,1\nb,2\n");
}
