#pragma once
// The crash-recovery steps of the launch, in their order: leftover
// temporary recovery-journal files go, interrupted in-place saves are offered
// for rollback, then unsaved edits are offered for restore. The questions go
// through the prompts (modal alerts in the application, scripts in tests).
// A timed quit may end the launch while a question is up: `ended` then
// answers true, the question's answer does not count, the journals not yet
// decided stay for the next launch, and nothing more is asked.

#include <functional>
#include <vector>

#include "persistence/AutoSaveRecovery.h"
#include "persistence/PatchJournalRecovery.h"

namespace tavrin::app {

// Returns the restores the user accepted, in the order they were offered.
std::vector<persistence::AutoSaveRecovery::RestoreRequest> runLaunchRecovery(
    persistence::PatchJournalRecovery::Prompts& rollback,
    persistence::AutoSaveRecovery::OfferPrompts& restore, const std::function<bool()>& ended = {});

}  // namespace tavrin::app
