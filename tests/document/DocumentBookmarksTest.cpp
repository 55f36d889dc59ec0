// Bookmarks and markers on the document: debounced and immediate sidecar
// writes, restore with its summary, re-anchoring after a catch-up, moves.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "DocumentTestSupport.h"
#include "document/FileWatcher.h"
#include "document/TavrinDocumentTesting.h"
#include "lognav/BookmarkSidecar.h"
#include "lognav/MarkerStore.h"

namespace tavrin::document {
namespace {

using lognav::BookmarkAnchor;
using lognav::BookmarkRestoreSummary;
using lognav::BookmarkSidecar;
using Summary = std::optional<BookmarkRestoreSummary>;

// Fixture for documents on real files. The sidecar of a file outlives the document that wrote it,
// so a test can write bookmarks with one document and restore them with another opened on the same
// path.
class DocumentBookmarksTest : public testing::DocumentTest {
protected:
    // The sidecar's bookmarked lines, empty when there is none.
    static std::vector<int64_t> storedLines(const fs::path& path) {
        // Writes may still be queued at this point; flushing first lets the read see the latest
        // one.
        DocumentBookmarks::flushSidecarWrites();
        std::vector<int64_t> out;
        for (const auto& anchor :
             BookmarkSidecar::read(path.string()).value_or(std::vector<BookmarkAnchor>{})) {
            out.push_back(anchor.line);
        }
        return out;
    }
    // Runs a restore to its end.
    Summary restore(TavrinDocument& doc) {
        // An empty summary is a valid answer, so a separate flag tells that the callback has run.
        bool called = false;
        Summary result;
        doc.bookmarks().restoreIfNeeded([&](const Summary& s) {
            called = true;
            result = s;
        });
        EXPECT_TRUE(loop().runUntil([&] { return called; }));
        return result;
    }
    // A file with lines "line 0" … and a sidecar bookmarking `lines` of it.
    fs::path fileWithSidecar(int count, const std::vector<int64_t>& lines) {
        auto doc = openText(numbered(0, count));
        for (int64_t line : lines) doc->bookmarkStore().toggle(line);
        // The sidecar has to be written while the bookmarks are in the store; the document is then
        // closed so that the test can open the path afresh.
        doc->bookmarks().persistNow();
        const fs::path path = doc->url();
        doc->tearDown();
        return path;
    }
    // Opens another document on the path and builds its line index, but does not restore: the
    // stored bookmarks stay in the sidecar until the test asks for them.
    std::shared_ptr<TavrinDocument> reopen(const fs::path& path) {
        auto made = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual(),
                                         storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made);
        opened.push_back(*made);
        buildIndex(**made);
        return *made;
    }
    static std::string numbered(int from, int count) {
        std::string out;
        for (int i = from; i < from + count; ++i) out += "line " + std::to_string(i) + "\n";
        return out;
    }
};

TEST_F(DocumentBookmarksTest, ChangesAreWrittenTwoSecondsAfterTheLastOne) {
    auto doc = openText("zero\none\ntwo\n");
    // The restore has to be over before the writes below, even though it finds nothing, because a
    // background write started earlier is put off until then.
    EXPECT_FALSE(restore(*doc));  // nothing stored yet
    auto persistOnChange = doc->bookmarkStore().onChanged.add(
        [&] { doc->bookmarks().schedulePersist(DocumentBookmarks::kPersistDelay); });
    doc->bookmarkStore().toggle(1);
    loop().advance(1.9);
    // This second change starts the delay again. After the next advance 3.8 s have passed since
    // the first change but 1.9 s since this one, so nothing is stored yet; the last 0.1 s
    // completes the two seconds.
    doc->bookmarkStore().toggle(40);  // beyond the indexed lines
    loop().advance(1.9);
    EXPECT_TRUE(storedLines(doc->url()).empty());
    loop().advance(0.1);
    // The timer starts a background write, and the store stays dirty until that write is through,
    // so the loop has to run on.
    ASSERT_TRUE(loop().runUntil([&] { return !doc->bookmarkStore().isDirty(); }));
    DocumentBookmarks::flushSidecarWrites();
    auto stored = BookmarkSidecar::read(doc->url().string());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].byteOffset, 5u);
    EXPECT_EQ((*stored)[0].contentHash.size(), 64u);
    EXPECT_EQ((*stored)[1], (BookmarkAnchor{40, "", 0, std::nullopt}));

    // An edit while the anchors are built sends the write back for later.
    persistOnChange.reset();
    // With the subscription gone this toggle starts no delay of its own, so the scheduled write
    // found at the end is not owed to it.
    doc->bookmarkStore().toggle(2);
    doc->bookmarks().persistInBackground();
    ASSERT_TRUE(TavrinDocumentTesting::bookmarkWriteState(*doc).inFlight);
    // The anchors being built hold offsets and hashes of the text before this edit. They are not
    // stored: the store stays dirty and a new write is scheduled.
    ASSERT_TRUE(doc->applyEdit({0, 0}, "x", {0, 0}).applied);
    ASSERT_TRUE(
        loop().runUntil([&] { return !TavrinDocumentTesting::bookmarkWriteState(*doc).inFlight; }));
    EXPECT_TRUE(doc->bookmarkStore().isDirty());
    EXPECT_TRUE(TavrinDocumentTesting::bookmarkWriteState(*doc).scheduled);
}

TEST_F(DocumentBookmarksTest, BenchSuiteWritesOnlyOnRequest) {
    auto doc = openText("a\nb\n");
    ::setenv("TAVRIN_BENCH_SUITE", "1", 1);
    doc->bookmarkStore().toggle(1);
    doc->bookmarks().schedulePersist(DocumentBookmarks::kPersistDelay);
    // The variable holds back the delayed write, while persistNow() below still goes through.
    // These checks must not end the test early, since the variable belongs to the whole process
    // and would otherwise stay set for later tests.
    EXPECT_FALSE(TavrinDocumentTesting::bookmarkWriteState(*doc).scheduled);
    doc->bookmarks().persistNow();
    ::unsetenv("TAVRIN_BENCH_SUITE");
    EXPECT_EQ(storedLines(doc->url()), std::vector<int64_t>{1});
}

TEST_F(DocumentBookmarksTest, RestoreReportsExactAndRepositionedAnchors) {
    const fs::path path = fileWithSidecar(20, {2, 5, 9});
    auto doc = reopen(path);
    auto summary = restore(*doc);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->exactCount, 3);
    EXPECT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{2, 5, 9}));
    // Exact matches agree with the sidecar, so there is nothing to write back.
    EXPECT_FALSE(doc->bookmarkStore().isDirty());
    EXPECT_FALSE(restore(*doc));  // once per document

    // Two lines inserted on disk: the anchors are found two lines lower.
    test::writeFile(path, "new\nnew\n" + numbered(0, 20));
    auto moved = reopen(path);
    summary = restore(*moved);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->repositionedCount, 3);
    EXPECT_EQ(moved->bookmarkStore().lines(), (std::vector<int64_t>{4, 7, 11}));
    EXPECT_TRUE(moved->bookmarkStore().isDirty());
}

TEST_F(DocumentBookmarksTest, AnEditDuringTheRestoreLeavesItForTheNextChange) {
    const fs::path path = fileWithSidecar(10, {3});
    auto doc = reopen(path);
    bool called = false;
    // Starts out filled, so that the empty result checked below must have come from the callback.
    Summary result = BookmarkRestoreSummary{};
    doc->bookmarks().restoreIfNeeded([&](const Summary& s) {
        called = true;
        result = s;
    });
    // The edit is made before the loop runs again, so the restore finds a changed text when it
    // wants to deliver its result. It then reports no summary and does not count as done, which
    // lets a later call try again.
    ASSERT_TRUE(doc->applyEdit({0, 0}, "x", {0, 0}).applied);
    ASSERT_TRUE(loop().runUntil([&] { return called; }));
    EXPECT_FALSE(result);
    EXPECT_FALSE(doc->bookmarks().isRestored());
    EXPECT_TRUE(restore(*doc));
    EXPECT_TRUE(doc->bookmarks().isRestored());
}

TEST_F(DocumentBookmarksTest, AWriteBeforeTheRestoreWaitsForItOrMergesTheSidecar) {
    const fs::path path = fileWithSidecar(20, {2, 5, 9});
    // The timer fires before the restore: deferred, then written 0.5 s after it.
    auto doc = reopen(path);
    doc->bookmarkStore().toggle(12);
    doc->bookmarks().persistInBackground();
    EXPECT_TRUE(TavrinDocumentTesting::bookmarkWriteState(*doc).deferredUntilRestore);
    EXPECT_EQ(storedLines(path), (std::vector<int64_t>{2, 5, 9}));
    restore(*doc);
    // The restore adds the stored lines to those already in the store instead of replacing them.
    EXPECT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{2, 5, 9, 12}));
    loop().advance(DocumentBookmarks::kPersistAfterRestoreDelay);
    ASSERT_TRUE(
        loop().runUntil([&] { return !TavrinDocumentTesting::bookmarkWriteState(*doc).inFlight; }));
    EXPECT_EQ(storedLines(path), (std::vector<int64_t>{2, 5, 9, 12}));

    // Torn down before the restore: the stored anchors and the new one.
    const fs::path again = fileWithSidecar(20, {2, 5, 9});
    auto early = reopen(again);
    early->bookmarkStore().toggle(7);
    early->tearDown();
    EXPECT_EQ(storedLines(again), (std::vector<int64_t>{2, 5, 7, 9}));
}

TEST_F(DocumentBookmarksTest, SidecarsUnderMovedToNamesFollowEveryWrite) {
    // Every name a sidecar write mirrors to.
    const std::string path = (dir / "named.txt").string();
    const std::string first = (dir / "renamed once.txt").string();
    const std::string second = (dir / "renamed twice.txt").string();
    const std::vector<BookmarkAnchor> anchors{{1, "", 0, std::nullopt}};
    DocumentBookmarks::writeSidecars(anchors, path, {first, second});
    EXPECT_EQ(BookmarkSidecar::read(path), anchors);
    EXPECT_EQ(BookmarkSidecar::read(first), anchors);
    EXPECT_EQ(BookmarkSidecar::read(second), anchors);
    // An empty list removes the sidecars instead of writing empty ones.
    DocumentBookmarks::writeSidecars({}, path, {first, second});
    EXPECT_FALSE(BookmarkSidecar::exists(first));
    EXPECT_FALSE(BookmarkSidecar::exists(second));

    // A document whose file was moved writes under both names from then on.
    auto doc = openText("a\nb\nc\n");
    // With the restore done, the writes below stand for the store alone, with no stored anchors
    // left to merge.
    EXPECT_FALSE(restore(*doc));  // no sidecar yet
    const std::string moved = (dir / "moved away.txt").string();
    fs::rename(doc->url(), moved);
    // The event is handed over directly, so the test does not depend on when a real watcher would
    // report the rename. The document keeps its opening name as url() and adds the new name to
    // movedToPaths().
    doc->externalChanges().handleWatcherEvent(FileWatcher::Event::rename);
    ASSERT_EQ(doc->externalChanges().movedToPaths(), std::vector{moved});
    doc->bookmarkStore().toggle(1);
    doc->bookmarks().persistNow();
    EXPECT_EQ(storedLines(doc->url()), std::vector<int64_t>{1});
    EXPECT_EQ(BookmarkSidecar::read(moved), BookmarkSidecar::read(doc->url().string()));

    // Removing the last bookmark removes the sidecar under every name.
    doc->bookmarkStore().toggle(1);
    doc->bookmarks().persistNow();
    EXPECT_FALSE(BookmarkSidecar::exists(doc->url().string()));
    EXPECT_FALSE(BookmarkSidecar::exists(moved));
}

TEST_F(DocumentBookmarksTest, CatchUpReanchorsBookmarksInTheNewWindow) {
    auto doc = openText(numbered(0, 10) + "marker\n", LargeFileOpenMode::tail(1'000'000));
    doc->tail().setFollowing(true);
    doc->bookmarkStore().toggle(3);
    doc->bookmarkStore().toggle(10);
    // The kept tail holds the marker line again, but not line 3.
    const std::string backlog = numbered(10, 300) + "marker\n" + numbered(310, 5);
    // Appends through a descriptor of its own, as another program writing to the log would, so the
    // document has a backlog to catch up with.
    int fd = ::open(doc->url().c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, backlog.data(), backlog.size()), static_cast<ssize_t>(backlog.size()));
    ::close(fd);

    ASSERT_TRUE(doc->tail().catchUpToLive(200, false));
    ASSERT_TRUE(doc->tail().pendingWindowMoveAnchors());
    // Catching up sets the anchors of the old window aside, and taking them empties that place, so
    // one move is not re-anchored twice.
    auto anchors = std::move(*doc->tail().takePendingWindowMoveAnchors());
    EXPECT_FALSE(doc->tail().pendingWindowMoveAnchors());
    // The window has new text, and its lines must be indexed before the anchors can be looked up
    // in it.
    buildIndex(*doc);
    Summary summary;
    bool called = false;
    doc->bookmarks().reanchor(anchors, 1, [&](const Summary& s) {
        called = true;
        summary = s;
    });
    ASSERT_TRUE(loop().runUntil([&] { return called; }));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->discardedCount, 1);
    ASSERT_EQ(doc->bookmarkStore().lines().size(), 1u);
    auto snap = doc->snapshot().lines();
    // The line number depends on where the new window begins, so the test compares the 7 bytes at
    // the line's start instead of a number.
    auto start = snap.lineStart(doc->bookmarkStore().lines()[0]);
    ASSERT_TRUE(start);
    EXPECT_EQ(doc->snapshot().pieces().string({*start, *start + 7}), "marker\n");
    EXPECT_TRUE(doc->bookmarkStore().isDirty());
}

TEST_F(DocumentBookmarksTest, AReanchorThatNeverSettlesIsLoggedReportedAndKeptForLater) {
    auto doc = openText(numbered(0, 10));
    doc->bookmarkStore().toggle(4);
    auto anchors = doc->bookmarks().currentAnchors();
    std::vector<std::string> messages;
    observers.push_back(doc->events().onBookmarkStatusMessage.add(
        [&](const std::string& m) { messages.push_back(m); }));
    test::LogCapture log;
    bool called = false;
    // Filled at first, so that an empty summary after the failed run can be told from one that was
    // never set.
    Summary summary = BookmarkRestoreSummary{};
    auto reanchor = [&](int64_t passes) {
        called = false;
        doc->bookmarks().reanchor(anchors, passes, [&](const Summary& s) {
            called = true;
            summary = s;
        });
        // An edit lands while this pass computes.
        ASSERT_TRUE(doc->applyEdit({0, 0}, "x", {0, 0}).applied);
        ASSERT_TRUE(loop().runUntil([&] { return called; }));
    };
    // One edit with a pass to spare: the second pass places the bookmark.
    reanchor(1);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(doc->tail().pendingWindowMoveAnchors());

    // An edit during the last pass allowed (the second of two).
    const uint64_t version = doc->contentVersion();
    reanchor(0);
    EXPECT_FALSE(summary);
    // The log line names one anchor, the version the pass began with and the version after the
    // single edit made meanwhile.
    EXPECT_TRUE(log.contains(lognav::catchUpAnchorsDroppedLogLine(1, version, version + 1)));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("could not be re-anchored"), std::string::npos);
    EXPECT_EQ(doc->bookmarkStore().lines(), std::vector<int64_t>{4});
    // The bookmark stays where it was, and the anchors go back to the pending place that a
    // catch-up uses, for a later attempt.
    EXPECT_EQ(doc->tail().pendingWindowMoveAnchors(), anchors);
}

TEST_F(DocumentBookmarksTest, MarkersLoadOnceAndAreWrittenAtTeardownAndCarriedAcrossMoves) {
    auto doc = openText("a\n");
    const std::string path = doc->url().string();
    lognav::MarkerPersistence::save({}, path);
    doc->bookmarks().loadMarkersIfNeeded();
    EXPECT_TRUE(doc->markerStore().markers().empty());
    // Loading an empty list is no change, so the version does not move.
    EXPECT_EQ(doc->markerStore().version(), 0);
    lognav::MarkerPersistence::save({{"ERROR", true, false, 1}}, path);
    doc->bookmarks().loadMarkersIfNeeded();  // read once only
    EXPECT_TRUE(doc->markerStore().markers().empty());

    auto other = openText("b\n");
    other->bookmarks().loadMarkersIfNeeded();
    EXPECT_TRUE(other->markerStore().markers().empty());
    // Saved after this document had already looked for its markers, so a second document on the
    // same path is needed to read them.
    lognav::MarkerPersistence::save({{"WARN", false, false, 2}}, other->url().string());
    auto reopened = TavrinDocument::open(other->url(), LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(reopened);
    opened.push_back(*reopened);
    (*reopened)->bookmarks().loadMarkersIfNeeded();
    ASSERT_EQ((*reopened)->markerStore().markers().size(), 1u);
    // Markers read from the sidecar are already stored and must not cause a write.
    EXPECT_FALSE((*reopened)->markerStore().isDirty());

    // Teardown writes dirty markers under the opening name and every moved-to name.
    const std::string moved = (dir / "moved.txt").string();
    fs::rename(path, moved);
    doc->externalChanges().handleWatcherEvent(FileWatcher::Event::rename);
    ASSERT_EQ(doc->externalChanges().movedToPaths(), std::vector{moved});
    // Adding a marker makes the store dirty, which is what teardown looks at; the rename has to be
    // known by then for the copy under the new name.
    doc->markerStore().add({"FATAL", true, false, 0});
    doc->tearDown();
    auto written = lognav::MarkerPersistence::read(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->back().pattern, "FATAL");
    EXPECT_EQ(lognav::MarkerPersistence::read(moved), written);
    EXPECT_FALSE(doc->markerStore().isDirty());
}

// A sidecar that is there but does not read back is reported once, when the
// document reads it, and its bytes are never overwritten: the next write
// sets them aside under another name. A missing sidecar or an empty list
// says nothing.
TEST_F(DocumentBookmarksTest, UnreadableSidecarsAreReportedAndKept) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no sidecar at all
        // An empty list reads back and stays silent. Valid JSON of the wrong shape, such as a bare
        // array, is reported just like bytes that do not parse.
        bool reported;
    };
    const Case cases[] = {
        {"no sidecar", std::nullopt, false},
        {"an empty list", R"({"filePath":"x","bookmarks":[]})", false},
        {"cut short", R"({"filePath":"x","bookmarks":[{"line":)", true},
        {"not an object", "[1,2,3]", true},
        {"not JSON", "\x01\x02 binary", true},
    };
    for (const Case& c : cases) {
        auto doc = openText(numbered(0, 5));
        const std::string path = doc->url().string();
        const auto bookmarks = BookmarkSidecar::url(path);
        const auto markers = lognav::MarkerPersistence::sidecarURL(path);
        ASSERT_TRUE(bookmarks && markers);
        if (c.bytes) {
            // The sidecars are written by hand here, so their directories have to be made first.
            fs::create_directories(bookmarks->parent_path());
            fs::create_directories(markers->parent_path());
            test::writeFile(*bookmarks, *c.bytes);
            // An empty marker list as the marker store writes it.
            if (c.reported)
                test::writeFile(*markers, *c.bytes);
            else
                lognav::MarkerPersistence::save({}, path);
        }
        std::vector<std::string> messages;
        observers.push_back(doc->events().onBookmarkStatusMessage.add(
            [&](const std::string& m) { messages.push_back(m); }));
        // Markers are loaded before bookmarks, and the expected messages below follow that order.
        doc->bookmarks().loadMarkersIfNeeded();
        restore(*doc);
        if (c.reported) {
            EXPECT_EQ(messages, (std::vector<std::string>{
                                    "Saved markers could not be read \u2014 the damaged file "
                                    "is kept, not overwritten",
                                    "Saved bookmarks could not be read \u2014 the damaged file "
                                    "is kept, not overwritten"}))
                << c.name;
        } else {
            // The text after the check is evaluated when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(messages.empty()) << c.name << ": " << messages.front();
        }
        if (!c.bytes) continue;
        // Reading and reporting leave the file as it was; it is set aside when the next write
        // comes.
        EXPECT_EQ(test::readFile(*bookmarks), *c.bytes) << c.name;
        // A new bookmark is written; damaged bytes survive beside it.
        doc->bookmarkStore().toggle(2);
        doc->bookmarks().persistNow();
        DocumentBookmarks::flushSidecarWrites();
        EXPECT_EQ(storedLines(path), std::vector<int64_t>{2}) << c.name;
        if (c.reported) {
            fs::path kept = *bookmarks;
            // Appended to the whole file name, extension included, so the kept file lies beside
            // the new sidecar.
            kept += ".unreadable";
            EXPECT_EQ(test::readFile(kept), *c.bytes) << c.name;
            fs::remove(kept);
        }
        fs::remove(*bookmarks);
        fs::remove(*markers);
    }
}

}  // namespace
}  // namespace tavrin::document
