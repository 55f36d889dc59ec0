/*
 * Checks that compacting a piece table joins neighbouring pieces without changing the text, and
 * that a scheduler starts such runs only after a quiet spell. The first two tests call compact
 * directly on tables built by a fixed series of edits, so the exact piece list is known
 * beforehand. The other two drive a scheduler with the manual loop's clock: it gets its table
 * through a callback, and the tests advance time past its idle interval and then read its
 * counters.
 */
#include "storage/CompactionScheduler.h"

#include "storage/StorageTestSupport.h"

namespace tavrin::storage {
namespace {

using testing::tableOver;
using testing::text;

// Pieces below read as {buffer, start, length}: {A, 5, 2} is bytes 5 and 6 of the append buffer.
constexpr auto O = PieceSource::original;
constexpr auto A = PieceSource::append;

class CompactionTest : public test::ManualLoopTest {
protected:
    test::TempDir dir;
    // Numbers the backing files, so that several tables in one test's directory don't share a
    // name.
    int files = 0;
    // A table over "0123456789abcdefghij" with `edits` applied in order.
    std::shared_ptr<PieceTable> tableWith(const std::function<void(PieceTable&)>& edits) {
        auto table =
            tableOver(dir, "0123456789abcdefghij", std::nullopt, "c" + std::to_string(files++));
        edits(*table);
        return table;
    }
};

struct MergeCase {
    const char* name;
    std::function<void(PieceTable&)> edits;
    std::vector<Piece> before;
    std::vector<Piece> after;
    bool swapped;
};

TEST_F(CompactionTest, MergesOnlyRunsContiguousInOneBuffer) {
    const MergeCase cases[] = {
        {"one piece", [](PieceTable&) {}, {{O, 0, 20}}, {{O, 0, 20}}, false},
        {"typed run",
         [](PieceTable& t) {
             // With the original text gone, three inserts in typing order leave three one-byte
             // pieces whose append offsets 0, 1 and 2 follow on from each other.
             t.deleteRange({0, 20});
             t.insert("a", 0);
             t.insert("b", 1);
             t.insert("c", 2);
         },
         {{A, 0, 1}, {A, 1, 1}, {A, 2, 1}},
         {{A, 0, 3}},
         true},
        {"different buffers",
         [](PieceTable& t) {
             t.deleteRange({10, 20});
             t.insert("ABCDE", 10);
             t.insert("abcdefghij", 15);
         },
         {{O, 0, 10}, {A, 0, 5}, {A, 5, 10}},
         {{O, 0, 10}, {A, 0, 15}},
         true},
        {"original around append",
         [](PieceTable& t) { t.insert("12345", 10); },
         {{O, 0, 10}, {A, 0, 5}, {O, 10, 10}},
         {{O, 0, 10}, {A, 0, 5}, {O, 10, 10}},
         false},
        {"gap in the append buffer",
         [](PieceTable& t) {
             // "xyz" takes append bytes 2 to 4 and "cd" bytes 5 and 6. Deleting "xyz" from the
             // text leaves its bytes in the buffer, so "ab" ends at 2 while "cd" starts at 5:
             // neighbours in the text, but not contiguous.
             t.deleteRange({0, 20});
             t.insert("ab", 0);
             t.insert("xyz", 2);
             t.insert("cd", 2);
             t.deleteRange({4, 7});
         },
         {{A, 0, 2}, {A, 5, 2}},
         {{A, 0, 2}, {A, 5, 2}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = tableWith(c.edits);
        auto before = table->snapshot();
        // Stops here if the edits produced another layout, since the expected merge would then
        // mean nothing.
        ASSERT_EQ(before.pieces(), c.before);
        auto result = table->compact(1.0);
        EXPECT_EQ(result.piecesBefore, static_cast<int64_t>(c.before.size()));
        EXPECT_EQ(result.piecesAfter, static_cast<int64_t>(c.after.size()));
        EXPECT_EQ(result.swapped, c.swapped);
        auto after = table->snapshot();
        EXPECT_EQ(after.pieces(), c.after);
        // Compaction is no edit: the version stays, even when the list was swapped.
        EXPECT_EQ(after.version, before.version);
        EXPECT_EQ(text(after), text(before));
        EXPECT_EQ(before.pieces(), c.before) << "an older snapshot keeps its list";
    }
}

TEST_F(CompactionTest, AnEditDuringTheMergeOrAnExhaustedBudgetSwapsNothing) {
    auto table = tableWith([](PieceTable& t) {
        t.insert("a", 20);
        t.insert("b", 21);
    });
    // The callback edits the table while compact is at work on the three-piece list. Swapping in
    // the merged list would lose the "c", so the result must be dropped.
    auto raced = table->compact(1.0, [&] { table->insert("c", 0); });
    EXPECT_FALSE(raced.swapped);
    EXPECT_EQ(raced.piecesBefore, 3);
    EXPECT_EQ(raced.piecesAfter, 4) << "the table's count after the edit";
    EXPECT_EQ(text(table->snapshot()), "c0123456789abcdefghijab");

    // The pieces of "a" and "b" are still mergeable, so it is the zero budget that prevents the
    // swap, not a lack of work.
    auto exhausted = table->compact(0.0);
    EXPECT_FALSE(exhausted.swapped);
    EXPECT_EQ(exhausted.piecesAfter, exhausted.piecesBefore);
    EXPECT_EQ(table->pieceCount(), 4u);
}

TEST_F(CompactionTest, SchedulerRunsAfterAQuietSpellAtTheThreshold) {
    auto table = tableWith([](PieceTable& t) {
        for (int i = 0; i < 5; ++i) t.insert("x", 20 + static_cast<uint64_t>(i));
    });  // 6 pieces, 5 of them one contiguous run
    std::shared_ptr<PieceTable> current = table;
    // Six pieces meet a threshold of six, so reaching it is enough for a run.
    auto scheduler = CompactionScheduler::make([&] { return current; }, 6, 2.0);
    scheduler->rearmIdleTimer();
    loop().advance(1.5);
    scheduler->rearmIdleTimer();  // an edit pushes the run out
    // The clock stands at 3.4: past 2.0, when the first arming would have fired, but short of 3.5,
    // where the second one put it. The next 0.2 crosses that.
    loop().advance(1.9);
    EXPECT_EQ(scheduler->totalRuns(), 0);
    loop().advance(0.2);
    ASSERT_TRUE(loop().runUntil([&] { return scheduler->totalRuns() == 1; }));
    EXPECT_FALSE(scheduler->isRunning());
    ASSERT_TRUE(scheduler->lastResult().has_value());
    EXPECT_TRUE(scheduler->lastResult()->swapped);
    // The five "x" pieces become one, so 6 pieces drop to 2 and 4 count as merged.
    EXPECT_EQ(scheduler->totalPiecesMerged(), 4);
    EXPECT_EQ(table->pieceCount(), 2u);
    EXPECT_FALSE(scheduler->isArmed()) << "a swapped run waits for the next edit";
}

TEST_F(CompactionTest, SchedulerSkipsSmallTablesRetriesUselessRunsAndStopsWithItsOwner) {
    // Alternating buffers: nothing merges, and the count stays at the threshold.
    auto table = tableWith([](PieceTable& t) {
        // The first insert, at 0, gives two pieces; those at 3, 6 and 9 each split an original
        // piece and add two more, making 8, the threshold used for the second scheduler.
        for (int i = 0; i < 4; ++i) t.insert("x", static_cast<uint64_t>(i) * 3);
    });
    std::shared_ptr<PieceTable> current = table;
    auto small = CompactionScheduler::make([&] { return current; }, 100, 2.0);
    small->rearmIdleTimer();
    loop().advance(2.5);
    loop().runPending();
    EXPECT_EQ(small->totalRuns(), 0) << "below the threshold no run starts";

    auto useless = CompactionScheduler::make([&] { return current; }, 8, 2.0);
    useless->rearmIdleTimer();
    loop().advance(2.5);
    ASSERT_TRUE(loop().runUntil([&] { return useless->totalRuns() == 1; }));
    EXPECT_FALSE(useless->lastResult()->swapped);
    EXPECT_TRUE(useless->isArmed()) << "tries again after another idle interval";

    // The test still holds the table, so only the callback's null result can keep the rearmed
    // scheduler from a second run.
    current = nullptr;  // the document is gone
    loop().advance(2.5);
    loop().runPending();
    EXPECT_EQ(useless->totalRuns(), 1);
}

}  // namespace
}  // namespace tavrin::storage
