#pragma once
// Merges a long piece list once the user pauses: after an idle interval
// without edits, if the table holds at least a threshold of pieces, runs of
// pieces contiguous in one buffer are joined in the background within a time
// budget, and swapped in only when no edit happened meanwhile. Main thread
// only, except the merge itself.

#include <functional>
#include <memory>
#include <optional>

#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "storage/PieceTable.h"

namespace tavrin::storage {

class CompactionScheduler : public std::enable_shared_from_this<CompactionScheduler> {
public:
    // `document` yields the owner's current piece table, or null once the
    // owner is gone (then the scheduler does nothing).
    using TableProvider = std::function<std::shared_ptr<PieceTable>()>;

    static std::shared_ptr<CompactionScheduler> make(
        TableProvider document, int64_t pieceThreshold = kDefaultPieceThreshold,
        double idleInterval = kDefaultIdleInterval);
    ~CompactionScheduler();

    // Cancels a pending timer and arms a new one-shot timer of idleInterval.
    void rearmIdleTimer();

    bool isRunning() const { return isRunning_; }
    const std::optional<PieceTable::CompactionResult>& lastResult() const { return lastResult_; }
    int64_t totalRuns() const { return totalRuns_; }
    int64_t totalPiecesMerged() const { return totalPiecesMerged_; }
    bool isArmed() const { return idleTimer_.isActive(); }
    int64_t pieceThreshold() const { return pieceThreshold_; }
    double idleInterval() const { return idleInterval_; }

    static constexpr int64_t kDefaultPieceThreshold = 100'000;
    static constexpr double kDefaultIdleInterval = 2.0;
    static constexpr double kBudgetSeconds = 0.05;

private:
    CompactionScheduler(TableProvider document, int64_t pieceThreshold, double idleInterval);
    void timerFired();
    void finish(const PieceTable::CompactionResult& result,
                const std::shared_ptr<PieceTable>& table);

    TableProvider document_;
    int64_t pieceThreshold_;
    double idleInterval_;
    platform::Timer idleTimer_;
    bool isRunning_ = false;
    std::optional<PieceTable::CompactionResult> lastResult_;
    int64_t totalRuns_ = 0;
    int64_t totalPiecesMerged_ = 0;
    platform::SerialQueue queue_;
};

}  // namespace tavrin::storage
