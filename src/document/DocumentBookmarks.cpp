// The document's side of bookmarks and markers: restoring the bookmark
// sidecar once, re-anchoring after the content was replaced, debounced and
// immediate writes, loading markers, and mirroring both sidecars under every
// path the file was moved to.

#include "document/DocumentBookmarks.h"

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
    std::error_code error;
    return file && fs::exists(*file, error);
}

// Every bookmark sidecar write runs on this one queue.
platform::SerialQueue& sidecarQueue() {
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

std::vector<BookmarkAnchor> DocumentBookmarks::currentAnchors() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const storage::DocumentSnapshot source(doc_.pieceTable->snapshot(), doc_.lineIndex->snapshot());
    return lognav::makeBookmarkAnchors(doc_.bookmarkStore_->lines(), doc_.bookmarkStore_->notes(),
                                       source);
}

void DocumentBookmarks::trackLines() {
    TAVRIN_ASSERT_MAIN_THREAD();
    bookmarkLinesObserver_.reset();
    bookmarkLines_.reset();
    const auto& lines = doc_.bookmarkStore_->lines();
    if (lines.empty()) return;
    bookmarkLines_ = doc_.anchors_->trackLines(lines, LineRule::followReports, ManySiteRule::move);
    bookmarkLinesObserver_ = bookmarkLines_->onChanged.add([this] { linesMoved(); });
}

void DocumentBookmarks::linesMoved() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bookmarkLines_) return;
    const auto& before = doc_.bookmarkStore_->lines();
    const auto& notes = doc_.bookmarkStore_->notes();
    const auto& lines = bookmarkLines_->lines();
    const auto& ids = bookmarkLines_->ids();
    lognav::BookmarkStore::Notes moved;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (ids[i] >= before.size()) continue;
        if (auto note = notes.find(before[ids[i]]); note != notes.end())
            moved[lines[i]] = note->second;
    }
    // The store tells its observers, and the lines are registered again.
    doc_.bookmarkStore_->replace(std::vector<int64_t>(lines), moved, true);
}

void DocumentBookmarks::schedulePersist(double after) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (benchSuiteRunning()) return;
    bookmarkPersistTimer.cancel();
    std::weak_ptr<TavrinDocument> weak = doc_.weak_from_this();
    bookmarkPersistTimer = platform::Timer(
        platform::mainLoop().schedule(after, platform::whileAlive(weak, [](TavrinDocument& self) {
                                          self.bookmarks_.bookmarkPersistTimer.release();
                                          self.bookmarks_.persistInBackground();
                                      })));
}

void DocumentBookmarks::persistInBackground() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!doc_.bookmarkStore_->isDirty() || doc_.isTornDown_) return;
    const std::string path = documentPath(doc_.url_);
    if (!bookmarksRestored_ && BookmarkSidecar::exists(path)) {
        bookmarkPersistDeferredUntilRestore = true;
        return;
    }
    if (bookmarkPersistInFlight) {
        schedulePersist(TavrinDocument::kBookmarkPersistDelay);
        return;
    }
    bookmarkPersistInFlight = true;
    auto lines = doc_.bookmarkStore_->lines();
    auto notes = doc_.bookmarkStore_->notes();
    const uint64_t generation = doc_.localEditGeneration_;
    auto pieces = doc_.pieceTable->snapshot();
    auto index = doc_.lineIndex->snapshot();
    std::weak_ptr<TavrinDocument> weak = doc_.weak_from_this();
    platform::globalQueue().async([weak, lines = std::move(lines), notes = std::move(notes),
                                   generation, pieces = std::move(pieces), index = std::move(index),
                                   path] {
        const storage::DocumentSnapshot source(pieces, index);
        auto anchors = lognav::makeBookmarkAnchors(lines, notes, source);
        platform::mainLoop().post(platform::whileAlive(weak, [lines, notes, generation,
                                                              anchors = std::move(anchors),
                                                              path](TavrinDocument& self) {
            self.bookmarks_.bookmarkPersistInFlight = false;
            if (self.isTornDown_ || !self.bookmarkStore_->isDirty()) return;
            if (self.localEditGeneration_ == generation && self.bookmarkStore_->lines() == lines &&
                self.bookmarkStore_->notes() == notes) {
                self.bookmarkStore_->setDirty(false);
                auto moved = self.movedToPaths_;
                sidecarQueue().async(
                    [anchors, path, moved] { writeSidecars(anchors, path, moved); });
            } else {
                self.bookmarks_.schedulePersist(TavrinDocument::kBookmarkPersistDelay);
            }
        }));
    });
}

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
        if (fs::exists(*from, error)) {
            BookmarkSidecar::copy(path, moved);
        } else {
            removeQuietly(*to);
        }
    }
}

std::vector<BookmarkAnchor> DocumentBookmarks::mergeSidecarAnchors(
    const std::vector<BookmarkAnchor>& current, const std::vector<BookmarkAnchor>& sidecar) {
    if (sidecar.empty()) return current;
    auto merged = lognav::mergeStoredAnchors(sidecar, current);
    std::ranges::stable_sort(merged, {}, &BookmarkAnchor::line);
    return merged;
}

void DocumentBookmarks::persistNow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!doc_.bookmarkStore_->isDirty()) return;
    const std::string path = documentPath(doc_.url_);
    auto anchors = currentAnchors();
    if (!bookmarksRestored_ && BookmarkSidecar::exists(path)) {
        anchors = mergeSidecarAnchors(
            anchors, BookmarkSidecar::read(path).value_or(std::vector<BookmarkAnchor>{}));
    }
    bookmarkPersistDeferredUntilRestore = false;
    doc_.bookmarkStore_->setDirty(false);
    auto moved = doc_.movedToPaths_;
    sidecarQueue().sync([&] { writeSidecars(anchors, path, moved); });
}

void DocumentBookmarks::restoreIfNeeded(TavrinDocument::BookmarkCompletion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto finish = [&completion](const std::optional<BookmarkRestoreSummary>& summary) {
        if (completion) completion(summary);
    };
    if (bookmarksRestored_ || bookmarkRestoreInFlight) return finish(std::nullopt);
    const std::string path = documentPath(doc_.url_);
    auto stored = BookmarkSidecar::read(path);
    if (!stored && BookmarkSidecar::exists(path))
        doc_.events_.notify(&DocumentEvents::onBookmarkStatusMessage, kUnreadableBookmarksText);
    auto anchors = std::move(stored).value_or(std::vector<BookmarkAnchor>{});
    if (anchors.empty()) {
        bookmarksRestored_ = true;
        bookmarkRestoreInFlight = false;
        if (bookmarkPersistDeferredUntilRestore) {
            bookmarkPersistDeferredUntilRestore = false;
            schedulePersist(TavrinDocument::kBookmarkPersistAfterRestoreDelay);
        }
        return finish(std::nullopt);
    }
    bookmarkRestoreInFlight = true;
    const uint64_t generation = doc_.localEditGeneration_;
    auto pieces = doc_.pieceTable->snapshot();
    auto index = doc_.lineIndex->snapshot();
    std::weak_ptr<TavrinDocument> weak = doc_.weak_from_this();
    platform::globalQueue().async([weak, anchors = std::move(anchors), generation,
                                   pieces = std::move(pieces), index = std::move(index),
                                   completion = std::move(completion)] {
        auto summary = BookmarkSidecar::restore(anchors, storage::DocumentSnapshot(pieces, index));
        platform::mainLoop().post(platform::whileAlive(
            weak, [generation, summary = std::move(summary), completion](TavrinDocument& self) {
                if (self.localEditGeneration_ != generation) {
                    self.bookmarks_.bookmarkRestoreInFlight = false;
                    if (completion) completion(std::nullopt);
                    return;
                }
                self.bookmarks_.bookmarksRestored_ = true;
                self.bookmarks_.bookmarkRestoreInFlight = false;
                const auto& held = self.bookmarkStore_->lines();
                std::vector<int64_t> lines = summary.anchoredLines;
                lines.insert(lines.end(), held.begin(), held.end());
                std::ranges::sort(lines);
                lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
                const bool markDirty = summary.repositionedCount >= 1 ||
                                       summary.lowConfidenceCount >= 1 ||
                                       summary.discardedCount >= 1 || !held.empty();
                self.bookmarkStore_->setLines(lines, markDirty);
                self.bookmarkStore_->mergeNotes(summary.anchoredNotes);
                if (self.bookmarks_.bookmarkPersistDeferredUntilRestore) {
                    self.bookmarks_.bookmarkPersistDeferredUntilRestore = false;
                    self.bookmarks_.schedulePersist(
                        TavrinDocument::kBookmarkPersistAfterRestoreDelay);
                }
                if (completion) completion(summary);
            }));
    });
}

void DocumentBookmarks::reanchor(std::vector<BookmarkAnchor> anchors, int64_t passesLeft,
                                 TavrinDocument::BookmarkCompletion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const uint64_t generation = doc_.localEditGeneration_;
    auto pieces = doc_.pieceTable->snapshot();
    auto index = doc_.lineIndex->snapshot();
    const uint64_t pieceVersion = pieces.version;
    std::weak_ptr<TavrinDocument> weak = doc_.weak_from_this();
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
                self.bookmarks_.reanchor(std::move(anchors), passesLeft - 1, std::move(completion));
                return;
            }
            // The bookmarks still carry line numbers of the content before the
            // catch-up: say so, and keep the anchors for the next content
            // change to place them again.
            const auto count = static_cast<int64_t>(anchors.size());
            platform::log(lognav::catchUpAnchorsDroppedLogLine(count, pieceVersion,
                                                               self.pieceTable->version()));
            self.events_.notify(&DocumentEvents::onBookmarkStatusMessage,
                                platform::formatGroupedInteger(count) +
                                    (count == 1 ? " bookmark" : " bookmarks") +
                                    " could not be re-anchored after Catch Up — the document kept "
                                    "changing; they will be placed again after the next change");
            self.tail_.pendingWindowMoveAnchors_ = std::move(anchors);
            if (completion) completion(std::nullopt);
        }));
    });
}

void DocumentBookmarks::flushSidecarWrites() {
    sidecarQueue().sync([] {});
}

void DocumentBookmarks::loadMarkersIfNeeded() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (markersLoaded) return;
    markersLoaded = true;
    const std::string path = documentPath(doc_.url_);
    auto markers = lognav::MarkerPersistence::read(path);
    if (!markers && sidecarExists(lognav::MarkerPersistence::sidecarURL(path)))
        doc_.events_.notify(&DocumentEvents::onBookmarkStatusMessage, kUnreadableMarkersText);
    if (markers && !markers->empty()) doc_.markerStore_->loadFromSidecar(std::move(*markers));
}

void DocumentBookmarks::carryMarkerSidecarsAcrossMoves() {
    const std::string path = documentPath(doc_.url_);
    auto own = lognav::MarkerPersistence::sidecarURL(path);
    const bool exists = sidecarExists(own);
    for (const auto& moved : doc_.movedToPaths_) {
        if (moved == path) continue;
        if (exists) {
            lognav::MarkerPersistence::copySidecar(path, moved);
        } else if (auto other = lognav::MarkerPersistence::sidecarURL(moved)) {
            removeQuietly(*other);
        }
    }
}

bool DocumentBookmarks::isRestored() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return bookmarksRestored_;
}

DocumentBookmarks::WriteState DocumentBookmarks::writeState() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return {bookmarkPersistInFlight, bookmarkPersistTimer.isActive(),
            bookmarkPersistDeferredUntilRestore};
}

}  // namespace tavrin::document
