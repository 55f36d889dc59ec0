/*
 * Drives the auto-save coordinator with a hand-moved clock and checks the recovery journal it
 * keeps for unsaved edits. A fake document offers an undo store that the tests change directly.
 * Each timer pass reads that store and then writes the journal, removes it or records why it
 * skipped. Writes run in the background while writeInFlight is set, so a test has to run the loop
 * until the flag clears before it looks at the disk. Messages about lost coverage are collected in
 * one list, which shows how often each was reported.
 */
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "TestSupport.h"
#include "persistence/AutoSaveCoordinator.h"
#include "persistence/DurableFile.h"

namespace tavrin::persistence {
namespace {

using storage::UndoEntry;

// A document as the coordinator sees it.
struct FakeDocument : AutoSaveSource {
    FakeDocument(fs::path url) : url(std::move(url)) {}
    // Returns the live store, so what a test does to the stack is seen by the next pass without
    // telling the coordinator.
    const storage::UndoStore& autoSaveUndoStore() const override { return store; }
    fs::path autoSaveTargetURL() const override { return url; }
    bool autoSaveOverwriteAuthorized() const override { return authorized; }

    storage::UndoStore store{storage::UndoStore::kDocumentFloorBytes,
                             storage::UndoStore::kDocumentCeilingBytes,
                             storage::UndoStore::kDocumentPercentOfReclaimable};
    fs::path url;
    bool authorized = false;
};

// extraBytes pads the text with filler, which lets a test reach an exact weight close to the size
// cap.
UndoEntry edit(uint64_t at, std::string_view inserted, size_t extraBytes = 0) {
    UndoEntry e;
    e.docOffsetAtEdit = at;
    e.insertedBytes.assign(inserted.begin(), inserted.end());
    e.insertedBytes.resize(e.insertedBytes.size() + extraBytes, 'z');
    e.description = "Insert";
    return e;
}

class AutoSaveCoordinatorTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        test::ManualLoopTest::SetUp();
        test::writeFile(target, "saved\n");
        document = std::make_shared<FakeDocument>(target);
        coordinator = make();
    }
    // The hooks go first because they may refer to locals of a test that has ended. The
    // coordinator goes before the document it watches, and both before the base class takes down
    // the loop.
    void TearDown() override {
        clearDurableHooks();
        coordinator.reset();
        document.reset();
        test::ManualLoopTest::TearDown();
    }
    // Each coordinator gets an observer that adds to the same list of lapses. The tokens are kept
    // in the fixture, so the observers stay registered for the whole test.
    std::shared_ptr<AutoSaveCoordinator> make() {
        auto made = AutoSaveCoordinator::make(document, 30.0);
        lapseTokens.push_back(made->onCoverageLapsed.add(
            [this](const std::string& text) { lapses.push_back(text); }));
        return made;
    }
    void push(UndoEntry entry) { document->store.undoStack.push_back(std::move(entry)); }
    // One timer pass, waiting for its background write.
    void pass() {
        // Starting again is harmless, since a second start adds no second timer. Advancing by 30
        // seconds, the interval given to make(), causes one pass.
        coordinator->start();
        loop().advance(30.0);
        ASSERT_TRUE(loop().runUntil([&] { return !coordinator->writeInFlight; }));
    }
    bool journalExists() const {
        return coordinator->journalURL && fs::exists(*coordinator->journalURL);
    }
    // Parses the file anew at each call, so it shows what is on disk and not what the coordinator
    // remembers.
    RecoveryJournal::ParsedJournal journal() const {
        auto parsed = RecoveryJournal::read(*coordinator->journalURL);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().description());
        return parsed ? *parsed : RecoveryJournal::ParsedJournal{};
    }

    test::TempDir dir;
    fs::path target = dir / "doc.txt";
    std::shared_ptr<FakeDocument> document;
    std::shared_ptr<AutoSaveCoordinator> coordinator;
    std::vector<std::string> lapses;
    platform::ObserverTokens lapseTokens;
};

TEST_F(AutoSaveCoordinatorTest, WritesRewritesAndRemovesTheJournalOnTheTimer) {
    ASSERT_TRUE(coordinator->journalURL);
    EXPECT_EQ(coordinator->journalURL->extension(), ".recoveryjournal");
    coordinator->start();
    coordinator->start();  // one timer only
    push(edit(0, "a"));
    // The pass is due at 30 seconds: nothing may be written at 29, and the one second after that
    // brings it.
    loop().advance(29.0);
    EXPECT_FALSE(journalExists());
    loop().advance(1.0);
    ASSERT_TRUE(loop().runUntil([&] { return !coordinator->writeInFlight; }));
    ASSERT_TRUE(journalExists());
    EXPECT_TRUE(coordinator->lastWriteAt);
    EXPECT_EQ(journal().edits.size(), 1u);
    EXPECT_EQ(journal().targetPath, target.string());
    // The identity is that of the target, whose content "saved\n" has 6 bytes.
    EXPECT_EQ(journal().identityAtSync.size, 6);

    // A batch of three sub-edits is journalled as three records.
    UndoEntry batch;
    batch.isBatch = true;
    batch.batchSubEdits = std::vector<UndoEntry>{edit(9, "c"), edit(5, "b"), edit(1, "x")};
    push(batch);
    pass();
    auto edits = journal().edits;
    // One single edit and three from the batch. They keep the order of the batch, so the offsets
    // 9, 5 and 1 stand at the indexes 1 to 3.
    ASSERT_EQ(edits.size(), 4u);
    EXPECT_EQ(edits[1].docOffsetAtEdit, 9u);
    EXPECT_EQ(edits[3].docOffsetAtEdit, 1u);

    // Everything undone back to the save point: the journal goes.
    document->store.undoStack.clear();
    pass();
    EXPECT_FALSE(journalExists());
    EXPECT_FALSE(coordinator->lastWriteAt);
    EXPECT_TRUE(lapses.empty());
}

TEST_F(AutoSaveCoordinatorTest, UnsavedStateWithoutAnEditListRemovesTheJournalAndSaysSo) {
    push(edit(0, "a"));
    // The save point lies above the first edit. Clearing the stack later goes below it: the text
    // on disk then contains an edit that the stack no longer holds, and no list of edits leads
    // from one to the other.
    document->store.markSavePoint();
    push(edit(1, "b"));
    pass();
    ASSERT_TRUE(journalExists());
    // Undo below the save point: the journal would bring back the undone edit.
    document->store.undoStack.clear();
    pass();
    EXPECT_FALSE(journalExists());
    EXPECT_EQ(coordinator->lastWriteError,
              "skipped: unsaved content without an expressible edit list");
    EXPECT_EQ(lapses, std::vector<std::string>{AutoSaveCoordinator::kUnexpressibleText});
    // The state has not changed, so a further pass must not report it again.
    pass();
    EXPECT_EQ(lapses.size(), 1u);
    // An invalidated save point is the same situation.
    document->store.removeAll();
    push(edit(0, "q"));
    document->store.trimToCap();
    push(edit(0, "r"));
    EXPECT_TRUE(document->store.savePointInvalidated);
    pass();
    EXPECT_FALSE(journalExists());
}

TEST_F(AutoSaveCoordinatorTest, SizeCapIsInclusiveAndItsLapseIsReportedOncePerExcess) {
    // An entry weighs 256 bytes more than its inserted text. 52,428,544 + 256 is exactly the cap
    // of 52,428,800 and is written; the one byte added below makes 52,428,801 and is skipped.
    const size_t atCap = static_cast<size_t>(AutoSaveCoordinator::kMemoryCapBytes) - 256;
    push(edit(0, "", atCap));
    pass();
    EXPECT_TRUE(journalExists());
    EXPECT_FALSE(coordinator->lastWriteError);
    auto written = fs::last_write_time(*coordinator->journalURL);

    document->store.undoStack.back().insertedBytes.push_back('!');
    pass();
    EXPECT_EQ(coordinator->lastWriteError, "skipped: pending-edit weight 52428801 > cap 52428800");
    EXPECT_EQ(lapses, std::vector<std::string>{AutoSaveCoordinator::kSizeCapText});
    // Being over the cap leaves the earlier journal as it is. It still covers the edits up to the
    // last write, unlike the journal of an undone edit, which is removed.
    EXPECT_EQ(fs::last_write_time(*coordinator->journalURL), written);
    pass();
    EXPECT_EQ(lapses.size(), 1u);

    // Falling below the cap writes again and ends the excess, so the next one is reported anew.
    document->store.undoStack.back().insertedBytes.resize(10);
    pass();
    EXPECT_FALSE(coordinator->skippedDueToSizeCap);
    EXPECT_EQ(journal().edits.front().insertedBytes.size(), 10u);
    document->store.undoStack.back().insertedBytes.resize(atCap + 1);
    pass();
    EXPECT_EQ(lapses.size(), 2u);
}

// An edit that keeps no copy of its bytes cannot be journalled, whatever it
// weighs: the journal is not written and the lapse is the size cap's.
TEST_F(AutoSaveCoordinatorTest, EditWithoutItsBytesIsNotJournalled) {
    storage::UndoEntry unheld = edit(0, "");
    unheld.unheld = storage::UndoEntry::UnheldBytes{3, 3};
    push(std::move(unheld));
    pass();
    EXPECT_FALSE(journalExists());
    EXPECT_EQ(coordinator->lastWriteError, "skipped: an unsaved edit holds no copy of its bytes");
    EXPECT_EQ(lapses, std::vector<std::string>{AutoSaveCoordinator::kSizeCapText});
}

TEST_F(AutoSaveCoordinatorTest, TimerPassWithAWriteInFlightDoesNothing) {
    push(edit(0, "a"));
    // Set by hand to imitate a running write. pass() cannot be used here, because it waits for the
    // flag to clear and nothing would clear it.
    coordinator->writeInFlight = true;
    coordinator->start();
    loop().advance(30.0);
    EXPECT_FALSE(journalExists());
    EXPECT_FALSE(coordinator->lastWriteAt);
}

TEST_F(AutoSaveCoordinatorTest, WriteFailureIsReportedOnceUntilAWriteSucceeds) {
    push(edit(0, "a"));
    DurableHooks failing;
    failing.beforeWrite = [](int, size_t) { return EIO; };
    setDurableHooks(failing);
    pass();
    pass();
    EXPECT_EQ(lapses, std::vector<std::string>{AutoSaveCoordinator::kWriteFailedText});
    EXPECT_TRUE(coordinator->lastWriteError);
    clearDurableHooks();
    pass();
    // A successful write clears the error and also allows the next failure to be reported.
    EXPECT_FALSE(coordinator->lastWriteError);
    setDurableHooks(failing);
    pass();
    EXPECT_EQ(lapses.size(), 2u);
}

TEST_F(AutoSaveCoordinatorTest, NoRecoveryFolderIsReportedOnceWhileDirty) {
    const fs::path blocker = home() / "not-a-folder";
    test::writeFile(blocker, "x");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = std::getenv("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    coordinator = make();
    // The variable is needed only while the coordinator is made. The journal's location is settled
    // then, and restoring the variable does not bring it back.
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
    EXPECT_FALSE(coordinator->journalURL);
    EXPECT_EQ(coordinator->lastWriteError->rfind("journal location unavailable: ", 0), 0u);
    // A document without unsaved edits has nothing to lose, so the lack of a location is not
    // reported until an edit is pending.
    coordinator->tick(false);
    EXPECT_TRUE(lapses.empty());
    push(edit(0, "a"));
    coordinator->tick(false);
    coordinator->tick(false);
    EXPECT_EQ(lapses, std::vector<std::string>{AutoSaveCoordinator::kNoLocationText});
}

TEST_F(AutoSaveCoordinatorTest, IdentityIsZeroWhileAnOverwriteIsAuthorized) {
    push(edit(0, "a"));
    document->authorized = true;
    coordinator->tick(true);  // the synchronous pass writes on this thread
    // With an overwrite authorized the journal carries an empty identity instead of the target's.
    // Once the permission is gone, the next pass records the real one.
    EXPECT_EQ(journal().identityAtSync, storage::FileIdentity{});
    document->authorized = false;
    coordinator->tick(true);
    EXPECT_NE(journal().identityAtSync.inode, 0u);
}

TEST_F(AutoSaveCoordinatorTest, WriteInFlightWhenTheJournalIsDiscardedLeavesNoJournal) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool reached = false;
        bool released = false;
    };
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "coordinator destroyed" : "journal discarded");
        // Shared with the hook, which runs on the writing thread, so the gate lives as long as
        // either side uses it.
        auto gate = std::make_shared<Gate>();
        DurableHooks hooks;
        hooks.beforeRename = [gate](const fs::path&, const fs::path&) {
            std::unique_lock lock(gate->m);
            gate->reached = true;
            gate->cv.notify_all();
            // Holds the writer with its temporary complete but not yet renamed, the last moment at
            // which discarding the journal can overlap with it.
            gate->cv.wait(lock, [&] { return gate->released; });
            return 0;
        };
        coordinator = make();
        document->store.undoStack.clear();
        push(edit(0, "a"));
        setDurableHooks(hooks);
        const fs::path journalPath = *coordinator->journalURL;
        coordinator->start();
        loop().advance(30.0);
        {
            std::unique_lock lock(gate->m);
            // Waits for the writer to arrive, so the discard below happens during the write and
            // not before it.
            gate->cv.wait(lock, [&] { return gate->reached; });
        }
        // The document closes while the write waits to rename into place.
        coordinator->discardJournal();
        std::weak_ptr<AutoSaveCoordinator> weak = coordinator;
        if (destroy) coordinator.reset();
        {
            std::lock_guard lock(gate->m);
            gate->released = true;
        }
        gate->cv.notify_all();
        if (!destroy) {
            // The flag is cleared through the loop, so the loop has to run. Once the coordinator
            // is destroyed there is no flag to ask, and the test waits for both the temporary and
            // the journal to be gone from disk.
            ASSERT_TRUE(loop().runUntil([&] { return !weak.lock()->writeInFlight; }));
        } else {
            ASSERT_TRUE(loop().runUntil([&] {
                return !fs::exists(RecoveryJournal::temporaryURL(journalPath)) &&
                       !fs::exists(journalPath);
            }));
        }
        clearDurableHooks();
        EXPECT_FALSE(fs::exists(journalPath));
        if (!destroy) {
            // A stopped coordinator writes nothing more.
            loop().advance(60.0);
            EXPECT_FALSE(fs::exists(journalPath));
        }
        coordinator = make();
    }
}

// A timer pass at the save point removes the journal (and syncs the recovery
// folder) once after each write, not on every pass: those passes run on the
// main thread.
TEST_F(AutoSaveCoordinatorTest, PassesAtTheSavePointRemoveTheJournalOnceAfterEachWrite) {
    int removals = 0;
    int folderSyncs = 0;
    DurableHooks hooks;
    hooks.trace = [&](std::string_view step, const fs::path& path) {
        if (step == "remove" && path == *coordinator->journalURL) ++removals;
        if (step == "syncFolder") ++folderSyncs;
    };
    setDurableHooks(hooks);

    // At the save point from the start: a journal left from before goes.
    test::writeFile(*coordinator->journalURL, "left");
    pass();
    pass();
    EXPECT_FALSE(journalExists());
    // Two passes but one removal: the first deals with a file that may be left from before, and
    // after it the coordinator takes the journal as gone until it writes again.
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(folderSyncs, 1);

    push(edit(0, "a"));
    pass();
    ASSERT_TRUE(journalExists());
    document->store.undoStack.clear();
    pass();
    pass();
    pass();
    EXPECT_FALSE(journalExists());
    EXPECT_EQ(removals, 2);

    // Undone below the save point (no edit list): removed once as well.
    push(edit(0, "b"));
    // The save point is placed above "b", so clearing the stack goes below it and the removal
    // comes from the branch without an edit list.
    document->store.markSavePoint();
    push(edit(1, "c"));
    pass();
    ASSERT_TRUE(journalExists());
    document->store.undoStack.clear();
    pass();
    pass();
    EXPECT_FALSE(journalExists());
    EXPECT_EQ(removals, 3);
}

// A coordinator that never wrote a journal finds none on disk when it is
// discarded (a document closed clean): it removes nothing and syncs no
// folder, which would wait for whatever the disk has queued.
TEST_F(AutoSaveCoordinatorTest, DiscardingWithoutAJournalOnDiskSyncsNoFolder) {
    std::vector<std::string> steps;
    DurableHooks hooks;
    hooks.trace = [&](std::string_view step, const fs::path&) { steps.emplace_back(step); };
    setDurableHooks(hooks);
    pass();
    coordinator->discardJournal();
    // The message is evaluated only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(steps.empty()) << steps.front();
    EXPECT_FALSE(journalExists());
}

}  // namespace
}  // namespace tavrin::persistence
