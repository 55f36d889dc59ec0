// The upkeep of the line index: its build (held while a window opens), the
// folding of pending deltas after a pause, and the promotion of a followed
// index to the disk tier.

#include "document/DocumentIndexUpkeep.h"

#include <algorithm>
#include <string>
#include <utility>

#include "document/DocumentEvents.h"
#include "document/DocumentStorage.h"
#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

void postIndexProgress(const DocumentIndexUpkeep::Progress& progress,
                       storage::LineIndexSnapshot snapshot) {
    if (!progress) return;
    platform::postToMainLoop([progress, snapshot = std::move(snapshot)] { progress(snapshot); });
}

// While the line index builds, its snapshots reach the onIndexProgress
// observers at most once in this many seconds: a build publishes hundreds of
// steps, and refreshing the window for each took the processor from the
// scan on a machine with few of them.
constexpr double kIndexProgressInterval = 0.05;

// A caller's progress callback that also delivers the snapshots to the
// document's onIndexProgress observers (while the document exists; the
// caller's own callback hears every one). The observers hear the first and
// the last snapshot of a build at once, and those between at most once per
// kIndexProgressInterval: the newest one held back is delivered when the
// interval ends, unless a later one went first.
struct DocumentIndexUpkeep::ObservedProgress {
    struct Pacing {
        std::optional<uint64_t> lastNanos;  // when the observers last heard
        std::optional<storage::LineIndexSnapshot> held;
        bool timerArmed = false;
    };
    std::weak_ptr<DocumentIndexUpkeep> upkeep;
    Progress caller;
    // Shared by the copies of this callback that one build posts.
    std::shared_ptr<Pacing> pacing = std::make_shared<Pacing>();
    void operator()(const storage::LineIndexSnapshot& snapshot) const;
    static void deliverHeld(const std::weak_ptr<DocumentIndexUpkeep>& upkeep,
                            const std::weak_ptr<Pacing>& pacing);
};

void DocumentIndexUpkeep::ObservedProgress::operator()(
    const storage::LineIndexSnapshot& snapshot) const {
    if (auto self = upkeep.lock()) {
        constexpr auto interval = static_cast<uint64_t>(kIndexProgressInterval * 1e9);
        const uint64_t now = platform::clock().uptimeNanoseconds();
        const bool last = snapshot.isComplete || snapshot.buildFailure.has_value();
        if (last || !pacing->lastNanos || now - *pacing->lastNanos >= interval) {
            pacing->held.reset();
            pacing->lastNanos = now;
            self->notifyProgress(snapshot);
        } else {
            pacing->held = snapshot;
            if (!pacing->timerArmed) {
                pacing->timerArmed = true;
                const double wait =
                    static_cast<double>(interval - (now - *pacing->lastNanos)) / 1e9;
                platform::mainLoop().schedule(
                    wait, [upkeep = upkeep, weak = std::weak_ptr<Pacing>(pacing)] {
                        deliverHeld(upkeep, weak);
                    });
            }
        }
    }
    if (caller) caller(snapshot);
}

void DocumentIndexUpkeep::ObservedProgress::deliverHeld(
    const std::weak_ptr<DocumentIndexUpkeep>& upkeep, const std::weak_ptr<Pacing>& weak) {
    auto pacing = weak.lock();
    if (!pacing) return;
    pacing->timerArmed = false;
    auto held = std::exchange(pacing->held, std::nullopt);
    auto self = upkeep.lock();
    if (!held || !self || self->doc_.isTornDown()) return;
    // A snapshot of an index since replaced (a reload) or restarted is
    // dropped: the new build publishes its own.
    if (!held->epochBox || held->epochBox != self->storage_.lineIndex()->epochBox() ||
        held->epoch != held->epochBox->value.load())
        return;
    pacing->lastNanos = platform::clock().uptimeNanoseconds();
    self->notifyProgress(*held);
}

void DocumentIndexUpkeep::notifyProgress(const storage::LineIndexSnapshot& snapshot) {
    events_.notify(&DocumentEvents::onIndexProgress, snapshot);
}

DocumentIndexUpkeep::Progress DocumentIndexUpkeep::observed(Progress caller) {
    if (caller.target<ObservedProgress>() != nullptr) return caller;  // already observed
    return ObservedProgress{platform::weakPart(doc_.weak_from_this(), this), std::move(caller)};
}

DocumentIndexUpkeep::~DocumentIndexUpkeep() {
    // A copy still running stops at its next chunk and removes its file.
    if (indexPromotion_) indexPromotion_->cancel();
}

void DocumentIndexUpkeep::startBuild(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto marksInitial =
        platform::whileAlive(platform::weakPart(doc_.weak_from_this(), this),
                             [](DocumentIndexUpkeep& self, const storage::LineIndexSnapshot& s) {
                                 if (s.isComplete) self.initialBuildComplete_ = true;
                             });
    storage::InMemoryLineIndex::StartRest startRest;
    if (indexBuildHeld_) {
        startRest = [this](std::function<void()> rest) {
            heldIndexBuilds_.push_back(std::move(rest));
        };
    }
    storage_.lineIndex()->startBuild(
        observed([marksInitial, progress](const storage::LineIndexSnapshot& snapshot) mutable {
            marksInitial(snapshot);
            if (progress) progress(snapshot);
        }),
        startRest);
}

bool DocumentIndexUpkeep::initialBuildComplete() const {
    return platform::mainThreadRead(initialBuildComplete_);
}

void DocumentIndexUpkeep::cancelFold() {
    coalesceTimer.cancel();
}

void DocumentIndexUpkeep::tearDown() {
    coalesceTimer.cancel();
    indexBuildHeld_ = false;
    heldIndexBuilds_.clear();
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
    scheduleCoalesce(observed(std::move(progress)), storage_.lineIndex()->pendingDeltas().size());
}

void DocumentIndexUpkeep::scheduleCoalesce(Progress progress, size_t count) {
    coalesceTimer.cancel();
    const int64_t weight = storage_.lineIndex()->pendingDeltaMemoryWeight();
    if (count <= kCoalesceMaxPendingDeltas && weight < kCoalesceMaxDeltaWeight) {
        const auto weak = platform::weakPart(doc_.weak_from_this(), this);
        auto fold = platform::whileAlive(
            weak, [progress](DocumentIndexUpkeep& self) { self.coalesceDeltas(progress); });
        coalesceTimer = platform::Timer(platform::mainLoop().schedule(
            kCoalesceDelay, platform::whileAlive(weak, [fold](DocumentIndexUpkeep& self) {
                self.coalesceTimer.release();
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
    progress = observed(std::move(progress));
    coalesceTimer.cancel();
    // Every pending delta has a weight, so a zero weight means none is pending.
    if (storage_.lineIndex()->pendingDeltaMemoryWeight() <= 0) return;
    storage_.lineIndex()->foldPendingDeltas();
    auto snapshot = storage_.lineIndex()->snapshot();
    if (!snapshot.isComplete) storage_.lineIndex()->startBuild(progress);
    postIndexProgress(progress, std::move(snapshot));
}

void DocumentIndexUpkeep::promoteIfNeeded() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (indexPromotion_) return;  // its copy is running
    if (storage_.lineIndex()->tierName().find("2 (mmap") != std::string::npos) return;
    if (storage_.lineIndex()->snapshot().lineCount() < promotionLineThreshold) return;
    events_.notify(&DocumentEvents::onTierPromotionStateChanged,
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
    auto promotion = storage_.lineIndex()->beginPromotion(promotionHandOverRemainder);
    if (!promotion) {  // disk-backed already
        events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                       TierPromotionState{TierPromotionState::Kind::completed, {}});
        return;
    }
    indexPromotion_ = promotion;
    runPromotionCopy(promotion);
}

void DocumentIndexUpkeep::runPromotionCopy(
    const std::shared_ptr<storage::LineIndexPromotion>& promotion) {
    const auto weak = platform::weakPart(doc_.weak_from_this(), this);
    std::function<void()> copy = [promotion, weak] {
        promotion->run();
        platform::postToMainLoopIfInstalled(platform::whileAlive(
            weak, [promotion](DocumentIndexUpkeep& self) { self.finishPromotion(promotion); }));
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
    auto finished = storage_.lineIndex()->finishPromotion(*promotion, maxRemainder);
    if (finished && *finished == Outcome::behind) {
        ++indexPromotionBehindRounds_;
        runPromotionCopy(promotion);
        return;
    }
    indexPromotion_.reset();
    if (!finished) {
        events_.notify(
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
    events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                   TierPromotionState{TierPromotionState::Kind::completed, {}});
}

void DocumentIndexUpkeep::promoteOnMainThread() {
    auto promoted = storage_.lineIndex()->promoteToDiskBacked();
    if (!promoted) {
        events_.notify(
            &DocumentEvents::onTierPromotionStateChanged,
            TierPromotionState{TierPromotionState::Kind::failed, promoted.error().description()});
        return;
    }
    events_.notify(&DocumentEvents::onTierPromotionStateChanged,
                   TierPromotionState{TierPromotionState::Kind::completed, {}});
}

void DocumentIndexUpkeep::cancelPromotion() {
    if (!indexPromotion_) return;
    indexPromotion_->cancel();
    indexPromotion_.reset();
}

}  // namespace tavrin::document
