// The cell editor panel (see CSVCellEditorPanel.h).

#include "csvui/CSVCellEditorPanel.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "csv/CSVField.h"
#include "csvui/CSVPanelSupport.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::csvui {

// Edits one cell as decoded text or as raw bytes and reports a changed text through the hooks.
// open() builds the window if there is none, stores both forms and loads the decoded one.
// rawToggled() swaps the view, asking first when there are edits to lose, and saveClicked() hides
// the panel and picks the hook by showingRaw_. loadedText_ holds what the current view started
// with, so it must be set at each load.
CSVCellEditorPanel::CSVCellEditorPanel() = default;

// open() can make the panel a child of a document window, which then deletes it along with itself;
// the QPointer reads null in that case and prevents a second delete.
CSVCellEditorPanel::~CSVCellEditorPanel() {
    if (panel_) delete panel_.data();
}

void CSVCellEditorPanel::buildPanel() {
    auto* dialog = new QDialog(
        nullptr, Qt::Sheet | Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowModality(Qt::WindowModal);
    panel_ = dialog;

    textView_ = new QPlainTextEdit(dialog);
    textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont mono = render::fixedPitchFont();
    mono.setPointSizeF(render::uiPointSize(12));
    textView_->setFont(mono);
    textView_->document()->setDocumentMargin(6);
    connect(textView_, &QPlainTextEdit::textChanged, this, [this] { textDidChange(); });
    // Ctrl+Return saves from inside the text (where Return is a line break).
    textView_->installEventFilter(this);

    infoLabel_ = new QLabel(dialog);
    QFont small = infoLabel_->font();
    small.setPointSizeF(render::uiPointSize(11));
    infoLabel_->setFont(small);
    infoLabel_->setForegroundRole(QPalette::PlaceholderText);
    infoLabel_->setTextFormat(Qt::PlainText);

    rawCheck_ = new QCheckBox(QStringLiteral("Raw (as stored)"), dialog);
    // clicked comes from the user and not from setChecked(), so rawToggled() runs only on a real
    // choice.
    connect(rawCheck_, &QCheckBox::clicked, this, [this] { rawToggled(); });
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), dialog);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelClicked(); });
    saveButton_ = render::AccentButton::make(
        QStringLiteral("Save"), [this] { saveClicked(); }, dialog);
    saveButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    // With auto-default off on both buttons, a plain Return elsewhere in the dialog neither saves
    // nor cancels.
    saveButton_->setAutoDefault(false);
    cancelButton_->setAutoDefault(false);
    // Escape reaches the dialog as a reject: the same as Cancel.
    connect(dialog, &QDialog::rejected, this, [this] {
        if (panel_ && panel_->isVisible()) close();
    });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(rawCheck_);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    auto* stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(8);
    stack->addWidget(textView_, 1);
    stack->addWidget(infoLabel_);
    stack->addLayout(buttons);
}

void CSVCellEditorPanel::open(QWidget* window, int64_t row, int64_t col, const std::string& decoded,
                              std::optional<std::vector<uint8_t>> raw, const QString& columnTitle) {
    if (!panel_) buildPanel();
    // The flags are passed again because setParent() without them would turn the dialog into a
    // plain child widget inside the window.
    if (window && panel_->parentWidget() != window->window()) {
        panel_->setParent(window->window(), panel_->windowFlags());
        panel_->setWindowModality(Qt::WindowModal);
    }
    cell_ = {row, col};
    decodedValue_ = decoded;
    rawValue_ = std::move(raw);
    showingRaw_ = false;
    {
        const QSignalBlocker block(rawCheck_);
        rawCheck_->setChecked(false);
    }
    // Without stored bytes there is nothing to show raw, so the switch stays off.
    rawCheck_->setEnabled(rawValue_.has_value());
    // Row and column count from 0 but are shown from 1: row 0, column 2 without a title gives
    // "Cell 1 · 3". The title is inserted last, so a "%1" inside it is left alone.
    panel_->setWindowTitle(
        QStringLiteral("Cell %1 \u00B7 %2")
            .arg(row + 1)
            .arg(columnTitle.isEmpty() ? QString::number(col + 1) : columnTitle));
    applyPanelTheme(panel_);
    loadedText_ = QString::fromStdString(decodedValue_);
    textView_->setPlainText(loadedText_);
    refreshInfo();
    if (!sized_) {
        // The first showing: the designed size or what the controls need,
        // over its window (a sheet where the platform has them).
        sized_ = true;
        render::sizeWindowToContents(*panel_, QSize(540, 380));
        centreOver(panel_, window);
    }
    panel_->show();
    textView_->setFocus(Qt::OtherFocusReason);
}

// Takes Ctrl with Return or the keypad's Enter. Returning true consumes the key, so no line break
// is added to the text being saved.
bool CSVCellEditorPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == textView_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers().testFlag(Qt::ControlModifier)) {
            saveClicked();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Repairs bytes that are not valid UTF-8 for display, so the result may differ from what is
// stored.
QString CSVCellEditorPanel::rawText() const {
    if (!rawValue_) return {};
    return QString::fromStdString(csv::repairUTF8(*rawValue_));
}

void CSVCellEditorPanel::refreshInfo() {
    if (!infoLabel_) return;
    const QString text = textView_->toPlainText();
    if (showingRaw_) {
        // Counts the stored bytes, not the text on screen, so edits in the raw view do not change
        // this number.
        const int64_t bytes = rawValue_ ? static_cast<int64_t>(rawValue_->size()) : 0;
        infoLabel_->setText(
            QStringLiteral("Raw stored bytes, quotes included \u2014 commits verbatim (%1 bytes)")
                .arg(groupedQ(bytes)));
        return;
    }
    const int64_t bytes = static_cast<int64_t>(text.toUtf8().size());
    // Breaks plus one: "a\nb" is 3 bytes and 2 lines, while an empty text counts 0 lines.
    const int64_t lines = text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1;
    infoLabel_->setText(QStringLiteral("%1 bytes \u00B7 %2 line%3 \u2014 quoting handled on save")
                            .arg(groupedQ(bytes))
                            .arg(lines)
                            .arg(lines == 1 ? QString() : QStringLiteral("s")));
}

void CSVCellEditorPanel::rawToggled() {
    const bool raw = rawCheck_->isChecked();
    // showingRaw_ still names the view being left, so the text is compared with what that view was
    // loaded from.
    const QString baseline = showingRaw_ ? rawText() : QString::fromStdString(decodedValue_);
    if (textView_->toPlainText() != baseline) {
        const std::string message = "Discard edits?";
        const std::string info =
            "Switching between decoded and raw re-reads the stored cell. Edits made in this view "
            "will be lost.";
        const std::vector<std::string> buttons{"Discard and Switch", "Keep Editing"};
        const int answer = alertPresenter_ ? alertPresenter_(message, info, buttons)
                                           : runPanelAlert(panel_, message, info, buttons);
        // The answer is a button index: 0 is "Discard and Switch". Any other answer puts the box
        // back and leaves text and view as they were.
        if (answer != 0) {
            const QSignalBlocker block(rawCheck_);
            rawCheck_->setChecked(!raw);
            return;
        }
    }
    showingRaw_ = raw;
    loadedText_ = raw ? rawText() : QString::fromStdString(decodedValue_);
    textView_->setPlainText(loadedText_);
    refreshInfo();
}

void CSVCellEditorPanel::close() {
    if (!panel_) return;
    panel_->hide();
}

void CSVCellEditorPanel::saveClicked() {
    const QString text = textView_->toPlainText();
    // Cell and mode are copied before the hook runs, so a hook that opens the panel on another
    // cell cannot change what this save reports.
    const Cell cell = cell_;
    const bool raw = showingRaw_;
    close();
    // An unchanged text is not written back: a stored byte that is not
    // UTF-8 would otherwise come back as U+FFFD.
    if (!hooks || text == loadedText_) return;
    const QByteArray utf8 = text.toUtf8();
    if (raw)
        hooks->commitRaw(cell.row, cell.col, std::vector<uint8_t>(utf8.begin(), utf8.end()));
    else
        hooks->commitDecoded(cell.row, cell.col, utf8.toStdString());
}

// Drops the edits without asking; the next open() loads the text afresh.
void CSVCellEditorPanel::cancelClicked() {
    close();
}

}  // namespace tavrin::csvui
