// Deletion commands: by characters (whole grapheme clusters), by words and
// to the ends of the line or wrap row. No deletion reaches below the start of
// the indexed range: a tail or slice window hides the bytes before it.

#include <algorithm>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

namespace {

// Turns each deletion command into byte ranges for the edit road. The character and word commands
// hand a boundary function to the multi-cursor edits when there are secondary cursors; otherwise
// they delete the selection, or the stretch from a lone caret to the next boundary. The two line
// commands drop the secondary cursors first and take their limits from caretRow(). An empty
// stretch makes no edit.
constexpr std::span<const uint8_t> kNothing;

bool isOpener(uint8_t byte) {
    return byte == '(' || byte == '[' || byte == '{' || byte == '"' || byte == '\'';
}

// Quotes close themselves through the default case. So does any other byte, which is why callers
// must ask isOpener() first.
uint8_t closerOf(uint8_t opener) {
    switch (opener) {
        case '(':
            return ')';
        case '[':
            return ']';
        case '{':
            return '}';
        default:
            return opener;
    }
}

ByteRange deletionRangeOf(const Selection& s) {
    return {std::min(s.anchor, s.head), std::max(s.anchor, s.head)};
}

}  // namespace

void TextInteraction::deleteBackward() {
    if (!secondarySelections.empty()) {
        deleteBackwardAtCursors([this](uint64_t h) { return previousCharacterBoundary(h); });
        return;
    }
    if (!selection.isCaret()) {
        applyEdit(deletionRangeOf(selection), kNothing);
        return;
    }
    const uint64_t o = selection.head;
    // The floor is the start of the indexed range, not 0: in a window that starts at 4096, a caret
    // at 4096 deletes nothing.
    const uint64_t floor = indexedRange().lower;
    if (o <= floor) return;
    // Directly before a closer that was typed automatically, one Backspace removes the pair: with
    // the caret at 5 in "(|)", the range is {4, 6}. The remembered offset is used up here whatever
    // the bytes turn out to be.
    if (autoClosedCloserOffset && *autoClosedCloserOffset == o && o < totalLength()) {
        autoClosedCloserOffset.reset();
        const auto pieces = pieceSnapshot();
        auto before = pieces.byte(o - 1);
        auto at = pieces.byte(o);
        // The bytes are read again, since the offset alone does not prove that a matching pair
        // still stands there. If not, the ordinary deletion below runs.
        if (before && at && isOpener(*before) && *at == closerOf(*before)) {
            applyEdit({o - 1, o + 1}, kNothing);
            return;
        }
    }
    const uint64_t from = previousCharacterBoundary(o);
    if (from < o) applyEdit({from, o}, kNothing);
}

void TextInteraction::deleteForward() {
    const uint64_t total = totalLength();
    if (!secondarySelections.empty()) {
        deleteForwardAtCursors(total, [this](uint64_t h) { return nextCharacterBoundary(h); });
        return;
    }
    if (!selection.isCaret()) {
        applyEdit(deletionRangeOf(selection), kNothing);
        return;
    }
    const uint64_t o = selection.head;
    // The caret may stand at the document's end or at the end of the indexed range; whichever
    // comes first stops the deletion.
    if (o >= std::min(total, indexedRange().upper)) return;
    const uint64_t to = nextCharacterBoundary(o);
    if (to > o) applyEdit({o, to}, kNothing);
}

void TextInteraction::deleteWordBackward() {
    if (!secondarySelections.empty()) {
        deleteBackwardAtCursors([this](uint64_t h) { return wordLeft(h); });
        return;
    }
    if (!selection.isCaret()) {
        applyEdit(deletionRangeOf(selection), kNothing);
        return;
    }
    const uint64_t o = selection.head;
    if (o == 0) return;
    // A word may begin before the window. With a window start of 1000, a caret at 1003 and a word
    // start at 990, only {1000, 1003} goes.
    const uint64_t s = std::max(wordLeft(o), indexedRange().lower);
    if (s < o) applyEdit({s, o}, kNothing);
}

void TextInteraction::deleteWordForward() {
    if (!secondarySelections.empty()) {
        deleteForwardAtCursors(totalLength(), [this](uint64_t h) { return wordRight(h); });
        return;
    }
    if (!selection.isCaret()) {
        applyEdit(deletionRangeOf(selection), kNothing);
        return;
    }
    const uint64_t o = selection.head;
    // A caret already at or past the upper end gives e <= o, and nothing is deleted.
    const uint64_t e = std::min(wordRight(o), indexedRange().upper);
    if (e > o) applyEdit({o, e}, kNothing);
}

// Finds the byte limits of the caret's row together with the window they must be held to. Lines
// and pieces come from one snapshot so that their offsets agree. No value means that the line
// index cannot place the offset.
std::optional<TextInteraction::CaretRow> TextInteraction::caretRow(uint64_t offset) {
    const auto snap = document.snapshot();
    const auto& lines = snap.lines();
    // The end row after a final line break holds no bytes.
    if (isAfterFinalLineBreak(offset, lines, snap.pieces()))
        return CaretRow{offset, offset, lines.windowStart, lines.bufferLength()};
    auto line = lines.line(offset);
    if (!line) return std::nullopt;
    auto start = lines.lineStart(*line);
    if (!start) return std::nullopt;
    CaretRow row{*start, *start + lineContentLength(*start, lineEndOrTotal(lines, *line)),
                 lines.windowStart, lines.bufferLength()};
    if (auto pane = geometry(); pane && pane->isWrapping()) {
        if (auto layout = pane->wrapLayout(*line, lines, snap.pieces())) {
            // The layout counts from the line's start. For a line at 200 and a caret at 300, local
            // is 100; a row of bytes 80 to 160 then becomes 280 to 360. The test keeps the
            // unsigned subtraction from wrapping.
            const uint64_t local = offset > *start ? offset - *start : 0;
            const auto bytes = layout->rowBytes(layout->rowIndex(local));
            row.rowUpper = std::min(row.rowUpper, *start + bytes.upper);
            row.rowLower = *start + bytes.lower;
        }
    }
    return row;
}

void TextInteraction::deleteToBeginningOfLine() {
    clearSecondarySelections();
    if (!selection.isCaret()) {
        applyEdit(deletionRangeOf(selection), kNothing);
        return;
    }
    const uint64_t o = selection.head;
    const auto row = caretRow(o);
    if (!row) return;
    const uint64_t s = std::max(row->rowLower, row->windowStart);
    // A caret at the start of its row deletes nothing, so this command does not join the line to
    // the one above.
    if (s < o) applyEdit({s, o}, kNothing);
}

void TextInteraction::deleteToEndOfLine() {
    clearSecondarySelections();
    if (!selection.isCaret()) {
        applyEdit(deletionRangeOf(selection), kNothing);
        return;
    }
    const uint64_t o = selection.head;
    const auto row = caretRow(o);
    if (!row) return;
    // The same upper limit as indexedRange(): bufferLength may be below windowStart, and the
    // larger of the two counts.
    const uint64_t target = std::min(row->rowUpper, std::max(row->windowStart, row->bufferLength));
    if (o < target) applyEdit({o, target}, kNothing);
}

}  // namespace tavrin::editor
