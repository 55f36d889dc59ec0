// The upkeep of the line index: its build (held while a window opens), the
// folding of pending deltas after a pause, and the promotion of a followed
// index to the disk tier.

#include "document/DocumentIndexUpkeep.h"

#include <algorithm>
#include <string>
#include <utility>

#include "document/TavrinDocument.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

namespace {

void postProgress(const DocumentIndexUpkeep::Progress& progress,
                  storage::LineIndexSnapshot snapshot) {
    if (!progress) return;
    platform::postToMainLoop([progress, snapshot = std::move(snapshot)] { progress(snapshot); });
}

}  // namespace

void DocumentIndexUpkeep::startBuild(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto marksInitial = platform::whileAlive(
        doc_.weak_from_this(), [](TavrinDocument& self, const storage::LineIndexSnapshot& s) {
            if (s.isComplete) self.initialIndexComplete_ = true;
        });
    storage::InMemoryLineIndex::StartRest startRest;
    if (indexBuildHeld_) {
        startRest = [this](std::function<void()> rest) {
            heldIndexBuilds_.push_back(std::move(rest));
        };
    }
    doc_.lineIndex->startBuild(
        doc_.indexProgress(
            [marksInitial, progress](const storage::LineIndexSnapshot& snapshot) mutable {
                marksInitial(snapshot);
                if (progress) progress(snapshot);
            }),
        startRest);
}

void DocumentIndexUpkeep::holdBuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    indexBuildHeld_ = true;
}

void DocumentIndexUpkeep::releaseBuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    indexBuildHeld_ = false;
    for (auto& rest : std::exchange(heldIndexBuilds_, {})) rest();
}

void DocumentIndexUpkeep::scheduleCoalesce(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    scheduleCoalesce(doc_.indexProgress(std::move(progress)),
                     doc_.lineIndex->pendingDeltas().size());
}

void DocumentIndexUpkeep::scheduleCoalesce(Progress progress, size_t count) {
    coalesceTimer.cancel();
    const int64_t weight = doc_.lineIndex->pendingDeltaMemoryWeight();
    if (count <= TavrinDocument::kCoalesceMaxPendingDeltas &&
        weight < TavrinDocument::kCoalesceMaxDeltaWeight) {
        auto fold = platform::whileAlive(doc_.weak_from_this(), [progress](TavrinDocument& self) {
            self.indexUpkeep_.coalesceDeltas(progress);
        });
        coalesceTimer = platform::Timer(platform::mainLoop().schedule(
            TavrinDocument::kCoalesceDelay,
            platform::whileAlive(doc_.weak_from_this(), [fold](TavrinDocument& self) {
                self.indexUpkeep_.coalesceTimer.release();
                platform::mainLoop().post(fold);
            })));
        return;
    }
    coalesceDeltas(progress);
}

bool DocumentIndexUpkeep::isFoldScheduled() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return coalesceTimer.isActive();
}

void DocumentIndexUpkeep::coalesceDeltas(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    progress = doc_.indexProgress(std::move(progress));
    coalesceTimer.cancel();
    // Every pending delta has a weight, so a zero weight means none is pending.
    if (doc_.lineIndex->pendingDeltaMemoryWeight() <= 0) return;
    doc_.lineIndex->foldPendingDeltas();
    auto snapshot = doc_.lineIndex->snapshot();
    if (!snapshot.isComplete) doc_.lineIndex->startBuild(progress);
    postProgress(progress, std::move(snapshot));
}

void DocumentIndexUpkeep::promoteIfNeeded() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (indexPromotion_) return;  // its copy is running
    if (doc_.lineIndex->tierName().find("2 (mmap") != std::string::npos) return;
    if (doc_.lineIndex->snapshot().lineCount() < promotionLineThreshold) return;
    doc_.events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                        TierPromotionState{TierPromotionState::Kind::started, {}});
    indexPromotionAttempts_ = 0;
    startPromotionCopy();
}

// Copying every entry on the main thread would stall it for seconds at
// 20,000,000 lines; the entries held now are copied in the background while
// the follower keeps appending, the copy catches up with the lines appended
// meanwhile in rounds, and the hand-over adds the few appended since.
void DocumentIndexUpkeep::startPromotionCopy() {
    ++indexPromotionAttempts_;
    indexPromotionBehindRounds_ = 0;
    auto promotion = doc_.lineIndex->beginPromotion(promotionHandOverRemainder);
    if (!promotion) {  // disk-backed already
        doc_.events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                            TierPromotionState{TierPromotionState::Kind::completed, {}});
        return;
    }
    indexPromotion_ = promotion;
    runPromotionCopy(promotion);
}

void DocumentIndexUpkeep::runPromotionCopy(
    const std::shared_ptr<storage::LineIndexPromotion>& promotion) {
    const std::weak_ptr<TavrinDocument> weak = doc_.weak_from_this();
    std::function<void()> copy = [promotion, weak] {
        promotion->run();
        platform::postToMainLoopIfInstalled(platform::whileAlive(
            weak,
            [promotion](TavrinDocument& self) { self.indexUpkeep_.finishPromotion(promotion); }));
    };
    if (indexPromotionRunner) {
        indexPromotionRunner(std::move(copy));
    } else {
        platform::globalQueue().async(std::move(copy));
    }
}

void DocumentIndexUpkeep::finishPromotion(
    const std::shared_ptr<storage::LineIndexPromotion>& promotion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (promotion != indexPromotion_) return;  // cancelled by a reload or teardown
    using Outcome = storage::InMemoryLineIndex::PromotionOutcome;
    // Lines that arrived after the copy's last round are copied here; when
    // many did (the main loop was slow to come to this), the copy goes on in
    // the background first.
    const bool mayGoBack = indexPromotionBehindRounds_ < kPromotionBehindRounds;
    const int64_t maxRemainder =
        mayGoBack ? std::max<int64_t>(promotionHandOverRemainder, 1) * kPromotionHandOverFactor
                  : INT64_MAX;
    auto finished = doc_.lineIndex->finishPromotion(*promotion, maxRemainder);
    if (finished && *finished == Outcome::behind) {
        ++indexPromotionBehindRounds_;
        runPromotionCopy(promotion);
        return;
    }
    indexPromotion_.reset();
    if (!finished) {
        doc_.events_.notify(
            &DocumentEvents::onTierPromotionStateChanged,
            TierPromotionState{TierPromotionState::Kind::failed, finished.error().description()});
        return;
    }
    if (*finished == Outcome::stale) {
        // An edit rewrote copied entries: copy again, and after a few such
        // rounds on the main thread, where nothing can come between.
        if (indexPromotionAttempts_ < kPromotionBackgroundAttempts) {
            startPromotionCopy();
        } else {
            promoteOnMainThread();
        }
        return;
    }
    doc_.events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                        TierPromotionState{TierPromotionState::Kind::completed, {}});
}

void DocumentIndexUpkeep::promoteOnMainThread() {
    auto promoted = doc_.lineIndex->promoteToDiskBacked();
    if (!promoted) {
        doc_.events_.notify(
            &DocumentEvents::onTierPromotionStateChanged,
            TierPromotionState{TierPromotionState::Kind::failed, promoted.error().description()});
        return;
    }
    doc_.events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                        TierPromotionState{TierPromotionState::Kind::completed, {}});
}

void DocumentIndexUpkeep::cancelPromotion() {
    if (!indexPromotion_) return;
    indexPromotion_->cancel();
    indexPromotion_.reset();
}

}  // namespace tavrin::document
