/*
 * Asks the user the questions of journal recovery in modal message boxes and turns the clicked
 * button into an answer. The recovery classes supply the texts, makeAlert builds the box, and
 * runAlert returns the button's index in the alert's list, or -1. The dialog methods compare that
 * index with a fixed number, so they depend on the button order of each text. Two replaceable
 * responders can answer instead of the user, and must be set before the question they are to
 * answer.
 */
#include "persistence/ui/LaunchAlerts.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>

#include "platform/Paths.h"

namespace tavrin::persistence::ui {

namespace {

// Created on first use, and returned by reference so that the setter can replace it. While it is
// empty, the real box is shown.
std::function<int(QMessageBox&)>& alertResponder() {
    static std::function<int(QMessageBox&)> responder;
    return responder;
}
std::function<std::optional<fs::path>(const QString&)>& locateResponder() {
    static std::function<std::optional<fs::path>(const QString&)> responder;
    return responder;
}

}  // namespace

void setAlertResponder(std::function<int(QMessageBox&)> responder) {
    alertResponder() = std::move(responder);
}

void setLocateResponder(std::function<std::optional<fs::path>(const QString&)> responder) {
    locateResponder() = std::move(responder);
}

std::unique_ptr<QMessageBox> makeAlert(const AlertText& alert, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setIcon(alert.style == AlertText::Style::critical ? QMessageBox::Critical
                                                           : QMessageBox::Warning);
    box->setText(QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informative));
    box->setWindowModality(Qt::ApplicationModal);
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* button =
            box->addButton(QString::fromStdString(alert.buttons[i]), QMessageBox::ActionRole);
        // The index travels with the button because Qt may arrange buttons differently from the
        // order they were added in.
        button->setProperty("tavrinButtonIndex", static_cast<int>(i));
        // The first button answers the Return key, so its place in the alert's list decides what a
        // hasty keypress does.
        if (i == 0) box->setDefaultButton(button);
    }
    return box;
}

int runAlert(const AlertText& alert, QWidget* parent) {
    auto box = makeAlert(alert, parent);
    // The responder receives the finished box, which is never shown, and its number is passed on
    // unchecked as the button index.
    if (alertResponder()) return alertResponder()(*box);
    box->exec();
    QAbstractButton* clicked = box->clickedButton();
    // No button was clicked; -1 matches no index, so the yes/no questions below take it as a no.
    if (!clicked) return -1;
    return clicked->property("tavrinButtonIndex").toInt();
}

QString formatJournalDate(int64_t secondsSince1970) {
    QDateTime when = QDateTime::fromSecsSinceEpoch(secondsSince1970);
    return QLocale().toString(when, QLocale::ShortFormat);
}

// Only the second button confirms. The default button, index 0, and a closed box both leave the
// file as it is.
bool RollbackDialogs::confirmRestoreOverExternalChange(const fs::path& target) {
    return runAlert(PatchJournalRecovery::changedSinceAlert(
               platform::displayPath(target.filename()))) == 1;
}

// Here the first button confirms, the reverse of the question above, so the default answer is to
// restore.
bool RollbackDialogs::confirmRestorePartialSave(const fs::path& target, size_t regionCount) {
    return runAlert(PatchJournalRecovery::partlyWrittenAlert(
               platform::displayPath(target.filename()), regionCount)) == 0;
}

void RollbackDialogs::reportRestoreFailed(const fs::path& target) {
    runAlert(PatchJournalRecovery::rollbackFailedAlert(platform::displayPath(target.filename())));
}

bool RestoreDialogs::confirmRestore(const RecoveryJournal::ParsedJournal& journal,
                                    bool targetChanged) {
    // targetChanged picks both the wording and the index compared below, so the two must stay in
    // step. For a changed target the default button gives 0, which is a no.
    auto alert = AutoSaveRecovery::restorePrompt(
        journal, targetChanged, formatJournalDate(journal.writtenAt).toStdString());
    // Unchanged: "Restore" is first; changed: "Restore Anyway" is second.
    return runAlert(alert) == (targetChanged ? 1 : 0);
}

// Discarding takes an explicit click on the second button; a closed box or a cancelled file picker
// keeps the journal.
AutoSaveRecovery::MissingTargetChoice RestoreDialogs::promptForMissingTarget(
    const RecoveryJournal::ParsedJournal& journal) {
    using Choice = AutoSaveRecovery::MissingTargetChoice;
    switch (runAlert(AutoSaveRecovery::missingTargetPrompt(journal))) {
        case 0: {
            QString message = QString::fromStdString(AutoSaveRecovery::locatePanelMessage(journal));
            std::optional<fs::path> chosen;
            if (locateResponder()) {
                chosen = locateResponder()(message);
            } else {
                QString picked = QFileDialog::getOpenFileName(nullptr, message);
                // Qt returns an empty string when the picker is cancelled; a responder says the
                // same with nullopt.
                if (!picked.isEmpty()) chosen = fs::path(picked.toStdString());
            }
            if (chosen) return {Choice::Kind::locate, *chosen};
            return {Choice::Kind::keep, {}};
        }
        case 1:
            return {Choice::Kind::discard, {}};
        default:
            return {Choice::Kind::keep, {}};
    }
}

void AlertDialogs::showAlert(const AlertText& alert) {
    runAlert(alert);
}

}  // namespace tavrin::persistence::ui
