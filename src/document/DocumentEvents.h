#pragma once
// Values the document's events carry and the reasons it records, for
// observers that name them without needing the document itself.

#include <cstdint>
#include <string>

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

}  // namespace tavrin::document
