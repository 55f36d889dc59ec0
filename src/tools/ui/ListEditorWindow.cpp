/*
 * Base of the list-and-editors windows: it builds the layout, keeps the list in step with the
 * entries and decides when editors are filled. Subclasses own the entries and supply them through
 * count(), rowTitle() and fillEditors(). A change of row, by the user or through selectRow(), ends
 * in loadSelection(), which calls fillEditors() with storing suppressed. Two flags break the
 * signal loops: reloading_ mutes the list while code changes it, and suppressStore_ tells the
 * subclass that editor signals are not user edits.
 */
#include "tools/ui/ListEditorWindow.h"

#include <QHBoxLayout>

#include "render/ui/EscapeToClose.h"
#include "render/ui/UiMetrics.h"
#include "tools/ui/WindowPlacement.h"

namespace tavrin::tools::ui {

namespace {

// The range ends at U+200A, so the zero-width space U+200B is not trimmed.
bool isSpaceSeparator(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\u00A0' || c == U'\u1680' ||
           (c >= U'\u2000' && c <= U'\u200A') || c == U'\u202F' || c == U'\u205F' || c == U'\u3000';
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\u000B' || c == U'\u000C' || c == U'\u0085' ||
           c == U'\u2028' || c == U'\u2029';
}

// Works on whole code points, so multi-byte characters are never cut. For a space, a tab, "ab" and
// a newline, first stops at 2; last stays 5 without lineBreaksToo, giving "ab" plus the newline,
// and drops to 4 with it, giving "ab". Text made only of trimmed characters comes back empty.
std::string trimmed(const std::string& text, bool lineBreaksToo) {
    const std::u32string wide = QString::fromStdString(text).toStdU32String();
    size_t first = 0;
    size_t last = wide.size();
    auto trims = [&](char32_t c) {
        return isSpaceSeparator(c) || (lineBreaksToo && isLineBreak(c));
    };
    while (first < last && trims(wide[first])) ++first;
    while (last > first && trims(wide[last - 1])) --last;
    return QString::fromStdU32String(wide.substr(first, last - first)).toStdString();
}

}  // namespace

std::string ListEditorWindow::trimmedSpaces(const std::string& text) {
    return trimmed(text, false);
}

std::string ListEditorWindow::trimmedBlank(const std::string& text) {
    return trimmed(text, true);
}

// The size is only remembered here. present() applies it later, once the subclass's constructor
// has added its editors and their needs can be measured.
ListEditorWindow::ListEditorWindow(const QString& title, QSize size, int listWidth,
                                   const QString& help)
    : QWidget(nullptr, Qt::Window), designedSize_(size) {
    setWindowTitle(title);
    render::EscapeToClose::install(this);

    list_ = new QListWidget;
    list_->setFixedWidth(listWidth);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    addButton_ = new QPushButton(QStringLiteral("+"));
    removeButton_ = new QPushButton(QStringLiteral("\u2212"));
    for (auto* button : {addButton_, removeButton_}) button->setFixedWidth(28);
    hint_ = new QLabel(help);
    hint_->setWordWrap(true);
    QFont small = hint_->font();
    small.setPointSizeF(render::uiPointSize(11));
    hint_->setFont(small);
    hint_->setForegroundRole(QPalette::PlaceholderText);

    buttonRow_ = new QHBoxLayout;
    buttonRow_->setSpacing(6);
    buttonRow_->addWidget(addButton_);
    buttonRow_->addWidget(removeButton_);
    buttonRow_->addStretch(1);
    listColumn_ = new QVBoxLayout;
    listColumn_->setSpacing(6);
    listColumn_->addWidget(list_, 1);
    listColumn_->addLayout(buttonRow_);

    editors_ = new QVBoxLayout;
    editors_->setSpacing(8);
    auto* right = new QVBoxLayout;
    right->addLayout(editors_, 1);
    right->addWidget(hint_);

    // Installing this layout makes the window the parent of the widgets in the nested layouts, so
    // it deletes them, and beginTeardown() finds them as children.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 14);
    row->setSpacing(14);
    row->addLayout(listColumn_);
    row->addLayout(right, 1);

    connect(list_, &QListWidget::currentRowChanged, this, [this](int) {
        if (!reloading_) loadSelection();
    });
}

void ListEditorWindow::present() {
    if (!placed_) {
        // The first showing: the designed size or what the editors need,
        // within the screen, centred on it.
        placed_ = true;
        render::sizeWindowToContents(*this, designedSize_);
        centreOnScreen(*this);
    }
    QWidget::show();
    raise();
    activateWindow();
}

// Checked against count(), not the list, because a subclass may already have removed an entry
// while the list still shows its row.
int ListEditorWindow::selectedRow() const {
    const int row = list_->currentRow();
    return row >= 0 && row < count() ? row : -1;
}

// The signal is muted and the editors are loaded by hand, so they are filled exactly once, even
// when the row is already current and no signal would come. Row -1 clears the selection and loads
// the empty state.
void ListEditorWindow::selectRow(int row) {
    reloading_ = true;
    list_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    reloading_ = false;
    loadSelection();
}

// Leaves the editors alone, so callers follow it with selectRow() when the current entry may have
// changed. The muting is needed because clear() changes the current row while the list is half
// built.
void ListEditorWindow::reloadTable() {
    reloading_ = true;
    const int current = list_->currentRow();
    list_->clear();
    for (int i = 0; i < count(); ++i) {
        auto* item = new QListWidgetItem;
        setRowText(item, i);
        list_->addItem(item);
    }
    // Restores the position, not the entry: after a reorder the same row number may hold another
    // one.
    if (current >= 0 && current < count()) list_->setCurrentRow(current);
    reloading_ = false;
}

void ListEditorWindow::reloadRow(int row) {
    if (auto* item = list_->item(row)) setRowText(item, row);
}

// Sets the colour in both cases, so a row that stops being greyed gets its normal colour back.
void ListEditorWindow::setRowText(QListWidgetItem* item, int row) {
    item->setText(rowTitle(row));
    item->setForeground(
        palette().color(rowGreyed(row) ? QPalette::Disabled : QPalette::Active, QPalette::Text));
}

// Needed because count() and fillEditors() are pure virtual in this class: once the subclass is
// destroyed, a late signal must not lead to them.
void ListEditorWindow::beginTeardown() {
    tearingDown_ = true;
    // Every connection made to this window comes from one of its own
    // widgets (with the window as the receiver or the lambda's context).
    for (QObject* child : findChildren<QObject*>())
        QObject::disconnect(child, nullptr, this, nullptr);
}

void ListEditorWindow::loadSelection() {
    if (tearingDown_) return;
    // A plain flag, not a counter. A fillEditors() that called loadSelection() or selectRow()
    // would clear it too early, and its remaining setters would store.
    suppressStore_ = true;
    fillEditors(selectedRow());
    suppressStore_ = false;
}

}  // namespace tavrin::tools::ui
