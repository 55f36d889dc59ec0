/*
 * Checks that a document's bytes, line index, bookmarks and undo history stay in agreement as
 * edits are made. The tests open text through the fixture, change it with applyEdit or
 * applyLineEdits, and compare the result with the expected text, line starts, notifications and
 * outcome. Folding of pending index deltas depends on elapsed time, so the tests that care about
 * it move the fixture's loop forward by hand. Other cases cover refusals during a save or on a
 * read-only document, and edits that cannot be undone.
 */
#include "DocumentTestSupport.h"

namespace tavrin::document {
namespace {

using lognav::LineEdit;
using testing::DocumentTest;

// Collects what a document announces, so a test can compare whole sequences of notifications and
// not just the last one. The callbacks capture this, so a Recorder has to stay at the same address
// while it is attached.
struct Recorder {
    struct Applied {
        uint64_t start, removed, inserted;
        // Net change in the number of lines: 0 for a typed letter, 1 for an inserted line break.
        int64_t lines;
        bool operator==(const Applied&) const = default;
    };
    struct Lines {
        int64_t line, removed, inserted;
        bool operator==(const Lines&) const = default;
    };
    std::vector<Applied> applied;
    std::vector<Lines> lines;
    int blocked = 0;
    // Declared last and therefore destroyed first, so the tokens go before the vectors and the
    // counter that the callbacks write to.
    platform::ObserverTokens observers;

    // Adds subscriptions without dropping earlier ones, so one Recorder can follow several
    // documents and its totals then cover all of them.
    void attach(TavrinDocument& doc) {
        observers.push_back(
            doc.events().onEditApplied.add([this](uint64_t s, uint64_t r, uint64_t i, int64_t l) {
                applied.push_back({s, r, i, l});
            }));
        observers.push_back(doc.events().onLinesEdited.add([this](int64_t l, int64_t r, int64_t i) {
            lines.push_back({l, r, i});
        }));
        observers.push_back(doc.events().onEditBlockedDuringSave.add([this] { ++blocked; }));
    }
};

class DocumentEditTest : public DocumentTest {};

TEST_F(DocumentEditTest, TypedByteRecordsAPendingDeltaAndCoalescesAfterAPause) {
    auto doc = openText("ab\ncd\nef\n");
    Recorder rec;
    rec.attach(*doc);
    const uint64_t generation = doc->localEditGeneration();
    auto outcome = doc->applyEdit({4, 4}, "x", {4, 4});
    EXPECT_TRUE(outcome.applied);
    EXPECT_TRUE(outcome.undoable);
    EXPECT_EQ(outcome.caret, 5u);
    EXPECT_EQ(outcome.netByteDelta, 1);
    EXPECT_EQ(rec.lines, (std::vector<Recorder::Lines>{{1, 0, 0}}));
    EXPECT_EQ(rec.applied, (std::vector<Recorder::Applied>{{4, 0, 1, 0}}));
    EXPECT_EQ(doc->makeDiagnostics().deltaCount, 1);
    EXPECT_TRUE(doc->indexUpkeep().isFoldScheduled());
    EXPECT_EQ(doc->localEditGeneration(), generation + 1);
    // The third start is already 7, not 6, while the delta is still pending: readers see the shift
    // before the fold has written it into the stored starts.
    EXPECT_EQ(lineStarts(*doc), (std::vector<uint64_t>{0, 3, 7}));
    // Each keystroke pushes the fold back by the full delay.
    loop().advance(1.5);
    doc->applyEdit({5, 5}, "y", {5, 5});
    loop().advance(1.5);
    EXPECT_EQ(doc->makeDiagnostics().deltaCount, 1) << "the second key joins its line's delta";
    // Now 2.1 has passed since the second key but 3.6 since the first. The delta survived the
    // check at 3.0, so the delay must be counted from the latest key.
    loop().advance(0.6);
    EXPECT_EQ(doc->makeDiagnostics().deltaCount, 0);
    EXPECT_EQ(lineStarts(*doc), (std::vector<uint64_t>{0, 3, 8}));
    EXPECT_EQ(text(*doc), "ab\ncxyd\nef\n");
}

TEST_F(DocumentEditTest, LineBreakFoldsPendingDeltasAndSplicesDirectly) {
    auto doc = openText("ab\ncd\nef\n");
    Recorder rec;
    rec.attach(*doc);
    doc->applyEdit({1, 1}, "x", {1, 1});
    ASSERT_EQ(doc->makeDiagnostics().deltaCount, 1);
    // Assigning a fresh Recorder clears the lists and releases the old tokens, which is why it
    // must be attached again. Had the old subscriptions survived, they would write to this same
    // object and the next edit would be recorded twice.
    rec = {};
    rec.attach(*doc);
    doc->applyEdit({5, 5}, "\n", {5, 5});
    EXPECT_EQ(doc->makeDiagnostics().deltaCount, 0);
    // The line break has already folded the waiting delta, so no timer may be left to fold it
    // again.
    EXPECT_FALSE(doc->indexUpkeep().isFoldScheduled());
    EXPECT_EQ(rec.applied, (std::vector<Recorder::Applied>{{5, 0, 1, 1}}));
    EXPECT_EQ(rec.lines, (std::vector<Recorder::Lines>{{1, 0, 1}}));
    EXPECT_EQ(text(*doc), "axb\nc\nd\nef\n");
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
}

TEST_F(DocumentEditTest, RandomEditsKeepTheIndexInStepWithTheBytes) {
    auto doc = openText("one\ntwo\nthree\nfour\nfive\n");
    // A plain string receives the same replacements as the document and serves as the reference
    // for bytes and line starts.
    std::string model = text(*doc);
    uint32_t seed = 12345;
    auto next = [&](uint32_t bound) {
        // The fixed seed makes a failing run repeatable, and unsigned arithmetic wraps by
        // definition. The shift drops the low bits, which repeat quickly in a generator of this
        // kind.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    const char* pieces[] = {"x", "\n", "ab\ncd", "", "zz\n"};
    for (int i = 0; i < 300; ++i) {
        // The extra 1 lets an edit land at the very end of the text, and keeps the bound above
        // zero when the text has become empty.
        uint64_t lower = next(static_cast<uint32_t>(model.size() + 1));
        // Removes at most three bytes, cut short at the end of the text. With an empty piece this
        // can also be an edit that changes nothing.
        uint64_t upper = std::min<uint64_t>(model.size(), lower + next(4));
        std::string repl = pieces[next(5)];
        doc->applyEdit({lower, upper}, repl, {lower, lower});
        model.replace(lower, upper - lower, repl);
        // Time passes only at steps 0, 37, 74 and so on. The edits in between follow each other
        // with no time for a scheduled fold, so they run against whatever deltas are still
        // pending.
        if (i % 37 == 0) loop().advance(2.0);
        ASSERT_EQ(text(*doc), model);
        ASSERT_EQ(lineStarts(*doc), expectedStarts(model))
            << "after edit " << i << " [" << lower << "," << upper << ") <- '" << repl << "' size "
            << model.size() << " ends " << (model.empty() ? ' ' : model.back());
    }
    // And all of it undoes back to the file.
    while (doc->history().undoBatch()) {
    }
    EXPECT_EQ(text(*doc), "one\ntwo\nthree\nfour\nfive\n");
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
}

TEST_F(DocumentEditTest, EditBeyondTheScannedPartRestartsTheBuild) {
    // The last argument leaves the index unfinished when the edit arrives; settleIndex below
    // completes it before the line starts are read.
    auto doc = openText("ab\ncd\nef\n", LargeFileOpenMode::wholeFileVirtual(), false);
    Recorder rec;
    rec.attach(*doc);
    // Replaces the d with a line break, which leaves an empty line between c and ef.
    doc->applyEdit({4, 5}, "\n", {4, 4});
    EXPECT_EQ(rec.applied, (std::vector<Recorder::Applied>{{4, 1, 1, 1}}));
    // The byte change is announced, but no line edit is, since the line number of a place the scan
    // has not reached is not yet known.
    EXPECT_TRUE(rec.lines.empty());
    settleIndex(*doc);
    EXPECT_EQ(lineStarts(*doc), expectedStarts("ab\nc\n\nef\n"));
}

TEST_F(DocumentEditTest, AppendingAfterAFinalTerminatorStartsANewLine) {
    auto doc = openText("a\nb\n");
    // Offset 4 is the end of the text. The final terminator alone opens no line there; 4 becomes a
    // line start once a byte follows it.
    doc->applyEdit({4, 4}, "c", {4, 4});
    EXPECT_EQ(lineStarts(*doc), (std::vector<uint64_t>{0, 2, 4}));
}

TEST_F(DocumentEditTest, BookmarkLineEditOfASingleChange) {
    // Lines 0..14, "Lnn\n" each (4 bytes), the last without a terminator.
    std::string text;
    for (int i = 0; i < 15; ++i) text += "L" + std::to_string(10 + i) + (i < 14 ? "\n" : "");
    auto doc = openText(text);
    auto pre = doc->snapshot().lines();
    const uint8_t lf = '\n';
    struct Case {
        const char* name;
        int64_t line;
        uint64_t start, removedEnd;
        // Line breaks within the removed and the inserted bytes. They can differ from the expected
        // line counts: removing the unterminated last line has rb 0 yet counts as one line
        // removed.
        int64_t rb, ib;
        // Last byte on each side, empty when that side has no bytes. It tells whether the text
        // ends with a whole line: two breaks ending in 'x' run on into the following line, so that
        // row expects false where the one ending in a terminator expects true.
        std::optional<uint8_t> lastInserted, lastRemoved;
        LineEdit expected;
    };
    const Case cases[] = {
        {"inside a line", 3, 13, 14, 0, 1, 'x', 'x', {3, 0, 1, false}},
        {"insert whole lines at a line start", 2, 8, 8, 0, 2, lf, {}, {2, 0, 2, true}},
        {"insert text at a line start", 2, 8, 8, 0, 1, 'x', {}, {2, 0, 1, false}},
        {"nothing at a line start", 2, 8, 8, 0, 0, {}, {}, {2, 0, 0, false}},
        {"lines 10-12 by text ending in a terminator", 10, 40, 52, 3, 2, lf, lf, {10, 3, 2, true}},
        {"lines 10-12 by text with more to follow", 10, 40, 52, 3, 2, 'x', lf, {10, 3, 2, false}},
        {"lines 10-12 deleted", 10, 40, 52, 3, 0, {}, lf, {10, 3, 0, true}},
        {"last line without terminator", 14, 56, 59, 0, 0, {}, '4', {14, 1, 0, true}},
        {"last line replaced by text", 14, 56, 59, 0, 0, 'y', '4', {14, 1, 1, true}},
        {"partial line removal", 2, 8, 10, 0, 0, {}, '1', {2, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineEditForChange(pre, c.line, c.start, c.removedEnd, c.rb, c.ib, c.lastInserted,
                                    c.lastRemoved, lf),
                  c.expected);
    }
}

TEST_F(DocumentEditTest, EditsRenumberBookmarksAndUndoRestoresThem) {
    auto doc = openText("a\nb\nc\nd\ne\n");
    doc->bookmarkStore().setLines({1, 3, 4}, false);
    doc->applyEdit({2, 6}, "", {2, 2});  // lines 1 and 2 go
    EXPECT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(doc->history().recordBookmarksOnLastUndo("Delete", {{1, 3, 4}, {}}, {{1, 2}, {}}));
    // The newest entry is described as "Delete", so a different title is refused and the set
    // recorded above stays in place.
    EXPECT_FALSE(doc->history().recordBookmarksOnLastUndo("Insert", {}, {}));
    EXPECT_EQ(doc->history().undoBatch(), (Selection{2, 2}));
    EXPECT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{1, 3, 4}));
    EXPECT_TRUE(doc->bookmarkStore().isDirty());
    EXPECT_EQ(doc->history().redoBatch(), (Selection{2, 2}));
    EXPECT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{1, 2}));
}

TEST_F(DocumentEditTest, BookmarkNotesFollowTheirLinesThroughEditsUndoAndRedo) {
    using Notes = lognav::BookmarkStore::Notes;
    auto doc = openText("a\nb\nc\nd\ne\n");
    auto& store = doc->bookmarkStore();
    store.replace({1, 2, 3}, {{1, "one"}, {2, "two"}, {3, "three"}}, false);
    int notifications = 0;
    const auto token = store.onChanged.add([&] { ++notifications; });

    // An edit after the bookmarks changes nothing of them.
    ASSERT_TRUE(doc->applyEdit({9, 9}, "x\ny", {9, 9}).applied);
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(store.isDirty());
    // Line 2 joined to line 1: its bookmark and note go, line 3's move up.
    ASSERT_TRUE(doc->applyEdit({3, 4}, "", {3, 3}).applied);
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(store.notes(), (Notes{{1, "one"}, {2, "three"}}));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(store.isDirty());
    // Undo splits the line again (the joined bookmark stays gone); redo joins.
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(store.notes(), (Notes{{1, "one"}, {3, "three"}}));
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_EQ(store.notes(), (Notes{{1, "one"}, {2, "three"}}));
    // Lines inserted at many sites, before and at a bookmarked line, move it.
    const std::vector<storage::PieceTable::BulkEditSite> sites{{{0, 0}, bytes("x\n")},
                                                               {{2, 2}, bytes("y\n")}};
    ASSERT_TRUE(doc->applyLineEdits(sites, "Sites", {0, 0}).applied);
    EXPECT_EQ(store.notes(), (Notes{{3, "one"}, {4, "three"}}));
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(store.notes(), (Notes{{1, "one"}, {2, "three"}}));
}

// A key typed at many carets looks up each site's line and base line in one
// run of reads of the stored starts (one lock for the run), not one lock per
// step of every binary search; the index stays exact.
TEST_F(DocumentEditTest, TypingAtManyCaretsReadsTheStoredStartsInRuns) {
    std::string content;
    for (int i = 0; i < 4000; ++i) content += "line " + std::to_string(10000 + i) + "\n";
    auto doc = openText(content);
    // The lock counter belongs to the in-memory storage, so the cast has to succeed before
    // anything can be measured.
    const auto storage =
        std::dynamic_pointer_cast<storage::InMemoryLineOffsets>(doc->snapshot().lines().storage);
    ASSERT_TRUE(storage);
    constexpr int kSites = 500;
    // The second round types directly after the first x, turning "lixne" into "lixxne".
    for (uint64_t column : {2, 3}) {
        SCOPED_TRACE(column);
        const auto lines = doc->snapshot().lines();
        std::vector<storage::PieceTable::BulkEditSite> sites;
        for (int k = 0; k < kSites; ++k) {
            // All sites use offsets from this one snapshot, with no allowance for bytes inserted
            // at earlier sites. These reads happen before the counter is sampled and so do not
            // count.
            const uint64_t at = *lines.lineStart(k * 8) + column;
            sites.push_back({{at, at}, bytes("x")});
        }
        const uint64_t before = storage->readLockCount();
        ASSERT_TRUE(
            doc->applyLineEdits(sites, "Typing", {sites[0].range.lower, sites[0].range.lower})
                .applied);
        // One read of a line start per site remains (the bookmark edit's
        // check of a line start); the searches add a few runs in all.
        EXPECT_LE(storage->readLockCount() - before, static_cast<uint64_t>(kSites) + 16);
    }
    std::string expected;
    for (int i = 0; i < 4000; ++i)
        expected +=
            (i % 8 == 0 && i < kSites * 8 ? "lixxne " : "line ") + std::to_string(10000 + i) + "\n";
    EXPECT_EQ(text(*doc), expected);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
}

TEST_F(DocumentEditTest, RefusalsCarryTheirStatusAndMessage) {
    auto readOnly = openText("abc\n", LargeFileOpenMode::readOnlyInspect());
    Recorder rec;
    rec.attach(*readOnly);
    // The selection runs from 3 to 1 and the refused outcome reports caret 1, its second number,
    // so a refusal leaves the caret where it was.
    auto refused = readOnly->applyEdit({0, 1}, "z", {3, 1});
    EXPECT_EQ(refused, (EditOutcome{1, 0, true, false, EditStatus::refusedReadOnly}));
    EXPECT_EQ(readOnly->editUnavailableMessage("Delete", refused),
              "Delete unavailable — this document is read-only");
    // With no outcome to go by, the reason comes from the document's own state.
    EXPECT_EQ(readOnly->editUnavailableMessage("Delete", std::nullopt),
              "Delete unavailable — this document is read-only");
    EXPECT_FALSE(readOnly->history().undoBatch());
    EXPECT_EQ(readOnly->applyLineEdits({{{0, 1}, bytes("q")}}, "Cmd", {0, 0}).status,
              EditStatus::refusedReadOnly);
    EXPECT_EQ(
        readOnly->history().replayRecoveredEdits({storage::UndoEntry{}, storage::UndoEntry{}}),
        (ReplayResult{0, 0, 2}));
    EXPECT_EQ(text(*readOnly), "abc\n");
    EXPECT_EQ(readOnly->localEditGeneration(), 0u);
    // A read-only refusal is not announced as blocked; that event is kept for edits attempted
    // during a save. The count of 3 further down therefore comes wholly from the second document.
    EXPECT_EQ(rec.blocked, 0);
    EXPECT_TRUE(rec.applied.empty());

    auto doc = openText("abc\n");
    rec.attach(*doc);
    doc->applyEdit({0, 0}, "z", {0, 0});
    doc->beginSave();
    auto saving = doc->applyEdit({0, 1}, "y", {2, 2});
    EXPECT_EQ(saving.status, EditStatus::refusedWhileSaving);
    EXPECT_FALSE(saving.applied);
    EXPECT_EQ(saving.caret, 2u);
    EXPECT_EQ(doc->editUnavailableMessage("Revert", std::nullopt),
              "Revert unavailable while saving — try again in a moment");
    EXPECT_FALSE(doc->history().undoBatch());
    EXPECT_FALSE(doc->applyLineEdits({{{0, 1}, bytes("q")}}, "Cmd", {0, 0}).applied);
    EXPECT_EQ(doc->history().replayRecoveredEdits({storage::UndoEntry{}}), (ReplayResult{0, 0, 1}));
    EXPECT_EQ(rec.blocked, 3);  // edit, undo, many-site; replay refuses silently
    doc->endSave();
    EXPECT_EQ(text(*doc), "zabc\n");
    // The undo refused during the save did not use up its entry, so the insert of z can still be
    // undone.
    EXPECT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), "abc\n");
}

TEST_F(DocumentEditTest, UndoEntryDescriptionsAndNoOp) {
    auto doc = openText("abc\n");
    doc->applyEdit({0, 0}, "x", {0, 0});
    doc->applyEdit({0, 1}, "", {1, 1});
    doc->applyEdit({0, 1}, "y", {0, 1});
    // An empty range with empty text still counts as applied: it gets its own undo entry and
    // raises the generation to 4.
    auto noop = doc->applyEdit({2, 2}, "", {2, 2});
    EXPECT_TRUE(noop.applied);
    std::vector<std::string> titles;
    for (const auto& e : doc->history().store().undoStack) titles.push_back(e.description);
    EXPECT_EQ(titles, (std::vector<std::string>{"Insert", "Delete", "Replace", "No-op"}));
    EXPECT_EQ(doc->localEditGeneration(), 4u);
}

TEST_F(DocumentEditTest, EditOverItsUndoBudgetAppliesAndDropsTheHistory) {
    auto doc = openText("abc\ndef\n");
    doc->applyEdit({0, 0}, "x", {0, 0});
    // Removes "abc\nd" from "xabc\ndef\n". The preflight marks the edit as too costly to keep for
    // undo, so it goes through without an entry.
    auto outcome = doc->applyEdit({1, 6}, "Q", {1, 1}, UndoPreflight{10, 11});
    EXPECT_TRUE(outcome.applied);
    EXPECT_FALSE(outcome.undoable);
    EXPECT_EQ(text(*doc), "xQef\n");
    // The earlier insert of x can no longer be undone either, since an edit that cannot be
    // reversed now lies between it and the present text.
    EXPECT_FALSE(doc->history().undoBatch());
    EXPECT_TRUE(doc->history().store().savePointInvalidated);
    EXPECT_EQ(lineStarts(*doc), expectedStarts("xQef\n"));
}

TEST_F(DocumentEditTest, EqualSeverityRulesNotifyOnce) {
    auto doc = openText("x\n");
    int changes = 0;
    observers.push_back(doc->events().onLogRulesChanged.add([&] { ++changes; }));
    lognav::LogSeverityRules rules;
    // One pattern makes the rules differ from the initial ones, so the first call notifies; the
    // second passes equal content and must stay silent.
    rules.patterns.push_back({});
    rules.patterns.back().pattern = "boom";
    doc->setLogSeverityRules(rules);
    doc->setLogSeverityRules(rules);
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace tavrin::document
