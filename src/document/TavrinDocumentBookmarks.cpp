// The document's side of bookmarks and markers: restoring the bookmark
// sidecar once, re-anchoring after the content was replaced, debounced and
// immediate writes, loading markers, and mirroring both sidecars under every
// path the file was moved to.

#include <algorithm>
#include <cstdlib>
#include <system_error>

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
    // The error_code overload keeps exists from throwing; a path that cannot be examined counts as
    // not there.
    std::error_code error;
    return file && fs::exists(*file, error);
}

// Every bookmark sidecar write runs on this one queue.
platform::SerialQueue& sidecarQueue() {
    // A function-local static, so the queue is made at the first sidecar write or flush, once even
    // if two threads get here together.
    static platform::SerialQueue queue(std::string(platform::kApplicationIdentifier) +
                                       ".bookmark-sidecar");
    return queue;
}

// Only the variable's presence counts, not its value. It holds back the debounced writes alone;
// persistBookmarksNow does not ask.
bool benchSuiteRunning() {
    return std::getenv("TAVRIN_BENCH_SUITE") != nullptr;
}

std::string documentPath(const fs::path& url) {
    return url.string();
}

// For files whose absence is the goal: one that is already gone, or that cannot be removed, is
// passed over without a report.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// Both snapshots are taken in one go on the main thread, where edits happen, so line numbers and
// text belong to the same content.
std::vector<BookmarkAnchor> TavrinDocument::currentBookmarkAnchors() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const storage::DocumentSnapshot source(pieceTable->snapshot(), lineIndex->snapshot());
    return lognav::makeBookmarkAnchors(bookmarkStore_->lines(), bookmarkStore_->notes(), source);
}

// Registers the store's present lines with the anchor registry, replacing any earlier
// registration. The ids that bookmarkLinesMoved reads back are positions in this list, so it must
// run again whenever the store's lines change. With no bookmarks, nothing stays registered.
void TavrinDocument::trackBookmarkLines() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The observer token goes before the tracked lines whose list it is registered in.
    bookmarkLinesObserver_.reset();
    bookmarkLines_.reset();
    const auto& lines = bookmarkStore_->lines();
    if (lines.empty()) return;
    bookmarkLines_ = anchors_->trackLines(lines, LineRule::followReports, ManySiteRule::move);
    bookmarkLinesObserver_ = bookmarkLines_->onChanged.add([this] { bookmarkLinesMoved(); });
}

void TavrinDocument::bookmarkLinesMoved() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bookmarkLines_) return;
    const auto& before = bookmarkStore_->lines();
    const auto& notes = bookmarkStore_->notes();
    const auto& lines = bookmarkLines_->lines();
    const auto& ids = bookmarkLines_->ids();
    lognav::BookmarkStore::Notes moved;
    for (size_t i = 0; i < lines.size(); ++i) {
        // An id past the end of the store's list has no old line to take a note from.
        if (ids[i] >= before.size()) continue;
        if (auto note = notes.find(before[ids[i]]); note != notes.end())
            moved[lines[i]] = note->second;
    }
    // The store tells its observers, and the lines are registered again.
    bookmarkStore_->replace(std::vector<int64_t>(lines), moved, true);
}

// Debounces: each call cancels the timer still waiting, so a run of changes leads to one write,
// `after` the last of them.
void TavrinDocument::scheduleBookmarkPersist(double after) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (benchSuiteRunning()) return;
    bookmarkPersistTimer.cancel();
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    bookmarkPersistTimer = platform::Timer(
        platform::mainLoop().schedule(after, platform::whileAlive(weak, [](TavrinDocument& self) {
                                          // The timer has fired, so its handle is given up first;
                                          // the call below may schedule a new one into the same
                                          // member.
                                          self.bookmarkPersistTimer.release();
                                          self.persistBookmarksInBackground();
                                      })));
}

// Runs over three places: lines, notes and snapshots are copied here, a worker builds the anchors
// from them, and the main thread checks that nothing changed before it queues the write. Edits can
// go on meanwhile.
void TavrinDocument::persistBookmarksInBackground() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bookmarkStore_->isDirty() || isTornDown_) return;
    const std::string path = documentPath(url_);
    // The stored bookmarks have not been read in yet, and a write now would replace them with the
    // few set since opening. The flag makes restoreBookmarksIfNeeded schedule this write once it
    // is done.
    if (!bookmarksRestored_ && BookmarkSidecar::exists(path)) {
        bookmarkPersistDeferredUntilRestore = true;
        return;
    }
    // One build of anchors at a time; the store stays dirty and the write is tried again after the
    // delay.
    if (bookmarkPersistInFlight) {
        scheduleBookmarkPersist(kBookmarkPersistDelay);
        return;
    }
    bookmarkPersistInFlight = true;
    auto lines = bookmarkStore_->lines();
    auto notes = bookmarkStore_->notes();
    const uint64_t generation = localEditGeneration_;
    auto pieces = pieceTable->snapshot();
    auto index = lineIndex->snapshot();
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    platform::globalQueue().async([weak, lines = std::move(lines), notes = std::move(notes),
                                   generation, pieces = std::move(pieces), index = std::move(index),
                                   path] {
        const storage::DocumentSnapshot source(pieces, index);
        auto anchors = lognav::makeBookmarkAnchors(lines, notes, source);
        platform::mainLoop().post(platform::whileAlive(weak, [lines, notes, generation,
                                                              anchors = std::move(anchors),
                                                              path](TavrinDocument& self) {
            // Cleared ahead of the early return below; left set, it would make every later
            // background write put itself off again.
            self.bookmarkPersistInFlight = false;
            // A persistBookmarksNow that ran while the worker was busy has cleared the dirty flag
            // and written newer anchors, so this result is dropped.
            if (self.isTornDown_ || !self.bookmarkStore_->isDirty()) return;
            // The anchors are good only for the content and bookmarks they were built from. A
            // bookmark added while the worker ran makes the lists differ: the store stays dirty
            // and another round is scheduled.
            if (self.localEditGeneration_ == generation && self.bookmarkStore_->lines() == lines &&
                self.bookmarkStore_->notes() == notes) {
                self.bookmarkStore_->setDirty(false);
                // Copied on the main thread, since the queue's block must not read the document's
                // members.
                auto moved = self.movedToPaths_;
                sidecarQueue().async(
                    [anchors, path, moved] { writeBookmarkSidecars(anchors, path, moved); });
            } else {
                self.scheduleBookmarkPersist(kBookmarkPersistDelay);
            }
        }));
    });
}

// Takes everything by argument and touches no document, so it can run on the sidecar queue, even
// after the document is gone. The document's own sidecar is written first because the others are
// made from it.
void TavrinDocument::writeBookmarkSidecars(const std::vector<BookmarkAnchor>& anchors,
                                           const std::string& path,
                                           const std::vector<std::string>& movedToPaths) {
    BookmarkSidecar::write(anchors, path);
    for (const auto& moved : movedToPaths) {
        if (moved == path) continue;
        auto from = BookmarkSidecar::url(path);
        auto to = BookmarkSidecar::url(moved);
        if (!from || !to) continue;
        std::error_code error;
        // Mirrors absence as well: if the own path has no sidecar after the write, the one under
        // the moved name is removed, or old bookmarks would come back there.
        if (fs::exists(*from, error)) {
            BookmarkSidecar::copy(path, moved);
        } else {
            removeQuietly(*to);
        }
    }
}

std::vector<BookmarkAnchor> TavrinDocument::mergeSidecarAnchors(
    const std::vector<BookmarkAnchor>& current, const std::vector<BookmarkAnchor>& sidecar) {
    if (sidecar.empty()) return current;
    auto merged = lognav::mergeStoredAnchors(sidecar, current);
    // A stable sort, so anchors that share a line keep the order the merge gave them.
    std::ranges::stable_sort(merged, {}, &BookmarkAnchor::line);
    return merged;
}

// The blocking counterpart of persistBookmarksInBackground: it builds the anchors on the main
// thread and returns when the write has run. It cannot wait for a restore, so it merges the stored
// anchors in where the background write would be deferred.
void TavrinDocument::persistBookmarksNow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bookmarkStore_->isDirty()) return;
    const std::string path = documentPath(url_);
    auto anchors = currentBookmarkAnchors();
    if (!bookmarksRestored_ && BookmarkSidecar::exists(path)) {
        anchors = mergeSidecarAnchors(
            anchors, BookmarkSidecar::read(path).value_or(std::vector<BookmarkAnchor>{}));
    }
    bookmarkPersistDeferredUntilRestore = false;
    bookmarkStore_->setDirty(false);
    auto moved = movedToPaths_;
    // Sync on the serial queue also runs after writes queued earlier, so an older one cannot land
    // on top of this. The captures by reference hold because the call waits.
    sidecarQueue().sync([&] { writeBookmarkSidecars(anchors, path, moved); });
}

// Places the stored anchors in the present content on a worker, then joins them with bookmarks set
// in the meantime. The completion gets nullopt when a restore is done or running, when there is
// nothing to restore, and when the content changed under it.
void TavrinDocument::restoreBookmarksIfNeeded(BookmarkCompletion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Holds the completion by reference, so it is usable only until the completion is moved into
    // the worker's block.
    auto finish = [&completion](const std::optional<BookmarkRestoreSummary>& summary) {
        if (completion) completion(summary);
    };
    if (bookmarksRestored_ || bookmarkRestoreInFlight) return finish(std::nullopt);
    const std::string path = documentPath(url_);
    auto stored = BookmarkSidecar::read(path);
    if (!stored && BookmarkSidecar::exists(path))
        onBookmarkStatusMessage.notify(kUnreadableBookmarksText);
    auto anchors = std::move(stored).value_or(std::vector<BookmarkAnchor>{});
    // An unreadable sidecar ends here too, as an empty list. Both cases count as restored, which
    // lets later writes go ahead.
    if (anchors.empty()) {
        bookmarksRestored_ = true;
        bookmarkRestoreInFlight = false;
        if (bookmarkPersistDeferredUntilRestore) {
            bookmarkPersistDeferredUntilRestore = false;
            scheduleBookmarkPersist(kBookmarkPersistAfterRestoreDelay);
        }
        return finish(std::nullopt);
    }
    bookmarkRestoreInFlight = true;
    const uint64_t generation = localEditGeneration_;
    auto pieces = pieceTable->snapshot();
    auto index = lineIndex->snapshot();
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    platform::globalQueue().async([weak, anchors = std::move(anchors), generation,
                                   pieces = std::move(pieces), index = std::move(index),
                                   completion = std::move(completion)] {
        auto summary = BookmarkSidecar::restore(anchors, storage::DocumentSnapshot(pieces, index));
        platform::mainLoop().post(platform::whileAlive(
            weak, [generation, summary = std::move(summary), completion](TavrinDocument& self) {
                // The lines found fit the content of the snapshot only. bookmarksRestored_ stays
                // false, so a later call can restore again.
                if (self.localEditGeneration_ != generation) {
                    self.bookmarkRestoreInFlight = false;
                    if (completion) completion(std::nullopt);
                    return;
                }
                self.bookmarksRestored_ = true;
                self.bookmarkRestoreInFlight = false;
                // Joins both lists: restored 3 and 8 with held 8 and 12 give 3, 8 and 12. The sort
                // comes first because unique drops only neighbouring duplicates.
                const auto& held = self.bookmarkStore_->lines();
                std::vector<int64_t> lines = summary.anchoredLines;
                lines.insert(lines.end(), held.begin(), held.end());
                std::ranges::sort(lines);
                lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
                // A write is needed only when the result differs from the sidecar: an anchor
                // moved, was doubtful or was discarded, or bookmarks were already held. Worked out
                // before setLines, as `held` may refer to the store's own list.
                const bool markDirty = summary.repositionedCount >= 1 ||
                                       summary.lowConfidenceCount >= 1 ||
                                       summary.discardedCount >= 1 || !held.empty();
                self.bookmarkStore_->setLines(lines, markDirty);
                self.bookmarkStore_->mergeNotes(summary.anchoredNotes);
                if (self.bookmarkPersistDeferredUntilRestore) {
                    self.bookmarkPersistDeferredUntilRestore = false;
                    self.scheduleBookmarkPersist(kBookmarkPersistAfterRestoreDelay);
                }
                if (completion) completion(summary);
            }));
    });
}

// Places the anchors in the current content and replaces the store's bookmarks with the result. If
// the content changes while the worker runs, it starts over with the same anchors and new
// snapshots: passesLeft of 2 allows three attempts in all.
void TavrinDocument::reanchorBookmarks(std::vector<BookmarkAnchor> anchors, int64_t passesLeft,
                                       BookmarkCompletion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const uint64_t generation = localEditGeneration_;
    auto pieces = pieceTable->snapshot();
    auto index = lineIndex->snapshot();
    // Read now, because `pieces` is moved into the worker's block below; the log line sets it
    // against the version at the end.
    const uint64_t pieceVersion = pieces.version;
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    platform::globalQueue().async([weak, anchors = std::move(anchors), passesLeft, generation,
                                   pieceVersion, pieces = std::move(pieces),
                                   index = std::move(index),
                                   completion = std::move(completion)]() mutable {
        auto summary = BookmarkSidecar::restore(anchors, storage::DocumentSnapshot(pieces, index));
        platform::mainLoop().post(platform::whileAlive(weak, [anchors = std::move(anchors),
                                                              passesLeft, generation, pieceVersion,
                                                              summary = std::move(summary),
                                                              completion = std::move(completion)](
                                                                 TavrinDocument& self) mutable {
            if (self.localEditGeneration_ == generation) {
                self.bookmarkStore_->replace(summary.anchoredLines, summary.anchoredNotes, true);
                if (completion) completion(summary);
                return;
            }
            if (passesLeft >= 1) {
                self.reanchorBookmarks(std::move(anchors), passesLeft - 1, std::move(completion));
                return;
            }
            // The bookmarks still carry line numbers of the content before the
            // catch-up: say so, and keep the anchors for the next content
            // change to place them again.
            const auto count = static_cast<int64_t>(anchors.size());
            platform::log(lognav::catchUpAnchorsDroppedLogLine(count, pieceVersion,
                                                               self.pieceTable->version()));
            self.onBookmarkStatusMessage.notify(
                platform::formatGroupedInteger(count) + (count == 1 ? " bookmark" : " bookmarks") +
                " could not be re-anchored after Catch Up — the document kept "
                "changing; they will be placed again after the next change");
            self.pendingWindowMoveAnchors_ = std::move(anchors);
            if (completion) completion(std::nullopt);
        }));
    });
}

// An empty block on the serial queue returns once the writes queued before it have run. A
// background write whose anchors are still being built is not queued yet and is not waited for.
void TavrinDocument::flushBookmarkSidecarWrites() {
    sidecarQueue().sync([] {});
}

void TavrinDocument::loadMarkersIfNeeded() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (markersLoaded) return;
    // Set before the read, so a sidecar that fails to read is reported once and not tried again.
    markersLoaded = true;
    const std::string path = documentPath(url_);
    auto markers = lognav::MarkerPersistence::read(path);
    if (!markers && sidecarExists(lognav::MarkerPersistence::sidecarURL(path)))
        onBookmarkStatusMessage.notify(kUnreadableMarkersText);
    if (markers && !markers->empty()) markerStore_->loadFromSidecar(std::move(*markers));
}

// Gives each path the file was moved to the same marker state as the document's own path: a copy
// of its sidecar, or none if it has none. Unlike the bookmark writes, this runs on the calling
// thread.
void TavrinDocument::carryMarkerSidecarsAcrossMoves() {
    const std::string path = documentPath(url_);
    auto own = lognav::MarkerPersistence::sidecarURL(path);
    const bool exists = sidecarExists(own);
    for (const auto& moved : movedToPaths_) {
        if (moved == path) continue;
        if (exists) {
            lognav::MarkerPersistence::copySidecar(path, moved);
        } else if (auto other = lognav::MarkerPersistence::sidecarURL(moved)) {
            removeQuietly(*other);
        }
    }
}

}  // namespace tavrin::document
