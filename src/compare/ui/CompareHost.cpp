/*
 * Holds the host and the presenter that the compare windows share, each in a function-local static
 * that a setter replaces, and implements the presenter on Qt's dialogs. Both dialogs open without
 * blocking the caller, so the answer to a save panel arrives later through its callback. Replacing
 * a slot gives up its share of the old object, so a pointer or reference fetched earlier may then
 * dangle.
 */
#include "compare/ui/CompareHost.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace tavrin::compare::ui {

namespace {

std::shared_ptr<CompareHost>& hostSlot() {
    static std::shared_ptr<CompareHost> host;
    return host;
}

std::shared_ptr<ComparePresenter>& presenterSlot() {
    static std::shared_ptr<ComparePresenter> presenter;
    return presenter;
}

}  // namespace

void setCompareHost(std::shared_ptr<CompareHost> host) {
    hostSlot() = std::move(host);
}

CompareHost* compareHost() {
    return hostSlot().get();
}

void setComparePresenter(std::shared_ptr<ComparePresenter> presenter) {
    presenterSlot() = std::move(presenter);
}

ComparePresenter& comparePresenter() {
    auto& slot = presenterSlot();
    // Setting a null presenter brings Qt's dialogs back at the next call, so the reference
    // returned here always has an object behind it.
    if (!slot) slot = std::make_shared<QtComparePresenter>();
    return *slot;
}

void QtComparePresenter::warn(QWidget* parent, const QString& message, const QString& informative) {
    auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationDisplayName(),
                                message, QMessageBox::Ok, parent);
    box->setInformativeText(informative);
    box->setWindowModality(Qt::ApplicationModal);
    // open() returns at once, so the box has to delete itself when it closes.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void QtComparePresenter::chooseSaveFile(QWidget* window, const QString& name,
                                        std::function<void(std::optional<fs::path>)> done) {
    auto* dialog = new QFileDialog(window);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(name);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, done = std::move(done)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         // The signal comes after a cancel too, so the callback hears of either
                         // outcome.
                         if (result != QDialog::Accepted || files.isEmpty()) {
                             done(std::nullopt);
                             return;
                         }
                         done(fs::path(files.front().toStdString()));
                     });
    dialog->open();
}

void QtComparePresenter::beep() {
    QApplication::beep();
}

}  // namespace tavrin::compare::ui
