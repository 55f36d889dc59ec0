// The save bracket, reloading from disk and reactions to external changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DocumentTestSupport.h"
#include "document/FileWatcher.h"
#include "document/TavrinDocumentTesting.h"
#include "lognav/BookmarkSidecar.h"

namespace tavrin::document {
namespace {

using Event = FileWatcher::Event;
using Lifecycle = TavrinDocument::ExternalLifecycleEvent;

class DocumentSaveReloadTest : public testing::DocumentTest {
protected:
    // Records what the document tells its window.
    void listen(TavrinDocument& doc) {
        observers.push_back(doc.events().onDidReload.add([this] { ++reloads; }));
        observers.push_back(doc.events().onExternalChangeNeedsPrompt.add([this] { ++prompts; }));
        observers.push_back(doc.events().onExternalLifecycleEvent.add(
            [this](Lifecycle e) { lifecycle.push_back(e); }));
    }
    static void append(const fs::path& path, std::string_view bytes) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Replaces the file by a new one (another inode) through a rename.
    void replaceFile(const fs::path& path, std::string_view text) {
        test::writeFile(dir / "replacement.tmp", text);
        fs::rename(dir / "replacement.tmp", path);
    }
    void edit(TavrinDocument& doc) { ASSERT_TRUE(doc.applyEdit({0, 0}, "x", {0, 0}).applied); }

    int reloads = 0;
    int prompts = 0;
    std::vector<Lifecycle> lifecycle;
};

TEST_F(DocumentSaveReloadTest, SaveBracketListsTheDocumentRefusesEditsAndResumesWaitersInOrder) {
    auto doc = openText("one\ntwo\n", LargeFileOpenMode::windowedSlice(0, 8));
    int blocked = 0;
    observers.push_back(doc->events().onEditBlockedDuringSave.add([&] { ++blocked; }));
    std::vector<int> resumed;
    doc->waitForSaveCompletion([&] { resumed.push_back(0); });
    EXPECT_EQ(resumed, std::vector{0});  // no save: at once

    doc->beginSave();
    doc->beginSave();
    EXPECT_EQ(std::ranges::count(DocumentSaveState::documentsSaving(), doc), 1);
    doc->waitForSaveCompletion([&] { resumed.push_back(1); });
    doc->waitForSaveCompletion([&] { resumed.push_back(2); });
    EXPECT_EQ(doc->applyEdit({0, 0}, "x", {0, 0}).status, EditStatus::refusedWhileSaving);
    EXPECT_FALSE(doc->tail().moveSliceWindow(4, 4));
    EXPECT_EQ(blocked, 2);
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(0, 8));
    EXPECT_EQ(resumed.size(), 1u);

    doc->endSave();
    EXPECT_EQ(resumed, (std::vector{0, 1, 2}));
    EXPECT_EQ(std::ranges::count(DocumentSaveState::documentsSaving(), doc), 0);
}

TEST_F(DocumentSaveReloadTest, WatcherEventsHeldDuringASaveAreReplayedAfterIt) {
    auto doc = openText("one\n");
    listen(*doc);
    // Our own save's write: the file matches the mapping of the post-save
    // reload, so the event is dropped.
    doc->beginSave();
    replaceFile(doc->url(), "one\ntwo\n");
    doc->externalChanges().handleWatcherEvent(Event::write);
    ASSERT_TRUE(doc->reloadFromDisk(true));
    EXPECT_EQ(reloads, 1);
    doc->endSave();
    loop().runPending();
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(doc->externalChanges().pendingWatcherEventDuringSave());

    // A save that replaced the file unlinks the watched inode, which reads as
    // a delete; when the path names exactly the file the reload mapped, it
    // was our own and is dropped too.
    doc->beginSave();
    replaceFile(doc->url(), "one\ntwo\nthree\n");
    doc->externalChanges().handleWatcherEvent(Event::deleted);
    ASSERT_TRUE(doc->reloadFromDisk(true));
    EXPECT_EQ(reloads, 2);
    doc->endSave();
    loop().runPending();
    EXPECT_EQ(reloads, 2);
    EXPECT_FALSE(doc->externalChanges().pendingWatcherEventDuringSave());

    // Two events in one save: the later one wins; a delete of a file that is
    // not the mapped one is handled after the save.
    doc->beginSave();
    doc->externalChanges().handleWatcherEvent(Event::write);
    doc->externalChanges().handleWatcherEvent(Event::deleted);
    EXPECT_EQ(doc->externalChanges().pendingWatcherEventDuringSave(), Event::deleted);
    replaceFile(doc->url(), "someone else's file\n");
    doc->endSave();
    EXPECT_EQ(reloads, 2);  // not before the next turn of the loop
    loop().runPending();
    EXPECT_EQ(reloads, 3);  // the file is there: a clean document reloads
    EXPECT_TRUE(lifecycle.empty());
}

TEST_F(DocumentSaveReloadTest, ReloadAfterSaveKeepsUndoAndAdoptsTheFinishedIndex) {
    auto doc = openText("alpha\nbeta\ngamma\n");
    edit(*doc);
    ASSERT_TRUE(doc->applyEdit({6, 6}, "new\n", {6, 6}).applied);
    const std::string saved = text(*doc);
    doc->beginSave();
    replaceFile(doc->url(), saved);
    const uint64_t generation = doc->localEditGeneration();
    ASSERT_TRUE(doc->reloadFromDisk(true));
    doc->endSave();
    EXPECT_TRUE(doc->saveState().lastSwapAdoptedIndex());
    EXPECT_TRUE(doc->snapshot().lines().isComplete);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(saved));
    EXPECT_EQ(doc->history().store().undoStack.size(), 2u);
    EXPECT_EQ(doc->makeDiagnostics().pieceCount, 1);
    EXPECT_EQ(doc->localEditGeneration(), generation + 1);

    // Undo still works on the reloaded bytes.
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), "xalpha\nbeta\ngamma\n");

    // A plain reload forgets the history and starts a new index build.
    ASSERT_TRUE(doc->reloadFromDisk(false));
    EXPECT_FALSE(doc->saveState().lastSwapAdoptedIndex());
    EXPECT_TRUE(doc->history().store().undoStack.empty());
    EXPECT_TRUE(doc->history().store().redoStack.empty());
    EXPECT_EQ(text(*doc), saved);
}

TEST_F(DocumentSaveReloadTest, LegacyReloadMapsTheWorkingCopyTheSaveLeftBehind) {
    fs::path path = dir / "latin.txt";
    test::writeFile(path, "caf\xe9\n");
    auto made = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual(),
                                     storage::DetectedEncoding::windows1252);
    ASSERT_TRUE(made);
    auto doc = *made;
    opened.push_back(doc);
    const fs::path first = *doc->transcodeScratchURL();
    fs::path left = dir / "left-by-save-utf8.txt";
    test::writeFile(left, "caf\xc3\xa9 saved\n");
    ASSERT_TRUE(doc->reloadFromDisk(true, left));
    EXPECT_TRUE(doc->saveState().lastSwapReusedWorkingCopy());
    EXPECT_EQ(doc->transcodeScratchURL(), left);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(text(*doc), "caf\xc3\xa9 saved\n");

    // Without one, the file is transcoded again.
    ASSERT_TRUE(doc->reloadFromDisk(false));
    EXPECT_FALSE(doc->saveState().lastSwapReusedWorkingCopy());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(text(*doc), "caf\xc3\xa9\n");
}

TEST_F(DocumentSaveReloadTest,
       ReloadOfAnotherInodeClearsTheLastSkipAndAFailedReloadChangesNothing) {
    // A catch-up of a followed tail leaves a skipped range.
    auto doc = openText("one\n", LargeFileOpenMode::tail(1'000'000));
    doc->tail().setFollowing(true);
    append(doc->url(), std::string(4'000, 'b') + "\n");
    ASSERT_TRUE(doc->tail().catchUpToLive(100, false));
    ASSERT_TRUE(doc->tail().lastSkip());
    append(doc->url(), "same inode\n");
    ASSERT_TRUE(doc->reloadFromDisk(false));
    EXPECT_TRUE(doc->tail().lastSkip());
    replaceFile(doc->url(), "other inode\n");
    ASSERT_TRUE(doc->reloadFromDisk(false));
    EXPECT_FALSE(doc->tail().lastSkip());

    fs::remove(doc->url());
    const auto buffer = doc->snapshot().pieces().originalBuffer;
    const uint64_t generation = doc->localEditGeneration();
    EXPECT_FALSE(doc->reloadFromDisk(false));
    EXPECT_EQ(doc->snapshot().pieces().originalBuffer, buffer);
    EXPECT_EQ(doc->localEditGeneration(), generation);
    EXPECT_EQ(text(*doc), "other inode\n");
}

TEST_F(DocumentSaveReloadTest, ExternalOverwriteAuthorisationLastsWhileTheFileIsUnchanged) {
    auto doc = openText("one\n");
    EXPECT_FALSE(doc->externalChanges().authorizeExternalOverwrite());
    // "Keep Mine" while the file cannot be read: no identity to hold it to.
    fs::rename(doc->url(), dir / "away.txt");
    doc->externalChanges().keepThisVersionOverExternalChange();
    fs::rename(dir / "away.txt", doc->url());
    EXPECT_TRUE(doc->externalChanges().externalOverwriteAuthorized());
    EXPECT_FALSE(doc->externalChanges().authorizedOverwriteIdentity());
    EXPECT_FALSE(doc->externalChanges().isWatchingFile());  // no further change is reported
    EXPECT_TRUE(doc->externalChanges().authorizeExternalOverwrite());

    // With the file's identity: valid while the file stays that file.
    doc->externalChanges().keepThisVersionOverExternalChange();
    struct stat st {};
    ASSERT_EQ(::stat(doc->url().c_str(), &st), 0);
    EXPECT_EQ(
        doc->externalChanges().authorizedOverwriteIdentity(),
        (TavrinDocument::OverwriteIdentity{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec}));
    EXPECT_TRUE(doc->externalChanges().authorizeExternalOverwrite());
    replaceFile(doc->url(), "changed again\n");
    EXPECT_FALSE(doc->externalChanges().authorizeExternalOverwrite());
    EXPECT_FALSE(doc->externalChanges().externalOverwriteAuthorized());
    EXPECT_FALSE(doc->externalChanges().authorizedOverwriteIdentity());
    // A successful reload ends an authorisation too.
    doc->externalChanges().keepThisVersionOverExternalChange();
    ASSERT_TRUE(doc->reloadFromDisk(false));
    EXPECT_FALSE(doc->externalChanges().externalOverwriteAuthorized());
    EXPECT_TRUE(doc->externalChanges().isWatchingFile());
}

TEST_F(DocumentSaveReloadTest, AppendAndTruncationOnDiskReloadACleanDocumentAndPromptADirtyOne) {
    auto doc = openText("one\n");
    listen(*doc);
    append(doc->url(), "two\n");
    ASSERT_TRUE(loop().runUntil([&] { return reloads == 1; }, 10));
    EXPECT_EQ(text(*doc), "one\ntwo\n");
    ::truncate(doc->url().c_str(), 2);
    ASSERT_TRUE(loop().runUntil([&] { return reloads == 2; }, 10));
    EXPECT_EQ(text(*doc), "on");

    edit(*doc);
    append(doc->url(), "more\n");
    ASSERT_TRUE(loop().runUntil([&] { return prompts == 1; }, 10));
    EXPECT_EQ(reloads, 2);
    EXPECT_EQ(text(*doc), "xon");
    EXPECT_TRUE(lifecycle.empty());
}

TEST_F(DocumentSaveReloadTest, AWriteBetweenReadingTheFileAndWatchingItAgainIsReadToo) {
    auto doc = openText("one\n");
    listen(*doc);
    // Another program appends again while the first reload runs, after the
    // file was read: no watcher reports that write.
    bool appended = false;
    TavrinDocumentTesting::setReloadReadHook(*doc, [&] {
        if (!std::exchange(appended, true)) append(doc->url(), "three\n");
    });
    append(doc->url(), "two\n");
    ASSERT_TRUE(loop().runUntil([&] { return reloads == 2; }, 10));
    EXPECT_EQ(text(*doc), "one\ntwo\nthree\n");
    EXPECT_TRUE(lifecycle.empty());
    EXPECT_EQ(prompts, 0);
}

TEST_F(DocumentSaveReloadTest, DeletionIsCheckedAgainAfterHalfASecond) {
    auto doc = openText("one\n");
    listen(*doc);
    // Removes the file and waits until the document has heard of it (the
    // watcher finishes with that event).
    auto removeAndHear = [&] {
        ASSERT_TRUE(doc->externalChanges().isWatchingFile());
        fs::remove(doc->url());
        ASSERT_TRUE(loop().runUntil([&] { return !doc->externalChanges().isWatchingFile(); }, 10));
    };
    // Deleted and recreated in between (an editor's atomic save): reloaded.
    removeAndHear();
    test::writeFile(doc->url(), "recreated\n");
    EXPECT_EQ(reloads, 0);
    loop().advance(DocumentExternalChanges::kDeletionRecheckDelay);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(text(*doc), "recreated\n");

    // The same with unsaved edits: a prompt, no reload.
    edit(*doc);
    removeAndHear();
    test::writeFile(doc->url(), "again\n");
    loop().advance(DocumentExternalChanges::kDeletionRecheckDelay);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(reloads, 1);

    // Gone for good: reported after the second look (a reload watches the
    // recreated file again).
    ASSERT_TRUE(doc->reloadFromDisk(false));
    removeAndHear();
    EXPECT_TRUE(lifecycle.empty());
    loop().advance(DocumentExternalChanges::kDeletionRecheckDelay);
    EXPECT_EQ(lifecycle, std::vector{Lifecycle::deleted});
}

TEST_F(DocumentSaveReloadTest, RenamedFileIsFollowedAndItsBookmarkSidecarCopied) {
    auto doc = openText("one\ntwo\n");
    listen(*doc);
    doc->bookmarkStore().toggle(1);
    const fs::path moved = dir / "moved.txt";
    fs::rename(doc->url(), moved);
    ASSERT_TRUE(loop().runUntil([&] { return !lifecycle.empty(); }, 10));
    EXPECT_EQ(lifecycle, std::vector{Lifecycle::movedOrRenamed});
    EXPECT_EQ(doc->externalChanges().movedToPath(), moved.string());
    EXPECT_EQ(doc->externalChanges().movedToPaths(), std::vector{moved.string()});
    EXPECT_FALSE(doc->bookmarkStore().isDirty());
    auto copied = lognav::BookmarkSidecar::read(moved.string());
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->size(), 1u);
    EXPECT_EQ(copied->front().line, 1);
    EXPECT_EQ(text(*doc), "one\ntwo\n");
}

TEST_F(DocumentSaveReloadTest, EventRoutingByMode) {
    auto whole = openText("one\n");
    listen(*whole);
    whole->externalChanges().handleWatcherEvent(Event::revoke);
    EXPECT_EQ(lifecycle, std::vector{Lifecycle::volumeRevoked});

    auto tail = openText("one\n", LargeFileOpenMode::tail(1024));
    listen(*tail);
    tail->tail().setFollowing(true);
    lifecycle.clear();
    tail->externalChanges().handleWatcherEvent(Event::write);
    tail->externalChanges().handleWatcherEvent(Event::rename);
    tail->externalChanges().handleWatcherEvent(Event::deleted);
    loop().advance(1.0);
    EXPECT_EQ(reloads, 0);
    EXPECT_TRUE(lifecycle.empty());
    tail->externalChanges().handleWatcherEvent(Event::revoke);
    EXPECT_EQ(lifecycle, std::vector{Lifecycle::volumeRevoked});

    // Without a following follower, a tail document checks a deletion itself.
    tail->tail().setFollowing(false);
    fs::remove(tail->url());
    tail->externalChanges().handleWatcherEvent(Event::deleted);
    loop().advance(DocumentExternalChanges::kDeletionRecheckDelay);
    EXPECT_EQ(lifecycle.back(), Lifecycle::deleted);
}

}  // namespace
}  // namespace tavrin::document
