/*
 * Presents alerts, field alerts and save panels as Qt dialogs that open without blocking and
 * answer later through a completion. Each dialog is created on the heap, deletes itself when
 * closed, and is window-modal over the given window, or application-modal when that is null. The
 * finished signal is the one place where an answer is read, so a click, Escape and the title bar's
 * close button end on the same path. A single shared presenter is made on first use and can be
 * replaced.
 */
#include "window/WindowDialogs.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin::window {

namespace {

// A question shows the question icon. The critical style marks a request
// that needs care, not a failure: it warns (the error icon would say that
// something went wrong).
QMessageBox::Icon alertIcon(const AlertRequest& request) {
    // The order decides: informational wins over the other two flags. A question that is also
    // critical falls through to the warning icon, and so does a request with no flag set.
    if (request.informational) return QMessageBox::Information;
    if (request.question && !request.critical) return QMessageBox::Question;
    return QMessageBox::Warning;
}

class QtWindowDialogs final : public WindowDialogs {
public:
    void runAlert(QWidget* window, const AlertRequest& request,
                  std::function<void(int)> completion) override {
        auto* alert =
            new QMessageBox(alertIcon(request), QStringLiteral("Tavrin"),
                            QString::fromStdString(request.message), QMessageBox::NoButton, window);
        alert->setInformativeText(QString::fromStdString(request.informative));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        std::vector<QAbstractButton*> buttons;
        for (size_t i = 0; i < request.buttons.size(); ++i) {
            // Position comes before text: the first button accepts whatever it is called. {"Save",
            // "Cancel", "Don't Save"} gives accept, reject and destructive. The match on "Cancel"
            // is exact, and its reject role lets Escape stand for that button.
            const auto role = i == 0                           ? QMessageBox::AcceptRole
                              : request.buttons[i] == "Cancel" ? QMessageBox::RejectRole
                                                               : QMessageBox::DestructiveRole;
            QPushButton* button =
                alert->addButton(QString::fromStdString(request.buttons[i]), role);
            // The shortcut list may be shorter than the button list; buttons past its end, or with
            // an empty entry, get no shortcut.
            if (i < request.shortcuts.size() && !request.shortcuts[i].empty()) {
                button->setShortcut(QKeySequence(QString::fromStdString(request.shortcuts[i])));
            }
            if (std::ranges::find(request.disabledButtons, i) != request.disabledButtons.end()) {
                button->setEnabled(false);
            }
            if (i == 0) alert->setDefaultButton(button);
            // Qt may lay the buttons out in another order for the platform, so this list keeps the
            // request's order, which the answer's index refers to.
            buttons.push_back(button);
        }
        alert->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        // The result code is ignored, because it does not give the index of a custom button. The
        // clicked button is looked up in the list instead, and -1 remains when none matches.
        QObject::connect(alert, &QMessageBox::finished, alert,
                         [alert, buttons, completion = std::move(completion)](int) {
                             int index = -1;
                             for (size_t i = 0; i < buttons.size(); ++i) {
                                 if (alert->clickedButton() == buttons[i]) {
                                     index = static_cast<int>(i);
                                 }
                             }
                             if (completion) completion(index);
                         });
        // Returns at once, while the alert is still on screen. What depends on the answer belongs
        // in the completion, and what that captures must still be valid later.
        alert->open();
    }

    void runSavePanel(QWidget* window, const SavePanelRequest& request,
                      std::function<void(std::optional<fs::path>)> completion) override {
        auto* panel = new QFileDialog(window);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->setAcceptMode(QFileDialog::AcceptSave);
        // Allows a name that does not exist yet, which a save normally needs.
        panel->setFileMode(QFileDialog::AnyFile);
        panel->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        // The panel has no message line: a message goes into its title.
        panel->setWindowTitle(request.message.empty()
                                  ? QStringLiteral("Save As")
                                  : QString::fromStdString("Save As \u2014 " + request.message));
        // An empty directory leaves the panel at its own starting place.
        if (!request.directory.empty()) {
            panel->setDirectory(QString::fromStdString(request.directory.string()));
        }
        // Comes after the directory is set, so that the bare name is placed in that directory.
        panel->selectFile(QString::fromStdString(request.suggestedName));
        QObject::connect(panel, &QFileDialog::finished, panel,
                         [panel, completion = std::move(completion)](int result) {
                             std::optional<fs::path> chosen;
                             const auto files = panel->selectedFiles();
                             // The result is checked as well as the list, since a cancelled panel
                             // can still hold the suggested name as its selection. Cancelling
                             // gives no path.
                             if (result == QDialog::Accepted && !files.isEmpty()) {
                                 chosen = fs::path(files.front().toStdString());
                             }
                             if (completion) completion(chosen);
                         });
        panel->open();
    }
};

std::shared_ptr<WindowDialogs>& sharedDialogs() {
    // Starts out null and is shared by the getter and the setter below, so a replacement set
    // before first use keeps the Qt presenter from being made.
    static std::shared_ptr<WindowDialogs> dialogs;
    return dialogs;
}

}  // namespace

// Builds the dialog by hand, as QMessageBox has no text field. The icon flags, shortcuts and
// disabled buttons of the request are not read here.
void WindowDialogs::runFieldAlert(QWidget* window, const AlertRequest& request,
                                  std::function<void(AlertFieldAnswer)> completion) {
    auto* dialog = new QDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Tavrin"));
    auto* column = new QVBoxLayout(dialog);
    auto* message = new QLabel(QString::fromStdString(request.message), dialog);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    column->addWidget(message);
    if (!request.informative.empty()) {
        auto* informative = new QLabel(QString::fromStdString(request.informative), dialog);
        informative->setWordWrap(true);
        column->addWidget(informative);
    }
    auto* field = new QLineEdit(dialog);
    field->setPlaceholderText(QString::fromStdString(request.fieldPlaceholder));
    field->setFixedWidth(request.fieldWidth);
    field->setText(QString::fromStdString(request.fieldValue));
    // Selects the text just set, so that typing replaces it.
    field->selectAll();
    column->addWidget(field);
    std::vector<QCheckBox*> boxes;
    for (const auto& title : request.checkBoxes) {
        auto* box = new QCheckBox(QString::fromStdString(title), dialog);
        column->addWidget(box);
        boxes.push_back(box);
    }
    auto* buttonBox = new QDialogButtonBox(dialog);
    std::vector<QPushButton*> buttons;
    for (size_t i = 0; i < request.buttons.size(); ++i) {
        // Unlike in runAlert, the button's text plays no part: the first accepts and the others
        // reject.
        const auto role = i == 0 ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole;
        QPushButton* button =
            buttonBox->addButton(QString::fromStdString(request.buttons[i]), role);
        if (i == 0) button->setDefault(true);
        buttons.push_back(button);
    }
    column->addWidget(buttonBox);
    // Shared between two handlers: the click handler writes the index and the finished handler
    // reads it. It stays -1 when the dialog closes without a button.
    auto clicked = std::make_shared<int>(-1);
    QObject::connect(buttonBox, &QDialogButtonBox::clicked, dialog,
                     [dialog, buttons, clicked](QAbstractButton* button) {
                         for (size_t i = 0; i < buttons.size(); ++i) {
                             if (button == buttons[i]) *clicked = static_cast<int>(i);
                         }
                         // The index has to be stored before this point, because accept and reject
                         // emit finished before they return.
                         if (*clicked == 0)
                             dialog->accept();
                         else
                             dialog->reject();
                     });
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [field, boxes, clicked, completion = std::move(completion)](int) {
                         // The text and the boxes are filled in for a cancelled dialog too, so the
                         // receiver must look at the button before using them. The checks follow
                         // the order of the request's titles.
                         AlertFieldAnswer answer;
                         answer.button = *clicked;
                         answer.text = field->text().toStdString();
                         for (auto* box : boxes) answer.checks.push_back(box->isChecked());
                         if (completion) completion(std::move(answer));
                     });
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    field->setFocus();
    dialog->open();
}

std::shared_ptr<WindowDialogs> makeQtWindowDialogs() {
    return std::make_shared<QtWindowDialogs>();
}

std::shared_ptr<WindowDialogs> WindowDialogs::shared() {
    auto& dialogs = sharedDialogs();
    // Also runs after setShared was given null: the next caller then gets a new Qt presenter.
    if (!dialogs) dialogs = makeQtWindowDialogs();
    return dialogs;
}

void WindowDialogs::setShared(std::shared_ptr<WindowDialogs> dialogs) {
    // Replaces the pointer for later callers; whoever already holds the former presenter goes on
    // using it.
    sharedDialogs() = std::move(dialogs);
}

}  // namespace tavrin::window
