#pragma once
// Values the document's events carry and the reasons it records, for
// observers that name them without needing the document itself.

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

}  // namespace tavrin::document
