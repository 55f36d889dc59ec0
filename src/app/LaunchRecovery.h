#pragma once
// The crash-recovery steps of the launch, in their order: leftover
// temporary recovery-journal files go, interrupted in-place saves are offered
// for rollback, then unsaved edits are offered for restore. The questions go
// through the prompts (modal alerts in the application, scripts in tests).

#include <vector>

#include "persistence/AutoSaveRecovery.h"
#include "persistence/PatchJournalRecovery.h"

namespace tavrin::app {

// Returns the restores the user accepted, in the order they were offered.
std::vector<persistence::AutoSaveRecovery::RestoreRequest> runLaunchRecovery(
    persistence::PatchJournalRecovery::Prompts& rollback,
    persistence::AutoSaveRecovery::OfferPrompts& restore);

}  // namespace tavrin::app
