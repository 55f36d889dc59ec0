#pragma once
// The launch-time questions of the saving subsystem as modal Qt alerts: the
// rollback of interrupted in-place saves and the restore of unsaved edits.
// Wording and decisions come from the engine; this layer only shows them.

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "persistence/AutoSaveRecovery.h"
#include "persistence/PatchJournalRecovery.h"

class QMessageBox;
class QWidget;

namespace tavrin::persistence::ui {

namespace fs = std::filesystem;
using PatchJournalRecovery::AlertText;

// An alert built from its text: warning or critical icon, the buttons in the
// given order with the first as default.
std::unique_ptr<QMessageBox> makeAlert(const AlertText& text, QWidget* parent = nullptr);

// Runs the alert modally; returns the index of the chosen button (-1 when
// the alert was closed some other way).
int runAlert(const AlertText& text, QWidget* parent = nullptr);

// Tests: answers every alert instead of running it (the alert is fully
// built); returns the index of the button to press. Empty restores exec().
void setAlertResponder(std::function<int(QMessageBox&)> responder);
// Tests: answers the locate panel; empty restores the file dialog.
void setLocateResponder(std::function<std::optional<fs::path>(const QString& message)> responder);

// The journal's time as the user's locale writes it (short date and time).
QString formatJournalDate(int64_t secondsSince1970);

class RollbackDialogs final : public PatchJournalRecovery::Prompts {
public:
    bool confirmRestoreOverExternalChange(const fs::path& target) override;
    bool confirmRestorePartialSave(const fs::path& target, size_t regionCount) override;
    void reportRestoreFailed(const fs::path& target) override;
};

class RestoreDialogs final : public AutoSaveRecovery::OfferPrompts {
public:
    bool confirmRestore(const RecoveryJournal::ParsedJournal& journal, bool targetChanged) override;
    AutoSaveRecovery::MissingTargetChoice promptForMissingTarget(
        const RecoveryJournal::ParsedJournal& journal) override;
};

class AlertDialogs final : public AutoSaveRecovery::AlertSink {
public:
    void showAlert(const AlertText& alert) override;
};

}  // namespace tavrin::persistence::ui
