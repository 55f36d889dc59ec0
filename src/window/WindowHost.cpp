// The host of a window on its own.

#include "window/WindowHost.h"

#include <QDialog>
#include <QPageLayout>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>

#include "compare/ui/DiffWindowController.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/PageSetupDialog.h"
#include "window/PrintJob.h"
#include "window/StatusBarView.h"

namespace tavrin::window {

namespace {

// The compare window's messages on the status bar of the window that asked.
class StatusBarCompareStatus final : public QObject, public compare::ui::HostStatus {
public:
    StatusBarCompareStatus(StatusBarView* statusBar, QObject* parent)
        : QObject(parent), statusBar_(statusBar) {}
    void showMessage(const QString& text, bool persistent, double durationSeconds) override {
        if (statusBar_) statusBar_->showMessage(text.toStdString(), persistent, durationSeconds);
    }
    void clearMessage() override {
        if (statusBar_) statusBar_->clearMessage();
    }

private:
    QPointer<StatusBarView> statusBar_;
};

// Opens a print or page setup dialog as a sheet of `window` (application-
// modal without one); `completion` gets whether it was accepted.
void openAsSheet(QDialog* dialog, QWidget* window, std::function<void(bool)> completion) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [completion = std::move(completion)](int result) {
                         completion(result == QDialog::Accepted);
                     });
    dialog->open();
}

}  // namespace

void DefaultWindowHost::documentSavedAs(EditorWindowController&) {}

void DefaultWindowHost::openExport(const fs::path&, const std::string&,
                                   const document::LargeFileOpenMode&) {}

compare::ui::HostStatus* statusBarCompareStatus(EditorWindowController& window) {
    return new StatusBarCompareStatus(window.statusBar(), &window);
}

void DefaultWindowHost::openSkippedRange(const fs::path&, uint64_t, uint64_t,
                                         storage::DetectedEncoding) {}

void DefaultWindowHost::compareWithDisk(EditorWindowController& window) {
    compare::ui::DiffWindowController::present(
        window.tavrinDocument(), window.tavrinDocument()->url(), statusBarCompareStatus(window));
}

void DefaultWindowHost::findInOpenDocuments(const std::string&, bool, bool) {}

void DefaultWindowHost::completeWord(std::shared_ptr<tools::ui::CompletionTarget>) {}

std::optional<ResolvedFileRule> DefaultWindowHost::fileRule(const fs::path&) {
    return std::nullopt;
}

bool DefaultWindowHost::toolbarCommand(EditorWindowController&, const std::string&, bool) {
    return false;
}

void DefaultWindowHost::presentPrintPanel(QWidget* window, QPrinter& printer, const std::string&,
                                          std::function<void(bool)> completion) {
    openAsSheet(new QPrintDialog(&printer, window), window, std::move(completion));
}

std::unique_ptr<PrintProgressPanel> DefaultWindowHost::presentPrintProgress(
    QWidget* window, const std::string& title, std::function<void()> cancel) {
    return makePrintProgressPanel(window, title, std::move(cancel));
}

void DefaultWindowHost::presentPageSetup(
    QWidget* window, const QPageLayout& layout,
    std::function<void(std::optional<QPageLayout>)> completion) {
    auto* dialog = new PageSetupDialog(layout, window);
    QPointer<PageSetupDialog> weakDialog = dialog;
    openAsSheet(dialog, window, [weakDialog, completion = std::move(completion)](bool accepted) {
        if (accepted && weakDialog)
            completion(weakDialog->pageLayout());
        else
            completion(std::nullopt);
    });
}

}  // namespace tavrin::window
