// Caret movement: characters, words, rows, pages, line and document ends.

#include "editor/CaretMotion.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "document/TavrinDocument.h"
#include "editor/SelectionNotices.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

namespace {

// A column for x at a digit width, rounded half away from zero, at least 0.
uint64_t columnForX(double x, double digitWidth) {
    // An x left of the text gives column 0. At digit width 10, x 24 gives column 2 and x 25 gives
    // column 3. The division needs a digit width above zero, so callers check for one or put a
    // small floor under it.
    const double column = std::max(0.0, std::round(x / digitWidth));
    // Casting a double that does not fit in 64 bits is undefined, so the result stops at the
    // largest value a little before 2^64 (about 1.84e19). Callers then cap it at the line's
    // content.
    return column >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(column);
}

}  // namespace

// Vertical moves pass false for resetDesiredX and store the desired x themselves afterwards; the
// other moves pass true. Without extending, anchor and head both go to `to`, so any selected range
// collapses.
void CaretMotion::moveHead(uint64_t to, bool extending, bool resetDesiredX) {
    text_.setSelection(extending ? Selection{text_.selection.anchor, to} : Selection{to, to},
                       resetDesiredX);
}

void CaretMotion::moveLeft(bool extending) {
    text_.clearSecondarySelections();
    uint64_t target = 0;
    if (!extending && !text_.selection.isCaret()) {
        // A plain Left on a selection only collapses it to its lower end: with 3 to 8 selected,
        // the caret goes to 3, not one character before it, whichever end the head is on.
        target = std::min(text_.selection.anchor, text_.selection.head);
    } else {
        target = text_.boundaries().previousCharacterBoundary(text_.selection.head);
    }
    // Snapping goes backward first, the way the caret travels. A forward snap would send it back
    // to the line it came from whenever the line above is hidden.
    moveHead(snapToVisibleLine(target, false), extending, true);
}

void CaretMotion::moveRight(bool extending) {
    text_.clearSecondarySelections();
    const uint64_t total = text_.boundaries().totalLength();
    if (!extending && !text_.selection.isCaret()) {
        const uint64_t upper = std::max(text_.selection.anchor, text_.selection.head);
        // The mirror of moveLeft: a plain Right on a selection collapses it to its upper end
        // without stepping a character further.
        moveHead(snapToVisibleLine(upper, true), false, true);
        return;
    }
    const uint64_t head = text_.selection.head;
    // At the end of the text there is no next boundary to ask for, so the head stays at the total
    // length.
    const uint64_t target = head < total ? text_.boundaries().nextCharacterBoundary(head) : total;
    moveHead(snapToVisibleLine(target, true), extending, true);
}

void CaretMotion::moveWordLeft(bool extending) {
    text_.clearSecondarySelections();
    // Unlike moveLeft, a plain word move does not stop at the selection's edge: it starts from the
    // lower end and still goes a word further. When extending, it starts from the head, since the
    // anchor has to stay.
    const uint64_t from =
        extending ? text_.selection.head : std::min(text_.selection.anchor, text_.selection.head);
    moveHead(snapToVisibleLine(text_.boundaries().wordLeft(from), false), extending, true);
}

void CaretMotion::moveWordRight(bool extending) {
    text_.clearSecondarySelections();
    // The upper end is the start here, so a plain move leaves the whole selection behind whichever
    // way it was made.
    const uint64_t from =
        extending ? text_.selection.head : std::max(text_.selection.anchor, text_.selection.head);
    moveHead(snapToVisibleLine(text_.boundaries().wordRight(from), true), extending, true);
}

void CaretMotion::selectAll() {
    text_.clearSecondarySelections();
    const ByteRange range = text_.indexedRange();
    // The anchor goes to the lower end and the head to the upper one, so a following extending
    // move changes the selection at its end.
    text_.setSelection({range.lower, range.upper}, true);
}

void CaretMotion::moveToLineStart(bool extending) {
    text_.clearSecondarySelections();
    const auto snap = text_.document.snapshot();
    const auto& lines = snap.lines();
    // The end row holds no bytes: its start and end are the caret.
    if (TextBoundaries::isAfterFinalLineBreak(text_.selection.head, lines, snap.pieces())) {
        // The offset does not change, but the call is still needed: without extending it collapses
        // a selection whose head is on the end row.
        moveHead(text_.selection.head, extending, true);
        return;
    }
    auto line = lines.line(text_.selection.head);
    if (!line) return;
    auto start = lines.lineStart(*line);
    if (!start) return;
    uint64_t target = *start;
    // With wrapping, the start is that of the caret's row, not of the whole line. When the line
    // has no wrap layout, the target stays at the line's start.
    if (auto pane = text_.geometry(); pane && pane->isWrapping()) {
        if (auto layout = pane->wrapLayout(*line, lines, snap.pieces())) {
            const uint64_t local =
                text_.selection.head > *start ? text_.selection.head - *start : 0;
            // Row bounds count from the line's start, so the start is added back: for a line at
            // 100 and a head at 150 in the row of bytes 40 to 80, the target is 140.
            target = *start + layout->rowBytes(layout->rowIndex(local)).lower;
        }
    }
    moveHead(target, extending, true);
}

void CaretMotion::moveToLineEnd(bool extending) {
    text_.clearSecondarySelections();
    const auto snap = text_.document.snapshot();
    const auto& lines = snap.lines();
    if (TextBoundaries::isAfterFinalLineBreak(text_.selection.head, lines, snap.pieces())) {
        moveHead(text_.selection.head, extending, true);
        return;
    }
    auto line = lines.line(text_.selection.head);
    if (!line) return;
    auto start = lines.lineStart(*line);
    if (!start) return;
    const uint64_t content = text_.boundaries().lineContentLength(
        *start, text_.boundaries().lineEndOrTotal(lines, *line));
    uint64_t target = *start + content;
    if (auto pane = text_.geometry(); pane && pane->isWrapping()) {
        if (auto layout = pane->wrapLayout(*line, lines, snap.pieces())) {
            const uint64_t local =
                text_.selection.head > *start ? text_.selection.head - *start : 0;
            // The row's end is capped at the line's content, so the caret does not pass it on the
            // last row. For a line at 100 with 90 bytes of content, a row ending at 80 gives 180,
            // and one ending at 91 gives 190.
            target = *start + std::min(content, layout->rowBytes(layout->rowIndex(local)).upper);
        }
    }
    moveHead(target, extending, true);
}

void CaretMotion::moveToDocumentStart(bool extending) {
    text_.clearSecondarySelections();
    // Shown lines can only follow the start of the range, so the snap looks forward;
    // moveToDocumentEnd looks backward for the same reason.
    moveHead(snapToVisibleLine(text_.indexedRange().lower, true), extending, true);
}

void CaretMotion::moveToDocumentEnd(bool extending) {
    text_.clearSecondarySelections();
    moveHead(snapToVisibleLine(text_.indexedRange().upper, false), extending, true);
}

// Offsets on shown lines come back unchanged, as they do without a pane or a projection. From a
// hidden line, a forward snap lands on the start of the next shown line and a backward one on the
// content end of the previous one; if that side has none, the other side is used.
uint64_t CaretMotion::snapToVisibleLine(uint64_t offset, bool forward) const {
    auto pane = text_.geometry();
    if (!pane) return offset;
    const storage::LineProjection* projection = pane->projection();
    if (!projection) return offset;
    const auto lines = text_.boundaries().lineSnapshot();
    auto line = clampedLine(offset, lines);
    if (!line || projection->isVisible(*line)) return offset;
    auto next = text_.boundaries().nextVisibleLineStart(*line, *projection, lines);
    auto previous = text_.boundaries().previousVisibleLineContentEnd(*line, *projection, lines);
    if (forward) {
        if (next) return *next;
        if (previous) return *previous;
    } else {
        if (previous) return *previous;
        if (next) return *next;
    }
    // No line is shown on either side, so the current head is returned and the caret has nowhere
    // to go.
    return text_.selection.head;
}

// Takes one step up or down: first between the rows of a wrapped line, otherwise onto a
// neighbouring line. Callers should pass -1 or 1, since rows and projected lines use only the sign
// while the plain case adds `by` to the line number. An early return leaves the primary selection
// and the desired x as they were.
void CaretMotion::moveVertically(int by, bool extending) {
    text_.clearSecondarySelections();
    const auto snap = text_.document.snapshot();
    const auto& lines = snap.lines();
    auto pane = text_.geometry();
    const int64_t lineCount = lines.lineCount();
    // While the index builds, the caret may lie on a line past the counted
    // ones that the pane shows, found from the text's end: it moves among
    // those lines as among counted ones (not onto the unknown ones before).
    const auto uncounted = pane && !lines.isComplete && text_.selection.head > lines.bytesScanned()
                               ? pane->uncountedLineAt(text_.selection.head, lines, snap.pieces())
                               : std::nullopt;
    if (uncounted) {
        moveAmongUncountedLines(*pane, *uncounted, by, extending);
        return;
    }
    auto lineOf = lines.line(text_.selection.head);
    if (!lineOf) return;
    const storage::LineProjection* projection = pane ? pane->projection() : nullptr;
    // The end row below the last line (a text ending with a line break):
    // the caret moves onto it from the last line and up from it, as if it
    // were an empty line numbered after the last one.
    const auto endRowShown =
        pane ? TextBoundaries::endRow(*pane, lines, snap.pieces()) : std::nullopt;
    const bool onEndRow = endRowShown && TextBoundaries::isAfterFinalLineBreak(
                                             text_.selection.head, lines, snap.pieces());
    if (onEndRow && by > 0) return;
    const int64_t current = onEndRow ? lineCount : *lineOf;
    const uint64_t start = onEndRow ? text_.selection.head : lines.lineStart(current).value_or(0);
    // The subtraction is unsigned, so a head at or before the start has to give 0 instead of
    // wrapping round to a huge offset.
    const uint64_t local = text_.selection.head > start ? text_.selection.head - start : 0;
    const bool downToEndRow = endRowShown && by > 0 && current == lineCount - 1;

    std::optional<double> desired;
    std::optional<uint64_t> target;

    if (pane && pane->isWrapping()) {
        if (auto layout = pane->wrapLayout(current, lines, snap.pieces())) {
            const size_t r = layout->rowIndex(local);
            const double x = layout->xPosition(local, r);
            // The x kept from an earlier vertical step wins over the caret's own. That is how a
            // caret that passed through a short row returns to its old column on a longer one.
            desired = desiredX_.value_or(x);
            if (by < 0 && r > 0) {
                target = start + layout->byteOffset(r - 1, *desired);
            } else if (by > 0 && r + 1 < layout->rowCount()) {
                target = start + layout->byteOffset(r + 1, *desired);
            } else {
                // The caret is on the first or last row of its line in the direction of travel, so
                // the step has to leave the line. With a projection, the search starts one line
                // beyond the current one and skips hidden lines.
                std::optional<int64_t> next;
                if (projection) {
                    next = by < 0 ? (current - 1 >= 0 ? projection->previousVisibleLine(current - 1)
                                                      : std::nullopt)
                                  : projection->nextVisibleLine(current + 1);
                } else if (by < 0 ? current > 0 : current + 1 < lineCount) {
                    next = current + by;
                }
                // This test must come before the one on `next`: from the last line there is no
                // next line, and that branch would return without reaching the end row.
                if (downToEndRow) {
                    target = lines.bufferLength();
                } else if (!next || *next < 0 || *next >= lineCount) {
                    return;
                } else if (auto nextStart = lines.lineStart(*next); !nextStart) {
                    return;
                } else if (auto nextLayout = pane->wrapLayout(*next, lines, snap.pieces())) {
                    // Going up enters the line above on its last row, and going down enters the
                    // line below on its first, so the caret moves by one visible row.
                    const size_t row = by < 0 ? nextLayout->rowCount() - 1 : 0;
                    target = *nextStart + nextLayout->byteOffset(row, *desired);
                } else {
                    // The neighbour has no wrap layout, so its column is estimated from the digit
                    // width and capped at its content: x 240 at width 8 gives column 30, but a
                    // line of 12 bytes puts the caret at 12.
                    const uint64_t content = text_.boundaries().lineContentLength(
                        *nextStart, text_.boundaries().lineEndOrTotal(lines, *next));
                    target = *nextStart +
                             std::min(content,
                                      columnForX(*desired, std::max(pane->digitWidth(), 0.0001)));
                }
            }
        }
    }

    if (!target) {
        // Unwrapped line (or a line too long to wrap).
        // The caret's x, needed only when no earlier vertical step left one.
        double x = 0;
        if (pane && !desiredX_) {
            const auto layout = pane->lineLayout(current, lines, snap.pieces());
            // Without a layout, each byte is taken to be one digit wide.
            x = layout ? layout->xForByte(local) : pane->digitWidth() * static_cast<double>(local);
        }
        desired = desiredX_.value_or(x);
        if (downToEndRow) {
            moveHead(lines.bufferLength(), extending, false);
            // Kept so that a step up from the end row goes back to the column the caret came from,
            // not to the end row's own x.
            desiredX_ = desired;
            return;
        }
        int64_t next = current;
        if (projection) {
            if (by < 0) {
                auto up =
                    current - 1 >= 0 ? projection->previousVisibleLine(current - 1) : std::nullopt;
                // With nothing shown above, the search turns round and starts at the current line.
                // If that finds nothing either, the current line is kept.
                next = up ? *up : projection->nextVisibleLine(current).value_or(current);
            } else {
                auto down = projection->nextVisibleLine(current + 1);
                next = down ? *down : projection->previousVisibleLine(current).value_or(current);
            }
        } else {
            // At the first or last line the result is the current line, so the caret stays on it
            // and is placed by the desired x. The inner max keeps the upper bound from falling
            // below 0 when no line is counted; the check below then returns.
            next = std::clamp<int64_t>(current + by, 0, std::max<int64_t>(lineCount - 1, 0));
        }
        if (next < 0 || next >= lineCount) return;
        auto nextStart = lines.lineStart(next);
        if (!nextStart) return;
        const uint64_t content = text_.boundaries().lineContentLength(
            *nextStart, text_.boundaries().lineEndOrTotal(lines, next));
        std::shared_ptr<const WrappedLineGeometry> nextWrap;
        // The current line came here without a wrap layout, so one is requested only when the step
        // reaches a different line.
        if (pane && pane->isWrapping() && next != current)
            nextWrap = pane->wrapLayout(next, lines, snap.pieces());
        if (!pane) {
            target = *nextStart;
        } else if (nextWrap) {
            // Leaving a line too long to wrap for a wrapped one: its row
            // next to this line, as between two wrapped lines.
            const size_t row = by < 0 ? nextWrap->rowCount() - 1 : 0;
            target = *nextStart + nextWrap->byteOffset(row, *desired);
        } else if (passingThrough_ && !pane->isWrapping()) {
            // A line a page passes on its way: the next step needs only its
            // line (the desired x places the caret where the page ends), so
            // it is not laid out for a column.
            target = *nextStart;
        } else if (auto nextLayout = pane->lineLayout(next, lines, snap.pieces())) {
            target = *nextStart + std::min(content, nextLayout->byteOffset(*desired));
        } else if (pane->digitWidth() > 0) {
            target = *nextStart + std::min(content, columnForX(*desired, pane->digitWidth()));
        } else {
            target = *nextStart;
        }
    }

    moveHead(*target, extending, false);
    // Stored only once the move is made, so the next vertical step aims at the same x even if this
    // line was too short for it.
    desiredX_ = desired;
}

void CaretMotion::moveByPage(int64_t rows, bool extending) {
    if (rows == 0) return;
    const int by = rows < 0 ? -1 : 1;
    const int64_t count = rows < 0 ? -rows : rows;
    // Each row's step is a selection of its own; the listeners (the status
    // bar, the caret's blink, the window's panels) are told of the last one
    // only, instead of once a row.
    bool changed = false;
    {
        notices_.holdSelectionNotices();
        // The destructor releases the notices and clears passingThrough_ however the block is
        // left. It also sets `changed`, which is why the listeners are told after the block and
        // not inside it.
        struct Release {
            CaretMotion& motion;
            bool& changed;
            ~Release() {
                changed = motion.notices_.releaseSelectionNotices();
                motion.passingThrough_ = false;
            }
        } release{*this, changed};
        // Where the last step that moved the caret started, and whether it
        // only passed through (its column not placed).
        Selection lastStepFrom = text_.selection;
        bool lastStepPassed = false;
        for (int64_t i = 0; i < count; ++i) {
            // Every step but the last one passes through: for -3 rows, `by` is -1 and the flag is
            // true, true, false.
            passingThrough_ = i + 1 < count;
            const Selection before = text_.selection;
            moveVertically(by, extending);
            if (text_.selection != before) {
                lastStepFrom = before;
                lastStepPassed = passingThrough_;
            }
        }
        // The page stopped on a line it meant to pass (the steps after it
        // could not move): that step is taken again, placing the column.
        if (lastStepPassed) {
            passingThrough_ = false;
            // Going back restores the anchor as well as the head, and passing false keeps the
            // desired x, so the repeated step aims at the same column.
            text_.setSelection(lastStepFrom, false);
            moveVertically(by, extending);
        }
    }
    if (changed) notices_.tellSelectionChanged();
}

void CaretMotion::moveAmongUncountedLines(PaneGeometry& pane, const UncountedLine& current, int by,
                                          bool extending) {
    const auto snap = text_.document.snapshot();
    const auto& lines = snap.lines();
    const uint64_t local = text_.selection.head - current.start;
    const uint64_t content = current.contentEnd - current.start;
    std::optional<uint64_t> target;
    double desired = 0;
    if (auto layout =
            pane.isWrapping() ? pane.wrapLayout(current.line, lines, snap.pieces()) : nullptr) {
        // The row lookup is held to the line's content, so a head beyond it counts as being at the
        // content's end.
        const size_t r = layout->rowIndex(std::min(local, content));
        desired = desiredX_.value_or(layout->xPosition(local, r));
        if (by < 0 && r > 0) {
            target = current.start + layout->byteOffset(r - 1, desired);
        } else if (by > 0 && r + 1 < layout->rowCount()) {
            target = current.start + layout->byteOffset(r + 1, desired);
        }
    } else {
        const auto unwrapped = pane.lineLayout(current.line, lines, snap.pieces());
        desired = desiredX_.value_or(unwrapped ? unwrapped->xForByte(local)
                                               : pane.digitWidth() * static_cast<double>(local));
    }
    if (!target) {
        const auto next = pane.uncountedLine(current.line + by, lines, snap.pieces());
        // The neighbour is not a line the pane can find, so the caret and the desired x both stay
        // as they are.
        if (!next) return;
        const uint64_t nextContent = next->contentEnd - next->start;
        if (auto wrapped =
                pane.isWrapping() ? pane.wrapLayout(next->line, lines, snap.pieces()) : nullptr) {
            // Rows are entered as in moveVertically: the last one when going up, the first one
            // when going down. Here the offset is capped at the line's content as well.
            const size_t row = by < 0 ? wrapped->rowCount() - 1 : 0;
            target = next->start + std::min(nextContent, wrapped->byteOffset(row, desired));
        } else if (auto layout = pane.lineLayout(next->line, lines, snap.pieces())) {
            target = next->start + std::min(nextContent, layout->byteOffset(desired));
        } else if (pane.digitWidth() > 0) {
            target = next->start + std::min(nextContent, columnForX(desired, pane.digitWidth()));
        } else {
            target = next->start;
        }
    }
    moveHead(*target, extending, false);
    // The same desired x serves counted and uncounted lines, so a run of steps keeps its column
    // when it crosses from one kind to the other.
    desiredX_ = desired;
}

int64_t CaretMotion::pageRows(double visibleHeight) const {
    auto pane = text_.geometry();
    const double lineHeight = pane ? std::max(pane->lineHeight(), 1.0) : 1.0;
    // Partly visible rows are dropped, then two more are taken off so that a page overlaps the one
    // before: 600 high at line height 20 gives 30 - 2 = 28 rows. A height of 45 gives 0, which the
    // minimum below raises to 1, so a page key still moves.
    const auto rows = static_cast<int64_t>(visibleHeight / lineHeight) - 2;
    return std::max<int64_t>(rows, 1);
}

}  // namespace tavrin::editor
