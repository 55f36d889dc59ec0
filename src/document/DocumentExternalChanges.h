#pragma once
// A document's side of changes other programs make to its file: the file
// watcher, what each of its events leads to (a reload when the document has
// no unsaved edits, a question when it has, following a moved file, telling
// that the file went away), the user's choice to keep this version over an
// external change, and the paths the file was moved to. Events that arrive
// while a save runs are held and replayed after it. The document owns it
// (doc.externalChanges()) and tells it of every reload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document/FileWatcherEvent.h"
#include "platform/ObserverList.h"

namespace tavrin::document {

class DocumentBookmarks;
class DocumentEventSender;
class DocumentStorage;
class DocumentTail;
class FileWatcher;
class TavrinDocument;

class DocumentExternalChanges {
public:
    // A removed file is looked for again after this long before it counts
    // as deleted (a save by another program replaces it in two steps).
    static constexpr double kDeletionRecheckDelay = 0.5;

    // The file the user chose to keep this version over.
    struct OverwriteIdentity {
        uint64_t inode = 0;
        int64_t modificationSeconds = 0;
        int64_t modificationNanoseconds = 0;
        bool operator==(const OverwriteIdentity&) const = default;
    };

    DocumentExternalChanges(TavrinDocument& document, DocumentStorage& storage,
                            DocumentEventSender& events, DocumentBookmarks& bookmarks,
                            DocumentTail& tail);
    ~DocumentExternalChanges();
    DocumentExternalChanges(const DocumentExternalChanges&) = delete;
    DocumentExternalChanges& operator=(const DocumentExternalChanges&) = delete;

    // A watcher event (the document's watcher delivers them here): held
    // while a save runs, else told to onWatcherEvent and handled.
    void handleWatcherEvent(FileWatcherEvent event);
    bool isWatchingFile() const;
    // The watcher event held while a save ran.
    const std::optional<FileWatcherEvent>& pendingWatcherEventDuringSave() const;

    // "Keep Mine": the user keeps this version over an external change. The
    // watcher stops until the next reload, and a save may replace the file
    // while it stays the file it is now.
    void keepThisVersionOverExternalChange();
    // Whether that choice still applies to the file as it is now (a later
    // change of the file withdraws it).
    bool authorizeExternalOverwrite();
    // The choice as it was made, without looking at the file again.
    bool externalOverwriteAuthorized() const;
    const std::optional<OverwriteIdentity>& authorizedOverwriteIdentity() const;

    // Where the file was seen to move (the first path, and every spelling
    // of it), until the next reload.
    const std::optional<std::string>& movedToPath() const;
    const std::vector<std::string>& movedToPaths() const;

    // ---- For the document and its parts ----
    // Starts watching the file at `path` (again; the document's file).
    void watch(const std::filesystem::path& path);
    void stopWatching();
    // The document was loaded from disk again: the choice to keep this
    // version and the moved-to paths go, and the file is watched anew; a
    // write between the read and the new watcher is answered as the watcher
    // would have.
    void fileReloaded();
    // The document took another file as its own (Save As).
    void fileAdopted();
    // Looks for the file under a new path; true when one was found and
    // recorded (the bookmark and marker sidecars go with it).
    bool followMovedFile();
    // Replays the watcher event held while a save ran.
    void replayHeldEvent();

private:
    void routeWatcherEvent(FileWatcherEvent event);
    void handleExternalModification();
    void handleExternalDeletion(int64_t retriesLeft);
    // Reloads when possible; otherwise reports movedOrRenamed.
    void reloadOrReportMoved();
    // Whether the file at the document's path is the one its storage was
    // loaded from: the mapped file, or a transcoded document's source.
    bool pathNamesLoadedFile() const;
    // Whether the file at the path is no longer the bytes the storage was
    // loaded from (another inode, size or modification time); false when
    // nothing is there or a transcoded source's identity is unknown.
    bool fileChangedSinceLoad() const;

    TavrinDocument& document_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    DocumentBookmarks& bookmarks_;
    DocumentTail& tail_;
    std::shared_ptr<FileWatcher> fileWatcher_;
    platform::ObserverToken fileWatcherObserver_;
    bool externalOverwriteAuthorized_ = false;
    std::optional<OverwriteIdentity> authorizedOverwriteIdentity_;
    std::optional<FileWatcherEvent> pendingWatcherEventDuringSave_;
    std::optional<std::string> movedToPath_;
    std::vector<std::string> movedToPaths_;
};

}  // namespace tavrin::document
