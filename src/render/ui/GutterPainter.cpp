/*
 * Paints the strip left of the text in layers, from state read off the renderer and geometry held
 * by the frame. For unwrapped rows the background comes first, then a pass that gathers the
 * numbers into one glyph run, then a second pass that lays the marks over them row by row. A row's
 * y is its index times the line height, and the frame turns such positions into painter
 * coordinates. Wrapped rows take a shorter path: the background, then labels whose text and y were
 * worked out by the caller. Both paths restore the painter's state when they end.
 */
#include "render/ui/GutterPainter.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <optional>

#include "document/ChangeRegion.h"
#include "render/ui/ChunkLine.h"
#include "render/ui/QtConversions.h"
#include "render/ui/RenderFrame.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

namespace {

// The alpha of the marks on a wrapped line's later rows.
constexpr double kContinuationAlpha = 0.45;

}  // namespace

// Only a reference is kept, so the renderer must outlive this painter.
GutterPainter::GutterPainter(ViewportRenderer& renderer) : renderer_(renderer) {}

void GutterPainter::drawBackground(RenderFrame& frame) {
    const auto& theme = renderer_.theme;
    const double x0 = frame.visible.minX();
    const double w = frame.gutterWidth;
    fillInBands(frame.painter, frame.rect(x0, frame.dirty.minY(), w, frame.dirty.height),
                toQColor(theme.gutterBackground));
    // The line starts at x0 + w, just past the gutter's own width. At a device pixel ratio of 2 it
    // is 0.5 wide; a ratio below 1 counts as 1, so it never grows beyond one logical unit.
    if (theme.gutterSeparator) {
        // A hairline: one device pixel wide.
        const double ratio =
            frame.painter.device() ? frame.painter.device()->devicePixelRatioF() : 1;
        fillInBands(
            frame.painter,
            frame.rect(x0 + w, frame.dirty.minY(), 1.0 / std::max(ratio, 1.0), frame.dirty.height),
            toQColor(*theme.gutterSeparator));
    }
}

// The rows' numbers ("~" past the lines indexed so far), right-aligned, as
// one run of glyphs: a frame of a followed log draws a screen of new numbers,
// and laying each out as text costs more than the rest of the gutter.
void GutterPainter::drawNumbers(RenderFrame& frame, RowRange rows, const QColor& color) {
    const double lineHeight = renderer_.lineHeight;
    const double ascent = renderer_.ascent;
    const QRawFont& rawFont = renderer_.rawFont();
    // Labels end 8 units short of the gutter's right edge, the same inset that drawWrapped uses.
    const double right = frame.visible.minX() + frame.gutterWidth - 8.0;
    QList<quint32> glyphs;
    QList<QPointF> positions;
    std::optional<QFontMetricsF> metrics;  // for a label the raw font cannot lay out
    frame.painter.setPen(color);
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        // Rows above the dirty area are skipped, and the first one below it ends the loop, as y
        // only grows.
        if (y + lineHeight < frame.dirty.minY()) continue;
        if (frame.dirty.maxY() < y) break;
        if (frame.endRow && r == *frame.endRow) continue;  // no line, no number
        const auto line = renderer_.lineForRow(r);
        if (!line || *line < 0) continue;
        const QString number = ViewportRenderer::gutterLabel(*line, frame.lineCount);
        const auto plain = ChunkLine::layOutPlain(number, rawFont, 0);
        if (!plain) {
            // The metrics are built at most once per call, and only when a label needs this path.
            // drawText uses the painter's current font, so the caller must have set the renderer's
            // font already.
            if (!metrics) metrics.emplace(renderer_.font);
            frame.painter.drawText(
                frame.point(right - metrics->horizontalAdvance(number), y + ascent), number);
            continue;
        }
        // The last offset is the label's whole width: with the right edge at 52 and a width of 24,
        // the label starts at 28.
        const QPointF origin = frame.point(right - plain->offsetsX.back(), y + ascent);
        for (qsizetype i = 0; i < plain->glyphs.size(); ++i) {
            glyphs.push_back(plain->glyphs[i]);
            positions.push_back(origin + QPointF(plain->offsetsX[static_cast<size_t>(i)], 0));
        }
    }
    if (glyphs.isEmpty()) return;
    QGlyphRun run;
    run.setRawFont(rawFont);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    // The positions already hold each label's origin, so the run itself is drawn at zero.
    frame.painter.drawGlyphRun(QPointF(0, 0), run);
}

void GutterPainter::draw(RenderFrame& frame, RowRange rows) {
    drawBackground(frame);
    // An empty range still gets its background and separator.
    if (rows.empty()) return;
    const auto& theme = renderer_.theme;
    const double lineHeight = renderer_.lineHeight;
    const auto& foldAnchorState = renderer_.foldAnchorState;
    const double x0 = frame.visible.minX();
    const double w = frame.gutterWidth;
    const QColor numberColor = toQColor(theme.gutterText);
    const QColor caretColor = toQColor(theme.caret);
    // Holding the locked pointer keeps the bookmarks alive until the frame's gutter is done.
    const auto bookmarks = renderer_.bookmarkSource.lock();
    const auto& language = renderer_.syntax->syntaxLanguage;
    const bool isLog = language && language->isLog;
    frame.painter.save();
    frame.painter.setFont(renderer_.font);
    drawNumbers(frame, rows, numberColor);
    std::optional<int64_t> previousLine;
    bool havePrevious = false;
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        const auto line = renderer_.lineForRow(r);
        const bool firstOfLine = r == 0 || !havePrevious || previousLine != line;
        // Recorded before the dirty-area test, so that a row skipped there still counts as the
        // predecessor of the next one.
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
                if (const auto color = renderer_.severityColor(
                        frame.lineSeverity(*renderer_.severityTint, *line))) {
                    // The severity stripe takes the leftmost 3 units, clear of the change marks at
                    // the right edge.
                    frame.painter.fillRect(frame.rect(x0, y, 3.0, lineHeight),
                                           toQColor(color->withAlpha(0.85)));
                }
            }
            if (renderer_.changeMarkersEnabled) {
                // The byte range of the line, used to look up edits. It stays absent when the
                // line's start is not known, and then no change mark is drawn.
                std::optional<uint64_t> start;
                uint64_t end = 0;
                if (tail) {
                    start = tail->start;
                    end = tail->end;
                } else if ((start = frame.lines().lineStart(*line))) {
                    // A line ends where the next one starts, so its terminator belongs to it and
                    // an edit there marks this line.
                    if (auto next = *line + 1 < frame.lineCount ? frame.lines().lineStart(*line + 1)
                                                                : std::nullopt) {
                        end = *next;
                    } else {
                        // The last known line has no successor: it runs to the end of the buffer
                        // when the index is complete, otherwise to the total length of the pieces.
                        end = frame.lines().isComplete ? frame.lines().bufferLength()
                                                       : frame.pieces().totalLength;
                    }
                }
                if (start) {
                    // The range is kept at least one byte long: an empty last line at 100 is
                    // looked up as 100 to 101.
                    const int flags = document::ChangeRegion::flags(
                        {*start, std::max(*start + 1, end)}, frame.pieces());
                    if (flags & document::ChangeRegion::kFlagEdited) {
                        frame.painter.fillRect(frame.rect(x0 + w - 3.0, y, 3.0, lineHeight),
                                               withAlpha(caretColor, 0.8));
                    }
                    // Tested apart from the edited flag, so one row can show both. This mark is a
                    // short bar along the row's top edge, drawn over the edited bar where they
                    // meet.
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
            // Centred in the row: with a line height of 18 the 6-unit dot starts 6 below the row's
            // top.
            const QRectF dot = frame.rect(x0 + 3.0, y + (lineHeight - 6.0) * 0.5, 6.0, 6.0);
            frame.painter.setBrush(caretColor);
            frame.painter.drawEllipse(dot);
            // A bookmark with a note becomes a ring: a hole 2.5 across is painted in the
            // background colour.
            if (bookmarks->notes().contains(*line)) {
                frame.painter.setBrush(toQColor(theme.gutterBackground));
                frame.painter.drawEllipse(dot.adjusted(1.75, 1.75, -1.75, -1.75));
            }
            // Drops antialiasing and the brush again, so that the bars of later rows are filled as
            // before.
            frame.painter.restore();
        }
        if (firstOfLine && foldAnchorState) {
            if (const auto state = foldAnchorState(*line)) {
                const QPointF c = frame.point(x0 + 12.0, y + lineHeight * 0.5);
                QPolygonF triangle;
                QColor color;
                // A foldable line gets a triangle pointing down in the number colour; the other
                // kind gets one pointing right in the caret colour, so it stands out.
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

void GutterPainter::drawWrapped(RenderFrame& frame, const std::vector<WrappedLabel>& labels) {
    drawBackground(frame);
    QPainter& painter = frame.painter;
    const QColor gutterText = toQColor(renderer_.theme.gutterText);
    const double ascent = renderer_.ascent;
    // Measured with the same font the painter is given below; otherwise the right-aligned labels
    // would miss their edge.
    const QFontMetricsF metrics(renderer_.font);
    const QColor markColor = withAlpha(gutterText, kContinuationAlpha);
    const double x0 = frame.visible.minX();
    painter.save();
    painter.setFont(renderer_.font);
    // Each label is drawn without a dirty-area test, so the cost follows the length of the list
    // passed in.
    for (const auto& label : labels) {
        painter.setPen(label.mark ? markColor : gutterText);
        const double x = label.left
                             ? x0 + 8.0
                             : x0 + frame.gutterWidth - 8.0 - metrics.horizontalAdvance(label.text);
        painter.drawText(frame.point(x, label.y + ascent), label.text);
    }
    painter.restore();
}

}  // namespace tavrin::render
