// The document's side of bookmarks and markers: restoring the bookmark
// sidecar once, re-anchoring after the content was replaced, debounced and
// immediate writes, loading markers, and mirroring both sidecars under every
// path the file was moved to.

#include "document/DocumentBookmarks.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "document/DocumentEvents.h"
#include "document/DocumentExternalChanges.h"
#include "document/DocumentStorage.h"
#include "document/DocumentTail.h"
#include "document/TavrinDocument.h"
#include "lognav/MarkerStore.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Log.h"
#include "platform/OwnerToken.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

using lognav::BookmarkAnchor;
using lognav::BookmarkRestoreSummary;
using lognav::BookmarkSidecar;

namespace {

// A sidecar that is there but does not read back is never overwritten: the
// next write keeps it aside under another name first. The user learns that
// what they saved did not come back.
constexpr const char* kUnreadableBookmarksText =
    "Saved bookmarks could not be read \u2014 the damaged file is kept, not overwritten";
constexpr const char* kUnreadableMarkersText =
    "Saved markers could not be read \u2014 the damaged file is kept, not overwritten";

// Whether a marker sidecar is there (bookmarks have BookmarkSidecar::exists).
bool sidecarExists(const std::optional<fs::path>& file) {
    // With an error code the lookup does not throw; a failed one counts as no sidecar.
    std::error_code error;
    return file && fs::exists(*file, error);
}

// Every bookmark sidecar write runs on this one queue.
platform::SerialQueue& sidecarQueue() {
    // Created on first use and shared by all documents, so writes from different documents also
    // run one after another.
    static platform::SerialQueue queue(std::string(platform::kApplicationIdentifier) +
                                       ".bookmark-sidecar");
    return queue;
}

bool benchSuiteRunning() {
    return std::getenv("TAVRIN_BENCH_SUITE") != nullptr;
}

std::string documentPath(const fs::path& url) {
    return url.string();
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

DocumentBookmarks::DocumentBookmarks(TavrinDocument& document, DocumentStorage& storage,
                                     DocumentEventSender& events, AnchorRegistry& anchors,
                                     lognav::BookmarkStore& bookmarkStore,
                                     lognav::MarkerStore& markerStore, DocumentTail& tail)
    : doc_(document),
      storage_(storage),
      events_(events),
      anchors_(anchors),
      store_(bookmarkStore),
      markers_(markerStore),
      tail_(tail) {
    // Each change of the store registers its lines anew, which keeps the ids that linesMoved uses
    // valid as indices into the store.
    bookmarkStoreObserver_ = store_.onChanged.add([this] { trackLines(); });
}

// Builds the anchors on the calling thread, from the text as it is now. persistNow needs that;
// persistInBackground does the same work on snapshots elsewhere.
std::vector<BookmarkAnchor> DocumentBookmarks::currentAnchors() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const storage::DocumentSnapshot source(storage_.pieceTable()->snapshot(),
                                           storage_.lineIndex()->snapshot());
    return lognav::makeBookmarkAnchors(store_.lines(), store_.notes(), source);
}

// The old registration is dropped before the empty check, so a store without bookmarks leaves
// nothing tracked and linesMoved returns at once.
void DocumentBookmarks::trackLines() {
    TAVRIN_ASSERT_MAIN_THREAD();
    bookmarkLinesObserver_.reset();
    bookmarkLines_.reset();
    const auto& lines = store_.lines();
    if (lines.empty()) return;
    bookmarkLines_ = anchors_.trackLines(lines, LineRule::followReports, ManySiteRule::move);
    bookmarkLinesObserver_ = bookmarkLines_->onChanged.add([this] { linesMoved(); });
}

void DocumentBookmarks::linesMoved() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bookmarkLines_) return;
    const auto& before = store_.lines();
    const auto& notes = store_.notes();
    const auto& lines = bookmarkLines_->lines();
    const auto& ids = bookmarkLines_->ids();
    lognav::BookmarkStore::Notes moved;
    for (size_t i = 0; i < lines.size(); ++i) {
        // An id outside the store's list has no old line to take a note from.
        if (ids[i] >= before.size()) continue;
        if (auto note = notes.find(before[ids[i]]); note != notes.end())
            moved[lines[i]] = note->second;
    }
    // The store tells its observers, and the lines are registered again.
    store_.replace(std::vector<int64_t>(lines), moved, true);
}

// Each call replaces the pending timer, so a burst of changes ends in one write, counted from the
// last call. In a bench suite run no timer is set at all.
void DocumentBookmarks::schedulePersist(double after) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (benchSuiteRunning()) return;
    bookmarkPersistTimer.cancel();
    bookmarkPersistTimer = platform::Timer(platform::mainLoop().schedule(
        after, platform::whileAlive(weakSelf(), [](DocumentBookmarks& self) {
            // The timer has fired, and persistInBackground may set a new one in the same member.
            self.bookmarkPersistTimer.release();
            self.persistInBackground();
        })));
}

// Takes copies and snapshots on the main thread, builds the anchors on a global queue, checks back
// on the main thread that nothing changed, and only then queues the file write.
void DocumentBookmarks::persistInBackground() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!store_.isDirty() || doc_.isTornDown()) return;
    const std::string path = documentPath(doc_.url());
    // Writing now would replace bookmarks that were not read yet. The flag makes restoreIfNeeded
    // schedule this write once the restore is through.
    if (!bookmarksRestored_ && BookmarkSidecar::exists(path)) {
        bookmarkPersistDeferredUntilRestore = true;
        return;
    }
    // One build runs at a time; a further request tries again after the usual delay.
    if (bookmarkPersistInFlight) {
        schedulePersist(kPersistDelay);
        return;
    }
    bookmarkPersistInFlight = true;
    // The copies serve twice: the worker builds from them, and the answer compares them with the
    // store to see whether the anchors are still current.
    auto lines = store_.lines();
    auto notes = store_.notes();
    const uint64_t generation = storage_.localEditGeneration();
    auto pieces = storage_.pieceTable()->snapshot();
    auto index = storage_.lineIndex()->snapshot();
    platform::globalQueue().async([weak = weakSelf(), lines = std::move(lines),
                                   notes = std::move(notes), generation, pieces = std::move(pieces),
                                   index = std::move(index), path] {
        const storage::DocumentSnapshot source(pieces, index);
        auto anchors = lognav::makeBookmarkAnchors(lines, notes, source);
        platform::mainLoop().post(
            platform::whileAlive(weak, [lines, notes, generation, anchors = std::move(anchors),
                                        path](DocumentBookmarks& self) {
                // Cleared before the checks below, since an early return would otherwise block
                // every later background write.
                self.bookmarkPersistInFlight = false;
                // persistNow may have written the bookmarks while the anchors were being built;
                // the store is then clean and this result is dropped.
                if (self.doc_.isTornDown() || !self.store_.isDirty()) return;
                // Anchors describe the text and bookmarks they were built from. If an edit, a line
                // or a note changed since then, the store stays dirty and a new attempt is
                // scheduled.
                if (self.storage_.localEditGeneration() == generation &&
                    self.store_.lines() == lines && self.store_.notes() == notes) {
                    self.store_.setDirty(false);
                    // The moved-to paths are read here, on the main thread, and handed to the
                    // queue by value.
                    auto moved = self.doc_.externalChanges().movedToPaths();
                    sidecarQueue().async(
                        [anchors, path, moved] { writeSidecars(anchors, path, moved); });
                } else {
                    self.schedulePersist(kPersistDelay);
                }
            }));
    });
}

// Takes everything by value or as plain data and touches no document, so it can run on the sidecar
// queue after the document is gone.
void DocumentBookmarks::writeSidecars(const std::vector<BookmarkAnchor>& anchors,
                                      const std::string& path,
                                      const std::vector<std::string>& movedToPaths) {
    BookmarkSidecar::write(anchors, path);
    for (const auto& moved : movedToPaths) {
        if (moved == path) continue;
        auto from = BookmarkSidecar::url(path);
        auto to = BookmarkSidecar::url(moved);
        if (!from || !to) continue;
        std::error_code error;
        // Whether the sidecar exists is asked after the write. If there is none, a mirror left
        // from earlier is removed, so that it cannot bring back old bookmarks.
        if (fs::exists(*from, error)) {
            BookmarkSidecar::copy(path, moved);
        } else {
            removeQuietly(*to);
        }
    }
}

// The merged list is put in line order, and anchors on the same line keep the order the merge gave
// them. With an empty sidecar the current anchors come back unchanged.
std::vector<BookmarkAnchor> DocumentBookmarks::mergeSidecarAnchors(
    const std::vector<BookmarkAnchor>& current, const std::vector<BookmarkAnchor>& sidecar) {
    if (sidecar.empty()) return current;
    auto merged = lognav::mergeStoredAnchors(sidecar, current);
    std::ranges::stable_sort(merged, {}, &BookmarkAnchor::line);
    return merged;
}

// Does the whole write before it returns, at the cost of blocking the main thread for building the
// anchors and for the writes queued earlier.
void DocumentBookmarks::persistNow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!store_.isDirty()) return;
    const std::string path = documentPath(doc_.url());
    auto anchors = currentAnchors();
    // Unlike the background write, this one cannot wait for the restore, so it merges the stored
    // anchors into its own. A sidecar that does not read back adds none.
    if (!bookmarksRestored_ && BookmarkSidecar::exists(path)) {
        anchors = mergeSidecarAnchors(
            anchors, BookmarkSidecar::read(path).value_or(std::vector<BookmarkAnchor>{}));
    }
    // This write covers the one that was waiting, so the restore need not schedule it again.
    bookmarkPersistDeferredUntilRestore = false;
    store_.setDirty(false);
    auto moved = doc_.externalChanges().movedToPaths();
    // Going through the serial queue puts this write after older ones, which could otherwise
    // overwrite it. The references captured stay valid because sync waits.
    sidecarQueue().sync([&] { writeSidecars(anchors, path, moved); });
}

// Reads the sidecar on the main thread, places the anchors on a global queue and takes the result
// on the main thread. The completion gets a summary only when anchors were placed; it gets nullopt
// when there was nothing to do or an edit came in between.
void DocumentBookmarks::restoreIfNeeded(Completion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto finish = [&completion](const std::optional<BookmarkRestoreSummary>& summary) {
        if (completion) completion(summary);
    };
    if (bookmarksRestored_ || bookmarkRestoreInFlight) return finish(std::nullopt);
    const std::string path = documentPath(doc_.url());
    auto stored = BookmarkSidecar::read(path);
    // No value although the file exists means that it is damaged, not absent. The restore still
    // counts as done below, so later writes are not held back.
    if (!stored && BookmarkSidecar::exists(path))
        events_.notify(&DocumentEvents::onBookmarkStatusMessage, kUnreadableBookmarksText);
    auto anchors = std::move(stored).value_or(std::vector<BookmarkAnchor>{});
    if (anchors.empty()) {
        bookmarksRestored_ = true;
        bookmarkRestoreInFlight = false;
        if (bookmarkPersistDeferredUntilRestore) {
            bookmarkPersistDeferredUntilRestore = false;
            schedulePersist(kPersistAfterRestoreDelay);
        }
        return finish(std::nullopt);
    }
    bookmarkRestoreInFlight = true;
    // Tells on return whether the text was edited while the anchors were being placed.
    const uint64_t generation = storage_.localEditGeneration();
    auto pieces = storage_.pieceTable()->snapshot();
    auto index = storage_.lineIndex()->snapshot();
    platform::globalQueue().async([weak = weakSelf(), anchors = std::move(anchors), generation,
                                   pieces = std::move(pieces), index = std::move(index),
                                   completion = std::move(completion)] {
        auto summary = BookmarkSidecar::restore(anchors, storage::DocumentSnapshot(pieces, index));
        platform::mainLoop().post(platform::whileAlive(
            weak, [generation, summary = std::move(summary), completion](DocumentBookmarks& self) {
                // The line numbers found belong to older text. bookmarksRestored_ stays false, so
                // a later call can try again, and a deferred write keeps waiting.
                if (self.storage_.localEditGeneration() != generation) {
                    self.bookmarkRestoreInFlight = false;
                    if (completion) completion(std::nullopt);
                    return;
                }
                self.bookmarksRestored_ = true;
                self.bookmarkRestoreInFlight = false;
                const auto& held = self.store_.lines();
                std::vector<int64_t> lines = summary.anchoredLines;
                lines.insert(lines.end(), held.begin(), held.end());
                std::ranges::sort(lines);
                lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
                // The store counts as changed when the sidecar no longer matches it: an anchor
                // moved, was placed with low confidence or was discarded, or the store already
                // held bookmarks. This is decided before setLines changes the lines that held
                // refers to.
                const bool markDirty = summary.repositionedCount >= 1 ||
                                       summary.lowConfidenceCount >= 1 ||
                                       summary.discardedCount >= 1 || !held.empty();
                self.store_.setLines(lines, markDirty);
                self.store_.mergeNotes(summary.anchoredNotes);
                if (self.bookmarkPersistDeferredUntilRestore) {
                    self.bookmarkPersistDeferredUntilRestore = false;
                    self.schedulePersist(kPersistAfterRestoreDelay);
                }
                if (completion) completion(summary);
            }));
    });
}

// Places the anchors again and retries with fresh snapshots when an edit arrives meanwhile.
// passesLeft counts the retries, so 2 allows three attempts in all. Each attempt starts from the
// same anchors, not from the lines an earlier attempt found.
void DocumentBookmarks::reanchor(std::vector<BookmarkAnchor> anchors, int64_t passesLeft,
                                 Completion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const uint64_t generation = storage_.localEditGeneration();
    auto pieces = storage_.pieceTable()->snapshot();
    auto index = storage_.lineIndex()->snapshot();
    // Read before the snapshot is moved into the worker; the log line sets it against the version
    // at the time of giving up.
    const uint64_t pieceVersion = pieces.version;
    platform::globalQueue().async([weak = weakSelf(), anchors = std::move(anchors), passesLeft,
                                   generation, pieceVersion, pieces = std::move(pieces),
                                   index = std::move(index),
                                   completion = std::move(completion)]() mutable {
        auto summary = BookmarkSidecar::restore(anchors, storage::DocumentSnapshot(pieces, index));
        platform::mainLoop().post(platform::whileAlive(
            weak, [anchors = std::move(anchors), passesLeft, generation, pieceVersion,
                   summary = std::move(summary),
                   completion = std::move(completion)](DocumentBookmarks& self) mutable {
                if (self.storage_.localEditGeneration() == generation) {
                    // Unlike the restore, this replaces the store's lines and notes completely,
                    // and marks it dirty so that the new positions get saved.
                    self.store_.replace(summary.anchoredLines, summary.anchoredNotes, true);
                    if (completion) completion(summary);
                    return;
                }
                if (passesLeft >= 1) {
                    self.reanchor(std::move(anchors), passesLeft - 1, std::move(completion));
                    return;
                }
                // The bookmarks still carry line numbers of the content before the
                // catch-up: say so, and keep the anchors for the next content
                // change to place them again.
                const auto count = static_cast<int64_t>(anchors.size());
                platform::log(lognav::catchUpAnchorsDroppedLogLine(
                    count, pieceVersion, self.storage_.pieceTable()->version()));
                self.events_.notify(
                    &DocumentEvents::onBookmarkStatusMessage,
                    platform::formatGroupedInteger(count) +
                        (count == 1 ? " bookmark" : " bookmarks") +
                        " could not be re-anchored after Catch Up — the document kept "
                        "changing; they will be placed again after the next change");
                // The anchors are moved away here, which is why their count was taken earlier.
                self.tail_.keepWindowMoveAnchors(std::move(anchors));
                if (completion) completion(std::nullopt);
            }));
    });
}

void DocumentBookmarks::flushSidecarWrites() {
    // An empty job on a serial queue runs after all jobs queued before it, so waiting for it waits
    // for them.
    sidecarQueue().sync([] {});
}

void DocumentBookmarks::loadMarkersIfNeeded() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (markersLoaded) return;
    // Set before the read, so a damaged sidecar is reported once and not read again.
    markersLoaded = true;
    const std::string path = documentPath(doc_.url());
    auto markers = lognav::MarkerPersistence::read(path);
    if (!markers && sidecarExists(lognav::MarkerPersistence::sidecarURL(path)))
        events_.notify(&DocumentEvents::onBookmarkStatusMessage, kUnreadableMarkersText);
    // An absent or empty sidecar leaves the marker store as it is.
    if (markers && !markers->empty()) markers_.loadFromSidecar(std::move(*markers));
}

// Makes each moved-to path match this document's marker sidecar: a copy if there is one, otherwise
// no file. The document's own path is skipped, as copying onto itself or removing it there would
// be wrong.
void DocumentBookmarks::carryMarkerSidecarsAcrossMoves() {
    const std::string path = documentPath(doc_.url());
    auto own = lognav::MarkerPersistence::sidecarURL(path);
    const bool exists = sidecarExists(own);
    for (const auto& moved : doc_.externalChanges().movedToPaths()) {
        if (moved == path) continue;
        if (exists) {
            lognav::MarkerPersistence::copySidecar(path, moved);
        } else if (auto other = lognav::MarkerPersistence::sidecarURL(moved)) {
            removeQuietly(*other);
        }
    }
}

// Bookmarks and markers have separate dirty flags, and clean markers end the call before their
// mirrors are touched.
void DocumentBookmarks::persistSidecarsNow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    persistNow();
    if (!markers_.isDirty()) return;
    lognav::MarkerPersistence::save(markers_.markers(), documentPath(doc_.url()));
    markers_.setDirty(false);
    // Runs after the save, so the mirrors get the markers just written.
    carryMarkerSidecarsAcrossMoves();
}

// Works from the files already on disk and does not look at the dirty flags. Unsaved changes reach
// the moved-to paths only if persistSidecarsNow ran first.
void DocumentBookmarks::carrySidecarsAcrossMoves() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const std::string path = documentPath(doc_.url());
    const bool hasSidecar = BookmarkSidecar::exists(path);
    for (const auto& moved : doc_.externalChanges().movedToPaths()) {
        if (!BookmarkSidecar::directory()) continue;
        if (hasSidecar) {
            BookmarkSidecar::copy(path, moved);
        } else if (auto sidecar = BookmarkSidecar::url(moved)) {
            removeQuietly(*sidecar);
        }
    }
    carryMarkerSidecarsAcrossMoves();
}

void DocumentBookmarks::tearDown() {
    // The timer is cancelled first because the immediate write takes over its work. A background
    // build still under way then finds the store clean and drops its result.
    bookmarkPersistTimer.cancel();
    persistSidecarsNow();
}

// The pointer follows the document's lifetime without prolonging it. It is empty until a
// shared_ptr owns the document, so work that answers later must start after that.
std::weak_ptr<DocumentBookmarks> DocumentBookmarks::weakSelf() {
    return platform::weakPart(doc_.weak_from_this(), this);
}

bool DocumentBookmarks::isRestored() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return bookmarksRestored_;
}

DocumentBookmarks::WriteState DocumentBookmarks::writeState() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The values are in the order of WriteState's fields, which are filled by position; three
    // bools in the wrong order would still compile.
    return {bookmarkPersistInFlight, bookmarkPersistTimer.isActive(),
            bookmarkPersistDeferredUntilRestore};
}

}  // namespace tavrin::document
