#pragma once
// The typing aids of a text interaction: auto-closed brackets and quotes
// (with overtype and "Wrap Selection"), the Return key in the document's
// line ending, Tab with snippets and snippet stops, and indenting and
// outdenting the selected lines.

#include <cstdint>

#include "storage/ByteRange.h"

namespace tavrin::editor {

class TextInteraction;
struct Snippet;

class SmartTyping {
public:
    static constexpr const char* kWrapSelectionName = "Wrap Selection";
    static constexpr const char* kIndentName = "Indent";
    static constexpr const char* kOutdentName = "Outdent";

    explicit SmartTyping(TextInteraction& text) : text_(text) {}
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

private:
    TextInteraction& text_;
    bool isAdjustingSnippet_ = false;
};

}  // namespace tavrin::editor
