/*
 * Runs edits, undo, redo and recovery replay on documents opened from small real files, then
 * checks the text, the line index, the events and the undo stack. Edits at many sites go through
 * applyLineEdits, which leaves one undo entry holding a sub-edit per applied site, while single
 * edits go through applyEdit. The line starts the index reports are compared with expectedStarts,
 * which scans the bytes afresh. When a step restarts the index, settleIndex must run before line
 * starts or the line count are read, because the rebuild finishes on the test's loop.
 */
#include "DocumentTestSupport.h"

namespace tavrin::document {
namespace {

using testing::DocumentTest;
using Site = storage::PieceTable::BulkEditSite;
using storage::UndoEntry;

class DocumentUndoTest : public DocumentTest {
protected:
    // `count` lines "line NNNNN\n" (11 bytes each).
    static std::string numberedLines(int count) {
        std::string text;
        char line[32];
        for (int i = 0; i < count; ++i) {
            // Five characters of text, five digits and the break make 11 bytes, so line i starts
            // at i * 11 as long as i stays below 100000. The offsets in the tests below rely on
            // this.
            std::snprintf(line, sizeof line, "line %05d\n", i);
            text += line;
        }
        return text;
    }
    // One site per line start inserting `insert`.
    static std::vector<Site> atLineStarts(int count, std::string_view insert, int stride = 11) {
        std::vector<Site> sites;
        for (int i = 0; i < count; ++i) {
            uint64_t at = static_cast<uint64_t>(i) * stride;
            sites.push_back({{at, at}, bytes(insert)});
        }
        return sites;
    }
};

TEST_F(DocumentUndoTest, IndentingManyLinesIsOneStepAndFoldsAtOnce) {
    const std::string original = numberedLines(5000);
    auto doc = openText(original);
    std::vector<BulkLineEdit> reported;
    int bulkApplied = 0;
    observers.push_back(doc->events().onBulkLinesEdited.add(
        [&](const std::vector<BulkLineEdit>& e) { reported = e; }));
    observers.push_back(doc->events().onBulkEditApplied.add([&] { ++bulkApplied; }));
    int single = 0;
    observers.push_back(
        doc->events().onEditApplied.add([&](uint64_t, uint64_t, uint64_t, int64_t) { ++single; }));
    const uint64_t generation = doc->localEditGeneration();

    // One tab per line gives a net delta of 5000, and the caret moves from 0 to 1 past the first
    // tab. The whole batch counts as one local edit, so the generation rises by one rather than by
    // 5000.
    auto outcome = doc->applyLineEdits(atLineStarts(5000, "\t"), "Indent", {0, 0});
    EXPECT_TRUE(outcome.applied);
    EXPECT_EQ(outcome.sitesApplied, 5000);
    EXPECT_EQ(outcome.caret, 1u);
    EXPECT_EQ(outcome.netByteDelta, 5000);
    EXPECT_EQ(doc->localEditGeneration(), generation + 1);
    EXPECT_EQ(doc->history().store().undoStack.size(), 1u);
    EXPECT_EQ(doc->history().store().undoStack.back().batchSubEdits->size(), 5000u);
    // More than 999 deltas: folded without waiting for the timer.
    EXPECT_EQ(doc->makeDiagnostics().deltaCount, 0);
    // An edit within each of the 5000 lines: one entry for the run of lines.
    EXPECT_EQ(reported, (std::vector<BulkLineEdit>{{0, 0, 0, false, 5000}}));
    EXPECT_EQ(bulkApplied, 1);
    EXPECT_EQ(single, 0);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));

    // Undo hands back the selection given to applyLineEdits, and redo the caret after the edit.
    // The index is settled after each, before its starts are compared.
    EXPECT_EQ(doc->history().undoBatch(), (Selection{0, 0}));
    settleIndex(*doc);
    EXPECT_EQ(text(*doc), original);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(original));
    EXPECT_EQ(doc->history().redoBatch(), (Selection{1, 1}));
    settleIndex(*doc);
    EXPECT_EQ(text(*doc).substr(0, 12), "\tline 00000\n");
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
}

TEST_F(DocumentUndoTest, DeletingWholeLinesRestartsTheIndexAndReportsOneRun) {
    const std::string original = numberedLines(20);
    auto doc = openText(original);
    doc->bookmarkStore().setLines({2, 5, 15}, false);
    std::vector<BulkLineEdit> reported;
    observers.push_back(doc->events().onBulkLinesEdited.add(
        [&](const std::vector<BulkLineEdit>& e) { reported = e; }));
    doc->applyLineEdits({{{33, 143}, {}}}, "Delete Lines", {33, 33});
    EXPECT_EQ(reported, (std::vector<BulkLineEdit>{{3, 10, 0, true}}));
    // The 5 here is the old bookmark 15 moved up by ten lines. The old bookmark 5 was inside the
    // deleted range and is gone.
    EXPECT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{2, 5}));
    const auto& batch = doc->history().store().undoStack.back();
    ASSERT_EQ(batch.batchSubEdits->size(), 1u);
    EXPECT_EQ(batch.batchSubEdits->front().originalBytes.size(), 110u);
    settleIndex(*doc);
    EXPECT_EQ(doc->snapshot().lines().lineCount(), 10);
    doc->history().undoBatch();
    settleIndex(*doc);
    EXPECT_EQ(text(*doc), original);
}

TEST_F(DocumentUndoTest, RefusedSiteIsLeftOutOfTheBatchAndTheReport) {
    auto doc = openText("aaaa\nbbbb\ncccc\n");
    std::vector<BulkLineEdit> reported;
    observers.push_back(doc->events().onBulkLinesEdited.add(
        [&](const std::vector<BulkLineEdit>& e) { reported = e; }));
    // The second site overlaps the first.
    auto outcome = doc->applyLineEdits(
        {{{0, 2}, bytes("X")}, {{1, 3}, bytes("Y")}, {{10, 11}, bytes("Z")}}, "Replace", {0, 0});
    EXPECT_EQ(outcome.sitesApplied, 2);
    EXPECT_EQ(outcome.caret, 1u);
    EXPECT_EQ(text(*doc), "Xaa\nbbbb\nZccc\n");
    ASSERT_EQ(doc->history().store().undoStack.back().batchSubEdits->size(), 2u);
    EXPECT_EQ(reported, (std::vector<BulkLineEdit>{{0, 0, 0, false}, {2, 0, 0, false}}));
    // Undo restores the text exactly because the batch holds sub-edits for the two applied sites
    // alone; an entry for the refused one would put back bytes that were never removed.
    doc->history().undoBatch();
    EXPECT_EQ(text(*doc), "aaaa\nbbbb\ncccc\n");
}

TEST_F(DocumentUndoTest, ManySiteEditOverItsBudgetDropsTheHistory) {
    auto doc = openText("abc\ndef\n");
    doc->applyEdit({0, 0}, "x", {0, 0});
    // The edit itself still goes through, but it can't be undone. The earlier insertion of "x"
    // loses its undo entry too, which is why undoBatch has nothing to return afterwards.
    auto outcome = doc->applyLineEdits({{{1, 2}, bytes("Q")}}, "Cmd", {0, 0}, UndoPreflight{5, 6});
    EXPECT_TRUE(outcome.applied);
    EXPECT_FALSE(outcome.undoable);
    EXPECT_FALSE(doc->history().undoBatch());
    settleIndex(*doc);  // restarted although no terminator was involved
    EXPECT_EQ(text(*doc), "xQbc\ndef\n");
}

// The size of the batch decides how undo reports itself: 63 sub-edits raise one onEditApplied
// each, 64 raise a single onBulkEditApplied. Text, selection and line starts must come out the
// same either way, and the generation rises by one in both.
TEST_F(DocumentUndoTest, BatchesOf63And64SubEditsTakeTheirTwoPaths) {
    for (int count : {63, 64}) {
        SCOPED_TRACE(count);
        const std::string original = numberedLines(100);
        auto doc = openText(original);
        // Replacements of different lengths, so undo sites must shift.
        std::vector<Site> sites;
        for (int i = 0; i < count; ++i) {
            // Each site begins at the first digit of its line. Sites 0 to 3 remove 0, 1, 2 and 0
            // bytes and insert 0, 1, 2 and 3, a net growth of 3, so site 4, at 49 in the original,
            // is at 52 in the edited text. Undo has to use the shifted offset.
            uint64_t at = static_cast<uint64_t>(i) * 11 + 5;
            sites.push_back(
                {{at, at + (i % 3)}, bytes(std::string(static_cast<size_t>(i % 4), 'R'))});
        }
        doc->applyLineEdits(sites, "Replace All", {5, 5});
        const std::string edited = text(*doc);
        int singles = 0;
        int bulks = 0;
        // Added after the edit, so the counters see the undo but not the replacement that came
        // before it.
        observers.push_back(doc->events().onEditApplied.add(
            [&](uint64_t, uint64_t, uint64_t, int64_t) { ++singles; }));
        observers.push_back(doc->events().onBulkEditApplied.add([&] { ++bulks; }));
        const uint64_t generation = doc->localEditGeneration();
        EXPECT_EQ(doc->history().undoBatch(), (Selection{5, 5}));
        settleIndex(*doc);
        EXPECT_EQ(text(*doc), original);
        EXPECT_EQ(doc->localEditGeneration(), generation + 1);
        EXPECT_EQ(singles, count == 63 ? 63 : 0);
        EXPECT_EQ(bulks, count == 64 ? 1 : 0);
        doc->history().redoBatch();
        settleIndex(*doc);
        EXPECT_EQ(text(*doc), edited);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(edited));
    }
}

TEST_F(DocumentUndoTest, BulkUndoThatNoLongerFitsIsRefusedAndReturned) {
    // A 64-site batch, then the file is replaced by a short one through a
    // reload that keeps the history (as after a save): the batch no longer fits.
    auto doc = openText(numberedLines(64));
    ASSERT_TRUE(doc->applyLineEdits(atLineStarts(64, "x"), "Stale", {0, 0}).applied);
    test::writeFile(doc->url(), "short\n");
    ASSERT_TRUE(doc->reloadFromDisk(true));
    std::vector<std::string> refusals;
    observers.push_back(
        doc->events().onReplayRefused.add([&](const std::string& m) { refusals.push_back(m); }));
    // Read after the reload, so that the comparison below covers the refused undo alone.
    const uint64_t generation = doc->localEditGeneration();
    EXPECT_FALSE(doc->history().undoBatch());
    EXPECT_EQ(refusals,
              std::vector<std::string>{"Undo couldn't rebuild that batch — nothing was changed"});
    // The refused entry is back on the undo stack and has not moved to the redo stack, so the
    // history is as it was before the attempt.
    EXPECT_EQ(doc->history().store().undoStack.size(), 1u);
    EXPECT_TRUE(doc->history().store().redoStack.empty());
    EXPECT_EQ(doc->localEditGeneration(), generation);
    EXPECT_EQ(text(*doc), "short\n");
}

TEST_F(DocumentUndoTest, UndoOnEmptyHistoryChangesNothing) {
    auto doc = openText("x\n");
    EXPECT_FALSE(doc->history().undoBatch());
    EXPECT_FALSE(doc->history().redoBatch());
    // A failed undo or redo must not count as a local edit.
    EXPECT_EQ(doc->localEditGeneration(), 0u);
}

TEST_F(DocumentUndoTest, UndoAndRedoRestoreCarets) {
    auto doc = openText("hello\n");
    // Undo returns the selection passed in here, {0, 5}. Redo puts the caret behind the inserted
    // text: offset 0 plus three bytes gives {3, 3}.
    doc->applyEdit({0, 5}, "bye", {0, 5});
    EXPECT_EQ(doc->history().undoBatch(), (Selection{0, 5}));
    EXPECT_EQ(text(*doc), "hello\n");
    EXPECT_EQ(doc->history().redoBatch(), (Selection{3, 3}));
    EXPECT_EQ(text(*doc), "bye\n");
}

// Fills in just the offset and the two byte strings, which is what replay needs to check and apply
// an edit; the other fields keep their defaults.
UndoEntry recovered(uint64_t at, std::string_view original, std::string_view inserted) {
    UndoEntry e;
    e.docOffsetAtEdit = at;
    e.originalBytes.assign(original.begin(), original.end());
    e.insertedBytes.assign(inserted.begin(), inserted.end());
    return e;
}

// Each offset refers to the text left by the edits before it, and originalBytes must match what
// stands there. The first number of the expected result counts the edits applied, the second those
// left over, including the one that stopped the replay.
TEST_F(DocumentUndoTest, ReplayStopsAtTheFirstEditThatDoesNotFit) {
    struct Case {
        const char* name;
        std::vector<UndoEntry> edits;
        ReplayResult expected;
        std::string text;
    };
    // In the first case "+" at 3 gives "AB\n+cd\n", which puts the last break at 6, where the
    // third edit removes it. In the second, "cd" stands where "zz" is expected, so the "!" is not
    // tried although it would fit. In the third, the insert makes the text 7 bytes long, and three
    // bytes from 5 would reach 8. An edit that neither removes nor inserts stops the replay as
    // well.
    const Case cases[] = {
        {"all fit",
         {recovered(0, "ab", "AB"), recovered(3, "", "+"), recovered(6, "\n", "")},
         {3, 0, 0},
         "AB\n+cd"},
        {"second expects other bytes",
         {recovered(0, "ab", "AB"), recovered(3, "zz", "y"), recovered(0, "", "!")},
         {1, 2, 0},
         "AB\ncd\n"},
        {"range past the end",
         {recovered(4, "", "x"), recovered(5, "\nxx", "")},
         {1, 1, 0},
         "ab\ncxd\n"},
        {"edit that changes nothing",
         {recovered(1, "", ""), recovered(0, "", "x")},
         {0, 2, 0},
         "ab\ncd\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText("ab\ncd\n");
        EXPECT_EQ(doc->history().replayRecoveredEdits(c.edits), c.expected);
        EXPECT_EQ(text(*doc), c.text);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(c.text));
    }
}

TEST_F(DocumentUndoTest, ReplayAcrossTheUnscannedPartRebuildsOnceAtTheEnd) {
    // The last argument skips the index build, so the edits land in text that has not been scanned
    // for lines. The first turns "d" into a second break without changing the length, so "e" is
    // still at 6 for the second.
    auto doc = openText("ab\ncd\nef\n", LargeFileOpenMode::wholeFileVirtual(), false);
    auto result =
        doc->history().replayRecoveredEdits({recovered(4, "d", "\n"), recovered(6, "e", "E")});
    EXPECT_EQ(result, (ReplayResult{2, 0, 0}));
    settleIndex(*doc);
    EXPECT_EQ(lineStarts(*doc), expectedStarts("ab\nc\n\nEf\n"));
    // The replayed edits are ordinary undoable edits.
    EXPECT_TRUE(doc->history().undoBatch());
    // Two undos are needed, since each replayed edit has its own entry.
    EXPECT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), "ab\ncd\nef\n");
}

}  // namespace
}  // namespace tavrin::document

namespace tavrin::document {
namespace {

// Checks both sides of the limit: 999 pending deltas stay and wait for the scheduled fold, while
// 1000 are folded within the edit and leave nothing scheduled. After the delay both cases must
// have no deltas and the same line starts as a fresh scan.
TEST_F(DocumentUndoTest, PendingDeltasFoldAtOnceFromOneThousand) {
    for (int count : {999, 1000}) {
        SCOPED_TRACE(count);
        auto doc = openText(numberedLines(1000));
        doc->applyLineEdits(atLineStarts(count, "  "), "Indent", {0, 0});
        EXPECT_EQ(doc->makeDiagnostics().deltaCount, count == 999 ? 999 : 0);
        EXPECT_EQ(doc->indexUpkeep().isFoldScheduled(), count == 999);
        loop().advance(DocumentIndexUpkeep::kCoalesceDelay);
        EXPECT_EQ(doc->makeDiagnostics().deltaCount, 0);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
    }
}

// A thousand carets typing folds every key at once; the starts must stay
// those of a fresh scan through keys, a line break among them and undo.
TEST_F(DocumentUndoTest, RepeatedManyCaretTypingKeepsLineStartsOfAFreshScan) {
    const std::string original = numberedLines(3000);
    auto doc = openText(original);
    for (int key = 0; key < 3; ++key) {
        SCOPED_TRACE(key);
        std::vector<Site> sites;
        for (int i = 0; i < 1000; ++i) {
            // Offsets are taken in the text as it stands at this key. They are 30 bytes apart and
            // reach at most 29975, inside the original 33000 bytes.
            const uint64_t at = static_cast<uint64_t>(i) * 30 + 3 + static_cast<uint64_t>(key);
            sites.push_back({{at, at}, bytes("x")});
        }
        ASSERT_TRUE(doc->applyLineEdits(sites, "Typing", {0, 0}).applied);
        EXPECT_EQ(doc->makeDiagnostics().deltaCount, 0);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
    }
    // Three keys of 1000 bytes bring the text to 36000 bytes, so this edit replaces the two bytes
    // at 18000 with a line break, amid lines whose starts have already been folded three times.
    const uint64_t middle = text(*doc).size() / 2;
    doc->applyEdit({middle, middle + 2}, "\n", {middle, middle});
    settleIndex(*doc);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
    // Three typing batches and the line break make four entries; batches with the same name are
    // not merged.
    for (int step = 0; step < 4; ++step) ASSERT_TRUE(doc->history().undoBatch());
    settleIndex(*doc);
    EXPECT_EQ(text(*doc), original);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(original));
}

// A caret at the very end of a text that ends with a line break: what it
// types is a new last line.
TEST_F(DocumentUndoTest, ManySiteTypingAfterTheFinalLineBreakStartsANewLine) {
    auto doc = openText("ab\ncd\n");
    // Offset 6 is the end of the six-byte text, behind its last break. Before the edit the index
    // counts two lines, as a final break opens no line of its own; the "y" makes a third, starting
    // at 7 because the "x" shifts it by one.
    ASSERT_TRUE(doc->applyLineEdits({{{0, 0}, bytes("x")}, {{6, 6}, bytes("y")}}, "Typing", {0, 0})
                    .applied);
    settleIndex(*doc);
    EXPECT_EQ(text(*doc), "xab\ncd\ny");
    EXPECT_EQ(doc->snapshot().lines().lineCount(), 3);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
    ASSERT_TRUE(doc->history().undoBatch());
    settleIndex(*doc);
    EXPECT_EQ(lineStarts(*doc), expectedStarts("ab\ncd\n"));
}

TEST_F(DocumentUndoTest, ProgressArrivesLaterOnTheMainLoopAndNotForAnEmptyFold) {
    auto doc = openText("ab\ncd\n");
    int calls = 0;
    Progress progress = [&](const storage::LineIndexSnapshot&) { ++calls; };
    // With no pending deltas there is nothing to fold, so the callback must stay silent even after
    // the loop has run.
    doc->indexUpkeep().coalesceDeltas(progress);
    loop().runPending();
    EXPECT_EQ(calls, 0);
    doc->applyEdit({1, 1}, "x", {1, 1}, std::nullopt, progress);
    // Still zero: the report is queued on the loop and not made from inside applyEdit, so a caller
    // can't count on it having run when the edit returns.
    EXPECT_EQ(calls, 0);
    loop().runPending();
    EXPECT_EQ(calls, 1);
    loop().advance(DocumentIndexUpkeep::kCoalesceDelay);  // the fold reports too
    EXPECT_EQ(calls, 2);
}

TEST_F(DocumentUndoTest, SmallIndexIsNotPromoted) {
    auto doc = openText("a\nb\n");
    int reports = 0;
    observers.push_back(doc->events().onTierPromotionStateChanged.add(
        [&](const TavrinDocument::TierPromotionState&) { ++reports; }));
    // Asking for promotion with a two-line index must raise no state change and leave the index in
    // its in-memory tier.
    doc->indexUpkeep().promoteIfNeeded();
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(doc->makeDiagnostics().indexTierName, storage::InMemoryLineIndex::kTierInMemory);
}

}  // namespace
}  // namespace tavrin::document
