/*
 * Checks rewriting a document record by record: fields are decoded, passed through a callback and
 * encoded with a chosen delimiter, line ending and quoting, while malformed records are copied
 * byte for byte. The outcome counts rewritten, copied and dropped records, in that order. The same
 * work goes into memory and into a file descriptor, and both must agree in bytes and counts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "csv/CSVTestTable.h"
#include "csv/CSVTransformer.h"
#include "support/TestSupport.h"

using namespace tavrin;
using namespace tavrin::csv;
using csv::test::Table;
using storage::LineEnding;
using Outcome = CSVTransformer::Outcome;

namespace {
// Hands the fields back unchanged, so any difference in the output comes from decoding and
// encoding alone.
const CSVTransformer::Transform identity = [](int64_t, std::vector<std::string>& f) {
    return std::optional<std::vector<std::string>>(f);
};

std::pair<std::string, Outcome> rewrite(const Table& t, CSVTransformer::Options options,
                                        const CSVTransformer::Transform& fn = identity) {
    std::vector<uint8_t> out;
    Outcome o = CSVTransformer::transform(*t.index, t.source, options, fn, out);
    return {std::string(out.begin(), out.end()), o};
}
}  // namespace

TEST(CSVTransformer, RewritesWellFormedRecordsAndCopiesMalformedOnes) {
    struct Case {
        std::string name, doc;
        CSVTransformer::Options options;
        std::string expected;
        Outcome outcome;
    };
    // A record is malformed when its field count differs from the other records' or when text
    // follows a closing quote; the fourth option admits the first kind only. Copied records keep
    // their own endings, so the CRLF after e survives a rewrite to line feeds. Rewriting drops
    // quotes that the new delimiter does not need, and the byte order mark is not part of the
    // first field, so "id" loses its quotes behind it.
    const std::vector<Case> cases = {
        {"last line without terminator", "a,b\nc,d", {}, "a,b\nc,d", {2, 0, 0}},
        {"malformed last record keeps its bytes", "a,b\nc,d\ne", {}, "a,b\nc,d\ne", {2, 1, 0}},
        {"count mismatch copied",
         "a,b\nc,d\n\"x\" ,y,z\r\n",
         {},
         "a,b\nc,d\n\"x\" ,y,z\r\n",
         {2, 1, 0}},
        {"count mismatch rewritten on request",
         "a,b\nc,d\nx,y,z\r\n",
         {',', LineEnding::lf, false, true},
         "a,b\nc,d\nx,y,z\n",
         {3, 0, 0}},
        {"anomalous copied even on request",
         "a,b\n\"c\"x,d\n",
         {',', LineEnding::lf, false, true},
         "a,b\n\"c\"x,d\n",
         {1, 1, 0}},
        {"tab output quotes tabs",
         "\"a\tb\",c\n",
         {'\t', LineEnding::lf},
         "\"a\tb\"\tc\n",
         {1, 0, 0}},
        {"force quotes",
         "a,,\"b\"\"\"\n",
         {',', LineEnding::lf, true},
         "\"a\",\"\",\"b\"\"\"\n",
         {1, 0, 0}},
        {"crlf to lf keeps malformed endings",
         "a,b\r\nc,d\r\ne\r\nf,g\r\n",
         {},
         "a,b\nc,d\ne\r\nf,g\n",
         {3, 1, 0}},
        {"delimiter conversion",
         "x,\"y;z\"\n1,2\n",
         {';', LineEnding::crlf},
         "x;\"y;z\"\r\n1;2\r\n",
         {2, 0, 0}},
        {"byte order mark kept",
         "\xEF\xBB\xBF\"id\",v\n1,2\n",
         {';', LineEnding::lf},
         "\xEF\xBB\xBFid;v\n1;2\n",
         {2, 0, 0}},
        {"empty document", "", {}, "", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        Table t(c.doc);
        auto [out, outcome] = rewrite(t, c.options);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST(CSVTransformer, TransformDropsAndReshapesRows) {
    Table t("a,b\nc,d\ne,f\n");
    auto [none, dropped] = rewrite(t, {}, [](int64_t, std::vector<std::string>&) {
        return std::optional<std::vector<std::string>>();
    });
    EXPECT_EQ(none, "");
    EXPECT_EQ(dropped, (Outcome{0, 0, 3}));
    auto [swapped, o] = rewrite(t, {}, [](int64_t row, std::vector<std::string>& f) {
        // An empty field list still writes a line and counts as rewritten, unlike an empty
        // optional, which drops the row.
        if (row == 1) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
        return std::optional<std::vector<std::string>>(std::vector<std::string>{f[1], f[0]});
    });
    EXPECT_EQ(swapped, "b,a\n\nf,e\n");
    EXPECT_EQ(o, (Outcome{3, 0, 0}));
}

TEST(CSVTransformer, ChunkedOutputEqualsSinglePiece) {
    std::string doc;
    std::string expected;
    // The output comes to about 9.5 MB. With a bar as the delimiter, the comma in the text no
    // longer needs quotes.
    for (int r = 0; r < 400000; ++r) {
        doc += std::to_string(r) + ",\"text, with comma\"\n";
        expected += std::to_string(r) + "|text, with comma\n";
    }
    Table t(doc);
    auto [out, outcome] = rewrite(t, {'|', LineEnding::lf});
    EXPECT_EQ(outcome.transformedRows, 400000);
    EXPECT_EQ(out, expected);
    tavrin::test::TempDir dir;
    const auto path = dir / "rewrite.csv";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    auto streamed =
        CSVTransformer::transformStreaming(*t.index, t.source, {'|', LineEnding::lf}, identity, fd);
    ::close(fd);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed, outcome);
    EXPECT_EQ(tavrin::test::readFile(path), expected);
}

TEST(CSVTransformer, StreamingStopsAtTheFirstWriteError) {
    Table t("a,b\nc,d\n");
    // Opening /dev/full works, but writing to it fails with ENOSPC, which must come back as the
    // error number in place of an outcome.
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    auto result = CSVTransformer::transformStreaming(*t.index, t.source, {}, identity, fd);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errorNumber, ENOSPC);
}
