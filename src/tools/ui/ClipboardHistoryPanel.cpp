/*
 * Shows the clipboard history in a picker and acts on the chosen entry. Each query rebuilds the
 * rows straight from the history and records a small fingerprint of every listed entry in shown_;
 * a row carries only its index there. Pasting, pinning, removing and the lazy details all go from
 * that index back to the entry's present place in the history, so a row outdated by a change
 * resolves to nothing. Pinning and removing refilter afterwards to renew the fingerprints. An
 * application-wide event filter, installed on showing, supplies the keys for both.
 */
#include "tools/ui/ClipboardHistoryPanel.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>

#include "render/ui/UiMetrics.h"
#include "tools/FuzzyScore.h"
#include "tools/ui/WindowPlacement.h"

namespace tavrin::tools::ui {

namespace {

PickerLayout clipboardLayout() {
    PickerLayout layout = PickerLayout::standard();
    layout.fieldTop = 16;
    layout.fieldSide = 20;
    layout.separatorGap = 14;
    layout.queryFont = QApplication::font();
    layout.queryFont.setPointSizeF(render::uiPointSize(18));
    layout.rowFont = QApplication::font();
    layout.rowFont.setPointSizeF(render::uiPointSize(14));
    return layout;
}

// Tests for Control among the modifiers, not for Control alone, so Ctrl+Shift+P matches as well.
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
    // The picker's own item source is empty and the filter callback ignores the items it is given:
    // rows() reads the history itself, so each refilter sees its current state.
    picker_ = std::make_unique<PickerController>(
        clipboardLayout(), [] { return std::vector<PickerItem>{}; },
        [this](const std::vector<PickerItem>&, const QString& query) { return rows(query); });
    picker_->panel()->queryField()->setPlaceholderText(QStringLiteral("Search clipboard history"));
    picker_->setPlacement([this](QSize size) {
        // The panel may itself be the active window when the placement is asked for; it must not
        // be its own anchor, so the main window stands in.
        QWidget* anchor = QApplication::activeWindow();
        if (anchor == picker_->panel()) anchor = nullptr;
        if (!anchor && mainWindow) anchor = mainWindow();
        return placement(anchor, size);
    });
    // The picker can close without going through close(), which leaves the filter installed; a
    // change of application state is one occasion to take it off.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] {
        if (!picker_->isVisible()) setKeyFilterInstalled(false);
    });
}

ClipboardHistoryController::~ClipboardHistoryController() {
    setKeyFilterInstalled(false);
}

QPoint ClipboardHistoryController::placement(const QWidget* anchor, QSize size) {
    if (anchor && anchor->isVisible()) {
        return PickerController::placement(anchor->frameGeometry(), size);
    }
    return centredIn(placementScreenArea(), size);
}

// A history given to the constructor is used in place of the shared one; it is not owned and must
// outlive the controller.
ClipboardHistory& ClipboardHistoryController::history() const {
    return history_ ? *history_ : ClipboardHistory::shared();
}

std::vector<PickerItem> ClipboardHistoryController::rows(const QString& query) {
    // Indexes held by earlier rows refer to the list being cleared here, so the new rows must
    // replace the old ones in the picker.
    shown_.clear();
    // Row details of entries gone from the history are dropped; those of
    // the others stay (an entry's text never changes).
    std::erase_if(details_, [&](const auto& kept) {
        return std::ranges::none_of(history().entries(),
                                    [&](const auto& entry) { return entry.id == kept.first; });
    });
    std::vector<PickerItem> out;
    const std::optional<FuzzyQuery> fuzzy =
        query.isEmpty() ? std::nullopt : std::optional<FuzzyQuery>(FuzzyQuery(query.toStdString()));
    // The history's order (pinned entries first) read in place: entries of
    // a megabyte are not copied at every key.
    const auto& entries = history().entries();
    // Two passes put pinned entries first while keeping the order within each group: a, b
    // (pinned), c is listed as b, a, c.
    for (const bool pinned : {true, false}) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            if (entry.pinned != pinned) continue;
            // The score only filters; the history's order stays.
            if (fuzzy && !fuzzy->score(ClipboardHistory::searchPrefix(entry.text))) continue;
            // The position this entry is about to take in shown_. It counts listed rows, not
            // history entries, so it differs from i once an entry is filtered out or moved by
            // pinning.
            const auto shown = static_cast<int64_t>(shown_.size());
            PickerItem item;
            item.index = shown;
            // The row shows the start of the line; the view elides it anyway.
            item.primary = QString::fromStdString(ClipboardHistory::rowTitle(entry, kTitleBytes));
            // The character count reads the whole text: only for rows drawn,
            // once per entry.
            item.secondaryProvider = [this, shown] {
                const auto* found = shownEntry(shown);
                if (!found) return QString();
                auto [at, made] = details_.try_emplace(found->id);
                if (made) at->second = QString::fromStdString(ClipboardHistory::rowDetail(*found));
                return at->second;
            };
            item.perform = [this, shown] { pasteShown(shown, false); };
            item.performAlternative = [this, shown] { pasteShown(shown, true); };
            shown_.push_back(ShownEntry{i, entry.text.size(), entry.pinned, entry.sourceName,
                                        entry.text.substr(0, kHeadBytes)});
            out.push_back(std::move(item));
        }
    }
    return out;
}

// The cheap comparisons come first, and the text is compared only over the stored head of at most
// 256 bytes. The pinned state is part of the match, so toggling a pin makes the old row unmatched
// until the rows are rebuilt.
bool ClipboardHistoryController::ShownEntry::matches(const ClipboardHistory::Entry& entry) const {
    return entry.text.size() == size && entry.pinned == pinned && entry.sourceName == sourceName &&
           std::string_view(entry.text).substr(0, head.size()) == head;
}

int64_t ClipboardHistoryController::storageIndexOf(int64_t shown) const {
    if (shown < 0 || static_cast<size_t>(shown) >= shown_.size()) return -1;
    const auto& row = shown_[static_cast<size_t>(shown)];
    const auto& entries = history().entries();
    // Tries the remembered position first; the linear search runs only when entries have shifted,
    // for example after a new copy was put in front.
    if (row.storageIndex < entries.size() && row.matches(entries[row.storageIndex]))
        return static_cast<int64_t>(row.storageIndex);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (row.matches(entries[i])) return static_cast<int64_t>(i);
    }
    return -1;  // changed since the list was made
}

// The pointer leads into the history's own list, so use it before anything changes the history.
const ClipboardHistory::Entry* ClipboardHistoryController::shownEntry(int64_t shown) const {
    const int64_t index = storageIndexOf(shown);
    return index < 0 ? nullptr : &history().entries()[static_cast<size_t>(index)];
}

void ClipboardHistoryController::pasteShown(int64_t shown, bool alternative) {
    const auto* found = shownEntry(shown);
    if (!found || !paste_) return;
    // Copied before the call, because the paste callback is outside code and could change the
    // history while the text is in use.
    const std::string text = found->text;
    paste_(text, alternative);
}

void ClipboardHistoryController::prepare() {
    for (int part = 0; part < kPrepareParts; ++part) preparePart(part);
}

void ClipboardHistoryController::preparePart(int part) {
    // The printable ASCII characters in both fonts, short enough to be drawn
    // whole, and the ellipsis of a cut title: copied text is mostly made of
    // them, and each character's first drawing in a font renders its glyph.
    static const QString printable[kPrepareParts] = {
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 \u2026"),
        QStringLiteral("abcdefghijklmnopqrstuvwxyz"),
        QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")};
    if (part < 0 || part >= kPrepareParts) return;
    std::vector<PickerItem> rows;
    // Only the first part adds the sample entry, built through the same title and detail functions
    // as real rows.
    if (part == 0) {
        ClipboardHistory::Entry sample;
        sample.text = "Copied text\nof two lines";
        sample.sourceName = "notes.txt";
        PickerItem entry;
        entry.primary = QString::fromStdString(ClipboardHistory::rowTitle(sample, kTitleBytes));
        entry.secondary = QString::fromStdString(ClipboardHistory::rowDetail(sample));
        rows.push_back(std::move(entry));
    }
    PickerItem row;
    row.primary = printable[part];
    row.secondary = printable[part];
    rows.push_back(std::move(row));
    picker_->prepare(std::move(rows));
}

void ClipboardHistoryController::show() {
    // Shown before the filter goes in, because eventFilter uninstalls itself on the first key it
    // sees while the picker is hidden.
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

// Goes from the selected row to its picker item, then through that item's index to the history.
// Returns -1 with no selection, or when the entry no longer matches what was listed.
int64_t ClipboardHistoryController::selectedEntryIndex() const {
    const int row = picker_->selectedRow();
    if (row < 0 || static_cast<size_t>(row) >= picker_->filtered().size()) return -1;
    return storageIndexOf(picker_->filtered()[static_cast<size_t>(row)].index);
}

bool ClipboardHistoryController::togglePinSelected() {
    const int64_t index = selectedEntryIndex();
    if (index < 0) return false;
    history().togglePin(index);
    // Rebuilds the rows at once: the toggled entry no longer matches its fingerprint and may
    // belong in the other group.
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
    // Repeated calls with the same state do nothing, so callers need not know whether the filter
    // is already installed.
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
    // The filter sees events for the whole application, so keys sent to other windows must pass
    // through untouched.
    if (!widget || widget->window() != picker_->panel() || !picker_->panel()->isActiveWindow()) {
        return QObject::eventFilter(watched, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (!isPinKey(key) && !isRemoveKey(key)) return QObject::eventFilter(watched, event);
    // Qt sends the override before the key press. Acting only on the press keeps one keystroke
    // from toggling a pin twice, which would undo it.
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
    // Consumed even when no row was selected, so the key does not reach the query field.
    return true;
}

}  // namespace tavrin::tools::ui
