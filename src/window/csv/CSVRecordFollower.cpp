#include "window/csv/CSVRecordFollower.h"

#include <utility>

#include "csv/CSVRecordIndex.h"

namespace tavrin::window {

CSVRecordFollower::CSVRecordFollower(document::AnchorRegistry& registry)
    : registration_(registry.trackByteTable(*this)) {}

void CSVRecordFollower::arm(std::shared_ptr<csv::CSVRecordIndex> index, const Plan& plan) {
    index_ = std::move(index);
    plan_ = plan;
    patched_ = false;
}

void CSVRecordFollower::disarm() {
    index_.reset();
    plan_.reset();
    patched_ = false;
}

void CSVRecordFollower::bytesEdited(const document::AnchorEdit& edit) {
    const std::optional<Plan> plan = std::exchange(plan_, std::nullopt);
    const std::shared_ptr<csv::CSVRecordIndex> index = std::exchange(index_, nullptr);
    patched_ = false;
    if (!plan || !index || plan->edit != edit || !index->isComplete()) return;
    const int64_t delta = static_cast<int64_t>(edit.inserted) - static_cast<int64_t>(edit.removed);
    if (plan->append) {
        // The terminator the last record gained is its own; the rest of the
        // inserted bytes are the new record's. Each byte is counted once.
        const int64_t terminator = plan->append->gainedTerminator;
        if (terminator > 0 && plan->row >= 0) index->shiftRows(plan->row, terminator);
        index->appendRow(static_cast<int64_t>(edit.offset) + terminator, plan->append->fieldCount,
                         delta - terminator);
    } else {
        // An edit inside one record: the records after it move, nothing else.
        index->shiftRows(plan->row, delta);
    }
    patched_ = true;
}

void CSVRecordFollower::bytesUnfollowed() {
    disarm();
}

}  // namespace tavrin::window
