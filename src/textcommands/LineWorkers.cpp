#include "textcommands/LineWorkers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "storage/PieceTableSnapshot.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::LineWorkers {

using storage::ByteRange;
using storage::Selection;

namespace {

void say(TextCommandFrame& frame, const std::string& text) {
    frame.view().showMessage(text, false, TextCommandFrame::kMessageSeconds);
}

// A refusal or a limit reached.
void warn(TextCommandFrame& frame, const std::string& text) {
    frame.view().showMessage(text, false, TextCommandFrame::kMessageSeconds,
                             platform::MessageSeverity::warning);
}

bool refuseReadOnly(TextCommandFrame& frame) {
    if (!frame.document().isReadOnly()) return false;
    warn(frame, TextCommandFrame::kReadOnlyMessage);
    return true;
}

std::string readBytes(const storage::PieceTableSnapshot& snapshot, ByteRange range) {
    if (range.isEmpty()) return {};
    std::string out;
    out.resize_and_overwrite(static_cast<size_t>(range.count()), [&](char* data, size_t) {
        return snapshot.copyBytes(range, reinterpret_cast<uint8_t*>(data));
    });
    return out;
}

bool isBreak(char c) {
    return c == '\n' || c == '\r';
}

// 2 for CR LF, 1 for a lone LF or CR, 0 without a break.
size_t breakLength(std::string_view bytes) {
    if (bytes.ends_with("\r\n")) return 2;
    return !bytes.empty() && isBreak(bytes.back()) ? 1 : 0;
}

// The caret lines, resolved through the filter as one visible block.
std::optional<ByteRange> targetLines(TextCommandFrame& frame, std::string_view title) {
    const auto range = frame.caretLinesByteRange();
    if (!range) return std::nullopt;
    const auto target = frame.textTargetRange(*range, title, false);
    if (target.kind == TextTarget::Kind::refused) return std::nullopt;
    return target.ranges.front();
}

bool hiddenByFilter(TextCommandFrame& frame, int64_t line) {
    const auto bits = frame.view().filterBits();
    if (!bits) return false;
    return line >= bits->lineCount() || !bits->isVisible(line);
}

void finishEdit(TextCommandFrame& frame, Selection selection) {
    auto& view = frame.view();
    view.clearSecondarySelections();
    view.setSelection(selection, true);
    view.edited();
}

uint64_t shiftedBack(uint64_t offset, uint64_t by) {
    return offset > by ? offset - by : 0;
}

// Swaps the neighbouring blocks [p, s) = `first` and [s, e) = `second`: the
// second's text, the document's separator, the first's text, and the final
// break of the second block.
std::string swappedBlocks(std::string_view first, std::string_view second,
                          std::string_view separator) {
    const size_t a = breakLength(first);
    const size_t b = breakLength(second);
    std::string out;
    out.reserve(first.size() + second.size() + separator.size());
    out += second.substr(0, second.size() - b);
    out += separator;
    out += first.substr(0, first.size() - a);
    out += second.substr(second.size() - b);
    return out;
}

// Where a line goes when the lines first...last move by `offset` lines:
// the block's lines by the offset, the lines it passes over to the other
// side, every other line nowhere.
int64_t movedLine(int64_t line, std::pair<int64_t, int64_t> block, int64_t offset) {
    const auto [first, last] = block;
    const int64_t length = last - first + 1;
    if (line >= first && line <= last) return line + offset;
    if (offset < 0 && line >= first + offset && line < first) return line + length;
    if (offset > 0 && line > last && line <= last + offset) return line - length;
    return line;
}

// Whether a line only closes a block: a closing bracket first, and no
// opening bracket after it ("}", "};", "),", but not "} else {").
bool onlyClosesABlock(std::string_view line) {
    const size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos ||
        std::string_view("})]").find(line[at]) == std::string_view::npos)
        return false;
    return line.find_first_of("{([", at) == std::string_view::npos;
}

// A move's unit of lines: first...last widened until no fold of the window
// crosses its ends, so that a folded block (its anchor and hidden lines)
// moves, and is passed over, whole. A folded bracket block hides the lines
// up to the one before its closing bracket's line; that line goes with the
// block when it only closes it, so that a folded function moves with its
// closing brace.
std::pair<int64_t, int64_t> wholeFolds(const TextCommandView& view,
                                       const storage::PieceTableSnapshot& pieces,
                                       const storage::LineIndexSnapshot& lines, int64_t first,
                                       int64_t last) {
    const auto closingLine = [&](const storage::FoldRange& fold) -> std::optional<int64_t> {
        if (fold.kind != storage::FoldKind::syntax) return std::nullopt;
        const int64_t line = fold.end + 1;
        const auto start = lines.lineStart(line);
        if (!start) return std::nullopt;
        const auto end = lines.lineEnd(line).value_or(pieces.totalLength);
        if (!onlyClosesABlock(readBytes(pieces, {*start, end}))) return std::nullopt;
        return line;
    };
    // The closing line of a folded block stands for the whole block.
    if (first > 0) {
        if (const auto fold = view.outermostFold(first - 1); fold && closingLine(*fold) == first)
            first = fold->anchor;
    }
    if (const auto fold = view.outermostFold(first)) first = std::min(first, fold->anchor);
    if (const auto fold = view.outermostFold(last)) {
        last = std::max(last, closingLine(*fold).value_or(fold->end));
    } else if (last > 0) {
        if (const auto fold = view.outermostFold(last - 1); fold && closingLine(*fold) == last)
            first = std::min(first, fold->anchor);
    }
    return {first, last};
}

// One move: the replacement inside an undo batch named `title`, the new
// selection, and the bookmarks and folds of the block moved and of the
// lines it passes over, with the bookmark lists put on that batch only
// (never on an older batch of the same name).
void applyMove(TextCommandFrame& frame, std::string_view title, ByteRange range,
               const std::string& replacement, Selection after,
               std::pair<int64_t, int64_t> blockLines, int64_t offset) {
    auto& document = frame.document();
    auto& bookmarks = document.bookmarkStore();
    auto& view = frame.view();
    const Selection before = view.primarySelection();
    const document::TavrinDocument::BookmarkState marksBefore{bookmarks.lines(), bookmarks.notes()};
    if (readBytes(document.snapshot().pieces(), range) == replacement) {
        // Lines moved past lines of the same text: the caret and the
        // bookmarks go along as in any move, but no byte changes, so there
        // is no edit and no undo step.
        finishEdit(frame, after);
        bookmarks.moveLines(blockLines, offset);
        return;
    }
    // The edit replaces every line of the block and of the lines passed
    // over, which drops their folds: they are put back where their lines go.
    std::vector<storage::FoldRange> folds =
        view.foldsWithin(std::min(blockLines.first, blockLines.first + offset),
                         std::max(blockLines.second, blockLines.second + offset));
    document.history().beginUndoBatch(std::string(title), before);
    const auto outcome = document.applyEdit(range, std::string_view(replacement), before);
    const bool applied = outcome.status == document::EditStatus::applied;
    const bool pushed = document.history().endUndoBatch(applied ? after : before) && applied;
    if (!applied) {
        warn(frame, document.editUnavailableMessage("Move Line", outcome));
        return;
    }
    for (auto& fold : folds) {
        fold.anchor = movedLine(fold.anchor, blockLines, offset);
        fold.end = movedLine(fold.end, blockLines, offset);
    }
    if (!folds.empty()) view.addFolds(folds);
    finishEdit(frame, after);
    bookmarks.moveLines(blockLines, offset);
    if (marksBefore.lines.empty() && bookmarks.lines().empty()) return;
    if (!pushed || !outcome.undoable) return;
    document.history().recordBookmarksOnLastUndo(title, marksBefore,
                                                 {bookmarks.lines(), bookmarks.notes()});
}

}  // namespace

bool checkLineCommandSize(TextCommandFrame& frame, ByteRange range, std::string_view title) {
    if (range.count() <= frame.sizeLimit()) return true;
    warn(frame,
         std::string(title) + " is limited to " + platform::formatByteCount(frame.sizeLimit()));
    return false;
}

void duplicateLine(TextCommandFrame& frame) {
    if (refuseReadOnly(frame)) return;
    const auto range = targetLines(frame, kDuplicateLine);
    if (!range || !checkLineCommandSize(frame, *range, kDuplicateLine)) return;
    auto& document = frame.document();
    std::string bytes = readBytes(document.snapshot().pieces(), *range);
    if (breakLength(bytes) == 0) bytes.insert(0, frame.lineSeparator());
    const Selection sel = frame.view().primarySelection();
    const auto outcome =
        document.applyEdit({range->upper, range->upper}, std::string_view(bytes), sel);
    if (outcome.status != document::EditStatus::applied) {
        warn(frame, document.editUnavailableMessage(kDuplicateLine, outcome));
        return;
    }
    const uint64_t n = bytes.size();
    finishEdit(frame, {sel.anchor + n, sel.head + n});
}

void deleteLine(TextCommandFrame& frame) {
    if (refuseReadOnly(frame)) return;
    const auto range = targetLines(frame, kDeleteLine);
    if (!range) return;
    auto& document = frame.document();
    const auto pieces = document.snapshot().pieces();
    uint64_t s = range->lower;
    const uint64_t e = range->upper;
    const std::string last = readBytes(pieces, {e - 1, e});
    if ((last.empty() || !isBreak(last.back())) && s > 0) {
        // The lines run to the end without a break: the break in front goes too.
        const std::string before = readBytes(pieces, {s >= 2 ? s - 2 : 0, s});
        if (before.ends_with('\n'))
            s -= before.ends_with("\r\n") ? 2 : 1;
        else if (before.ends_with('\r'))
            s -= 1;
    }
    const auto outcome =
        document.applyEdit({s, e}, std::string_view(), frame.view().primarySelection());
    if (outcome.status != document::EditStatus::applied) {
        warn(frame, document.editUnavailableMessage(kDeleteLine, outcome));
        return;
    }
    const uint64_t caret = std::min(s, document.length());
    finishEdit(frame, {caret, caret});
}

void copyLine(TextCommandFrame& frame) {
    const auto range = targetLines(frame, kCopyLine);
    if (!range || !checkLineCommandSize(frame, *range, kCopyLine)) return;
    auto& document = frame.document();
    const auto pieces = document.snapshot().pieces();
    std::string bytes = readBytes(pieces, *range);
    // Lines: the breaks before the last byte (a final break ends the last line).
    const std::string_view counted = std::string_view(bytes).substr(0, bytes.size() - 1);
    int64_t lines = 1 + std::count(counted.begin(), counted.end(), '\n');
    if (document.lineEnding() == storage::LineEnding::cr)
        lines += std::count(counted.begin(), counted.end(), '\r');
    // Only text with ill-formed sequences is decoded again.
    const std::string text =
        pieces.scanBytes(*range) ? unicode::repairUtf8(bytes) : std::move(bytes);
    frame.view().setPasteboardText(text);
    frame.view().recordClipboardHistory(text, document.displayName());
    say(frame, lines == 1 ? std::string("Line copied")
                          : TextCommandFrame::groupedNumber(lines) + " lines copied");
}

void moveLineUp(TextCommandFrame& frame) {
    if (refuseReadOnly(frame)) return;
    const auto range = targetLines(frame, kMoveLineUp);
    if (!range || !checkLineCommandSize(frame, *range, kMoveLineUp)) return;
    const auto snapshot = frame.document().snapshot();
    const auto& lines = snapshot.lines();
    uint64_t s = range->lower;
    uint64_t e = range->upper;
    const auto caretFirst = lines.line(s);
    if (!caretFirst) return;
    const int64_t caretLast = lines.line(std::max(e - 1, s)).value_or(*caretFirst);
    // A folded block moves whole.
    const auto [first, last] =
        wholeFolds(frame.view(), snapshot.pieces(), lines, *caretFirst, caretLast);
    if (first < 1) return;
    if (first != *caretFirst) s = lines.lineStart(first).value_or(s);
    if (last != caretLast) e = lines.lineEnd(last).value_or(snapshot.pieces().totalLength);
    if (!checkLineCommandSize(frame, {s, e}, kMoveLineUp)) return;
    // The line above, with the folded block it ends when it is hidden.
    const int64_t aboveFirst =
        wholeFolds(frame.view(), snapshot.pieces(), lines, first - 1, first - 1).first;
    const auto p = lines.lineStart(aboveFirst);
    if (!p) return;
    if (hiddenByFilter(frame, first - 1)) {
        warn(frame, "Move Line Up would cross a line the filter hides — clear the filter first");
        return;
    }
    const std::string above = readBytes(snapshot.pieces(), {*p, s});
    const std::string block = readBytes(snapshot.pieces(), {s, e});
    const Selection sel = frame.view().primarySelection();
    const uint64_t n = above.size();
    applyMove(frame, kMoveLineUp, {*p, e}, swappedBlocks(above, block, frame.lineSeparator()),
              {shiftedBack(sel.anchor, n), shiftedBack(sel.head, n)}, {first, last},
              aboveFirst - first);
}

void moveLineDown(TextCommandFrame& frame) {
    if (refuseReadOnly(frame)) return;
    const auto range = targetLines(frame, kMoveLineDown);
    if (!range || !checkLineCommandSize(frame, *range, kMoveLineDown)) return;
    const auto snapshot = frame.document().snapshot();
    const auto& lines = snapshot.lines();
    uint64_t s = range->lower;
    uint64_t e = range->upper;
    const auto caretLast = lines.line(e - 1);
    if (!caretLast) return;
    const int64_t caretFirst = lines.line(s).value_or(*caretLast);
    // A folded block moves whole.
    const auto [first, last] =
        wholeFolds(frame.view(), snapshot.pieces(), lines, caretFirst, *caretLast);
    if (last + 1 >= lines.lineCount()) return;
    if (first != caretFirst) s = lines.lineStart(first).value_or(s);
    if (last != *caretLast) e = lines.lineEnd(last).value_or(snapshot.pieces().totalLength);
    if (!checkLineCommandSize(frame, {s, e}, kMoveLineDown)) return;
    if (hiddenByFilter(frame, last + 1)) {
        warn(frame, "Move Line Down would cross a line the filter hides — clear the filter first");
        return;
    }
    // The line below, with the lines it hides when it is a folded block's anchor.
    const int64_t belowLast =
        wholeFolds(frame.view(), snapshot.pieces(), lines, last + 1, last + 1).second;
    const uint64_t f = lines.lineEnd(belowLast).value_or(snapshot.pieces().totalLength);
    if (e >= f) return;
    const std::string block = readBytes(snapshot.pieces(), {s, e});
    if (breakLength(block) == 0) return;
    const std::string below = readBytes(snapshot.pieces(), {e, f});
    const std::string separator = frame.lineSeparator();
    const uint64_t n = below.size() - breakLength(below) + separator.size();
    const Selection sel = frame.view().primarySelection();
    applyMove(frame, kMoveLineDown, {s, f}, swappedBlocks(block, below, separator),
              {sel.anchor + n, sel.head + n}, {first, last}, belowLast - last);
}

void joinLines(TextCommandFrame& frame) {
    if (refuseReadOnly(frame)) return;
    const Selection sel = frame.view().primarySelection();
    if (sel.anchor != sel.head) {
        frame.transformTargetLines(kJoinLines, false, false, false, TextOperations::joinLines);
        return;
    }
    auto& document = frame.document();
    const auto snapshot = document.snapshot();
    const auto& lines = snapshot.lines();
    const auto& pieces = snapshot.pieces();
    const uint64_t length = pieces.totalLength;
    const int64_t count = lines.lineCount();
    std::optional<uint64_t> s;
    uint64_t e = 0;
    if (count >= 1) {
        const int64_t line = std::min(lines.line(sel.head).value_or(count - 1), count - 1);
        s = lines.lineStart(line);
        e = lines.lineEnd(line).value_or(length);
    }
    const std::string tail =
        s && e > *s ? readBytes(pieces, {std::max(*s, e >= 2 ? e - 2 : 0), e}) : std::string();
    const size_t breakBytes = breakLength(tail);
    if (breakBytes == 0) {
        say(frame, "No next line to join");
        return;
    }
    // Back over the blanks that end the line's text, a chunk at a time.
    uint64_t j0 = e - breakBytes;
    while (j0 > *s) {
        const uint64_t from = std::max(*s, j0 > kJoinLookAhead ? j0 - kJoinLookAhead : 0);
        const std::string chunk = readBytes(pieces, {from, j0});
        size_t i = chunk.size();
        while (i > 0 && (chunk[i - 1] == ' ' || chunk[i - 1] == '\t')) --i;
        j0 = from + i;
        if (i > 0) break;
    }
    const std::string ahead = readBytes(pieces, {e, std::min(length, e + kJoinLookAhead)});
    size_t k = 0;
    while (k < ahead.size() && (ahead[k] == ' ' || ahead[k] == '\t')) ++k;
    const uint64_t j1 = e + k;
    const bool blankNext = j1 >= length || (k < ahead.size() && isBreak(ahead[k]));
    const std::string replacement = blankNext ? "" : " ";
    const auto outcome = document.applyEdit({j0, j1}, std::string_view(replacement), sel);
    if (outcome.status != document::EditStatus::applied) {
        warn(frame, document.editUnavailableMessage(kJoinLines, outcome));
        return;
    }
    const uint64_t caret = j0 + replacement.size();
    finishEdit(frame, {caret, caret});
}

void selectNextOccurrence(TextCommandFrame& frame) {
    switch (frame.view().addNextOccurrence()) {
        case 0:
        case 1:
            frame.view().scrollHeadIntoView();
            break;
        case 2:
            say(frame, "No further occurrences");
            break;
        default:
            warn(frame, "No match within the next " +
                            platform::formatByteCount(kNextOccurrenceLookAhead) +
                            " — use Find for a whole-file pass");
            break;
    }
}

void narrow(TextCommandFrame& frame) {
    const Selection sel = frame.view().primarySelection();
    const uint64_t lo = std::min(sel.anchor, sel.head);
    const uint64_t hi = std::max(sel.anchor, sel.head);
    if (lo == hi) {
        warn(frame, "Select the lines to narrow to first");
        return;
    }
    const auto snapshot = frame.document().snapshot();
    const auto& lines = snapshot.lines();
    const int64_t count = lines.lineCount();
    if (count < 1) return;
    const auto first = lines.line(lo);
    if (!first) return;
    // A selection ending at a line's start leaves that line out.
    const int64_t last = std::min(lines.line(hi - 1).value_or(*first), count - 1);
    frame.view().narrowToLines(*first, last);
    say(frame, "Narrowed to lines " + std::to_string(*first + 1) + "–" + std::to_string(last + 1) +
                   " — Text ▸ Widen restores");
}

void widen(TextCommandFrame& frame) {
    if (!frame.view().isNarrowed()) {
        say(frame, "Not narrowed");
        return;
    }
    frame.view().widen();
    say(frame, "Widened — full document restored");
}

}  // namespace tavrin::textcommands::LineWorkers
