#pragma once
// The document's events (DocumentEvents, which the document hands out as
// events()), the values they carry and the reasons it records, for
// observers that name them without needing the document itself.

#include <cstdint>
#include <string>
#include <vector>

#include "document/BulkLineEdit.h"
#include "document/FileWatcherEvent.h"
#include "platform/ObserverList.h"
#include "storage/LineIndexSnapshot.h"

namespace tavrin::document {

// The file went away under the document (onExternalLifecycleEvent).
enum class ExternalLifecycleEvent { deleted, volumeRevoked, movedOrRenamed };

// A tail event held while a save ran, replayed after it.
enum class TailEventDuringSave { rotation, truncation };

// Why a catch-up to the live end of a followed file did not happen.
enum class CatchUpRefusal {
    notTail,
    saveInProgress,
    unsavedEdits,
    noBacklog,
    reloadFailed,
    sourceUnavailable
};

// Where a move of a followed document's line index to the disk tier stands
// (onTierPromotionStateChanged).
struct TierPromotionState {
    enum class Kind { failed, started, completed };
    Kind kind = Kind::started;
    std::string error;  // failed only
};

// The part of its file the document's line index covers changed
// (onLoadedRangeChanged).
struct LoadedRangeChange {
    enum class Kind {
        // A slice or a tail loaded more before its first line (Load
        // Previous): `linesBefore` lines came in ahead of the old first one,
        // and every line kept its text under a number that much higher.
        grewBackward,
        // A slice loaded more after its end (Load Next); the line index goes
        // on to scan it and reports the new lines as it finds them.
        grewForward,
        // A followed file's new bytes came in at the end.
        appended,
        // The document was read from disk again: a slice moved, a tail
        // caught up or started over after a truncation or a rotation, an
        // external change, a save. The range may have shrunk or moved.
        reloaded
    };
    Kind kind = Kind::reloaded;
    int64_t linesBefore = 0;
};

// The events of one document, each a list of observers
// (platform::ObserverList): adding one returns a token, and dropping the
// token removes the observer. Any number of panes, the minimap, the status
// bar and the find and filter bars can listen at once. Delivered on the main
// thread.
//
// Only the document tells them: it keeps them as a DocumentEventSender,
// which it hands to the parts that work for it (its history, tail, bookmarks,
// …), and everyone else sees them as DocumentEvents, which can be listened
// to but not told.
class DocumentEvents {
public:
    DocumentEvents(const DocumentEvents&) = delete;
    DocumentEvents& operator=(const DocumentEvents&) = delete;

    template <class... Args>
    using List = platform::ObserverList<DocumentEvents, Args...>;

    List<> onDidReload;
    // The part of the file the line index covers grew or was read anew:
    // after tail().extendWindowBackward and extendWindowForward, after each
    // hand-over of a followed file's bytes (after onTailAppended) and after
    // every reload (after onDidReload). What shows the document's lines by
    // their numbers (a filter) brings itself up to the new range here.
    List<const LoadedRangeChange&> onLoadedRangeChanged;
    List<uint64_t /*start*/, uint64_t /*removed*/, uint64_t /*inserted*/,
         int64_t /*lineCountChange*/>
        onEditApplied;
    List<> onBulkEditApplied;
    List<const std::vector<BulkLineEdit>&> onBulkLinesEdited;
    List<const std::string&> onReplayRefused;
    // An undo or a redo was applied, after the events of its edits (which
    // replay a batch site by site or in one pass, depending on its size).
    List<> onReplayApplied;
    List<int64_t /*line*/, int64_t /*removed*/, int64_t /*inserted*/> onLinesEdited;
    // Every snapshot the line index publishes while it builds, and after
    // edits fold into it.
    List<const storage::LineIndexSnapshot&> onIndexProgress;
    List<ExternalLifecycleEvent> onExternalLifecycleEvent;
    List<> onExternalChangeNeedsPrompt;
    // Every watcher event as it arrives (before the document's own handling).
    List<FileWatcherEvent> onWatcherEvent;
    List<> onLogRulesChanged;
    List<> onLogTimestampSettingsChanged;
    List<> onEditBlockedDuringSave;
    // A save began or ended (read isSaveInProgress()).
    List<> onSaveStateChanged;
    List<const TierPromotionState&> onTierPromotionStateChanged;
    List<uint64_t /*lag*/> onTailLagChanged;
    List<uint64_t /*bytes*/> onTailAppended;
    List<> onTailRotationDetected;
    List<> onTailTruncationDetected;
    List<int /*errorNumber*/> onTailReadError;
    // The scratch folder could not take the followed bytes (a full disk):
    // from now on they are kept in memory. Once each time it begins.
    List<int /*errorNumber*/> onFollowedBytesKeptInMemory;
    // A status sentence (bookmarks that could not be re-anchored).
    List<const std::string&> onBookmarkStatusMessage;

protected:
    DocumentEvents() = default;

    // Tells the observers of one of these lists, `&DocumentEvents::onX`.
    // Protected, and it tells only this object's lists: a class made from
    // DocumentEvents cannot tell another object's.
    template <class... Params, class... Args>
    void notify(List<Params...> DocumentEvents::*list, const Args&... args) const {
        (this->*list).notify(args...);
    }
};

// The document's events together with the right to tell them. The document
// keeps one and hands it only to the parts that work for it.
class DocumentEventSender final : public DocumentEvents {
public:
    DocumentEventSender() = default;
    using DocumentEvents::notify;
};

}  // namespace tavrin::document
