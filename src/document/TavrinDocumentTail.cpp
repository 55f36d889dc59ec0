// Tail mode (following a growing file, catching up to its live end) and the
// loaded window of a slice (growing it, moving it).

#include <algorithm>
#include <cstring>

#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "platform/OwnerToken.h"
#include "platform/ThreadChecks.h"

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
        return document && document->ingestTailBytes(bytes);
    }
    std::optional<TailStoreTarget> tailStoreTarget() override {
        auto document = document_.lock();
        return document ? document->tailStoreTarget() : std::nullopt;
    }
    bool ingestTailBlock(const TailBlock& block) override {
        auto document = document_.lock();
        return document && document->ingestTailBlock(block);
    }

private:
    std::weak_ptr<TavrinDocument> document_;
};

uint64_t windowEnd(const storage::LineIndexSnapshot& snapshot) {
    return std::max(snapshot.windowStart, snapshot.bufferLength());
}

}  // namespace

void TavrinDocument::setTailFollowing(bool on) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (openMode_.kind != LargeFileOpenMode::Kind::tail) return;
    if (on) {
        if (!tailFollower_) tailFollower_ = startTailFollower(sourceLengthAtLoad_);
        if (!tailFollower_) return;
        // A followed log may gain millions of lines; growing the index's
        // array step by step would copy every start found so far in one
        // turn of the main loop. Room up to the disk tier is taken at once,
        // with a fifth more for the lines that arrive while the promotion's
        // copy runs in the background.
        lineIndex->reserve(kPromotionLineThreshold / 5 * 6);
        tailFollower_->startTimer();
    } else if (tailFollower_) {
        tailFollower_->pause();
    }
}

std::shared_ptr<TailFollower> TavrinDocument::startTailFollower(std::optional<uint64_t> from) {
    if (!tailSink_) tailSink_ = std::make_shared<DocumentTailSink>(weak_from_this());
    auto made = TailFollower::make(url_, tailSink_, from, kTailPollInterval);
    if (!made) return nullptr;
    auto follower = *made;
    const std::weak_ptr<TavrinDocument> weak = weak_from_this();
    tailFollowerObservers_.clear();
    tailFollowerObservers_.push_back(
        follower->onAppended.add(platform::whileAlive(weak, [](TavrinDocument& self, uint64_t n) {
            self.onTailAppended.notify(n);
            self.onLoadedRangeChanged.notify(
                LoadedRangeChange{LoadedRangeChange::Kind::appended, 0});
        })));
    tailFollowerObservers_.push_back(follower->onReadError.add(platform::whileAlive(
        weak, [](TavrinDocument& self, int error) { self.onTailReadError.notify(error); })));
    tailFollowerObservers_.push_back(follower->onLagChanged.add(platform::whileAlive(
        weak, [](TavrinDocument& self, uint64_t lag) { self.onTailLagChanged.notify(lag); })));
    tailFollowerObservers_.push_back(
        follower->onRotationDetected.add(platform::whileAlive(weak, [](TavrinDocument& self) {
            self.lastTailSkip_.reset();
            if (self.isSaveInProgress_) {
                self.pendingTailEventDuringSave_ = TailEventDuringSave::rotation;
            } else {
                self.onTailRotationDetected.notify();
            }
        })));
    tailFollowerObservers_.push_back(
        follower->onTruncationDetected.add(platform::whileAlive(weak, [](TavrinDocument& self) {
            if (self.isSaveInProgress_) {
                self.pendingTailEventDuringSave_ = TailEventDuringSave::truncation;
            } else {
                self.onTailTruncationDetected.notify();
            }
        })));
    tailFollowerObservers_.push_back(
        follower->onDeleted.add(platform::whileAlive(weak, [](TavrinDocument& self) {
            const bool moved = self.followMovedFile();
            self.onExternalLifecycleEvent.notify(moved ? ExternalLifecycleEvent::movedOrRenamed
                                                       : ExternalLifecycleEvent::deleted);
        })));
    return follower;
}

void TavrinDocument::stopTailFollower() {
    if (tailFollower_) tailFollower_->stop();
    tailFollower_.reset();
    tailTranscodeCarry.clear();
}

bool TavrinDocument::ingestTailBytes(std::span<const uint8_t> bytes) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (bytes.empty()) return true;
    if (isSaveInProgress_) return false;
    std::vector<uint8_t> converted;
    std::span<const uint8_t> appended = bytes;
    if (transcodeScratchURL_) {
        converted = transcodeTailBytes(bytes);
        appended = converted;
    }
    if (appended.empty()) return true;  // waiting in the carry

    keepFollowedBytesOnDisk();
    // Appended at the end, outside the undo history.
    noteTailInsertion(pieceTable->insert(appended, pieceTable->totalLength()), bytes.size());
    return true;
}

// A followed log gains gigabytes that the document keeps until a catch-up:
// its append buffer stores them in a scratch file, so that they cost disk
// space, and memory only while they are read.
void TavrinDocument::keepFollowedBytesOnDisk() const {
    pieceTable->appendBuffer->keepChunksInScratchFile();
}

std::optional<TailStoreTarget> TavrinDocument::tailStoreTarget() const {
    if (transcodeScratchURL_) return std::nullopt;
    keepFollowedBytesOnDisk();
    return TailStoreTarget{pieceTable->appendBuffer, terminatorByte(),
                           lineIndex->snapshot().storage};
}

bool TavrinDocument::ingestTailBlock(const TailBlock& block) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (block.count == 0) return true;
    if (isSaveInProgress_) return false;
    // Stored before a reload or a change of encoding made them another
    // buffer's bytes: they come in as bytes read.
    if (!block.store || block.store != pieceTable->appendBuffer || transcodeScratchURL_) {
        if (!block.store) return ingestTailBytes(block.bytes);
        std::vector<uint8_t> bytes(block.stored.count());
        bytes.resize(block.store->copyBytes(block.stored, bytes.data()));
        return ingestTailBytes(bytes);
    }
    noteTailInsertion(
        pieceTable->insertStored(block.stored, block.lineStarts, pieceTable->totalLength()),
        block.count);
    return true;
}

void TavrinDocument::noteTailInsertion(const storage::PieceTable::EditResult& insertion,
                                       uint64_t sourceBytes) {
    propagateEdit(std::nullopt, insertion, {}, 0, true, std::nullopt, indexProgress({}));
    tailBytesAppendedSinceOpen_ += sourceBytes;
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    promoteIndexIfNeeded();
    noteTailGrowthForTimestamps();
    reportScratchFallback();
}

void TavrinDocument::reportScratchFallback() {
    const auto& store = pieceTable->appendBuffer;
    const auto fallback = store->scratchFallback();
    if (!fallback) return;
    if (scratchFallbackBuffer_.lock() != store) {
        scratchFallbackBuffer_ = store;
        reportedScratchFallbacks_ = 0;
    }
    if (fallback->episodes <= reportedScratchFallbacks_) return;
    reportedScratchFallbacks_ = fallback->episodes;
    onFollowedBytesKeptInMemory.notify(fallback->error);
}

std::vector<uint8_t> TavrinDocument::transcodeTailBytes(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> combined = std::move(tailTranscodeCarry);
    tailTranscodeCarry.clear();
    combined.insert(combined.end(), bytes.begin(), bytes.end());
    std::string text;
    if (auto carry = storage::Transcoder::trailingCarryLength(combined, sourceEncoding_)) {
        const size_t k = std::min(*carry, combined.size());
        const size_t whole = combined.size() - k;
        tailTranscodeCarry.assign(combined.begin() + static_cast<ptrdiff_t>(whole), combined.end());
        if (whole > 0) {
            text = storage::Transcoder::transcodeChunkToUTF8(std::span(combined.data(), whole),
                                                             sourceEncoding_)
                       .text;
        }
    } else {
        auto decoded = storage::Transcoder::decodeChunk(combined, sourceEncoding_);
        const size_t k = std::min(decoded.carry, combined.size());
        tailTranscodeCarry.assign(combined.end() - static_cast<ptrdiff_t>(k), combined.end());
        text = std::move(decoded.text);
    }
    return {text.begin(), text.end()};
}

std::optional<ByteRange> TavrinDocument::catchUpToLive(uint64_t keepingLastBytes, bool force) {
    TAVRIN_ASSERT_MAIN_THREAD();
    lastCatchUpRefusal_.reset();
    auto refuse = [this](CatchUpRefusal reason) -> std::optional<ByteRange> {
        lastCatchUpRefusal_ = reason;
        return std::nullopt;
    };
    if (openMode_.kind != LargeFileOpenMode::Kind::tail || !tailFollower_)
        return refuse(CatchUpRefusal::notTail);
    if (isSaveInProgress_) return refuse(CatchUpRefusal::saveInProgress);
    if (!isClean() && !force) return refuse(CatchUpRefusal::unsavedEdits);

    auto follower = tailFollower_;
    const auto skip = follower->skipToLive(keepingLastBytes);
    if (skip.kind == TailFollower::SkipResult::Kind::noBacklog)
        return refuse(CatchUpRefusal::noBacklog);
    if (skip.kind == TailFollower::SkipResult::Kind::failed)
        return refuse(CatchUpRefusal::sourceUnavailable);

    const LargeFileOpenMode previousMode = openMode_;
    openMode_ = LargeFileOpenMode::tail(keepingLastBytes);
    std::optional<std::vector<lognav::BookmarkAnchor>> anchors;
    if (!bookmarkStore_->lines().empty()) anchors = currentBookmarkAnchors();
    if (!reloadFromDisk(false)) {
        openMode_ = previousMode;
        follower->undoSkip();
        return refuse(CatchUpRefusal::reloadFailed);
    }
    const uint64_t a = skip.from;
    const uint64_t e =
        transcodeScratchURL_ ? skip.to : std::max(a, lineIndex->snapshot().windowStart);
    lastTailSkip_ = ByteRange{a, e};
    if (anchors) pendingWindowMoveAnchors_ = std::move(anchors);
    return lastTailSkip_;
}

std::optional<TavrinDocument::WindowExtensionResult> TavrinDocument::extendWindowBackward(
    uint64_t bytes) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (openMode_.kind != LargeFileOpenMode::Kind::windowedSlice &&
        openMode_.kind != LargeFileOpenMode::Kind::tail) {
        return std::nullopt;
    }
    const uint64_t s = lineIndex->snapshot().windowStart;
    if (s == 0) return std::nullopt;
    const uint8_t t = terminatorByte();
    uint64_t newStart = 0;
    if (s > bytes) {
        const uint64_t c = s - bytes;
        auto before = pieceTable->snapshot().bytes({c, s});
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
    const int64_t added = lineIndex->extendWindowBackward(newStart);
    if (added >= 1) ++localEditGeneration_;
    auto snapshot = lineIndex->snapshot();
    // A slice keeps what it grew to when it is reloaded or restored (the
    // bytes before the window are the file's own, so the offset is a file
    // offset).
    if (openMode_.kind == LargeFileOpenMode::Kind::windowedSlice)
        openMode_.byteStart = std::min(openMode_.byteStart, snapshot.windowStart);
    const ByteRange loaded{snapshot.windowStart, windowEnd(snapshot)};
    WindowExtensionResult result{added, std::move(snapshot), loaded};
    onLoadedRangeChanged.notify(LoadedRangeChange{LoadedRangeChange::Kind::grewBackward, added});
    return result;
}

std::optional<TavrinDocument::WindowExtensionResult> TavrinDocument::extendWindowForward(
    uint64_t bytes, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (openMode_.kind != LargeFileOpenMode::Kind::windowedSlice) return std::nullopt;
    // The index grows its region in its own (base) offsets: edits not folded
    // into it yet would put the new end that far past the bytes there are,
    // and the scan would never reach it.
    if (!lineIndex->pendingDeltas().empty()) {
        coalesceTimer.cancel();
        lineIndex->foldPendingDeltas();
    }
    const uint64_t total = pieceTable->totalLength();
    const auto before = lineIndex->snapshot();
    const uint64_t end = windowEnd(before);
    if (end >= total) return std::nullopt;
    const int64_t noted = before.lineCount();
    const uint64_t reached = lineIndex->extendWindowForward(std::min(end + bytes, total));
    if (reached <= end) return std::nullopt;
    // The bytes after the window are the file's own, so its end moves on the
    // file by as much as it moved in the document (edits inside the window
    // do not count).
    openMode_.byteEnd = std::max(openMode_.byteEnd, openMode_.byteStart) + (reached - end);
    lineIndex->startBuild(indexProgress(std::move(progress)));
    auto snapshot = lineIndex->snapshot();
    const int64_t change = std::max<int64_t>(0, snapshot.lineCount() - noted);
    const ByteRange loaded{snapshot.windowStart, windowEnd(snapshot)};
    WindowExtensionResult result{change, std::move(snapshot), loaded};
    onLoadedRangeChanged.notify(LoadedRangeChange{LoadedRangeChange::Kind::grewForward, 0});
    return result;
}

bool TavrinDocument::moveSliceWindow(uint64_t centeredOn, uint64_t width) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (openMode_.kind != LargeFileOpenMode::Kind::windowedSlice) return false;
    if (isSaveInProgress_) {
        onEditBlockedDuringSave.notify();
        return false;
    }
    const uint64_t half = width / 2;
    const uint64_t start = centeredOn < half ? 0 : centeredOn - half;
    const LargeFileOpenMode previousMode = openMode_;
    openMode_ = LargeFileOpenMode::windowedSlice(start, start + width);
    if (reloadFromDisk(false)) return true;
    // The old slice is still what is loaded.
    openMode_ = previousMode;
    return false;
}

}  // namespace tavrin::document
