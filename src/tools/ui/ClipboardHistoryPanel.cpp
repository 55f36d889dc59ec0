#include "tools/ui/ClipboardHistoryPanel.h"

#include <QApplication>
#include <QKeyEvent>

#include "tools/FuzzyScore.h"

namespace tavrin::tools::ui {

namespace {

PickerLayout clipboardLayout() {
    PickerLayout layout = PickerLayout::standard();
    layout.fieldTop = 16;
    layout.fieldSide = 20;
    layout.separatorGap = 14;
    layout.queryFont = QApplication::font();
    layout.queryFont.setPointSizeF(18);
    layout.rowFont = QApplication::font();
    layout.rowFont.setPointSizeF(14);
    return layout;
}

bool isPinKey(const QKeyEvent* key) {
    return key->modifiers().testFlag(Qt::ControlModifier) && key->key() == Qt::Key_P;
}
bool isRemoveKey(const QKeyEvent* key) {
    return key->modifiers().testFlag(Qt::ControlModifier) &&
           (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete);
}

}  // namespace

ClipboardHistoryController::ClipboardHistoryController(Paste paste, ClipboardHistory* history,
                                                       QObject* parent)
    : QObject(parent), paste_(std::move(paste)), history_(history) {
    picker_ = std::make_unique<PickerController>(
        clipboardLayout(), [] { return std::vector<PickerItem>{}; },
        [this](const std::vector<PickerItem>&, const QString& query) { return rows(query); });
    picker_->panel()->queryField()->setPlaceholderText(QStringLiteral("Search clipboard history"));
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] {
        if (!picker_->isVisible()) setKeyFilterInstalled(false);
    });
}

ClipboardHistoryController::~ClipboardHistoryController() {
    setKeyFilterInstalled(false);
}

ClipboardHistory& ClipboardHistoryController::history() const {
    return history_ ? *history_ : ClipboardHistory::shared();
}

std::vector<PickerItem> ClipboardHistoryController::rows(const QString& query) {
    shown_.clear();
    std::vector<PickerItem> out;
    const std::optional<FuzzyQuery> fuzzy =
        query.isEmpty() ? std::nullopt : std::optional<FuzzyQuery>(FuzzyQuery(query.toStdString()));
    for (auto& entry : history().orderedEntries()) {
        // The score only filters; the history's order stays.
        if (fuzzy && !fuzzy->score(ClipboardHistory::searchPrefix(entry.text))) continue;
        PickerItem item;
        item.index = static_cast<int64_t>(shown_.size());
        item.primary = QString::fromStdString(ClipboardHistory::rowTitle(entry));
        // The character count reads the whole text: only for rows drawn.
        item.secondaryProvider = [entry] {
            return QString::fromStdString(ClipboardHistory::rowDetail(entry));
        };
        const std::string text = entry.text;
        item.perform = [this, text] {
            if (paste_) paste_(text, false);
        };
        item.performAlternative = [this, text] {
            if (paste_) paste_(text, true);
        };
        shown_.push_back(std::move(entry));
        out.push_back(std::move(item));
    }
    return out;
}

void ClipboardHistoryController::show() {
    picker_->show();
    setKeyFilterInstalled(true);
}

void ClipboardHistoryController::close() {
    picker_->close();
    setKeyFilterInstalled(false);
}

void ClipboardHistoryController::toggle() {
    if (picker_->isVisible()) {
        close();
    } else {
        show();
    }
}

int64_t ClipboardHistoryController::selectedEntryIndex() const {
    const int row = picker_->selectedRow();
    if (row < 0 || static_cast<size_t>(row) >= picker_->filtered().size()) return -1;
    const int64_t shown = picker_->filtered()[static_cast<size_t>(row)].index;
    if (shown < 0 || static_cast<size_t>(shown) >= shown_.size()) return -1;
    const auto& entries = history().entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == shown_[static_cast<size_t>(shown)]) return static_cast<int64_t>(i);
    }
    return -1;  // changed since the list was made
}

bool ClipboardHistoryController::togglePinSelected() {
    const int64_t index = selectedEntryIndex();
    if (index < 0) return false;
    history().togglePin(index);
    picker_->refilter();
    return true;
}

bool ClipboardHistoryController::removeSelected() {
    const int64_t index = selectedEntryIndex();
    if (index < 0) return false;
    history().remove(history().entries()[static_cast<size_t>(index)]);
    picker_->refilter();
    return true;
}

void ClipboardHistoryController::setKeyFilterInstalled(bool on) {
    if (on == filterInstalled_) return;
    filterInstalled_ = on;
    if (on) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
}

bool ClipboardHistoryController::eventFilter(QObject* watched, QEvent* event) {
    if (!picker_->isVisible()) {
        // Closed by the picker itself (Escape, a choice): the keys go back.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            setKeyFilterInstalled(false);
        }
        return QObject::eventFilter(watched, event);
    }
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
        return QObject::eventFilter(watched, event);
    }
    // Only the panel's own keys, and only while it has the focus.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != picker_->panel() || !picker_->panel()->isActiveWindow()) {
        return QObject::eventFilter(watched, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (!isPinKey(key) && !isRemoveKey(key)) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepted: the key comes as a key press instead of firing a menu shortcut.
        event->accept();
        return true;
    }
    if (isPinKey(key)) {
        togglePinSelected();
    } else {
        removeSelected();
    }
    return true;
}

}  // namespace tavrin::tools::ui
