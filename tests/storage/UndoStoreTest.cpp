/*
 * Checks the undo store's bookkeeping: which entries the undo and redo stacks hold, what they
 * weigh, and where the saved state lies among them. Tests build entries of a chosen size, record
 * them into a store over a fixed memory figure, and compare the store's running weight with one
 * summed afresh from its stacks. An entry weighs 256 bytes plus its inserted and original bytes,
 * so 744 inserted bytes weigh 1,000 and 500 weigh 756. Memory pressure and typing pauses go
 * through a loop the tests drive by hand, so a posted trim takes effect only once a test runs that
 * loop.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "FixedMemory.h"
#include "TestSupport.h"
#include "platform/MemoryPressure.h"
#include "storage/UndoStore.h"

namespace tavrin::storage {
namespace {

constexpr int64_t kUndoMiB = 1024 * 1024;
constexpr int64_t kUndoGiB = 1024 * kUndoMiB;

using test::FixedMemory;

// The bytes are filler, since only their number and the offset matter to the assertions. The
// cursor ends after the insertion: insertEntry(1, 2) leaves it at 3. With both counts zero the
// description falls through to "Delete".
UndoEntry insertEntry(uint64_t offset, size_t inserted, size_t removed = 0) {
    UndoEntry e;
    e.docOffsetAtEdit = offset;
    e.insertedBytes.assign(inserted, 'x');
    e.originalBytes.assign(removed, 'y');
    e.cursorBefore = {offset, offset};
    e.cursorAfter = {offset + inserted, offset + inserted};
    e.description = inserted && removed ? "Replace" : inserted ? "Insert" : "Delete";
    return e;
}

// Sums the entries anew instead of reading a stored total, which makes it an independent check on
// the store's running count.
int64_t stackWeight(const UndoStore::Stack& stack) {
    int64_t w = 0;
    for (const auto& e : stack) w += e.memoryWeight();
    return w;
}

// Redo entries and the buffer of an open batch count towards the total just as undo entries do. A
// step that moves or drops an entry without adjusting the total shows up here as a difference.
void expectWeightInvariant(const UndoStore& store) {
    EXPECT_EQ(store.memoryWeight, stackWeight(store.undoStack) + stackWeight(store.redoStack) +
                                      store.batchBufferWeight);
}

class UndoStoreTest : public test::ManualLoopTest {
protected:
    // A small store: floor 10,000 bytes, so tests stay tiny.
    std::unique_ptr<UndoStore> makeStore(int64_t floor = 10'000, uint64_t available = 0) {
        // With no available memory the cap is a quarter of the history, which for these small
        // histories lies below the floor, so the floor decides. The provider is replaced before
        // anything is recorded, so the host's real memory cannot sway later caps.
        auto store = std::make_unique<UndoStore>(floor, 4 * kUndoGiB, 0.25);
        store->memoryProvider = std::make_shared<FixedMemory>(available);
        return store;
    }
};

TEST(UndoCapPolicyTest, QuarterOfReclaimableClampedToFloorAndCeiling) {
    UndoCapPolicy policy{0.25, UndoStore::kDocumentFloorBytes, UndoStore::kDocumentCeilingBytes};
    struct Case {
        uint64_t reclaimable;
        int64_t cap;
    };
    // The floor holds up to 400 MiB, a quarter of which is exactly 100 MiB. Four bytes less would
    // give 104,857,599 and is raised to the floor; four bytes more gives 104,857,601 and passes
    // through. From 16 GiB upwards the 4 GiB ceiling holds, even for the largest 64-bit figure.
    const Case cases[] = {
        {0, 104'857'600},
        {200 * kUndoMiB, 104'857'600},
        {400 * kUndoMiB - 4, 104'857'600},
        {400 * kUndoMiB + 4, 104'857'601},
        {1 * kUndoGiB, 268'435'456},
        {3 * kUndoGiB + 3, 805'306'368},  // truncated, not rounded
        {16 * kUndoGiB, 4'294'967'296},
        {64 * kUndoGiB, 4'294'967'296},
        {UINT64_MAX, 4'294'967'296},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.capBytes(c.reclaimable), c.cap) << c.reclaimable;
}

TEST(UndoEntryTest, WeightCountsBytesOverheadAndSubEditsRecursively) {
    EXPECT_EQ(insertEntry(0, 300).memoryWeight(), 556);
    EXPECT_EQ(insertEntry(0, 10, 5).memoryWeight(), 271);

    UndoEntry batch;
    batch.isBatch = true;
    batch.description = "Bulk";
    batch.bookmarkLinesBefore = std::vector<int64_t>(1000, 1);  // not counted
    batch.batchSubEdits = std::vector<UndoEntry>{insertEntry(0, 300), insertEntry(10, 300)};
    // The batch's own 256 plus two sub-edits of 556 each. The thousand bookmark lines and the
    // description add nothing.
    EXPECT_EQ(batch.memoryWeight(), 1368);

    UndoEntry outer;
    outer.batchSubEdits = std::vector<UndoEntry>{batch};
    // The nested batch is weighed whole, with its own overhead and sub-edits, and the outer entry
    // adds just its 256.
    EXPECT_EQ(outer.memoryWeight(), 256 + 1368);
}

TEST_F(UndoStoreTest, StartsEmptyAtTheFloorCapWithAValidSavePoint) {
    auto store = makeStore();
    EXPECT_TRUE(store->undoStack.empty());
    EXPECT_TRUE(store->redoStack.empty());
    EXPECT_EQ(store->memoryWeight, 0);
    EXPECT_EQ(store->activeOperationCapBytes, 10'000);
    EXPECT_TRUE(store->isAtSavePoint());
    EXPECT_FALSE(store->isBatchOpen());
}

TEST_F(UndoStoreTest, UndoAndRedoMoveEntriesWithoutChangingWeight) {
    auto store = makeStore();
    ASSERT_TRUE(store->record(insertEntry(0, 1)));
    ASSERT_TRUE(store->record(insertEntry(1, 2)));
    int64_t weight = store->memoryWeight;
    EXPECT_EQ(weight, 257 + 258);

    const UndoEntry* undone = store->undo();
    ASSERT_NE(undone, nullptr);
    EXPECT_EQ(undone->docOffsetAtEdit, 1u);
    EXPECT_EQ(store->memoryWeight, weight);
    ASSERT_NE(store->undo(), nullptr);
    // Both entries are undone by now, so a third undo answers null and leaves the stacks alone:
    // redo still holds two.
    EXPECT_EQ(store->undo(), nullptr);
    EXPECT_EQ(store->redoStack.size(), 2u);

    const UndoEntry* redone = store->redo();
    ASSERT_NE(redone, nullptr);
    // Redo takes the entry undone last, which is the one recorded first, at offset 0.
    EXPECT_EQ(redone->docOffsetAtEdit, 0u);
    EXPECT_EQ(store->memoryWeight, weight);
    expectWeightInvariant(*store);

    // A failed apply puts entries back where they came from.
    store->returnUndoTopToRedo();
    EXPECT_EQ(store->redoStack.size(), 2u);
    store->returnRedoTopToUndo();
    EXPECT_EQ(store->undoStack.size(), 1u);
    EXPECT_EQ(store->undoStack.back().docOffsetAtEdit, 0u);
}

TEST_F(UndoStoreTest, RecordingEmptiesRedoAndSubtractsItsWeight) {
    auto store = makeStore();
    store->record(insertEntry(0, 100));
    store->record(insertEntry(100, 200));
    store->undo();
    // The undone entry of 456 bytes still counts while it waits on the redo stack; it leaves the
    // total when the next record discards it.
    EXPECT_EQ(store->memoryWeight, 356 + 456);
    EXPECT_TRUE(store->record(insertEntry(0, 10)));
    EXPECT_TRUE(store->redoStack.empty());
    EXPECT_EQ(store->memoryWeight, 356 + 266);
    expectWeightInvariant(*store);
}

TEST_F(UndoStoreTest, CapEvictsOldestEntriesAndAnOversizedEntryItself) {
    auto store = makeStore(2'000);
    // Four entries of 756 bytes: only two fit under 2,000.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(store->record(insertEntry(i * 500, 500)));
    ASSERT_EQ(store->undoStack.size(), 2u);
    // A third entry would make 2,268, so each of the last two records evicts the oldest one.
    // Offsets 0 and 500 go, and 1000 becomes the front.
    EXPECT_EQ(store->undoStack.front().docOffsetAtEdit, 1000u);
    EXPECT_EQ(store->memoryWeight, 2 * 756);

    // Heavier than the cap on its own: everything goes, including itself.
    EXPECT_FALSE(store->record(insertEntry(0, 5'000)));
    EXPECT_TRUE(store->undoStack.empty());
    EXPECT_TRUE(store->redoStack.empty());
    EXPECT_EQ(store->memoryWeight, 0);
    // A new store counts the empty history as saved. Once an entry has been evicted, undo can no
    // longer reach that state, so the save point cannot stand.
    EXPECT_TRUE(store->savePointInvalidated);
}

TEST_F(UndoStoreTest, SavePointFollowsUndoRedoAndEviction) {
    auto store = makeStore();
    for (int i = 0; i < 3; ++i) store->record(insertEntry(i, 1));
    store->markSavePoint();
    EXPECT_TRUE(store->isAtSavePoint());
    EXPECT_TRUE(store->entriesSinceSavePoint().empty());

    // Save after three edits, undo twice, save again: depth 1; a redo brings
    // one unsaved entry back.
    store->undo();
    store->undo();
    // The save was at depth 3 and the stack is now at 1. Undoing past the saved depth gives the
    // save point up until the next save.
    EXPECT_TRUE(store->savePointInvalidated);
    store->markSavePoint();
    EXPECT_EQ(store->savePointDepth, 1);
    store->redo();
    auto unsaved = store->entriesSinceSavePoint();
    ASSERT_EQ(std::ranges::distance(unsaved), 1);
    EXPECT_EQ(unsaved.begin()->docOffsetAtEdit, 1u);
    // Redo never makes an invalid save point valid again.
    store->undo();
    // This second undo goes below the saved depth of 1. The redo after it brings the stack back to
    // depth 1, yet the save point must stay invalid: matching depths alone do not make it good
    // again.
    store->undo();
    store->redo();
    EXPECT_TRUE(store->savePointInvalidated);
    EXPECT_TRUE(store->entriesSinceSavePoint().empty());
}

TEST_F(UndoStoreTest, UndoingAllSavedEditsLeavesNothingToReplayButDiffers) {
    auto store = makeStore();
    for (int i = 0; i < 3; ++i) store->record(insertEntry(i, 1));
    store->markSavePoint();
    for (int i = 0; i < 3; ++i) store->undo();
    EXPECT_TRUE(store->savePointInvalidated);
    // No entries since the save does not mean the document is unchanged. Callers have to ask
    // isAtSavePoint as well, because here the saved edits themselves are gone from the document.
    EXPECT_FALSE(store->isAtSavePoint());
    EXPECT_TRUE(store->entriesSinceSavePoint().empty());
}

TEST_F(UndoStoreTest, EvictionLowersTheSavePointThenInvalidatesIt) {
    // Room for exactly three entries of 756 bytes; a history that weighs just as much as the cap
    // is kept.
    auto store = makeStore(3 * 756);
    store->record(insertEntry(0, 500));
    store->record(insertEntry(1, 500));
    store->markSavePoint();              // depth 2
    store->record(insertEntry(2, 500));  // fits: 3 entries
    store->record(insertEntry(3, 500));  // evicts one: depth 1
    EXPECT_EQ(store->savePointDepth, 1);
    EXPECT_FALSE(store->savePointInvalidated);
    EXPECT_EQ(std::ranges::distance(store->entriesSinceSavePoint()), 2);
    // At depth 0 the saved state lies right beneath the oldest kept entry, so the save point still
    // holds. The next eviction removes an entry made after the save, and nothing left in the stack
    // can lead back to that state.
    store->record(insertEntry(4, 500));  // depth 0
    store->record(insertEntry(5, 500));  // the saved state is gone
    EXPECT_TRUE(store->savePointInvalidated);
    EXPECT_TRUE(store->entriesSinceSavePoint().empty());
}

TEST_F(UndoStoreTest, BatchBuffersUncappedThenPushesOneEntry) {
    auto store = makeStore(2'000, /*available=*/0);
    store->record(insertEntry(0, 100));
    store->undo();  // a redo entry the batch must not clear while open
    store->beginBatch("Indent", {5, 9});
    EXPECT_TRUE(store->isBatchOpen());
    // No cap inside the batch: 3 × 756 exceeds 2,000.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->record(insertEntry(40 + i, 500)));
    // The buffered edits are counted apart from the stacks but are already part of memoryWeight,
    // so the invariant holds in mid-batch too.
    EXPECT_EQ(store->batchBufferWeight, 3 * 756);
    EXPECT_EQ(store->redoStack.size(), 1u);
    expectWeightInvariant(*store);

    // The cap at beginBatch counted the open history as reclaimable:
    // (356 + 0) × 0.25 is below the floor.
    EXPECT_EQ(store->activeOperationCapBytes, 2'000);
    EXPECT_FALSE(store->endBatch({7, 7}));  // 256 + 2,268 > 2,000: evicted itself
    EXPECT_TRUE(store->undoStack.empty());
    // Closing the batch also discards the redo entry that had survived while it was open;
    // otherwise its 356 bytes would remain here.
    EXPECT_EQ(store->memoryWeight, 0);

    auto roomy = makeStore(100'000);
    roomy->beginBatch("Indent", {5, 9});
    roomy->record(insertEntry(40, 300));
    roomy->record(insertEntry(80, 300));
    EXPECT_TRUE(roomy->endBatch({7, 7}));
    ASSERT_EQ(roomy->undoStack.size(), 1u);
    const UndoEntry& batch = roomy->undoStack.back();
    EXPECT_TRUE(batch.isBatch);
    EXPECT_EQ(batch.description, "Indent");
    EXPECT_EQ(batch.docOffsetAtEdit, 40u);
    EXPECT_EQ(batch.cursorBefore, (Selection{5, 9}));
    EXPECT_EQ(batch.cursorAfter, (Selection{7, 7}));
    // Stops the test if there are no sub-edits, as the next line dereferences them.
    ASSERT_TRUE(batch.batchSubEdits);
    EXPECT_EQ(batch.batchSubEdits->size(), 2u);
    EXPECT_TRUE(batch.originalBytes.empty() && batch.insertedBytes.empty());
    // The two edits of 556 bytes plus 256 for the batch entry around them. Their weight moves from
    // the buffer to the stack, so it must not be counted in both.
    EXPECT_EQ(roomy->memoryWeight, 1368);
    EXPECT_EQ(roomy->batchBufferWeight, 0);
    EXPECT_FALSE(roomy->isBatchOpen());
}

TEST_F(UndoStoreTest, BatchCapComesFromReclaimableMemory) {
    auto store = makeStore(1'000, /*available=*/1'000'000);
    store->record(insertEntry(0, 744));  // weight 1,000
    store->beginBatch("Sort Lines", {});
    EXPECT_EQ(store->activeOperationCapBytes, 250'250);  // (1,000 + 1,000,000) / 4
    store->endBatch({});
}

TEST_F(UndoStoreTest, EndBatchWithoutOpenOrEmptyBatchPushesNothing) {
    auto store = makeStore();
    // True here says that nothing was lost to the cap, not that an entry was pushed: it is also
    // the answer when no batch is open and when the batch is empty.
    EXPECT_TRUE(store->endBatch({1, 1}));
    store->beginBatch("Nothing", {});
    EXPECT_TRUE(store->endBatch({1, 1}));
    EXPECT_TRUE(store->undoStack.empty());
    EXPECT_FALSE(store->isBatchOpen());
}

TEST_F(UndoStoreTest, TrimToCapDropsHistoryButNotTheOpenBatch) {
    auto store = makeStore();
    store->record(insertEntry(0, 10));
    store->record(insertEntry(1, 10));
    store->undo();
    store->beginBatch("Paste", {});
    store->record(insertEntry(3, 10));
    store->trimToCap();
    // The two recorded entries weigh 2 × 266 = 532, far below the 10,000 floor, and still both
    // stacks are emptied. This call therefore clears the history even when it would fit.
    EXPECT_TRUE(store->undoStack.empty());
    EXPECT_TRUE(store->redoStack.empty());
    EXPECT_TRUE(store->savePointInvalidated);
    // What remains is the buffered edit, 10 + 256 bytes, which endBatch below can still turn into
    // an entry.
    EXPECT_EQ(store->memoryWeight, 266);
    EXPECT_TRUE(store->isBatchOpen());
    expectWeightInvariant(*store);
    EXPECT_TRUE(store->endBatch({}));
    EXPECT_EQ(store->undoStack.size(), 1u);
}

TEST_F(UndoStoreTest, RemoveAllResetsHistoryAndSavePoint) {
    auto store = makeStore();
    for (int i = 0; i < 3; ++i) store->record(insertEntry(i, 10));
    store->markSavePoint();
    // Undoing below the saved depth invalidates the save point first, so the assertions show that
    // removeAll restores it and does not merely leave it alone.
    store->undo();
    store->removeAll();
    EXPECT_TRUE(store->undoStack.empty() && store->redoStack.empty());
    EXPECT_EQ(store->memoryWeight, 0);
    EXPECT_EQ(store->savePointDepth, 0);
    EXPECT_FALSE(store->savePointInvalidated);
    EXPECT_TRUE(store->isAtSavePoint());
}

TEST_F(UndoStoreTest, MemoryPressureDropsRedoFirstThenOldestUndoToTheFloor) {
    // Scaled down: 50 entries of 1,000 bytes (history 50,000) over a floor of
    // 10,000.
    auto store = makeStore(10'000);
    // Raises the cap by hand so that 50,000 bytes can build up. Under the floor cap, records would
    // evict down to 10,000 and the pressure handler would have nothing to trim.
    store->activeOperationCapBytes = 1'000'000;
    for (int i = 0; i < 50; ++i) store->record(insertEntry(i, 744));
    for (int i = 0; i < 5; ++i) store->undo();
    store->markSavePoint();  // depth 45
    ASSERT_EQ(store->memoryWeight, 50'000);

    platform::simulateMemoryPressure(platform::MemoryPressureLevel::warning);
    EXPECT_EQ(store->memoryWeight, 50'000) << "handled on the main loop, not the event's thread";
    loop().runPending();

    EXPECT_TRUE(store->redoStack.empty());
    EXPECT_EQ(store->undoStack.size(), 10u);
    EXPECT_EQ(store->undoStack.front().docOffsetAtEdit, 35u);  // the newest ones stay
    EXPECT_EQ(store->memoryWeight, 10'000);
    // Dropping the five redo entries leaves 45,000, and 35 undo entries follow to reach 10,000.
    // The saved depth falls with each of those: 45 − 35 = 10, still the top of the stack.
    EXPECT_EQ(store->savePointDepth, 10);
    EXPECT_FALSE(store->savePointInvalidated);
    expectWeightInvariant(*store);
}

TEST_F(UndoStoreTest, MemoryPressureStopsWithRedoOnceUnderTheFloor) {
    auto store = makeStore(3'000);
    store->activeOperationCapBytes = 1'000'000;
    for (int i = 0; i < 5; ++i) store->record(insertEntry(i, 744));
    store->undo();
    store->undo();
    platform::simulateMemoryPressure(platform::MemoryPressureLevel::critical);
    loop().runPending();
    // 5,000 → drop the farthest redo (the older one) → 4,000 → the other
    // redo → 3,000: the undo stack is untouched.
    EXPECT_TRUE(store->redoStack.empty());
    EXPECT_EQ(store->undoStack.size(), 3u);
    EXPECT_EQ(store->memoryWeight, 3'000);
}

TEST_F(UndoStoreTest, PressureAfterTheStoreIsGoneDoesNothing) {
    auto store = makeStore();
    store->record(insertEntry(0, 10));
    platform::simulateMemoryPressure(platform::MemoryPressureLevel::warning);
    // The order matters: pressure has already posted its task, which then has to outlive the store
    // it was meant for.
    store.reset();
    EXPECT_EQ(loop().runPending(), 1u);  // the posted task runs and finds no store
}

// Typed steps of one typist: single insertions, or one insertion per site.
UndoEntry typed(uint64_t offset, std::string_view bytes) {
    UndoEntry e;
    e.docOffsetAtEdit = offset;
    e.insertedBytes.assign(bytes.begin(), bytes.end());
    e.cursorBefore = {offset, offset};
    e.cursorAfter = {offset + bytes.size(), offset + bytes.size()};
    e.description = UndoStore::kTypingDescription;
    return e;
}

// Expects at least one site, ordered from the highest offset to the lowest. The batch takes its
// offset from the last, lowest site, and must read it before the vector is moved away.
UndoEntry typedAtSites(std::vector<UndoEntry> highestFirst) {
    UndoEntry batch;
    batch.isBatch = true;
    batch.description = "Multi-Cursor Edit";
    batch.docOffsetAtEdit = highestFirst.back().docOffsetAtEdit;
    batch.batchSubEdits = std::move(highestFirst);
    return batch;
}

std::string insertedText(const UndoEntry& e) {
    return {e.insertedBytes.begin(), e.insertedBytes.end()};
}

TEST_F(UndoStoreTest, TypedStepsJoinWhileTheyContinueTheRunAndNeverTheSavedEntry) {
    auto store = makeStore();
    // Recorded entries can join only while a typist is set. "ab" at 4 ends at 6, where "c" begins,
    // so the two become one entry.
    store->typingStepOf = 1;
    ASSERT_TRUE(store->record(typed(4, "ab")));
    ASSERT_TRUE(store->record(typed(6, "c")));
    ASSERT_EQ(store->undoStack.size(), 1u);
    EXPECT_EQ(insertedText(store->undoStack.back()), "abc");
    EXPECT_EQ(store->undoStack.back().cursorAfter, (Selection{7, 7}));
    expectWeightInvariant(*store);

    // Not where the run ends, another typist, a pause of a second: new steps.
    ASSERT_TRUE(store->record(typed(5, "x")));
    EXPECT_EQ(store->undoStack.size(), 2u);
    // The run of "x" ends at 6, just where "y" starts, so the change of typist alone separates
    // them.
    store->typingStepOf = 2;
    ASSERT_TRUE(store->record(typed(6, "y")));
    EXPECT_EQ(store->undoStack.size(), 3u);
    loop().advance(UndoStore::kTypingPauseSeconds);
    ASSERT_TRUE(store->record(typed(7, "z")));
    EXPECT_EQ(store->undoStack.size(), 4u);
    // Half the pause is short enough: this "z" joins the one before it, while the full pause above
    // had started a new entry.
    loop().advance(UndoStore::kTypingPauseSeconds / 2);
    ASSERT_TRUE(store->record(typed(8, "z")));
    EXPECT_EQ(store->undoStack.size(), 4u);

    // After a save the saved entry keeps its bytes: the journal and the
    // in-place save read the entries after it.
    store->markSavePoint();
    // Position, typist and timing would all allow a join here; the save point alone prevents it.
    ASSERT_TRUE(store->record(typed(9, "s")));
    ASSERT_EQ(store->undoStack.size(), 5u);
    EXPECT_EQ(insertedText(store->undoStack[3]), "zz");
    ASSERT_EQ(store->entriesSinceSavePoint().size(), 1u);
    EXPECT_EQ(insertedText(*store->entriesSinceSavePoint().begin()), "s");

    // Undo and redo end the run; so does an edit that is no typed step.
    store->undo();
    store->redo();
    // Offset 10 is where "s" ends, but the undo and redo in between have closed that run.
    ASSERT_TRUE(store->record(typed(10, "t")));
    EXPECT_EQ(store->undoStack.size(), 6u);
    store->typingStepOf.reset();
    ASSERT_TRUE(store->record(insertEntry(11, 1)));
    store->typingStepOf = 2;
    ASSERT_TRUE(store->record(typed(12, "u")));
    EXPECT_EQ(store->undoStack.size(), 8u);
    expectWeightInvariant(*store);
}

TEST_F(UndoStoreTest, TypedStepsAtSeveralSitesJoinSiteBySite) {
    auto store = makeStore();
    store->typingStepOf = 1;
    // Carets at 2 and 10; the first step replaces one byte at 2 with "ab".
    UndoEntry low = typed(2, "ab");
    low.originalBytes = {'q'};
    ASSERT_TRUE(store->record(typedAtSites({typed(10, "ab"), low})));
    // The next keys land after each site's text: at 4, and at 13 (10, moved
    // by the lower site's growth of one byte, plus its own two).
    ASSERT_TRUE(store->record(typedAtSites({typed(13, "c"), typed(4, "c")})));
    ASSERT_EQ(store->undoStack.size(), 1u);
    const auto& sites = *store->undoStack.back().batchSubEdits;
    EXPECT_EQ(insertedText(sites[0]), "abc");
    // Sites are applied from the highest down, so the upper one keeps its offset from before the
    // lower site grew. Joining adds to its text without moving it.
    EXPECT_EQ(sites[0].docOffsetAtEdit, 10u);
    EXPECT_EQ(insertedText(sites[1]), "abc");
    // The byte replaced by the first step must survive the join, or undoing the joined entry could
    // not restore it.
    EXPECT_EQ(sites[1].originalBytes, std::vector<uint8_t>{'q'});
    expectWeightInvariant(*store);

    // One site off its run (the upper one is at 15 now), or another number
    // of sites: a step of its own.
    ASSERT_TRUE(store->record(typedAtSites({typed(16, "d"), typed(5, "d")})));
    // Joining is all or nothing: the lower site does continue its run at 5, but the upper one does
    // not, so neither is merged.
    EXPECT_EQ(store->undoStack.size(), 2u);
    ASSERT_TRUE(store->record(typedAtSites({typed(20, "e"), typed(10, "e"), typed(5, "e")})));
    EXPECT_EQ(store->undoStack.size(), 3u);
}

TEST_F(UndoStoreTest, CapSummaryNamesCapShareReclaimableAndHistory) {
    auto store = std::make_unique<UndoStore>(UndoStore::kDocumentFloorBytes,
                                             UndoStore::kDocumentCeilingBytes, 0.25);
    store->memoryProvider = std::make_shared<FixedMemory>(4'000'000'000);
    store->record(insertEntry(0, 1'199'744));  // weight 1,200,000
    EXPECT_EQ(store->reclaimableBytes(), 4'001'200'000u);
    // A quarter of 4,001,200,000 is 1,000,300,000, between floor and ceiling, and shows as 1 GB.
    // The summary uses decimal units, unlike the binary floor and ceiling.
    EXPECT_EQ(store->capSummary(), "1 GB = 25% of 4 GB reclaimable · history 1.2 MB");

    // Unreadable host figures: the cap still comes from the history alone.
    store->memoryProvider = std::make_shared<FixedMemory>(0);
    // A quarter of the 1,200,000 bytes of history is 300,000, so the floor takes over.
    EXPECT_EQ(store->currentCapBytes(), UndoStore::kDocumentFloorBytes);
}

TEST_F(UndoStoreTest, HostProviderReadsAvailableMemory) {
    // The override outlives the call, so it must be cleared before the test ends. The check
    // between uses EXPECT, which lets the reset run even when it fails.
    platform::setMemoryInfoOverride(platform::MemoryInfo{8 * kUndoGiB, 3 * kUndoGiB, kUndoGiB});
    EXPECT_EQ(HostStatisticsMemoryProvider().availableBytes(), static_cast<uint64_t>(3 * kUndoGiB));
    platform::setMemoryInfoOverride(std::nullopt);
}

}  // namespace
}  // namespace tavrin::storage
