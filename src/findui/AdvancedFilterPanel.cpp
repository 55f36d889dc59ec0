/*
 * Runs a tool window in which the user edits filter conditions, one per row, and hands the result
 * to the hooks. show() builds the window on first use, loads the options into rows, then sizes,
 * places and presents it. Apply and Extract All validate the rows and rebuild the options from
 * them. What the rows cannot display, such as conditions past kMaxRows, the severity gate and the
 * exclusion flag, is set aside by load() and put back by currentOptions(). Adding or removing a
 * single row ends in refreshRows(), which refits the window.
 */
#include "findui/AdvancedFilterPanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "editor/ui/PanelPlacement.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/WindowStacking.h"

namespace tavrin::findui {

namespace {

using lognav::LogSeverityRange;
using search::FilterCombinator;
using search::FilterCondition;
using search::FilterOptions;

QLabel* makeSmallLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    styleCaption(*label);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The checkbox and the two labels exist before the window does, so code that touches them needs no
// null check. unbuilt_ is their parent until buildPanel() moves them into the real window.
AdvancedFilterPanel::AdvancedFilterPanel() : unbuilt_(std::make_unique<QWidget>()) {
    entireFileCheck_ = new QCheckBox(
        QStringLiteral("Scan the entire file (beyond the loaded slice)"), unbuilt_.get());
    gateLabel_ = makeSmallLabel(unbuilt_.get());
    gateLabel_->hide();
    statusLabel_ = makeSmallLabel(unbuilt_.get());
    statusLabel_->hide();
}

AdvancedFilterPanel::~AdvancedFilterPanel() {
    // Deletes nothing when the window was never built; the three early widgets then go with
    // unbuilt_. Once built, they are children of the window and go with it.
    delete panel_.data();
}

bool AdvancedFilterPanel::isVisible() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return panel_ && panel_->isVisible();
}

QPushButton* AdvancedFilterPanel::button(const QString& title) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Finds only buttons registered in buttons_ by buildPanel(). Add Condition is made without
    // that list and is reached through addButton_.
    return buttonTitled(buttons_, title);
}

void AdvancedFilterPanel::buildPanel() {
    // Closing by either route only hides the window, so its rows, size and position survive.
    // Confirming takes the same path as the Apply button, validation included.
    auto* window = new ToolPanelWindow({.close = [this] { closeClicked(); },
                                        .closeFromTitle = [this] { closeClicked(); },
                                        .confirm = [this] { applyClicked(); }});
    panel_ = window;
    window->setWindowTitle(QStringLiteral("Filter Lines"));

    mainStack_ = new QVBoxLayout(window);
    mainStack_->setContentsMargins(20, 16, 20, 16);
    mainStack_->setSpacing(8);
    // As large as the rows and texts need, wider when the user widens it.
    mainStack_->setSizeConstraint(QLayout::SetMinimumSize);

    auto* header = makeSmallLabel(window);
    header->setText(
        QStringLiteral("Show only lines matching these conditions (AND binds tighter "
                       "than OR; \u2260 excludes):"));
    mainStack_->addWidget(header);

    // The rows stack from the top of a scroll area that shows at most six.
    auto* box = new QGroupBox(window);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    conditionsScroll_ = new QScrollArea(box);
    conditionsScroll_->setFrameShape(QFrame::NoFrame);
    conditionsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    conditionsScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    conditionsScroll_->setWidgetResizable(true);
    rowsView_ = new QWidget;
    conditionsStack_ = new QVBoxLayout(rowsView_);
    conditionsStack_->setContentsMargins(kStackInset, kStackInset, kStackInset, kStackInset);
    conditionsStack_->setSpacing(kRowSpacing);
    // This stretch stays the last item of the stack. addRow() inserts in front of it, so spare
    // height gathers below the rows.
    conditionsStack_->addStretch(1);
    conditionsScroll_->setWidget(rowsView_);
    // Room for one row to begin with; refreshRows() sets the height again as rows come and go.
    conditionsScroll_->setFixedHeight(kRowHeight + 2 * kStackInset);
    boxLayout->addWidget(conditionsScroll_);
    mainStack_->addWidget(box);

    // Taking the widget out of unbuilt_ hands its ownership to the window. The checkbox and the
    // status label below move the same way.
    gateLabel_->setParent(window);
    mainStack_->addWidget(gateLabel_);

    addButton_ = makePanelButton(QStringLiteral("Add Condition"), false, window);
    connect(addButton_, &QPushButton::clicked, this, &AdvancedFilterPanel::addClicked);
    mainStack_->addWidget(addButton_, 0, Qt::AlignLeft);
    mainStack_->addSpacing(6);
    entireFileCheck_->setParent(window);
    mainStack_->addWidget(entireFileCheck_);
    mainStack_->addSpacing(8);
    statusLabel_->setParent(window);
    mainStack_->addWidget(statusLabel_);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(10);
    const auto make = [&](const QString& title, void (AdvancedFilterPanel::*action)()) {
        return addPanelButton(buttons_, title, title == QStringLiteral("Apply"), window, this,
                              [this, action] { (this->*action)(); });
    };
    buttonRow->addWidget(make(QStringLiteral("Extract All"), &AdvancedFilterPanel::extractClicked));
    buttonRow->addWidget(make(QStringLiteral("Clear"), &AdvancedFilterPanel::clearClicked));
    buttonRow->addStretch(1);
    buttonRow->addWidget(make(QStringLiteral("Close"), &AdvancedFilterPanel::closeClicked));
    QPushButton* apply = make(QStringLiteral("Apply"), &AdvancedFilterPanel::applyClicked);
    apply->setMinimumWidth(84);
    buttonRow->addWidget(apply);
    auto* buttons = new QWidget(window);
    buttons->setLayout(buttonRow);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    mainStack_->addWidget(buttons);
}

// Sizes the window to its present contents. The width is the largest of three values, so a window
// the user widened to 900 stays at 900 while kWidth and the minimum are smaller. The height is
// worked out afresh and can shrink, for example after a row is removed. Does nothing before the
// window is built.
void AdvancedFilterPanel::fitPanel() {
    if (!panel_) return;
    // The rows never scroll sideways: their area is as wide as they need.
    if (rowsView_ && conditionsScroll_)
        conditionsScroll_->setMinimumWidth(
            rowsView_->minimumSizeHint().width() +
            conditionsScroll_->verticalScrollBar()->sizeHint().width());
    // Brings the layout up to date first, so that the size hints read below count the rows and
    // labels as they are now.
    mainStack_->activate();
    // The designed width at least; the height the contents need at that
    // width (the wrapped captions included). Grows, never shrinks a width
    // the user chose.
    const int width = std::max({kWidth, panel_->width(), panel_->minimumSizeHint().width()});
    const int height =
        panel_->hasHeightForWidth() ? panel_->heightForWidth(width) : panel_->sizeHint().height();
    panel_->resize(width, std::max(height, panel_->minimumSizeHint().height()));
}

void AdvancedFilterPanel::show(const FilterOptions& options, bool canScanEntireFile,
                               bool scanEntireFile, QWidget* owner) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!panel_) buildPanel();
    panel_->applyTheme();
    load(options);
    entireFileCheck_->setVisible(canScanEntireFile);
    entireFileCheck_->setChecked(scanEntireFile);
    // load() has just shown the gate from the given options. A live provider overrides that here,
    // and its answer counts even when it is nullopt, which hides the label.
    updateGateLabel(liveSeverityGateProvider ? liveSeverityGateProvider() : loadedGate_);
    fitPanel();
    if (!placed_) {
        // Placed once, at its first showing, with its size known.
        placed_ = true;
        editor::ui::centerOverActiveWindow(*panel_);
    }
    render::presentPanel(*panel_, owner);
    focusFirstField();
}

void AdvancedFilterPanel::showAddingCondition(const FilterOptions& options, bool canScanEntireFile,
                                              bool scanEntireFile, QWidget* owner) {
    TAVRIN_ASSERT_MAIN_THREAD();
    show(options, canScanEntireFile, scanEntireFile, owner);
    // With no conditions, show() has already put up one blank row and focused it, so a second is
    // added only when real conditions were loaded. If the rows are at kMaxRows, addClicked() does
    // nothing and the focus stays where show() put it.
    if (!options.normalized().conditions.empty()) addClicked();
}

void AdvancedFilterPanel::removeAllRows() {
    for (PanelConditionRow* row : conditionRows_) {
        conditionsStack_->removeWidget(row);
        delete row;
    }
    conditionRows_.clear();
}

// Replaces everything the panel holds: rows, hidden conditions, carried settings and status text.
// The entire-file checkbox is left alone; show() sets it. There is at least one row afterwards,
// blank when the options have no conditions.
void AdvancedFilterPanel::load(const FilterOptions& given) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!panel_) buildPanel();
    const FilterOptions options = given.normalized();
    loadedGate_ = options.severityGate;
    loadedRecordScoped_ = options.recordScopedSignals;
    loadedExclude_ = options.exclude;
    updateGateLabel(loadedGate_);
    setStatus({}, false);
    removeAllRows();
    hidden_.clear();
    if (options.conditions.empty()) {
        addRow(std::nullopt, FilterCombinator::and_);
    } else {
        for (size_t i = 0; i < options.conditions.size(); ++i) {
            // A row carries the joiner that links it to the row before, so condition i takes
            // joiner i - 1: of three conditions, the second gets joiner 0 and the third joiner 1.
            // The first has nothing before it, and its and_ is a placeholder.
            const FilterCombinator joiner =
                i == 0 ? FilterCombinator::and_ : options.effectiveJoiner(i - 1);
            if (i < static_cast<size_t>(kMaxRows))
                addRow(options.conditions[i], joiner);
            else
                hidden_.emplace_back(joiner, options.conditions[i]);
        }
    }
    showHiddenNotice();
    fitPanel();
}

// Appends a row, blank when no condition is given. At kMaxRows it returns without adding one, so
// callers that need the new row check the count first.
void AdvancedFilterPanel::addRow(const std::optional<FilterCondition>& condition,
                                 FilterCombinator joiner) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (static_cast<int>(conditionRows_.size()) >= kMaxRows) return;
    if (!panel_) buildPanel();
    auto* row = new PanelConditionRow(rowsView_);
    // The guarded callback answers through its out parameter, which stays nullopt when the panel
    // has no provider. The panel's provider is looked up at each call, so one set after the row
    // was made still takes effect. The day anchor below works the same way.
    row->timestampSettingsProvider =
        [settings = alive_.guard([this](std::optional<lognav::LogTimestampSettings>& out) {
            if (timestampSettingsProvider) out = timestampSettingsProvider();
        })]() mutable {
            std::optional<lognav::LogTimestampSettings> out;
            settings(out);
            return out;
        };
    row->dayAnchorProvider = [anchor = alive_.guard([this](std::optional<lognav::LogInstant>& out) {
        if (dayAnchorProvider) out = dayAnchorProvider();
    })]() mutable {
        std::optional<lognav::LogInstant> out;
        anchor(out);
        return out;
    };
    if (condition) row->load(*condition);
    row->setJoiner(joiner);
    row->onRemove = alive_.guard([this](PanelConditionRow& r) { removeRow(r); });
    // Fixed after loading, so the size hint that is read belongs to the row as filled.
    row->setFixedHeight(rowHeight(*row));
    conditionRows_.push_back(row);
    // Before the stretch that keeps the rows at the top.
    conditionsStack_->insertWidget(static_cast<int>(conditionRows_.size()) - 1, row);
    refreshRows();
}

// Drops one row on its own request. The last remaining row stays, which keeps the panel from ever
// being emptied this way.
void AdvancedFilterPanel::removeRow(PanelConditionRow& row) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (conditionRows_.size() < 2) return;
    conditionsStack_->removeWidget(&row);
    std::erase(conditionRows_, &row);
    // The call comes from the row's own onRemove, so the row must outlive it: it is hidden now and
    // deleted once control is back in the event loop.
    row.hide();
    row.deleteLater();
    refreshRows();
}

// Restores what depends on the number and order of rows. When the first row is removed, the second
// moves up and loses its joiner, since nothing precedes it any more.
void AdvancedFilterPanel::refreshRows() {
    for (size_t i = 0; i < conditionRows_.size(); ++i) {
        QComboBox* joiner = conditionRows_[i]->joinerPopup();
        joiner->setVisible(i > 0);
        joiner->setEnabled(i > 0);
    }
    if (addButton_) addButton_->setEnabled(static_cast<int>(conditionRows_.size()) < kMaxRows);
    // The area shows between one row and kVisibleRows, and scrolls beyond that. Three rows need
    // three heights, two gaps and both insets. The first row's height stands for all of them.
    const int n = std::clamp(static_cast<int>(conditionRows_.size()), 1, kVisibleRows);
    const int height = conditionRows_.empty() ? kRowHeight : rowHeight(*conditionRows_.front());
    if (conditionsScroll_)
        conditionsScroll_->setFixedHeight(height * n + kRowSpacing * (n - 1) + 2 * kStackInset);
    fitPanel();
}

int AdvancedFilterPanel::rowHeight(const PanelConditionRow& row) {
    return std::max(kRowHeight, row.sizeHint().height());
}

void AdvancedFilterPanel::updateGateLabel(const std::optional<LogSeverityRange>& gate) {
    if (!gate) {
        gateLabel_->clear();
        gateLabel_->hide();
        return;
    }
    const auto title = LogSeverityRange::gateTitle(*gate);
    // A gate without a title of its own is named by its description.
    const std::string name = title ? std::string(*title) : gate->description();
    gateLabel_->setText(QStringLiteral("Severity: ") + QString::fromStdString(name) +
                        QStringLiteral(" applies over every row (set in the filter bar)."));
    gateLabel_->show();
}

void AdvancedFilterPanel::setStatus(const QString& text, bool error) {
    statusLabel_->setText(text);
    statusLabel_->setVisible(!text.isEmpty());
    // Errors are red in the shade for the current theme, notices take the placeholder colour. The
    // choice is made when the text is set, so a notice that follows an error also resets the
    // colour.
    QPalette palette = statusLabel_->palette();
    palette.setColor(QPalette::WindowText,
                     error ? render::toQColor(render::systemColor(
                                 render::SystemColor::red, render::EditorTheme::current().dark()))
                           : QPalette().color(QPalette::PlaceholderText));
    statusLabel_->setPalette(palette);
    statusLabel_->setForegroundRole(QPalette::WindowText);
}

// Also serves to wipe an old validation error: with nothing hidden it clears the status line.
void AdvancedFilterPanel::showHiddenNotice() {
    const auto n = static_cast<int>(hidden_.size());
    if (n == 0) {
        setStatus({}, false);
        return;
    }
    setStatus(
        n == 1 ? QStringLiteral("1 more condition is not shown here; Apply keeps it.")
               : QStringLiteral("%1 more conditions are not shown here; Apply keeps them.").arg(n),
        false);
}

// Prefers the first row whose text or time field can take focus, passing over severity rows. If
// there is none, the first row's main control gets it, whatever its kind.
void AdvancedFilterPanel::focusFirstField() {
    for (PanelConditionRow* row : conditionRows_) {
        QWidget* candidate = nullptr;
        if (row->kind() == PanelConditionRow::Kind::timeWindow)
            candidate = row->fromField();
        else if (row->kind() == PanelConditionRow::Kind::text)
            candidate = row->queryField();
        if (candidate && candidate->isEnabled() && candidate->focusPolicy() != Qt::NoFocus) {
            candidate->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    if (conditionRows_.empty()) return;
    PanelConditionRow* first = conditionRows_.front();
    switch (first->kind()) {
        case PanelConditionRow::Kind::timeWindow:
            first->fromField()->setFocus(Qt::OtherFocusReason);
            break;
        case PanelConditionRow::Kind::text:
            first->queryField()->setFocus(Qt::OtherFocusReason);
            break;
        case PanelConditionRow::Kind::severity:
            first->severityPopup()->setFocus(Qt::OtherFocusReason);
            break;
    }
}

// Rebuilds the options from the rows, then the hidden conditions. Blank rows are skipped, and a
// joiner is stored only when a condition already precedes it, so there is one joiner fewer than
// conditions. With rows A, blank and C, the result is A and C linked by the joiner of C's row.
FilterOptions AdvancedFilterPanel::currentOptions() {
    TAVRIN_ASSERT_MAIN_THREAD();
    FilterOptions options;
    for (PanelConditionRow* row : conditionRows_) {
        FilterCondition c = row->condition();
        if (c.isEmpty()) continue;
        if (!options.conditions.empty()) options.joiners.push_back(row->joiner());
        options.conditions.push_back(std::move(c));
    }
    // Conditions the panel could not show go on after the rows, unchanged.
    for (const auto& [joiner, condition] : hidden_) {
        if (!options.conditions.empty()) options.joiners.push_back(joiner);
        options.conditions.push_back(condition);
    }
    // Mirrors the first joiner; and_ when there are fewer than two conditions.
    options.combinator = options.joiners.empty() ? FilterCombinator::and_ : options.joiners.front();
    // The rows cannot show an exclusion over mixed joiners: it is carried
    // from the options last loaded, as the gate is.
    options.exclude = loadedExclude_ && !options.conditions.empty();
    // The live gate wins over the loaded one, so a change made in the filter bar while the panel
    // is open is not undone by applying.
    options.severityGate = liveSeverityGateProvider ? liveSeverityGateProvider() : loadedGate_;
    options.recordScopedSignals = loadedRecordScoped_;
    return options;
}

// Stops at the first row with a message and reports it counted from 1, so index 0 reads as Row 1.
// Rows further down are not checked until that one is corrected.
bool AdvancedFilterPanel::validate() {
    for (size_t i = 0; i < conditionRows_.size(); ++i) {
        PanelConditionRow* row = conditionRows_[i];
        // Called for its effect on validationMessage, which is read next; the condition itself is
        // dropped.
        row->condition();
        if (row->validationMessage) {
            setStatus(QStringLiteral("Row %1: ").arg(i + 1) +
                          QString::fromStdString(*row->validationMessage),
                      true);
            // The error text may wrap over more lines than the old status, so the window is
            // refitted.
            refreshRows();
            return false;
        }
    }
    return true;
}

void AdvancedFilterPanel::applyClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!validate()) return;
    // Validation passed, so an error from an earlier attempt gives way to the notice or to
    // nothing.
    showHiddenNotice();
    if (hooks && hooks->apply) hooks->apply(currentOptions(), entireFileCheck_->isChecked());
}

void AdvancedFilterPanel::extractClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!validate()) return;
    showHiddenNotice();
    if (!hooks) return;
    // Applying comes first because extractAll takes no arguments: the conditions on screen reach
    // the owner only through apply.
    if (hooks->apply) hooks->apply(currentOptions(), entireFileCheck_->isChecked());
    if (hooks->extractAll) hooks->extractAll();
}

void AdvancedFilterPanel::clearClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Leaves one blank row and forgets the hidden conditions and the carried gate and flags, so a
    // later Apply cannot bring them back from here. The clear hook runs after that.
    load(FilterOptions::empty());
    if (hooks && hooks->clear) hooks->clear();
}

void AdvancedFilterPanel::closeClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (panel_) panel_->hide();
}

void AdvancedFilterPanel::addClicked() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Repeats the limit test of addRow(), because back() below must be the new row and not an
    // older one.
    if (static_cast<int>(conditionRows_.size()) >= kMaxRows) return;
    addRow(std::nullopt, FilterCombinator::and_);
    fitPanel();
    PanelConditionRow* last = conditionRows_.back();
    // The new row can lie below the visible part of the list, so it is scrolled into view before
    // its query field takes the focus.
    conditionsScroll_->ensureWidgetVisible(last);
    last->queryField()->setFocus(Qt::OtherFocusReason);
}

}  // namespace tavrin::findui
