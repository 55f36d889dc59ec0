#pragma once
// Word completion's popup: the compact picker that opens below the caret's
// line with the document's words that begin with the fragment before the
// caret. Typing narrows the list without touching the document; Return or
// Tab puts the chosen word in place of the fragment (on the next turn of
// the main loop, once the popup has closed); Escape changes nothing.

#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/OwnerToken.h"
#include "storage/ByteRange.h"
#include "storage/PieceTableSnapshot.h"
#include "tools/ui/PalettePanel.h"

namespace tavrin::tools::ui {

// The pane a completion is for, as the popup sees it.
class CompletionTarget {
public:
    virtual ~CompletionTarget() = default;
    // False once the pane or its window has gone: accepting only closes.
    virtual bool isAlive() const = 0;
    // The word fragment ending at the caret and its bytes; none without one.
    virtual std::optional<std::pair<std::string, storage::ByteRange>> completionPrefix() const = 0;
    // The head of the primary selection.
    virtual uint64_t caret() const = 0;
    virtual storage::PieceTableSnapshot snapshot() const = 0;
    // The caret rectangle at an offset in screen coordinates; none when its
    // line is hidden or not laid out.
    virtual std::optional<QRect> caretScreenRect(uint64_t offset) const = 0;
    // The frame of the pane's window on the screen; none without a window.
    virtual std::optional<QRect> windowFrame() const = 0;
    // The available area of the screen the pane is on.
    virtual std::optional<QRect> screenArea() const = 0;
    virtual void replace(storage::ByteRange range, const std::string& word) = 0;
    virtual void showMessage(const std::string& text, double seconds) = 0;
};

class CompletionPopupController final {
public:
    static constexpr const char* kNoPrefixMessage = "Complete Word: type the start of a word first";
    static constexpr double kMessageSeconds = 4.0;
    static constexpr int kCaretInset = 14;  // the popup starts left of the fragment
    static constexpr int kBelowLine = 4;    // and this far below the caret's line
    static constexpr int kScreenMargin = 8;

    static std::string noCompletionsMessage(const std::string& prefix);
    // Top-left corner of a popup of `size`: below the caret's line, or the
    // window's centre without a caret rectangle, kept inside `screen`.
    static QPoint position(std::optional<QRect> caret, std::optional<QRect> window, QSize size,
                           std::optional<QRect> screen);

    CompletionPopupController();
    ~CompletionPopupController();
    CompletionPopupController(const CompletionPopupController&) = delete;
    CompletionPopupController& operator=(const CompletionPopupController&) = delete;

    // Computes the candidates and opens the popup for the target, or says
    // in its status bar why not. True when the popup opened.
    bool show(const std::shared_ptr<CompletionTarget>& target);
    // Does ahead, while the popup is hidden, what its first showing would
    // otherwise do on the spot: the panel styled, laid out and drawn once
    // off screen with rows of the characters words are made of (its font
    // and their glyphs loaded), and this thread's word scan buffer made.
    // Nothing is shown and nothing the popup holds changes.
    void prepare();
    PickerController& picker() { return *picker_; }
    bool isVisible() const { return picker_->isVisible(); }
    const std::vector<std::string>& candidates() const { return candidates_; }
    storage::ByteRange wordRange() const { return wordRange_; }
    // Accepts the selected row (Return, Tab, a click).
    void accept() { picker_->chooseSelected(); }
    void close() { picker_->close(); }

private:
    // A row per candidate, each applying its word.
    std::vector<PickerItem> rows();
    void apply(const std::string& word);

    std::unique_ptr<PickerController> picker_;
    std::vector<std::string> candidates_;
    std::shared_ptr<CompletionTarget> target_;
    storage::ByteRange wordRange_{0, 0};
    std::string prefix_;
    QPoint origin_;
    // Rows chosen after the popup has gone do nothing.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::tools::ui
