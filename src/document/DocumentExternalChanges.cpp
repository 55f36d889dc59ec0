// What other programs' changes to a document's file lead to: reloads,
// questions, following a moved file and the user's choice to keep this
// version.

#include "document/DocumentExternalChanges.h"

#include <sys/stat.h>

#include <system_error>

#include "document/DocumentBookmarks.h"
#include "document/DocumentEvents.h"
#include "document/DocumentStorage.h"
#include "document/DocumentTail.h"
#include "document/FileWatcher.h"
#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/ThreadChecks.h"
#include "storage/MMapWrapper.h"

namespace tavrin::document {

namespace {

bool fileExists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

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

DocumentExternalChanges::DocumentExternalChanges(TavrinDocument& document, DocumentStorage& storage,
                                                 DocumentEventSender& events,
                                                 DocumentBookmarks& bookmarks, DocumentTail& tail)
    : document_(document), storage_(storage), events_(events), bookmarks_(bookmarks), tail_(tail) {}

DocumentExternalChanges::~DocumentExternalChanges() = default;

void DocumentExternalChanges::handleWatcherEvent(FileWatcherEvent event) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (document_.isTornDown()) return;
    if (document_.isSaveInProgress()) {
        pendingWatcherEventDuringSave_ = event;
        return;
    }
    events_.notify(&DocumentEvents::onWatcherEvent, event);
    // Reloads, prompts and move-following.
    routeWatcherEvent(event);
}

bool DocumentExternalChanges::isWatchingFile() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return fileWatcher_ && fileWatcher_->isStarted();
}

const std::optional<FileWatcherEvent>& DocumentExternalChanges::pendingWatcherEventDuringSave()
    const {
    return platform::mainThreadRead(pendingWatcherEventDuringSave_);
}

void DocumentExternalChanges::keepThisVersionOverExternalChange() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No further change is reported until the next reload.
    if (fileWatcher_) fileWatcher_->stop();
    externalOverwriteAuthorized_ = true;
    struct stat st {};
    if (::stat(document_.url().c_str(), &st) == 0) {
        authorizedOverwriteIdentity_ = OverwriteIdentity{static_cast<uint64_t>(st.st_ino),
                                                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    } else {
        authorizedOverwriteIdentity_.reset();
    }
}

bool DocumentExternalChanges::authorizeExternalOverwrite() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!externalOverwriteAuthorized_) return false;
    if (!authorizedOverwriteIdentity_) return true;
    struct stat st {};
    if (::stat(document_.url().c_str(), &st) != 0) return true;
    const OverwriteIdentity now{static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec};
    if (now == *authorizedOverwriteIdentity_) return true;
    externalOverwriteAuthorized_ = false;
    authorizedOverwriteIdentity_.reset();
    return false;
}

bool DocumentExternalChanges::externalOverwriteAuthorized() const {
    return externalOverwriteAuthorized_;
}

const std::optional<DocumentExternalChanges::OverwriteIdentity>&
DocumentExternalChanges::authorizedOverwriteIdentity() const {
    return platform::mainThreadRead(authorizedOverwriteIdentity_);
}

const std::optional<std::string>& DocumentExternalChanges::movedToPath() const {
    return platform::mainThreadRead(movedToPath_);
}

const std::vector<std::string>& DocumentExternalChanges::movedToPaths() const {
    return platform::mainThreadRead(movedToPaths_);
}

void DocumentExternalChanges::watch(const fs::path& path) {
    if (fileWatcher_) fileWatcher_->stop();
    fileWatcher_.reset();
    // A file that cannot be watched is simply not watched.
    auto made = FileWatcher::make(path);
    if (!made) return;
    fileWatcher_ = *made;
    fileWatcherObserver_ = fileWatcher_->onEvent.add(
        platform::whileAlive(platform::weakPart(document_.weak_from_this(), this),
                             [](DocumentExternalChanges& self, FileWatcherEvent event) {
                                 self.handleWatcherEvent(event);
                             }));
    fileWatcher_->start();
}

void DocumentExternalChanges::stopWatching() {
    if (fileWatcher_) fileWatcher_->stop();
}

void DocumentExternalChanges::fileReloaded() {
    externalOverwriteAuthorized_ = false;
    watch(document_.url());
    // A write after the file was read and before the new watcher began
    // reached neither watcher (the old one's news is dropped with it):
    // answer it as the watcher would have, once this reload is taken in.
    if (fileWatcher_ && fileWatcher_->isStarted() && fileChangedSinceLoad()) {
        platform::mainLoop().post(
            platform::whileAlive(platform::weakPart(document_.weak_from_this(), this),
                                 [](DocumentExternalChanges& self) {
                                     self.handleWatcherEvent(FileWatcherEvent::write);
                                 }));
    }
    movedToPath_.reset();
    movedToPaths_.clear();
}

void DocumentExternalChanges::fileAdopted() {
    movedToPath_.reset();
    movedToPaths_.clear();
    externalOverwriteAuthorized_ = false;
    authorizedOverwriteIdentity_.reset();
}

void DocumentExternalChanges::replayHeldEvent() {
    if (!pendingWatcherEventDuringSave_) return;
    const auto event = *pendingWatcherEventDuringSave_;
    pendingWatcherEventDuringSave_.reset();
    // Our own save: the file on disk is the one the reload loaded. A save
    // that replaced the file unlinks the inode the watcher held, which reads
    // as a delete here; it is ours all the same when the path now names
    // exactly the loaded file.
    const bool stale = event != FileWatcherEvent::revoke && pathNamesLoadedFile();
    if (!stale) handleWatcherEvent(event);
}

bool DocumentExternalChanges::pathNamesLoadedFile() const {
    struct stat st {};
    if (::stat(document_.url().c_str(), &st) != 0) return false;
    // A transcoded document maps its working copy, not the file.
    const auto& source = storage_.source();
    if (source.workingCopy)
        return source.identityAtLoad && matchesLoaded(st, *source.identityAtLoad, false);
    return matchesLoaded(st, identityOf(storage_.mapping()), false);
}

bool DocumentExternalChanges::fileChangedSinceLoad() const {
    struct stat st {};
    if (::stat(document_.url().c_str(), &st) != 0) return false;
    const auto& source = storage_.source();
    if (source.workingCopy)
        return source.identityAtLoad && !matchesLoaded(st, *source.identityAtLoad, true);
    return !matchesLoaded(st, identityOf(storage_.mapping()), true);
}

void DocumentExternalChanges::routeWatcherEvent(FileWatcherEvent event) {
    using Event = FileWatcherEvent;
    if (event == Event::revoke) {
        events_.notify(&DocumentEvents::onExternalLifecycleEvent,
                       ExternalLifecycleEvent::volumeRevoked);
        return;
    }
    if (!storage_.isTail()) {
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
    if (const TailFollower* follower = tail_.follower();
        follower && (follower->isFollowing() || follower->reportedPathChange()))
        return;
    handleExternalDeletion(1);
}

void DocumentExternalChanges::reloadOrReportMoved() {
    if (fileExists(document_.url())) {
        if (!document_.isSaveInProgress() && document_.reloadFromDisk(false)) return;
    } else if (!followMovedFile() && !document_.isSaveInProgress() &&
               document_.reloadFromDisk(false)) {
        return;
    }
    events_.notify(&DocumentEvents::onExternalLifecycleEvent,
                   ExternalLifecycleEvent::movedOrRenamed);
}

void DocumentExternalChanges::handleExternalModification() {
    if (!document_.isClean()) {
        events_.notify(&DocumentEvents::onExternalChangeNeedsPrompt);
        return;
    }
    reloadOrReportMoved();
}

void DocumentExternalChanges::handleExternalDeletion(int64_t retriesLeft) {
    if (document_.isTornDown()) return;
    if (document_.isSaveInProgress()) {
        pendingWatcherEventDuringSave_ = FileWatcherEvent::deleted;
        return;
    }
    if (fileExists(document_.url())) {
        // Replaced rather than removed.
        if (document_.isClean()) {
            reloadOrReportMoved();
        } else {
            events_.notify(&DocumentEvents::onExternalChangeNeedsPrompt);
        }
        return;
    }
    if (retriesLeft > 0) {
        platform::mainLoop().schedule(
            kDeletionRecheckDelay,
            platform::whileAlive(platform::weakPart(document_.weak_from_this(), this),
                                 [retriesLeft](DocumentExternalChanges& self) {
                                     self.handleExternalDeletion(retriesLeft - 1);
                                 }));
        return;
    }
    const bool moved = followMovedFile();
    events_.notify(
        &DocumentEvents::onExternalLifecycleEvent,
        moved ? ExternalLifecycleEvent::movedOrRenamed : ExternalLifecycleEvent::deleted);
}

bool DocumentExternalChanges::followMovedFile() {
    if (!fileWatcher_) return false;
    std::optional<std::string> newPath = fileWatcher_->descriptorClosing()
                                             ? fileWatcher_->pathAtLastEvent()
                                             : FileWatcher::currentPath(fileWatcher_->fd());
    if (!newPath) return false;
    const fs::path url = document_.url();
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
    movedToPath_ = candidates.front();
    movedToPaths_.clear();
    for (const auto& candidate : candidates) {
        if (candidate != oldPath) movedToPaths_.push_back(candidate);
    }
    // The sidecars as they stand, then under every new path too.
    bookmarks_.persistSidecarsNow();
    bookmarks_.carrySidecarsAcrossMoves();
    return true;
}

}  // namespace tavrin::document
