/*
 * Shows a document's bookmarks in a table with editable notes and passes commands on them to the
 * host. rows_ holds zero-based line numbers copied from the store at each reload; the model keeps
 * no data and asks the panel for each cell, which takes time, level and text through infoCache_
 * and notes straight from the store. While a note is being edited or committed, reloads and
 * refreshes are only marked as pending, and they are worked off from the event loop after the
 * editor closes. The host is held weakly, so each use has to lock it first.
 */
#include "lognav/ui/BookmarksPanel.h"

#include <QAbstractTableModel>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "lognav/GoToTargets.h"
#include "lognav/LogSeverity.h"
#include "render/ui/EscapeToClose.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::lognav::ui {

// Return goes to onReturnKey only when a full row is selected and no editor is open; in other
// cases the base class handles the key as usual.
void BookmarksTableView::keyPressEvent(QKeyEvent* event) {
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (returnKey && onReturnKey && !isEditing() && selectionModel() &&
        !selectionModel()->selectedRows().isEmpty()) {
        onReturnKey();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// A thin adapter over the panel's rows_. It reads them anew on each call, so a change to rows_
// must be followed by resetRows(), or the view works with an outdated row count.
class BookmarksPanel::Model final : public QAbstractTableModel {
public:
    explicit Model(BookmarksPanel* panel) : QAbstractTableModel(panel), panel_(panel) {}

    int rowCount(const QModelIndex& parent) const override {
        // A table has no child rows, so a valid parent gives zero.
        return parent.isValid() ? 0 : static_cast<int>(panel_->rows_.size());
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : columnCount_;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        static const char* titles[] = {"Line", "Time", "Level", "Text", "Note"};
        if (section < 0 || section >= columnCount_) return {};
        return QString::fromUtf8(titles[section]);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) return {};
        // Only Text and Note offer a tooltip, which shows in full what the narrow cell may have
        // cut off.
        if (role == Qt::ToolTipRole && index.column() != textColumn && index.column() != noteColumn)
            return {};
        // Display and edit roles share one text, so the editor opens with the current note.
        return panel_->cellText(index.row(), index.column());
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        auto flags = QAbstractTableModel::flags(index);
        if (index.column() == noteColumn) flags |= Qt::ItemIsEditable;
        return flags;
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (role != Qt::EditRole || index.column() != noteColumn) return false;
        panel_->commitNote(index.row(), value.toString());
        return true;
    }
    void resetRows() {
        beginResetModel();
        endResetModel();
    }
    void cellsChanged(int first, int last) {
        // Announces only Time through Text, the columns filled from infoCache_; line numbers and
        // notes do not depend on it.
        Q_EMIT dataChanged(index(first, timeColumn), index(last, textColumn));
    }

private:
    static constexpr int columnCount_ = BookmarksPanel::columnCount;
    BookmarksPanel* panel_;
};

// Records which line's note is being edited and keeps the open editor, so
// that the panel can end the edit itself.
class BookmarksPanel::NoteDelegate final : public QStyledItemDelegate {
public:
    explicit NoteDelegate(BookmarksPanel* panel) : QStyledItemDelegate(panel), panel_(panel) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        const int row = index.row();
        if (index.column() != noteColumn || row < 0 ||
            row >= static_cast<int>(panel_->rows_.size()))
            return nullptr;
        // The line is remembered rather than the row, so that commitNote still finds the right
        // bookmark if rows have moved since the editor opened.
        panel_->editingNoteLine_ = panel_->rows_[static_cast<size_t>(row)];
        auto* editor = QStyledItemDelegate::createEditor(parent, option, index);
        editor_ = editor;
        return editor;
    }
    QWidget* openEditor() const { return editor_; }

private:
    BookmarksPanel* panel_;
    // Mutable because createEditor is const in Qt's interface. The QPointer turns null once the
    // view deletes the editor.
    mutable QPointer<QWidget> editor_;
};

// The order of the steps matters. setModel installs a new selection model, so the selection signal
// is connected after it, and requestReload comes after the label and buttons are made, because
// reload writes to them.
BookmarksPanel::BookmarksPanel(std::weak_ptr<BookmarksPanelHost> host, QWidget* parent)
    : QWidget(parent, Qt::Tool), host_(std::move(host)) {
    setWindowTitle(QStringLiteral("Bookmarks"));
    render::EscapeToClose::install(this);

    tableView_ = new BookmarksTableView(this);
    model_ = new Model(this);
    delegate_ = new NoteDelegate(this);
    tableView_->setModel(model_);
    tableView_->setItemDelegateForColumn(noteColumn, delegate_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tableView_->setEditTriggers(QAbstractItemView::DoubleClicked |
                                QAbstractItemView::SelectedClicked);
    tableView_->setAlternatingRowColors(true);
    tableView_->setWordWrap(false);
    tableView_->verticalHeader()->hide();
    tableView_->verticalHeader()->setDefaultSectionSize(tableView_->fontMetrics().height() + 6);
    tableView_->setAccessibleName(QStringLiteral("Bookmarks"));
    // Line and Level fit their widest value (fitNumberColumns), Time a full
    // timestamp; Text and Note share what is left and elide.
    tableView_->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = tableView_->horizontalHeader();
    int levelWidth = header->sectionSizeHint(levelColumn);
    for (const auto& word : kLevelWords)
        levelWidth =
            std::max(levelWidth, cellWidth(QString::fromUtf8(
                                     word.word.data(), static_cast<qsizetype>(word.word.size()))));
    // Tries the raw values 0 to 7 and passes over those without a severity. The column thus fits
    // the display names as well as the level words measured above.
    for (int raw = 0; raw < 8; ++raw)
        if (const auto level = logSeverityFromRaw(raw)) {
            const auto name = displayName(*level);
            levelWidth = std::max(levelWidth, cellWidth(render::toQString(name)));
        }
    header->resizeSection(levelColumn, levelWidth);
    header->resizeSection(timeColumn,
                          std::max(header->sectionSizeHint(timeColumn),
                                   cellWidth(QStringLiteral("2026-12-31 23:59:59.999"))));
    header->resizeSection(textColumn, cellWidth(QString(40, QLatin1Char('x'))));
    header->setStretchLastSection(true);
    fitNumberColumns();
    tableView_->onReturnKey = alive_.guard([this] { editSelectedNote(); });
    // A double click on a note opens its editor through the edit triggers, so only the other
    // columns jump to the line.
    connect(tableView_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.column() != noteColumn) rowDoubleClicked(index.row());
    });
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateButtons(); });
    // The delegate sends closeEditor after a commit and after a cancel alike, so both ways of
    // ending an edit arrive here.
    connect(delegate_, &QAbstractItemDelegate::closeEditor, this, [this] { noteEditingEnded(); });

    countLabel_ = new QLabel(this);
    QFont small = countLabel_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    countLabel_->setFont(small);
    countLabel_->setForegroundRole(QPalette::PlaceholderText);
    removeButton_ = new QPushButton(QStringLiteral("Remove"), this);
    removeButton_->setToolTip(QStringLiteral("Remove the selected bookmarks"));
    extractButton_ = new QPushButton(QString::fromUtf8("Extract Window\u2026"), this);
    extractButton_->setToolTip(
        QStringLiteral("Extract the lines around each bookmark to a new document"));
    copyButton_ = new QPushButton(QStringLiteral("Copy as Incident Notes"), this);
    copyButton_->setToolTip(
        QStringLiteral("Copy line, time, level, text and notes as a plain-text table"));
    connect(removeButton_, &QPushButton::clicked, this, [this] { removeClicked(); });
    connect(extractButton_, &QPushButton::clicked, this, [this] { extractClicked(); });
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyClicked(); });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(countLabel_);
    buttons->addStretch(1);
    buttons->addWidget(removeButton_);
    buttons->addWidget(extractButton_);
    buttons->addWidget(copyButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    layout->addWidget(tableView_, 1);
    layout->addLayout(buttons);

    requestReload();
    render::sizeWindowToContents(*this, QSize(880, 360));
}

int BookmarksPanel::cellWidth(const QString& text) const {
    // As the item delegate lays a cell out: its focus frame margin on both
    // sides, a pixel each beyond it.
    const int margin =
        tableView_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tableView_) + 1;
    // If the style reports a frame margin of 2, margin is 3 and the cell is 8 pixels wider than
    // its text.
    return tableView_->fontMetrics().horizontalAdvance(text) + 2 * margin + 2;
}

void BookmarksPanel::fitNumberColumns() {
    // The largest line number shown, in full, however many rows there are.
    QHeaderView* header = tableView_->horizontalHeader();
    const int64_t largest = rows_.empty() ? 0 : std::ranges::max(rows_) + 1;
    const int width = std::max(
        {header->sectionSizeHint(lineColumn),
         cellWidth(render::toQString(formatGroupedUnsigned(static_cast<uint64_t>(largest)))),
         cellWidth(QStringLiteral("99,999"))});
    if (header->sectionSize(lineColumn) != width) header->resizeSection(lineColumn, width);
}

BookmarksPanel::~BookmarksPanel() = default;

bool BookmarksPanel::isEditingNote() const {
    return tableView_->isEditing();
}

QWidget* BookmarksPanel::noteEditor() const {
    // The view deletes a closed editor only later, so the pointer can outlive the edit; the
    // editing state is therefore asked first.
    return isEditingNote() ? delegate_->openEditor() : nullptr;
}

void BookmarksPanel::requestReload() {
    // A reload resets the model, which would close an open editor and lose the typed text.
    // committingNote_ does the same for requests that come in while commitNote is inside the
    // store.
    if (isEditingNote() || committingNote_) {
        reloadPending_ = true;
        return;
    }
    reload();
}

void BookmarksPanel::reload() {
    reloadPending_ = false;
    // A reload also settles a waiting refresh, since it empties the cache and resets all rows.
    refreshPending_ = false;
    std::set<int64_t> selectedLines;
    for (const auto& index : tableView_->selectionModel()->selectedRows()) {
        const int row = index.row();
        if (row >= 0 && row < static_cast<int>(rows_.size()))
            selectedLines.insert(rows_[static_cast<size_t>(row)]);
    }
    auto host = host_.lock();
    rows_ = host ? host->bookmarkStore().lines() : std::vector<int64_t>{};
    infoCache_.clear();
    model_->resetRows();
    fitNumberColumns();
    if (!selectedLines.empty()) {
        QItemSelection selection;
        for (size_t row = 0; row < rows_.size(); ++row) {
            if (!selectedLines.contains(rows_[row])) continue;
            const auto r = static_cast<int>(row);
            // The range spans all columns because selectedRows() reports a row only when its every
            // column is selected.
            selection.select(model_->index(r, 0), model_->index(r, columnCount - 1));
        }
        // The selection is built first and applied in one call, so the selection does not change
        // once per row.
        tableView_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    const auto count = static_cast<uint64_t>(rows_.size());
    countLabel_->setText(count == 0 ? QStringLiteral("No bookmarks")
                                    : render::toQString(formatGroupedUnsigned(count) + " bookmark" +
                                                        (count == 1 ? "" : "s")));
    updateButtons();
}

// Copy and Extract work on the whole list, Remove on the selection, so this must run after a
// reload and after each selection change.
void BookmarksPanel::updateButtons() {
    copyButton_->setEnabled(!rows_.empty());
    extractButton_->setEnabled(!rows_.empty());
    removeButton_->setEnabled(tableView_->selectionModel()->hasSelection());
}

// Empties the whole cache but announces only the rows in the viewport. Rows scrolled into view
// later ask for their cells when painted and so get fresh values too.
void BookmarksPanel::refreshVisibleRows() {
    if (rows_.empty()) return;
    if (isEditingNote() || committingNote_) {
        refreshPending_ = true;
        return;
    }
    refreshPending_ = false;
    infoCache_.clear();
    const int first = tableView_->rowAt(0);
    if (first < 0) return;
    int last = tableView_->rowAt(tableView_->viewport()->height() - 1);
    // rowAt gives -1 below the last row, as in a tall window with 3 bookmarks; last then becomes
    // 2.
    if (last < 0) last = static_cast<int>(rows_.size()) - 1;
    model_->cellsChanged(first, last);
}

void BookmarksPanel::setDocumentName(const std::string& name) {
    setWindowTitle(name.empty() ? QStringLiteral("Bookmarks")
                                : render::toQString("Bookmarks: " + name));
}

// Gives the cached cells of a line, asking the host on the first request. The reference points
// into infoCache_, so use it before the next reload or refresh, both of which clear the cache.
const BookmarkRowInfo& BookmarksPanel::info(int64_t line) {
    static const BookmarkRowInfo kEmpty;
    if (auto it = infoCache_.find(line); it != infoCache_.end()) return it->second;
    auto host = host_.lock();
    if (!host) return kEmpty;
    ++infoRequests_;
    auto computed = host->bookmarkInfo(line);
    // A line the host has no answer for is cached as an empty entry, so it is not asked for again
    // until the cache is cleared.
    return infoCache_.emplace(line, computed.value_or(BookmarkRowInfo{})).first->second;
}

QString BookmarksPanel::cellText(int row, int column) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
    const int64_t line = rows_[static_cast<size_t>(row)];
    switch (column) {
        case lineColumn:
            return render::toQString(formatGroupedUnsigned(static_cast<uint64_t>(line + 1)));
        case timeColumn:
            return render::toQString(info(line).time.value_or(""));
        case levelColumn:
            return render::toQString(info(line).level.value_or(""));
        case textColumn:
            return render::toQString(info(line).text);
        case noteColumn: {
            // Notes bypass the cache and are looked up on each call, so the cell follows the store
            // without a refresh.
            auto host = host_.lock();
            if (!host) return {};
            const auto& notes = host->bookmarkStore().notes();
            auto it = notes.find(line);
            return it == notes.end() ? QString() : render::toQString(it->second);
        }
        default:
            return {};
    }
}

void BookmarksPanel::editSelectedNote() {
    auto* selection = tableView_->selectionModel();
    int row = -1;
    const auto current = selection->currentIndex();
    // The current cell can lie outside the selection, for instance after it was deselected; then a
    // selected row is used instead.
    if (current.isValid() && selection->isRowSelected(current.row(), {}))
        row = current.row();
    else if (auto selected = selection->selectedRows(); !selected.isEmpty())
        row = selected.last().row();
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    const auto index = model_->index(row, noteColumn);
    tableView_->setCurrentIndex(index);
    tableView_->edit(index);
    // edit() fills the delegate's editor pointer through createEditor, so the field can only be
    // looked up afterwards.
    if (auto* field = qobject_cast<QLineEdit*>(delegate_->openEditor())) field->selectAll();
}

// Ends an open edit as Return would and tells whether none is left open. commitData makes the view
// hand the text to setData and so to commitNote; it has to come before closeEditor, or the text
// would be lost.
bool BookmarksPanel::endNoteEditing() {
    if (!isEditingNote()) return true;
    QWidget* editor = delegate_->openEditor();
    if (!editor) return false;
    Q_EMIT delegate_->commitData(editor);
    Q_EMIT delegate_->closeEditor(editor, QAbstractItemDelegate::NoHint);
    return !isEditingNote();
}

void BookmarksPanel::commitNote(int row, const QString& value) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    auto host = host_.lock();
    if (!host) return;
    // The line noted when the editor opened wins over the row; the row serves only when setData is
    // called without an edit.
    const int64_t line = editingNoteLine_.value_or(rows_[static_cast<size_t>(row)]);
    auto& store = host->bookmarkStore();
    if (!store.insertionIndex(line).found) return;  // the bookmark went meanwhile
    // The view is still in the middle of its commit here, so reload requests raised during setNote
    // have to wait.
    committingNote_ = true;
    store.setNote(value.toStdString(), line, false);
    committingNote_ = false;
}

void BookmarksPanel::noteEditingEnded() {
    editingNoteLine_.reset();
    // The zero timer lets the view finish closing the editor before the model may be reset.
    QTimer::singleShot(0, this, alive_.guard([this] { flushPendingReload(); }));
}

// A waiting reload goes first because it covers the refresh. If another edit has begun by now, the
// flag stays set and the end of that edit brings control back here; refreshVisibleRows makes the
// same check itself.
void BookmarksPanel::flushPendingReload() {
    if (reloadPending_) {
        if (!isEditingNote() && !committingNote_) reload();
    } else if (refreshPending_) {
        refreshVisibleRows();
    }
}

void BookmarksPanel::removeClicked() {
    // An open note is committed first, and nothing is removed if its editor cannot be closed.
    if (isEditingNote() && !endNoteEditing()) return;
    // Runs a reload the edit held back, so that the selected rows are matched with the store's
    // current lines.
    if (reloadPending_) reload();
    auto host = host_.lock();
    if (!host) return;
    // The lines are copied out before the store changes, because a toggle can lead to a reload
    // that replaces rows_ and the selection.
    std::vector<int64_t> lines;
    for (const auto& index : tableView_->selectionModel()->selectedRows()) {
        const int row = index.row();
        if (row >= 0 && row < static_cast<int>(rows_.size()))
            lines.push_back(rows_[static_cast<size_t>(row)]);
    }
    auto& store = host->bookmarkStore();
    // Each line is checked again, since its bookmark may be gone from the store by the time its
    // turn comes.
    for (int64_t line : lines)
        if (store.insertionIndex(line).found) store.toggle(line);
}

// Collects all rows, not just the selected ones, with line numbers counted from one. Lines not yet
// in the cache are asked from the host here, so a long list costs one request for each of them.
std::vector<IncidentNotes::Row> BookmarksPanel::incidentRows() {
    std::vector<IncidentNotes::Row> result;
    auto host = host_.lock();
    const BookmarkStore::Notes* notes = host ? &host->bookmarkStore().notes() : nullptr;
    result.reserve(rows_.size());
    for (int64_t line : rows_) {
        const auto& cells = info(line);
        IncidentNotes::Row row;
        row.line = line + 1;
        row.time = cells.time;
        row.level = cells.level;
        row.text = cells.text;
        if (notes)
            if (auto it = notes->find(line); it != notes->end()) row.note = it->second;
        result.push_back(std::move(row));
    }
    return result;
}

void BookmarksPanel::copyClicked() {
    auto host = host_.lock();
    const auto rows = incidentRows();
    const auto text = IncidentNotes::table(rows, host ? host->documentDisplayName() : "");
    // An empty table leaves the clipboard as it was.
    if (text.empty()) return;
    QGuiApplication::clipboard()->setText(render::toQString(text));
}

void BookmarksPanel::extractClicked() {
    if (auto host = host_.lock()) host->extractIncidentWindow();
}

void BookmarksPanel::rowDoubleClicked(int row) {
    auto host = host_.lock();
    if (!host || row < 0 || row >= static_cast<int>(rows_.size())) return;
    host->jumpToLine(rows_[static_cast<size_t>(row)]);
}

void BookmarksPanel::closeEvent(QCloseEvent* event) {
    // The window closes whether or not the edit could be ended; an open note is committed on the
    // way.
    endNoteEditing();
    QWidget::closeEvent(event);
}

}  // namespace tavrin::lognav::ui
