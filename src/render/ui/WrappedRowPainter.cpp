#include "render/ui/WrappedRowPainter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "render/ui/GutterPainter.h"
#include "render/ui/QtConversions.h"
#include "render/ui/RenderFrame.h"
#include "render/ui/RowPainter.h"
#include "render/ui/TailLineFinder.h"
#include "render/ui/ViewportRenderer.h"
#include "render/ui/WrapLayout.h"

namespace tavrin::render {

namespace {

constexpr char16_t kContinuationMark = 0x21AA;  // rightwards arrow with hook
constexpr char16_t kUnwrappedMark = 0x2194;     // left right arrow
constexpr double kGuideAlpha = 0.18;

}  // namespace

// One line of the walk: its layout and bounds, and the marker ranges
// matched once over its whole text.
struct WrappedRowPainter::WrappedLine {
    struct Marked {
        uint64_t from = 0;
        uint64_t to = 0;
        QColor color;
    };
    int64_t line = 0;
    std::shared_ptr<const WrapLayout> layout;
    uint64_t lineStart = 0;
    uint64_t contentEnd = 0;
    bool hasTerminator = false;
    bool lastLine = false;
    std::vector<Marked> marked;

    uint64_t rowStart(size_t k) const { return lineStart + layout->rows()[k].byteStart; }
    uint64_t rowEnd(size_t k) const { return lineStart + layout->rows()[k].byteEnd; }
    bool lastRow(size_t k) const { return k + 1 == layout->rows().size(); }
    // x of a document offset in row k, from the text area's left edge.
    double x(uint64_t offset, size_t k) const {
        return layout->xPosition(offset >= lineStart ? offset - lineStart : 0, k);
    }
};

WrappedRowPainter::WrappedRowPainter(ViewportRenderer& renderer, RowPainter& rows,
                                     GutterPainter& gutter, TailLineFinder& tailLines)
    : renderer_(renderer), rows_(rows), gutter_(gutter), tailLines_(tailLines) {}

int64_t WrappedRowPainter::rowsOf(RenderFrame& frame, int64_t visibleLine) {
    std::optional<int64_t> line = visibleLine;
    if (const auto* p = renderer_.projection()) line = p->line(visibleLine);
    if (!line || *line < 0 || (*line >= frame.lineCount && !frame.tailSpan(*line))) return 1;
    const auto layout = renderer_.wrapLayout(*line, frame.lines(), frame.pieces());
    return layout ? static_cast<int64_t>(layout->rows().size()) : int64_t{1};
}

WrapRowMap::Position WrappedRowPainter::frameStart(RenderFrame& frame, RowRange rows,
                                                   RowRange padded) {
    const auto& wrap = *renderer_.wrap;
    const auto& map = *wrap.wrapMap;
    const int64_t first = rows.lower;
    const int64_t span = std::max<int64_t>(rows.upper - rows.lower, 1);
    if (first <= 0) return {0, 0};

    const auto* projection = renderer_.projection();
    // The last frame's band holds the row, or starts a little below it:
    // continue from it, so that rows stay where the last frame put them.
    if (wrap.bandIsValid()) {
        const int64_t bandFirst = wrap.wrappedBandFirstRow;
        const auto& band = wrap.wrappedBandRows;
        std::optional<RowInfo> anchor;
        int64_t anchorRow = 0;
        if (first >= bandFirst && first < bandFirst + static_cast<int64_t>(band.size())) {
            anchor = band[static_cast<size_t>(first - bandFirst)];
            anchorRow = first;
        } else if (first < bandFirst && bandFirst - first <= span) {
            anchor = band.front();
            anchorRow = bandFirst;
        }
        if (anchor) {
            const auto visible =
                projection ? projection->visibleRow(anchor->line) : std::optional(anchor->line);
            if (visible) {
                int64_t v = *visible;
                int64_t rowOfV = anchorRow - anchor->rowInLine;
                while (rowOfV > first && v > 0) {
                    --v;
                    rowOfV -= rowsOf(frame, v);
                }
                if (rowOfV <= first) return {v, first - rowOfV};
            }
        }
    }
    // Near the top (no more rows above than a padded frame holds): count
    // down from the first line, so that rows there are exact (a short
    // document is then counted whole).
    if (first <= padded.upper - padded.lower) {
        int64_t v = 0;
        int64_t rowOfV = 0;
        const int64_t lastVisible = map.lineCount() - 1;
        while (v < lastVisible) {
            const int64_t rows = rowsOf(frame, v);
            if (rowOfV + rows > first) break;
            rowOfV += rows;
            ++v;
        }
        return {v, first - rowOfV};
    }
    return map.line(first);
}

WrapRowMap::Position WrappedRowPainter::startFromEnd(RenderFrame& frame, int64_t firstRow) {
    const auto& wrap = *renderer_.wrap;
    const int64_t lastVisible = wrap.wrapMap->lineCount() - 1;
    int64_t v = lastVisible;
    int64_t rows = rowsOf(frame, v);
    int64_t rowOfV = wrap.totalRows() - rows;
    // A frame of the end row alone starts past the last line's rows.
    if (firstRow >= rowOfV + rows) return {v, rows};
    while (rowOfV > firstRow && v > 0) {
        --v;
        rowOfV -= rowsOf(frame, v);
    }
    if (rowOfV > firstRow) return {0, 0};
    return {v, firstRow - rowOfV};
}

void WrappedRowPainter::drawRows(RenderFrame& frame, RowRange padded) {
    QPainter& painter = frame.painter;
    auto& wrap = *renderer_.wrap;
    const auto& theme = renderer_.theme;
    const double lineHeight = renderer_.lineHeight;
    const auto& map = *wrap.wrapMap;
    if (padded.empty()) {
        gutter_.drawBackground(frame);
        return;
    }
    // The walk starts at the first row the dirty rectangle meets: the rows
    // of the padding above it are never painted, and laying them out would
    // only cost time (the band then starts there too).
    RowRange rows = padded;
    if (lineHeight > 0) {
        const double top = std::floor(frame.dirty.minY() / lineHeight);
        if (std::isfinite(top) && top > static_cast<double>(rows.lower)) {
            rows.lower = std::min(static_cast<int64_t>(top), rows.upper - 1);
        }
    }
    const double gw = frame.gutterWidth;
    const double textX = frame.textX;
    const DocRect& visible = frame.visible;
    const DocRect& dirty = frame.dirty;

    if (wrap.wrapColumnPreset) {
        // The guide at the wrap column.
        const double x = wrap.wrapWidth() + textX;
        painter.save();
        painter.setPen(QPen(withAlpha(toQColor(theme.gutterText), kGuideAlpha), 1.0));
        painter.drawLine(frame.point(x, dirty.minY()), frame.point(x, dirty.maxY()));
        painter.restore();
    }

    using Label = GutterPainter::WrappedLabel;
    std::vector<Label> labels;

    // When the frame reaches the document's end, the walk goes on (laying
    // out, not painting) to the last line, to learn where the rows really end.
    const bool reachesEnd = rows.upper >= renderer_.rowCount(frame.lines());
    const int64_t lastVisible = map.lineCount() - 1;
    tailLines_.findWrapped(frame, rows, padded);
    auto start = frameStart(frame, rows, padded);
    // That walk is only as long as a frame when the rows end about where
    // they were last found or estimated to. Where they end well above (lines
    // laid out in fewer rows than their bytes suggest, or an end found under
    // an earlier map or column), the start lies any number of lines above
    // the last one: the last line then ends on the last row and the frame
    // counts its rows up from there. So it does when the lines at the end
    // were found from the end while the index builds: the map knows nothing
    // of them and counts a row each.
    if (reachesEnd &&
        (lastVisible - start.visibleLine > padded.upper - padded.lower || frame.tail)) {
        start = startFromEnd(frame, rows.lower);
    }
    int64_t v = start.visibleLine;
    int64_t k0 = start.rowInLine;
    double y = lineHeight * static_cast<double>(rows.lower);
    wrap.beginBand(rows.lower);
    const auto* projection = renderer_.projection();
    const auto& language = renderer_.syntax->syntaxLanguage;
    const bool isLog = language && language->isLog;
    const auto store = renderer_.markerSource.lock();
    auto& markers = *renderer_.markers;
    bool done = false;
    bool reachedLastLine = false;

    while (!done && (y <= dirty.maxY() || reachesEnd)) {
        std::optional<int64_t> line = v;
        if (projection) line = projection->line(v);
        if (!line || *line < 0) break;
        if (*line >= frame.lineCount && !frame.tailSpan(*line)) {
            // A line past the counted ones that was not found from the end:
            // one row with its estimated number and no text, as unwrapped
            // rows show it. Below the frame the walk stops there (it would
            // count every such line down to the end).
            if (y > dirty.maxY()) break;
            if (k0 == 0) {
                wrap.recordBandRow(*line, 0);
                if (y + lineHeight >= dirty.minY())
                    labels.push_back(
                        {y, ViewportRenderer::gutterLabel(*line, frame.lineCount), false, false});
                y += lineHeight;
            }
            if (v == lastVisible) {
                reachedLastLine = k0 <= 1;
                break;
            }
            ++v;
            k0 = 0;
            continue;
        }
        if (y > dirty.maxY()) {
            // Below the frame: count the line's rows only.
            const int64_t R = rowsOf(frame, v);
            for (int64_t k = k0; k < R; ++k) wrap.recordBandRow(*line, k);
            y += lineHeight * static_cast<double>(std::max<int64_t>(R - k0, 0));
            reachedLastLine = v == lastVisible;
            if (reachedLastLine) break;
            ++v;
            k0 = 0;
            continue;
        }
        WrappedLine wrapped;
        wrapped.line = *line;
        wrapped.layout = renderer_.wrapLayout(*line, frame.lines(), frame.pieces());
        const int64_t R =
            wrapped.layout ? static_cast<int64_t>(wrapped.layout->rows().size()) : int64_t{1};
        if (R - k0 < 1) {
            if (v == lastVisible) {
                // The frame starts right below the last line's rows.
                reachedLastLine = k0 == R;
                break;
            }
            ++v;
            k0 = 0;
            continue;
        }

        // What spans the line's rows.
        const double blockHeight = lineHeight * static_cast<double>(R - k0);
        if (y + blockHeight >= dirty.minY()) {
            const QRectF block = frame.rect(gw, y, std::max(visible.maxX() - gw, 0.0), blockHeight);
            if (isLog) {
                if (const auto color = renderer_.severityColor(
                        frame.lineSeverity(*renderer_.severityTint, *line))) {
                    painter.fillRect(block, toQColor(color->withAlpha(0.08)));
                }
            }
            if (frame.caretLine && *frame.caretLine == *line) {
                painter.fillRect(block, toQColor(theme.currentLine));
            }
        }
        const auto span = frame.lineSpan(*line);
        if (wrapped.layout) {
            wrapped.lineStart = wrapped.layout->byteStart;
            wrapped.contentEnd = wrapped.layout->byteEnd;
        } else if (span) {
            wrapped.lineStart = span->start;
            wrapped.contentEnd = span->contentEnd;
        }
        wrapped.hasTerminator = span && span->end > wrapped.contentEnd;
        wrapped.lastLine = frame.isLastLine(*line);
        if (wrapped.layout && store && !store->markers().empty() &&
            y + blockHeight >= dirty.minY()) {
            markers.compileMarkersIfNeeded(*store);
            const auto& decoded = wrapped.layout->decoded();
            for (const auto& hit : markers.hits(decoded.text())) {
                const QColor color = markerMatchColor(hit.marker.colorIndex, theme.dark());
                for (const auto& range : hit.ranges) {
                    wrapped.marked.push_back(
                        {wrapped.lineStart + decoded.byteOffset(range.offset),
                         wrapped.lineStart + decoded.byteOffset(range.offset + range.length),
                         color});
                }
            }
        }

        for (int64_t k = k0; k < R; ++k) {
            wrap.recordBandRow(*line, k);
            if (y + lineHeight < dirty.minY()) {
                y += lineHeight;
                continue;
            }
            if (dirty.maxY() < y) {
                if (!reachesEnd) {
                    done = true;
                    break;
                }
                y += lineHeight;
                continue;
            }
            labels.push_back(
                k == 0
                    ? Label{y, ViewportRenderer::gutterLabel(*line, frame.lineCount), false, false}
                    : Label{y, QString(QChar(kContinuationMark)), true, false});
            if (!wrapped.layout) {
                // Too long to wrap: the line on one row, unwrapped, flagged.
                rows_.drawLineText(frame, *line, y);
                labels.push_back({y, QString(QChar(kUnwrappedMark)), true, true});
            } else {
                drawRow(frame, wrapped, static_cast<size_t>(k), y);
            }
            y += lineHeight;
        }
        if (v == lastVisible && !done) reachedLastLine = true;
        if (reachedLastLine) break;
        ++v;
        k0 = 0;
    }
    if (reachedLastLine) {
        const int64_t endRow = rows.lower + static_cast<int64_t>(wrap.wrappedBandRows.size());
        wrap.noteExactEnd(endRow);
        // The row below the last line that holds the end of a text ending
        // with a line break.
        const double endY = lineHeight * static_cast<double>(endRow);
        if (frame.endRow && endY + lineHeight >= dirty.minY() && endY <= dirty.maxY())
            rows_.drawEndRow(frame, endY);
    }

    // The gutter over everything, so text scrolled sideways passes under it.
    gutter_.drawWrapped(frame, labels);
}

void WrappedRowPainter::drawRow(RenderFrame& frame, WrappedLine& wrapped, size_t k, double y) {
    QPainter& painter = frame.painter;
    const auto& theme = renderer_.theme;
    const auto& selection = renderer_.selection;
    const double lineHeight = renderer_.lineHeight;
    const double textX = frame.textX;
    const uint64_t rowStart = wrapped.rowStart(k);
    const uint64_t rowEnd = wrapped.rowEnd(k);
    // Fills [a, b) of the row when it has a width.
    auto fillExtent = [&](uint64_t a, uint64_t b, const QColor& color) {
        const uint64_t from = std::max(a, rowStart);
        const uint64_t to = std::min(b, rowEnd);
        if (from >= to) return;
        const double x1 = wrapped.x(from, k);
        const double x2 = wrapped.x(to, k);
        if (x1 < x2) painter.fillRect(frame.rect(textX + x1, y, x2 - x1, lineHeight), color);
    };

    // 1. Marker ranges.
    for (const auto& marked : wrapped.marked) fillExtent(marked.from, marked.to, marked.color);

    // 2. Selections, without any extension past the line's end.
    const QColor selectionColor = toQColor(theme.selection);
    if (!selection.isCaret()) {
        fillExtent(std::min(selection.anchor, selection.head),
                   std::max(selection.anchor, selection.head), selectionColor);
    }
    for (const auto& secondary : renderer_.secondarySelections) {
        if (secondary.isCaret()) continue;
        const uint64_t lo = std::min(secondary.anchor, secondary.head);
        if (lo >= rowEnd) break;
        fillExtent(lo, std::max(secondary.anchor, secondary.head), selectionColor);
    }

    // 3. Search matches: from the first one ending after the row's start.
    if (const auto& searchMatches = renderer_.paintedSearchMatches(); !searchMatches.empty()) {
        auto it = std::partition_point(searchMatches.begin(), searchMatches.end(),
                                       [&](const search::SearchMatch& m) {
                                           return m.matchByteStart + m.matchByteLength <= rowStart;
                                       });
        const auto& currentIndex = renderer_.currentSearchMatchIndex;
        const QColor soft = toQColor(theme.searchSoft);
        const QColor strong = toQColor(theme.searchStrong);
        for (; it != searchMatches.end() && it->matchByteStart < rowEnd; ++it) {
            if (it->matchByteLength == 0) continue;
            const bool current = currentIndex && *currentIndex == (it - searchMatches.begin());
            fillExtent(it->matchByteStart, it->matchByteStart + it->matchByteLength,
                       current ? strong : soft);
        }
    }

    // 4. Bracket highlights.
    for (const auto& range : renderer_.bracketHighlights) {
        const uint64_t from = std::max(range.lower, rowStart);
        const uint64_t to = std::min(range.upper, rowEnd);
        if (from >= to) continue;
        const double x1 = wrapped.x(from, k);
        const double x2 = wrapped.x(to, k);
        if (!(x1 < x2)) continue;
        rows_.drawBracketBox(
            frame, frame.rect(textX + x1, y, x2 - x1, lineHeight).adjusted(-0.5, 1.0, 0.5, -1.0));
    }

    // 5. Text.
    painter.setPen(toQColor(theme.text));
    const QPointF origin = frame.point(textX, y);
    wrapped.layout->drawRow(painter, k, origin.x(), origin.y());

    // 6. Fold pill, on the last row.
    if (const auto& foldAnchorState = renderer_.foldAnchorState;
        wrapped.lastRow(k) && foldAnchorState) {
        const auto state = foldAnchorState(wrapped.line);
        if (state && state->kind == storage::FoldAnchorState::Kind::folded) {
            rows_.drawFoldPillLabel(frame, state->hiddenCount, wrapped.x(wrapped.contentEnd, k), y);
        }
    }

    // 7. Invisibles.
    if (renderer_.showInvisibles) drawInvisibles(frame, wrapped, k, y);

    // 8. Primary caret, then secondary carets.
    if (renderer_.caretBlinkVisible && selection.isCaret()) {
        drawCaret(frame, wrapped, k, selection.head, y);
    }
    drawSecondaryCarets(frame, wrapped, k, y);

    // 9. Marked text.
    drawMarkedText(frame, wrapped, k, y);
}

void WrappedRowPainter::drawCaret(RenderFrame& frame, WrappedLine& wrapped, size_t k, uint64_t head,
                                  double y) {
    const uint64_t rowStart = wrapped.rowStart(k);
    const uint64_t rowEnd = wrapped.rowEnd(k);
    if (head < rowStart) return;
    const bool here = head < rowEnd || (wrapped.lastRow(k) && head == wrapped.contentEnd &&
                                        (wrapped.lastLine || head == rowEnd));
    if (!here) return;
    rows_.drawCaretAt(frame, frame.textX + wrapped.x(head, k), y);
}

void WrappedRowPainter::drawSecondaryCarets(RenderFrame& frame, WrappedLine& wrapped, size_t k,
                                            double y) {
    const auto& secondarySelections = renderer_.secondarySelections;
    if (!renderer_.caretBlinkVisible || secondarySelections.empty()) return;
    const uint64_t rowEnd = wrapped.rowEnd(k);
    for (const auto& secondary : secondarySelections) {
        if (std::min(secondary.anchor, secondary.head) > rowEnd) break;
        if (!secondary.isCaret()) continue;
        drawCaret(frame, wrapped, k, secondary.head, y);
    }
}

void WrappedRowPainter::drawMarkedText(RenderFrame& frame, WrappedLine& wrapped, size_t k,
                                       double y) {
    const auto& markedRange = renderer_.markedRange;
    if (!markedRange) return;
    const uint64_t from = std::max(markedRange->lower, wrapped.rowStart(k));
    const uint64_t to = std::min(markedRange->upper, wrapped.rowEnd(k));
    if (from >= to) return;
    const double x1 = wrapped.x(from, k);
    const double x2 = wrapped.x(to, k);
    if (!(x1 < x2)) return;
    frame.painter.fillRect(
        frame.rect(frame.textX + x1, y + renderer_.lineHeight - 1.0, x2 - x1, 1.0),
        toQColor(renderer_.theme.caret));
}

void WrappedRowPainter::drawInvisibles(RenderFrame& frame, WrappedLine& wrapped, size_t k,
                                       double y) {
    const auto& layout = *wrapped.layout;
    const auto& row = layout.rows()[k];
    rows_.drawInvisibleMarks(
        frame, layout.text(), row.utf16Start, row.utf16End, frame.textX + row.xIndent, y,
        [&layout, k](qsizetype i) { return layout.xInRow(k, static_cast<int>(i)); });
    if (wrapped.lastRow(k) && wrapped.hasTerminator) {
        rows_.drawLineBreakMark(frame, frame.textX + wrapped.x(wrapped.contentEnd, k), y);
    }
}

}  // namespace tavrin::render
