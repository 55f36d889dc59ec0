// The save bracket, reloading from disk and the document's reactions to its
// file changing, moving or vanishing on disk.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "document/FileWatcher.h"
#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "lognav/MarkerStore.h"
#include "platform/OwnerToken.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

namespace {

bool fileExists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isUTF8Source(storage::DetectedEncoding encoding) {
    return encoding == storage::DetectedEncoding::utf8 ||
           encoding == storage::DetectedEncoding::utf8WithBOM;
}

void removeFileQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// ---- Save bracket ----

std::vector<std::shared_ptr<TavrinDocument>>& TavrinDocument::documentsSaving() {
    static std::vector<std::shared_ptr<TavrinDocument>> saving;
    return saving;
}

void TavrinDocument::finishSaveBracket() {
    auto& saving = documentsSaving();
    std::erase_if(saving, [this](const auto& doc) { return doc.get() == this; });
    auto waiters = std::move(saveCompletionWaiters);
    saveCompletionWaiters.clear();
    for (auto& resume : waiters) {
        if (resume) resume();
    }
    if (isTornDown_) discardScratchFiles(false);
    if (!pendingWatcherEventDuringSave_ && !pendingTailEventDuringSave_) return;
    platform::mainLoop().post(platform::whileAlive(
        weak_from_this(), [](TavrinDocument& self) { self.replayDeferredEventsAfterSave(); }));
}

void TavrinDocument::replayDeferredEventsAfterSave() {
    if (isSaveInProgress_) return;  // held for the next endSave()
    if (pendingWatcherEventDuringSave_) {
        const auto event = *pendingWatcherEventDuringSave_;
        pendingWatcherEventDuringSave_.reset();
        // Our own save: the file on disk is the one the reload loaded. A
        // save that replaced the file unlinks the inode the watcher held,
        // which reads as a delete here; it is ours all the same when the
        // path now names exactly the loaded file.
        const bool stale = event != FileWatcher::Event::revoke && pathNamesLoadedFile();
        if (!stale) handleWatcherEvent(event);
    }
    if (pendingTailEventDuringSave_) {
        const auto event = *pendingTailEventDuringSave_;
        pendingTailEventDuringSave_.reset();
        if (event == TailEventDuringSave::rotation) {
            onTailRotationDetected.notify();
        } else {
            onTailTruncationDetected.notify();
        }
    }
}

namespace {

// Whether `st` describes the file an identity was taken of at load: its
// inode and modification time, and its size too when `withSize`.
bool matchesLoaded(const struct stat& st, const storage::FileIdentity& loaded, bool withSize) {
    return st.st_ino == loaded.inode && (!withSize || st.st_size == loaded.size) &&
           st.st_mtim.tv_sec == loaded.mtimeSec && st.st_mtim.tv_nsec == loaded.mtimeNsec;
}

storage::FileIdentity identityOf(const storage::MMapWrapper& map) {
    storage::FileIdentity identity;
    identity.inode = map.inode;
    identity.size = static_cast<int64_t>(map.length);
    identity.mtimeSec = map.mtime.tv_sec;
    identity.mtimeNsec = map.mtime.tv_nsec;
    return identity;
}

}  // namespace

bool TavrinDocument::pathNamesLoadedFile() const {
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) return false;
    // A transcoded document maps its working copy, not the file.
    if (transcodeScratchURL_)
        return sourceIdentityAtLoad_ && matchesLoaded(st, *sourceIdentityAtLoad_, false);
    return matchesLoaded(st, identityOf(*mmap), false);
}

bool TavrinDocument::fileChangedSinceLoad() const {
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) return false;
    if (transcodeScratchURL_)
        return sourceIdentityAtLoad_ && !matchesLoaded(st, *sourceIdentityAtLoad_, true);
    return !matchesLoaded(st, identityOf(*mmap), true);
}

void TavrinDocument::waitForSaveCompletion(std::function<void()> resume) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!isSaveInProgress_) {
        if (resume) resume();
        return;
    }
    saveCompletionWaiters.push_back(std::move(resume));
}

void TavrinDocument::keepThisVersionOverExternalChange() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No further change is reported until the next reload.
    if (fileWatcher) fileWatcher->stop();
    externalOverwriteAuthorized_ = true;
    struct stat st {};
    if (::stat(url_.c_str(), &st) == 0) {
        authorizedOverwriteIdentity_ = OverwriteIdentity{static_cast<uint64_t>(st.st_ino),
                                                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    } else {
        authorizedOverwriteIdentity_.reset();
    }
}

bool TavrinDocument::authorizeExternalOverwrite() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!externalOverwriteAuthorized_) return false;
    if (!authorizedOverwriteIdentity_) return true;
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) return true;
    const OverwriteIdentity now{static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec};
    if (now == *authorizedOverwriteIdentity_) return true;
    externalOverwriteAuthorized_ = false;
    authorizedOverwriteIdentity_.reset();
    return false;
}

// ---- Reload ----

std::shared_ptr<storage::InMemoryLineIndex> TavrinDocument::makeLineIndexForOpenMode() const {
    const uint64_t total = pieceTable->totalLength();
    uint64_t windowStart = 0;
    uint64_t windowEnd = 0;
    bool wholeDocument = true;
    switch (openMode_.kind) {
        case LargeFileOpenMode::Kind::windowedSlice: {
            auto range = openMode_.loadedRange(total, buffer->lineEnding, {});
            windowStart = range.start;
            windowEnd = range.end.value_or(total);
            wholeDocument = false;
            break;
        }
        case LargeFileOpenMode::Kind::tail:
            windowStart = tailStartOffset(*pieceTable, *buffer, openMode_.lastBytes);
            break;
        case LargeFileOpenMode::Kind::wholeFileVirtual:
        case LargeFileOpenMode::Kind::readOnlyInspect:
            break;
    }
    return storage::InMemoryLineIndex::make(pieceTable, windowStart, windowEnd, wholeDocument);
}

bool TavrinDocument::reloadFromDisk(bool afterSave, std::optional<fs::path> nextWorkingCopy,
                                    std::optional<storage::FileIdentity> writtenIdentity) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (nextWorkingCopy) {
        pendingPostSaveWorkingCopyURL = std::move(nextWorkingCopy);
        pendingPostSaveSourceIdentity_ = writtenIdentity;
    }
    const bool reloaded = reloadStorage(afterSave);
    // A working copy the reload did not take is not kept for a later one.
    if (!reloaded) pendingPostSaveWorkingCopyURL.reset();
    pendingPostSaveSourceIdentity_.reset();
    return reloaded;
}

bool TavrinDocument::reloadStorage(bool afterSave) {
    // 1. What to map.
    const bool direct = isUTF8Source(sourceEncoding_);
    fs::path mapped = url_;
    std::optional<uint64_t> sourceBytes;
    std::optional<storage::FileIdentity> sourceIdentity;
    if (direct) {
        if (transcodeScratchURL_) {
            removeFileQuietly(*transcodeScratchURL_);
            transcodeScratchURL_.reset();
        }
    } else {
        fs::path copy;
        if (pendingPostSaveWorkingCopyURL) {
            copy = *pendingPostSaveWorkingCopyURL;
            pendingPostSaveWorkingCopyURL.reset();
            lastSwapReusedWorkingCopy_ = true;
            // The copy holds what the save wrote: it stands for that file.
            sourceIdentity = pendingPostSaveSourceIdentity_;
            if (!sourceIdentity) sourceIdentity = storage::FileIdentity::ofPath(url_.string());
        } else {
            auto made = storage::Transcoder::makeUTF8WorkingCopy(url_, sourceEncoding_);
            if (!made) return false;
            copy = made->url;
            sourceBytes = made->consumed;
            sourceIdentity = made->sourceIdentity;
            sourceHadByteOrderMark_ = made->sourceHadByteOrderMark;
            lastSwapReusedWorkingCopy_ = false;
        }
        if (transcodeScratchURL_ && *transcodeScratchURL_ != copy)
            removeFileQuietly(*transcodeScratchURL_);
        transcodeScratchURL_ = copy;
        mapped = copy;
    }

    // 2. Map it.
    auto newMap = storage::MMapWrapper::open(mapped);
    if (!newMap) return false;
    if (reloadReadHook) reloadReadHook();

    // 3. The old build stops, and so does a promotion of the old index.
    lineIndex->cancelBuild();
    cancelIndexPromotion();
    coalesceTimer.cancel();

    // 4. Source length.
    if (direct) {
        sourceLengthAtLoad_ = (*newMap)->length;
    } else if (sourceBytes) {
        sourceLengthAtLoad_ = sourceBytes;
    } else {
        sourceLengthAtLoad_ = fileSizeAtPath(url_);
    }

    // 5. Identity: another file at the path makes the last skip meaningless.
    struct stat st {};
    const bool statted = ::stat(url_.c_str(), &st) == 0;
    if (sourceInodeAtLoad && statted && static_cast<uint64_t>(st.st_ino) != *sourceInodeAtLoad)
        lastTailSkip_.reset();
    sourceInodeAtLoad = statted ? std::optional<uint64_t>(st.st_ino) : std::nullopt;
    sourceIdentityAtLoad_ = sourceIdentity;

    // 6-9. New storage for the current mode; after a save the finished index
    // describes the same bytes and is kept.
    auto oldIndex = lineIndex;
    // The saved file holds the document's bytes, so the slice it showed now
    // ends where the document's window ended: text typed into the slice
    // stays inside it instead of pushing its last bytes out.
    if (afterSave && openMode_.kind == LargeFileOpenMode::Kind::windowedSlice) {
        oldIndex->foldPendingDeltas();
        const auto shown = oldIndex->snapshot();
        openMode_.byteStart = shown.windowStart;
        openMode_.byteEnd = std::max(shown.windowStart, shown.bufferLength());
    }
    mmap = *newMap;
    buffer = std::make_shared<storage::OriginalBuffer>(
        mmap, direct ? forcedEncoding_ : std::optional<storage::DetectedEncoding>{});
    appendBuffer = std::make_shared<storage::AppendBuffer>();
    pieceTable = std::make_shared<storage::PieceTable>(buffer, appendBuffer);
    auto newIndex = makeLineIndexForOpenMode();
    lastSwapAdoptedIndex_ = false;
    if (afterSave && direct) {
        oldIndex->foldPendingDeltas();
        lastSwapAdoptedIndex_ = newIndex->adoptStorage(*oldIndex);
    }
    lineIndex = newIndex;
    watchLineIndexBuild();

    // 10-15.
    tier1WroteToDiskSinceBaseline = false;
    externalOverwriteAuthorized_ = false;
    if (!afterSave) undoStore_->removeAll();
    restartFileWatcher();
    // A write after the file was read and before the new watcher began
    // reached neither watcher (the old one's news is dropped with it):
    // answer it as the watcher would have, once this reload is taken in.
    if (fileWatcher && fileWatcher->isStarted() && fileChangedSinceLoad()) {
        platform::mainLoop().post(platform::whileAlive(weak_from_this(), [](TavrinDocument& self) {
            self.handleWatcherEvent(FileWatcher::Event::write);
        }));
    }
    movedToPath_.reset();
    movedToPaths_.clear();
    if (!logTimestampOverridden) logTimestampDetectionSettled = false;
    ++localEditGeneration_;

    // 16. Following restarts at the new end of the loaded content.
    const bool wasFollowing = tailFollower_ && tailFollower_->isFollowing();
    stopTailFollower();
    if (wasFollowing) setTailFollowing(true);

    // After a save the file holds the text as it was: kept positions stay.
    if (!afterSave) anchors_->wholeTextReplaced(pieceTable->totalLength());
    onDidReload.notify();
    onLoadedRangeChanged.notify(LoadedRangeChange{LoadedRangeChange::Kind::reloaded, 0});
    return true;
}

// ---- Save As ----

bool TavrinDocument::sourceHasByteOrderMark() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The copy a save left stands for a file written with the mark exactly
    // when the source had it, so the flag carries over.
    if (transcodeScratchURL_) return sourceHadByteOrderMark_;
    return buffer->contentStart > 0;
}

void TavrinDocument::adoptSavedAsFile(const fs::path& destination) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const fs::path next = storage::canonicalFileURL(destination);
    const std::string previous = url_.string();
    if (next == url_) return;
    // The sidecars as they stand, then under the new name too (the old
    // ones stay with the old file).
    persistBookmarksNow();
    if (markerStore_->isDirty()) {
        lognav::MarkerPersistence::save(markerStore_->markers(), previous);
        markerStore_->setDirty(false);
        carryMarkerSidecarsAcrossMoves();
    }
    lognav::BookmarkSidecar::copy(previous, next.string());
    lognav::MarkerPersistence::copySidecar(previous, next.string());
    // An untitled document's backing file has no other use (the mapping
    // keeps its bytes readable until the reload replaces it).
    removeUntitledBackingFile();
    {
        std::lock_guard lock(fileLock_);
        url_ = next;
        isUntitled_ = false;
        displayName_ = next.filename().string();
    }
    workingCopyReplacementCount_ = 0;
    movedToPath_.reset();
    movedToPaths_.clear();
    externalOverwriteAuthorized_ = false;
    authorizedOverwriteIdentity_.reset();
    lastTailSkip_.reset();
    sourceInodeAtLoad.reset();
}

// ---- External changes ----

bool TavrinDocument::isClean() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoStore_->isAtSavePoint();
}

void TavrinDocument::routeWatcherEvent(FileWatcher::Event event) {
    using Event = FileWatcher::Event;
    if (event == Event::revoke) {
        onExternalLifecycleEvent.notify(ExternalLifecycleEvent::volumeRevoked);
        return;
    }
    if (openMode_.kind != LargeFileOpenMode::Kind::tail) {
        if (event == Event::deleted) {
            handleExternalDeletion(1);
        } else {
            handleExternalModification();
        }
        return;
    }
    // Tail mode: the follower polls for growth and handles rotation and
    // deletion itself while it follows. The watcher's thread may report the
    // same rename or delete only after the follower has already answered it
    // (and paused for its question): it is not a second change.
    if (event == Event::write) return;
    if (tailFollower_ && (tailFollower_->isFollowing() || tailFollower_->reportedPathChange()))
        return;
    handleExternalDeletion(1);
}

void TavrinDocument::reloadOrReportMoved() {
    if (fileExists(url_)) {
        if (!isSaveInProgress_ && reloadFromDisk(false)) return;
    } else if (!followMovedFile() && !isSaveInProgress_ && reloadFromDisk(false)) {
        return;
    }
    onExternalLifecycleEvent.notify(ExternalLifecycleEvent::movedOrRenamed);
}

void TavrinDocument::handleExternalModification() {
    if (!isClean()) {
        onExternalChangeNeedsPrompt.notify();
        return;
    }
    reloadOrReportMoved();
}

void TavrinDocument::handleExternalDeletion(int64_t retriesLeft) {
    if (isTornDown_) return;
    if (isSaveInProgress_) {
        pendingWatcherEventDuringSave_ = FileWatcher::Event::deleted;
        return;
    }
    if (fileExists(url_)) {
        // Replaced rather than removed.
        if (isClean()) {
            reloadOrReportMoved();
        } else {
            onExternalChangeNeedsPrompt.notify();
        }
        return;
    }
    if (retriesLeft > 0) {
        platform::mainLoop().schedule(
            kDeletionRecheckDelay,
            platform::whileAlive(weak_from_this(), [retriesLeft](TavrinDocument& self) {
                self.handleExternalDeletion(retriesLeft - 1);
            }));
        return;
    }
    const bool moved = followMovedFile();
    onExternalLifecycleEvent.notify(moved ? ExternalLifecycleEvent::movedOrRenamed
                                          : ExternalLifecycleEvent::deleted);
}

bool TavrinDocument::followMovedFile() {
    if (!fileWatcher) return false;
    std::optional<std::string> newPath = fileWatcher->descriptorClosing()
                                             ? fileWatcher->pathAtLastEvent()
                                             : FileWatcher::currentPath(fileWatcher->fd());
    if (!newPath) return false;
    const std::string oldPath = url_.string();
    if (*newPath == oldPath || !fileExists(*newPath)) return false;

    // Both spellings of a folder reached through a symbolic link.
    std::vector<std::string> candidates{*newPath};
    std::error_code error;
    const fs::path newFolder = fs::canonical(fs::path(*newPath).parent_path(), error);
    const bool newResolved = !error;
    const fs::path oldFolder = fs::canonical(url_.parent_path(), error);
    if (newResolved && !error && newFolder == oldFolder) {
        const std::string alias = (url_.parent_path() / fs::path(*newPath).filename()).string();
        if (alias != *newPath) candidates.push_back(alias);
    }
    movedToPath_ = candidates.front();
    movedToPaths_.clear();
    for (const auto& candidate : candidates) {
        if (candidate != oldPath) movedToPaths_.push_back(candidate);
    }

    persistBookmarksNow();
    if (markerStore_->isDirty()) {
        lognav::MarkerPersistence::save(markerStore_->markers(), oldPath);
        markerStore_->setDirty(false);
        carryMarkerSidecarsAcrossMoves();
    }
    const bool hasSidecar = lognav::BookmarkSidecar::exists(oldPath);
    for (const auto& path : movedToPaths_) {
        if (!lognav::BookmarkSidecar::directory()) continue;
        if (hasSidecar) {
            lognav::BookmarkSidecar::copy(oldPath, path);
        } else if (auto sidecar = lognav::BookmarkSidecar::url(path)) {
            removeFileQuietly(*sidecar);
        }
    }
    carryMarkerSidecarsAcrossMoves();
    return true;
}

void TavrinDocument::restartFileWatcher() {
    if (fileWatcher) fileWatcher->stop();
    fileWatcher.reset();
    auto made = FileWatcher::make(url_);
    if (!made) return;
    fileWatcher = *made;
    fileWatcherObserver_ = fileWatcher->onEvent.add(platform::whileAlive(
        weak_from_this(),
        [](TavrinDocument& self, FileWatcher::Event event) { self.handleWatcherEvent(event); }));
    fileWatcher->start();
}

}  // namespace tavrin::document
