#pragma once
// The upkeep of a document's line index: starting its build (held while a
// window opens), folding the deltas edits leave after a pause, moving a
// followed document's index to the disk tier once it grows large, and
// telling onIndexProgress of the snapshots the index publishes. The
// document owns it (doc.indexUpkeep()); the line index is the document's
// storage.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/MainLoop.h"
#include "storage/InMemoryLineIndex.h"

namespace tavrin::document {

class DocumentEventSender;
class DocumentStorage;
class TavrinDocument;

class DocumentIndexUpkeep {
public:
    using Progress = storage::InMemoryLineIndex::Progress;

    // The line count from which a followed index moves to the disk tier.
    static constexpr int64_t kPromotionLineThreshold = 20'000'000;
    // The copy catches up with the lines appended meanwhile until at most
    // promotionHandOverRemainder lines are left for the hand-over on the
    // main thread; a hand-over that finds more than kPromotionHandOverFactor
    // times as many sends the copy on again (at most kPromotionBehindRounds
    // times).
    static constexpr int64_t kPromotionHandOverFactor = 4;
    static constexpr int kPromotionBehindRounds = 4;
    // Copies begun again after an edit rewrote copied entries, before the
    // promotion copies on the main thread instead.
    static constexpr int kPromotionBackgroundAttempts = 3;
    // Pending line-index deltas are folded after this pause, or at once
    // when they are more than this many or weigh this much.
    static constexpr double kCoalesceDelay = 2.0;
    static constexpr size_t kCoalesceMaxPendingDeltas = 999;
    static constexpr int64_t kCoalesceMaxDeltaWeight = 52'428'800;

    DocumentIndexUpkeep(TavrinDocument& document, DocumentStorage& storage,
                        DocumentEventSender& events)
        : doc_(document), storage_(storage), events_(events) {}
    ~DocumentIndexUpkeep();
    DocumentIndexUpkeep(const DocumentIndexUpkeep&) = delete;
    DocumentIndexUpkeep& operator=(const DocumentIndexUpkeep&) = delete;

    // Starts the line-index build (the window does this after opening).
    // `progress` and onIndexProgress see every published snapshot.
    void startBuild(Progress progress = {});
    // The first build the window started has completed.
    bool initialBuildComplete() const;
    // While held, a build started runs its first step (the first screen's
    // lines) at once and keeps the rest, the scan of the whole file on every
    // processor, until the hold is released: a window opening holds it until
    // its first frame is drawn. Releasing starts what was kept.
    void holdBuild();
    void releaseBuild();
    bool isBuildHeld() const { return indexBuildHeld_; }
    void coalesceDeltas(Progress progress);
    // Pending line-index deltas are due to be folded after a pause.
    bool isFoldScheduled() const;
    // Moves a followed document's index to the disk tier once it holds
    // promotionLineThreshold lines. The entries are copied in the background
    // and handed over on the main thread (started, then completed or failed,
    // through onTierPromotionStateChanged); following goes on meanwhile.
    void promoteIfNeeded();
    bool isPromotionRunning() const { return indexPromotion_ != nullptr; }

    // ---- For the document and its parts ----
    // The caller's progress, which also tells onIndexProgress of each
    // snapshot (paced while a build runs) as long as the document exists.
    Progress observed(Progress caller);
    // Folds the pending deltas after a pause, or now when they are many
    // (`pendingCount` of them).
    void scheduleCoalesce(Progress progress, size_t pendingCount);
    // Drops a fold that is due (the index is folded or built anew now).
    void cancelFold();
    // Stops a promotion's copy (the index it copies is going).
    void cancelPromotion();
    // The document is torn down: nothing is folded, and builds held are
    // not started.
    void tearDown();

private:
    // A tests' accessor lowers the promotion's thresholds and keeps its copy
    // to run when it chooses (TavrinDocumentTesting.h).
    friend struct TavrinDocumentTesting;
    struct ObservedProgress;

    // Folds the pending deltas after a pause, or now when they are many.
    void scheduleCoalesce(Progress progress);
    void startPromotionCopy();
    void runPromotionCopy(const std::shared_ptr<storage::LineIndexPromotion>& promotion);
    void finishPromotion(const std::shared_ptr<storage::LineIndexPromotion>& promotion);
    void promoteOnMainThread();
    // Tells onIndexProgress of a snapshot.
    void notifyProgress(const storage::LineIndexSnapshot& snapshot);

    TavrinDocument& doc_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    bool initialBuildComplete_ = false;
    bool indexBuildHeld_ = false;
    // The background parts of builds started while held.
    std::vector<std::function<void()>> heldIndexBuilds_;
    platform::Timer coalesceTimer;
    std::shared_ptr<storage::LineIndexPromotion> indexPromotion_;
    int indexPromotionAttempts_ = 0;
    int indexPromotionBehindRounds_ = 0;
    // Where a promotion's copy runs (empty: the global queue).
    std::function<void(std::function<void()>)> indexPromotionRunner;
    int64_t promotionLineThreshold = kPromotionLineThreshold;
    int64_t promotionHandOverRemainder = storage::LineIndexPromotion::kHandOverRemainder;
};

// Hands `snapshot` to `progress` on the main loop (nothing when empty): how
// the document's index builds and edits report their steps.
void postIndexProgress(const DocumentIndexUpkeep::Progress& progress,
                       storage::LineIndexSnapshot snapshot);

}  // namespace tavrin::document
