/*
 * Builds the log commands' dialogs from Qt widgets and hands each answer to a callback instead of
 * returning it. A run method gets a common frame, adds its controls, then the button box, connects
 * the signals and calls open(), which returns at once while the dialog stays up. Closing the
 * dialog emits finished, and that handler reads the controls and calls the completion. The dialog
 * deletes itself through the event loop afterwards, so the controls are still alive when they are
 * read. One process-wide slot holds the presenter, which is created on first request and can be
 * replaced.
 */
#include "lognav/ui/LogNavDialogs.h"
#include "render/ui/QtConversions.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin::lognav::ui {

namespace {

// A window-modal dialog with a bold message, an informative text and the
// caller's controls; deleted when it closes.
struct DialogFrame {
    // Plain pointers, because Qt's parent links own the widgets: the frame goes out of scope when
    // a run method returns, while the dialog lives on until it closes.
    QDialog* dialog = nullptr;
    QVBoxLayout* layout = nullptr;
    // Kept so that a caller can still size the text once its own controls are known, as the
    // timestamp dialog does.
    QLabel* informative = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

DialogFrame makeFrame(QWidget* window, const std::string& message, const std::string& informative) {
    DialogFrame frame;
    frame.dialog = new QDialog(window);
    frame.dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window modality blocks the parent window, so without a parent it would block nothing; a null
    // window gets application modality instead.
    frame.dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    frame.dialog->setWindowTitle(render::toQString(message));
    frame.layout = new QVBoxLayout(frame.dialog);
    auto* title = new QLabel(render::toQString(message), frame.dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    frame.layout->addWidget(title);
    frame.informative = new QLabel(render::toQString(informative), frame.dialog);
    frame.informative->setWordWrap(true);
    frame.layout->addWidget(frame.informative);
    // Created here but not yet in the layout: the caller adds it after its own controls, which
    // puts the buttons at the bottom.
    frame.buttons = new QDialogButtonBox(frame.dialog);
    return frame;
}

// Appends to the layout, so the order of calls is the order on screen. The dialog owns the field.
QLineEdit* addField(DialogFrame& frame, const std::string& text, const std::string& placeholder,
                    int width) {
    auto* field = new QLineEdit(render::toQString(text), frame.dialog);
    field->setPlaceholderText(render::toQString(placeholder));
    field->setMinimumWidth(width);
    frame.layout->addWidget(field);
    return field;
}

QComboBox* addPopup(DialogFrame& frame, const std::vector<std::string>& items, int selected) {
    auto* popup = new QComboBox(frame.dialog);
    for (const auto& item : items) popup->addItem(render::toQString(item));
    // Brings an out-of-range selection to the nearest entry: with three items, 7 becomes 2 and -1
    // becomes 0. The inner max keeps the upper bound at 0 for an empty list, since clamp needs its
    // low bound not to exceed its high one.
    popup->setCurrentIndex(std::clamp(selected, 0, std::max(0, popup->count() - 1)));
    frame.layout->addWidget(popup);
    return popup;
}

// The role decides which signal of the button box a click raises and where the platform's style
// places the button.
QPushButton* addButton(DialogFrame& frame, const char* title, QDialogButtonBox::ButtonRole role) {
    return frame.buttons->addButton(QString::fromUtf8(title), role);
}

// Has no fields: what a run needs lives in its dialog and in the lambdas connected to it, so one
// presenter can serve several windows at once.
class QtLogNavDialogs final : public LogNavDialogs {
public:
    void runGoTo(QWidget* window, const GoToDialogRequest& request,
                 std::function<void(std::optional<std::string>)> completion) override {
        auto frame = makeFrame(window, request.title, request.informative);
        auto* field = addField(frame, "", request.placeholder, 200);
        auto* go = addButton(frame, "Go", QDialogButtonBox::AcceptRole);
        addButton(frame, "Cancel", QDialogButtonBox::RejectRole);
        // Return in the field then triggers Go.
        go->setDefault(true);
        frame.layout->addWidget(frame.buttons);
        QObject::connect(frame.buttons, &QDialogButtonBox::accepted, frame.dialog,
                         &QDialog::accept);
        QObject::connect(frame.buttons, &QDialogButtonBox::rejected, frame.dialog,
                         &QDialog::reject);
        // Listening to finished rather than to the buttons also covers Escape and the window's
        // close control, which end as a rejection. An accepted empty field gives an empty string,
        // which differs from the none of a cancel.
        QObject::connect(frame.dialog, &QDialog::finished, frame.dialog,
                         [field, completion = std::move(completion)](int result) {
                             if (result == QDialog::Accepted)
                                 completion(field->text().toStdString());
                             else
                                 completion(std::nullopt);
                         });
        field->setFocus();
        frame.dialog->open();
    }

    void runTimestampFormat(
        QWidget* window, const TimestampFormatRequest& request,
        std::function<void(std::optional<TimestampFormatAnswer>)> completion) override {
        auto frame = makeFrame(window, "Log Timestamp Format", request.informative);
        // The accessory: the format menu, the zone menu and the syslog year
        // field, one under the other across its whole width, as wide as the
        // longest entry and the placeholder need.
        auto* accessory = new QWidget(frame.dialog);
        accessory->setObjectName(QStringLiteral("timestampFormatAccessory"));
        auto* column = new QVBoxLayout(accessory);
        column->setContentsMargins(0, 4, 0, 6);
        column->setSpacing(0);
        // Like addPopup, but the box belongs to the accessory and is left out of any layout,
        // because the column below places the controls with its own spacing.
        const auto popup = [accessory](const std::vector<std::string>& items, int selected) {
            auto* box = new QComboBox(accessory);
            for (const auto& item : items) box->addItem(render::toQString(item));
            box->setCurrentIndex(std::clamp(selected, 0, std::max(0, box->count() - 1)));
            // Makes the size hint follow the longest entry, which in turn feeds the accessory's
            // width.
            box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            return box;
        };
        auto* formats = popup(request.formatItems, request.selectedFormat);
        formats->setAccessibleName(QStringLiteral("Timestamp format"));
        auto* zones = popup(request.zoneItems, request.selectedZone);
        zones->setAccessibleName(QStringLiteral("Time zone"));
        auto* year = new QLineEdit(render::toQString(request.yearText), accessory);
        year->setPlaceholderText(QString::fromUtf8(kSyslogYearPlaceholder));
        year->setAccessibleName(QStringLiteral("Syslog year"));
        year->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The field's own hint is room for 17 x's: room for the whole
        // placeholder instead, with the same frame and margins.
        const QFontMetrics metrics = year->fontMetrics();
        // Taking the 17 characters off the hint leaves the frame and margins. With an x of 7
        // pixels and a hint of 133, that is 133 - 119 = 14, so a placeholder 240 pixels wide gives
        // a minimum of 254.
        const int chrome =
            year->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
        year->setMinimumWidth(metrics.horizontalAdvance(year->placeholderText()) + chrome);
        column->addWidget(formats);
        column->addSpacing(6);
        column->addWidget(zones);
        column->addSpacing(8);
        column->addWidget(year);
        frame.layout->addWidget(accessory);
        // Never smaller than the contents. The informative text wraps within
        // the controls' width, at least their narrowest: it gets the height
        // it needs there, which a window sized from its layout alone would
        // not give it.
        frame.layout->setSizeConstraint(QLayout::SetMinimumSize);
        // Has to come after the accessory is filled, since its width derives from the controls
        // inside. A wider dialog wraps the text into no more lines than this, so the height still
        // suffices.
        frame.informative->setMinimumHeight(
            frame.informative->heightForWidth(accessory->minimumSizeHint().width()));

        auto* apply = addButton(frame, "Apply", QDialogButtonBox::AcceptRole);
        addButton(frame, "Cancel", QDialogButtonBox::RejectRole);
        apply->setDefault(true);
        frame.layout->addWidget(frame.buttons);
        QObject::connect(frame.buttons, &QDialogButtonBox::accepted, frame.dialog,
                         &QDialog::accept);
        QObject::connect(frame.buttons, &QDialogButtonBox::rejected, frame.dialog,
                         &QDialog::reject);
        QObject::connect(
            frame.dialog, &QDialog::finished, frame.dialog,
            [=, completion = std::move(completion)](int result) {
                if (result != QDialog::Accepted) return completion(std::nullopt);
                // The indexes are positions in the request's format and zone lists. The year is
                // passed on as typed, so checking it is up to the receiver.
                completion(TimestampFormatAnswer{formats->currentIndex(), zones->currentIndex(),
                                                 year->text().toStdString()});
            });
        formats->setFocus();
        frame.dialog->open();
    }

    void runIncidentWindow(
        QWidget* window, const IncidentWindowRequest& request,
        std::function<void(std::optional<IncidentWindowAnswer>)> completion) override {
        auto frame = makeFrame(window, "Extract Incident Window", request.informative);
        // Without seconds the choice falls back to lines, even if the request asks for unit 1;
        // otherwise the entry disabled below would start out selected.
        auto* unit = addPopup(frame,
                              {"Lines before and after each event",
                               "Seconds before and after each event (by timestamp)"},
                              request.secondsEnabled ? request.unit : 0);
        // A combo box has no call to disable a single entry, so this goes through its default
        // standard item model. Item 1 is the seconds entry, matching unit 1 in the request and the
        // answer.
        if (auto* model = qobject_cast<QStandardItemModel*>(unit->model()))
            if (auto* seconds = model->item(1)) seconds->setEnabled(request.secondsEnabled);
        auto* row = new QHBoxLayout;
        auto* before = new QLineEdit(render::toQString(request.before), frame.dialog);
        before->setPlaceholderText(QStringLiteral("Before"));
        auto* after = new QLineEdit(render::toQString(request.after), frame.dialog);
        after->setPlaceholderText(QStringLiteral("After"));
        row->addWidget(before);
        row->addSpacing(20);
        row->addWidget(after);
        // The row is created without a parent; adding it here hands it to the dialog's layout.
        frame.layout->addLayout(row);
        auto* extract = addButton(frame, "Extract", QDialogButtonBox::AcceptRole);
        addButton(frame, "Cancel", QDialogButtonBox::RejectRole);
        extract->setDefault(true);
        frame.layout->addWidget(frame.buttons);
        QObject::connect(frame.buttons, &QDialogButtonBox::accepted, frame.dialog,
                         &QDialog::accept);
        QObject::connect(frame.buttons, &QDialogButtonBox::rejected, frame.dialog,
                         &QDialog::reject);
        QObject::connect(
            frame.dialog, &QDialog::finished, frame.dialog,
            [=, completion = std::move(completion)](int result) {
                if (result != QDialog::Accepted) return completion(std::nullopt);
                // Both amounts are returned as raw text, and the unit index tells whether they
                // mean lines or seconds.
                completion(IncidentWindowAnswer{unit->currentIndex(), before->text().toStdString(),
                                                after->text().toStdString()});
            });
        before->setFocus();
        frame.dialog->open();
    }

    // Three outcomes do not fit accept and reject, so the clicked button is recorded first and the
    // finished handler reports it. The completion gets an answer even on cancel.
    void runBookmarkNote(QWidget* window, const BookmarkNoteRequest& request,
                         std::function<void(BookmarkNoteAnswer)> completion) override {
        auto frame = makeFrame(window, request.message, request.informative);
        auto* field = addField(frame, request.text, kNotePlaceholder, 360);
        auto* save = addButton(frame, "Save", QDialogButtonBox::AcceptRole);
        addButton(frame, "Cancel", QDialogButtonBox::RejectRole);
        QPushButton* remove = nullptr;
        if (request.offerRemove)
            remove = addButton(frame, "Remove Note", QDialogButtonBox::DestructiveRole);
        save->setDefault(true);
        frame.layout->addWidget(frame.buttons);
        // Shared by the two lambdas below, which run after this method has returned. It starts as
        // cancel, so closing the dialog without a button, as with Escape, reports a cancel.
        auto answer =
            std::make_shared<BookmarkNoteAnswer::Button>(BookmarkNoteAnswer::Button::cancel);
        // Uses clicked because a button with the destructive role raises neither accepted nor
        // rejected. The Cancel button matches no branch and leaves the answer at its initial
        // value.
        QObject::connect(frame.buttons, &QDialogButtonBox::clicked, frame.dialog,
                         [=, dialog = frame.dialog](QAbstractButton* button) {
                             if (button == save)
                                 *answer = BookmarkNoteAnswer::Button::save;
                             else if (remove && button == remove)
                                 *answer = BookmarkNoteAnswer::Button::removeNote;
                             // The click handler has to close the dialog itself, as accepted and
                             // rejected are not connected here. The answer is set before done(),
                             // which emits finished.
                             dialog->done(*answer == BookmarkNoteAnswer::Button::cancel
                                              ? QDialog::Rejected
                                              : QDialog::Accepted);
                         });
        QObject::connect(frame.dialog, &QDialog::finished, frame.dialog,
                         [=, completion = std::move(completion)](int) {
                             // The result code is ignored in favour of the recorded button. The
                             // text is filled in for all three buttons, so the receiver must look
                             // at the button before using it.
                             completion(BookmarkNoteAnswer{*answer, field->text().toStdString()});
                         });
        field->setFocus();
        frame.dialog->open();
    }
};

// A function-local static is built on first use, which avoids depending on the initialization
// order of globals. Returning a reference lets the getter and the setter work on the same pointer.
std::shared_ptr<LogNavDialogs>& sharedSlot() {
    static std::shared_ptr<LogNavDialogs> slot;
    return slot;
}

}  // namespace

// Creates the Qt presenter if the slot is empty, so the result is not null. After
// setShared(nullptr) the next call makes a new one.
std::shared_ptr<LogNavDialogs> LogNavDialogs::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = makeQtLogNavDialogs();
    return slot;
}

// Affects later calls of shared(); whoever already holds the previous presenter keeps it alive and
// goes on using it.
void LogNavDialogs::setShared(std::shared_ptr<LogNavDialogs> dialogs) {
    sharedSlot() = std::move(dialogs);
}

// Returns a new instance per call and leaves the shared slot untouched.
std::shared_ptr<LogNavDialogs> makeQtLogNavDialogs() {
    return std::make_shared<QtLogNavDialogs>();
}

}  // namespace tavrin::lognav::ui
