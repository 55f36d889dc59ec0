// Tail mode (following a growing file, catching up to its live end) and the
// loaded window of a slice (growing it, moving it).

#include "document/DocumentTail.h"

#include <algorithm>
#include <cstring>

#include "document/DocumentBookmarks.h"
#include "document/DocumentEdits.h"
#include "document/DocumentExternalChanges.h"
#include "document/DocumentIndexUpkeep.h"
#include "document/DocumentLogTimestamps.h"
#include "document/DocumentStorage.h"
#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "platform/OwnerToken.h"
#include "platform/ThreadChecks.h"
#include "storage/CompactionScheduler.h"
#include "storage/Transcoder.h"

namespace tavrin::document {

namespace {

// Passes followed bytes to the document while it exists; the follower holds
// this weakly, and the document owns it.
class DocumentTailSink final : public TailSink {
public:
    explicit DocumentTailSink(std::weak_ptr<TavrinDocument> document)
        : document_(std::move(document)) {}
    bool ingestTailBytes(std::span<const uint8_t> bytes) override {
        auto document = document_.lock();
        return document && document->tail().ingestBytes(bytes);
    }
    std::optional<TailStoreTarget> tailStoreTarget() override {
        auto document = document_.lock();
        return document ? document->tail().storeTarget() : std::nullopt;
    }
    bool ingestTailBlock(const TailBlock& block) override {
        auto document = document_.lock();
        return document && document->tail().ingestBlock(block);
    }

private:
    std::weak_ptr<TavrinDocument> document_;
};

uint64_t windowEnd(const storage::LineIndexSnapshot& snapshot) {
    return std::max(snapshot.windowStart, snapshot.bufferLength());
}

}  // namespace

DocumentTail::DocumentTail(TavrinDocument& document, DocumentStorage& storage,
                           DocumentEventSender& events, DocumentEdits& edits,
                           DocumentIndexUpkeep& indexUpkeep, AnchorRegistry& anchors,
                           DocumentLogTimestamps& logTimestamps, DocumentBookmarks& bookmarks,
                           DocumentExternalChanges& externalChanges)
    : doc_(document),
      storage_(storage),
      events_(events),
      edits_(edits),
      indexUpkeep_(indexUpkeep),
      anchors_(anchors),
      logTimestamps_(logTimestamps),
      bookmarks_(bookmarks),
      externalChanges_(externalChanges) {}

DocumentTail::~DocumentTail() = default;

void DocumentTail::setFollowing(bool on) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!storage_.isTail()) return;
    if (on) {
        if (!tailFollower_) tailFollower_ = startFollower(storage_.source().lengthAtLoad);
        if (!tailFollower_) return;
        // A followed log may gain millions of lines; growing the index's
        // array step by step would copy every start found so far in one
        // turn of the main loop. Room up to the disk tier is taken at once,
        // with a fifth more for the lines that arrive while the promotion's
        // copy runs in the background.
        storage_.lineIndex()->reserve(DocumentIndexUpkeep::kPromotionLineThreshold / 5 * 6);
        tailFollower_->startTimer();
    } else if (tailFollower_) {
        tailFollower_->pause();
    }
}

std::shared_ptr<TailFollower> DocumentTail::startFollower(std::optional<uint64_t> from) {
    if (!tailSink_) tailSink_ = std::make_shared<DocumentTailSink>(doc_.weak_from_this());
    auto made = TailFollower::make(doc_.url(), tailSink_, from, kPollInterval);
    if (!made) return nullptr;
    auto follower = *made;
    const auto weak = platform::weakPart(doc_.weak_from_this(), this);
    tailFollowerObservers_.clear();
    tailFollowerObservers_.push_back(
        follower->onAppended.add(platform::whileAlive(weak, [](DocumentTail& self, uint64_t n) {
            self.events_.notify(&DocumentEvents::onTailAppended, n);
            self.events_.notify(&DocumentEvents::onLoadedRangeChanged,
                                LoadedRangeChange{LoadedRangeChange::Kind::appended, 0});
        })));
    tailFollowerObservers_.push_back(
        follower->onReadError.add(platform::whileAlive(weak, [](DocumentTail& self, int error) {
            self.events_.notify(&DocumentEvents::onTailReadError, error);
        })));
    tailFollowerObservers_.push_back(
        follower->onLagChanged.add(platform::whileAlive(weak, [](DocumentTail& self, uint64_t lag) {
            self.events_.notify(&DocumentEvents::onTailLagChanged, lag);
        })));
    tailFollowerObservers_.push_back(
        follower->onRotationDetected.add(platform::whileAlive(weak, [](DocumentTail& self) {
            self.lastTailSkip_.reset();
            if (self.doc_.isSaveInProgress()) {
                self.pendingTailEventDuringSave_ = TailEventDuringSave::rotation;
            } else {
                self.events_.notify(&DocumentEvents::onTailRotationDetected);
            }
        })));
    tailFollowerObservers_.push_back(
        follower->onTruncationDetected.add(platform::whileAlive(weak, [](DocumentTail& self) {
            if (self.doc_.isSaveInProgress()) {
                self.pendingTailEventDuringSave_ = TailEventDuringSave::truncation;
            } else {
                self.events_.notify(&DocumentEvents::onTailTruncationDetected);
            }
        })));
    tailFollowerObservers_.push_back(
        follower->onDeleted.add(platform::whileAlive(weak, [](DocumentTail& self) {
            const bool moved = self.externalChanges_.followMovedFile();
            self.events_.notify(
                &DocumentEvents::onExternalLifecycleEvent,
                moved ? ExternalLifecycleEvent::movedOrRenamed : ExternalLifecycleEvent::deleted);
        })));
    return follower;
}

void DocumentTail::stopFollower() {
    if (tailFollower_) tailFollower_->stop();
    tailFollower_.reset();
    tailTranscodeCarry.clear();
}

bool DocumentTail::ingestBytes(std::span<const uint8_t> bytes) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (bytes.empty()) return true;
    if (doc_.isSaveInProgress()) return false;
    std::vector<uint8_t> converted;
    std::span<const uint8_t> appended = bytes;
    if (storage_.source().workingCopy) {
        converted = transcodeBytes(bytes);
        appended = converted;
    }
    if (appended.empty()) return true;  // waiting in the carry

    keepFollowedBytesOnDisk();
    // Appended at the end, outside the undo history.
    noteInsertion(storage_.pieceTable()->insert(appended, storage_.pieceTable()->totalLength()),
                  bytes.size());
    return true;
}

// A followed log gains gigabytes that the document keeps until a catch-up:
// its append buffer stores them in a scratch file, so that they cost disk
// space, and memory only while they are read.
void DocumentTail::keepFollowedBytesOnDisk() const {
    storage_.pieceTable()->appendBuffer->keepChunksInScratchFile();
}

std::optional<TailStoreTarget> DocumentTail::storeTarget() const {
    if (storage_.source().workingCopy) return std::nullopt;
    keepFollowedBytesOnDisk();
    return TailStoreTarget{storage_.pieceTable()->appendBuffer, storage_.terminatorByte(),
                           storage_.lineIndex()->snapshot().storage};
}

bool DocumentTail::ingestBlock(const TailBlock& block) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (block.count == 0) return true;
    if (doc_.isSaveInProgress()) return false;
    // Stored before a reload or a change of encoding made them another
    // buffer's bytes: they come in as bytes read.
    if (!block.store || block.store != storage_.pieceTable()->appendBuffer ||
        storage_.source().workingCopy) {
        if (!block.store) return ingestBytes(block.bytes);
        std::vector<uint8_t> bytes(block.stored.count());
        bytes.resize(block.store->copyBytes(block.stored, bytes.data()));
        return ingestBytes(bytes);
    }
    noteInsertion(storage_.pieceTable()->insertStored(block.stored, block.lineStarts,
                                                      storage_.pieceTable()->totalLength()),
                  block.count);
    return true;
}

void DocumentTail::noteInsertion(const storage::PieceTable::EditResult& insertion,
                                 uint64_t sourceBytes) {
    edits_.propagateEdit(std::nullopt, insertion, {}, 0, true, std::nullopt,
                         indexUpkeep_.observed({}));
    tailBytesAppendedSinceOpen_ += sourceBytes;
    storage_.rearmCompaction();
    indexUpkeep_.promoteIfNeeded();
    logTimestamps_.noteTailGrowth();
    reportScratchFallback();
}

void DocumentTail::reportScratchFallback() {
    const auto& store = storage_.pieceTable()->appendBuffer;
    const auto fallback = store->scratchFallback();
    if (!fallback) return;
    if (scratchFallbackBuffer_.lock() != store) {
        scratchFallbackBuffer_ = store;
        reportedScratchFallbacks_ = 0;
    }
    if (fallback->episodes <= reportedScratchFallbacks_) return;
    reportedScratchFallbacks_ = fallback->episodes;
    events_.notify(&DocumentEvents::onFollowedBytesKeptInMemory, fallback->error);
}

std::vector<uint8_t> DocumentTail::transcodeBytes(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> combined = std::move(tailTranscodeCarry);
    tailTranscodeCarry.clear();
    combined.insert(combined.end(), bytes.begin(), bytes.end());
    std::string text;
    if (auto carry =
            storage::Transcoder::trailingCarryLength(combined, storage_.source().encoding)) {
        const size_t k = std::min(*carry, combined.size());
        const size_t whole = combined.size() - k;
        tailTranscodeCarry.assign(combined.begin() + static_cast<ptrdiff_t>(whole), combined.end());
        if (whole > 0) {
            text = storage::Transcoder::transcodeChunkToUTF8(std::span(combined.data(), whole),
                                                             storage_.source().encoding)
                       .text;
        }
    } else {
        auto decoded = storage::Transcoder::decodeChunk(combined, storage_.source().encoding);
        const size_t k = std::min(decoded.carry, combined.size());
        tailTranscodeCarry.assign(combined.end() - static_cast<ptrdiff_t>(k), combined.end());
        text = std::move(decoded.text);
    }
    return {text.begin(), text.end()};
}

std::optional<ByteRange> DocumentTail::catchUpToLive(uint64_t keepingLastBytes, bool force) {
    TAVRIN_ASSERT_MAIN_THREAD();
    lastCatchUpRefusal_.reset();
    auto refuse = [this](CatchUpRefusal reason) -> std::optional<ByteRange> {
        lastCatchUpRefusal_ = reason;
        return std::nullopt;
    };
    if (!storage_.isTail() || !tailFollower_) return refuse(CatchUpRefusal::notTail);
    if (doc_.isSaveInProgress()) return refuse(CatchUpRefusal::saveInProgress);
    if (!doc_.isClean() && !force) return refuse(CatchUpRefusal::unsavedEdits);

    auto follower = tailFollower_;
    const auto skip = follower->skipToLive(keepingLastBytes);
    if (skip.kind == TailFollower::SkipResult::Kind::noBacklog)
        return refuse(CatchUpRefusal::noBacklog);
    if (skip.kind == TailFollower::SkipResult::Kind::failed)
        return refuse(CatchUpRefusal::sourceUnavailable);

    const LargeFileOpenMode previousMode = storage_.openMode();
    storage_.setOpenMode(LargeFileOpenMode::tail(keepingLastBytes));
    std::optional<std::vector<lognav::BookmarkAnchor>> anchors;
    if (!doc_.bookmarkStore().lines().empty()) anchors = bookmarks_.currentAnchors();
    if (!doc_.reloadFromDisk(false)) {
        storage_.setOpenMode(previousMode);
        follower->undoSkip();
        return refuse(CatchUpRefusal::reloadFailed);
    }
    const uint64_t a = skip.from;
    const uint64_t e = storage_.source().workingCopy
                           ? skip.to
                           : std::max(a, storage_.lineIndex()->snapshot().windowStart);
    lastTailSkip_ = ByteRange{a, e};
    if (anchors) pendingWindowMoveAnchors_ = std::move(anchors);
    return lastTailSkip_;
}

std::optional<WindowExtensionResult> DocumentTail::extendWindowBackward(uint64_t bytes) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!storage_.isSlice() && !storage_.isTail()) {
        return std::nullopt;
    }
    const uint64_t s = storage_.lineIndex()->snapshot().windowStart;
    if (s == 0) return std::nullopt;
    const uint8_t t = storage_.terminatorByte();
    uint64_t newStart = 0;
    if (s > bytes) {
        const uint64_t c = s - bytes;
        auto before = storage_.pieceTable()->snapshot().bytes({c, s});
        const void* hit = before.empty() ? nullptr : std::memchr(before.data(), t, before.size());
        if (hit) {
            const uint64_t i =
                static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - before.data());
            newStart = std::min(c + i + 1, s);
            if (newStart == s) return std::nullopt;
        } else {
            newStart = c;
        }
    }
    // Lines come in ahead of the first one, one per terminator loaded; a
    // window that began inside a line gets that line's head too (its first
    // line grows backward and keeps its number when no terminator came).
    const int64_t added = storage_.lineIndex()->extendWindowBackward(newStart);
    if (added >= 1) {
        // What is kept by line number (bookmarks, folds, the filter's lines)
        // stays on its line of text, now that many lines further down.
        anchors_.linesLoadedAhead(added);
    }
    auto snapshot = storage_.lineIndex()->snapshot();
    // The lines' numbers or the first line's bytes changed.
    if (snapshot.windowStart < s) storage_.noteLocalChange();
    // A slice keeps what it grew to when it is reloaded or restored (the
    // bytes before the window are the file's own, so the offset is a file
    // offset).
    if (storage_.isSlice()) {
        LargeFileOpenMode mode = storage_.openMode();
        mode.byteStart = std::min(mode.byteStart, snapshot.windowStart);
        storage_.setOpenMode(mode);
    }
    const ByteRange loaded{snapshot.windowStart, windowEnd(snapshot)};
    WindowExtensionResult result{added, std::move(snapshot), loaded};
    events_.notify(&DocumentEvents::onLoadedRangeChanged,
                   LoadedRangeChange{LoadedRangeChange::Kind::grewBackward, added});
    return result;
}

std::optional<WindowExtensionResult> DocumentTail::extendWindowForward(uint64_t bytes,
                                                                       Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!storage_.isSlice()) return std::nullopt;
    // The index grows its region in its own (base) offsets: edits not folded
    // into it yet would put the new end that far past the bytes there are,
    // and the scan would never reach it.
    if (!storage_.lineIndex()->pendingDeltas().empty()) {
        indexUpkeep_.cancelFold();
        storage_.lineIndex()->foldPendingDeltas();
    }
    const uint64_t total = storage_.pieceTable()->totalLength();
    const auto before = storage_.lineIndex()->snapshot();
    const uint64_t end = windowEnd(before);
    if (end >= total) return std::nullopt;
    const int64_t noted = before.lineCount();
    const uint64_t reached =
        storage_.lineIndex()->extendWindowForward(std::min(end + bytes, total));
    if (reached <= end) return std::nullopt;
    // The bytes after the window are the file's own, so its end moves on the
    // file by as much as it moved in the document (edits inside the window
    // do not count).
    LargeFileOpenMode mode = storage_.openMode();
    mode.byteEnd = std::max(mode.byteEnd, mode.byteStart) + (reached - end);
    storage_.setOpenMode(mode);
    storage_.lineIndex()->startBuild(indexUpkeep_.observed(std::move(progress)));
    auto snapshot = storage_.lineIndex()->snapshot();
    const int64_t change = std::max<int64_t>(0, snapshot.lineCount() - noted);
    const ByteRange loaded{snapshot.windowStart, windowEnd(snapshot)};
    WindowExtensionResult result{change, std::move(snapshot), loaded};
    events_.notify(&DocumentEvents::onLoadedRangeChanged,
                   LoadedRangeChange{LoadedRangeChange::Kind::grewForward, 0});
    return result;
}

bool DocumentTail::moveSliceWindow(uint64_t centeredOn, uint64_t width) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!storage_.isSlice()) return false;
    if (doc_.isSaveInProgress()) {
        events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        return false;
    }
    const uint64_t half = width / 2;
    const uint64_t start = centeredOn < half ? 0 : centeredOn - half;
    const LargeFileOpenMode previousMode = storage_.openMode();
    storage_.setOpenMode(LargeFileOpenMode::windowedSlice(start, start + width));
    if (doc_.reloadFromDisk(false)) return true;
    // The old slice is still what is loaded.
    storage_.setOpenMode(previousMode);
    return false;
}

bool DocumentTail::isFollowing() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailFollower_ && tailFollower_->isFollowing();
}

const TailFollower* DocumentTail::follower() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailFollower_.get();
}

TailFollower* DocumentTail::follower() {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailFollower_.get();
}

uint64_t DocumentTail::bytesAppendedSinceOpen() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailBytesAppendedSinceOpen_;
}

const std::optional<ByteRange>& DocumentTail::lastSkip() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lastTailSkip_;
}

const std::optional<CatchUpRefusal>& DocumentTail::lastCatchUpRefusal() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lastCatchUpRefusal_;
}

const std::optional<std::vector<lognav::BookmarkAnchor>>& DocumentTail::pendingWindowMoveAnchors()
    const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pendingWindowMoveAnchors_;
}

std::optional<std::vector<lognav::BookmarkAnchor>> DocumentTail::takePendingWindowMoveAnchors() {
    TAVRIN_ASSERT_MAIN_THREAD();
    return std::exchange(pendingWindowMoveAnchors_, std::nullopt);
}

const std::optional<TailEventDuringSave>& DocumentTail::pendingEventDuringSave() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pendingTailEventDuringSave_;
}

void DocumentTail::keepWindowMoveAnchors(std::vector<lognav::BookmarkAnchor> anchors) {
    pendingWindowMoveAnchors_ = std::move(anchors);
}

void DocumentTail::restartFollower() {
    const bool wasFollowing = tailFollower_ && tailFollower_->isFollowing();
    stopFollower();
    if (wasFollowing) setFollowing(true);
}

void DocumentTail::pauseFollower() {
    if (tailFollower_) tailFollower_->pause();
}

void DocumentTail::forgetLastSkip() {
    lastTailSkip_.reset();
}

void DocumentTail::replayHeldEvent() {
    if (!pendingTailEventDuringSave_) return;
    const auto event = *pendingTailEventDuringSave_;
    pendingTailEventDuringSave_.reset();
    if (event == TailEventDuringSave::rotation) {
        events_.notify(&DocumentEvents::onTailRotationDetected);
    } else {
        events_.notify(&DocumentEvents::onTailTruncationDetected);
    }
}

}  // namespace tavrin::document
