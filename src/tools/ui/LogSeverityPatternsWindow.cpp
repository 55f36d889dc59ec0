/*
 * Edits an ordered list of severity patterns held in elements_, whose indices match the list rows.
 * User edits reach storeSelection(), which rebuilds the selected entry from the editors, checks
 * it, saves through persist() and refreshes its row. Adding, removing and moving change elements_
 * first, then rebuild the list and select a row, which refills the editors. persist() writes the
 * list without blank patterns and then notifies observers. Entries that asPattern() cannot read
 * can be moved or removed but not edited.
 */
#include "tools/ui/LogSeverityPatternsWindow.h"

#include <QHBoxLayout>

#include <algorithm>

#include "lognav/CompiledLogSeverityRules.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::tools::ui {

namespace {

using lognav::LogSeverity;
using lognav::LogSeverityPattern;

constexpr const char* kSeverityPatternsHelp =
    "A pattern that matches anywhere on a line gives the line this level, ahead of the built-in "
    "words (ERROR, WARN, INFO, DEBUG, FATAL and their relatives). Patterns apply top to bottom "
    "in the order shown; the first match wins. Use the arrows to reorder. Levels drive the row "
    "tint, the minimap ticks and the Severity filter.";

QString levelName(LogSeverity level) {
    const auto name = lognav::displayName(level);
    return render::toQString(name);
}

void colourLabel(QLabel* label, const char* colour) {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

}  // namespace

LogSeverityPatternsWindow::LogSeverityPatternsWindow()
    : ListEditorWindow(QStringLiteral("Log Severity Patterns"), QSize(620, 400), 220,
                       QString::fromUtf8(kSeverityPatternsHelp)) {
    patternField_ = new QLineEdit;
    patternField_->setPlaceholderText(QStringLiteral("Pattern (E/ or ^\\d+ crit)"));
    QFont mono = render::fixedPitchFont();
    mono.setPointSizeF(render::uiPointSize(12));
    patternField_->setFont(mono);
    levelPopup_ = new QComboBox;
    // Starts at 1, so popup index n stands for kAllLogSeverities[n + 1]. fillEditors() subtracts
    // that one and storeSelection() adds it back; the three must change together.
    for (size_t i = 1; i < lognav::kAllLogSeverities.size(); ++i) {
        levelPopup_->addItem(QStringLiteral("Level: ") + levelName(lognav::kAllLogSeverities[i]));
    }
    levelPopup_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    regexCheck_ = new QCheckBox(QStringLiteral("Regular expression"));
    caseCheck_ = new QCheckBox(QStringLiteral("Match case"));
    errorLabel_ = new QLabel;
    errorLabel_->setWordWrap(true);
    QFont small = errorLabel_->font();
    small.setPointSizeF(render::uiPointSize(11));
    errorLabel_->setFont(small);
    colourLabel(errorLabel_, "red");
    editors()->addWidget(patternField_);
    editors()->addWidget(levelPopup_, 0, Qt::AlignLeft);
    editors()->addWidget(regexCheck_);
    editors()->addWidget(caseCheck_);
    editors()->addWidget(errorLabel_);
    editors()->addStretch(1);

    orderNote_ =
        new QLabel(QStringLiteral("Patterns are tried top to bottom; the first match wins."));
    orderNote_->setWordWrap(true);
    orderNote_->setFont(small);
    orderNote_->setForegroundRole(QPalette::PlaceholderText);
    // Index 1 lies between the list, at 0, and the row of buttons.
    listColumn()->insertWidget(1, orderNote_);
    moveUpButton_ = new QPushButton(QStringLiteral("\u25B2"));
    moveUpButton_->setToolTip(QStringLiteral("Move the selected pattern up (it is tried earlier)"));
    moveDownButton_ = new QPushButton(QStringLiteral("\u25BC"));
    moveDownButton_->setToolTip(
        QStringLiteral("Move the selected pattern down (it is tried later)"));
    for (auto* button : {moveUpButton_, moveDownButton_}) button->setFixedWidth(28);
    // The base class left "+" at 0, "−" at 1 and a stretch at 2. The gap goes in at 2 and the
    // arrows at 3 and 4, which pushes the stretch to 5 and keeps all four buttons on the left.
    buttonRow()->insertSpacing(2, 8);
    buttonRow()->insertWidget(3, moveUpButton_);
    buttonRow()->insertWidget(4, moveDownButton_);

    // editingFinished comes on Return or when the field loses focus, so a half-typed expression is
    // neither checked nor saved.
    connect(patternField_, &QLineEdit::editingFinished, this, [this] { storeSelection(); });
    // This signal and toggled below also fire when fillEditors() sets the values; storeSelection()
    // turns those calls away through suppressStore().
    connect(levelPopup_, &QComboBox::currentIndexChanged, this, [this](int) { storeSelection(); });
    for (auto* check : {regexCheck_, caseCheck_}) {
        connect(check, &QCheckBox::toggled, this, [this](bool) { storeSelection(); });
    }
    connect(addButton(), &QPushButton::clicked, this, [this] { addPattern(); });
    connect(removeButton(), &QPushButton::clicked, this, [this] { removePattern(); });
    connect(moveUpButton_, &QPushButton::clicked, this, [this] { movePattern(-1); });
    connect(moveDownButton_, &QPushButton::clicked, this, [this] { movePattern(+1); });
}

LogSeverityPatternsWindow::~LogSeverityPatternsWindow() {
    // Has to run while elements_ still exists: a focus loss during destruction would otherwise
    // bring storeSelection() to a destroyed vector.
    beginTeardown();
}

// Reads the store anew each time, which drops blank patterns left from an earlier showing. The
// rows must exist before one is selected, and the editors are filled before present() measures the
// window.
void LogSeverityPatternsWindow::show() {
    elements_ = lognav::LogSeverityPatternStore::loadStoredElements();
    reloadTable();
    selectRow(elements_.empty() ? -1 : 0);
    present();
}

QString LogSeverityPatternsWindow::rowTitle(int row) const {
    return rowTitle(elements_[static_cast<size_t>(row)]);
}

bool LogSeverityPatternsWindow::rowGreyed(int row) const {
    return !elements_[static_cast<size_t>(row)].isPattern();
}

// For the pattern "^\d+ crit" with both options on, the title is the pattern, a dot, the level
// name, then " .*" and " Aa". Trimming serves only the test for blankness; the text is shown as
// stored.
QString LogSeverityPatternsWindow::rowTitle(const Element& element) {
    const auto* pattern = element.asPattern();
    if (!pattern) return QStringLiteral("(entry from a newer Tavrin)  \u00B7  kept as stored");
    QString title = trimmedBlank(pattern->pattern).empty()
                        ? QStringLiteral("(empty)")
                        : QString::fromStdString(pattern->pattern);
    title += QStringLiteral("  \u00B7  ") + levelName(pattern->level);
    if (pattern->regex) title += QStringLiteral(" .*");
    if (pattern->caseSensitive) title += QStringLiteral(" Aa");
    return title;
}

// The remove and move buttons are left out on purpose of this list: they work on entries that
// cannot be edited too.
void LogSeverityPatternsWindow::setEditorsEnabled(bool enabled) {
    for (QWidget* editor :
         std::initializer_list<QWidget*>{patternField_, levelPopup_, regexCheck_, caseCheck_}) {
        editor->setEnabled(enabled);
    }
}

void LogSeverityPatternsWindow::fillEditors(int row) {
    // Done before the early return below, since the arrows depend on the row's position and not on
    // whether the entry can be edited.
    updateMoveButtons();
    const auto* pattern = row < 0 ? nullptr : elements_[static_cast<size_t>(row)].asPattern();
    if (!pattern) {
        // No entry, or one this version cannot edit.
        setEditorsEnabled(row < 0);
        patternField_->clear();
        levelPopup_->setCurrentIndex(static_cast<int>(lognav::toRaw(LogSeverity::error)) - 1);
        regexCheck_->setChecked(false);
        caseCheck_->setChecked(true);
        if (row < 0) {
            errorLabel_->clear();
        } else {
            colourLabel(errorLabel_, "gray");
            errorLabel_->setText(QString::fromUtf8(kOpaqueMessage));
        }
        return;
    }
    setEditorsEnabled(true);
    patternField_->setText(QString::fromStdString(pattern->pattern));
    // A raw level of 3 selects index 2. Raw 0 has no popup entry and would give -1, so the first
    // entry is shown; the stored level stays as it is until an edit is stored.
    levelPopup_->setCurrentIndex(std::max(static_cast<int>(lognav::toRaw(pattern->level)) - 1, 0));
    regexCheck_->setChecked(pattern->regex);
    caseCheck_->setChecked(pattern->caseSensitive);
    validatePattern(*pattern);
}

// With three entries, row 0 can only move down, row 2 only up and row 1 both ways. With no
// selection both buttons are off.
void LogSeverityPatternsWindow::updateMoveButtons() {
    const int row = selectedRow();
    const int n = count();
    moveUpButton_->setEnabled(row > 0 && row < n);
    moveDownButton_->setEnabled(row >= 0 && row < n - 1);
}

// Compiles this pattern alone, so the first error is its own. It only reports: storeSelection()
// saves a pattern that does not compile all the same. A compile error takes precedence over the
// exact-case note, and the last branch also clears what an earlier entry left in the label.
void LogSeverityPatternsWindow::validatePattern(const LogSeverityPattern& pattern) {
    const lognav::CompiledLogSeverityRules compiled(lognav::LogSeverityRules{{pattern}});
    if (!compiled.compileErrors().empty()) {
        colourLabel(errorLabel_, "red");
        errorLabel_->setText(QStringLiteral("Not a valid regular expression: ") +
                             QString::fromStdString(compiled.compileErrors().front().second) +
                             QStringLiteral(" (this pattern is ignored)"));
    } else if (pattern.requiresExactCase()) {
        colourLabel(errorLabel_, "orange");
        errorLabel_->setText(QString::fromUtf8(kExactCaseMessage));
    } else {
        colourLabel(errorLabel_, "red");
        errorLabel_->clear();
    }
}

void LogSeverityPatternsWindow::storeSelection() {
    if (suppressStore()) return;
    const int row = selectedRow();
    if (row < 0) return;
    auto& element = elements_[static_cast<size_t>(row)];
    const auto* old = element.asPattern();
    // An entry that cannot be read as a pattern is never overwritten from the editors.
    if (!old) return;
    LogSeverityPattern pattern;
    pattern.pattern = patternField_->text().toStdString();  // as typed, not trimmed
    // The clamp turns "no current item" (-1) into 0, so the array index is between 1 and 7.
    pattern.level = lognav::kAllLogSeverities[static_cast<size_t>(
        std::clamp(levelPopup_->currentIndex(), 0, 6) + 1)];
    pattern.regex = regexCheck_->isChecked();
    pattern.caseSensitive = caseCheck_->isChecked();
    // Fields this code does not know are carried over; without this, editing a pattern would drop
    // them from the store.
    pattern.unknownFields = old->unknownFields;
    // old was obtained from this element, so everything needed from it is read before the
    // assignment.
    element = Element::pattern(pattern);
    validatePattern(pattern);
    persist();
    // Only the row's text changes, so the selection and the editors stay as they are. Nothing is
    // compared with the old entry: Return on unchanged text saves and notifies as well.
    reloadRow(row);
}

// Filters a copy and leaves elements_ whole, so the row numbers still fit. From "E/", a blank and
// an unreadable entry, the first and third are saved. Observers are told after the save and can
// read the new list from the store.
void LogSeverityPatternsWindow::persist() {
    std::vector<Element> stored;
    for (const auto& element : elements_) {
        const auto* pattern = element.asPattern();
        // Blank patterns live only in the window.
        if (pattern && trimmedBlank(pattern->pattern).empty()) continue;
        stored.push_back(element);
    }
    lognav::LogSeverityPatternStore::save(stored);
    onChanged.notify();
}

// Reuses the first blank pattern if there is one, so repeated clicks do not pile up empty rows.
// Nothing is saved here, as a blank would be filtered out anyway; the entry is first stored when
// it gets text.
void LogSeverityPatternsWindow::addPattern() {
    int target = -1;
    for (size_t i = 0; i < elements_.size(); ++i) {
        const auto* pattern = elements_[i].asPattern();
        if (pattern && trimmedBlank(pattern->pattern).empty()) {
            target = static_cast<int>(i);
            break;
        }
    }
    if (target < 0) {
        LogSeverityPattern blank;
        blank.level = LogSeverity::error;
        blank.caseSensitive = true;
        elements_.push_back(Element::pattern(blank));
        reloadTable();
        target = count() - 1;
    }
    selectRow(target);
    patternField_->setFocus(Qt::OtherFocusReason);
}

void LogSeverityPatternsWindow::removePattern() {
    const int row = selectedRow();
    if (row < 0) return;
    elements_.erase(elements_.begin() + row);
    persist();
    reloadTable();
    // Stays at the same position, which now holds the next entry. Removing row 2 of three gives
    // min(2, 1) = 1, the new last row.
    selectRow(elements_.empty() ? -1 : std::min(row, count() - 1));
}

void LogSeverityPatternsWindow::movePattern(int step) {
    const int row = selectedRow();
    const int to = row + step;
    // The test of row is needed besides that of to: with no selection, row -1 and step +1 give to
    // = 0, which looks valid.
    if (row < 0 || to < 0 || to >= count()) return;
    std::swap(elements_[static_cast<size_t>(row)], elements_[static_cast<size_t>(to)]);
    persist();
    reloadTable();
    // Follows the moved entry; reloadTable() alone would leave the selection on the one it changed
    // places with.
    selectRow(to);
}

}  // namespace tavrin::tools::ui
