#pragma once
// The clipboard history panel: the picker over the clipboard history. Typing
// filters (without reordering) on each entry's first 400 characters; Return
// or a click pastes the entry through the paste seam, Alt+Return pastes one
// line per cursor; Ctrl+P pins or unpins, Ctrl+Backspace and Ctrl+Delete
// remove. While the panel is shown, an application event filter takes those
// keys before any menu shortcut (Ctrl+P must never print).

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "tools/ClipboardHistory.h"
#include "tools/ui/PalettePanel.h"

namespace tavrin::tools::ui {

class ClipboardHistoryController : public QObject {
    Q_OBJECT
public:
    // Pastes the text into the focused pane of the key document window (on
    // the main loop's next turn, after the panel has closed); `alternative`
    // asks for one line per cursor.
    using Paste = std::function<void(const std::string& text, bool alternative)>;

    explicit ClipboardHistoryController(Paste paste, ClipboardHistory* history = nullptr,
                                        QObject* parent = nullptr);
    ~ClipboardHistoryController() override;

    // The document window that had the focus last (the application's main
    // window), over which the panel opens when no window is active.
    std::function<QWidget*()> mainWindow;
    // Where the panel goes: over the anchor window like every picker (80 px
    // above its centre); without one, centred on the screen.
    static QPoint placement(const QWidget* anchor, QSize size);

    PickerController& picker() { return *picker_; }
    // Prepares the picker (see PickerController::prepare) with the entries
    // there are and an entry of two lines above them, so that a detail and
    // the fonts are drawn once even before anything is copied. The pin of a
    // pinned entry is left out: an emoji's first drawing looks through every
    // fallback font where the desktop has no emoji font (over a frame's time,
    // on the main thread), a cost only a panel that shows a pin should pay.
    void prepare();
    // The same in kPrepareParts pieces, one per idle moment (each draws the
    // panel once, with a third of the characters): prepare() in one piece
    // held the main loop for more than a frame.
    static constexpr int kPrepareParts = 3;
    void preparePart(int part);
    void show();
    void toggle();
    void close();
    void refilter() { picker_->refilter(); }

    // Ctrl+P on the selected row; false when there is nothing to toggle.
    bool togglePinSelected();
    bool removeSelected();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ClipboardHistory& history() const;
    std::vector<PickerItem> rows(const QString& query);
    // A listed entry, known by where it was and what it began with (its
    // text is not copied); found again in the history when it moved.
    struct ShownEntry {
        size_t storageIndex = 0;
        size_t size = 0;
        bool pinned = false;
        std::string sourceName;
        std::string head;
        bool matches(const ClipboardHistory::Entry& entry) const;
    };
    static constexpr size_t kTitleBytes = 512;
    static constexpr size_t kHeadBytes = 256;
    // The selected row's entry as it is stored now, or -1.
    int64_t selectedEntryIndex() const;
    int64_t storageIndexOf(int64_t shown) const;
    const ClipboardHistory::Entry* shownEntry(int64_t shown) const;
    void pasteShown(int64_t shown, bool alternative);
    void setKeyFilterInstalled(bool on);

    Paste paste_;
    ClipboardHistory* history_;
    std::unique_ptr<PickerController> picker_;
    std::vector<ShownEntry> shown_;  // the rows' entries, by PickerItem::index
    // The row details made so far, by entry id.
    std::unordered_map<uint64_t, QString> details_;
    bool filterInstalled_ = false;
};

}  // namespace tavrin::tools::ui
