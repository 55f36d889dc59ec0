// The line index across the 32-bit boundaries: counts, starts, ends and
// lookups of 2^31 ± 1 and 2^32 (+ 1) lines, over a sparse text of two-byte
// lines whose starts a synthetic storage computes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "StorageTestSupport.h"
#include "support/SyntheticLineIndex.h"

namespace tavrin::storage {
namespace {

using testing::tableOver;

constexpr int64_t kTwo31 = int64_t{1} << 31;
constexpr int64_t kTwo32 = int64_t{1} << 32;

std::shared_ptr<PieceTable> sparseTable(const test::TempDir& dir, int64_t lines) {
    const auto path = dir / ("lines-" + std::to_string(lines) + ".txt");
    EXPECT_TRUE(test::writeSparseLines(path, lines));
    auto mapped = MMapWrapper::open(path);
    EXPECT_TRUE(mapped.has_value());
    auto original = std::make_shared<OriginalBuffer>(*mapped, DetectedEncoding::utf8);
    return std::make_shared<PieceTable>(original, std::make_shared<AppendBuffer>());
}

TEST(LineIndexBillionsTest, CountsStartsAndLookupsPastThe32BitBoundaries) {
    test::TempDir dir;
    for (const int64_t n : {kTwo31 - 1, kTwo31, kTwo31 + 1, kTwo32, kTwo32 + 1}) {
        SCOPED_TRACE(n);
        auto table = sparseTable(dir, n);
        const auto length = static_cast<uint64_t>(n) * 2;
        ASSERT_EQ(table->totalLength(), length);
        std::shared_ptr<SyntheticLineOffsets> storage;
        auto index = test::syntheticLineIndex(table, n, &storage);
        const auto s = index->snapshot();
        EXPECT_TRUE(s.isComplete);
        EXPECT_EQ(s.lineCount(), n);
        EXPECT_EQ(s.estimatedLineCount, n);
        EXPECT_EQ(s.bytesScanned(), length);
        EXPECT_EQ(s.bufferLength(), length);

        // The last lines' starts and ends, none past them.
        EXPECT_EQ(s.lineStart(n - 1), length - 2);
        EXPECT_EQ(s.lineEnd(n - 1), length);
        EXPECT_EQ(s.lineEnd(n - 2), length - 2);
        EXPECT_FALSE(s.lineStart(n).has_value());
        EXPECT_FALSE(s.lineEnd(n).has_value());
        EXPECT_EQ(s.lineStarts({n - 3, n}),
                  (std::vector<uint64_t>{length - 6, length - 4, length - 2}));
        EXPECT_FALSE(s.lineStarts({n - 1, n + 1}).has_value());

        // The line of an offset (two bytes a line), at both ends and about
        // the boundaries; the last line holds every offset past the end.
        const uint64_t offsets[] = {0,
                                    1,
                                    2,
                                    uint64_t{1} << 31,
                                    (uint64_t{1} << 32) - 1,
                                    (uint64_t{1} << 32) + 1,
                                    length - 3,
                                    length - 2,
                                    length - 1,
                                    length,
                                    UINT64_MAX};
        std::vector<int64_t> expected;
        for (const uint64_t offset : offsets) {
            expected.push_back(std::min<int64_t>(static_cast<int64_t>(offset / 2), n - 1));
            EXPECT_EQ(s.line(offset), expected.back()) << offset;
        }
        EXPECT_EQ(s.lines(offsets), expected);

        // A lookup reads entries near its answer: the caret's line at the
        // start of a text of billions of lines reads none from the far end.
        storage->resetReads();
        EXPECT_EQ(s.line(3), 1);
        EXPECT_LT(storage->highestRead(), 64);

        // A line added after the last one, and a shift of the last line.
        IndexDelta added;
        added.baseLine = n - 1;
        added.baseByteStart = length;
        added.lineCountChange = 1;
        added.byteOffsetDelta = 2;
        added.insertedLineBaseStarts = {length};
        int64_t change = 0;
        const auto grown = index->applyDirect(added, &change);
        EXPECT_EQ(change, 1);
        EXPECT_EQ(grown.lineCount(), n + 1);
        EXPECT_EQ(grown.lineStart(n), length);
        EXPECT_EQ(grown.line(length + 1), n);
        index->record({n - 1, length - 2, 0, 0, 3, {}});
        const auto shifted = index->snapshot();
        EXPECT_EQ(shifted.lineCount(), n + 1);
        EXPECT_EQ(shifted.lineStart(n), length + 3);
        EXPECT_EQ(shifted.line(length + 3), n);
        index->foldPendingDeltas();
        const auto folded = index->snapshot();
        EXPECT_EQ(folded.lineCount(), n + 1);
        EXPECT_EQ(folded.lineStart(n - 1), length - 2);
        EXPECT_EQ(folded.lineStart(n), length + 3);
        EXPECT_EQ(folded.bufferLength(), length + 5);
    }
}

}  // namespace
}  // namespace tavrin::storage
