#pragma once
// The Text menu's commands for one editor window: every action name of the
// Text menu (and the Edit menu's Select Next Occurrence) runs here against
// the window's document and the text interaction of its active pane, with
// the item's tag as the parameter (identifier style, date style,
// normalization form, hash algorithm, surrounding pair kind). The window
// gives a host for what only it knows (status bar, filter and narrowing,
// scrolling, the pane's language and tab width); dialogs and alerts go
// through a presenter so that tests answer them without a modal loop.
//
// The application's command router asks `handles` and `validate` to enable
// menu items and calls `perform` with the item's action name and tag
// (QAction::data()). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/PaneGeometry.h"
#include "platform/ActionSpec.h"
#include "platform/OwnerToken.h"
#include "storage/LineVisibilityBitset.h"
#include "textcommands/TextCommandFrame.h"

class QWidget;

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::editor {
class TextInteraction;
}

namespace tavrin::textcommands::ui {

// An alert: the message, an accessory text shown in the fixed-width font
// (selectable when `selectable`), and the buttons, the first the default.
struct TextCommandAlert {
    std::string message;
    std::string informative;
    std::string accessory;
    bool selectable = false;
    std::vector<std::string> buttons;
    bool operator==(const TextCommandAlert&) const = default;
};

// One field of a dialog: a text field (no choices) with its initial value
// and placeholder, or a pop-up (choices) whose value is the chosen index in
// decimal.
struct TextCommandField {
    std::string label;
    std::string value;
    std::string placeholder;
    std::vector<std::string> choices;
    bool operator==(const TextCommandField&) const = default;
};

// A dialog asking for a few fields; the first button confirms.
struct TextCommandForm {
    std::string message;
    std::string informative;
    std::vector<TextCommandField> fields;
    std::vector<std::string> buttons;
    bool operator==(const TextCommandForm&) const = default;
};

class TextCommandDialogs {
public:
    virtual ~TextCommandDialogs() = default;
    // Shows the alert; `completion` receives the chosen button's index (−1
    // when it went away otherwise).
    virtual void showAlert(const TextCommandAlert& alert, std::function<void(int)> completion) = 0;
    // Asks for the fields; `completion` receives their values in order when
    // the first button was chosen, nothing otherwise.
    virtual void askForm(
        const TextCommandForm& form,
        std::function<void(std::optional<std::vector<std::string>>)> completion) = 0;
};

// Window-modal Qt dialogs on `parent`.
std::shared_ptr<TextCommandDialogs> makeQtTextCommandDialogs(QWidget* parent);

// What the commands need of the window besides the document and the pane.
class TextCommandHost {
public:
    virtual ~TextCommandHost() = default;
    // A status message in the colour of its severity.
    virtual void showMessage(
        const std::string& text, bool persistent, double seconds,
        platform::MessageSeverity severity = platform::MessageSeverity::neutral) = 0;
    virtual void clearMessage() {}
    // The active pane's filter bits; null without a filter. By default the
    // pane geometry's filter projection is read.
    virtual std::shared_ptr<const storage::VisibilityBits> filterBits() const { return nullptr; }
    // Narrowing through the window's filter controller.
    virtual bool isNarrowed() const { return false; }
    virtual void narrowToLines(int64_t /*first*/, int64_t /*last*/) {}
    virtual void widen() {}
    // Scrolls a rectangle of the active pane (view coordinates) into view.
    virtual void scrollRectToVisible(const editor::ViewRect& /*rect*/) {}
    // The comment syntax of the active pane's language; none for plain text
    // and logs.
    virtual std::optional<CommentSyntax> commentSyntax() const { return std::nullopt; }
    // The main editor's tab width in columns.
    virtual int tabWidth() const { return 4; }
    // The stored word-wrap column ("TavrinWordWrapColumn"), when set.
    virtual std::optional<int> wordWrapColumn() const { return std::nullopt; }
    // The window's folds, as TextCommandView describes them.
    virtual std::optional<storage::FoldRange> outermostFold(int64_t /*line*/) const {
        return std::nullopt;
    }
    virtual std::vector<storage::FoldRange> foldsWithin(int64_t /*first*/, int64_t /*last*/) const {
        return {};
    }
    virtual void addFolds(const std::vector<storage::FoldRange>& /*folds*/) {}
    // The window's jobs, which the long commands run as; none: the frame
    // runs its own.
    virtual document::DocumentJobs* jobs() { return nullptr; }
};

class TextCommandActions {
public:
    TextCommandActions(std::shared_ptr<document::TavrinDocument> document, TextCommandHost& host,
                       std::shared_ptr<TextCommandDialogs> dialogs,
                       uint64_t sizeLimit = TextCommandFrame::kSizeLimit);
    ~TextCommandActions();
    TextCommandActions(const TextCommandActions&) = delete;
    TextCommandActions& operator=(const TextCommandActions&) = delete;

    // The pane the commands act on (split windows: the pane used last).
    void setActiveInteraction(std::shared_ptr<editor::TextInteraction> interaction);

    // Every command's name, menu title and default key (one per tag of a
    // command whose items differ by tag), in menu order.
    static platform::ActionSpecs actionSpecs();
    // Every action name these commands answer ("textSortLinesAscending:", …).
    static const std::vector<std::string>& actionNames();
    static bool handles(const std::string& action);
    // Whether the item is enabled: a known action with a valid tag and an
    // active pane. Read-only documents keep the items enabled; the commands
    // refuse with their message.
    bool validate(const std::string& action, int64_t tag = 0) const;
    // Runs the command; false when the action is not one of these commands
    // or the item is disabled.
    bool perform(const std::string& action, int64_t tag = 0);

    TextCommandFrame& frame() { return *frame_; }

    // The clock and time zone of Insert Date/Time (tests fix both).
    std::function<double()> now;
    std::string timeZone;

private:
    class View;
    bool performLineCommand(const std::string& action, int64_t tag);
    bool performDialogCommand(const std::string& action);
    void wordCount();
    void statistics();
    void detectMixedIndentation();
    void sumNumbers();
    void hashSelection(int64_t tag);
    void insertDateTime(int64_t tag);
    void jumpToMatchingBracket();
    void selectSurroundingPair();
    void scrollHeadIntoView();
    std::optional<storage::ByteRange> analysisRange(const std::string& limitMessage);

    std::shared_ptr<document::TavrinDocument> document_;
    TextCommandHost& host_;
    std::shared_ptr<TextCommandDialogs> dialogs_;
    std::shared_ptr<editor::TextInteraction> interaction_;
    std::unique_ptr<View> view_;
    std::unique_ptr<TextCommandFrame> frame_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::textcommands::ui
