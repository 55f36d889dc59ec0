#include "tools/ui/FindInFilesWindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

#include "platform/MainLoop.h"
#include "render/ui/ElidingLabel.h"
#include "render/ui/EscapeToClose.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ThemedButtons.h"

#include "render/ui/UiMetrics.h"
#include "tools/ui/WindowPlacement.h"
namespace tavrin::tools::ui {

namespace {

enum Column { kFileColumn, kLineColumn, kPreviewColumn, kColumnCount };

// The result table. Rows arrive in batches while a search runs, always
// appended after the last one; a plain QTableView answers each row count
// change with a full item layout that repaints the whole viewport, so every
// batch repainted every visible row although none of them changed. Here a
// layout that follows only appended rows updates the scroll range and
// repaints just the part of the viewport the new rows move into; any other
// change of the model (reset, removal, moves, columns) gets the full layout.
class ResultsTableView final : public QTableView {
public:
    using QTableView::QTableView;

    void setModel(QAbstractItemModel* model) override {
        if (QAbstractItemModel* old = this->model()) old->disconnect(this);
        QTableView::setModel(model);
        appendedFrom_ = -1;
        fullLayoutDue_ = true;
        if (!model) return;
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int first, int last) {
                    if (!parent.isValid() && last == this->model()->rowCount() - 1) {
                        if (appendedFrom_ < 0) appendedFrom_ = first;
                    } else {
                        fullLayoutDue_ = true;
                    }
                });
        auto full = [this] { fullLayoutDue_ = true; };
        connect(model, &QAbstractItemModel::modelReset, this, full);
        connect(model, &QAbstractItemModel::layoutChanged, this, full);
        connect(model, &QAbstractItemModel::rowsRemoved, this, full);
        connect(model, &QAbstractItemModel::rowsMoved, this, full);
        connect(model, &QAbstractItemModel::columnsInserted, this, full);
        connect(model, &QAbstractItemModel::columnsRemoved, this, full);
        connect(model, &QAbstractItemModel::columnsMoved, this, full);
    }

    void doItemsLayout() override {
        const int first = std::exchange(appendedFrom_, -1);
        if (std::exchange(fullLayoutDue_, false) || first < 0) {
            QTableView::doItemsLayout();
            return;
        }
        updateGeometries();
        // Rows above `first` are where they were; the new ones show only
        // when they start inside the viewport.
        QWidget* port = viewport();
        const int top = first == 0 ? 0 : rowViewportPosition(first - 1) + rowHeight(first - 1);
        if (top < port->height()) port->update(QRect(0, top, port->width(), port->height() - top));
    }

protected:
    void changeEvent(QEvent* event) override {
        // Font, style and direction changes lay every row out again.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
            event->type() == QEvent::LayoutDirectionChange)
            fullLayoutDue_ = true;
        QTableView::changeEvent(event);
    }

private:
    int appendedFrom_ = -1;  // the first row appended since the last layout
    bool fullLayoutDue_ = true;
};

// Holds the status label outside the window's layout. The label's text
// changes with every batch of results, and a label in a layout asks the
// whole window to lay out again at each change; here the window is laid out
// again only when the label's size hints (what the layout reads) change.
class StatusLabelHolder final : public QWidget {
public:
    StatusLabelHolder(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
        label_->setParent(this);
        setSizePolicy(label_->sizePolicy());
    }
    QSize sizeHint() const override { return hint_ = laidOut(label_->sizeHint()); }
    QSize minimumSizeHint() const override {
        return minimumHint_ = laidOut(label_->minimumSizeHint());
    }

protected:
    bool event(QEvent* event) override {
        // The label posts this to its parent when its text or font changed;
        // while hidden it does not, so showing checks again.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
            if (laidOut(label_->sizeHint()) != hint_ ||
                laidOut(label_->minimumSizeHint()) != minimumHint_)
                updateGeometry();
            if (event->type() == QEvent::LayoutRequest) return true;
        }
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent*) override { label_->setGeometry(rect()); }

private:
    // What of a hint the layout reads: nothing of the width when the label
    // takes whatever width it is given.
    QSize laidOut(QSize hint) const {
        if (label_->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored) hint.setWidth(0);
        return hint;
    }

    QLabel* label_;
    // The hints the window's layout last read.
    mutable QSize hint_;
    mutable QSize minimumHint_;
};

// The folder completions show in a popup, and a popup takes every click
// while it shows: a click elsewhere in the window only closed the list (Qt
// on X11 does not hand that press on), so the first click into the query
// field after typing a folder did nothing. Here the click that closes the
// list also reaches the control under it, which takes the focus, the press
// and then the release (which the window system sends to the closed list),
// as if the list had not been there.
class CompletionClickThrough final : public QObject {
public:
    CompletionClickThrough(QWidget* popup, QWidget* window)
        : QObject(popup), popup_(popup), window_(window) {
        // Filters installed last run first: before the completer's own,
        // which closes the list and swallows the press.
        popup_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && watchingRelease_)
            return releaseAfterPress(watched, static_cast<QMouseEvent*>(event));
        if (watched != popup_ || event->type() != QEvent::MouseButtonPress) return false;
        const auto* press = static_cast<QMouseEvent*>(event);
        if (popup_->rect().contains(press->position().toPoint())) return false;
        const QPoint global = press->globalPosition().toPoint();
        // Platforms that hand the press on themselves would deliver it twice.
        popup_->setAttribute(Qt::WA_NoMouseReplay);
        popup_->hide();
        const QPoint inWindow = window_->mapFromGlobal(global);
        QWidget* target = window_->rect().contains(inWindow) ? window_->childAt(inWindow) : nullptr;
        if (!target || !target->isEnabled()) return true;
        // The focus goes where a click gives it: to the control or the
        // nearest of its parents that takes focus by click.
        for (QWidget* w = target; w && w != window_; w = w->parentWidget()) {
            if (w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus)) {
                w->setFocus(Qt::MouseFocusReason);
                break;
            }
        }
        QMouseEvent handed(QEvent::MouseButtonPress, target->mapFromGlobal(global), global,
                           press->button(), press->buttons(), press->modifiers());
        QApplication::sendEvent(target, &handed);
        pressed_ = target;
        watchingRelease_ = true;
        QApplication::instance()->installEventFilter(this);
        return true;
    }

private:
    // The first release after a handed press: one that reaches the control
    // on its own goes on; one sent to the closed list goes to the control.
    bool releaseAfterPress(QObject* watched, QMouseEvent* release) {
        watchingRelease_ = false;
        QApplication::instance()->removeEventFilter(this);
        const QPointer<QWidget> target = std::exchange(pressed_, nullptr);
        if (watched != popup_ && watched != static_cast<QObject*>(popup_->windowHandle()))
            return false;
        if (target) {
            const QPointF global = release->globalPosition();
            QMouseEvent handed(QEvent::MouseButtonRelease, target->mapFromGlobal(global), global,
                               release->button(), release->buttons(), release->modifiers());
            QApplication::sendEvent(target, &handed);
        }
        return true;
    }

    QWidget* popup_;
    QWidget* window_;
    QPointer<QWidget> pressed_;
    bool watchingRelease_ = false;
};

}  // namespace

// ---- Qt presenter

void QtFindInFilesPresenter::chooseFolder(QWidget* window,
                                          std::function<void(std::optional<fs::path>)> done) {
    auto* panel = new QFileDialog(window);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(panel, &QFileDialog::finished, panel, [panel, done](int result) {
        const QStringList files = panel->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            done(fs::path(files.front().toStdString()));
        else
            done(std::nullopt);
    });
    panel->open();
}

void QtFindInFilesPresenter::confirmReplacement(
    QWidget* window, const QString& message, const QString& informative,
    std::function<void(std::optional<ReplaceAnswer>)> done) {
    auto* box = new QMessageBox(window);
    box->setText(message);
    box->setInformativeText(informative);
    auto* accessory = new QWidget(box);
    auto* stack = new QVBoxLayout(accessory);
    stack->setSpacing(8);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* field = new QLineEdit(accessory);
    field->setPlaceholderText(QStringLiteral("Replace with"));
    field->setFixedWidth(260);
    auto* backups = new QCheckBox(QStringLiteral("Keep .bak backups"), accessory);
    backups->setChecked(true);
    stack->addWidget(field);
    stack->addWidget(backups);
    // The field and its option go above the buttons: the button box moves
    // one row down and the accessory takes its row.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        auto* buttons = box->findChild<QDialogButtonBox*>();
        const int index = buttons ? grid->indexOf(buttons) : -1;
        if (index >= 0) {
            int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
            grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
            grid->removeWidget(buttons);
            grid->addWidget(accessory, row, 0, 1, grid->columnCount());
            grid->addWidget(buttons, row + 1, column, rowSpan, columnSpan);
        } else {
            grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    QPushButton* replace = box->addButton(QStringLiteral("Replace"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(replace);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, replace, field, backups, done](int) {
        if (box->clickedButton() == replace)
            done(ReplaceAnswer{field->text().toStdString(), backups->isChecked()});
        else
            done(std::nullopt);
    });
    box->open();
    field->setFocus();
}

void QtFindInFilesPresenter::showReport(QWidget* window, const QString& message,
                                        const QString& informative) {
    auto* box = new QMessageBox(window);
    box->setText(message);
    box->setInformativeText(informative);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// ---- Table model

FindInFilesTableModel::FindInFilesTableModel(std::shared_ptr<FindInFilesSession> session,
                                             QObject* parent)
    : QAbstractTableModel(parent),
      session_(std::move(session)),
      rows_(static_cast<int>(session_->matches().size())),
      generation_(session_->matchesGeneration()) {}

int FindInFilesTableModel::rowCount(const QModelIndex& parent) const {
    // The rows the view was told of: the session's grow before reload().
    return parent.isValid() ? 0 : rows_;
}

int FindInFilesTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant FindInFilesTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    const auto& matches = session_->matches();
    if (index.row() < 0 || index.row() >= rows_ ||
        static_cast<size_t>(index.row()) >= matches.size())
        return {};
    const FileMatch& m = matches[static_cast<size_t>(index.row())];
    switch (index.column()) {
        case kFileColumn:
            return render::toQString(rowFileText(m, session_->rowsFolder()));
        case kLineColumn:
            return QString::number(m.line + 1);
        case kPreviewColumn:
            return render::toQString(m.preview);
        default:
            return {};
    }
}

QVariant FindInFilesTableModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case kFileColumn:
            return QStringLiteral("File");
        case kLineColumn:
            return QStringLiteral("Line");
        case kPreviewColumn:
            return QStringLiteral("Match");
        default:
            return {};
    }
}

void FindInFilesTableModel::reload() {
    const int rows = static_cast<int>(session_->matches().size());
    const uint64_t generation = session_->matchesGeneration();
    if (generation == generation_ && rows >= rows_) {
        if (rows > rows_) {
            beginInsertRows({}, rows_, rows - 1);
            rows_ = rows;
            endInsertRows();
        }
        return;
    }
    beginResetModel();
    rows_ = rows;
    generation_ = generation;
    endResetModel();
}

// ---- Window

FindInFilesWindow::FindInFilesWindow(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window), services_(std::move(services)) {
    session_ = FindInFilesSession::make(services_.session);
    setWindowTitle(QStringLiteral("Find in Files"));
    render::EscapeToClose::install(this);

    scopePopup_ = new QComboBox(this);
    scopePopup_->addItems({QStringLiteral("Folder"), QStringLiteral("All Open Documents")});
    pathField_ = new QLineEdit(this);
    pathField_->setPlaceholderText(QStringLiteral("Folder to search"));
    // Typed paths complete from the folders on disk.
    auto* completer = new QCompleter(pathField_);
    auto* folders = new QFileSystemModel(completer);
    folders->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    folders->setRootPath(QString());
    completer->setModel(folders);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    pathField_->setCompleter(completer);
    new CompletionClickThrough(completer->popup(), this);
    followFrontDocument();
    chooseButton_ = new QPushButton(QStringLiteral("Choose…"), this);
    globField_ = new QLineEdit(this);
    globField_->setPlaceholderText(
        QStringLiteral("Filename patterns, e.g. *.log; *.csv (empty = all)"));
    queryField_ = new QLineEdit(this);
    queryField_->setPlaceholderText(QStringLiteral("Find in files"));
    caseCheck_ = new QCheckBox(QStringLiteral("Match case"), this);
    regexCheck_ = new QCheckBox(QStringLiteral("Regex"), this);
    searchButton_ = render::AccentButton::make(QStringLiteral("Search"), {}, this);
    searchButton_->setDefault(true);
    replaceButton_ = new QPushButton(QStringLiteral("Replace…"), this);
    replaceButton_->setEnabled(false);
    // A plain label: its text changes with every batch of results, and a
    // selectable one would rebuild and lay out a text document each time.
    // Plain text, as folder names may hold what looks like markup. A long
    // status (a folder's full path) is cut at its end with "…" rather than
    // widening the window.
    statusLabel_ = new render::ElidingLabel(this, Qt::ElideRight);
    skipsButton_ = new QPushButton(QStringLiteral("Skipped…"), this);
    skipsButton_->setVisible(false);

    model_ = new FindInFilesTableModel(session_, this);
    tableView_ = new ResultsTableView(this);
    tableView_->setModel(model_);
    tableView_->setAlternatingRowColors(true);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->verticalHeader()->hide();
    tableView_->setColumnWidth(kFileColumn, 260);
    tableView_->setColumnWidth(kLineColumn, 60);
    tableView_->setColumnWidth(kPreviewColumn, 380);
    tableView_->horizontalHeader()->setStretchLastSection(true);

    auto* row1 = new QHBoxLayout;
    row1->addWidget(scopePopup_);
    row1->addWidget(pathField_, 1);
    row1->addWidget(chooseButton_);
    auto* row3 = new QHBoxLayout;
    row3->addWidget(queryField_, 1);
    row3->addWidget(caseCheck_);
    row3->addWidget(regexCheck_);
    row3->addWidget(searchButton_);
    row3->addWidget(replaceButton_);
    auto* row4 = new QHBoxLayout;
    row4->addWidget(new StatusLabelHolder(statusLabel_, this), 1);
    row4->addWidget(skipsButton_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 8);
    outer->setSpacing(8);
    outer->addLayout(row1);
    outer->addWidget(globField_);
    outer->addLayout(row3);
    outer->addLayout(row4);
    outer->addWidget(tableView_, 1);

    connect(scopePopup_, &QComboBox::currentIndexChanged, this, [this] { scopeChanged(); });
    connect(chooseButton_, &QPushButton::clicked, this, [this] { chooseFolder(); });
    connect(pathField_, &QLineEdit::textEdited, this, [this] { folderSetByUser_ = true; });
    connect(queryField_, &QLineEdit::returnPressed, this, [this] { searchClicked(); });
    connect(searchButton_, &QPushButton::clicked, this, [this] { searchClicked(); });
    connect(replaceButton_, &QPushButton::clicked, this, [this] { replaceClicked(); });
    connect(skipsButton_, &QPushButton::clicked, this, [this] { skipsClicked(); });
    connect(tableView_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { rowDoubleClicked(index.row()); });

    session_->changed = alive_.guard([this] { sessionChanged(); });
    refresh();
}

FindInFilesWindow::~FindInFilesWindow() {
    // Background work may still hold the session; it must not call back.
    session_->changed = nullptr;
}

FindInFilesPresenter& FindInFilesWindow::presenter() {
    if (!services_.presenter) services_.presenter = std::make_shared<QtFindInFilesPresenter>();
    return *services_.presenter;
}

void FindInFilesWindow::sessionChanged() {
    // A running folder search hands over its rows and counts in many
    // batches per turn of the main loop: the window takes them once per
    // turn, after the batches that were queued with them. Every other
    // change (the end of the search included) shows at once.
    if (!session_->folderSearchRunning()) {
        refresh();
        return;
    }
    if (refreshPending_) return;
    refreshPending_ = true;
    platform::postToMainLoop(alive_.guard([this] {
        if (refreshPending_) refresh();
    }));
}

void FindInFilesWindow::refresh() {
    refreshPending_ = false;
    statusLabel_->setText(render::toQString(session_->status()));
    searchButton_->setText(render::toQString(session_->searchTitle()));
    searchButton_->setEnabled(session_->searchEnabled());
    replaceButton_->setEnabled(session_->replaceEnabled());
    skipsButton_->setVisible(!session_->skipsHidden());
    skipsButton_->setText(render::toQString(session_->skipsTitle()));
    model_->reload();
}

void FindInFilesWindow::followFrontDocument() {
    if (folderSetByUser_) return;
    std::optional<fs::path> folder;
    if (services_.frontDocumentFolder) folder = services_.frontDocumentFolder();
    pathField_->setText(folder ? render::toQString(folder->string()) : QDir::homePath());
}

void FindInFilesWindow::showWindow() {
    followFrontDocument();
    if (!isVisible() && !placed_) {
        // The first showing: sized to its contents within the screen and
        // centred on it.
        placed_ = true;
        render::sizeWindowToContents(*this, QSize(800, 560));
        centreOnScreen(*this);
    }
    show();
    raise();
    activateWindow();
    queryField_->setFocus();
}

void FindInFilesWindow::present(const QString& query, bool caseSensitive, bool regex) {
    showWindow();
    queryField_->setText(query);
    caseCheck_->setChecked(caseSensitive);
    regexCheck_->setChecked(regex);
    scopePopup_->setCurrentIndex(1);
    scopeChanged();
    session_->present(query.toStdString(), caseSensitive, regex);
    refresh();
}

void FindInFilesWindow::searchClicked() {
    session_->searchClicked(pathField_->text().toStdString(), globField_->text().toStdString(),
                            queryField_->text().toStdString(), caseCheck_->isChecked(),
                            regexCheck_->isChecked(), scopePopup_->currentIndex() == 1);
    refresh();
}

void FindInFilesWindow::chooseFolder() {
    presenter().chooseFolder(this, alive_.guard([this](std::optional<fs::path> folder) {
        if (!folder) return;
        folderSetByUser_ = true;
        pathField_->setText(render::toQString(folder->string()));
    }));
}

void FindInFilesWindow::scopeChanged() {
    const bool folderScope = scopePopup_->currentIndex() == 0;
    pathField_->setEnabled(folderScope);
    globField_->setEnabled(folderScope);
}

void FindInFilesWindow::rowDoubleClicked(int row) {
    const auto& matches = session_->matches();
    if (row < 0 || static_cast<size_t>(row) >= matches.size() || !services_.openAtLine) return;
    const FileMatch& m = matches[static_cast<size_t>(row)];
    services_.openAtLine(m.url, m.line + 1);
}

void FindInFilesWindow::skipsClicked() {
    if (session_->skips().empty()) return;
    presenter().showReport(this, QStringLiteral("Skipped during this search"),
                           render::toQString(skipReportText(session_->skips())));
}

void FindInFilesWindow::replaceClicked() {
    const std::vector<ReplacementTarget> targets = session_->replacementTargets();
    if (targets.empty()) return;
    presenter().confirmReplacement(this, render::toQString(replacementMessage(targets)),
                                   render::toQString(replacementInformative(targets)),
                                   alive_.guard([this](std::optional<ReplaceAnswer> answer) {
                                       if (answer)
                                           session_->startReplacement(answer->replacement,
                                                                      answer->keepBackups);
                                   }));
}

}  // namespace tavrin::tools::ui
