/*
 * Lists the menu commands with their shortcuts and lets the user record a new one or drop an
 * override. show() takes a fresh command list into commands_, and table row i always stands for
 * commands_[i]. Recording is a small state machine: startRecording() puts an event filter on the
 * whole application, eventFilter() hands the first key that is not a bare modifier to
 * finishRecording(), and stopRecording() takes the filter off again. Changes go through
 * KeyBindingMenus::setOverride(), then afterChange, then a rebuild of the table.
 */
#include "tools/ui/KeyBindingsWindow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QVBoxLayout>

#include "render/ui/EscapeToClose.h"
#include "render/ui/UiMetrics.h"
#include "tools/ui/WindowPlacement.h"

namespace tavrin::tools::ui {

namespace {

// Keys that cannot end a recording. Pressing one, or a key Qt reports as Key_unknown, is still
// swallowed by eventFilter(), but recording goes on until another key arrives.
bool isModifierKey(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
           key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_Super_L ||
           key == Qt::Key_Super_R || key == Qt::Key_Hyper_L || key == Qt::Key_Hyper_R ||
           key == Qt::Key_CapsLock || key == Qt::Key_unknown;
}

}  // namespace

// The menu bar comes from a function that is asked again at each use, so no pointer to it is kept
// between calls. An empty function counts as having no menu bar, and nullptr is passed on.
KeyBindingsWindow::KeyBindingsWindow(std::function<const QMenuBar*()> menuBar)
    : QWidget(nullptr, Qt::Window), menuBar_(std::move(menuBar)) {
    setWindowTitle(QStringLiteral("Keyboard"));
    render::EscapeToClose::install(this);

    table_ = new QTableWidget(0, 2);
    table_->setHorizontalHeaderLabels({QStringLiteral("Command"), QStringLiteral("Shortcut")});
    // Every shortcut in full; the commands take the rest of the width.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->verticalHeader()->hide();
    table_->setAlternatingRowColors(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    recordButton_ = new QPushButton(QStringLiteral("Record Shortcut"));
    clearButton_ = new QPushButton(QStringLiteral("Clear Override"));
    hintLabel_ = new QLabel;
    QFont small = hintLabel_->font();
    small.setPointSizeF(render::uiPointSize(11));
    hintLabel_->setFont(small);
    hintLabel_->setForegroundRole(QPalette::PlaceholderText);
    hintLabel_->setWordWrap(true);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(recordButton_);
    buttons->addWidget(clearButton_);
    buttons->addWidget(hintLabel_, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    column->addWidget(table_, 1);
    column->addLayout(buttons);
    // Made once and kept: later showings open where the user left it.
    render::sizeWindowToContents(*this, QSize(560, 460));
    centreOnScreen(*this);

    connect(recordButton_, &QPushButton::clicked, this, [this] { startRecording(); });
    connect(clearButton_, &QPushButton::clicked, this, [this] { clearOverride(); });
    // Set here as a default so that a caller can replace the modal box. Closing the box by any way
    // other than Reassign yields false.
    askReassign = [this](const QString& informative) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Shortcut already in use"),
                        QStringLiteral("Shortcut already in use"), QMessageBox::NoButton, this);
        box.setInformativeText(informative);
        auto* reassign = box.addButton(QStringLiteral("Reassign"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(reassign);
        box.exec();
        return box.clickedButton() == reassign;
    };
}

KeyBindingsWindow::~KeyBindingsWindow() {
    if (recording_) qApp->removeEventFilter(this);
}

// QWidget::show() is not virtual, so calling show() through a QWidget pointer skips this refresh
// and shows the old list.
void KeyBindingsWindow::show() {
    commands_ = KeyBindingMenus::commands(menuBar_ ? menuBar_() : nullptr);
    reloadTable();
    QWidget::show();
    raise();
    activateWindow();
}

void KeyBindingsWindow::reloadTable() {
    // Read before the rows are rebuilt. The selection is restored by row number, not by command,
    // which is exact as long as commands_ has kept its order.
    const int selected = selectedRow();
    table_->setRowCount(static_cast<int>(commands_.size()));
    for (size_t i = 0; i < commands_.size(); ++i) {
        const auto& command = commands_[i];
        const int row = static_cast<int>(i);
        auto* title = new QTableWidgetItem(QString::fromStdString(command.identifier));
        // The action is a QPointer, so a command whose action has been deleted since show() gets
        // an empty cell instead of a dangling access. The table owns the items and deletes the
        // ones they replace.
        auto* key = new QTableWidgetItem(
            command.action
                ? KeyBindingMenus::displayText(KeyBindingMenus::effectiveShortcut(command))
                : QString());
        table_->setItem(row, 0, title);
        table_->setItem(row, 1, key);
    }
    if (selected >= 0 && selected < table_->rowCount()) table_->selectRow(selected);
}

// Returns -1 when nothing is selected, and also when the row lies beyond commands_. The second
// case arises in show(), which replaces commands_ before the table: with 40 old rows, row 35
// selected and 30 new commands, the result is -1, so callers can index commands_ with any result
// that is not negative.
int KeyBindingsWindow::selectedRow() const {
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return -1;
    const int row = rows.first().row();
    return row < static_cast<int>(commands_.size()) ? row : -1;
}

void KeyBindingsWindow::startRecording() {
    if (recording_) return;
    // A selection is needed to begin, but the row is not remembered. finishRecording() reads it
    // again, so a row clicked during the recording is the one that gets the shortcut.
    if (selectedRow() < 0) {
        hintLabel_->setText(QString::fromUtf8(kSelectFirstHint));
        return;
    }
    hintLabel_->setText(QString::fromUtf8(kRecordingHint));
    recording_ = true;
    // Ahead of every window and menu shortcut: the key only records.
    qApp->installEventFilter(this);
}

// Does nothing when no recording runs, so finishRecording() can be called directly with a key
// event.
void KeyBindingsWindow::stopRecording() {
    if (!recording_) return;
    recording_ = false;
    qApp->removeEventFilter(this);
    hintLabel_->clear();
}

// Sees the events of every object in the application while recording. Only shortcut overrides and
// key presses are held back; mouse events and key releases pass through.
bool KeyBindingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (!recording_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Claimed, so that no shortcut fires for the key being recorded.
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A modifier pressed on its own is part of the shortcut to come.
        if (!isModifierKey(key->key())) finishRecording(*key);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void KeyBindingsWindow::finishRecording(const QKeyEvent& event) {
    // Must come first. The question below runs its own event loop, and with the filter still
    // installed its key presses would be recorded instead of reaching the box. It also means that
    // each early return leaves recording ended.
    stopRecording();
    // Modifiers are not looked at, so Esc cancels in any combination and cannot itself be
    // recorded.
    if (event.key() == Qt::Key_Escape) return;
    const int row = selectedRow();
    if (row < 0) return;
    // Drops the other modifier bits, such as the keypad flag: Ctrl with 5 on the keypad is
    // recorded as plain Ctrl+5.
    constexpr auto kMask =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    int keyCode = event.key();
    // Qt reports Shift+Tab as Key_Backtab with Shift held. Mapping the key back while keeping the
    // modifier gives Shift+Tab.
    if (keyCode == Qt::Key_Backtab) keyCode = Qt::Key_Tab;
    const auto recorded = KeyBindingMenus::fromKeySequence(
        QKeySequence(QKeyCombination(event.modifiers() & kMask, Qt::Key(keyCode))));
    if (!recorded || recorded->key.empty()) return;
    const QMenuBar* bar = menuBar_ ? menuBar_() : nullptr;
    // A copy, because show() may replace commands_ while the modal question is open.
    const std::string identifier = commands_[static_cast<size_t>(row)].identifier;
    // The command's own identifier is passed as the one to exclude, so recording the shortcut it
    // already has raises no question.
    if (const auto other =
            KeyBindingMenus::conflict(bar, recorded->key, recorded->modifiers, identifier)) {
        const QString informative =
            KeyBindingMenus::displayText(*recorded) + QStringLiteral(" is assigned to \u201C") +
            QString::fromStdString(*other) + QStringLiteral("\u201D. Reassign it?");
        // Asked before anything is stored, so declining leaves both commands as they were. With no
        // askReassign set, a conflict counts as declined.
        if (!askReassign || !askReassign(informative)) return;
        // The previous holder gives up the shortcut before the new one takes it. It is passed an
        // empty string, not the std::nullopt with which clearOverride() removes an override.
        KeyBindingMenus::setOverride(bar, std::string(), 0, *other);
    }
    KeyBindingMenus::setOverride(bar, recorded->key, recorded->modifiers, identifier);
    // Called once per recording, even when two commands changed, and before reloadTable(), so the
    // table is read after the callback has done its work.
    if (afterChange) afterChange();
    reloadTable();
}

void KeyBindingsWindow::clearOverride() {
    const int row = selectedRow();
    if (row < 0) return;
    // std::nullopt removes the stored override, after which the built-in shortcut, if there is
    // one, applies again.
    KeyBindingMenus::setOverride(menuBar_ ? menuBar_() : nullptr, std::nullopt, 0,
                                 commands_[static_cast<size_t>(row)].identifier);
    if (afterChange) afterChange();
    reloadTable();
}

}  // namespace tavrin::tools::ui
