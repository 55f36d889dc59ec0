// The row filter panel (see CSVFilterPanel.h).

#include "csvui/CSVFilterPanel.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "csvui/CSVPanelSupport.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::csvui {

namespace {

// The font comes in by value, so the widget's own family and style stay and only size and weight
// change. The weight is set even when none is passed, which turns a bold font normal.
QFont sizedFont(QFont font, double designPoints, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(render::uiPointSize(designPoints));
    font.setWeight(weight);
    return font;
}

// The label is only a symbol, so the tool tip explains it and the accessible name gives screen
// readers real words.
QPushButton* toggle(const QString& title, const QString& tip, const QString& name,
                    QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setCheckable(true);
    button->setFlat(true);
    button->setFont(sizedFont(button->font(), 11, QFont::Medium));
    button->setToolTip(tip);
    button->setAccessibleName(name);
    // Push buttons in a dialog are auto-default unless told otherwise, and one that has focus
    // would take Return away from Filter.
    button->setAutoDefault(false);
    return button;
}

// A small "+" drawn in the button's text colour.
QIcon plusIcon(const QColor& colour) {
    // At a device pixel ratio of 2 the 18 pixels cover 9 by 9 logical units, so the two strokes
    // cross in the middle at 4.5 and end 1 unit from the edges.
    QPixmap pixmap(18, 18);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4.5, 1), QPointF(4.5, 8));
    p.drawLine(QPointF(1, 4.5), QPointF(8, 4.5));
    return QIcon(pixmap);
}

}  // namespace

CSVConditionRow::CSVConditionRow(const QStringList& columns, QWidget* parent) : QWidget(parent) {
    joinerPopup_ = new QComboBox(this);
    // The positions matter: addConditionRow sets 1 for "or", and collectConditions reads 1 as or_
    // and anything else as and_.
    joinerPopup_->addItems({"and", "or"});
    joinerPopup_->setFont(sizedFont(joinerPopup_->font(), 11, QFont::Medium));
    joinerPopup_->setToolTip(QStringLiteral(
        "How this condition combines with the one above (AND binds tighter than OR)"));
    joinerPopup_->setAccessibleName(QStringLiteral("Combine With Previous Condition"));
    joinerPopup_->setFixedWidth(std::max(62, joinerPopup_->sizeHint().width()));

    scopePopup_ = new QComboBox(this);
    scopePopup_->setFont(sizedFont(scopePopup_->font(), 11));
    scopePopup_->setToolTip(
        QStringLiteral("Where this condition looks: the whole raw line (can match across "
                       "fields), any column, or one column"));
    scopePopup_->setAccessibleName(QStringLiteral("Condition Scope"));
    // Needs scopePopup_ to exist already, since it fills and measures it.
    setColumns(columns);

    queryField_ = new QLineEdit(this);
    queryField_->setPlaceholderText(QStringLiteral("Value"));
    queryField_->setFont(sizedFont(queryField_->font(), 13));
    queryField_->setMinimumWidth(160);

    matchPopup_ = new QComboBox(this);
    // The order is shared with kMatches in collectConditions, which looks the kind up by position.
    // A new or moved entry has to change there too, along with the clamp to 4 and the test for
    // position 1.
    matchPopup_->addItems({"Contains", "Does Not Contain", "Equals", "Greater Than", "Less Than"});
    matchPopup_->setFont(sizedFont(matchPopup_->font(), 11));
    matchPopup_->setAccessibleName(QStringLiteral("Match Kind"));
    matchPopup_->setFixedWidth(std::max(128, matchPopup_->sizeHint().width()));

    matchCaseButton_ = toggle(QStringLiteral("Aa"), QStringLiteral("Match case"),
                              QStringLiteral("Match Case"), this);
    negateButton_ = toggle(QStringLiteral("\u2260"),
                           QStringLiteral("Exclude: this condition matches rows WITHOUT the value"),
                           QStringLiteral("Exclude Matching Rows"), this);
    removeButton_ = new QPushButton(QStringLiteral("\u2212"), this);
    removeButton_->setToolTip(QStringLiteral("Remove this condition"));
    removeButton_->setAccessibleName(QStringLiteral("Remove Condition"));
    removeButton_->setAutoDefault(false);
    connect(removeButton_, &QPushButton::clicked, this, [this] { removeClicked(); });

    for (QPushButton* button : {matchCaseButton_, negateButton_, removeButton_})
        render::fitButtonToText(*button);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    // The value field alone has a stretch factor, so extra width goes to it while the others keep
    // their size.
    for (QWidget* w :
         std::initializer_list<QWidget*>{joinerPopup_, scopePopup_, queryField_, matchPopup_,
                                         matchCaseButton_, negateButton_, removeButton_})
        layout->addWidget(w, w == queryField_ ? 1 : 0);
}

void CSVConditionRow::setColumns(const QStringList& columns) {
    // Read before clear(), which drops the current index. On the first call the pop-up is empty
    // and gives -1, so "Whole line" is chosen. The position is kept, not the title: position 3
    // stays the second column whatever its name is now, and falls back to 0 if the new list has
    // just one column.
    const int previous = scopePopup_->currentIndex();
    scopePopup_->clear();
    scopePopup_->addItems(QStringList{"Whole line", "Any column"} + columns);
    scopePopup_->setCurrentIndex(previous >= 0 && previous < scopePopup_->count() ? previous : 0);
    // As wide as its longest title, within reason (a very long column name
    // is cut rather than widening the panel past the screen).
    scopePopup_->setFixedWidth(std::clamp(scopePopup_->sizeHint().width(), 130, 320));
}

// The joiner is left as it is: removeConditionRow calls this for the sole remaining row, whose
// joiner is hidden and not read.
void CSVConditionRow::reset() {
    queryField_->clear();
    scopePopup_->setCurrentIndex(0);
    matchPopup_->setCurrentIndex(0);
    matchCaseButton_->setChecked(false);
    negateButton_->setChecked(false);
}

// The row does not delete itself. addConditionRow points onRemove at the panel, and a row without
// that callback ignores the click.
void CSVConditionRow::removeClicked() {
    if (onRemove) onRemove(this);
}

CSVFilterPanel::CSVFilterPanel() = default;

CSVFilterPanel::~CSVFilterPanel() {
    // Once show() has given the dialog a parent window, that window may delete it first. The
    // QPointer is then null and nothing is deleted twice.
    if (panel_) delete panel_.data();
}

void CSVFilterPanel::buildPanel() {
    // Made without a parent, which show() supplies later. No condition row is added here either,
    // as the column titles are not known yet.
    auto* dialog = new QDialog(nullptr, Qt::Tool);
    dialog->setWindowTitle(QStringLiteral("Filter Rows"));
    panel_ = dialog;

    auto* label = new QLabel(
        QStringLiteral("Show only rows matching these conditions (AND binds tighter than OR; "
                       "\u2260 excludes):"),
        dialog);
    label->setFont(sizedFont(label->font(), 11));
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);

    conditionsView_ = new QWidget;
    conditionsStack_ = new QVBoxLayout(conditionsView_);
    conditionsStack_->setContentsMargins(10, 10, 10, 10);
    conditionsStack_->setSpacing(6);
    // This stretch has to stay the last item, because addConditionRow inserts at count() - 1 to
    // land just before it.
    conditionsStack_->addStretch(1);
    conditionsScroll_ = new QScrollArea(dialog);
    conditionsScroll_->setWidget(conditionsView_);
    conditionsScroll_->setWidgetResizable(true);
    conditionsScroll_->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, rows wider than the area would be cut off, which is why
    // updateConditionsHeight also sets a minimum width.
    conditionsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    conditionsScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    conditionsScroll_->setFixedHeight(conditionsHeight_);

    addButton_ = new QPushButton(QStringLiteral("Add Condition"), dialog);
    addButton_->setIcon(plusIcon(addButton_->palette().color(QPalette::ButtonText)));
    addButton_->setFont(sizedFont(addButton_->font(), 11));
    addButton_->setAutoDefault(false);
    connect(addButton_, &QPushButton::clicked, this, [this] { addClicked(); });
    auto* clear = new QPushButton(QStringLiteral("Clear Row Filter"), dialog);
    clear->setAutoDefault(false);
    connect(clear, &QPushButton::clicked, this, [this] { clearClicked(); });
    auto* filter = render::AccentButton::make(
        QStringLiteral("Filter"), [this] { applyClicked(); }, dialog);
    // Return in a value field presses the default button, so it applies the filter.
    filter->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(addButton_);
    buttons->addStretch(1);
    buttons->addWidget(clear);
    buttons->addWidget(filter);

    auto* stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);
    stack->addWidget(label);
    stack->addWidget(conditionsScroll_);
    stack->addLayout(buttons);
    stack->addStretch(1);
}

// The order counts: the titles are stored before a first row is added, as addConditionRow builds
// its scope pop-up from columnTitles_, and the height is worked out before a new dialog is sized
// and placed.
void CSVFilterPanel::show(const QStringList& columns, QWidget* window) {
    const bool fresh = !panel_;
    if (fresh) buildPanel();
    // setParent hides the dialog, and without the flags argument it would lose Qt::Tool and be
    // embedded in the window. The show() call below makes it visible again.
    if (window && panel_->parentWidget() != window->window())
        panel_->setParent(window->window(), panel_->windowFlags());
    applyPanelTheme(panel_);
    columnTitles_ = columns;
    for (auto* row : conditionRows_) row->setColumns(columns);
    if (conditionRows_.empty()) addConditionRow(csv::FilterCombinator::and_);
    updateConditionsHeight();
    if (fresh) {
        render::sizeWindowToContents(*panel_, QSize(640, 320));
        centreOver(panel_, window);
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    // front() is valid here: a first row was added above if there was none, and removeConditionRow
    // does not take out the last one.
    conditionRows_.front()->queryField()->setFocus(Qt::OtherFocusReason);
}

CSVConditionRow* CSVFilterPanel::addConditionRow(csv::FilterCombinator joiner) {
    auto* row = new CSVConditionRow(columnTitles_, conditionsView_);
    row->joinerPopup()->setCurrentIndex(joiner == csv::FilterCombinator::or_ ? 1 : 0);
    // The first condition has nothing above it to combine with, so its joiner is hidden.
    row->joinerPopup()->setVisible(!conditionRows_.empty());
    row->onRemove = alive_.guard([this](CSVConditionRow* r) { removeConditionRow(r); });
    // Before the stretch that keeps the rows at the top.
    conditionsStack_->insertWidget(conditionsStack_->count() - 1, row);
    conditionRows_.push_back(row);
    updateConditionsHeight();
    return row;
}

// Removing the sole row clears it instead, so the list does not become empty again once it has a
// row. A row that is not in the list is ignored.
void CSVFilterPanel::removeConditionRow(CSVConditionRow* row) {
    if (conditionRows_.size() == 1 && conditionRows_.front() == row) {
        row->reset();
        return;
    }
    const auto it = std::find(conditionRows_.begin(), conditionRows_.end(), row);
    if (it == conditionRows_.end()) return;
    conditionRows_.erase(it);
    conditionsStack_->removeWidget(row);
    row->hide();
    // This can run inside the clicked signal of the row's own button, so deleting the row at once
    // would destroy the sender while it is still emitting.
    row->deleteLater();
    // If the first row went, the second has moved up and must lose its joiner.
    if (!conditionRows_.empty()) conditionRows_.front()->joinerPopup()->setVisible(false);
    updateConditionsHeight();
}

void CSVFilterPanel::updateConditionsHeight() {
    // Up to six rows as they are laid out; more scroll. The rows never
    // scroll sideways: the area is as wide as they need.
    const int rows = std::clamp(static_cast<int>(conditionRows_.size()), 1, 6);
    const int rowHeight =
        conditionRows_.empty() ? 28 : std::max(28, conditionRows_.front()->sizeHint().height());
    // 20 is the top and bottom margin of 10 each and 6 is the spacing, both set in buildPanel.
    // Three rows 28 high give 20 + 84 + 12 = 116; one such row gives 48, the starting value of
    // conditionsHeight_.
    conditionsHeight_ = 20 + rowHeight * rows + 6 * (rows - 1);
    if (conditionsScroll_) {
        conditionsScroll_->setFixedHeight(conditionsHeight_);
        // The vertical bar's width is included, so the bar does not cover the end of the rows when
        // a seventh one makes it appear.
        conditionsScroll_->setMinimumWidth(
            conditionsView_->minimumSizeHint().width() +
            conditionsScroll_->verticalScrollBar()->sizeHint().width());
    }
    if (panel_) panel_->adjustSize();
}

// Returns n conditions with n - 1 joiners, joiner i standing between conditions i and i + 1. The
// joiner used is that of the later row: "a", then "or" with no value, then "and" with "b" gives
// the conditions a and b joined by and_.
std::pair<std::vector<csv::CSVAnalysis::CSVFilterCondition>, std::vector<csv::FilterCombinator>>
CSVFilterPanel::collectConditions() const {
    std::vector<csv::CSVAnalysis::CSVFilterCondition> conditions;
    std::vector<csv::FilterCombinator> joiners;
    static constexpr csv::CSVAnalysis::CSVFilterMatch kMatches[] = {
        csv::CSVAnalysis::CSVFilterMatch::contains, csv::CSVAnalysis::CSVFilterMatch::contains,
        csv::CSVAnalysis::CSVFilterMatch::equals, csv::CSVAnalysis::CSVFilterMatch::greaterThan,
        csv::CSVAnalysis::CSVFilterMatch::lessThan};
    for (const auto* row : conditionRows_) {
        const std::string query = row->queryField()->text().toStdString();
        if (query.empty()) continue;  // skipped with its joiner
        csv::CSVAnalysis::CSVFilterCondition condition;
        const int scope = row->scopePopup()->currentIndex();
        // Positions 0 and 1 are the fixed entries, so the column number is the position minus 2:
        // position 4 means column 2, counted from 0.
        condition.scope = scope <= 0   ? csv::CSVAnalysis::CSVFilterScope::wholeLine()
                          : scope == 1 ? csv::CSVAnalysis::CSVFilterScope::anyColumn()
                                       : csv::CSVAnalysis::CSVFilterScope::columnAt(scope - 2);
        const int match = std::clamp(row->matchPopup()->currentIndex(), 0, 4);
        condition.match = kMatches[match];
        condition.query = query;
        condition.caseSensitive = row->matchCaseButton()->isChecked();
        // "Does Not Contain" is a negated contains, and the exclude button flips whatever the kind
        // gives. Both together cancel out to a plain contains, while "Equals" with the button on
        // becomes a negated equals.
        condition.negate = (match == 1) != row->negateButton()->isChecked();
        if (!conditions.empty())
            joiners.push_back(row->joinerPopup()->currentIndex() == 1
                                  ? csv::FilterCombinator::or_
                                  : csv::FilterCombinator::and_);
        conditions.push_back(std::move(condition));
    }
    return {std::move(conditions), std::move(joiners)};
}

void CSVFilterPanel::addClicked() {
    auto* row = addConditionRow(csv::FilterCombinator::and_);
    // The new row has no proper geometry until the layout runs, and ensureWidgetVisible scrolls by
    // geometry.
    if (panel_) panel_->layout()->activate();
    conditionsScroll_->ensureWidgetVisible(row);
    row->queryField()->setFocus(Qt::OtherFocusReason);
}

// When no row has a value nothing is sent, so this button does not lift a filter; that goes
// through clearClicked.
void CSVFilterPanel::applyClicked() {
    auto [conditions, joiners] = collectConditions();
    if (conditions.empty() || !hooks) return;
    hooks->apply(conditions, joiners);
}

// Only the hook is called; the rows and their values stay in the panel.
void CSVFilterPanel::clearClicked() {
    if (hooks) hooks->clear();
}

}  // namespace tavrin::csvui
