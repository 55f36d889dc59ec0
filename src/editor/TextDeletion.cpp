// Deletion commands: by characters (whole grapheme clusters), by words and
// to the ends of the line or wrap row. No deletion reaches below the start of
// the indexed range: a tail or slice window hides the bytes before it.

#include "editor/TextDeletion.h"

#include <algorithm>
#include <functional>

#include "document/TavrinDocument.h"
#include "editor/SmartTyping.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

namespace {

// Each command first lets several cursors or a selection take the deletion, then works out one
// byte range from the lone caret and hands it to the interaction's applyEdit with an empty
// replacement. The character and word commands share deletedAtCursorsOrSelection for that first
// step and pass it the same boundary function they later use themselves. The two line commands
// drop the extra cursors instead and get their bounds from caretRow. Nothing is remembered between
// calls, and a caret with nothing to delete on its side sends no edit.
constexpr std::span<const uint8_t> kNothing;

// A selection made backwards has its head before its anchor: anchor 9 and head 4 give {4, 9}.
ByteRange deletionRangeOf(const Selection& s) {
    return {std::min(s.anchor, s.head), std::max(s.anchor, s.head)};
}

}  // namespace

// True means the command is finished, even if the cursors had nothing to delete, so the caller
// must return without touching the caret itself.
bool TextDeletion::deletedAtCursorsOrSelection(bool forward,
                                               const std::function<uint64_t(uint64_t)>& step) {
    // Tested before the primary selection, which may be a plain caret while other cursors exist.
    if (!text_.secondarySelections.empty()) {
        if (forward) {
            text_.multiCursor().deleteForwardAtCursors(text_.boundaries().totalLength(), step);
        } else {
            text_.multiCursor().deleteBackwardAtCursors(step);
        }
        return true;
    }
    if (text_.selection.isCaret()) return false;
    text_.applyEdit(deletionRangeOf(text_.selection), kNothing);
    return true;
}

void TextDeletion::deleteBackward() {
    if (deletedAtCursorsOrSelection(
            false, [this](uint64_t h) { return text_.boundaries().previousCharacterBoundary(h); }))
        return;
    const uint64_t o = text_.selection.head;
    const uint64_t floor = text_.indexedRange().lower;
    // Stops a caret at the start of the indexed range before the pair check and the boundary
    // search are asked about bytes below it.
    if (o <= floor) return;
    // Between an opener and the closer typed with it: both go.
    if (text_.smartTyping().deleteAutoClosedPair(o)) return;
    const uint64_t from = text_.boundaries().previousCharacterBoundary(o);
    if (from < o) text_.applyEdit({from, o}, kNothing);
}

void TextDeletion::deleteForward() {
    if (deletedAtCursorsOrSelection(
            true, [this](uint64_t h) { return text_.boundaries().nextCharacterBoundary(h); }))
        return;
    const uint64_t total = text_.boundaries().totalLength();
    const uint64_t o = text_.selection.head;
    // The text's length and the indexed end can differ. With 100 bytes of text indexed up to 80, a
    // caret at 80 deletes nothing.
    if (o >= std::min(total, text_.indexedRange().upper)) return;
    const uint64_t to = text_.boundaries().nextCharacterBoundary(o);
    if (to > o) text_.applyEdit({o, to}, kNothing);
}

void TextDeletion::deleteWordBackward() {
    if (deletedAtCursorsOrSelection(false,
                                    [this](uint64_t h) { return text_.boundaries().wordLeft(h); }))
        return;
    const uint64_t o = text_.selection.head;
    if (o == 0) return;
    // Word motion's stop is held to the indexed range: for a range starting at 1000, a caret at
    // 1003 and a stop of 990, only bytes 1000 to 1003 go.
    const uint64_t s = std::max(text_.boundaries().wordLeft(o), text_.indexedRange().lower);
    if (s < o) text_.applyEdit({s, o}, kNothing);
}

void TextDeletion::deleteWordForward() {
    if (deletedAtCursorsOrSelection(true,
                                    [this](uint64_t h) { return text_.boundaries().wordRight(h); }))
        return;
    const uint64_t o = text_.selection.head;
    const uint64_t e = std::min(text_.boundaries().wordRight(o), text_.indexedRange().upper);
    // A caret past the indexed end makes e smaller than o, and this test keeps such a reversed
    // range from becoming an edit.
    if (e > o) text_.applyEdit({o, e}, kNothing);
}

// Starts from the whole line and narrows it to one wrapped row if the pane wraps and has a layout
// for the line. Without a layout the whole line stays the row. Returns none when the index has no
// line or no start for the offset.
std::optional<TextDeletion::CaretRow> TextDeletion::caretRow(uint64_t offset) {
    const auto snap = text_.document.snapshot();
    const auto& lines = snap.lines();
    // The end row after a final line break holds no bytes.
    if (TextBoundaries::isAfterFinalLineBreak(offset, lines, snap.pieces()))
        return CaretRow{offset, offset, lines.windowStart, lines.bufferLength()};
    auto line = lines.line(offset);
    if (!line) return std::nullopt;
    auto start = lines.lineStart(*line);
    if (!start) return std::nullopt;
    CaretRow row{*start,
                 *start + text_.boundaries().lineContentLength(
                              *start, text_.boundaries().lineEndOrTotal(lines, *line)),
                 lines.windowStart, lines.bufferLength()};
    if (auto pane = text_.geometry(); pane && pane->isWrapping()) {
        if (auto layout = pane->wrapLayout(*line, lines, snap.pieces())) {
            // The offsets are unsigned, so one before the line's start is taken as 0 instead of
            // wrapping to a huge number.
            const uint64_t local = offset > *start ? offset - *start : 0;
            const auto bytes = layout->rowBytes(layout->rowIndex(local));
            // Row bytes count from the line's start, and the content end still caps them. For a
            // line at 200 with 50 bytes of content, a row of 40 to 51 becomes 240 to 250, which
            // leaves the line break out.
            row.rowUpper = std::min(row.rowUpper, *start + bytes.upper);
            row.rowLower = *start + bytes.lower;
        }
    }
    return row;
}

void TextDeletion::deleteToBeginningOfLine() {
    text_.clearSecondarySelections();
    if (!text_.selection.isCaret()) {
        text_.applyEdit(deletionRangeOf(text_.selection), kNothing);
        return;
    }
    const uint64_t o = text_.selection.head;
    const auto row = caretRow(o);
    if (!row) return;
    // A caret already at the row's start gives s equal to o, so this command does not join the
    // line to the one above.
    const uint64_t s = std::max(row->rowLower, row->windowStart);
    if (s < o) text_.applyEdit({s, o}, kNothing);
}

void TextDeletion::deleteToEndOfLine() {
    text_.clearSecondarySelections();
    if (!text_.selection.isCaret()) {
        text_.applyEdit(deletionRangeOf(text_.selection), kNothing);
        return;
    }
    const uint64_t o = text_.selection.head;
    const auto row = caretRow(o);
    if (!row) return;
    // The row's end excludes the line break, so a caret at the end of the content deletes nothing
    // and the lines stay apart. The inner maximum keeps the bound from falling below the window
    // start.
    const uint64_t target = std::min(row->rowUpper, std::max(row->windowStart, row->bufferLength));
    if (o < target) text_.applyEdit({o, target}, kNothing);
}

}  // namespace tavrin::editor
