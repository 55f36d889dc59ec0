/*
 * Runs one piece-table merge at a time, started by a one-shot idle timer. The timer callback
 * checks the table on the main loop, queue_ does the merge in the background, and the result is
 * posted back to the main loop, where finish records it and may arm the timer again. The running
 * flag and the totals change only in those main-loop callbacks, so they need no lock.
 */
#include "storage/CompactionScheduler.h"

#include <string>

#include "platform/OwnerToken.h"
#include "platform/Paths.h"

namespace tavrin::storage {

std::shared_ptr<CompactionScheduler> CompactionScheduler::make(TableProvider document,
                                                               int64_t pieceThreshold,
                                                               double idleInterval) {
    return std::shared_ptr<CompactionScheduler>(
        new CompactionScheduler(std::move(document), pieceThreshold, idleInterval));
}

CompactionScheduler::CompactionScheduler(TableProvider document, int64_t pieceThreshold,
                                         double idleInterval)
    : document_(std::move(document)),
      pieceThreshold_(pieceThreshold),
      idleInterval_(idleInterval),
      queue_(std::string(platform::kApplicationIdentifier) + ".compaction") {}

CompactionScheduler::~CompactionScheduler() {
    idleTimer_.cancel();
}

void CompactionScheduler::rearmIdleTimer() {
    idleTimer_ = platform::Timer(platform::mainLoop().schedule(
        idleInterval_, platform::whileAlive(weak_from_this(), [](CompactionScheduler& self) {
            self.idleTimer_.release();
            self.timerFired();
        })));
}

void CompactionScheduler::timerFired() {
    auto table = document_ ? document_() : nullptr;
    // A firing during a run is dropped, not queued.
    if (!table || isRunning_) return;
    if (static_cast<int64_t>(table->pieceCount()) < pieceThreshold_) return;
    // Set before the work is queued, so that a timer firing before finish sees the run.
    isRunning_ = true;
    auto finish = platform::whileAlive(
        weak_from_this(),
        [](CompactionScheduler& self, const PieceTable::CompactionResult& result,
           const std::shared_ptr<PieceTable>& table) { self.finish(result, table); });
    // The captured table stays alive through the merge even if its owner drops it.
    queue_.async([finish, table] {
        auto result = table->compact(kBudgetSeconds);
        platform::mainLoop().post([finish, table, result]() mutable { finish(result, table); });
    });
}

void CompactionScheduler::finish(const PieceTable::CompactionResult& result,
                                 const std::shared_ptr<PieceTable>& table) {
    isRunning_ = false;
    lastResult_ = result;
    ++totalRuns_;
    // Going from 120,000 to 90,000 pieces adds 30,000.
    if (result.swapped) {
        totalPiecesMerged_ += result.piecesBefore - result.piecesAfter;
    } else if (static_cast<int64_t>(table->pieceCount()) >= pieceThreshold_) {
        rearmIdleTimer();  // try again after another quiet spell
    }
}

}  // namespace tavrin::storage
