#pragma once
// A document's side of bookmarks and markers: restoring the bookmark
// sidecar once, re-anchoring after the content was replaced, debounced and
// immediate sidecar writes, loading markers, and keeping the bookmarked
// lines in step with edits. The document owns it (doc.bookmarks()); the
// stores themselves are the document's (bookmarkStore(), markerStore()).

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

namespace tavrin::document {

class TavrinDocument;

class DocumentBookmarks {
public:
    using Completion = std::function<void(const std::optional<lognav::BookmarkRestoreSummary>&)>;

    explicit DocumentBookmarks(TavrinDocument& document) : doc_(document) {}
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

private:
    friend class TavrinDocument;
    friend class DocumentSaving;
    friend struct TavrinDocumentTesting;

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
    // Where the debounced sidecar write stands.
    struct WriteState {
        bool inFlight = false;              // anchors are being built for a write
        bool scheduled = false;             // a write is due on a timer
        bool deferredUntilRestore = false;  // a write waits for the sidecar's restore
        bool operator==(const WriteState&) const = default;
    };
    WriteState writeState() const;

    TavrinDocument& doc_;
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
