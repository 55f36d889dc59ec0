#include "app/LaunchRecovery.h"

#include "persistence/RecoveryJournal.h"

namespace tavrin::app {

std::vector<persistence::AutoSaveRecovery::RestoreRequest> runLaunchRecovery(
    persistence::PatchJournalRecovery::Prompts& rollback,
    persistence::AutoSaveRecovery::OfferPrompts& restore) {
    persistence::RecoveryJournal::removeStale();
    // A rolled-back file is settled before any edits are offered for it.
    persistence::PatchJournalRecovery::scanAtLaunch(rollback);
    return persistence::AutoSaveRecovery::offerRestore(restore);
}

}  // namespace tavrin::app
