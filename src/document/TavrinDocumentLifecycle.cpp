// The save bracket, reloading from disk and the document's reactions to its
// file changing, moving or vanishing on disk.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "document/TavrinDocument.h"
#include "lognav/MarkerStore.h"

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

void removeQuietly(const fs::path& path) {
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
    if (isTornDown) discardScratchFiles(false);
    if (!pendingWatcherEventDuringSave && !pendingTailEventDuringSave) return;
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    platform::mainLoop().post([weak] {
        if (auto self = weak.lock()) self->replayDeferredEventsAfterSave();
    });
}

void TavrinDocument::replayDeferredEventsAfterSave() {
    if (isSaveInProgress) return;  // held for the next endSave()
    if (pendingWatcherEventDuringSave) {
        const auto event = *pendingWatcherEventDuringSave;
        pendingWatcherEventDuringSave.reset();
        bool stale = false;
        if (event != FileWatcher::Event::revoke) {
            // Our own save: the file on disk is the one the reload mapped. A
            // save that replaced the file unlinks the inode the watcher held,
            // which reads as a delete here; it is ours all the same when the
            // path now names exactly the mapped file.
            struct stat st {};
            stale = ::stat(url.c_str(), &st) == 0 && st.st_ino == mmap->inode &&
                    st.st_mtim.tv_sec == mmap->mtime.tv_sec &&
                    st.st_mtim.tv_nsec == mmap->mtime.tv_nsec;
        }
        if (!stale) handleWatcherEvent(event);
    }
    if (pendingTailEventDuringSave) {
        const auto event = *pendingTailEventDuringSave;
        pendingTailEventDuringSave.reset();
        if (event == TailEventDuringSave::rotation) {
            if (onTailRotationDetected) onTailRotationDetected();
        } else if (onTailTruncationDetected) {
            onTailTruncationDetected();
        }
    }
}

void TavrinDocument::waitForSaveCompletion(std::function<void()> resume) {
    if (!isSaveInProgress) {
        if (resume) resume();
        return;
    }
    saveCompletionWaiters.push_back(std::move(resume));
}

bool TavrinDocument::authorizeExternalOverwrite() {
    if (!externalOverwriteAuthorized) return false;
    if (!authorizedOverwriteIdentity) return true;
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return true;
    const OverwriteIdentity now{static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec};
    if (now == *authorizedOverwriteIdentity) return true;
    externalOverwriteAuthorized = false;
    authorizedOverwriteIdentity.reset();
    return false;
}

// ---- Reload ----

std::shared_ptr<storage::InMemoryLineIndex> TavrinDocument::makeLineIndexForOpenMode() const {
    const uint64_t total = pieceTable->totalLength();
    uint64_t windowStart = 0;
    uint64_t windowEnd = 0;
    bool wholeDocument = true;
    switch (openMode.kind) {
        case LargeFileOpenMode::Kind::windowedSlice: {
            auto range = openMode.loadedRange(total, buffer->lineEnding, {});
            windowStart = range.start;
            windowEnd = range.end.value_or(total);
            wholeDocument = false;
            break;
        }
        case LargeFileOpenMode::Kind::tail:
            windowStart = tailStartOffset(*pieceTable, *buffer, openMode.lastBytes);
            break;
        case LargeFileOpenMode::Kind::wholeFileVirtual:
        case LargeFileOpenMode::Kind::readOnlyInspect:
            break;
    }
    return storage::InMemoryLineIndex::make(pieceTable, windowStart, windowEnd, wholeDocument);
}

bool TavrinDocument::reloadFromDisk(bool afterSave) {
    // 1. What to map.
    const bool direct = isUTF8Source(sourceEncoding);
    fs::path mapped = url;
    std::optional<uint64_t> sourceBytes;
    if (direct) {
        if (transcodeScratchURL) {
            removeQuietly(*transcodeScratchURL);
            transcodeScratchURL.reset();
        }
    } else {
        fs::path copy;
        if (pendingPostSaveWorkingCopyURL) {
            copy = *pendingPostSaveWorkingCopyURL;
            pendingPostSaveWorkingCopyURL.reset();
            lastSwapReusedWorkingCopy = true;
        } else {
            auto made = storage::Transcoder::makeUTF8WorkingCopy(url, sourceEncoding);
            if (!made) return false;
            copy = made->url;
            sourceBytes = made->consumed;
            lastSwapReusedWorkingCopy = false;
        }
        if (transcodeScratchURL && *transcodeScratchURL != copy)
            removeQuietly(*transcodeScratchURL);
        transcodeScratchURL = copy;
        mapped = copy;
    }

    // 2. Map it.
    auto newMap = storage::MMapWrapper::open(mapped);
    if (!newMap) return false;

    // 3. The old build stops.
    lineIndex->cancelBuild();
    coalesceTimer.cancel();

    // 4. Source length.
    if (direct) {
        sourceLengthAtLoad = (*newMap)->length;
    } else if (sourceBytes) {
        sourceLengthAtLoad = sourceBytes;
    } else {
        sourceLengthAtLoad = fileSizeAtPath(url);
    }

    // 5. Identity: another file at the path makes the last skip meaningless.
    struct stat st {};
    const bool statted = ::stat(url.c_str(), &st) == 0;
    if (sourceInodeAtLoad && statted && static_cast<uint64_t>(st.st_ino) != *sourceInodeAtLoad)
        lastTailSkip.reset();
    sourceInodeAtLoad = statted ? std::optional<uint64_t>(st.st_ino) : std::nullopt;

    // 6-9. New storage for the current mode; after a save the finished index
    // describes the same bytes and is kept.
    auto oldIndex = lineIndex;
    mmap = *newMap;
    buffer = std::make_shared<storage::OriginalBuffer>(
        mmap, direct ? forcedEncoding : std::optional<storage::DetectedEncoding>{});
    appendBuffer = std::make_shared<storage::AppendBuffer>();
    pieceTable = std::make_shared<storage::PieceTable>(buffer, appendBuffer);
    auto newIndex = makeLineIndexForOpenMode();
    lastSwapAdoptedIndex = false;
    if (afterSave && direct) {
        oldIndex->foldPendingDeltas();
        lastSwapAdoptedIndex = newIndex->adoptStorage(*oldIndex);
    }
    lineIndex = newIndex;
    watchLineIndexBuild();

    // 10-15.
    tier1WroteToDiskSinceBaseline = false;
    externalOverwriteAuthorized = false;
    if (!afterSave) undoStore->removeAll();
    restartFileWatcher();
    movedToPath.reset();
    movedToPaths.clear();
    if (!logTimestampOverridden) logTimestampDetectionSettled = false;
    ++localEditGeneration;

    // 16. Following restarts at the new end of the loaded content.
    const bool wasFollowing = tailFollower && tailFollower->isFollowing();
    stopTailFollower();
    if (wasFollowing) setTailFollowing(true);

    if (onDidReload) onDidReload();
    return true;
}

// ---- External changes ----

bool TavrinDocument::isClean() const {
    return undoStore->isAtSavePoint();
}

void TavrinDocument::routeWatcherEvent(FileWatcher::Event event) {
    using Event = FileWatcher::Event;
    if (event == Event::revoke) {
        if (onExternalLifecycleEvent)
            onExternalLifecycleEvent(ExternalLifecycleEvent::volumeRevoked);
        return;
    }
    if (openMode.kind != LargeFileOpenMode::Kind::tail) {
        if (event == Event::deleted) {
            handleExternalDeletion(1);
        } else {
            handleExternalModification();
        }
        return;
    }
    // Tail mode: the follower polls for growth and handles rotation and
    // deletion itself while it follows.
    if (event == Event::write) return;
    if (tailFollower && tailFollower->isFollowing()) return;
    handleExternalDeletion(1);
}

void TavrinDocument::reloadOrReportMoved() {
    if (fileExists(url)) {
        if (!isSaveInProgress && reloadFromDisk(false)) return;
    } else if (!followMovedFile() && !isSaveInProgress && reloadFromDisk(false)) {
        return;
    }
    if (onExternalLifecycleEvent) onExternalLifecycleEvent(ExternalLifecycleEvent::movedOrRenamed);
}

void TavrinDocument::handleExternalModification() {
    if (!isClean()) {
        if (onExternalChangeNeedsPrompt) onExternalChangeNeedsPrompt();
        return;
    }
    reloadOrReportMoved();
}

void TavrinDocument::handleExternalDeletion(int64_t retriesLeft) {
    if (isTornDown) return;
    if (isSaveInProgress) {
        pendingWatcherEventDuringSave = FileWatcher::Event::deleted;
        return;
    }
    if (fileExists(url)) {
        // Replaced rather than removed.
        if (isClean()) {
            reloadOrReportMoved();
        } else if (onExternalChangeNeedsPrompt) {
            onExternalChangeNeedsPrompt();
        }
        return;
    }
    if (retriesLeft > 0) {
        std::weak_ptr<TavrinDocument> weak = weak_from_this();
        platform::mainLoop().schedule(kDeletionRecheckDelay, [weak, retriesLeft] {
            if (auto self = weak.lock()) self->handleExternalDeletion(retriesLeft - 1);
        });
        return;
    }
    const bool moved = followMovedFile();
    if (onExternalLifecycleEvent) {
        onExternalLifecycleEvent(moved ? ExternalLifecycleEvent::movedOrRenamed
                                       : ExternalLifecycleEvent::deleted);
    }
}

bool TavrinDocument::followMovedFile() {
    if (!fileWatcher) return false;
    std::optional<std::string> newPath = fileWatcher->descriptorClosing()
                                             ? fileWatcher->pathAtLastEvent()
                                             : FileWatcher::currentPath(fileWatcher->fd());
    if (!newPath) return false;
    const std::string oldPath = url.string();
    if (*newPath == oldPath || !fileExists(*newPath)) return false;

    // Both spellings of a folder reached through a symbolic link.
    std::vector<std::string> candidates{*newPath};
    std::error_code error;
    const fs::path newFolder = fs::canonical(fs::path(*newPath).parent_path(), error);
    const bool newResolved = !error;
    const fs::path oldFolder = fs::canonical(url.parent_path(), error);
    if (newResolved && !error && newFolder == oldFolder) {
        const std::string alias = (url.parent_path() / fs::path(*newPath).filename()).string();
        if (alias != *newPath) candidates.push_back(alias);
    }
    movedToPath = candidates.front();
    movedToPaths.clear();
    for (const auto& candidate : candidates) {
        if (candidate != oldPath) movedToPaths.push_back(candidate);
    }

    persistBookmarksNow();
    if (markerStore->isDirty()) {
        lognav::MarkerPersistence::save(markerStore->markers(), oldPath);
        markerStore->setDirty(false);
        carryMarkerSidecarsAcrossMoves();
    }
    const bool hasSidecar = lognav::BookmarkSidecar::exists(oldPath);
    for (const auto& path : movedToPaths) {
        if (!lognav::BookmarkSidecar::directory()) continue;
        if (hasSidecar) {
            lognav::BookmarkSidecar::copy(oldPath, path);
        } else if (auto sidecar = lognav::BookmarkSidecar::url(path)) {
            removeQuietly(*sidecar);
        }
    }
    carryMarkerSidecarsAcrossMoves();
    return true;
}

void TavrinDocument::restartFileWatcher() {
    if (fileWatcher) fileWatcher->stop();
    fileWatcher.reset();
    auto made = FileWatcher::make(url);
    if (!made) return;
    fileWatcher = *made;
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    fileWatcher->onEvent = [weak](FileWatcher::Event event) {
        if (auto self = weak.lock()) self->handleWatcherEvent(event);
    };
    fileWatcher->start();
}

}  // namespace tavrin::document
