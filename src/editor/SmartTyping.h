#pragma once
// The typing aids of a text interaction: auto-closed brackets and quotes
// (with overtype and "Wrap Selection"), the Return key in the document's
// line ending, Tab with snippets and snippet stops, and indenting and
// outdenting the selected lines.

#include <cstdint>
#include <optional>

#include "editor/SnippetStopGroups.h"
#include "storage/ByteRange.h"

namespace tavrin::editor {

class TextInteraction;
struct Snippet;

class SmartTyping {
public:
    static constexpr const char* kWrapSelectionName = "Wrap Selection";
    static constexpr const char* kIndentName = "Indent";
    static constexpr const char* kOutdentName = "Outdent";

    // The closer the auto-close table pairs with `opener` ("(" → ")"), or
    // none when it pairs with nothing.
    static std::optional<uint8_t> closerFor(uint8_t opener);

    SmartTyping(TextInteraction& text, document::TavrinDocument& document)
        : text_(text), snippetStops_(document) {}
    SmartTyping(const SmartTyping&) = delete;
    SmartTyping& operator=(const SmartTyping&) = delete;

    void insertNewline();
    void insertTab();
    bool shiftSelectedLines(bool indent);
    // One typed byte: overtypes the closer inserted before, inserts an
    // opener with its closer, or wraps the selection; false when the byte
    // is left to ordinary insertion.
    bool handleAutoClose(uint8_t byte);
    bool expandSnippetAtCaret();
    bool insertSnippet(const Snippet& snippet, storage::ByteRange replacing);
    // Backspace at the closer typed with its opener, right after that
    // opener: deletes both. False when the caret is elsewhere (nothing done).
    bool deleteAutoClosedPair(uint64_t caret);

    // ---- Auto-close ----
    // Brackets and quotes close themselves (on by default); single quotes
    // too when singleQuote (a code language).
    void setAutoClose(bool enabled, bool singleQuote) {
        autoCloseEnabled_ = enabled;
        autoCloseSingleQuote_ = singleQuote;
    }
    bool autoCloseEnabled() const { return autoCloseEnabled_; }
    bool autoCloseSingleQuote() const { return autoCloseSingleQuote_; }
    // Where the closer typed with its opener stands, while the caret is
    // still before it.
    std::optional<uint64_t> autoClosedCloser() const { return autoClosedCloser_; }
    // The caret moved or the text changed otherwise: the closer is an
    // ordinary byte from now on (kept while auto-close itself moves it).
    void forgetAutoClosedCloser() {
        if (!adjustingAutoClose_) autoClosedCloser_.reset();
    }

    // ---- Snippets ----
    // The stops the next Tabs go to, group by group.
    SnippetStopGroups& snippetStops() { return snippetStops_; }
    const SnippetStopGroups& snippetStops() const { return snippetStops_; }

private:
    TextInteraction& text_;
    bool autoCloseEnabled_ = true;
    bool autoCloseSingleQuote_ = false;
    std::optional<uint64_t> autoClosedCloser_;
    bool adjustingAutoClose_ = false;
    SnippetStopGroups snippetStops_;
};

}  // namespace tavrin::editor
