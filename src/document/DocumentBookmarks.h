#pragma once
// A document's side of bookmarks and markers: restoring the bookmark
// sidecar once, re-anchoring after the content was replaced, debounced and
// immediate sidecar writes, loading markers, and keeping the bookmarked
// lines in step with edits. The document owns it (doc.bookmarks()); the
// stores themselves are the document's (bookmarkStore(), markerStore()).
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document/Anchors.h"
#include "lognav/BookmarkSidecar.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"

namespace tavrin::lognav {
class BookmarkStore;
class MarkerStore;
}  // namespace tavrin::lognav

namespace tavrin::document {

class DocumentEventSender;
class DocumentStorage;
class DocumentTail;
class TavrinDocument;

class DocumentBookmarks {
public:
    using Completion = std::function<void(const std::optional<lognav::BookmarkRestoreSummary>&)>;

    // A change of the bookmarks is written to the sidecar after this pause
    // (seconds), or this soon after the sidecar was read back.
    static constexpr double kPersistDelay = 2.0;
    static constexpr double kPersistAfterRestoreDelay = 0.5;

    DocumentBookmarks(TavrinDocument& document, DocumentStorage& storage,
                      DocumentEventSender& events, AnchorRegistry& anchors,
                      lognav::BookmarkStore& bookmarkStore, lognav::MarkerStore& markerStore,
                      DocumentTail& tail);
    DocumentBookmarks(const DocumentBookmarks&) = delete;
    DocumentBookmarks& operator=(const DocumentBookmarks&) = delete;

    // The sidecar was read back into the store (once per document).
    bool isRestored() const;
    std::vector<lognav::BookmarkAnchor> currentAnchors() const;
    void schedulePersist(double after);
    void persistInBackground();
    void persistNow();
    void restoreIfNeeded(Completion completion);
    void reanchor(std::vector<lognav::BookmarkAnchor> anchors, int64_t passesLeft,
                  Completion completion);
    void loadMarkersIfNeeded();
    // Writes the sidecar of `path` and mirrors it under every moved-to path.
    static void writeSidecars(const std::vector<lognav::BookmarkAnchor>& anchors,
                              const std::string& path,
                              const std::vector<std::string>& movedToPaths);
    // Returns once every bookmark sidecar write queued so far has finished
    // (quitting waits for them).
    static void flushSidecarWrites();

    // Writes pending bookmarks and unsaved markers to their sidecars now
    // (the file is about to be saved as, moved or closed, or the session is
    // about to be written).
    void persistSidecarsNow();
    // Mirrors both sidecars under every path the file was moved to
    // (DocumentExternalChanges::movedToPaths), or removes stale ones there.
    void carrySidecarsAcrossMoves();
    // The document is torn down: a write due later happens now.
    void tearDown();

    // Where the debounced sidecar write stands.
    struct WriteState {
        bool inFlight = false;              // anchors are being built for a write
        bool scheduled = false;             // a write is due on a timer
        bool deferredUntilRestore = false;  // a write waits for the sidecar's restore
        bool operator==(const WriteState&) const = default;
    };
    WriteState writeState() const;

private:
    // Registers the bookmarked lines with the anchors (again after each
    // change of the store, so that a line's id is its index in the store).
    void trackLines();
    // The anchors moved the bookmarked lines: the store takes them, with
    // their notes.
    void linesMoved();
    // Anchors merged for an immediate write while the sidecar is unread.
    static std::vector<lognav::BookmarkAnchor> mergeSidecarAnchors(
        const std::vector<lognav::BookmarkAnchor>& current,
        const std::vector<lognav::BookmarkAnchor>& sidecar);
    void carryMarkerSidecarsAcrossMoves();
    // This part while the document exists (for work that answers later).
    std::weak_ptr<DocumentBookmarks> weakSelf();

    TavrinDocument& doc_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    AnchorRegistry& anchors_;
    lognav::BookmarkStore& store_;
    lognav::MarkerStore& markers_;
    DocumentTail& tail_;
    bool markersLoaded = false;
    platform::Timer bookmarkPersistTimer;
    bool bookmarksRestored_ = false;
    bool bookmarkRestoreInFlight = false;
    bool bookmarkPersistDeferredUntilRestore = false;
    bool bookmarkPersistInFlight = false;
    // The store's lines as the anchors move them with the text.
    std::unique_ptr<LineAnchorSet> bookmarkLines_;
    platform::ObserverToken bookmarkLinesObserver_;
    platform::ObserverToken bookmarkStoreObserver_;
};

}  // namespace tavrin::document
