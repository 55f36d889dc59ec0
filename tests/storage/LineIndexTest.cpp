#include "storage/InMemoryLineIndex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "storage/InMemoryLineOffsets.h"
#include "storage/ScratchDirectory.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::tableOver;

// Line starts of a text, computed the plain way.
std::vector<uint64_t> expectedStarts(const std::string& text, char terminator = '\n') {
    std::vector<uint64_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == terminator && i + 1 < text.size()) starts.push_back(i + 1);
    }
    return starts;
}

// A text whose line starts are exactly `starts` (first 0), `length` bytes.
std::string textWithStarts(const std::vector<uint64_t>& starts, size_t length) {
    std::string text(length, 'x');
    for (uint64_t s : starts) {
        if (s > 0) text[s - 1] = '\n';
    }
    return text;
}

std::vector<uint64_t> allStarts(const LineIndexSnapshot& s) {
    std::vector<uint64_t> out;
    for (int64_t i = 0; i < s.lineCount(); ++i) out.push_back(s.lineStart(i).value_or(UINT64_MAX));
    return out;
}

class LineIndexTest : public test::ManualLoopTest {
protected:
    std::shared_ptr<InMemoryLineIndex> build(const std::string& text,
                                             const std::string& name = "doc.txt") {
        table_ = tableOver(dir, text, std::nullopt, name);
        auto index = InMemoryLineIndex::make(table_);
        buildToEnd(*index);
        return index;
    }
    void buildToEnd(InMemoryLineIndex& index) {
        published.clear();
        index.startBuild([this](const LineIndexSnapshot& s) { published.push_back(s); });
        ASSERT_TRUE(
            loop().runUntil([&] { return !published.empty() && published.back().isComplete; }));
    }
    test::TempDir dir;
    std::shared_ptr<PieceTable> table_;
    std::vector<LineIndexSnapshot> published;
};

struct StartsCase {
    const char* name;
    std::string text;
    std::vector<uint64_t> starts;
    uint64_t lastLineEnd;
};

TEST_F(LineIndexTest, LineStartsForEachLineEnding) {
    const StartsCase cases[] = {
        {"empty", "", {0}, 0},
        {"lf", "a\nb\n", {0, 2}, 4},
        {"lf without final terminator", "a\nbc", {0, 2}, 4},
        {"crlf", "a\r\nb", {0, 3}, 4},
        {"cr", "a\rb", {0, 2}, 3},
        {"lone cr in lf file", "x\na\rb", {0, 2}, 5},
        {"bom",
         "\xEF\xBB\xBF"
         "a\nb",
         {0, 2},
         3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = build(c.text, "case" + std::to_string(n++));
        auto s = index->snapshot();
        EXPECT_TRUE(s.isComplete);
        EXPECT_EQ(allStarts(s), c.starts);
        EXPECT_EQ(s.lineEnd(s.lineCount() - 1), c.lastLineEnd);
        EXPECT_FALSE(s.lineStart(s.lineCount()).has_value());
        EXPECT_FALSE(s.lineEnd(s.lineCount()).has_value());
        EXPECT_FALSE(s.lineStart(-1).has_value());
        EXPECT_EQ(s.lineStarts({0, s.lineCount()}), c.starts);
    }
}

TEST_F(LineIndexTest, FirstStepPublishesTenThousandLinesThenTheBackgroundCompletes) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += "x\n";
    table_ = tableOver(dir, text);
    auto index = InMemoryLineIndex::make(table_);
    index->startBuild([this](const LineIndexSnapshot& s) { published.push_back(s); });
    // The first step ran on this thread before startBuild returned.
    auto first = index->snapshot();
    ASSERT_TRUE(loop().runUntil([&] { return !published.empty() && published.back().isComplete; }));
    const auto& p0 = published.front();
    EXPECT_EQ(p0.baseCount, 10'001);
    EXPECT_FALSE(p0.isComplete);
    EXPECT_EQ(p0.baseBytesScanned, 20'000u);
    EXPECT_EQ(p0.estimatedLineCount, 30'003);  // ceil(60,000 / (20,000 / 10,001))
    EXPECT_GE(first.baseCount, 10'001);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].lineCount(), 30'000);
    EXPECT_EQ(published[1].lineEnd(29'999), 60'000u);
    EXPECT_EQ(index->chunksProcessed(), 2);
}

// A build whose background part is handed to the caller does its first step
// and waits: an index over the same text built at the same time completes
// while it still holds the first step only. Started (twice: once counts), it
// completes as usual.
TEST_F(LineIndexTest, HandedOverBackgroundPartWaitsUntilStarted) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += "x\n";
    table_ = tableOver(dir, text);
    auto held = InMemoryLineIndex::make(table_);
    std::function<void()> rest;
    held->startBuild([this](const LineIndexSnapshot& s) { published.push_back(s); },
                     [&](std::function<void()> start) { rest = std::move(start); });
    ASSERT_TRUE(rest);

    auto pacer = InMemoryLineIndex::make(tableOver(dir, text, std::nullopt, "pacer.txt"));
    bool pacerComplete = false;
    pacer->startBuild([&](const LineIndexSnapshot& s) { pacerComplete |= s.isComplete; });
    ASSERT_TRUE(loop().runUntil([&] { return pacerComplete; }));
    loop().runPending();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(held->snapshot().isComplete);
    EXPECT_EQ(held->snapshot().baseCount, 10'001);

    rest();
    rest();
    ASSERT_TRUE(loop().runUntil([&] { return published.back().isComplete; }));
    loop().runPending();
    EXPECT_EQ(published.back().lineCount(), 30'000);
    EXPECT_EQ(std::ranges::count_if(published, [](const auto& s) { return s.isComplete; }), 1);
}

// Background steps scan chunks side by side and stop at their line limit,
// keeping what they found ahead for the next step: every start must still
// come out once, in order, across chunk and step boundaries.
TEST_F(LineIndexTest, BackgroundStepsFindEveryStartAcrossChunksAndSteps) {
    std::string text;
    for (int i = 0; text.size() < 5'500'000; ++i) {
        text.append(1 + (static_cast<size_t>(i) * 7919) % 37, static_cast<char>('a' + i % 26));
        text += '\n';
    }
    text += "tail without terminator";
    auto index = build(text);
    auto s = index->snapshot();
    auto expected = expectedStarts(text);
    ASSERT_EQ(s.lineCount(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(*s.lineStarts({0, s.lineCount()}), expected);
    EXPECT_EQ(s.lineEnd(s.lineCount() - 1), text.size());
    EXPECT_GT(published.size(), 3u) << "steps of at most 100,000 lines";
    for (size_t i = 1; i < published.size(); ++i) {
        EXPECT_LE(published[i].baseCount - published[i - 1].baseCount, 100'000);
    }
}

// The file loses its tail after it was mapped: the build stops where the
// bytes end, incomplete, with the lines found so far, and says why.
TEST_F(LineIndexTest, BuildStopsWhereATruncatedFileEnds) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    table_ = tableOver(dir, text);
    ASSERT_EQ(::truncate((dir / "file.txt").c_str(), 1'500'050), 0);
    auto index = InMemoryLineIndex::make(table_);
    index->startBuild([this](const LineIndexSnapshot& s) { published.push_back(s); });
    ASSERT_TRUE(
        loop().runUntil([&] { return !published.empty() && published.back().buildFailure; }));
    auto s = index->snapshot();
    EXPECT_FALSE(s.isComplete);
    EXPECT_EQ(s.buildFailure,
              "the file was truncated on disk to 1500050 of 3000000 bytes while "
              "its lines were indexed");
    EXPECT_EQ(s.baseBytesScanned, 1'500'050u);
    EXPECT_EQ(s.lineCount(), 15'001);
    EXPECT_EQ(s.lineStart(15'000), 1'500'000u);
    EXPECT_FALSE(s.lineEnd(15'000).has_value()) << "the last line stays open";
}

// The file is truncated while the build runs (here when the first step has
// published and the scratch file grows for the rest): the build must end
// in a reported outcome instead of leaving its waiters waiting, and the
// owner hears of the stop once.
TEST_F(LineIndexTest, TruncationDuringTheBuildEndsItWithAReason) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    table_ = tableOver(dir, text);
    const fs::path file = dir / "file.txt";
    auto disk = DiskBackedLineOffsets::create(dir / "truncated.bin",
                                              InMemoryLineIndex::kDiskTierInitialCapacity);
    ASSERT_TRUE(disk.has_value());
    auto index =
        InMemoryLineIndex::makeWithStorage(table_, *disk, InMemoryLineIndex::kTierDiskBacked);
    int stops = 0;
    index->setBuildStoppedHandler([&](const LineIndexSnapshot&) { ++stops; });
    auto truncated = std::make_shared<bool>(false);
    setDiskBackedLineOffsetsHooks(
        {.preallocate = [truncated, file](int fd, off_t at, off_t length) {
            if (!*truncated) *truncated = ::truncate(file.c_str(), 1'048'576) == 0;
            return ::posix_fallocate(fd, at, length) == 0 ? 0 : -1;
        }});
    test::LogCapture log;
    index->startBuild([this](const LineIndexSnapshot& s) { published.push_back(s); });
    ASSERT_TRUE(
        loop().runUntil([&] { return !published.empty() && published.back().buildFailure; }));
    clearDiskBackedLineOffsetsHooks();
    loop().runPending();
    ASSERT_TRUE(*truncated);
    const auto& last = published.back();
    EXPECT_FALSE(last.isComplete);
    EXPECT_EQ(last.buildFailure,
              "the file was truncated on disk to 1048576 of 3000000 bytes "
              "while its lines were indexed");
    EXPECT_EQ(last.baseBytesScanned, 1'048'576u);
    EXPECT_EQ(last.lineCount(), 10'486);  // 0, 100, …, 1,048,500
    EXPECT_EQ(last.lineStart(10'485), 1'048'500u);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(log.contains("line index stopped at byte 1048576"));
    EXPECT_EQ(index->snapshot().buildFailure, last.buildFailure);
}

// The scratch file starts small and is sized once from the density of the
// first step (with headroom), not from a guessed bytes-per-line figure. The
// last step lets go of the index before it reports completion, so a caller
// that releases the index then takes the scratch file with it.
TEST_F(LineIndexTest, ScratchFileIsSizedFromTheFirstStepAndGoesWithTheIndex) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    table_ = tableOver(dir, text);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto url = ScratchDirectory::uniqueURL(ScratchDirectory::kLineIndexSuffix);
        ASSERT_TRUE(url.has_value());
        auto disk =
            DiskBackedLineOffsets::create(*url, InMemoryLineIndex::kDiskTierInitialCapacity);
        ASSERT_TRUE(disk.has_value());
        std::weak_ptr<DiskBackedLineOffsets> storage = *disk;
        auto index =
            InMemoryLineIndex::makeWithStorage(table_, *disk, InMemoryLineIndex::kTierDiskBacked);
        disk->reset();
        buildToEnd(*index);
        EXPECT_EQ(published.back().lineCount(), 30'000);
        // 10,001 starts in the first 1,000,000 of 3,000,000 bytes, times 1.2.
        EXPECT_EQ(storage.lock()->capacity(), 36'004);
        EXPECT_EQ(fs::file_size(*url), 36'004u * 8);
        published.clear();
        EXPECT_EQ(index.use_count(), 1) << "a background step still holds the index";
        index.reset();
        EXPECT_FALSE(fs::exists(*url));
    }
}

// Sizing the scratch file (allocating its blocks, mapping it again) waits for
// the disk: the first step, run by an opening window, leaves it to the
// background part, which sizes it from the first step's density.
TEST_F(LineIndexTest, FirstStepLeavesSizingTheScratchFileToTheBackground) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    table_ = tableOver(dir, text);
    auto url = ScratchDirectory::uniqueURL(ScratchDirectory::kLineIndexSuffix);
    ASSERT_TRUE(url.has_value());
    auto disk = DiskBackedLineOffsets::create(*url, InMemoryLineIndex::kDiskTierInitialCapacity);
    ASSERT_TRUE(disk.has_value());
    auto storage = *disk;
    auto index =
        InMemoryLineIndex::makeWithStorage(table_, *disk, InMemoryLineIndex::kTierDiskBacked);
    disk->reset();
    std::function<void()> rest;
    index->startBuild([this](const LineIndexSnapshot& s) { published.push_back(s); },
                      [&](std::function<void()> start) { rest = std::move(start); });
    EXPECT_EQ(storage->capacity(), InMemoryLineIndex::kDiskTierInitialCapacity);
    ASSERT_TRUE(rest);
    rest();
    ASSERT_TRUE(loop().runUntil([&] { return !published.empty() && published.back().isComplete; }));
    EXPECT_EQ(published.back().lineCount(), 30'000);
    EXPECT_EQ(storage->capacity(), 36'004);
}

TEST_F(LineIndexTest, LineContainingAnOffset) {
    auto index = build("aaa\nbb\n\ncccc");
    auto s = index->snapshot();  // starts 0, 4, 7, 8
    const std::pair<uint64_t, int64_t> cases[] = {{0, 0}, {3, 0}, {4, 1},  {6, 1},
                                                  {7, 2}, {8, 3}, {100, 3}};
    for (auto [offset, line] : cases) EXPECT_EQ(s.line(offset), line) << offset;
    LineIndexSnapshot none;
    EXPECT_FALSE(none.line(0).has_value());
}

LineIndexSnapshot snapshotOver(std::vector<uint64_t> base, std::vector<IndexDelta> deltas) {
    LineIndexSnapshot s;
    s.storage = std::make_shared<InMemoryLineOffsets>(base);
    s.baseCount = static_cast<int64_t>(base.size());
    s.deltas = std::move(deltas);
    s.isComplete = true;
    s.epochBox = std::make_shared<LineIndexEpochBox>();
    return s;
}

TEST_F(LineIndexTest, PendingDeltasAreResolvedOnTheFly) {
    auto shift = snapshotOver({0, 40, 80, 99, 100, 150}, {{4, 100, 0, 0, 5, {}}});
    EXPECT_EQ(shift.lineStart(4), 100u);
    EXPECT_EQ(shift.lineStart(5), 155u);
    EXPECT_EQ(shift.line(152), 4);
    EXPECT_EQ(shift.lineStarts({3, 6}), (std::vector<uint64_t>{99, 100, 155}));

    auto addition = snapshotOver({0, 20, 40, 70}, {{2, 50, 0, 2, 6, {52, 55}}});
    EXPECT_EQ(addition.lineCount(), 6);
    EXPECT_EQ(allStarts(addition), (std::vector<uint64_t>{0, 20, 40, 52, 55, 76}));
    EXPECT_EQ(addition.lineStarts({2, 6}), (std::vector<uint64_t>{40, 52, 55, 76}));

    auto removal = snapshotOver({0, 15, 30}, {{0, 10, 12, -1, -12, {}}});
    EXPECT_EQ(removal.lineCount(), 2);
    EXPECT_EQ(removal.lineStart(1), 18u);

    auto lengths = snapshotOver({0, 10}, {{1, 12, 0, 0, 5, {}}});
    lengths.baseBufferLength = 20;
    lengths.baseBytesScanned = 20;
    EXPECT_EQ(lengths.bufferLength(), 25u);
    EXPECT_EQ(lengths.bytesScanned(), 25u);
    EXPECT_EQ(lengths.lineEnd(1), 25u);
}

struct FoldCase {
    const char* name;
    std::vector<uint64_t> base;
    size_t length;
    IndexDelta delta;
    std::vector<uint64_t> folded;
};

TEST_F(LineIndexTest, FoldingAppliesDeltasAndRetiresOldSnapshotsBulkReads) {
    const FoldCase cases[] = {
        {"shift", {0, 40, 80, 99, 100, 150}, 160, {4, 100, 0, 0, 5, {}}, {0, 40, 80, 99, 100, 155}},
        {"addition", {0, 20, 40, 70}, 80, {2, 50, 0, 2, 6, {52, 55}}, {0, 20, 40, 52, 55, 76}},
        {"removal", {0, 15, 30}, 40, {0, 10, 12, -1, -12, {}}, {0, 18}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = build(textWithStarts(c.base, c.length), "fold" + std::to_string(n++));
        ASSERT_EQ(allStarts(index->snapshot()), c.base);
        index->record(c.delta);
        EXPECT_EQ(index->pendingDeltaMemoryWeight(),
                  80 + 8 * static_cast<int64_t>(c.delta.insertedLineBaseStarts.size()));
        auto before = index->snapshot();
        EXPECT_EQ(allStarts(before), c.folded);
        index->foldPendingDeltas();
        auto after = index->snapshot();
        EXPECT_TRUE(after.deltas.empty());
        EXPECT_EQ(after.storage->offsets(0, after.storage->count()), c.folded);
        EXPECT_FALSE(before.lineStarts({0, 1}).has_value()) << "the epoch moved on";
        EXPECT_EQ(after.lineStarts({0, after.lineCount()}), c.folded);
        EXPECT_EQ(after.bufferLength(),
                  static_cast<uint64_t>(static_cast<int64_t>(c.length) + c.delta.byteOffsetDelta));
        EXPECT_EQ(index->pendingDeltaMemoryWeight(), 0);
    }
}

TEST_F(LineIndexTest, RecordKeepsDeltasSortedAndFoldOfNothingKeepsTheEpoch) {
    auto index = build(textWithStarts({0, 10, 20, 30}, 40));
    const uint64_t epoch = index->snapshot().epoch;
    index->foldPendingDeltas();
    EXPECT_EQ(index->snapshot().epoch, epoch);
    index->record({2, 22, 0, 1, 1, {23}});  // a line added at 23
    index->record({0, 5, 0, 0, 2, {}});
    index->record({2, 25, 0, 0, 3, {}});
    auto deltas = index->pendingDeltas();
    ASSERT_EQ(deltas.size(), 3u);
    EXPECT_EQ(deltas[0].byteOffsetDelta, 2);
    EXPECT_EQ(deltas[1].byteOffsetDelta, 1);
    EXPECT_EQ(deltas[2].byteOffsetDelta, 3) << "equal base lines keep their recording order";
    EXPECT_EQ(allStarts(index->snapshot()), (std::vector<uint64_t>{0, 12, 22, 25, 36}));
    index->foldPendingDeltas();
    EXPECT_EQ(index->snapshot().lineStarts({0, 5}), (std::vector<uint64_t>{0, 12, 22, 25, 36}));
}

// Typing records one shift per key: snapshots share the pending list, and a
// shift joins the one just before it on its line when no answer changes.
TEST_F(LineIndexTest, TypedShiftsJoinTheirLinesDeltaAndSnapshotsShareTheList) {
    struct Case {
        const char* name;
        std::vector<IndexDelta> deltas;
        size_t pending;  // deltas kept
        std::vector<uint64_t> starts;
        // Each delta's offset lies on its base line, as the document records
        // them (folding reads only the base line).
        bool consistent = true;
    };
    // Base starts 0, 10, 20, 30, 40 of 50 bytes.
    const Case cases[] = {
        {"same offset", {{2, 25, 0, 0, 1, {}}, {2, 25, 0, 0, 1, {}}}, 1, {0, 10, 20, 32, 42}},
        {"typed then erased",
         {{2, 25, 0, 0, 3, {}}, {2, 25, 1, 0, -1, {}}},
         1,
         {0, 10, 20, 32, 42}},
        {"elsewhere on the line",
         {{2, 25, 0, 0, 1, {}}, {2, 20, 0, 0, 2, {}}, {2, 29, 2, 0, -2, {}}},
         1,
         {0, 10, 20, 31, 41}},
        {"another line", {{2, 25, 0, 0, 1, {}}, {1, 12, 0, 0, 1, {}}}, 2, {0, 10, 21, 32, 42}},
        {"offset off its line",
         {{2, 25, 0, 0, 1, {}}, {2, 35, 0, 0, 1, {}}},
         2,
         {0, 10, 20, 31, 42},
         false},
        {"after a line-changing delta",
         {{2, 22, 0, 1, 1, {23}}, {2, 25, 0, 0, 1, {}}, {2, 26, 0, 0, 1, {}}},
         3,
         {0, 10, 20, 23, 33, 43}},
        {"line-changing delta pending elsewhere",
         {{0, 2, 0, 1, 1, {3}}, {2, 25, 0, 0, 1, {}}, {2, 26, 0, 0, 1, {}}},
         3,
         {0, 3, 11, 21, 33, 43}},
        {"same offset with a line-changing delta pending",
         {{0, 2, 0, 1, 1, {3}}, {2, 25, 0, 0, 1, {}}, {2, 25, 0, 0, 1, {}}},
         2,
         {0, 3, 11, 21, 33, 43}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = build(textWithStarts({0, 10, 20, 30, 40}, 50), "merge" + std::to_string(n++));
        std::vector<LineIndexSnapshot> kept;
        std::vector<std::vector<uint64_t>> keptStarts;
        for (const auto& d : c.deltas) {
            index->record(d);
            kept.push_back(index->snapshot());
            keptStarts.push_back(allStarts(kept.back()));
        }
        EXPECT_EQ(index->pendingDeltas().size(), c.pending);
        EXPECT_EQ(index->pendingDeltaMemoryWeight(),
                  80 * static_cast<int64_t>(c.pending) +
                      8 * static_cast<int64_t>(c.deltas[0].insertedLineBaseStarts.size()));
        auto a = index->snapshot();
        auto b = index->snapshot();
        EXPECT_EQ(allStarts(a), c.starts);
        EXPECT_EQ(&a.deltas[0], &b.deltas[0]) << "snapshots share the pending list";
        EXPECT_EQ(a.bufferLength(), 50u + static_cast<uint64_t>(a.deltas.byteOffsetDelta()));
        // Earlier snapshots still answer as when they were taken.
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(allStarts(kept[i]), keptStarts[i]) << i;
        index->foldPendingDeltas();
        if (c.consistent) {
            EXPECT_EQ(allStarts(index->snapshot()), c.starts);
        }
    }
}

// A snapshot read and let go of on another thread while typing goes on:
// the index changes its list in place only once no snapshot holds it, so
// every snapshot answers as one state (the shifts on line 2 move the starts
// of lines 3 and 4 and the length alike).
TEST_F(LineIndexTest, SnapshotsLetGoOnAnotherThreadBeforeTheListChangesInPlace) {
    auto index = build(textWithStarts({0, 10, 20, 30, 40}, 50), "threads");
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto s = index->snapshot();
            const auto starts = allStarts(s);
            const uint64_t moved = s.bufferLength() - 50;
            if (starts.size() != 5 || starts[3] != 30 + moved || starts[4] != 40 + moved)
                inconsistent.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000; ++i) index->record({2, 25, 0, 0, 1, {}});
    stop = true;
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(index->pendingDeltas().size(), 1u) << "every shift joined the first";
    EXPECT_EQ(allStarts(index->snapshot()), (std::vector<uint64_t>{0, 10, 20, 2030, 2040}));
}

// Pending additions, removals and shifts on several lines read on the fly
// as folding them writes them (seeded; lookups search the deltas).
TEST_F(LineIndexTest, ManyPendingLineChangesReadAsTheyFold) {
    std::mt19937 random(7);
    auto pick = [&](int64_t below) {
        return std::uniform_int_distribution<int64_t>(0, below - 1)(random);
    };
    std::vector<uint64_t> base;
    for (uint64_t i = 0; i < 100; ++i) base.push_back(i * 10);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        auto index = build(textWithStarts(base, 1000), "many" + std::to_string(trial));
        int64_t line = pick(4);
        while (line < 95) {
            const uint64_t at =
                base[static_cast<size_t>(line)] + 1 + static_cast<uint64_t>(pick(4));
            const int kind = static_cast<int>(pick(3));
            if (kind == 0) {  // a shift
                index->record({line, at, 0, 0, pick(9) - 4, {}});
                line += 1 + pick(3);
            } else if (kind == 1) {  // lines added inside the line
                const int64_t added = 1 + pick(3);
                std::vector<uint64_t> starts;
                for (int64_t k = 1; k <= added; ++k)
                    starts.push_back(at + static_cast<uint64_t>(k));
                index->record({line, at, 0, added, added + 1, starts});
                line += 1 + pick(3);
            } else {  // the lines after it removed, up to inside a later line
                const int64_t removed = 1 + pick(3);
                const uint64_t end = base[static_cast<size_t>(line + removed)] + 2;
                index->record({line, at, end - at, -removed, -static_cast<int64_t>(end - at), {}});
                line += removed + 1 + pick(2);
            }
        }
        const auto pending = index->snapshot();
        const auto onTheFly = allStarts(pending);
        // Lookups before the fold: it rewrites the storage the snapshot reads.
        for (size_t n = 0; n < onTheFly.size(); ++n)
            ASSERT_EQ(pending.line(onTheFly[n]), static_cast<int64_t>(n));
        index->foldPendingDeltas();
        const auto folded = index->snapshot();
        ASSERT_EQ(onTheFly, folded.storage->offsets(0, folded.storage->count()));
    }
}

// The line of the last base start at or before a base offset (as the
// document finds a delta's base line).
int64_t baseLineOf(uint64_t base, const LineIndexSnapshot& s) {
    int64_t lower = 0;
    int64_t upper = s.baseCount - 1;
    while (lower < upper) {
        const int64_t mid = (lower + upper + 1) / 2;
        if (s.storage->offset(mid) <= base) {
            lower = mid;
        } else {
            upper = mid - 1;
        }
    }
    return lower;
}

// Seeded random typing, erasing, Return and line deletions, recorded and
// spliced as the document does, checked against a scan of the text after
// every edit; snapshots taken along the way keep their answers until the
// stored starts change. A short text, and one whose starts fill several of
// the stored chunks (edits split them and move the later ones).
TEST_F(LineIndexTest, RandomEditsMatchAScanAndEarlierSnapshotsKeepTheirAnswers) {
    struct Case {
        int lines;
        int steps;
    };
    const int chunked = static_cast<int>(InMemoryLineOffsets::kChunkEntries) * 2 + 100;
    for (const Case& c : {Case{60, 3000}, Case{chunked, 300}}) {
        SCOPED_TRACE(c.lines);
        std::mt19937 random(24);
        std::string text;
        for (int i = 0; i < c.lines; ++i) text += "line " + std::to_string(i * 7) + "\n";
        text += "end";  // never edited: no line starts at the very end
        auto index = build(text);
        struct Kept {
            LineIndexSnapshot snapshot;
            std::vector<uint64_t> starts;
            uint64_t length;
        };
        std::vector<Kept> kept;
        auto pick = [&](uint64_t below) {
            return std::uniform_int_distribution<uint64_t>(0, below - 1)(random);
        };
        auto spliced = [&](const IndexDelta& delta) {
            index->foldPendingDeltas();
            index->applyDirect(delta);
            kept.clear();  // their lineStart answers may now be out of date
        };
        uint64_t caret = 0;
        for (int step = 0; step < c.steps; ++step) {
            SCOPED_TRACE(step);
            const uint64_t editable = text.size() - 3;
            // Half the time the caret goes on from the last edit, as typing
            // does (the deltas of one line then join).
            const uint64_t at = pick(2) == 0 && caret < editable ? caret : pick(editable);
            caret = at + 1;
            // A shrunken text only grows.
            const int kind = static_cast<int>(pick(text.size() < 300 ? 12 : 20));
            if (kind < 12) {  // a typed character
                const uint64_t base = index->baseOffset(at);
                index->record({baseLineOf(base, index->snapshot()), base, 0, 0, 1, {}});
                text.insert(at, 1, 'k');
            } else if (kind < 17) {  // erase a character that is not a terminator
                if (text[at] == '\n') continue;
                const uint64_t base = index->baseOffset(at);
                index->record({baseLineOf(base, index->snapshot()), base, 1, 0, -1, {}});
                text.erase(at, 1);
                caret = at;
            } else if (kind < 19) {  // Return
                index->foldPendingDeltas();
                const auto s = index->snapshot();
                spliced({baseLineOf(at, s), at, 0, 1, 1, {at + 1}});
                text.insert(at, 1, '\n');
            } else {  // delete a range holding terminators
                const uint64_t upper = std::min(editable, at + 1 + pick(16));
                const auto removed = std::count(text.begin() + static_cast<ptrdiff_t>(at),
                                                text.begin() + static_cast<ptrdiff_t>(upper), '\n');
                index->foldPendingDeltas();
                const auto s = index->snapshot();
                spliced({baseLineOf(at, s),
                         at,
                         upper - at,
                         -removed,
                         -static_cast<int64_t>(upper - at),
                         {}});
                text.erase(at, upper - at);
            }
            if (pick(100) == 0) {
                index->foldPendingDeltas();
                kept.clear();
            }
            const auto s = index->snapshot();
            const auto expected = expectedStarts(text);
            ASSERT_EQ(allStarts(s), expected);
            ASSERT_EQ(s.bufferLength(), text.size());
            const uint64_t offset = pick(text.size());
            const auto line =
                std::upper_bound(expected.begin(), expected.end(), offset) - expected.begin() - 1;
            ASSERT_EQ(s.line(offset), line) << offset;
            std::vector<uint64_t> batch{pick(text.size()), pick(text.size()), offset};
            std::sort(batch.begin(), batch.end());
            std::vector<int64_t> batchLines;
            for (uint64_t at : batch)
                batchLines.push_back(std::upper_bound(expected.begin(), expected.end(), at) -
                                     expected.begin() - 1);
            ASSERT_EQ(s.lines(batch), batchLines);
            const int64_t from = static_cast<int64_t>(pick(expected.size()));
            ASSERT_EQ(s.lineStarts({from, static_cast<int64_t>(expected.size())}),
                      std::vector<uint64_t>(expected.begin() + from, expected.end()));
            if (step % 7 == 0) kept.push_back({s, expected, text.size()});
            for (const auto& k : kept) {
                ASSERT_EQ(allStarts(k.snapshot), k.starts);
                ASSERT_EQ(k.snapshot.bufferLength(), k.length);
            }
        }
    }
}

TEST_F(LineIndexTest, BaseOffsetOfADocumentOffset) {
    auto index = build(textWithStarts({0, 10, 20, 30}, 40));
    index->record({1, 12, 0, 1, 4, {14}});  // inserts 4 bytes at 12
    index->record({2, 25, 3, 0, -3, {}});   // removes 3 bytes at 25
    const std::pair<uint64_t, uint64_t> cases[] = {{5, 5},   {12, 12}, {13, 12}, {15, 12}, {16, 12},
                                                   {20, 16}, {28, 24}, {29, 28}, {30, 29}};
    for (auto [document, base] : cases) EXPECT_EQ(index->baseOffset(document), base) << document;
    // The batch gives the same answers in order, ascending or not.
    std::vector<uint64_t> documents;
    std::vector<uint64_t> bases;
    for (auto [document, base] : cases) {
        documents.push_back(document);
        bases.push_back(base);
    }
    EXPECT_EQ(index->baseOffsets(documents), bases);
    std::reverse(documents.begin(), documents.end());
    std::reverse(bases.begin(), bases.end());
    EXPECT_EQ(index->baseOffsets(documents), bases);
}

// A run of lookups reads the stored starts under one lock, not one per step
// of each binary search, and answers as line() does one by one: without
// deltas, under shifts, and under a delta that adds lines.
TEST_F(LineIndexTest, LinesOfManyOffsetsTakeTheStorageLockOnce) {
    std::vector<uint64_t> base;
    for (uint64_t i = 0; i < 5000; ++i) base.push_back(i * 10);
    const std::vector<IndexDelta> shifts{{100, 1003, 0, 0, 4, {}}, {2000, 20005, 2, 0, -2, {}}};
    const std::vector<IndexDelta> added{{300, 3004, 0, 2, 8, {3005, 3007}}};
    for (const auto& deltas : {std::vector<IndexDelta>{}, shifts, added}) {
        SCOPED_TRACE(deltas.size());
        auto s = snapshotOver(base, deltas);
        const auto storage = std::static_pointer_cast<InMemoryLineOffsets>(s.storage);
        std::vector<uint64_t> offsets;
        for (uint64_t at = 0; at < 50'100; at += 37) offsets.push_back(at);
        std::vector<int64_t> oneByOne;
        for (uint64_t at : offsets) oneByOne.push_back(*s.line(at));
        const uint64_t before = storage->readLockCount();
        EXPECT_EQ(s.lines(offsets), oneByOne);
        EXPECT_EQ(storage->readLockCount() - before, 1u);
        const uint64_t single = storage->readLockCount();
        EXPECT_EQ(s.line(offsets[700]), oneByOne[700]);
        EXPECT_EQ(storage->readLockCount() - single, 1u);
    }
    EXPECT_FALSE(LineIndexSnapshot{}.lines(std::vector<uint64_t>{0}).has_value());
}

TEST_F(LineIndexTest, ApplyDirectSplicesAndRaisesTheEpoch) {
    auto index = build("a\nb\nc\n");  // starts 0, 2, 4
    const uint64_t epoch = index->snapshot().epoch;
    // Insert "x\ny" at 3: one new line start at 5, later starts move by 3.
    auto s = index->applyDirect({1, 3, 0, 1, 3, {5}});
    EXPECT_EQ(s.epoch, epoch + 1);
    EXPECT_EQ(allStarts(s), (std::vector<uint64_t>{0, 2, 5, 7}));
    EXPECT_EQ(s.bufferLength(), 9u);
    // Delete 1..<6 ("\nbx\ny"): the starts at 2 and 5 go, 7 moves to 2.
    s = index->applyDirect({0, 1, 5, -2, -5, {}});
    EXPECT_EQ(allStarts(s), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(s.bufferLength(), 4u);
}

TEST_F(LineIndexTest, RestartDuringABuildDiscardsTheOldBuild) {
    std::string text;
    for (int i = 0; i < 400'000; ++i) text += "line\n";
    table_ = tableOver(dir, text);
    auto index = InMemoryLineIndex::make(table_);
    std::vector<LineIndexSnapshot> old;
    index->startBuild([&](const LineIndexSnapshot& s) { old.push_back(s); });
    const uint64_t epoch = index->snapshot().epoch;
    table_->insert("new\n", 0);
    index->restart([this](const LineIndexSnapshot& s) { published.push_back(s); });
    ASSERT_TRUE(loop().runUntil([&] { return !published.empty() && published.back().isComplete; }));
    auto s = index->snapshot();
    EXPECT_EQ(s.epoch, epoch + 1);
    EXPECT_EQ(s.lineCount(), 400'001);
    EXPECT_EQ(s.lineStart(1), 4u);
    EXPECT_EQ(s.lineStart(400'000), 4u + 5 * 399'999);
    for (const auto& p : old)
        EXPECT_EQ(p.epoch, epoch) << "no old step publishes after the restart";
}

TEST_F(LineIndexTest, SliceWindowsExtendBackwardAndForward) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "0123456789\n";  // 11-byte lines
    table_ = tableOver(dir, text);
    auto index = InMemoryLineIndex::make(table_, 110, 220, false);
    buildToEnd(*index);
    auto s = index->snapshot();
    EXPECT_EQ(allStarts(s),
              (std::vector<uint64_t>{110, 121, 132, 143, 154, 165, 176, 187, 198, 209}));
    EXPECT_EQ(s.lineEnd(9), 220u);
    EXPECT_EQ(index->extendWindowBackward(110), 0);
    EXPECT_EQ(index->extendWindowBackward(60), 5);  // 60, 66, 77, 88, 99
    s = index->snapshot();
    EXPECT_EQ(s.windowStart, 60u);
    EXPECT_EQ(s.lineStarts({0, 6}), (std::vector<uint64_t>{60, 66, 77, 88, 99, 110}));
    EXPECT_EQ(index->extendWindowForward(10'000), text.size());
    EXPECT_FALSE(index->isComplete());
    buildToEnd(*index);
    EXPECT_EQ(index->snapshot().lineCount(), 5 + 40);

    auto empty = InMemoryLineIndex::make(table_, 100, 100, false);
    EXPECT_EQ(empty->snapshot().lineCount(), 0) << "a bounded empty window has no lines";
    EXPECT_TRUE(empty->isComplete());
}

// A window opened at a byte offset may begin inside a line. Loading the
// bytes before it brings in that line's head: the head and the window's
// first line are one line, which starts after the last terminator loaded,
// and one line comes in per terminator. The index's starts are the text's.
TEST_F(LineIndexTest, AWindowGrownBackwardKeepsTheLineAcrossItsOldStartWhole) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "0123456789\n";  // 11-byte lines
    const auto fileStarts = [&](uint64_t from, uint64_t to) {
        std::vector<uint64_t> starts{from};
        for (uint64_t at = from; at + 1 < to; ++at)
            if (text[at] == '\n') starts.push_back(at + 1);
        return starts;
    };
    struct Case {
        const char* name;
        uint64_t windowStart;
        uint64_t to;  // the new start (after a terminator, or where no terminator was)
        int64_t added;
    };
    const Case cases[] = {
        {"inside a line, terminators loaded", 115, 66, 4},  // 66, 77, 88, 99 and 110 joined
        {"inside a line, only its head loaded", 115, 110, 0},
        {"inside a line, no terminator loaded", 115, 112, 0},
        {"at a line start", 110, 66, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table_ = tableOver(dir, text);
        auto index = InMemoryLineIndex::make(table_, c.windowStart, 220, false);
        buildToEnd(*index);
        const int64_t before = index->snapshot().lineCount();
        EXPECT_EQ(index->extendWindowBackward(c.to), c.added);
        const auto s = index->snapshot();
        EXPECT_EQ(s.windowStart, c.to);
        EXPECT_EQ(s.lineCount(), before + c.added);
        EXPECT_EQ(allStarts(s), fileStarts(c.to, 220));
    }
}

TEST_F(LineIndexTest, AdoptsAFinishedIndexOfTheSameRegionOnly) {
    auto finished = build("a\nb\nc");
    auto fresh = InMemoryLineIndex::make(table_);
    EXPECT_TRUE(fresh->adoptStorage(*finished));
    EXPECT_TRUE(fresh->isComplete());
    EXPECT_EQ(allStarts(fresh->snapshot()), (std::vector<uint64_t>{0, 2, 4}));
    auto slice = InMemoryLineIndex::make(table_, 2, 4, false);
    EXPECT_FALSE(slice->adoptStorage(*finished));
    finished->record({0, 0, 0, 0, 1, {}});
    EXPECT_FALSE(InMemoryLineIndex::make(table_)->adoptStorage(*finished)) << "pending deltas";
}

TEST_F(LineIndexTest, TierChoiceFollowsTheEstimatedLineCount) {
    EXPECT_EQ(InMemoryLineIndex::chooseTier(1'599'999'919).kind, LineIndexTier::Kind::inMemory);
    auto tier = InMemoryLineIndex::chooseTier(1'599'999'920);
    EXPECT_EQ(tier.kind, LineIndexTier::Kind::diskBacked);
    EXPECT_EQ(tier.initialCapacity, InMemoryLineIndex::kDiskTierInitialCapacity);
    EXPECT_TRUE(tier.scratchURL.filename().string().ends_with("-lineindex.bin"));
    EXPECT_EQ(tier.scratchURL.parent_path(), *ScratchDirectory::url());
    EXPECT_EQ(build("small")->tierName(), "1 (in-memory)");
}

// A sparse file just past the tier-2 threshold: the scratch file is made and
// named, private, and deleted with the index. Then the same with a failing
// scratch file, which must fall back to memory and say why.
TEST_F(LineIndexTest, LongDocumentsStartInTheScratchFileOrFallBackToMemory) {
    auto path = dir / "big.log";
    test::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 1'599'999'920), 0);
    auto mapped = MMapWrapper::open(path);
    ASSERT_TRUE(mapped.has_value());
    auto table = std::make_shared<PieceTable>(
        std::make_shared<OriginalBuffer>(*mapped, DetectedEncoding::utf8),
        std::make_shared<AppendBuffer>());
    fs::path scratchFile;
    {
        auto index = InMemoryLineIndex::make(table);
        EXPECT_EQ(index->tierName(), "2 (mmap'd)");
        auto disk = std::dynamic_pointer_cast<DiskBackedLineOffsets>(index->snapshot().storage);
        ASSERT_TRUE(disk);
        scratchFile = disk->scratchURL();
        EXPECT_EQ(disk->capacity(), InMemoryLineIndex::kDiskTierInitialCapacity);
        EXPECT_EQ(test::fileMode(scratchFile), 0600u);
        EXPECT_EQ(index->snapshot().lineStart(0), 0u);
    }
    EXPECT_FALSE(fs::exists(scratchFile));
    // A window of the same file (a followed log's kept tail, a slice) is
    // sized by the bytes it covers: no scratch file for 64 MiB.
    const uint64_t kept = 64ull << 20;
    EXPECT_EQ(InMemoryLineIndex::make(table, 1'599'999'920 - kept)->tierName(), "1 (in-memory)");
    EXPECT_EQ(InMemoryLineIndex::make(table, 0, kept, false)->tierName(), "1 (in-memory)");

    setDiskBackedLineOffsetsHooks({.preallocate = [](int, off_t, off_t) {
        errno = ENOSPC;
        return -1;
    }});
    auto fallback = InMemoryLineIndex::make(table);
    clearDiskBackedLineOffsetsHooks();
    EXPECT_EQ(fallback->tierName(),
              "1 (in-memory; tier-2 fallback: preallocate failed: No space left on device)");
    EXPECT_EQ(fallback->snapshot().lineStart(0), 0u);
}

// A promotion copied off the main thread: what happens to the index between
// the noted count and the hand-over decides whether the copy still holds.
struct BackgroundPromotionCase {
    const char* name;
    std::function<void(InMemoryLineIndex&)> duringCopy;
    InMemoryLineIndex::PromotionOutcome outcome;
    std::vector<uint64_t> starts;
};

TEST_F(LineIndexTest, BackgroundPromotionHandsOverUnlessCopiedEntriesWereRewritten) {
    using Outcome = InMemoryLineIndex::PromotionOutcome;
    const BackgroundPromotionCase cases[] = {
        {"nothing", [](InMemoryLineIndex&) {}, Outcome::promoted, {0, 2, 4}},
        // "\nd\ne" appended at the end, as a followed log grows.
        {"appended",
         [](InMemoryLineIndex& index) {
             index.applyDirect({2, 5, 0, 2, 4, {6, 8}});
         },
         Outcome::promoted,
         {0, 2, 4, 6, 8}},
        // "x\n" typed at 1: the copied starts 2 and 4 move.
        {"line break typed",
         [](InMemoryLineIndex& index) {
             index.applyDirect({0, 1, 0, 1, 2, {3}});
         },
         Outcome::stale,
         {0, 3, 4, 6}},
        // "zz" typed at 3 and folded: the copied start 4 moves.
        {"delta folded",
         [](InMemoryLineIndex& index) {
             index.record({1, 3, 0, 0, 2, {}});
             index.foldPendingDeltas();
         },
         Outcome::stale,
         {0, 2, 6}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = build("a\nb\nc", "promote" + std::to_string(n++));
        auto promotion = index->beginPromotion();
        ASSERT_TRUE(promotion);
        EXPECT_EQ(promotion->notedCount(), 3);
        // Part of the copy, the change, the rest of the copy.
        EXPECT_FALSE(promotion->copyStep(2));
        c.duringCopy(*index);
        EXPECT_TRUE(promotion->copyStep(10));
        auto finished = index->finishPromotion(*promotion);
        ASSERT_TRUE(finished.has_value()) << finished.error().description();
        EXPECT_EQ(*finished, c.outcome);
        EXPECT_EQ(allStarts(index->snapshot()), c.starts);
        if (c.outcome == Outcome::stale) {
            EXPECT_EQ(index->tierName(), "1 (in-memory)");
            // Copied again without interference, it goes through.
            promotion = index->beginPromotion();
            promotion->run();
            ASSERT_EQ(index->finishPromotion(*promotion), Outcome::promoted);
        }
        EXPECT_EQ(index->tierName(), "2 (mmap'd, promoted live)");
        auto disk = std::dynamic_pointer_cast<DiskBackedLineOffsets>(index->snapshot().storage);
        ASSERT_TRUE(disk);
        EXPECT_EQ(disk->count(), static_cast<int64_t>(c.starts.size()));
        EXPECT_EQ(allStarts(index->snapshot()), c.starts);
        // A later promotion finds the tier reached.
        auto late = index->beginPromotion();
        EXPECT_FALSE(late);
        ASSERT_EQ(index->finishPromotion(*promotion), Outcome::alreadyDiskBacked);
    }
}

// Appends k lines "\nx" at the end of a document of `length` bytes whose
// last line has no terminator, as a followed log grows; returns the new length.
uint64_t appendLines(InMemoryLineIndex& index, uint64_t length, int64_t k) {
    IndexDelta delta{index.snapshot().lineCount() - 1, length, 0, k, 2 * k, {}};
    for (int64_t i = 1; i <= k; ++i)
        delta.insertedLineBaseStarts.push_back(length + static_cast<uint64_t>(2 * i - 1));
    index.applyDirect(delta);
    return length + 2 * static_cast<uint64_t>(k);
}

TEST_F(LineIndexTest, PromotionCopyCatchesUpWithAppendsInRounds) {
    using Outcome = InMemoryLineIndex::PromotionOutcome;
    auto index = build("a\nb\nc");
    uint64_t length = 5;
    // At most 4 entries are left for the hand-over.
    auto promotion = index->beginPromotion(4);
    ASSERT_TRUE(promotion);
    EXPECT_FALSE(promotion->copyStep(2));
    // 10 lines arrive during the first pass: the copy notes them and goes on.
    length = appendLines(*index, length, 10);
    EXPECT_FALSE(promotion->copyStep(100));
    EXPECT_EQ(promotion->notedCount(), 13);
    EXPECT_EQ(promotion->catchUpRounds(), 1);
    // 3 more between rounds: few enough to leave for the hand-over.
    length = appendLines(*index, length, 3);
    EXPECT_FALSE(promotion->copyStep(5));
    EXPECT_TRUE(promotion->copyStep(100));
    EXPECT_EQ(promotion->copiedCount(), 13);
    EXPECT_EQ(promotion->catchUpRounds(), 1);

    // 20 lines arrive before the hand-over runs: more than it may copy, so it
    // changes nothing and the copy runs again from where it stopped.
    length = appendLines(*index, length, 20);
    ASSERT_EQ(index->finishPromotion(*promotion, 16), Outcome::behind);
    EXPECT_EQ(index->tierName(), "1 (in-memory)");
    promotion->run();
    EXPECT_EQ(promotion->copiedCount(), 36);
    EXPECT_EQ(promotion->catchUpRounds(), 2);
    length = appendLines(*index, length, 2);
    ASSERT_EQ(index->finishPromotion(*promotion, 16), Outcome::promoted);
    EXPECT_EQ(index->tierName(), "2 (mmap'd, promoted live)");
    std::vector<uint64_t> expected{0, 2, 4};
    for (uint64_t s = 7; s <= length; s += 2) expected.push_back(s - 1);
    EXPECT_EQ(allStarts(index->snapshot()), expected);
    EXPECT_TRUE(std::dynamic_pointer_cast<DiskBackedLineOffsets>(index->snapshot().storage));
}

TEST_F(LineIndexTest, PromotionCopyStopsCatchingUpOnceCopiedEntriesWereRewritten) {
    using Outcome = InMemoryLineIndex::PromotionOutcome;
    auto index = build("a\nb\nc");
    auto promotion = index->beginPromotion(4);
    EXPECT_FALSE(promotion->copyStep(2));
    // "x\n" typed at 1 moves copied starts; then many lines arrive.
    index->applyDirect({0, 1, 0, 1, 2, {3}});
    appendLines(*index, 7, 10);
    EXPECT_TRUE(promotion->copyStep(100));
    EXPECT_EQ(promotion->notedCount(), 3) << "no round for a copy that cannot be used";
    EXPECT_EQ(promotion->catchUpRounds(), 0);
    ASSERT_EQ(index->finishPromotion(*promotion), Outcome::stale);
    EXPECT_EQ(index->tierName(), "1 (in-memory)");
}

TEST_F(LineIndexTest, CancelledPromotionRemovesItsFileAndLeavesTheIndexInMemory) {
    auto index = build("a\nb\nc\nd\n");
    auto promotion = index->beginPromotion();
    EXPECT_FALSE(promotion->copyStep(1));
    const auto url = promotion->scratchURL();
    ASSERT_TRUE(url);
    EXPECT_TRUE(fs::exists(*url));
    promotion->cancel();
    EXPECT_TRUE(promotion->copyStep(10));
    EXPECT_LT(promotion->copiedCount(), promotion->notedCount());
    EXPECT_FALSE(fs::exists(*url));
    EXPECT_FALSE(index->finishPromotion(*promotion).has_value());
    EXPECT_EQ(index->tierName(), "1 (in-memory)");
    EXPECT_EQ(allStarts(index->snapshot()), (std::vector<uint64_t>{0, 2, 4, 6}));
}

TEST_F(LineIndexTest, PromotionMovesTheStartsIntoAScratchFileOnce) {
    auto index = build("a\nb\nc\n");
    auto before = index->snapshot();
    ASSERT_TRUE(index->promoteToDiskBacked().has_value());
    EXPECT_EQ(index->tierName(), "2 (mmap'd, promoted live)");
    auto disk = std::dynamic_pointer_cast<DiskBackedLineOffsets>(index->snapshot().storage);
    ASSERT_TRUE(disk);
    EXPECT_EQ(fs::file_size(disk->scratchURL()), 160'000'000u);
    EXPECT_EQ(allStarts(index->snapshot()), (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_EQ(index->snapshot().epoch, before.epoch);
    EXPECT_EQ(allStarts(before), (std::vector<uint64_t>{0, 2, 4}))
        << "old snapshots keep the old storage";
    ASSERT_TRUE(index->promoteToDiskBacked().has_value());
    EXPECT_EQ(index->snapshot().storage, disk);
}

// A scratch file that cannot grow must not leave an index that claims to be
// complete with starts missing: the index moves to memory (keeping the
// starts, or indexing again when they were lost) and says so.
TEST_F(LineIndexTest, FailedScratchGrowthFallsBackToACompleteInMemoryIndex) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += "ab\n";
    const auto expected = expectedStarts(text);
    auto failingMaps = std::make_shared<bool>(false);
    const std::pair<const char*, DiskBackedLineOffsetsHooks> cases[] = {
        {"entries kept",
         {.ftruncate =
              [](int fd, off_t length) {
                  if (length > 8192) {
                      errno = EFBIG;
                      return -1;
                  }
                  return ::ftruncate(fd, length);
              }}},
        {"entries lost", {.mapShared = [failingMaps](size_t length, int fd) -> void* {
             if (length > 8192) *failingMaps = true;
             if (*failingMaps) {
                 errno = ENOMEM;
                 return MAP_FAILED;
             }
             return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         }}},
    };
    int n = 0;
    for (const auto& [name, hooks] : cases) {
        SCOPED_TRACE(name);
        table_ = tableOver(dir, text, std::nullopt, "grow" + std::to_string(n++));
        auto disk = DiskBackedLineOffsets::create(dir / ("grow" + std::to_string(n) + ".bin"), 10);
        ASSERT_TRUE(disk.has_value());
        auto index =
            InMemoryLineIndex::makeWithStorage(table_, *disk, InMemoryLineIndex::kTierDiskBacked);
        test::LogCapture log;
        setDiskBackedLineOffsetsHooks(hooks);
        buildToEnd(*index);
        clearDiskBackedLineOffsetsHooks();
        auto s = index->snapshot();
        EXPECT_TRUE(s.isComplete);
        EXPECT_EQ(s.lineStarts({0, s.lineCount()}), expected);
        EXPECT_TRUE(index->tierName().starts_with("1 (in-memory; tier-2 fallback: "))
            << index->tierName();
        EXPECT_FALSE(std::dynamic_pointer_cast<DiskBackedLineOffsets>(s.storage));
        EXPECT_TRUE(log.contains("line-index scratch grow failed"));
        // Later edits go to the in-memory storage.
        auto spliced = index->applyDirect({0, 1, 0, 1, 2, {2}});
        EXPECT_EQ(spliced.lineCount(), static_cast<int64_t>(expected.size()) + 1);
    }
}

}  // namespace
}  // namespace tavrin::storage
