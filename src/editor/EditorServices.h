#pragma once
// The services the text interaction reaches through small interfaces, so
// that its rules run and are tested without a display: the clipboard, the
// alerts it asks questions with, the clipboard history and the snippets.
// The view installs the Qt implementations.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::editor {

// The system clipboard, plain text only (UTF-8).
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's plain text; none when it holds no text.
    virtual std::optional<std::string> plainText() const = 0;
    // Replaces the clipboard's contents with one plain-text item.
    virtual void setPlainText(const std::string& text) = 0;
    // The same for a text the caller gives up (a large copy is not copied
    // again where the clipboard can keep it as it is).
    virtual void setPlainText(std::string&& text) {
        const std::string& kept = text;
        setPlainText(kept);
    }
};

// A clipboard of this process only (tests, and panes without a display).
class LocalClipboard final : public Clipboard {
public:
    std::optional<std::string> plainText() const override { return text_; }
    void setPlainText(const std::string& text) override { text_ = text; }
    void setPlainText(std::string&& text) override { text_ = std::move(text); }

private:
    std::optional<std::string> text_;
};

// One alert's wording; the buttons in order, the first the default.
struct EditorAlert {
    enum class Style { warning, informational };
    Style style = Style::warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    bool operator==(const EditorAlert&) const = default;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert as a sheet on the pane's window and returns true; the
    // completion later receives the chosen button's index (−1 when the
    // alert went away otherwise). False when the pane has no window: nothing
    // is shown and the completion is dropped.
    virtual bool presentSheet(const EditorAlert& alert, std::function<void(int)> completion) = 0;
    // Runs the alert modally; the chosen button's index, or −1.
    virtual int runModal(const EditorAlert& alert) = 0;
};

// Runs the alert modally through the presenter; −1 without one.
inline int runAlertModal(const std::shared_ptr<AlertPresenter>& alerts, const EditorAlert& alert) {
    return alerts ? alerts->runModal(alert) : -1;
}

// The shared clipboard history: records copied text with its source name.
class ClipboardHistoryRecorder {
public:
    virtual ~ClipboardHistoryRecorder() = default;
    virtual void record(const std::string& text, const std::string& source) = 0;
};

// A stored snippet: its abbreviation's body.
struct Snippet {
    std::string abbreviation;
    std::string body;
};

// One tab stop of an expanded snippet: its index and its bytes in the text.
struct SnippetStop {
    int64_t index = 0;
    storage::ByteRange range;
    bool operator==(const SnippetStop&) const = default;
};

struct ExpandedSnippet {
    std::string text;
    std::vector<SnippetStop> stops;  // in order
};

// Where snippets come from: the store lookup and the expansion of a body
// with the file name and the clipboard text as variables.
class SnippetSource {
public:
    virtual ~SnippetSource() = default;
    virtual std::optional<Snippet> snippet(const std::string& abbreviation,
                                           const std::optional<std::string>& language) = 0;
    virtual ExpandedSnippet expand(const Snippet& snippet, const std::string& fileName,
                                   const std::string& clipboard) = 0;
};

// No snippets at all (until the snippet store exists).
class NoSnippets final : public SnippetSource {
public:
    std::optional<Snippet> snippet(const std::string&, const std::optional<std::string>&) override {
        return std::nullopt;
    }
    ExpandedSnippet expand(const Snippet& snippet, const std::string&,
                           const std::string&) override {
        return {snippet.body, {}};
    }
};

}  // namespace tavrin::editor
