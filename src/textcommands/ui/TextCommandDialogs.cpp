// Window-modal Qt dialogs of the Text menu: alerts with a fixed-width
// accessory (statistics rows, a digest) and small forms of text fields and
// pop-ups.

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"
#include "textcommands/ui/TextCommandActions.h"

namespace tavrin::textcommands::ui {

namespace {

// Takes the face from the renderer's fixed-pitch font and the size from the system's smallest
// readable font, but not below 9 points: a system size of 8 gives 9, while 11 stays 11. A font
// sized in pixels reports a point size of −1; the fixed font then keeps its own size.
QFont smallFixedFont() {
    QFont font = render::fixedPitchFont();
    const QFont general = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    if (general.pointSizeF() > 0) font.setPointSizeF(std::max(general.pointSizeF(), 9.0));
    return font;
}

// A dialog with a message, informative text, a body and the buttons (the
// first the default); `finished` gets the chosen index or −1.
QDialog* makeDialog(QWidget* parent, const std::string& message, const std::string& informative,
                    QWidget* body, const std::vector<std::string>& buttons,
                    std::function<void(int, QDialog*)> finished) {
    auto* dialog = new QDialog(parent);
    // Closing deletes the dialog together with the labels, body and buttons it parents, so nobody
    // has to free it and no pointer to it may be kept past that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Without a parent there is no window to block, so the dialog blocks the whole application
    // instead.
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setWindowTitle(render::toQString(message));
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(render::toQString(message), dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    if (!informative.empty()) {
        auto* info = new QLabel(render::toQString(informative), dialog);
        info->setWordWrap(true);
        layout->addWidget(info);
    }
    // The body arrives without a parent; adding it to the dialog's layout hands its ownership to
    // the dialog.
    if (body) layout->addWidget(body);
    auto* box = new QDialogButtonBox(dialog);
    // Shared by the button handlers and the finished handler. Escape or the window's close button
    // runs no click handler, so the value stays −1.
    auto chosen = std::make_shared<int>(-1);
    for (size_t i = 0; i < buttons.size(); ++i) {
        auto* button =
            box->addButton(render::toQString(buttons[i]),
                           i == 0 ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole);
        if (i == 0) button->setDefault(true);
        // The index must be stored before done(), which emits finished and so reads it. Accepted
        // and Rejected can't tell a second button from a third; the index can.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen, i] {
            *chosen = static_cast<int>(i);
            dialog->done(i == 0 ? QDialog::Accepted : QDialog::Rejected);
        });
    }
    layout->addWidget(box);
    QObject::connect(
        dialog, &QDialog::finished, dialog,
        [dialog, chosen, finished = std::move(finished)](int) { finished(*chosen, dialog); });
    return dialog;
}

// Builds alerts and forms on makeDialog and shows them with open(), which returns at once; the
// answer arrives later through the completion.
class QtTextCommandDialogs final : public TextCommandDialogs {
public:
    explicit QtTextCommandDialogs(QWidget* parent) : parent_(parent) {}

    void showAlert(const TextCommandAlert& alert, std::function<void(int)> completion) override {
        QWidget* body = nullptr;
        if (!alert.accessory.empty()) {
            if (alert.selectable) {
                auto* text = new QPlainTextEdit(render::toQString(alert.accessory));
                text->setReadOnly(true);
                text->setFont(smallFixedFont());
                // A digest is one long word without spaces, so a line has to be allowed to break
                // at any character. The height stops at about five lines and longer text scrolls.
                text->setWordWrapMode(QTextOption::WrapAnywhere);
                text->setMinimumWidth(340);
                text->setMaximumHeight(text->fontMetrics().lineSpacing() * 5);
                body = text;
            } else {
                auto* label = new QLabel(render::toQString(alert.accessory));
                label->setFont(smallFixedFont());
                label->setMinimumWidth(260);
                body = label;
            }
        }
        makeDialog(
            parent_, alert.message, alert.informative, body, alert.buttons,
            [completion = std::move(completion)](int chosen, QDialog*) { completion(chosen); })
            ->open();
    }

    void askForm(const TextCommandForm& form,
                 std::function<void(std::optional<std::vector<std::string>>)> completion) override {
        auto* body = new QWidget;
        auto* layout = new QFormLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        std::vector<QWidget*> inputs;
        for (const auto& field : form.fields) {
            QWidget* input = nullptr;
            if (field.choices.empty()) {
                auto* edit = new QLineEdit(render::toQString(field.value));
                edit->setPlaceholderText(render::toQString(field.placeholder));
                edit->setMinimumWidth(200);
                input = edit;
            } else {
                auto* combo = new QComboBox;
                for (const auto& choice : field.choices) combo->addItem(render::toQString(choice));
                // The initial value is an index in decimal, the same form the answer uses: "2"
                // selects the third choice. Text that is no number converts to 0, the first
                // choice.
                combo->setCurrentIndex(QString(render::toQString(field.value)).toInt());
                input = combo;
            }
            layout->addRow(render::toQString(field.label), input);
            inputs.push_back(input);
        }
        // Reads the inputs when called, not when built. The plain pointers are still valid then,
        // because the finished signal comes before the dialog is deleted.
        auto values = [inputs] {
            std::vector<std::string> out;
            for (QWidget* input : inputs) {
                if (auto* edit = qobject_cast<QLineEdit*>(input))
                    out.push_back(edit->text().toStdString());
                else if (auto* combo = qobject_cast<QComboBox*>(input))
                    out.push_back(std::to_string(combo->currentIndex()));
            }
            return out;
        };
        auto* dialog =
            makeDialog(parent_, form.message, form.informative, body, form.buttons,
                       [completion = std::move(completion), values](int chosen, QDialog*) {
                           // A confirmed form without fields gives an empty list, which stays
                           // distinct from the nullopt of the other buttons or Escape.
                           if (chosen == 0)
                               completion(values());
                           else
                               completion(std::nullopt);
                       });
        if (!inputs.empty()) inputs.front()->setFocus();
        dialog->open();
    }

private:
    // Becomes null when the window is destroyed, so a later dialog opens without a parent rather
    // than on a dangling pointer.
    QPointer<QWidget> parent_;
};

}  // namespace

std::shared_ptr<TextCommandDialogs> makeQtTextCommandDialogs(QWidget* parent) {
    return std::make_shared<QtTextCommandDialogs>(parent);
}

}  // namespace tavrin::textcommands::ui
