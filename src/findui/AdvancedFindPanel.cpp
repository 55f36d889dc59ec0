/*
 * Collects find and replace settings from a set of Qt controls and passes them to the owner's
 * hooks; no matching happens here. The constructor makes the controls under a holder widget, and
 * the first show moves them into a ToolPanelWindow, so they can be read before that window exists.
 * A search, bookmark or replace button goes through request, which sends the state with fireApply,
 * calls one hook and then refills the histories. Preset commands are items of one combo box told
 * apart by position, so reloadPresets and presetChanged must agree on its layout.
 */
#include "findui/AdvancedFindPanel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "editor/ui/PanelPlacement.h"
#include "persistence/TextFileWrite.h"
#include "platform/OwnFiles.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/WindowStacking.h"

namespace tavrin::findui {

namespace {

// An upper-case caption followed by a separator line to the trailing edge.
QWidget* makeSectionHeader(const QString& title, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = new QLabel(title.toUpper(), row);
    // The caption style goes on first because the font is then read back from the label; the
    // heavier weight is added to that styled font instead of replacing it.
    styleCaption(*label);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    auto* line = new QFrame(row);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(label);
    layout->addWidget(line, 1, Qt::AlignVCenter);
    return row;
}

// Asks for a preset name with an accessory text field ("Save", "Cancel").
std::optional<std::string> askPresetName(QWidget* parent) {
    // The dialog lives on the stack and owns its children, so the field's text has to be copied
    // out before returning. Cancel gives nullopt, while accepting an empty field gives an empty
    // string; the text is returned as typed, and savePreset trims it.
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Save Search as Preset"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Save Search as Preset"), &dialog));
    auto* field = new QLineEdit(&dialog);
    field->setPlaceholderText(QStringLiteral("Preset name"));
    field->setMinimumWidth(220);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    field->setFocus();
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return field->text().toStdString();
}

// Returns a position in `names`, which holds because the popup is filled in the same order. With
// an empty list the popup has no current item and the result is -1, so the caller checks the
// range.
std::optional<int> askPresetToDelete(QWidget* parent, const std::vector<std::string>& names) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Delete Search Preset"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Delete Search Preset"), &dialog));
    auto* popup = new QComboBox(&dialog);
    popup->setMinimumWidth(220);
    for (const auto& name : names) popup->addItem(render::toQString(name));
    layout->addWidget(popup);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QStringLiteral("Delete"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return popup->currentIndex();
}

// Gives nullopt on Cancel or when the dialog accepts without a selection, so front() is never
// called on an empty list. The file is only chosen here; importPresets reads it.
std::optional<std::filesystem::path> askImportFile(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Import Presets"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("JSON files (*.json)"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

std::optional<std::filesystem::path> askExportFile(QWidget* parent, const QString& suggested) {
    QFileDialog dialog(parent, QStringLiteral("Export Presets"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("JSON files (*.json)"));
    // Appended by the dialog when the typed name has no extension, so "mine" becomes "mine.json".
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(suggested);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace

// Creates each control once, parented to the holder, so the accessors and currentOptions work
// before the first show. The raw pointers stay the same when buildPanel moves the controls into
// the window; only their parent changes.
AdvancedFindPanel::AdvancedFindPanel() : unbuilt_(std::make_unique<QWidget>()) {
    QWidget* home = unbuilt_.get();
    const auto makeCombo = [home](const QString& placeholder, const QString& accessible) {
        auto* combo = new QComboBox(home);
        // Must come before the completer and placeholder calls: a combo box has no line edit until
        // it is editable, and lineEdit() would return null.
        combo->setEditable(true);
        combo->setCompleter(nullptr);
        // Return must not add the typed text to the list, because the items are refilled from the
        // stored history by reloadHistory.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setMaxVisibleItems(kVisibleHistoryItems);
        combo->lineEdit()->setPlaceholderText(placeholder);
        combo->setAccessibleName(accessible);
        return combo;
    };
    queryCombo_ = makeCombo(QStringLiteral("Find"), QStringLiteral("Find"));
    replaceCombo_ = makeCombo(QStringLiteral("Replace with"), QStringLiteral("Replace With"));
    matchCaseCheck_ = new QCheckBox(QStringLiteral("Match case"), home);
    wholeWordCheck_ = new QCheckBox(QStringLiteral("Whole word"), home);
    modeNormalRadio_ = new QRadioButton(QStringLiteral("Normal"), home);
    modeExtendedRadio_ =
        new QRadioButton(QStringLiteral("Extended (\\n, \\t, \\xHH, \\uHHHH)"), home);
    modeRegexRadio_ = new QRadioButton(QStringLiteral("Regular expression"), home);
    backwardCheck_ = new QCheckBox(QStringLiteral("Backward direction"), home);
    inSelectionCheck_ = new QCheckBox(QStringLiteral("In selection"), home);
    wrapCheck_ = new QCheckBox(QStringLiteral("Wrap around"), home);
    presetPopup_ = new QComboBox(home);
    summaryLabel_ = new QLabel(QStringLiteral(" "), home);
    // The three radios form one group: choosing one turns the others off.
    auto* group = new QButtonGroup(home);
    for (auto* radio : {modeNormalRadio_, modeExtendedRadio_, modeRegexRadio_})
        group->addButton(radio);
    modeNormalRadio_->setChecked(true);

    // Return in the query field is Find Next, and goes no further.
    queryCombo_->lineEdit()->installEventFilter(this);
    // Qt emits activated only for a choice made by the user, so the setCurrentIndex calls in
    // reloadPresets and presetChanged do not come back into presetChanged.
    connect(presetPopup_, qOverload<int>(&QComboBox::activated), this,
            &AdvancedFindPanel::presetChanged);

    // The order here is the order of the button column. The titles also serve as keys: button()
    // looks buttons up by them, and buildPanel places its gaps by comparing them, so a changed
    // title must be changed there too.
    const std::vector<std::pair<QString, void (AdvancedFindPanel::*)()>> buttons = {
        {QStringLiteral("Find Next"), &AdvancedFindPanel::findNextClicked},
        {QStringLiteral("Find Previous"), &AdvancedFindPanel::findPreviousClicked},
        {QStringLiteral("Count"), &AdvancedFindPanel::countClicked},
        {QStringLiteral("Find All in Document"), &AdvancedFindPanel::findAllClicked},
        {QStringLiteral("Find All in Open Docs"), &AdvancedFindPanel::findAllOpenDocsClicked},
        {QStringLiteral("Bookmark All"), &AdvancedFindPanel::bookmarkAllClicked},
        {QStringLiteral("Replace"), &AdvancedFindPanel::replaceClicked},
        {QStringLiteral("Replace All"), &AdvancedFindPanel::replaceAllClicked},
        {QStringLiteral("Close"), &AdvancedFindPanel::closeClicked},
    };
    // The member pointer is captured by value because this table is gone once the constructor
    // returns, while the buttons keep calling the lambda.
    for (const auto& [title, action] : buttons)
        addPanelButton(buttons_, title, title == QStringLiteral("Find Next"), home, this,
                       [this, action] { (this->*action)(); });
    // One width for the column of buttons: the designed one, or the widest
    // title's where that needs more.
    int width = kButtonWidth;
    // Two passes, since the widest hint must be known before any width is fixed. If the widest
    // title needs 190, all the buttons become 190 wide; if none needs more than 172, they stay at
    // kButtonWidth.
    for (QPushButton* button : buttons_) width = std::max(width, button->sizeHint().width());
    for (QPushButton* button : buttons_) button->setFixedWidth(width);
}

// The controls belong to the window once it is built and are destroyed with it here, while the
// other members still exist. If no show ever happened the pointer is null, the delete does
// nothing, and the holder frees the controls instead.
AdvancedFindPanel::~AdvancedFindPanel() {
    delete panel_.data();
}

QPushButton* AdvancedFindPanel::button(const QString& title) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return buttonTitled(buttons_, title);
}

QColor AdvancedFindPanel::secondaryColor() {
    return QPalette().color(QPalette::PlaceholderText);
}

// Looks up the theme at the time of the call. setSummary stores the resulting colour in the label,
// so a message already showing keeps its colour until the next setSummary.
QColor AdvancedFindPanel::orangeColor() {
    return render::toQColor(
        render::systemColor(render::SystemColor::orange, render::EditorTheme::current().dark()));
}

bool AdvancedFindPanel::eventFilter(QObject* watched, QEvent* event) {
    // The event type first: while the combo box is being destroyed its line
    // edit still sends events here, and the half-destroyed combo box must
    // not be called then.
    if (event->type() == QEvent::KeyPress && watched == queryCombo_->lineEdit()) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter arrives with KeypadModifier set, so that bit is masked out before
        // testing for modifiers. Plain Return and keypad Enter match; Shift+Return does not and is
        // passed on.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !(key->modifiers() & ~Qt::KeypadModifier)) {
            findNextClicked();
            // Consumes the key press. The window's confirm callback also runs findNextClicked, so
            // a press that travelled on could start a second search.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool AdvancedFindPanel::isVisible() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return panel_ && panel_->isVisible();
}

// Called from show while there is no window. It creates no new inputs or buttons, only the window,
// headers, labels and layouts around the controls the constructor made.
void AdvancedFindPanel::buildPanel() {
    // The title bar's close button is reported like Close, so that the
    // window drops its in-selection scope.
    auto* window = new ToolPanelWindow({.close = [this] { closeClicked(); },
                                        .closeFromTitle = [this] { titleBarClosed(); },
                                        .confirm = [this] { findNextClicked(); }});
    panel_ = window;
    window->setWindowTitle(QStringLiteral("Find & Replace"));
    window->resize(560, 320);

    for (QComboBox* combo : {queryCombo_, replaceCombo_}) {
        QFont font = combo->font();
        font.setPointSizeF(render::uiPointSize(13));
        combo->setFont(font);
        combo->setMinimumWidth(kFieldMinimumWidth);
    }
    backwardCheck_->setToolTip(QStringLiteral("Find Next walks toward the top of the document"));
    wholeWordCheck_->setToolTip(QStringLiteral("Ignored in regex mode \u2014 use \\b"));
    inSelectionCheck_->setToolTip(
        QStringLiteral("Count, Find All, Bookmark All, and Replace All stay inside the selection"));
    modeExtendedRadio_->setToolTip(
        QStringLiteral("Expand escapes in literal queries and replacement text"));
    styleCaption(*summaryLabel_);
    // Read after styleCaption so that the preset label and popup below get the same caption font
    // as the summary line.
    const QFont small = summaryLabel_->font();

    // Left column: the find section over the replace section.
    auto* left = new QVBoxLayout;
    left->setSpacing(8);
    left->addWidget(makeSectionHeader(QStringLiteral("Find"), window));
    left->addWidget(queryCombo_);
    left->addSpacing(4);
    auto* checks = new QVBoxLayout;
    checks->setSpacing(6);
    for (auto* check :
         {backwardCheck_, wholeWordCheck_, matchCaseCheck_, wrapCheck_, inSelectionCheck_})
        checks->addWidget(check);
    left->addLayout(checks);
    left->addSpacing(18);
    auto* modeBox = new QGroupBox(QStringLiteral("Search Mode"), window);
    auto* modes = new QVBoxLayout(modeBox);
    modes->setSpacing(6);
    for (auto* radio : {modeNormalRadio_, modeExtendedRadio_, modeRegexRadio_})
        modes->addWidget(radio);
    left->addWidget(modeBox);
    left->addWidget(summaryLabel_);
    left->addSpacing(18);
    left->addWidget(makeSectionHeader(QStringLiteral("Replace"), window));
    left->addWidget(replaceCombo_);
    auto* presetRow = new QHBoxLayout;
    presetRow->setSpacing(8);
    auto* presetLabel = new QLabel(QStringLiteral("Presets:"), window);
    presetLabel->setFont(small);
    presetPopup_->setFont(small);
    presetRow->addWidget(presetLabel);
    presetRow->addWidget(presetPopup_, 1);
    left->addLayout(presetRow);
    left->addStretch(1);

    // Right column: the buttons, with gaps after Bookmark All and Replace All.
    auto* right = new QVBoxLayout;
    right->setSpacing(8);
    for (auto* b : buttons_) {
        right->addWidget(b);
        if (b->text() == QStringLiteral("Bookmark All") ||
            b->text() == QStringLiteral("Replace All"))
            right->addSpacing(10);
    }
    right->addStretch(1);

    auto* columns = new QHBoxLayout(window);
    columns->setContentsMargins(20, 18, 20, 18);
    columns->setSpacing(20);
    // The stretch of 1 gives extra width to the fields; the button column keeps the fixed width
    // set in the constructor. Adding a column to a layout installed on the window also makes the
    // window the parent of that column's widgets.
    columns->addLayout(left, 1);
    columns->addLayout(right);
    // Every control now belongs to the panel.
    const QObjectList leftovers = unbuilt_->children();
    for (QObject* child : leftovers)
        if (auto* widget = qobject_cast<QWidget*>(child)) widget->setParent(window);
    // Fits the window to its contents, replacing the initial size given above, and comes before
    // the centring so that the final size is the one being placed.
    window->adjustSize();
    editor::ui::centerOverActiveWindow(*window);
}

// Regex is tested first because currentOptions sets `escapes` in regex mode as well. Options with
// both flags set therefore return to Regular expression, and `escapes` alone selects Extended.
// Checking one radio is enough, as the group clears the others.
void AdvancedFindPanel::setModeFrom(bool regex, bool escapes) {
    if (regex)
        modeRegexRadio_->setChecked(true);
    else if (escapes)
        modeExtendedRadio_->setChecked(true);
    else
        modeNormalRadio_->setChecked(true);
}

void AdvancedFindPanel::show(const search::SearchOptions& options, const std::string& replacement,
                             bool wrapAround, QWidget* owner) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The build has to come first, since the theme and presentation calls below use the window.
    // The backward and in-selection boxes are not seeded from the arguments and keep their state
    // from the previous show.
    if (!panel_) buildPanel();
    panel_->applyTheme();
    queryCombo_->setEditText(render::toQString(options.query));
    replaceCombo_->setEditText(render::toQString(replacement));
    matchCaseCheck_->setChecked(options.caseSensitive);
    wholeWordCheck_->setChecked(options.wholeWord);
    setModeFrom(options.regex, options.escapes);
    wrapCheck_->setChecked(wrapAround);
    reloadHistory();
    reloadPresets();
    // Reloading the lists must not replace the seeded texts.
    queryCombo_->setEditText(render::toQString(options.query));
    replaceCombo_->setEditText(render::toQString(replacement));
    render::presentPanel(*panel_, owner);
    queryCombo_->setFocus(Qt::OtherFocusReason);
    // With the whole query selected, typing at once replaces the seeded text.
    queryCombo_->lineEdit()->selectAll();
}

void AdvancedFindPanel::setSummary(const QString& text, const QColor& color) {
    TAVRIN_ASSERT_MAIN_THREAD();
    summaryLabel_->setText(text.isEmpty() ? QStringLiteral(" ") : text);
    QPalette palette = summaryLabel_->palette();
    palette.setColor(QPalette::WindowText, color);
    summaryLabel_->setPalette(palette);
    // Makes the label draw with the palette role whose colour was just changed; with another
    // foreground role the new colour would not appear.
    summaryLabel_->setForegroundRole(QPalette::WindowText);
}

// Covers only what SearchOptions holds. The replacement, wrap-around and in-selection values
// travel beside it in fireApply. Whole word is reported as checked even in regex mode.
search::SearchOptions AdvancedFindPanel::currentOptions() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    search::SearchOptions options;
    options.query = queryCombo_->currentText().toStdString();
    options.caseSensitive = matchCaseCheck_->isChecked();
    options.wholeWord = wholeWordCheck_->isChecked();
    options.regex = modeRegexRadio_->isChecked();
    options.escapes = modeExtendedRadio_->isChecked() || modeRegexRadio_->isChecked();
    return options;
}

void AdvancedFindPanel::reloadHistory() {
    const auto refill = [](QComboBox* combo, const char* key) {
        // Saved because clear() also empties the edit field, and adding the first item to an empty
        // combo box makes that item current and puts its text in the field. The text is put back
        // once the list is full.
        const QString text = combo->currentText();
        combo->clear();
        for (const auto& entry : tools::history(key)) combo->addItem(render::toQString(entry));
        combo->setEditText(text);
    };
    refill(queryCombo_, tools::kFindQueryHistoryKey);
    refill(replaceCombo_, tools::kFindReplaceHistoryKey);
}

// Rebuilds the menu in the order presetChanged decodes, where separators count as items. With two
// presets: 0 title, 1 and 2 presets, 3 separator, 4 save, 5 delete, 6 separator, 7 import, 8
// export. With none there is no delete item: 0 title, 1 separator, 2 save, 3 separator, 4 import,
// 5 export.
void AdvancedFindPanel::reloadPresets() {
    searchPresets_ = tools::NamedSearchStore::load();
    presetPopup_->clear();
    presetPopup_->addItem(QStringLiteral("Presets"));
    for (const auto& preset : searchPresets_) presetPopup_->addItem(render::toQString(preset.name));
    presetPopup_->insertSeparator(presetPopup_->count());
    presetPopup_->addItem(QStringLiteral("Save as Preset\u2026"));
    if (!searchPresets_.empty()) presetPopup_->addItem(QStringLiteral("Delete a Preset\u2026"));
    presetPopup_->insertSeparator(presetPopup_->count());
    presetPopup_->addItem(QStringLiteral("Import Presets\u2026"));
    presetPopup_->addItem(QStringLiteral("Export Presets\u2026"));
    // Back to the title item, so the closed box does not go on showing a command that has already
    // run.
    presetPopup_->setCurrentIndex(0);
}

void AdvancedFindPanel::presetChanged(int index) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The count comes from the list cached by reloadPresets, not from the store, so it matches the
    // items on screen. The title and the separators match no branch below and do nothing.
    const int n = static_cast<int>(searchPresets_.size());
    if (index == n + 2) {
        savePreset();
    } else if (n > 0 && index == n + 3) {
        deletePreset();
    } else if (index == (n > 0 ? n + 5 : 4)) {
        importPresets();
    } else if (index == (n > 0 ? n + 6 : 5)) {
        exportPresets();
    } else if (index >= 1 && index <= n) {
        // Item 0 is the title, so item 1 is searchPresets_[0]. A preset holds no direction, scope
        // or wrap setting, and those boxes stay as they are.
        const tools::NamedSearch& preset = searchPresets_[static_cast<size_t>(index - 1)];
        queryCombo_->setEditText(render::toQString(preset.query));
        replaceCombo_->setEditText(render::toQString(preset.replacement));
        matchCaseCheck_->setChecked(preset.caseSensitive);
        wholeWordCheck_->setChecked(preset.wholeWord);
        setModeFrom(preset.regex, preset.escapes);
        presetPopup_->setCurrentIndex(index);
        // Reports the new state without starting a search; that waits for a button or Return.
        fireApply();
    }
}

// Both the optional and the function are tested, because calling an empty std::function throws.
// The backward box is not among the arguments; the two step actions read it themselves.
void AdvancedFindPanel::fireApply() {
    if (hooks && hooks->apply)
        hooks->apply(currentOptions(), replaceCombo_->currentText().toStdString(),
                     wrapCheck_->isChecked(), inSelectionCheck_->isChecked());
}

template <typename Call>
void AdvancedFindPanel::request(Call&& call) {
    // The state goes out first so that the hook called next can work with the current query and
    // scope. The histories are reloaded last, so entries recorded during either call appear in the
    // lists.
    fireApply();
    if (hooks) call(*hooks);
    reloadHistory();
}

void AdvancedFindPanel::findNextClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool backward = backwardCheck_->isChecked();
    request([backward](Hooks& h) {
        // A reference to the chosen hook, tested for being set before the call. With the backward
        // box checked Find Next runs `previous`, and without it `next`.
        if (auto& step = backward ? h.previous : h.next) step();
    });
}

// The mirror of findNextClicked: the backward box swaps the hooks, so Find Previous with the box
// checked runs `next` and walks down the document.
void AdvancedFindPanel::findPreviousClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool backward = backwardCheck_->isChecked();
    request([backward](Hooks& h) {
        if (auto& step = backward ? h.next : h.previous) step();
    });
}

// The hook takes no arguments; the query and the in-selection scope have reached the window
// through apply just before.
void AdvancedFindPanel::countClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    request([](Hooks& h) {
        if (h.count) h.count();
    });
}

void AdvancedFindPanel::findAllClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    request([](Hooks& h) {
        if (h.findAll) h.findAll();
    });
}

void AdvancedFindPanel::findAllOpenDocsClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    request([](Hooks& h) {
        if (h.findAllOpenDocuments) h.findAllOpenDocuments();
    });
}

void AdvancedFindPanel::bookmarkAllClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    request([](Hooks& h) {
        if (h.bookmarkAll) h.bookmarkAll();
    });
}

void AdvancedFindPanel::replaceClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Read before request runs, so the hook gets the text as it was at the click even if apply
    // leads to a change in the field. Capturing it by reference works because request calls the
    // lambda before it returns.
    const std::string replacement = replaceCombo_->currentText().toStdString();
    request([&replacement](Hooks& h) {
        if (h.replaceCurrent) h.replaceCurrent(replacement);
    });
}

void AdvancedFindPanel::replaceAllClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const std::string replacement = replaceCombo_->currentText().toStdString();
    // As in replaceClicked, apply has already carried the same text; here it is passed again
    // together with the order to replace.
    request([&replacement](Hooks& h) {
        if (h.replaceAll) h.replaceAll(replacement);
    });
}

// Shared by the Close button, the window's close callback and the title bar. The panel is hidden
// before the hook runs, so the hook sees isVisible() as false. The hook is called even when no
// window has been built, and apply is not sent.
void AdvancedFindPanel::closeClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (panel_) panel_->hide();
    if (hooks && hooks->panelClosed) hooks->panelClosed();
}

void AdvancedFindPanel::titleBarClosed() {
    TAVRIN_ASSERT_MAIN_THREAD();
    closeClicked();
}

void AdvancedFindPanel::savePreset() {
    const std::string query = queryCombo_->currentText().toStdString();
    // The query is tested untrimmed, so a single space can be saved as a search.
    if (query.empty()) {
        setSummary(QStringLiteral("Nothing to save \u2014 the find field is empty"),
                   secondaryColor());
    } else {
        // A prompt set by the caller wins; otherwise the Qt dialog is used. Both fit the same
        // std::function type.
        auto ask = prompts.presetName ? prompts.presetName : askPresetName;
        if (auto answer = ask(panel_)) {
            // "  errors " is saved as "errors". A name of blanks only is dropped without a
            // message, just like Cancel.
            const QString name = QString::fromStdString(*answer).trimmed();
            if (!name.isEmpty()) {
                const search::SearchOptions options = currentOptions();
                tools::NamedSearch preset;
                preset.name = name.toStdString();
                preset.query = options.query;
                preset.caseSensitive = options.caseSensitive;
                preset.wholeWord = options.wholeWord;
                preset.regex = options.regex;
                preset.escapes = options.escapes;
                preset.replacement = replaceCombo_->currentText().toStdString();
                tools::NamedSearchStore::save(preset);
                setSummary(QStringLiteral("Preset \u201c") + name + QStringLiteral("\u201d saved"),
                           secondaryColor());
            }
        }
    }
    // Runs on every path, cancelled ones included: it shows a newly saved preset and moves the
    // popup from the command back to its title.
    reloadPresets();
}

void AdvancedFindPanel::deletePreset() {
    if (!searchPresets_.empty()) {
        // The names are copied so that the returned index refers to the list the user was shown.
        std::vector<std::string> names;
        for (const auto& preset : searchPresets_) names.push_back(preset.name);
        auto ask = prompts.presetToDelete ? prompts.presetToDelete : askPresetToDelete;
        if (auto index = ask(panel_, names);
            index && *index >= 0 && *index < static_cast<int>(names.size()))
            tools::NamedSearchStore::deleteNamed(names[static_cast<size_t>(*index)]);
    }
    reloadPresets();
}

void AdvancedFindPanel::importPresets() {
    auto ask = prompts.importFile ? prompts.importFile : askImportFile;
    if (auto file = ask(panel_)) {
        // Any regular file within the limit (a named pipe would never end).
        const auto read = platform::readChosenFile(*file, tools::NamedSearchStore::kMaxImportBytes);
        if (!read) {
            // An unreadable file imports nothing; say so rather than stay silent.
            setSummary(QStringLiteral("Import failed \u2014 the file could not be read"),
                       orangeColor());
        } else {
            const std::vector<uint8_t> bytes(read->begin(), read->end());
            // Tests for the presence of a count, so an import of zero presets still counts as a
            // success. The message reads "Imported 1 preset" for one and "Imported 0 presets" or
            // "Imported 3 presets" otherwise.
            if (auto count = tools::NamedSearchStore::importJSON(bytes)) {
                setSummary(QStringLiteral("Imported %1 preset%2")
                               .arg(*count)
                               .arg(*count == 1 ? QString() : QStringLiteral("s")),
                           secondaryColor());
            } else {
                setSummary(QStringLiteral("Import failed \u2014 not a preset file"), orangeColor());
            }
        }
    }
    reloadPresets();
}

void AdvancedFindPanel::exportPresets() {
    const auto json = tools::NamedSearchStore::exportJSON();
    // Checked before any dialog opens, so the user is not asked for a file when there is nothing
    // to write.
    if (!json || tools::NamedSearchStore::load().empty()) {
        setSummary(QStringLiteral("No presets to export"), secondaryColor());
    } else {
        auto ask = prompts.exportFile ? prompts.exportFile : askExportFile;
        if (auto file = ask(panel_, QString::fromUtf8(tools::NamedSearchStore::kExportFileName))) {
            // A view of the bytes held by `json`, without a copy; `json` must outlive the write,
            // which it does as a local of this method.
            const std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
            // The returned value is an error, so a filled result means the write failed and an
            // empty one means success.
            if (auto error = persistence::replaceTextFile(*file, text)) {
                setSummary(
                    QStringLiteral("Export failed: ") + render::toQString(error->description()),
                    orangeColor());
            } else {
                setSummary(QStringLiteral("Presets exported to ") +
                               QString::fromStdString(platform::displayPath(file->filename())),
                           secondaryColor());
            }
        }
    }
    // Exporting changes no presets; the reload returns the popup to its title item.
    reloadPresets();
}

}  // namespace tavrin::findui
