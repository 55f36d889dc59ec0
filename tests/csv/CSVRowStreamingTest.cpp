#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
