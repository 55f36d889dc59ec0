// The value browser panel (see CSVValueBrowserPanel.h).

#include "csvui/CSVValueBrowserPanel.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "csvui/CSVPanelSupport.h"
#include "platform/Jobs.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::csvui {

// Lists the distinct values of one column with check boxes and hands the ticked ones to its hooks
// as a filter. show() builds the dialog when there is none and starts a scan; the answer comes
// back through finishScan(), which fills the entries and refreshes the table. entries_ and
// checked_ run in parallel by index, while displayIndexes_ maps each table row to an entry that
// matches the search. Ticks therefore survive a change of the search text.
CSVValueBrowserPanel::CSVValueBrowserPanel() = default;

// show() may have given the dialog a parent window that destroyed it already; the QPointer is then
// null and nothing is deleted twice.
CSVValueBrowserPanel::~CSVValueBrowserPanel() {
    if (panel_) delete panel_.data();
}

void CSVValueBrowserPanel::buildPanel() {
    auto* dialog = new QDialog(nullptr, Qt::Tool);
    dialog->setWindowTitle(QStringLiteral("Filter by Column Values"));
    panel_ = dialog;

    columnPopup_ = new QComboBox(dialog);
    // activated reports only a choice by the user, so filling the popup in show() starts no scan
    // of its own.
    connect(columnPopup_, &QComboBox::activated, this, [this] { startScan(); });
    auto* columnRow = new QHBoxLayout;
    columnRow->setSpacing(8);
    columnRow->addWidget(new QLabel(QStringLiteral("Column:"), dialog));
    columnRow->addWidget(columnPopup_, 1);

    searchField_ = new QLineEdit(dialog);
    searchField_->setPlaceholderText(QStringLiteral("Search values"));
    searchField_->setClearButtonEnabled(true);
    connect(searchField_, &QLineEdit::textChanged, this, [this] { refreshDisplay(); });

    table_ = new QTableWidget(0, 3, dialog);
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(20);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    table_->setColumnWidth(0, 24);
    table_->setColumnWidth(1, 230);
    table_->setColumnWidth(2, 70);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    // The signal covers every column and also the items reloadTable() places, so only user changes
    // in the check box column go through.
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (reloading_ || item->column() != 0) return;
        checkToggled(item->row(), item->checkState() == Qt::Checked);
    });

    summaryLabel_ = new QLabel(dialog);
    QFont small = summaryLabel_->font();
    small.setPointSizeF(render::uiPointSize(11));
    summaryLabel_->setFont(small);
    summaryLabel_->setForegroundRole(QPalette::PlaceholderText);
    summaryLabel_->setTextFormat(Qt::PlainText);

    auto* selectAll = new QPushButton(QStringLiteral("Select All"), dialog);
    auto* selectNone = new QPushButton(QStringLiteral("Select None"), dialog);
    connect(selectAll, &QPushButton::clicked, this, [this] { setDisplayedChecked(true); });
    connect(selectNone, &QPushButton::clicked, this, [this] { setDisplayedChecked(false); });
    auto* selectRow = new QHBoxLayout;
    selectRow->setSpacing(8);
    selectRow->addWidget(selectAll);
    selectRow->addWidget(selectNone);
    selectRow->addStretch(1);

    auto* clear = new QPushButton(QStringLiteral("Clear Filter"), dialog);
    clear->setAutoDefault(false);
    connect(clear, &QPushButton::clicked, this, [this] { clearFilter(); });
    applyButton_ = render::AccentButton::make(
        QStringLiteral("Apply"), [this] { applyCheckedValues(); }, dialog);
    applyButton_->setDefault(true);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(clear);
    bottom->addStretch(1);
    bottom->addWidget(applyButton_);

    auto* stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(8);
    stack->addLayout(columnRow);
    stack->addWidget(searchField_);
    stack->addWidget(table_, 1);
    stack->addWidget(summaryLabel_);
    stack->addLayout(selectRow);
    stack->addLayout(bottom);
}

void CSVValueBrowserPanel::show(const QStringList& columns, int64_t column, QWidget* window) {
    // Also true when an earlier parent window took the dialog down with it: panel_ reads null and
    // the dialog is built, sized and centred anew.
    const bool fresh = !panel_;
    if (fresh) buildPanel();
    // The flags are passed along because setParent() without them would turn the tool window into
    // an embedded child. Reparenting hides the dialog, which the show() below undoes.
    if (window && panel_->parentWidget() != window->window())
        panel_->setParent(window->window(), panel_->windowFlags());
    applyPanelTheme(panel_);
    columnPopup_->clear();
    columnPopup_->addItems(columns);
    // Of 4 titles, column 9 selects 3 and column -1 selects 0. The max comes last so that an empty
    // list gives 0 and not a negative index.
    columnPopup_->setCurrentIndex(
        static_cast<int>(std::max<int64_t>(std::min<int64_t>(column, columns.size() - 1), 0)));
    if (columns.isEmpty()) columnPopup_->setCurrentIndex(-1);
    searchField_->clear();
    // Only a new dialog is sized and centred; later showings leave it where the user put it.
    if (fresh) {
        render::sizeWindowToContents(*panel_, QSize(400, 500));
        centreOver(panel_, window);
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    startScan();
}

void CSVValueBrowserPanel::startScan() {
    // Raised before the column check, so that even a call that starts no scan makes answers still
    // on their way obsolete.
    const uint64_t generation = ++scanGeneration_;
    const int column = columnPopup_->currentIndex();
    if (column < 0) return;
    entries_.clear();
    checked_.clear();
    displayIndexes_.clear();
    truncated_ = false;
    reloadTable();
    summaryLabel_->setText(QStringLiteral("Scanning column\u2026"));
    // The disabled button also marks "no result yet" for refreshDisplay().
    applyButton_->setEnabled(false);
    if (!hooks) return;
    // generation is captured by value, so finishScan() can compare the number of this request with
    // the one current when the answer arrives.
    hooks->computeCounts(
        column,
        alive_.guard([this, generation](std::optional<csv::CSVAnalysis::ColumnValueCounts> counts) {
            if (!counts) {
                finishScan(std::nullopt, false, 0, generation);
                return;
            }
            finishScan(std::move(counts->values), counts->distinctTruncated, counts->rowsScanned,
                       generation);
        }));
}

void CSVValueBrowserPanel::finishScan(
    std::optional<std::vector<csv::CSVAnalysis::ValueCount>> values, bool truncated,
    int64_t rowsScanned, uint64_t generation) {
    if (generation != scanGeneration_) return;  // a newer scan is under way or done
    // entries_ stays empty and the button disabled here, so typing in the search field later
    // leaves this message standing.
    if (!values) {
        summaryLabel_->setText(QString::fromStdString(platform::documentChangedMessage("Scan")));
        applyButton_->setEnabled(false);
        return;
    }
    entries_ = std::move(*values);
    // Every value starts ticked, so Apply straight after a scan clears the filter.
    checked_.assign(entries_.size(), true);
    truncated_ = truncated;
    rowsScanned_ = rowsScanned;
    // Has to come before refreshDisplay(), which would take a disabled button without entries for
    // a running scan and keep the scanning text.
    applyButton_->setEnabled(true);
    refreshDisplay();
}

// Matches the whole value, not the shortened cell text, ignoring case. With entries "a", "Bob",
// "bar" and the search "b", displayIndexes_ becomes {1, 2}, so table row 0 stands for entry 1.
void CSVValueBrowserPanel::refreshDisplay() {
    const QString search = searchField_->text().toLower();
    displayIndexes_.clear();
    for (size_t i = 0; i < entries_.size(); ++i)
        if (search.isEmpty() ||
            QString::fromStdString(entries_[i].first).toLower().contains(search))
            displayIndexes_.push_back(i);
    reloadTable();
    if (entries_.empty() && !applyButton_->isEnabled()) return;  // scanning or cancelled
    // The summary counts all entries of the scan, not just the rows that match the search.
    const auto n = static_cast<int64_t>(entries_.size());
    QString summary = QStringLiteral("%1 distinct value%2 in %3 rows")
                          .arg(groupedQ(n))
                          .arg(n == 1 ? QString() : QStringLiteral("s"))
                          .arg(groupedQ(rowsScanned_));
    if (truncated_) summary = QStringLiteral("First 10,000 distinct values only \u2014 ") + summary;
    summaryLabel_->setText(summary);
}

void CSVValueBrowserPanel::reloadTable() {
    // Placing items emits itemChanged; the flag keeps those signals from being taken for ticks by
    // the user.
    reloading_ = true;
    table_->clearContents();
    table_->setRowCount(static_cast<int>(displayIndexes_.size()));
    const QColor secondary = table_->palette().color(QPalette::PlaceholderText);
    for (int row = 0; row < static_cast<int>(displayIndexes_.size()); ++row) {
        const size_t i = displayIndexes_[static_cast<size_t>(row)];
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        check->setCheckState(checked_[i] ? Qt::Checked : Qt::Unchecked);
        table_->setItem(row, 0, check);
        const QString value = QString::fromStdString(entries_[i].first);
        auto* valueItem = new QTableWidgetItem;
        // "(blank)" is for display only; the entry itself keeps its empty string, and that is what
        // a filter receives.
        if (value.isEmpty()) {
            valueItem->setText(QStringLiteral("(blank)"));
            valueItem->setForeground(secondary);
            valueItem->setData(Qt::AccessibleTextRole, QStringLiteral("blank"));
        } else {
            // The cell shows at most kValueCharacters characters, while the accessible text
            // carries the whole value.
            valueItem->setText(value.left(kValueCharacters));
            valueItem->setData(Qt::AccessibleTextRole, value);
        }
        table_->setItem(row, 1, valueItem);
        auto* count = new QTableWidgetItem(groupedQ(entries_[i].second));
        count->setForeground(secondary);
        count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(row, 2, count);
    }
    reloading_ = false;
}

void CSVValueBrowserPanel::checkToggled(int row, bool checked) {
    if (row < 0 || row >= static_cast<int>(displayIndexes_.size())) return;
    checked_[displayIndexes_[static_cast<size_t>(row)]] = checked;
}

// Touches only rows that match the search, so Select None with "b" typed leaves the other values
// ticked. The table is reloaded because checked_ is written directly.
void CSVValueBrowserPanel::setDisplayedChecked(bool checked) {
    for (const size_t i : displayIndexes_) checked_[i] = checked;
    reloadTable();
}

void CSVValueBrowserPanel::applyCheckedValues() {
    const int column = columnPopup_->currentIndex();
    // Without the check for entries, all_of below would be true for an empty list and clear the
    // filter before a scan has answered.
    if (column < 0 || entries_.empty() || !hooks) return;
    if (std::all_of(checked_.begin(), checked_.end(), [](bool b) { return b; })) {
        hooks->clearFilter();  // keeping every value is no filter
        return;
    }
    // Goes through all entries, so ticked values hidden by the search are allowed too. With
    // nothing ticked the hook gets an empty set.
    std::set<std::string> allowed;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (checked_[i]) allowed.insert(entries_[i].first);
    hooks->apply(column, allowed);
}

// Ticks the values hidden by the search as well, but keeps the search text and the scan result; no
// new scan is needed.
void CSVValueBrowserPanel::clearFilter() {
    if (hooks) hooks->clearFilter();
    checked_.assign(entries_.size(), true);
    reloadTable();
}

}  // namespace tavrin::csvui
