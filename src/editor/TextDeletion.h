#pragma once
// Deletion commands of a text interaction: by characters (whole grapheme
// clusters), by words and to the ends of the line or wrap row. No deletion
// reaches below the start of the indexed range: a tail or slice window hides
// the bytes before it.

#include <cstdint>
#include <functional>
#include <optional>

namespace tavrin::editor {

class TextInteraction;

class TextDeletion {
public:
    explicit TextDeletion(TextInteraction& text) : text_(text) {}
    TextDeletion(const TextDeletion&) = delete;
    TextDeletion& operator=(const TextDeletion&) = delete;

    void deleteBackward();
    void deleteForward();
    void deleteWordBackward();
    void deleteWordForward();
    void deleteToBeginningOfLine();
    void deleteToEndOfLine();

private:
    // The bytes of the visual row `offset` stands on: its line's text without
    // the line break, or one wrapped row of it.
    // Also the index's window start and indexed length, which bound both.
    struct CaretRow {
        uint64_t rowLower = 0;
        uint64_t rowUpper = 0;
        uint64_t windowStart = 0;
        uint64_t bufferLength = 0;
    };
    std::optional<CaretRow> caretRow(uint64_t offset);
    // Deletes at every cursor (each stepped by `step`, forward or backward)
    // or the selection; false when there is one caret to delete from.
    bool deletedAtCursorsOrSelection(bool forward, const std::function<uint64_t(uint64_t)>& step);

    TextInteraction& text_;
};

}  // namespace tavrin::editor
