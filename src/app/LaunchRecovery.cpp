#include "app/LaunchRecovery.h"

#include "persistence/RecoveryJournal.h"

namespace tavrin::app {

std::vector<persistence::AutoSaveRecovery::RestoreRequest> runLaunchRecovery(
    persistence::PatchJournalRecovery::Prompts& rollback,
    persistence::AutoSaveRecovery::OfferPrompts& restore, const std::function<bool()>& ended) {
    persistence::RecoveryJournal::removeStale();
    // A rolled-back file is settled before any edits are offered for it.
    persistence::PatchJournalRecovery::scanAtLaunch(rollback, ended);
    if (ended && ended()) return {};
    return persistence::AutoSaveRecovery::offerRestore(restore, ended);
}

}  // namespace tavrin::app
