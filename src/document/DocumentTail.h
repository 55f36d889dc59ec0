#pragma once
// A document's tail mode and slice window: following a growing file and
// taking its bytes in, catching up to its live end, and growing or moving
// the loaded window of a slice. The document owns it (doc.tail()); the text
// and line index it changes are the document's storage, changed through the
// document's edits (DocumentEdits).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "document/DocumentEvents.h"
#include "lognav/BookmarkSidecar.h"
#include "platform/ObserverList.h"
#include "storage/AppendBuffer.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"

namespace tavrin::document {

class AnchorRegistry;
class DocumentBookmarks;
class DocumentEdits;
class DocumentEventSender;
class DocumentExternalChanges;
class DocumentIndexUpkeep;
class DocumentLogTimestamps;
class DocumentStorage;
class TavrinDocument;
class TailFollower;
class TailSink;
struct TailBlock;
struct TailStoreTarget;

// What growing a slice's window added.
struct WindowExtensionResult {
    int64_t lineCountChange = 0;
    storage::LineIndexSnapshot snapshot;
    storage::ByteRange newLoadedRange;
};

class DocumentTail {
public:
    using Progress = storage::InMemoryLineIndex::Progress;

    // The follower looks for new bytes this often (seconds).
    static constexpr double kPollInterval = 1.0;

    DocumentTail(TavrinDocument& document, DocumentStorage& storage, DocumentEventSender& events,
                 DocumentEdits& edits, DocumentIndexUpkeep& indexUpkeep, AnchorRegistry& anchors,
                 DocumentLogTimestamps& logTimestamps, DocumentBookmarks& bookmarks,
                 DocumentExternalChanges& externalChanges);
    ~DocumentTail();
    DocumentTail(const DocumentTail&) = delete;
    DocumentTail& operator=(const DocumentTail&) = delete;

    bool isFollowing() const;
    // The follower of a tail document once following started (read only).
    const TailFollower* follower() const;
    TailFollower* follower();
    uint64_t bytesAppendedSinceOpen() const;
    const std::optional<storage::ByteRange>& lastSkip() const;
    const std::optional<CatchUpRefusal>& lastCatchUpRefusal() const;
    // Bookmark anchors kept across a catch-up or window move until the
    // window places them again.
    const std::optional<std::vector<lognav::BookmarkAnchor>>& pendingWindowMoveAnchors() const;
    std::optional<std::vector<lognav::BookmarkAnchor>> takePendingWindowMoveAnchors();
    // A rotation or truncation of the followed file held while a save ran.
    const std::optional<TailEventDuringSave>& pendingEventDuringSave() const;

    void setFollowing(bool on);
    // Retires the follower; the next setFollowing(true) makes a new one at
    // the end of the loaded content.
    void stopFollower();
    // Bytes read by the follower; false declines them for a later tick.
    bool ingestBytes(std::span<const uint8_t> bytes);
    // A block the follower read on a worker (stored in the document's
    // append buffer when storeTarget() allowed it); false declines it.
    bool ingestBlock(const TailBlock& block);
    // Where a background read may store followed bytes: nothing while the
    // bytes must be transcoded first.
    std::optional<TailStoreTarget> storeTarget() const;
    // The skipped source range, or absent with the reason in lastCatchUpRefusal.
    std::optional<storage::ByteRange> catchUpToLive(uint64_t keepingLastBytes, bool force);
    std::optional<WindowExtensionResult> extendWindowBackward(uint64_t bytes);
    std::optional<WindowExtensionResult> extendWindowForward(uint64_t bytes,
                                                             Progress progress = {});
    bool moveSliceWindow(uint64_t centeredOn, uint64_t width);

    // ---- For the document and its parts ----
    // Keeps bookmark anchors until the window places them again (a
    // re-anchoring that gave up).
    void keepWindowMoveAnchors(std::vector<lognav::BookmarkAnchor> anchors);
    // The document was reloaded: a follower that was following starts again
    // at the new end of the loaded content.
    void restartFollower();
    // Stops following for good (the document is torn down).
    void pauseFollower();
    // The last skip no longer means anything (another file at the path, or
    // the document took another file).
    void forgetLastSkip();
    // Tells the rotation or truncation held while a save ran.
    void replayHeldEvent();

private:
    std::shared_ptr<TailFollower> startFollower(std::optional<uint64_t> from);
    std::vector<uint8_t> transcodeBytes(std::span<const uint8_t> bytes);
    // The bookkeeping after followed bytes were put at the end.
    void noteInsertion(const storage::PieceTable::EditResult& insertion, uint64_t sourceBytes);
    void keepFollowedBytesOnDisk() const;
    void reportScratchFallback();

    TavrinDocument& doc_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    DocumentEdits& edits_;
    DocumentIndexUpkeep& indexUpkeep_;
    AnchorRegistry& anchors_;
    DocumentLogTimestamps& logTimestamps_;
    DocumentBookmarks& bookmarks_;
    DocumentExternalChanges& externalChanges_;
    std::optional<TailEventDuringSave> pendingTailEventDuringSave_;
    uint64_t tailBytesAppendedSinceOpen_ = 0;
    std::shared_ptr<TailFollower> tailFollower_;  // once following starts
    platform::ObserverTokens tailFollowerObservers_;
    // The append buffer whose scratch fallbacks were reported, and how many.
    std::weak_ptr<const storage::AppendBuffer> scratchFallbackBuffer_;
    uint64_t reportedScratchFallbacks_ = 0;
    std::vector<uint8_t> tailTranscodeCarry;
    std::optional<storage::ByteRange> lastTailSkip_;
    std::optional<CatchUpRefusal> lastCatchUpRefusal_;
    std::optional<std::vector<lognav::BookmarkAnchor>> pendingWindowMoveAnchors_;
    // Hands followed bytes to the document while it exists.
    std::shared_ptr<TailSink> tailSink_;
};

}  // namespace tavrin::document
