#pragma once
// Input methods of a text interaction: committed text and provisional
// (marked) text. Every position is a document byte offset; UTF-16 offsets
// inside a composition are converted through the composed text itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/ByteRange.h"

namespace tavrin::editor {

class SelectionNotices;
class TextInteraction;

class InputComposition {
public:
    // Positions reported to and taken from input methods are clamped to this.
    static constexpr uint64_t kInputMethodOffsetLimit = uint64_t{1} << 28;
    // A UTF-16 offset or length inside a composed text (none: not given).
    struct UTF16Range {
        int64_t location = 0;
        int64_t length = 0;
    };

    InputComposition(TextInteraction& text, SelectionNotices& notices)
        : text_(text), notices_(notices) {}
    InputComposition(const InputComposition&) = delete;
    InputComposition& operator=(const InputComposition&) = delete;

    // Commits text over the byte range (clamped to the document), dropping
    // the other cursors first.
    void insertText(const std::string& text, storage::ByteRange replacementRange);
    // Replaces the marked text (or the replacement range, or the selection)
    // with a new composition; an empty text cancels it. A composition step
    // the document refuses keeps the previous marked range and selection.
    void setMarkedText(const std::string& text, std::optional<UTF16Range> selectedRange,
                       std::optional<UTF16Range> replacementRange);
    // Ends the composition, keeping its bytes as ordinary text.
    void unmarkText();
    // The bytes of the composition under way (shown underlined); none
    // outside one.
    std::optional<storage::ByteRange> markedRange() const { return markedRange_; }
    // The text that replaces the composition takes its place: its range,
    // and the composition has ended.
    std::optional<storage::ByteRange> takeMarkedRange() { return std::exchange(markedRange_, {}); }
    // UTF-8 bytes of the prefix of `text` made of that many UTF-16 units
    // (clamped to 0 and to the text's UTF-16 length).
    static uint64_t utf8Offset(int64_t utf16Offset, std::string_view text);

private:
    TextInteraction& text_;
    SelectionNotices& notices_;
    std::optional<storage::ByteRange> markedRange_;
};

}  // namespace tavrin::editor
