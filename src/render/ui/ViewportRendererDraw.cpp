// The frame painter: layers of every unwrapped row in order, then the gutter.

#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTextLine>

#include <algorithm>
#include <cmath>

#include "document/ChangeRegion.h"
#include "platform/ThreadChecks.h"
#include "render/LineText.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"
#include "render/ui/ViewportRendererFrame.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::render {

// Paints one frame of the log viewport in document coordinates, with a frame object carrying the
// text snapshots, the visible and dirty rectangles and the caret line through each step. The
// background goes down first, then either the wrapped path takes over or each visible unwrapped
// row is painted layer by layer, and the gutter comes last so that it covers text scrolled beneath
// it. Row layers share one scheme: a byte window limits work to what the view can show, and byte
// offsets become x positions through the line's layout. Painted carets are recorded in
// lastCaretRects, which is pruned before painting starts. Painting runs on the main thread.
QColor withAlpha(const QColor& color, double alpha) {
    QColor out = color;
    out.setAlphaF(static_cast<float>(alpha));
    return out;
}

namespace {

// The switch has no default label, so a compiler that checks enum switches can point out a colour
// added later. The return after it covers a value outside the listed ones, which becomes yellow.
SystemColor markerSystemColor(lognav::MarkerSystemColor color) {
    switch (color) {
        case lognav::MarkerSystemColor::yellow:
            return SystemColor::yellow;
        case lognav::MarkerSystemColor::green:
            return SystemColor::green;
        case lognav::MarkerSystemColor::blue:
            return SystemColor::blue;
        case lognav::MarkerSystemColor::pink:
            return SystemColor::pink;
        case lognav::MarkerSystemColor::orange:
            return SystemColor::orange;
        case lognav::MarkerSystemColor::purple:
            return SystemColor::purple;
    }
    return SystemColor::yellow;
}

}  // namespace

// The low alpha matters because markers are painted after the severity tint and the current-line
// band: both still show through the match.
QColor markerMatchColor(lognav::MarkerSystemColor color, bool dark) {
    return toQColor(systemColor(markerSystemColor(color), dark).withAlpha(0.35));
}

// Returns the glyph to draw for a character and a flag that is set for the special spaces but not
// for a plain space or a tab. The zero-width characters are flagged yet carry a null glyph, so a
// caller must test the pointer before using it. Other characters give a default mark.
InvisibleMark invisibleMark(char32_t c) {
    switch (c) {
        case 0x0020:
            return {u"\u00B7", false};
        case 0x0009:
            return {u"\u2192", false};
        case 0x00A0:
        case 0x202F:
        case 0x3000:
            return {u"\u00B7", true};
        case 0x200B:
        case 0xFEFF:
            return {nullptr, true};
        default:
            return {};
    }
}

namespace {

// Qt's raster engine hands tall fills to its thread pool; waking those
// threads costs more than the fill itself and stalls a busy machine's frame,
// so tall rectangles are filled in bands that stay on this thread.
constexpr double kFillBand = 48;

// Each band starts where the previous one ended, and the last is cut to the remaining height: a
// rectangle 100 high is filled as 48, 48 and 4. A rectangle with no height fills nothing.
void fillInBands(QPainter& painter, const QRectF& rect, const QColor& color) {
    for (double y = rect.top(); y < rect.bottom(); y += kFillBand) {
        painter.fillRect(
            QRectF(rect.left(), y, rect.width(), std::min(kFillBand, rect.bottom() - y)), color);
    }
}

// The C locale leaves out group separators, so US English stands in for it. Resetting the number
// options also drops a setting that would omit the separators, so 12345 reads 12,345 under the US
// fallback.
QLocale groupingLocale() {
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale;
}

}  // namespace

// Drops the recorded carets that this frame is about to repaint, so that drawCaret and drawEndRow
// can append them again without duplicates. It has to run before any row is drawn.
void ViewportRenderer::pruneCaretRects(const DocRect& visibleRect, const DocRect& dirtyRect) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool coversVisible =
        dirtyRect.minX() <= visibleRect.minX() && dirtyRect.minY() <= visibleRect.minY() &&
        dirtyRect.maxX() >= visibleRect.maxX() && dirtyRect.maxY() >= visibleRect.maxY();
    // A repaint of the whole view replaces every recorded caret, so there is no need to test them
    // one by one.
    if (coversVisible) {
        lastCaretRects.clear();
        return;
    }
    // While carets are blinked off this frame records none, so on a partial repaint the earlier
    // rectangles are kept.
    if (!caretBlinkVisible) return;
    // The comparisons are strict: a caret that merely touches the edge of the dirty rectangle does
    // not overlap it and stays recorded.
    std::erase_if(lastCaretRects, [&](const DocRect& r) {
        return r.minX() < dirtyRect.maxX() && r.maxX() > dirtyRect.minX() &&
               r.minY() < dirtyRect.maxY() && r.maxY() > dirtyRect.minY();
    });
}

// Sets up the frame state in dependency order, then paints. The gutter width has to be known
// before textX, and lineCount and endRow before the caret line, because onEndRow and the row loop
// read them. Each return path after save() must call restore().
void ViewportRenderer::draw(QPainter& painter, const DocRect& visibleRect,
                            const DocRect& dirtyRect) {
    TAVRIN_ASSERT_MAIN_THREAD();
    pruneCaretRects(visibleRect, dirtyRect);
    // The snapshots are fetched once and kept in the frame, so every layer of this frame reads the
    // same line index and text.
    Frame frame{painter, snapshots_(), visibleRect, dirtyRect};
    frame.gutterWidth = gutterWidth(frame.lines());
    const RowRange rows = visibleRowRange(visibleRect);

    painter.save();
    // Intersecting keeps a clip the caller has already set, so nothing is painted outside either
    // area.
    painter.setClipRect(frame.rect(dirtyRect.x, dirtyRect.y, dirtyRect.width, dirtyRect.height),
                        Qt::IntersectClip);
    fillInBands(painter, frame.rect(dirtyRect.x, dirtyRect.y, dirtyRect.width, dirtyRect.height),
                toQColor(theme.background));

    frame.lineCount = frame.lines().lineCount();
    // With no counted line there are no rows to paint, but the gutter strip is still filled so the
    // view keeps its shape.
    if (frame.lineCount < 1) {
        drawGutterBackground(frame);
        painter.restore();
        return;
    }
    // The end row is an extra row after the last line with no text of its own. Its index equals
    // the row count, as rows are counted from zero: with 10 rows it is row 10.
    if (showsEndRow(frame.lines(), frame.pieces())) {
        frame.endRow = lineRowCount(frame.lines());
        frame.endOffset = frame.lines().bufferLength();
    }
    // Only a caret gets a current-line band; with a ranged selection caretLine stays empty. A
    // caret on the end row is given lineCount as its line, a number no counted line has, and
    // drawEndRow looks for exactly that value.
    if (selection.isCaret()) {
        frame.caretLine = frame.onEndRow(selection.head) ? std::optional(frame.lineCount)
                                                         : frame.lines().line(selection.head);
    }
    frame.textX = frame.gutterWidth + RowGeometry::kTextInset;

    // The message is drawn when a filter is set but leaves no line visible. Its y adds the ascent
    // because drawText takes a baseline, which puts the top of the text 8 units down.
    if (filterProjection && filterProjection->bitset().visibleCount() == 0) {
        painter.setFont(font);
        painter.setPen(toQColor(theme.mutedText));
        painter.drawText(frame.point(frame.textX, 8.0 + ascent),
                         QString::fromUtf8(kNoFilterMatches));
    }

    // The wrapped layout must match the current snapshot before its rows are used, hence the
    // rebuild first. This path returns here, so the tail lookup and row loop below deal with
    // unwrapped rows only.
    if (wrap->active()) {
        wrap->rebuildIfSnapshotStale();
        drawWrappedRows(frame, rows);
        painter.restore();
        return;
    }

    // Must come before the row loop: it fills frame.tail, which decides whether rows past the
    // counted lines can be drawn, and it may set the caret line that the rows compare against.
    findTailLines(frame, rows);
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        // Rows are visited from top to bottom, so a row above the dirty area is skipped while the
        // first one below it ends the loop.
        if (y + lineHeight < dirtyRect.minY()) continue;
        if (dirtyRect.maxY() < y) break;
        if (frame.endRow && r == *frame.endRow) {
            drawEndRow(frame, y);
            continue;
        }
        const auto line = lineForRow(r);
        if (!line || *line < 0) continue;
        // While the index is still growing, a row past the counted lines has text to show only if
        // it was found from the end of the document. Otherwise its text area stays blank.
        if (*line >= frame.lineCount && !frame.tailSpan(*line)) continue;
        drawRow(frame, r, *line, y);
    }
    drawGutter(frame, rows);
    painter.restore();
}

// Lets a view near the end show text before the index has reached it, by finding the last lines
// backwards from the end. On the early returns frame.tail is left unset and rows past the counted
// lines have no text.
void ViewportRenderer::findTailLines(Frame& frame, RowRange rows) {
    const auto& lines = frame.lines();
    // Unwrapped rows without a projection are lines one to one (a
    // projection shows only lines the index counted).
    if (lines.isComplete || projection()) {
        tailLines_.clear();
        return;
    }
    frame.displayLines = rowLineTotal(lines);
    // From the first row in view past the counted lines down to the last.
    const auto top = static_cast<int64_t>(std::floor(frame.visible.minY() / lineHeight));
    // Takes the lowest row that is in view, within the range and not yet counted. With 1000 lines
    // counted, an estimated total of 5000 and the view's top at row 4960, first is 4960 and 40
    // lines are wanted from the end.
    const int64_t first = std::max({top, rows.lower, frame.lineCount});
    // The view shows counted lines only, so there is nothing to find.
    if (first >= std::min(rows.upper, frame.displayLines)) return;
    const int64_t wanted = frame.displayLines - first;
    // A view far from the end shows none of the lines found from it.
    if (wanted > TailLines::kMaxLines) return;
    tailLines_.update(lines, frame.pieces(), wanted);
    frame.tail = &tailLines_;
    noteTailCaretLine(frame);
}

// The index cannot place a caret that lies past the counted lines, so its line is looked up among
// the tail lines. An earlier caretLine is replaced only when the lookup succeeds.
void ViewportRenderer::noteTailCaretLine(Frame& frame) const {
    if (!frame.tail || !selection.isCaret()) return;
    if (const auto found =
            frame.tail->lineAt(selection.head, frame.displayLines, frame.lines(), frame.pieces()))
        frame.caretLine = found->line;
}

// Tail lines are tried first because their numbers lie past what the index has counted; any other
// line is resolved through the index. An empty result means the line cannot be drawn.
std::optional<LineSpan> ViewportRenderer::frameLineSpan(Frame& frame, int64_t line) const {
    if (auto span = frame.tailSpan(line)) return span;
    return lineSpan(line, frame.lines(), frame.pieces());
}

// A tail line is judged by its byte range, since its number is only an estimate, and a counted
// line by its number. Both lookups are given the same byte limit for drawing.
lognav::LogSeverity ViewportRenderer::lineSeverity(Frame& frame, int64_t line) {
    if (const auto span = frame.tailSpan(line)) {
        return severityTint->uncountedSeverity(span->start, span->end, frame.pieces(),
                                               SeverityTint::kDrawingMaxBytes);
    }
    return severityTint->severity(line, frame.lines(), frame.pieces(),
                                  SeverityTint::kDrawingMaxBytes);
}

// The end row holds no text: only the current-line band and the carets at
// the text's end.
void ViewportRenderer::drawEndRow(Frame& frame, double y) {
    if (frame.caretLine && *frame.caretLine == frame.lineCount) {
        frame.painter.fillRect(
            frame.rect(frame.gutterWidth, y,
                       std::max(frame.visible.maxX() - frame.gutterWidth, 0.0), lineHeight),
            toQColor(theme.currentLine));
    }
    if (!caretBlinkVisible) return;
    const bool primary = selection.head == frame.endOffset;
    // A secondary selection counts here only when it is a caret, while for the primary one it is
    // enough that its head is at the end of the text.
    const bool secondary = std::any_of(
        secondarySelections.begin(), secondarySelections.end(),
        [&](const storage::Selection& s) { return s.head == frame.endOffset && s.isCaret(); });
    if (!primary && !secondary) return;
    // Nothing is painted or recorded when the caret's column is scrolled out of view sideways.
    if (frame.textX > frame.visible.maxX() || frame.textX + kCaretWidth < frame.visible.minX())
        return;
    const DocRect caret{frame.textX, y, kCaretWidth, lineHeight};
    frame.painter.fillRect(frame.rect(caret.x, caret.y, caret.width, caret.height),
                           toQColor(theme.caret));
    lastCaretRects.push_back(caret);
}

// The call order is the stacking order. Tints, matches and selections lie under the text, while
// the fold pill, carets and underline lie over it. The current-line band follows the severity tint
// so that it is laid on top of it.
void ViewportRenderer::drawRow(Frame& frame, int64_t /*row*/, int64_t line, double y) {
    drawSeverityTint(frame, line, y);
    if (frame.caretLine && *frame.caretLine == line) {
        frame.painter.fillRect(
            frame.rect(frame.gutterWidth, y,
                       std::max(frame.visible.maxX() - frame.gutterWidth, 0.0), lineHeight),
            toQColor(theme.currentLine));
    }
    drawHighlightMarkers(frame, line, y);
    drawSearchMatches(frame, line, y);
    drawBracketHighlights(frame, line, y);
    drawSelections(frame, line, y);
    drawLineText(frame, line, y);
    drawFoldPill(frame, line, y);
    drawCarets(frame, line, y);
    drawMarkedTextUnderline(frame, line, y);
}

// Resolves a line to its byte span and to the part of it that the horizontal view can reach,
// estimated from the digit width and the largest advance. With contentOnly the window ends at
// contentEnd; otherwise it runs to the end of the span, so that selections and carets can reach
// the line break.
std::optional<ViewportRenderer::RowWindow> ViewportRenderer::rowWindow(Frame& frame, int64_t line,
                                                                       bool contentOnly) {
    const auto span = frameLineSpan(frame, line);
    if (!span) return std::nullopt;
    RowWindow row;
    row.line = line;
    row.span = *span;
    const uint64_t end = contentOnly ? span->contentEnd : span->end;
    row.window = RowGeometry::byteWindow(span->start, end, frame.visible.minX(),
                                         frame.visible.maxX(), frame.textX, digitWidth, maxAdvance);
    return row;
}

// Returns the x of a document byte relative to the start of the text, so callers add textX. The
// layout is requested on first use and kept in the row, so the two ends of a range cost one
// request. A failed request is remembered too and is not repeated.
double ViewportRenderer::xOffset(Frame& frame, RowWindow& row, uint64_t byte) {
    if (!row.layoutAsked) {
        row.layout = lineLayout(row.line, frame.lines(), frame.pieces());
        row.layoutAsked = true;
    }
    if (row.layout) {
        // A byte past the laid-out part is clamped to its end, and one before the line start
        // counts as offset 0, which keeps the unsigned subtraction from wrapping.
        const uint64_t b = std::min(row.layout->byteEnd, byte);
        return row.layout->xForByte(b >= row.span.start ? b - row.span.start : 0);
    }
    // Without a layout each byte is taken to be one digit wide: with a digit width of 8, a byte 5
    // past the line start lands at x = 40. The lower limit keeps the width positive.
    const double dw = std::max(digitWidth, 0.0001);
    return dw * static_cast<double>(byte >= row.span.start ? byte - row.span.start : 0);
}

// Only logs are tinted, and only lines whose severity has a colour. The band begins at the
// gutter's right edge; drawGutter paints the matching stronger strip inside the gutter.
void ViewportRenderer::drawSeverityTint(Frame& frame, int64_t line, double y) {
    const auto& language = syntax->syntaxLanguage;
    if (!language || !language->isLog) return;
    const auto color = severityColor(lineSeverity(frame, line));
    if (!color) return;
    frame.painter.fillRect(
        frame.rect(frame.gutterWidth, y, std::max(frame.visible.maxX() - frame.gutterWidth, 0.0),
                   lineHeight),
        toQColor(color->withAlpha(0.08)));
}

void ViewportRenderer::drawHighlightMarkers(Frame& frame, int64_t line, double y) {
    const auto store = markerSource.lock();
    if (!store || store->markers().empty()) return;
    // Has to precede reading compiledMarkers(), which is checked again because a store with
    // markers may still compile to none.
    markers->compileMarkersIfNeeded(*store);
    if (markers->compiledMarkers().empty()) return;
    auto row = rowWindow(frame, line, true);
    if (!row || row->span.contentLength() == 0 || row->window.empty()) return;
    const uint64_t lineStart = row->span.start;
    // The line is read from its start, not from the window, so matches do not change as the view
    // scrolls sideways. The cap bounds the cost of a very long line, and text past it gets no
    // marker.
    const uint64_t readEnd = std::min(lineStart + kMarkerLineBytes, row->span.contentEnd);
    const auto bytes = frame.pieces().bytes({lineStart, readEnd});
    if (bytes.empty()) return;
    const DecodedText decoded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto hits = markers->hits(decoded.text());
    for (const auto& hit : hits) {
        const auto entry = lognav::MarkerStore::paletteEntry(hit.marker.colorIndex);
        const QColor color = markerMatchColor(entry.color, theme.dark());
        for (const auto& range : hit.ranges) {
            // Ranges count bytes of the decoded text; back to document bytes.
            const uint64_t from = lineStart + decoded.byteOffset(range.offset);
            const uint64_t to = lineStart + decoded.byteOffset(range.offset + range.length);
            // A range wholly left of the window is skipped, and the first one starting at or
            // beyond its end stops the scan. That stop relies on each hit's ranges being in
            // ascending order.
            if (to <= row->window.start) continue;
            if (from >= row->window.end) break;
            const uint64_t a = std::max(from, row->window.start);
            const uint64_t b = std::min(to, row->window.end);
            const double x1 = xOffset(frame, *row, a);
            const double x2 = xOffset(frame, *row, b);
            if (x2 - x1 > 0) {
                frame.painter.fillRect(frame.rect(frame.textX + x1, y, x2 - x1, lineHeight), color);
            }
        }
    }
}

// Paints the matches that fall on this line. It relies on the match list being sorted by start
// byte, both for the binary search and for stopping at the first match past the window.
void ViewportRenderer::drawSearchMatches(Frame& frame, int64_t line, double y) {
    const std::vector<search::SearchMatch>& searchMatches = paintedSearchMatches();
    if (searchMatches.empty()) return;
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const uint64_t winStart = row->window.start;
    const uint64_t winEnd = row->window.end;
    auto it = std::lower_bound(
        searchMatches.begin(), searchMatches.end(), winStart,
        [](const search::SearchMatch& m, uint64_t value) { return m.matchByteStart < value; });
    // The search finds the first match that starts inside the window, but the one before it may
    // reach in. With a window starting at byte 100, a match of 10 bytes at 95 is found by this
    // step and painted from 100 to 105.
    if (it != searchMatches.begin()) --it;
    if (it == searchMatches.end()) return;
    const QColor soft = toQColor(theme.searchSoft);
    const QColor strong = toQColor(theme.searchStrong);
    for (; it != searchMatches.end(); ++it) {
        const uint64_t s = it->matchByteStart;
        const uint64_t e = s + it->matchByteLength;
        if (it->matchByteLength > 0 && e <= winStart) continue;
        if (s >= winEnd) break;
        // The position in the list identifies the current match, so currentSearchMatchIndex must
        // refer to the same list that is being painted here.
        const bool current =
            currentSearchMatchIndex && *currentSearchMatchIndex == (it - searchMatches.begin());
        if (it->matchByteLength > 0) {
            const uint64_t a = std::max(s, winStart);
            const uint64_t b = std::min(e, winEnd);
            if (a >= b) continue;
            const double x1 = xOffset(frame, *row, a);
            const double x2 = xOffset(frame, *row, b);
            if (x2 - x1 <= 0) continue;
            const QRectF r = frame.rect(frame.textX + x1, y, x2 - x1, lineHeight);
            if (current) {
                QPainterPath path;
                // The current match is drawn slightly wider than its text and a little shorter
                // than the row, with an outline, so that it stands out from the flat fill of the
                // others. The save and restore keep antialiasing and the pen from affecting later
                // layers.
                path.addRoundedRect(r.adjusted(-1.0, 0.75, 1.0, -0.75), 2.5, 2.5);
                frame.painter.save();
                frame.painter.setRenderHint(QPainter::Antialiasing, true);
                frame.painter.fillPath(path, strong);
                frame.painter.setPen(QPen(withAlpha(strong, 1.0), 1.5));
                frame.painter.drawPath(path);
                frame.painter.restore();
            } else {
                frame.painter.fillRect(r, soft);
            }
        } else if (s > winStart) {
            // An empty match has no width to fill, so it shows as a bar 2 units wide centred on
            // its position.
            const double x = xOffset(frame, *row, s);
            frame.painter.fillRect(frame.rect(frame.textX + x - 1.0, y, 2.0, lineHeight),
                                   current ? strong : soft);
        }
    }
}

void ViewportRenderer::drawBracketHighlights(Frame& frame, int64_t line, double y) {
    if (bracketHighlights.empty()) return;
    // The row window is the same for each bracket range, so it is worked out once and its layout
    // is shared between them.
    std::optional<RowWindow> row;
    for (const auto& range : bracketHighlights) {
        if (!row) {
            row = rowWindow(frame, line, false);
            if (!row) return;
        }
        // Ranges on other lines are passed over with continue, as the list is not assumed to be
        // sorted.
        if (range.upper <= row->span.start || range.lower >= row->span.end) continue;
        if (row->window.empty()) return;
        const uint64_t a = std::max(range.lower, row->window.start);
        const uint64_t b = std::min(range.upper, row->window.end);
        if (a >= b) continue;
        const double x1 = xOffset(frame, *row, a);
        const double x2 = xOffset(frame, *row, b);
        if (x2 - x1 <= 0) continue;
        QPainterPath path;
        // The two adjustments add up to half a unit more on the left and right and one unit less
        // at the top and bottom, so a bracket 8 wide gets a box 9 wide.
        path.addRoundedRect(frame.rect(frame.textX + x1, y, x2 - x1, lineHeight)
                                .adjusted(0.5, 1.0, -0.5, -1.0)
                                .adjusted(-1.0, 0, 1.0, 0),
                            2.0, 2.0);
        frame.painter.save();
        frame.painter.setRenderHint(QPainter::Antialiasing, true);
        frame.painter.fillPath(path, toQColor(theme.searchSoft));
        frame.painter.setPen(QPen(toQColor(theme.caret.withAlpha(0.8)), 1.0));
        frame.painter.drawPath(path);
        frame.painter.restore();
    }
}

// Paints the part of one selection that lies on this line. The head may come before the anchor, so
// the bounds are put in order first. Carets are left to drawCaret.
void ViewportRenderer::drawSelection(Frame& frame, const storage::Selection& sel, int64_t line,
                                     double y) {
    if (sel.isCaret()) return;
    const uint64_t lo = std::min(sel.anchor, sel.head);
    const uint64_t hi = std::max(sel.anchor, sel.head);
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const uint64_t a = std::max(lo, row->window.start);
    const uint64_t b = std::min(hi, row->window.end);
    if (a >= b) return;
    const double x1 = xOffset(frame, *row, a);
    const double x2 = xOffset(frame, *row, b);
    double width = x2 - x1;
    if (row->span.end >= hi) {
        if (width <= 0) return;
    } else {
        // The selection goes on past this line: its line break shows selected.
        width = width < 0 ? 0.5 * digitWidth : width + 0.5 * digitWidth;
        if (width <= 0) return;
    }
    frame.painter.fillRect(frame.rect(frame.textX + x1, y, width, lineHeight),
                           toQColor(theme.selection));
}

// Calls visit for each secondary selection that may touch the row's window, so the callbacks still
// clip for themselves. The binary search needs the selections sorted and not overlapping, so that
// their upper ends rise along with their lower ends.
void ViewportRenderer::forSecondarySelectionsOnRow(
    Frame& frame, int64_t line, const std::function<void(const storage::Selection&)>& visit) {
    if (secondarySelections.empty()) return;
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    auto it = std::lower_bound(secondarySelections.begin(), secondarySelections.end(),
                               row->window.start, [](const storage::Selection& s, uint64_t value) {
                                   return std::max(s.anchor, s.head) < value;
                               });
    for (; it != secondarySelections.end(); ++it) {
        // Both bounds are inclusive: a selection that touches the window at either edge is still
        // visited, which a caret sitting exactly at the window's end depends on.
        if (row->window.end < std::min(it->anchor, it->head)) break;
        visit(*it);
    }
}

void ViewportRenderer::drawSelections(Frame& frame, int64_t line, double y) {
    drawSelection(frame, selection, line, y);
    forSecondarySelectionsOnRow(frame, line, [&](const storage::Selection& secondary) {
        drawSelection(frame, secondary, line, y);
    });
}

// Paints a caret if its head belongs to this line and lies in the window. It is called for each
// drawn row, so the tests here must accept a given head on one line only.
void ViewportRenderer::drawCaret(Frame& frame, uint64_t head, int64_t line, double y) {
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const bool lastLine = frame.isLastLine(line);
    if (head < row->span.start || frame.onEndRow(head)) return;
    // A head at the end of a span is also the start of the next line and is drawn there. For a
    // line covering bytes 10 to 20, head 20 belongs to the following line, unless this is the last
    // one, which has no successor.
    if (!(head < row->span.end || (head == row->span.end && lastLine))) return;
    if (head < row->window.start || head > row->window.end) return;
    const double x = xOffset(frame, *row, head);
    const DocRect caret{frame.textX + x, y, kCaretWidth, lineHeight};
    frame.painter.fillRect(frame.rect(caret.x, caret.y, caret.width, caret.height),
                           toQColor(theme.caret));
    // The rectangle is recorded in document coordinates, the form pruneCaretRects compares with
    // the dirty area.
    lastCaretRects.push_back(caret);
}

// The head of every visited selection gets a caret, including heads of ranged selections, not just
// of empty ones.
void ViewportRenderer::drawCarets(Frame& frame, int64_t line, double y) {
    if (!caretBlinkVisible) return;
    drawCaret(frame, selection.head, line, y);
    forSecondarySelectionsOnRow(frame, line, [&](const storage::Selection& secondary) {
        drawCaret(frame, secondary.head, line, y);
    });
}

// Underlines the part of markedRange on this line with a stroke 1 unit high, placed 2 units above
// the row's bottom: in a row 20 high starting at y = 100 it covers 118 to 119.
void ViewportRenderer::drawMarkedTextUnderline(Frame& frame, int64_t line, double y) {
    if (!markedRange) return;
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const uint64_t a = std::max(markedRange->lower, row->window.start);
    const uint64_t b = std::min(markedRange->upper, row->window.end);
    if (a >= b) return;
    const double x1 = xOffset(frame, *row, a);
    const double x2 = xOffset(frame, *row, b);
    if (x2 - x1 <= 0) return;
    frame.painter.fillRect(frame.rect(frame.textX + x1, y + lineHeight - 2.0, x2 - x1, 1.0),
                           toQColor(theme.caret));
}

// Places the label after the text of a folded line. Lines that are foldable but open get no pill,
// only the triangle in the gutter.
void ViewportRenderer::drawFoldPill(Frame& frame, int64_t line, double y) {
    if (!foldAnchorState) return;
    const auto state = foldAnchorState(line);
    if (!state || state->kind != storage::FoldAnchorState::Kind::folded) return;
    auto row = rowWindow(frame, line, false);
    if (!row) return;
    // The position is limited to the part of a long line that is displayed, so the pill does not
    // land far beyond the drawn text.
    const uint64_t c = std::min<uint64_t>(row->span.contentLength(), kDisplayedLineLimit);
    double x;
    // An empty window gives no byte to measure, so x is estimated at one digit width per content
    // byte.
    if (row->window.empty()) {
        x = digitWidth * static_cast<double>(c);
    } else {
        // For a line running out of view the pill follows the window's end rather than the line's
        // end, so no position beyond the window is measured.
        const uint64_t reach = std::min(row->window.end - row->span.start, c);
        x = xOffset(frame, *row, row->span.start + reach);
    }
    drawFoldPillLabel(frame, state->hiddenCount, x, y);
}

// Draws the rounded label with the hidden line count at x, measured from the start of the text.
// Painter state is saved around it because the font, pen and antialiasing would otherwise carry
// over to the rows that follow.
void ViewportRenderer::drawFoldPillLabel(Frame& frame, int64_t hiddenCount, double x, double y) {
    QFont pillFont = font;
    pillFont.setPixelSize(static_cast<int>(std::lround(kFoldPillFontSize)));
    pillFont.setWeight(QFont::Medium);
    const QString label = QString(QChar(0x22EF)) + QLatin1Char(' ') +
                          groupingLocale().toString(static_cast<qlonglong>(hiddenCount)) +
                          QStringLiteral(" lines");
    const QFontMetricsF metrics(pillFont);
    const double width = metrics.horizontalAdvance(label);
    const double height = metrics.height();
    // The 14 extra units of width are 7 on each side and the 4 of height are 2 above and below,
    // matching the text origin used further down. In a row 20 high with a font 12 high, the pill
    // is 16 high and starts 2 units down, which centres it.
    const DocRect pill{frame.textX + x + 12.0, y + (lineHeight - height - 4) * 0.5, width + 14,
                       height + 4};
    QPainterPath path;
    const QRectF r = frame.rect(pill.x, pill.y, pill.width, pill.height);
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    frame.painter.save();
    frame.painter.setRenderHint(QPainter::Antialiasing, true);
    frame.painter.fillPath(path, toQColor(theme.tabActiveBackground));
    frame.painter.setPen(QPen(toQColor(theme.caret.withAlpha(0.5)), 1.0));
    frame.painter.drawPath(path);
    frame.painter.setFont(pillFont);
    frame.painter.setPen(toQColor(theme.mutedText));
    frame.painter.drawText(QPointF(r.x() + 7, r.y() + 2 + metrics.ascent()), label);
    frame.painter.restore();
}

// ---- Gutter ----

void ViewportRenderer::drawGutterBackground(Frame& frame) {
    const double x0 = frame.visible.minX();
    const double w = frame.gutterWidth;
    fillInBands(frame.painter, frame.rect(x0, frame.dirty.minY(), w, frame.dirty.height),
                toQColor(theme.gutterBackground));
    if (theme.gutterSeparator) {
        // A hairline: one device pixel wide.
        const double ratio =
            frame.painter.device() ? frame.painter.device()->devicePixelRatioF() : 1;
        // On a display with a ratio of 2 the separator is 0.5 units wide; ratios below 1 are
        // treated as 1.
        fillInBands(
            frame.painter,
            frame.rect(x0 + w, frame.dirty.minY(), 1.0 / std::max(ratio, 1.0), frame.dirty.height),
            toQColor(*theme.gutterSeparator));
    }
}

// The rows' numbers ("~" past the lines indexed so far), right-aligned, as
// one run of glyphs: a frame of a followed log draws a screen of new numbers,
// and laying each out as text costs more than the rest of the gutter.
void ViewportRenderer::drawGutterNumbers(Frame& frame, RowRange rows, const QColor& color) {
    const double right = frame.visible.minX() + frame.gutterWidth - 8.0;
    QList<quint32> glyphs;
    QList<QPointF> positions;
    std::optional<QFontMetricsF> metrics;  // for a label the raw font cannot lay out
    frame.painter.setPen(color);
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        if (y + lineHeight < frame.dirty.minY()) continue;
        if (frame.dirty.maxY() < y) break;
        if (frame.endRow && r == *frame.endRow) continue;  // no line, no number
        const auto line = lineForRow(r);
        if (!line || *line < 0) continue;
        const QString number = gutterLabel(*line, frame.lineCount);
        const auto plain = ChunkLine::layOutPlain(number, rawFont_, 0);
        if (!plain) {
            if (!metrics) metrics.emplace(font);
            frame.painter.drawText(
                frame.point(right - metrics->horizontalAdvance(number), y + ascent), number);
            continue;
        }
        // The last offset serves as the label's width, so subtracting it aligns the right edge.
        // With the right edge at 52 and a label 24 wide, the first glyph starts at 28.
        const QPointF origin = frame.point(right - plain->offsetsX.back(), y + ascent);
        for (qsizetype i = 0; i < plain->glyphs.size(); ++i) {
            glyphs.push_back(plain->glyphs[i]);
            positions.push_back(origin + QPointF(plain->offsetsX[static_cast<size_t>(i)], 0));
        }
    }
    if (glyphs.isEmpty()) return;
    QGlyphRun run;
    run.setRawFont(rawFont_);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    // The positions already hold full painter coordinates, so the run itself is placed at the
    // origin.
    frame.painter.drawGlyphRun(QPointF(0, 0), run);
}

// Paints the background first, then the numbers, then each row's marks. The background must come
// first, as it also covers row text that has scrolled under the gutter.
void ViewportRenderer::drawGutter(Frame& frame, RowRange rows) {
    drawGutterBackground(frame);
    if (rows.empty()) return;
    const double x0 = frame.visible.minX();
    const double w = frame.gutterWidth;
    const QColor numberColor = toQColor(theme.gutterText);
    const QColor caretColor = toQColor(theme.caret);
    const auto bookmarks = bookmarkSource.lock();
    const bool isLog = syntax->syntaxLanguage && syntax->syntaxLanguage->isLog;
    frame.painter.save();
    frame.painter.setFont(font);
    drawGutterNumbers(frame, rows, numberColor);
    std::optional<int64_t> previousLine;
    bool havePrevious = false;
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        const auto line = lineForRow(r);
        // Consecutive rows can show the same line, and the fold triangle belongs on the first of
        // them. The previous line is updated before the dirty checks, so a continuation row is
        // still recognised when the row above it is not repainted.
        const bool firstOfLine = r == 0 || !havePrevious || previousLine != line;
        previousLine = line;
        havePrevious = true;
        if (y + lineHeight < frame.dirty.minY()) continue;
        if (frame.dirty.maxY() < y) break;
        if (!line || *line < 0 || (frame.endRow && r == *frame.endRow)) continue;

        // A line found from the end (past the counted ones) has its bytes
        // and an estimated number: its tint and change marks show as a
        // counted line's do.
        const auto tail = frame.tailSpan(*line);
        if (*line < frame.lineCount || tail) {
            if (isLog) {
                if (const auto color = severityColor(lineSeverity(frame, *line))) {
                    frame.painter.fillRect(frame.rect(x0, y, 3.0, lineHeight),
                                           toQColor(color->withAlpha(0.85)));
                }
            }
            if (changeMarkersEnabled) {
                std::optional<uint64_t> start;
                uint64_t end = 0;
                if (tail) {
                    start = tail->start;
                    end = tail->end;
                } else if ((start = frame.lines().lineStart(*line))) {
                    // A counted line ends where the next begins. The last counted line has no next
                    // start, so its end is the end of the buffer once the index is complete, or
                    // the total text length while it is still growing.
                    if (auto next = *line + 1 < frame.lineCount ? frame.lines().lineStart(*line + 1)
                                                                : std::nullopt) {
                        end = *next;
                    } else {
                        end = frame.lines().isComplete ? frame.lines().bufferLength()
                                                       : frame.pieces().totalLength;
                    }
                }
                if (start) {
                    // The range is kept at least one byte long so that an empty line can be tested
                    // as well: start and end both at 100 become 100 to 101.
                    const int flags = document::ChangeRegion::flags(
                        {*start, std::max(*start + 1, end)}, frame.pieces());
                    // The flags are independent bits, so a line can show both the edit strip along
                    // its right side and the short deletion bar at its top.
                    if (flags & document::ChangeRegion::kFlagEdited) {
                        frame.painter.fillRect(frame.rect(x0 + w - 3.0, y, 3.0, lineHeight),
                                               withAlpha(caretColor, 0.8));
                    }
                    if (flags & document::ChangeRegion::kFlagDeleted) {
                        frame.painter.fillRect(frame.rect(x0 + w - 9.0, y, 9.0, 2.0), caretColor);
                    }
                }
            }
        }
        if (bookmarks && bookmarks->insertionIndex(*line).found) {
            frame.painter.save();
            frame.painter.setRenderHint(QPainter::Antialiasing, true);
            frame.painter.setPen(Qt::NoPen);
            const QRectF dot = frame.rect(x0 + 3.0, y + (lineHeight - 6.0) * 0.5, 6.0, 6.0);
            frame.painter.setBrush(caretColor);
            frame.painter.drawEllipse(dot);
            // A bookmark with a note is drawn as a ring: the inner circle in the background colour
            // is 2.5 wide inside a dot of 6.
            if (bookmarks->notes().contains(*line)) {
                frame.painter.setBrush(toQColor(theme.gutterBackground));
                frame.painter.drawEllipse(dot.adjusted(1.75, 1.75, -1.75, -1.75));
            }
            frame.painter.restore();
        }
        if (firstOfLine && foldAnchorState) {
            if (const auto state = foldAnchorState(*line)) {
                const QPointF c = frame.point(x0 + 12.0, y + lineHeight * 0.5);
                QPolygonF triangle;
                QColor color;
                // A foldable line gets a triangle pointing down in the number colour; any other
                // state gets one pointing right in the caret colour.
                if (state->kind == storage::FoldAnchorState::Kind::foldable) {
                    triangle << QPointF(c.x() - 3.5, c.y() - 2.0)
                             << QPointF(c.x() + 3.5, c.y() - 2.0) << QPointF(c.x(), c.y() + 3.0);
                    color = numberColor;
                } else {
                    triangle << QPointF(c.x() - 2.0, c.y() - 3.5)
                             << QPointF(c.x() - 2.0, c.y() + 3.5) << QPointF(c.x() + 3.0, c.y());
                    color = caretColor;
                }
                frame.painter.save();
                frame.painter.setRenderHint(QPainter::Antialiasing, true);
                frame.painter.setPen(Qt::NoPen);
                frame.painter.setBrush(color);
                frame.painter.drawPolygon(triangle);
                frame.painter.restore();
            }
        }
    }
    frame.painter.restore();
}
}  // namespace tavrin::render
