/*
 * Runs a window in which the user edits a list of find/replace pairs, starts them as one batch and
 * reads each pair's outcome beside it. The rows' widgets are the only store of the pairs: running,
 * exporting and saving read them back through currentPairs, while importing and presets rebuild
 * the rows through loadPairs. The replacing itself goes out through hooks.run, and outcomes come
 * back through showResults, matched to rows by position. Dialogs are asynchronous, so their
 * callbacks hold weak pointers to the panel. show must come first, since it builds the widgets the
 * other steps use.
 */
#include "findui/BatchReplacePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "editor/ui/PanelPlacement.h"
#include "persistence/TextFileWrite.h"
#include "platform/ByteCountFormatter.h"
#include "platform/OwnFiles.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/EscapeToClose.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ReturnPressesButton.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "render/ui/WindowStacking.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::findui {

namespace {

// Appends a plain "s" unless n is exactly 1, so 1 gives "1 pair" while 0 and 3 give "0 pairs" and
// "3 pairs". Words with an irregular plural don't fit here.
std::string plural(int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string lastComponent(const fs::path& path) {
    return platform::displayPath(path.filename());
}

QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    font.setPointSizeF(render::uiPointSize(11));
    button->setFont(font);
    return button;
}

// The tip doubles as the accessible name, because titles such as "Aa" or ".*" tell a screen reader
// nothing.
QPushButton* toggle(const QString& title, const QString& tip, bool on, QWidget* parent) {
    auto* button = smallButton(title, parent);
    button->setCheckable(true);
    button->setChecked(on);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

// The alpha argument scales the colour's own alpha instead of replacing it: a colour at 0.8 with
// alpha 0.6 is drawn at 0.48. WindowText is the palette role a QLabel paints its text with.
void setLabelColour(QLabel* label, const render::Rgba& colour, double alpha = 1.0) {
    QPalette palette = label->palette();
    QColor c = render::toQColor(colour);
    c.setAlphaF(c.alphaF() * alpha);
    palette.setColor(QPalette::WindowText, c);
    label->setPalette(palette);
}

// Calls back when the watched widget changes its width (the rows' error
// lines wrap anew).
class WidthWatcher final : public QObject {
public:
    // Passing the watched widget as the QObject parent ties the lifetimes together, so the creator
    // keeps no pointer and the filter goes when the widget does.
    WidthWatcher(QWidget* watched, std::function<void()> changed)
        : QObject(watched), changed_(std::move(changed)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const auto* resize = static_cast<QResizeEvent*>(event);
            // Only a change of width calls back. The callback here sets a fixed height on the
            // scroll area, and reacting to height as well would make that resize trigger another
            // round.
            if (resize->size().width() != resize->oldSize().width()) changed_();
        }
        // Returning false lets the event travel on to the widget, which still needs it for its own
        // layout.
        return false;
    }

private:
    std::function<void()> changed_;
};

// Returns a reference to the one holder, so that shared can fill it and setShared can replace it.
// It starts out null and is created on first use.
std::shared_ptr<BatchReplaceDialogs>& sharedDialogs() {
    static std::shared_ptr<BatchReplaceDialogs> dialogs;
    return dialogs;
}

// ---- Qt dialogs

class QtBatchReplaceDialogs final : public BatchReplaceDialogs {
public:
    // Like the other three requests, this returns at once. The answer arrives through done when
    // the dialog finishes, with nullopt standing for a cancelled choice.
    void chooseImportFile(QWidget* panel,
                          std::function<void(std::optional<fs::path>)> done) override {
        auto* dialog = new QFileDialog(panel);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilters({QStringLiteral("Comma-separated text (*.csv)"),
                                QStringLiteral("Tab-separated text (*.tsv *.tab)"),
                                QStringLiteral("Plain text (*.txt)"),
                                QStringLiteral("All files (*)")});
        runFileDialog(dialog, std::move(done));
    }
    void chooseExportFile(QWidget* panel, const std::string& suggestedName,
                          std::function<void(std::optional<fs::path>)> done) override {
        auto* dialog = new QFileDialog(panel);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setNameFilters({QStringLiteral("Comma-separated text (*.csv)"),
                                QStringLiteral("Tab-separated text (*.tsv)")});
        // A name typed without an extension gets .csv, which matters because the panel picks the
        // delimiter from the extension of the chosen path.
        dialog->setDefaultSuffix(QStringLiteral("csv"));
        dialog->selectFile(render::toQString(suggestedName));
        runFileDialog(dialog, std::move(done));
    }
    void askPresetName(QWidget* panel,
                       std::function<void(std::optional<std::string>)> done) override {
        auto* dialog = alert(panel, "Save Pair List as Preset", "", "Save");
        auto* field = new QLineEdit(dialog);
        field->setPlaceholderText(QStringLiteral("Preset name"));
        field->setFixedWidth(220);
        // The field goes in after alert has built the layout, since insertAccessory counts on the
        // button row being there already.
        insertAccessory(dialog, field);
        field->setFocus();
        // The text is read inside the finished handler, while the field still exists; the dialog
        // is deleted after it closes. The name is passed on as typed, and trimming and the check
        // for an empty name are left to the caller.
        QObject::connect(dialog, &QDialog::finished, dialog, [field, done](int result) {
            if (result == QDialog::Accepted)
                done(field->text().toStdString());
            else
                done(std::nullopt);
        });
        dialog->open();
    }
    // Answers with an index into names, not a name, so the caller must keep the same list in the
    // same order until done is called.
    void choosePresetToDelete(QWidget* panel, const std::vector<std::string>& names,
                              std::function<void(std::optional<int>)> done) override {
        auto* dialog = alert(panel, "Delete Batch Replace Preset",
                             "The preset is removed from this computer.", "Delete");
        auto* popup = new QComboBox(dialog);
        for (const std::string& name : names) popup->addItem(render::toQString(name));
        popup->setMinimumWidth(220);
        insertAccessory(dialog, popup);
        QObject::connect(dialog, &QDialog::finished, dialog, [popup, done](int result) {
            if (result == QDialog::Accepted)
                done(popup->currentIndex());
            else
                done(std::nullopt);
        });
        dialog->open();
    }

private:
    static void runFileDialog(QFileDialog* dialog,
                              std::function<void(std::optional<fs::path>)> done) {
        // Window modality together with open blocks input to the panel without a nested event
        // loop, so the calling method finishes before the user has answered.
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
            const QStringList files = dialog->selectedFiles();
            // Acceptance alone is not enough: front on an empty list would be invalid, so an
            // accepted dialog with no file counts as cancelled.
            if (result == QDialog::Accepted && !files.isEmpty())
                done(fs::path(files.front().toStdString()));
            else
                done(std::nullopt);
        });
        dialog->open();
    }
    // A message, an optional informative text, a place for the accessory
    // and the buttons (the default one first, then Cancel).
    static QDialog* alert(QWidget* parent, const char* message, const char* informative,
                          const char* accept) {
        auto* dialog = new QDialog(parent);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QString::fromUtf8(message));
        auto* stack = new QVBoxLayout(dialog);
        auto* title = new QLabel(QString::fromUtf8(message), dialog);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        stack->addWidget(title);
        if (*informative) stack->addWidget(new QLabel(QString::fromUtf8(informative), dialog));
        auto* buttons = new QDialogButtonBox(dialog);
        auto* ok = buttons->addButton(QString::fromUtf8(accept), QDialogButtonBox::AcceptRole);
        ok->setDefault(true);
        buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        stack->addWidget(buttons);
        return dialog;
    }
    static void insertAccessory(QDialog* dialog, QWidget* accessory) {
        auto* stack = static_cast<QVBoxLayout*>(dialog->layout());
        // Places the control just above the buttons, which alert adds last. With title,
        // informative text and buttons the count is 3, so the control goes in at index 2; without
        // the informative text it goes in at index 1.
        stack->insertWidget(stack->count() - 1, accessory);
    }
};

}  // namespace

// Creates the Qt dialogs on the first call, or on the first call after setShared was given null,
// and returns that same object until it is replaced.
std::shared_ptr<BatchReplaceDialogs> BatchReplaceDialogs::shared() {
    if (!sharedDialogs()) sharedDialogs() = makeQtBatchReplaceDialogs();
    return sharedDialogs();
}

// Replaces the holder's object for later calls to shared. Whoever already holds the earlier one
// keeps it alive through their own shared_ptr.
void BatchReplaceDialogs::setShared(std::shared_ptr<BatchReplaceDialogs> dialogs) {
    sharedDialogs() = std::move(dialogs);
}

std::shared_ptr<BatchReplaceDialogs> makeQtBatchReplaceDialogs() {
    return std::make_shared<QtBatchReplaceDialogs>();
}

// ---- Row

BatchPairRow::BatchPairRow(const ReplacePair& pair) {
    // The view starts without a parent and gets one when the panel adds it to its layout. The row
    // still owns it and deletes it in its destructor. Inside, a column holds the line of controls
    // and, below it, the error text.
    view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QHBoxLayout;
    stack->setSpacing(6);
    stack->setContentsMargins(0, 0, 0, 0);
    column->addLayout(stack);
    enabledCheck = new QCheckBox(view);
    enabledCheck->setChecked(pair.enabled);
    const QFont mono = render::fixedPitchFont();
    const auto field = [&](const std::string& text, const char* placeholder) {
        auto* f = new QLineEdit(render::toQString(text), view);
        f->setPlaceholderText(QString::fromUtf8(placeholder));
        QFont font = mono;
        font.setPointSizeF(render::uiPointSize(12));
        // The font has to be set before the minimum width is worked out, because fontMetrics
        // measures the font the field has at that moment.
        f->setFont(font);
        // Room for some twenty characters; wider with the panel.
        f->setMinimumWidth(f->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 20);
        f->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return f;
    };
    findField = field(pair.find, "Find");
    replaceField = field(pair.replace, "Replace");
    caseButton =
        toggle(QStringLiteral("Aa"), QStringLiteral("Match case"), pair.caseSensitive, view);
    wordButton = toggle(QStringLiteral("W"), QStringLiteral("Whole word"), pair.wholeWord, view);
    regexButton =
        toggle(QStringLiteral(".*"), QStringLiteral("Regular expression"), pair.regex, view);
    resultLabel = new QLabel(view);
    QFont digits = mono;
    digits.setPointSizeF(render::uiPointSize(11));
    resultLabel->setFont(digits);
    resultLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A count of eleven digits with its separators fits without moving the
    // controls; a longer text widens the label.
    resultLabel->setMinimumWidth(
        resultLabel->fontMetrics().horizontalAdvance(QStringLiteral("99,999,999,999")));
    resultLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    upButton = smallButton(QStringLiteral("▲"), view);
    downButton = smallButton(QStringLiteral("▼"), view);
    removeButton = smallButton(QStringLiteral("\u2212"), view);
    // Fitting comes after each button has its title and its smaller font, as both decide the
    // width.
    for (QPushButton* button :
         {caseButton, wordButton, regexButton, upButton, downButton, removeButton})
        render::fitButtonToText(*button);
    for (QWidget* w : std::initializer_list<QWidget*>{
             enabledCheck, findField, replaceField, caseButton, wordButton, regexButton,
             resultLabel, upButton, downButton, removeButton})
        stack->addWidget(w);
    errorLabel = new QLabel(view);
    QFont errorFont = errorLabel->font();
    errorFont.setPointSizeF(render::uiPointSize(11));
    errorLabel->setFont(errorFont);
    // Plain text keeps characters such as < and & in a pattern or message from being taken for
    // markup.
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setWordWrap(true);
    errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Under the find field, where the failing pattern is.
    errorLabel->setContentsMargins(enabledCheck->sizeHint().width() + stack->spacing(), 0, 0, 0);
    // A hidden label takes no room in the layout, so a row without an error is one line high.
    // showOutcome shows it when needed.
    errorLabel->hide();
    column->addWidget(errorLabel);
    QObject::connect(upButton, &QPushButton::clicked, view, [this] { moveUp(); });
    QObject::connect(downButton, &QPushButton::clicked, view, [this] { moveDown(); });
    QObject::connect(removeButton, &QPushButton::clicked, view, [this] { remove(); });
}

// After removeRow has handed the view to Qt the pointer is null, and delete does nothing with a
// null pointer.
BatchPairRow::~BatchPairRow() {
    delete view;
}

// The values are matched to the fields of ReplacePair by position. The last four are all bools, so
// swapping two of them would still compile and would quietly exchange, say, whole word and match
// case.
ReplacePair BatchPairRow::pair() const {
    return ReplacePair{findField->text().toStdString(), replaceField->text().toStdString(),
                       enabledCheck->isChecked(),       caseButton->isChecked(),
                       wordButton->isChecked(),         regexButton->isChecked()};
}

// Only the find text counts. An empty replacement is a real pair that deletes its matches, and a
// find text of one space isn't blank either, since nothing is trimmed.
bool BatchPairRow::isBlank() const {
    return findField->text().isEmpty();
}

// The row knows nothing of its neighbours; it only passes the wish on, and without a handler the
// click does nothing. The panel looks up the position and ignores a move past either end.
void BatchPairRow::moveUp() {
    if (onMove) onMove(true);
}
void BatchPairRow::moveDown() {
    if (onMove) onMove(false);
}
void BatchPairRow::remove() {
    if (onRemove) onRemove();
}

// ---- Panel

BatchReplacePanel::BatchReplacePanel() = default;

// Adding a row to the layout also made its view a child of the panel's widgets. If the widget tree
// went first, each row would then delete a view that was already gone. Clearing the rows here
// avoids that whatever the order of the members.
BatchReplacePanel::~BatchReplacePanel() {
    // Rows own their views; take them out before the panel widget goes.
    pairRows.clear();
}

void BatchReplacePanel::buildPanel() {
    panel = std::make_unique<QWidget>(nullptr,
                                      Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    panel->setWindowTitle(QStringLiteral("Batch Replace"));
    render::EscapeToClose::install(panel.get());
    auto* stack = new QVBoxLayout(panel.get());
    stack->setSpacing(8);
    stack->setContentsMargins(14, 14, 14, 14);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(new QLabel(QStringLiteral("Apply:"), panel.get()));
    modePopup = new QComboBox(panel.get());
    // The order of the items matters: selectedMode and loadPairs take index 1 as Mode::sequential,
    // and runClicked takes index 1 of the scope list as all open documents.
    modePopup->addItems({QStringLiteral("One pass"), QStringLiteral("In order")});
    top->addWidget(modePopup);
    top->addWidget(new QLabel(QStringLiteral("in"), panel.get()));
    scopePopup = new QComboBox(panel.get());
    scopePopup->addItems({QStringLiteral("This Document"), QStringLiteral("All Open Documents")});
    top->addWidget(scopePopup);
    top->addStretch(1);
    stack->addLayout(top);

    const auto smallLabel = [&] {
        auto* label = new QLabel(panel.get());
        QFont font = label->font();
        font.setPointSizeF(render::uiPointSize(11));
        label->setFont(font);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        return label;
    };
    modeCaption = smallLabel();
    stack->addWidget(modeCaption);

    rowsScroll = new QScrollArea(panel.get());
    rowsScroll->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, a row wider than the area would be cut off, so updateRowsHeight sets
    // a minimum width that fits the rows.
    rowsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rowsScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    rowsScroll->setWidgetResizable(true);
    auto* container = new QWidget;
    container->setAutoFillBackground(false);
    rowsStack = new QVBoxLayout(container);
    rowsStack->setSpacing(6);
    rowsStack->setContentsMargins(10, 10, 10, 10);
    rowsStack->setAlignment(Qt::AlignTop);
    rowsScroll->setWidget(container);
    rowsScroll->viewport()->setAutoFillBackground(false);
    rowsScroll->setFixedHeight(rowsHeightValue_);
    stack->addWidget(rowsScroll);
    // No pointer is kept, because the viewport owns the watcher. A narrower viewport can wrap an
    // error text onto more lines, so the height has to be worked out again.
    new WidthWatcher(rowsScroll->viewport(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->updateRowsHeight();
    });

    summaryLabel = smallLabel();
    stack->addWidget(summaryLabel);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* add = smallButton(QStringLiteral("Add Pair"), panel.get());
    add->setIcon(QIcon::fromTheme(QStringLiteral("list-add")));
    auto* importButton = smallButton(QStringLiteral("Import…"), panel.get());
    auto* exportButton = smallButton(QStringLiteral("Export…"), panel.get());
    presetPopup = new QComboBox(panel.get());
    std::weak_ptr<BatchReplacePanel> weak = weak_from_this();
    // Wraps a method as a slot without arguments. Qt lets a slot take fewer arguments than its
    // signal sends, so the same wrapper serves clicked, currentIndexChanged and activated. The
    // weak pointer turns a late signal into no call once the panel is gone, and it requires that
    // the panel be held by a shared_ptr.
    const auto act = [weak](void (BatchReplacePanel::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    runButton = render::AccentButton::make(QStringLiteral("Replace All Pairs"),
                                           act(&BatchReplacePanel::runClicked), panel.get());
    runButton->setDefault(true);
    runButton->setAutoDefault(true);
    render::ReturnPressesButton::install(panel.get(), runButton);
    buttons->addWidget(add);
    buttons->addWidget(importButton);
    buttons->addWidget(exportButton);
    buttons->addWidget(presetPopup);
    buttons->addStretch(1);
    buttons->addWidget(runButton);
    stack->addLayout(buttons);
    stack->addStretch(1);

    // Connected only after the items were added, as the first item added to an empty combo box
    // already changes the current index. The call to modeChanged below fills in the first caption
    // instead.
    QObject::connect(modePopup, &QComboBox::currentIndexChanged, panel.get(),
                     act(&BatchReplacePanel::modeChanged));
    QObject::connect(add, &QPushButton::clicked, panel.get(), act(&BatchReplacePanel::addClicked));
    QObject::connect(importButton, &QPushButton::clicked, panel.get(),
                     act(&BatchReplacePanel::importClicked));
    QObject::connect(exportButton, &QPushButton::clicked, panel.get(),
                     act(&BatchReplacePanel::exportClicked));
    // The activated signal comes only from a choice by the user, also when the same item is picked
    // again, and not from setCurrentIndex.
    QObject::connect(presetPopup, &QComboBox::activated, panel.get(),
                     act(&BatchReplacePanel::presetChanged));
    modeChanged();
}

// Needs the widgets from buildPanel. It runs on each show, so a theme changed while the panel was
// closed is picked up the next time it opens.
void BatchReplacePanel::applyTheme() {
    const render::EditorTheme theme = render::EditorTheme::current();
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, render::toQColor(theme.statusBarBackground));
    palette.setColor(QPalette::WindowText, render::toQColor(theme.text));
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);
    setLabelColour(modeCaption, theme.mutedText);
    setLabelColour(summaryLabel, theme.mutedText);
}

void BatchReplacePanel::show(QWidget* owner) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Must be noted before buildPanel fills the pointer: only the first showing sizes and centres
    // the window, and later ones leave it as the user arranged it.
    const bool built = !panel;
    if (built) buildPanel();
    applyTheme();
    // There is always at least one row to type in, and setting the focus on the front row below
    // relies on it. Rows from an earlier showing stay as they were.
    if (pairRows.empty()) addRow(ReplacePair{});
    reloadPresets(std::nullopt);
    updateRowsHeight();
    if (built) {
        // At least the designed size, more when the controls need it.
        render::sizeWindowToContents(*panel, QSize(kWidth, kHeight));
        editor::ui::centerOverActiveWindow(*panel);
    }
    render::presentPanel(*panel, owner);
    pairRows.front()->findField->setFocus();
}

// Before the panel has been built there is no label, and the text is dropped.
void BatchReplacePanel::setSummary(const std::string& text) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (summaryLabel) summaryLabel->setText(render::toQString(text));
}

void BatchReplacePanel::modeChanged() {
    TAVRIN_ASSERT_MAIN_THREAD();
    modeCaption->setText(
        QString::fromUtf8(selectedMode() == Mode::sequential ? kInOrderCaption : kOnePassCaption));
}

// Falls back to Mode::simultaneous while the popup doesn't exist yet, which agrees with the
// popup's first item.
Mode BatchReplacePanel::selectedMode() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return modePopup && modePopup->currentIndex() == 1 ? Mode::sequential : Mode::simultaneous;
}

BatchPairRow& BatchReplacePanel::addRow(const ReplacePair& pair) {
    auto row = std::make_unique<BatchPairRow>(pair);
    // The raw pointer serves as the row's identity in the handlers. It stays valid when pairRows
    // grows or is reordered, because the vector moves the unique_ptrs and not the rows themselves.
    // An index captured here would go stale with the first move.
    BatchPairRow* raw = row.get();
    std::weak_ptr<BatchReplacePanel> weak = weak_from_this();
    // The row belongs to the panel, which outlives its controls' signals.
    raw->onRemove = [weak, raw] {
        if (auto self = weak.lock()) self->removeRow(raw);
    };
    raw->onMove = [weak, raw](bool up) {
        if (auto self = weak.lock()) self->moveRow(raw, up);
    };
    pairRows.push_back(std::move(row));
    rowsStack->addWidget(raw->view);
    return *raw;
}

void BatchReplacePanel::removeRow(BatchPairRow* row) {
    auto it = std::ranges::find_if(pairRows, [row](const auto& r) { return r.get() == row; });
    if (it == pairRows.end()) return;
    rowsStack->removeWidget(row->view);
    // The click that asked for this is still being delivered to the row's
    // button: let Qt delete the controls once it returns.
    row->view->hide();
    row->view->deleteLater();
    // Gives the view up, so that the row's destructor, run by the erase below, doesn't delete the
    // button in the middle of its own click.
    row->view = nullptr;
    pairRows.erase(it);
    // Removing the last row leaves a fresh blank one, which keeps the list from ever being empty
    // after a click.
    if (pairRows.empty()) addRow(ReplacePair{});
    updateRowsHeight();
}

void BatchReplacePanel::moveRow(BatchPairRow* row, bool up) {
    auto it = std::ranges::find_if(pairRows, [row](const auto& r) { return r.get() == row; });
    if (it == pairRows.end()) return;
    const auto index = static_cast<size_t>(it - pairRows.begin());
    // Stops at the ends. With three rows, moving index 0 up returns here, and so does moving index
    // 2 down, since 2 + 1 >= 3; index 1 may go either way.
    if (up ? index == 0 : index + 1 >= pairRows.size()) return;
    std::swap(pairRows[index], pairRows[up ? index - 1 : index + 1]);
    restack();
}

// Brings the layout into the order of pairRows. All views are taken out before the first is put
// back, because addWidget appends and a view still in place would end up ahead of the others.
void BatchReplacePanel::restack() {
    for (const auto& row : pairRows) rowsStack->removeWidget(row->view);
    for (const auto& row : pairRows) rowsStack->addWidget(row->view);
}

void BatchReplacePanel::updateRowsHeight() {
    // The rows as laid out at the width they have (or will have), up to
    // kVisibleRows of them; more scroll.
    const int n = std::min(static_cast<int>(pairRows.size()), kVisibleRows);
    const QMargins margins = rowsStack->contentsMargins();
    // Takes the larger of the viewport's width and the rows' minimum, so that a viewport not yet
    // laid out and still narrow doesn't make error texts seem to wrap onto many lines.
    const int width = std::max(rowsScroll->viewport()->width(), rowsStack->minimumSize().width()) -
                      margins.left() - margins.right();
    // Starts from the margins and the gaps between rows. Three rows of 24 pixels with margins of
    // 10 and a spacing of 6 give 20 + 12 + 72 = 104. With n at 0 the max keeps the gaps from going
    // negative.
    int height = margins.top() + margins.bottom() + std::max(n - 1, 0) * rowsStack->spacing();
    for (int i = 0; i < n; ++i) {
        QWidget* view = pairRows[static_cast<size_t>(i)]->view;
        // A row showing a wrapped error text is taller the narrower it gets, so its height is
        // asked for at the given width; sizeHint alone would ignore the width.
        height +=
            view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
    }
    rowsHeightValue_ = height;
    rowsScroll->setFixedHeight(rowsHeightValue_);
    // The rows never scroll sideways: the area is as wide as they need.
    rowsScroll->setMinimumWidth(rowsStack->minimumSize().width() +
                                rowsScroll->verticalScrollBar()->sizeHint().width());
}

void BatchReplacePanel::addClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    BatchPairRow& row = addRow(ReplacePair{});
    updateRowsHeight();
    row.findField->setFocus();
}

// Blank rows are left out, but rows that are switched off stay in with enabled false. An index in
// the result therefore counts non-blank rows only, which showResults depends on.
std::vector<ReplacePair> BatchReplacePanel::currentPairs() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<ReplacePair> pairs;
    for (const auto& row : pairRows)
        if (!row->isBlank()) pairs.push_back(row->pair());
    return pairs;
}

void BatchReplacePanel::runClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<ReplacePair> pairs = currentPairs();
    if (pairs.empty()) {
        setSummary("Nothing to run — every pair is blank");
        return;
    }
    // Set before the hook is called, so that a hook which reports its results before returning
    // isn't overwritten by this text.
    setSummary("Running…");
    if (hooks.run) hooks.run(std::move(pairs), selectedMode(), scopePopup->currentIndex() == 1);
}

// The outcomes must be in the order of the pairs that currentPairs produced. Blank rows had no
// pair and use up no outcome: with rows A, blank, C, outcome 0 goes to A and outcome 1 to C. A row
// beyond the end of the list has its result cleared.
void BatchReplacePanel::showResults(const std::vector<ReplacePairOutcome>& outcomes,
                                    const std::string& summary) {
    TAVRIN_ASSERT_MAIN_THREAD();
    size_t k = 0;
    for (const auto& row : pairRows) {
        if (row->isBlank()) {
            showOutcome(std::nullopt, *row);
            row->resultLabel->setText({});
            continue;
        }
        showOutcome(k < outcomes.size() ? std::optional(outcomes[k]) : std::nullopt, *row);
        ++k;
    }
    setSummary(summary);
    // Error texts may have appeared or vanished, which changes the height of the rows.
    updateRowsHeight();
}

// Shows the first case that holds, in this order: no outcome, error, skipped, counts. The error
// line is cleared up front, so a message from an earlier run can't stay under a pair that now
// works.
void BatchReplacePanel::showOutcome(const std::optional<ReplacePairOutcome>& outcome,
                                    BatchPairRow& row) {
    const render::EditorTheme theme = render::EditorTheme::current();
    QLabel* label = row.resultLabel;
    row.errorLabel->clear();
    row.errorLabel->hide();
    if (!outcome) {
        label->setText({});
        label->setToolTip({});
        return;
    }
    if (outcome->error) {
        // The reason in full under the pair, in a colour that reads on the
        // panel's background.
        label->setText(QStringLiteral("error"));
        const QColor background = render::toQColor(theme.statusBarBackground);
        const QColor colour = render::readableOn(
            render::toQColor(render::systemColor(render::SystemColor::orange, theme.dark())),
            background);
        for (QLabel* l : {label, row.errorLabel}) {
            QPalette palette = l->palette();
            palette.setColor(QPalette::WindowText, colour);
            l->setPalette(palette);
            render::setBadgeColors(*l, colour, background);
        }
        label->setToolTip(render::toQString(*outcome->error));
        row.errorLabel->setText(render::toQString(*outcome->error));
        row.errorLabel->show();
        return;
    }
    if (outcome->skipped) {
        label->setText(QStringLiteral("off"));
        setLabelColour(label, theme.mutedText, 0.6);
        label->setToolTip({});
        return;
    }
    label->setText(render::toQString(platform::formatGroupedInteger(outcome->applied)));
    setLabelColour(label, theme.mutedText);
    // For 10 matches, 8 applied and 2 dropped the tip reads "10 found, 8 replaced, 2 dropped"
    // followed by the reason in brackets; with none dropped it ends after "replaced".
    std::string tip = std::to_string(outcome->matches) + " found, " +
                      std::to_string(outcome->applied) + " replaced";
    if (outcome->dropped >= 1)
        tip += ", " + std::to_string(outcome->dropped) +
               " dropped (the match could not be relocated in the current text, or its site "
               "overlapped an earlier one)";
    label->setToolTip(render::toQString(tip));
}

// Replaces all rows, unsaved edits included, and requires a built panel. Clearing deletes the
// views at once, unlike removeRow; that works because the calls come from a dialog's answer or the
// preset popup, not from a button inside a row.
void BatchReplacePanel::loadPairs(const std::vector<ReplacePair>& pairs, Mode mode) {
    TAVRIN_ASSERT_MAIN_THREAD();
    for (const auto& row : pairRows) rowsStack->removeWidget(row->view);
    pairRows.clear();
    for (const ReplacePair& pair : pairs) addRow(pair);
    if (pairRows.empty()) addRow(ReplacePair{});
    modePopup->setCurrentIndex(mode == Mode::sequential ? 1 : 0);
    modeChanged();
    updateRowsHeight();
}

void BatchReplacePanel::importClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::weak_ptr<BatchReplacePanel> weak = weak_from_this();
    dialogs->chooseImportFile(panel.get(), [weak](std::optional<fs::path> path) {
        auto self = weak.lock();
        // Covers both a panel that has gone while the dialog was open and a cancelled choice.
        if (!self || !path) return;
        // The user's choice: any regular file within the limit (a named pipe
        // would never end).
        const auto read = platform::readChosenFile(*path, ReplacePair::kMaxImportBytes);
        if (!read) return;
        const std::string& text = *read;
        if (!text::isValidUtf8(text)) return;
        std::string extension = path->extension().string();
        // extension returns the dot as well, so ".csv" is cut down to "csv"; a file without an
        // extension passes an empty string.
        if (!extension.empty()) extension.erase(0, 1);
        const std::vector<ReplacePair> pairs =
            ReplacePair::importPairs(text, std::nullopt, extension);
        const std::string name = lastComponent(*path);
        // Checked before loadPairs, so a file without usable rows leaves the user's current pairs
        // in place.
        if (pairs.empty()) {
            self->setSummary("Nothing imported — no find/replace rows in " + name);
            return;
        }
        // Passes the current mode back in, so an import changes the pairs and leaves the chosen
        // way of applying them alone.
        self->loadPairs(pairs, self->selectedMode());
        self->setSummary("Imported " + plural(static_cast<int64_t>(pairs.size()), "pair") +
                         " from " + name);
    });
}

void BatchReplacePanel::exportClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The pairs are read before the dialog opens and captured by value, so the callback writes and
    // counts exactly this list.
    std::vector<ReplacePair> pairs = currentPairs();
    if (pairs.empty()) {
        setSummary("Nothing to export — every pair is blank");
        return;
    }
    std::weak_ptr<BatchReplacePanel> weak = weak_from_this();
    dialogs->chooseExportFile(
        panel.get(), kExportName, [weak, pairs](std::optional<fs::path> path) {
            auto self = weak.lock();
            if (!self || !path) return;
            std::string extension = path->extension().string();
            if (!extension.empty()) extension.erase(0, 1);
            const std::string text = ReplacePair::exportPairs(
                pairs, ReplacePair::delimiterForExportExtension(extension));
            if (auto error = persistence::replaceTextFile(*path, text)) {
                self->setSummary("Export failed: " + error->description());
                return;
            }
            self->setSummary("Exported " + plural(static_cast<int64_t>(pairs.size()), "pair") +
                             " to " + lastComponent(*path));
        });
}

// Rebuilds the popup in a layout that presetChanged decodes by index: 0 is the title, 1 to n the
// presets, n + 1 the separator, n + 2 saving and n + 3 deleting, the last only if there are
// presets. With two presets, saving is 4 and deleting 5; with none, saving is 2. Change both
// methods together.
void BatchReplacePanel::reloadPresets(const std::optional<std::string>& select) {
    presets = tools::NamedPairListStore::load();
    // Clearing and refilling the popup changes its current index several times, and none of these
    // steps should look like a choice.
    const QSignalBlocker blocker(presetPopup);
    presetPopup->clear();
    presetPopup->addItem(QStringLiteral("Presets"));
    for (const auto& preset : presets) presetPopup->addItem(render::toQString(preset.name));
    presetPopup->insertSeparator(presetPopup->count());
    presetPopup->addItem(QStringLiteral("Save as Preset…"));
    if (!presets.empty()) presetPopup->addItem(QStringLiteral("Delete a Preset…"));
    int selected = 0;
    if (select) {
        for (size_t i = 0; i < presets.size(); ++i) {
            if (presets[i].name == *select) {
                // One more than the preset's index, because the title takes the first place. A
                // name that isn't found leaves the title selected.
                selected = static_cast<int>(i) + 1;
                break;
            }
        }
    }
    presetPopup->setCurrentIndex(selected);
}

// The title and the separator match none of the branches, so they do nothing.
void BatchReplacePanel::presetChanged() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const int i = presetPopup->currentIndex();
    const int n = static_cast<int>(presets.size());
    if (i == n + 2) {
        savePreset();
    } else if (n > 0 && i == n + 3) {
        deletePreset();
    } else if (i >= 1 && i <= n) {
        const tools::NamedPairList preset = presets[static_cast<size_t>(i - 1)];
        loadPairs(preset.pairs, search::BatchReplaceEngine::modeFromRaw(preset.modeRaw));
        setSummary("Loaded preset “" + preset.name + "”");
    }
}

void BatchReplacePanel::savePreset() {
    std::vector<ReplacePair> pairs = currentPairs();
    if (pairs.empty()) {
        setSummary("Nothing to save — every pair is blank");
        // The popup still shows the command that was picked, so it is reloaded to go back to its
        // title. The callback below does the same after saving, after an empty name and after a
        // cancel.
        reloadPresets(std::nullopt);
        return;
    }
    // Mode and pairs are copied before the dialog opens, so the preset holds the panel's state
    // from when the command was chosen.
    const std::string mode(search::BatchReplaceEngine::rawValue(selectedMode()));
    std::weak_ptr<BatchReplacePanel> weak = weak_from_this();
    dialogs->askPresetName(panel.get(), [weak, pairs, mode](std::optional<std::string> name) {
        auto self = weak.lock();
        if (!self) return;
        if (name) {
            // Trimming goes through QString, which also strips Unicode white space; a name of
            // spaces alone is then treated as empty.
            const std::string trimmed = render::toQString(*name).trimmed().toStdString();
            if (trimmed.empty()) {
                self->setSummary("Preset not saved — name was empty");
            } else {
                tools::NamedPairListStore::save({trimmed, pairs, mode});
                self->setSummary("Preset “" + trimmed + "” saved");
            }
        }
        self->reloadPresets(std::nullopt);
    });
}

void BatchReplacePanel::deletePreset() {
    std::vector<std::string> names;
    for (const auto& preset : presets) names.push_back(preset.name);
    if (names.empty()) {
        reloadPresets(std::nullopt);
        return;
    }
    std::weak_ptr<BatchReplacePanel> weak = weak_from_this();
    // Captures its own copy of the names, so the index is looked up in the very list the dialog
    // showed, even if presets has been reloaded since.
    dialogs->choosePresetToDelete(panel.get(), names, [weak, names](std::optional<int> index) {
        auto self = weak.lock();
        if (!self) return;
        // The range check also covers the -1 that a combo box reports when nothing is selected.
        if (index && *index >= 0 && *index < static_cast<int>(names.size()))
            tools::NamedPairListStore::deleteNamed(names[static_cast<size_t>(*index)]);
        self->reloadPresets(std::nullopt);
    });
}

}  // namespace tavrin::findui
