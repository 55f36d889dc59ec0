/*
 * Paints the visible rows of a document with QPainter, reusing stored pictures for rows that show
 * nothing but background, tint and text. copiedRows finds the stored images, drawRows puts them
 * down first and then paints the remaining rows layer by layer, and makeRowImage renders a row off
 * screen to fill the store. Direct painting and image making share drawSeverityTint and
 * drawLineText, so a copied row looks like a painted one. Layers that cover bytes get the part of
 * the line near the view from rowWindow and turn bytes into x positions with xOffset; text is laid
 * out and drawn chunk by chunk. Fonts, colours, selections and the image store are read from the
 * renderer on each call.
 */
#include "render/ui/RowPainter.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/LineText.h"
#include "render/ui/QtConversions.h"
#include "render/ui/RenderFrame.h"
#include "render/ui/ViewportRenderer.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::render {

namespace {

// The C locale writes numbers without group separators, so it is replaced by US English, and
// resetting the number options turns grouping on. With that fallback 12345 is written as 12,345.
QLocale groupingLocale() {
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale;
}

// One line of `text`, not wrapped, with tab stops every `tabDistance`.
std::unique_ptr<QTextLayout> makeMarkLayout(const QString& text,
                                            const QVector<QTextLayout::FormatRange>& formats,
                                            const QFont& layoutFont, double tabDistance) {
    auto layout = std::make_unique<QTextLayout>(text, layoutFont);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(tabDistance);
    layout->setTextOption(option);
    if (!formats.isEmpty()) layout->setFormats(formats);
    // Keeps the shaped glyphs after endLayout, so a mark that is drawn many times is not shaped
    // again for each draw.
    layout->setCacheEnabled(true);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    // With wrapping off, the width only has to be larger than any mark. The check is needed
    // because createLine can return an invalid line.
    if (line.isValid()) line.setLineWidth(1e9);
    layout->endLayout();
    return layout;
}

}  // namespace

RowPainter::RowPainter(ViewportRenderer& renderer) : renderer_(renderer) {}

// Returns the stored images in ascending row order, which drawRows depends on because it walks the
// list with a single iterator. The image pointers belong to the image store, so they have to stay
// valid until drawRows has used them.
std::vector<RowPainter::CopiedRow> RowPainter::copiedRows(RenderFrame& frame, RowRange rows) {
    std::vector<CopiedRow> copied;
    auto& images = renderer_.rowImages();
    if (!images.hasDevice() || images.size() == 0) return copied;
    const double lineHeight = renderer_.lineHeight;
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        // Rows that merely touch the dirty area are kept. With a line height of 20 and a dirty
        // area from 40 to 60, row 0 is skipped, rows 1 to 3 are looked at, and row 4, starting at
        // 80, ends the loop.
        if (y + lineHeight < frame.dirty.minY()) continue;
        if (frame.dirty.maxY() < y) break;
        // The end row has no line behind it and therefore no image; drawRows paints it through
        // drawEndRow.
        if (frame.endRow && r == *frame.endRow) continue;
        const auto line = renderer_.lineForRow(r);
        if (!line || *line < 0 || *line >= frame.lineCount) continue;
        const auto span = frame.lineSpan(*line);
        if (!span) continue;
        const auto key = rowImageKey(frame, *line, *span);
        if (!key) continue;
        // A row without a stored image is just left out of the list, which makes drawRows paint it
        // directly.
        if (const QImage* image = images.find(*key)) copied.push_back({r, y, image});
    }
    return copied;
}

// Each image carries its own background fill, so all images go down before any row is painted.
// Copied later, they would cover glyph ink that a painted neighbour lets spill over its edge.
void RowPainter::drawRows(RenderFrame& frame, RowRange rows, const std::vector<CopiedRow>& copied) {
    for (const CopiedRow& row : copied) {
        frame.painter.drawImage(frame.point(frame.visible.minX(), row.y), *row.image);
        ++renderer_.rowImages().copies;
    }
    auto nextCopied = copied.begin();
    const double lineHeight = renderer_.lineHeight;
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const double y = static_cast<double>(r) * lineHeight;
        if (y + lineHeight < frame.dirty.minY()) continue;
        if (frame.dirty.maxY() < y) break;
        while (nextCopied != copied.end() && nextCopied->row < r) ++nextCopied;
        // The image already holds this row. Painting it again would lay the translucent tint on
        // twice and thicken the text's smoothed edges.
        if (nextCopied != copied.end() && nextCopied->row == r) continue;
        if (frame.endRow && r == *frame.endRow) {
            drawEndRow(frame, y);
            continue;
        }
        const auto line = renderer_.lineForRow(r);
        if (!line || *line < 0) continue;
        // A number at or past the line count is accepted if the frame has a tail span for it,
        // meaning the line was located from the end of the document.
        if (*line >= frame.lineCount && !frame.tailSpan(*line)) continue;
        drawRow(frame, *line, y);
    }
}

// Builds the key from what the row's picture depends on, or returns nothing if the row has to be
// painted live. Lookup and storing both go through here, so a new input to the picture has to be
// added to the key, or stale images would match. The row's y is left out on purpose: an image
// stays usable while scrolling vertically.
std::optional<RowImageCache::Key> RowPainter::rowImageKey(RenderFrame& frame, int64_t line,
                                                          const LineSpan& span) {
    // Only counted lines (a line found from the end has an estimated number)
    // and nothing but background, tint and text on the row. Anything that
    // touches the line's bytes, its ends included, rules it out: a caret at
    // either end, a selection ending there.
    if (line < 0 || line >= frame.lineCount) return std::nullopt;
    // The caret's line gets the current-line band, which is not part of a row image.
    if (frame.caretLine && *frame.caretLine == line) return std::nullopt;
    const auto touches = [&](uint64_t lower, uint64_t upper) {
        return upper >= span.start && lower <= span.end;
    };
    const auto& selection = renderer_.selection;
    if (touches(std::min(selection.anchor, selection.head),
                std::max(selection.anchor, selection.head)))
        return std::nullopt;
    const auto& secondary = renderer_.secondarySelections;
    // Relies on the secondary selections being sorted and not overlapping: the first one whose
    // upper end reaches the line start is the one to test, since those after it begin later still.
    if (const auto it = std::lower_bound(secondary.begin(), secondary.end(), span.start,
                                         [](const storage::Selection& s, uint64_t value) {
                                             return std::max(s.anchor, s.head) < value;
                                         });
        it != secondary.end() && std::min(it->anchor, it->head) <= span.end)
        return std::nullopt;
    if (renderer_.markedRange &&
        touches(renderer_.markedRange->lower, renderer_.markedRange->upper))
        return std::nullopt;
    for (const auto& range : renderer_.bracketHighlights) {
        if (touches(range.lower, range.upper)) return std::nullopt;
    }
    const auto& matches = renderer_.paintedSearchMatches();
    if (!matches.empty()) {
        auto it = std::lower_bound(
            matches.begin(), matches.end(), span.start,
            [](const search::SearchMatch& m, uint64_t value) { return m.matchByteStart < value; });
        if (it != matches.begin()) --it;
        for (int k = 0; k < 2 && it != matches.end(); ++k, ++it) {
            if (touches(it->matchByteStart, it->matchByteStart + it->matchByteLength))
                return std::nullopt;
        }
    }
    // A single marker rules out every row, because whether it hits this line is not known without
    // matching the line's text.
    if (const auto store = renderer_.markerSource.lock(); store && !store->markers().empty())
        return std::nullopt;
    if (renderer_.foldAnchorState) {
        const auto state = renderer_.foldAnchorState(line);
        // A folded line ends in a pill, which drawRow paints and a row image lacks.
        if (state && state->kind == storage::FoldAnchorState::Kind::folded) return std::nullopt;
    }
    RowImageCache::Key key;
    key.line = line;
    key.byteStart = span.start;
    key.byteEnd = span.end;
    key.snapshotVersion = frame.pieces().version;
    key.renderStateVersion = renderer_.renderStateVersion;
    // The image holds just the horizontally visible part, so scrolling sideways or resizing has to
    // lead to a different key.
    key.originX = frame.visible.x;
    key.width = frame.visible.width;
    key.textX = frame.textX;
    const auto& language = renderer_.syntax->syntaxLanguage;
    if (language && language->isLog) {
        // The tint goes into the key as its final pixel value, so a line whose severity colour
        // changes no longer matches its old image. The alpha has to equal the one in
        // drawSeverityTint.
        if (const auto color =
                renderer_.severityColor(frame.lineSeverity(*renderer_.severityTint, line)))
            key.tint = toQColor(color->withAlpha(0.08)).rgba();
    }
    key.tabWidthColumns = renderer_.tabWidthColumns;
    key.showInvisibles = renderer_.showInvisibles;
    // Pixel format and scale keep an image made for one output from being copied to another.
    key.format = renderer_.rowImages().format();
    key.scale = renderer_.rowImages().scale();
    return key;
}

// Renders one row into the store ahead of its use. It returns without effect if the row may not be
// an image or already has one.
void RowPainter::makeRowImage(RenderFrame& frame, int64_t line, double y) {
    auto& images = renderer_.rowImages();
    if (!images.hasDevice()) return;
    const auto span = frame.lineSpan(line);
    if (!span) return;
    const auto key = rowImageKey(frame, line, *span);
    if (!key || images.find(*key)) return;
    const int scale = images.scale();
    const double lineHeight = renderer_.lineHeight;
    // Sizes are rounded up to whole units before scaling, so a fractional edge is still covered. A
    // width of 800.5 and a height of 18.2 at scale 2 give 1602 by 38 pixels.
    QImage image(static_cast<int>(std::ceil(frame.visible.width)) * scale,
                 static_cast<int>(std::ceil(lineHeight)) * scale, images.format());
    // QImage is null when the size is empty or the memory cannot be had, and a painter cannot work
    // on it.
    if (image.isNull()) return;
    // Lets the painter below use the same logical units as on screen. It has to be set before the
    // painter is opened on the image.
    image.setDevicePixelRatio(scale);
    {
        // What a frame draws of the row: the background, the tint and the
        // text, at the same horizontal origin.
        QPainter painter(&image);
        // Both rectangles are the row itself, not the area being repainted on screen. Otherwise
        // drawLineText would leave out chunks outside that area and the stored image would have
        // gaps.
        RenderFrame row{painter,
                        frame.snapshots,
                        {frame.visible.x, y, frame.visible.width, lineHeight},
                        {frame.visible.x, y, frame.visible.width, lineHeight}};
        row.gutterWidth = frame.gutterWidth;
        row.textX = frame.textX;
        row.lineCount = frame.lineCount;
        // The pixels of a new QImage are uninitialised, so the fill has to cover the whole row
        // before anything translucent is drawn.
        painter.fillRect(QRectF(0, 0, frame.visible.width, lineHeight),
                         toQColor(renderer_.theme.background));
        drawSeverityTint(row, line, y);
        // drawLineText sets this flag but does not clear it, so it has to be reset for each image.
        drewLaidOutText_ = false;
        drawLineText(row, line, y);
    }
    // A row with any chunk off the fast path is not stored and keeps being painted directly. The
    // block above ends the painter before the image is moved.
    if (!drewLaidOutText_) images.store(*key, std::move(image));
}

// The band runs from the gutter's right edge to the right edge of the view. If the gutter is wider
// than what is visible, say 40 against 30, the width becomes 0, not -10.
QRectF RowPainter::rowBand(const RenderFrame& frame, double y) const {
    return frame.rect(frame.gutterWidth, y, std::max(frame.visible.maxX() - frame.gutterWidth, 0.0),
                      renderer_.lineHeight);
}

// Paints the row after the last line. It holds no bytes, so there is no window or layout to ask
// for, and its caret stands at the text's left edge. A caret line equal to the line count means
// this row.
void RowPainter::drawEndRow(RenderFrame& frame, double y) {
    if (frame.caretLine && *frame.caretLine == frame.lineCount) {
        frame.painter.fillRect(rowBand(frame, y), toQColor(renderer_.theme.currentLine));
    }
    if (!renderer_.caretBlinkVisible) return;
    const auto& secondarySelections = renderer_.secondarySelections;
    const bool primary = renderer_.selection.head == frame.endOffset;
    // The primary head counts here even when it ends a selection, while a secondary one counts
    // only if it is a bare caret.
    const bool secondary = std::any_of(
        secondarySelections.begin(), secondarySelections.end(),
        [&](const storage::Selection& s) { return s.head == frame.endOffset && s.isCaret(); });
    if (!primary && !secondary) return;
    // A caret scrolled out sideways is neither drawn nor recorded.
    if (frame.textX > frame.visible.maxX() || frame.textX + kCaretWidth < frame.visible.minX())
        return;
    drawCaretAt(frame, frame.textX, y);
}

void RowPainter::drawCaretAt(RenderFrame& frame, double x, double y) {
    const DocRect caret{x, y, kCaretWidth, renderer_.lineHeight};
    frame.painter.fillRect(frame.rect(caret.x, caret.y, caret.width, caret.height),
                           toQColor(renderer_.theme.caret));
    // Recorded in document coordinates, before frame.rect converts them for painting. This class
    // only appends to the list.
    renderer_.lastCaretRects.push_back(caret);
}

// The order of calls is the stacking order: tint, current line and highlights lie under the text,
// while pill, caret and underline lie over it. A layer added here also has to be ruled out in
// rowImageKey or drawn in makeRowImage, or it would be absent from copied rows.
void RowPainter::drawRow(RenderFrame& frame, int64_t line, double y) {
    drawSeverityTint(frame, line, y);
    if (frame.caretLine && *frame.caretLine == line) {
        frame.painter.fillRect(rowBand(frame, y), toQColor(renderer_.theme.currentLine));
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

// Finds the line's span and the bytes that can fall inside the visible columns, without laying out
// any text. The layout is left to the first xOffset call, so a layer with nothing to draw here
// costs no layout. With contentOnly the line terminator is outside the window.
std::optional<RowPainter::RowWindow> RowPainter::rowWindow(RenderFrame& frame, int64_t line,
                                                           bool contentOnly) {
    const auto span = frame.lineSpan(line);
    if (!span) return std::nullopt;
    RowWindow row;
    row.line = line;
    row.span = *span;
    const uint64_t end = contentOnly ? span->contentEnd : span->end;
    row.window =
        RowGeometry::byteWindow(span->start, end, frame.visible.minX(), frame.visible.maxX(),
                                frame.textX, renderer_.digitWidth, renderer_.maxAdvance);
    return row;
}

// Returns the distance from the text's left edge, so callers add frame.textX. The layout is
// requested once per RowWindow, and layoutAsked also remembers the answer that there is none.
double RowPainter::xOffset(RenderFrame& frame, RowWindow& row, uint64_t byte) {
    if (!row.layoutAsked) {
        row.layout = renderer_.lineLayout(row.line, frame.lines(), frame.pieces());
        row.layoutAsked = true;
    }
    if (row.layout) {
        // A byte past the laid-out part gets the x of its end, and one before the line gets the x
        // of its first byte.
        const uint64_t b = std::min(row.layout->byteEnd, byte);
        return row.layout->xForByte(b >= row.span.start ? b - row.span.start : 0);
    }
    // Without a layout each byte counts as one digit wide: at a width of 8, byte 105 in a line
    // starting at 100 lies at 40. The lower bound keeps different bytes at different positions, so
    // callers testing for a positive width still draw something.
    const double dw = std::max(renderer_.digitWidth, 0.0001);
    return dw * static_cast<double>(byte >= row.span.start ? byte - row.span.start : 0);
}

void RowPainter::drawSeverityTint(RenderFrame& frame, int64_t line, double y) {
    const auto& language = renderer_.syntax->syntaxLanguage;
    if (!language || !language->isLog) return;
    const auto color = renderer_.severityColor(frame.lineSeverity(*renderer_.severityTint, line));
    if (!color) return;
    frame.painter.fillRect(rowBand(frame, y), toQColor(color->withAlpha(0.08)));
}

void RowPainter::drawHighlightMarkers(RenderFrame& frame, int64_t line, double y) {
    const auto store = renderer_.markerSource.lock();
    if (!store || store->markers().empty()) return;
    auto& markers = *renderer_.markers;
    // The patterns have to match the store's current markers before compiledMarkers and hits are
    // used.
    markers.compileMarkersIfNeeded(*store);
    if (markers.compiledMarkers().empty()) return;
    auto row = rowWindow(frame, line, true);
    if (!row || row->span.contentLength() == 0 || row->window.empty()) return;
    const uint64_t lineStart = row->span.start;
    // Just the first kMarkerLineBytes of a line are matched, which bounds the cost of a very long
    // line. Text beyond that gets no marker colour.
    const uint64_t readEnd = std::min(lineStart + kMarkerLineBytes, row->span.contentEnd);
    const auto bytes = frame.pieces().bytes({lineStart, readEnd});
    if (bytes.empty()) return;
    const DecodedText decoded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto hits = markers.hits(decoded.text());
    for (const auto& hit : hits) {
        const QColor color = markerMatchColor(hit.marker.colorIndex, renderer_.theme.dark());
        for (const auto& range : hit.ranges) {
            // Ranges count bytes of the decoded text; back to document bytes.
            const uint64_t from = lineStart + decoded.byteOffset(range.offset);
            const uint64_t to = lineStart + decoded.byteOffset(range.offset + range.length);
            // Skipping and stopping this way needs each hit's ranges in ascending order. The break
            // ends this marker's ranges only; the next marker starts again from its own first
            // range.
            if (to <= row->window.start) continue;
            if (from >= row->window.end) break;
            // Clipped to the window so that no positions far outside the view are asked for: a
            // range 90..130 in a window 100..120 is filled from 100 to 120.
            const uint64_t a = std::max(from, row->window.start);
            const uint64_t b = std::min(to, row->window.end);
            const double x1 = xOffset(frame, *row, a);
            const double x2 = xOffset(frame, *row, b);
            if (x2 - x1 > 0) {
                frame.painter.fillRect(
                    frame.rect(frame.textX + x1, y, x2 - x1, renderer_.lineHeight), color);
            }
        }
    }
}

void RowPainter::drawSearchMatches(RenderFrame& frame, int64_t line, double y) {
    const std::vector<search::SearchMatch>& searchMatches = renderer_.paintedSearchMatches();
    if (searchMatches.empty()) return;
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const uint64_t winStart = row->window.start;
    const uint64_t winEnd = row->window.end;
    auto it = std::lower_bound(
        searchMatches.begin(), searchMatches.end(), winStart,
        [](const search::SearchMatch& m, uint64_t value) { return m.matchByteStart < value; });
    // The search goes by start, so the match just before the found one may still reach into the
    // window.
    if (it != searchMatches.begin()) --it;
    if (it == searchMatches.end()) return;
    const double lineHeight = renderer_.lineHeight;
    const auto& currentIndex = renderer_.currentSearchMatchIndex;
    const QColor soft = toQColor(renderer_.theme.searchSoft);
    const QColor strong = toQColor(renderer_.theme.searchStrong);
    for (; it != searchMatches.end(); ++it) {
        const uint64_t s = it->matchByteStart;
        const uint64_t e = s + it->matchByteLength;
        if (it->matchByteLength > 0 && e <= winStart) continue;
        if (s >= winEnd) break;
        // The current match is known by its position in the whole list, so the index is counted
        // from the list's beginning and not from the first visible match.
        const bool current = currentIndex && *currentIndex == (it - searchMatches.begin());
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
                // The outline is 1.5 wide and centred on the path. Insetting the path by 0.75 at
                // top and bottom puts the stroke's outer edge exactly on the row's edge, so it
                // does not run into the neighbouring rows.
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
            // A match without bytes has no width to fill, so it becomes a bar 2 wide centred on
            // its position: an offset of 40 gives 39 to 41.
            const double x = xOffset(frame, *row, s);
            frame.painter.fillRect(frame.rect(frame.textX + x - 1.0, y, 2.0, lineHeight),
                                   current ? strong : soft);
        }
    }
}

void RowPainter::drawBracketHighlights(RenderFrame& frame, int64_t line, double y) {
    const auto& bracketHighlights = renderer_.bracketHighlights;
    if (bracketHighlights.empty()) return;
    std::optional<RowWindow> row;
    for (const auto& range : bracketHighlights) {
        // One window serves all brackets on the row, so the layout behind it is fetched at most
        // once.
        if (!row) {
            row = rowWindow(frame, line, false);
            if (!row) return;
        }
        if (range.upper <= row->span.start || range.lower >= row->span.end) continue;
        if (row->window.empty()) return;
        const uint64_t a = std::max(range.lower, row->window.start);
        const uint64_t b = std::min(range.upper, row->window.end);
        if (a >= b) continue;
        const double x1 = xOffset(frame, *row, a);
        const double x2 = xOffset(frame, *row, b);
        if (x2 - x1 <= 0) continue;
        // Together the two adjustments make the box 0.5 wider at each side and 1 shorter at top
        // and bottom. An outline 1 wide therefore stays inside the row.
        drawBracketBox(frame, frame.rect(frame.textX + x1, y, x2 - x1, renderer_.lineHeight)
                                  .adjusted(0.5, 1.0, -0.5, -1.0)
                                  .adjusted(-1.0, 0, 1.0, 0));
    }
}

void RowPainter::drawBracketBox(RenderFrame& frame, const QRectF& box) {
    QPainterPath path;
    path.addRoundedRect(box, 2.0, 2.0);
    // The painter is shared with the layers that follow, so the pen and the antialiasing set here
    // have to be undone.
    frame.painter.save();
    frame.painter.setRenderHint(QPainter::Antialiasing, true);
    frame.painter.fillPath(path, toQColor(renderer_.theme.searchSoft));
    frame.painter.setPen(QPen(toQColor(renderer_.theme.caret.withAlpha(0.8)), 1.0));
    frame.painter.drawPath(path);
    frame.painter.restore();
}

void RowPainter::drawSelection(RenderFrame& frame, const storage::Selection& sel, int64_t line,
                               double y) {
    // A selection without extent is a caret and is left to drawCarets.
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
    // If the selection ends in this line, terminator included, the fill is exactly as wide as its
    // bytes, and nothing is drawn when that is zero.
    if (row->span.end >= hi) {
        if (width <= 0) return;
    } else {
        // The selection goes on past this line: its line break shows selected.
        const double digitWidth = renderer_.digitWidth;
        // Half a digit stands for the selected break. With digits 8 wide, a line where x1 equals
        // x2 gets a strip 4 wide, so an empty line inside a selection remains visible.
        width = width < 0 ? 0.5 * digitWidth : width + 0.5 * digitWidth;
        if (width <= 0) return;
    }
    frame.painter.fillRect(frame.rect(frame.textX + x1, y, width, renderer_.lineHeight),
                           toQColor(renderer_.theme.selection));
}

// Visits the secondary selections that reach the row's window, found by binary search, so they
// have to be sorted and not overlap. Both ends are inclusive, so a caret exactly at the window's
// end is passed on; the visitor decides whether it belongs to this row.
void RowPainter::forSecondarySelectionsOnRow(
    RenderFrame& frame, int64_t line, const std::function<void(const storage::Selection&)>& visit) {
    const auto& secondarySelections = renderer_.secondarySelections;
    if (secondarySelections.empty()) return;
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    auto it = std::lower_bound(secondarySelections.begin(), secondarySelections.end(),
                               row->window.start, [](const storage::Selection& s, uint64_t value) {
                                   return std::max(s.anchor, s.head) < value;
                               });
    for (; it != secondarySelections.end(); ++it) {
        if (row->window.end < std::min(it->anchor, it->head)) break;
        visit(*it);
    }
}

void RowPainter::drawSelections(RenderFrame& frame, int64_t line, double y) {
    drawSelection(frame, renderer_.selection, line, y);
    forSecondarySelectionsOnRow(frame, line, [&](const storage::Selection& secondary) {
        drawSelection(frame, secondary, line, y);
    });
}

// Draws the caret if this row is the one that owns it. The checks matter because neighbouring rows
// can both be offered the same head.
void RowPainter::drawCaret(RenderFrame& frame, uint64_t head, int64_t line, double y) {
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const bool lastLine = frame.isLastLine(line);
    if (head < row->span.start || frame.onEndRow(head)) return;
    if (!(head < row->span.end || (head == row->span.end && lastLine))) return;
    if (head < row->window.start || head > row->window.end) return;
    drawCaretAt(frame, frame.textX + xOffset(frame, *row, head), y);
}

void RowPainter::drawCarets(RenderFrame& frame, int64_t line, double y) {
    if (!renderer_.caretBlinkVisible) return;
    drawCaret(frame, renderer_.selection.head, line, y);
    // Secondary selections with an extent get a caret at their head too, like the primary one.
    forSecondarySelectionsOnRow(frame, line, [&](const storage::Selection& secondary) {
        drawCaret(frame, secondary.head, line, y);
    });
}

void RowPainter::drawMarkedTextUnderline(RenderFrame& frame, int64_t line, double y) {
    const auto& markedRange = renderer_.markedRange;
    if (!markedRange) return;
    auto row = rowWindow(frame, line, false);
    if (!row || row->window.empty()) return;
    const uint64_t a = std::max(markedRange->lower, row->window.start);
    const uint64_t b = std::min(markedRange->upper, row->window.end);
    if (a >= b) return;
    const double x1 = xOffset(frame, *row, a);
    const double x2 = xOffset(frame, *row, b);
    if (x2 - x1 <= 0) return;
    // The line is 1 high and leaves 1 free below it: with a row at 40 and a line height of 20 it
    // covers 58 to 59.
    frame.painter.fillRect(
        frame.rect(frame.textX + x1, y + renderer_.lineHeight - 2.0, x2 - x1, 1.0),
        toQColor(renderer_.theme.caret));
}

void RowPainter::drawFoldPill(RenderFrame& frame, int64_t line, double y) {
    const auto& foldAnchorState = renderer_.foldAnchorState;
    if (!foldAnchorState) return;
    const auto state = foldAnchorState(line);
    if (!state || state->kind != storage::FoldAnchorState::Kind::folded) return;
    auto row = rowWindow(frame, line, false);
    if (!row) return;
    // The pill follows the text that is shown, so a line cut at the display limit counts only up
    // to that limit.
    const uint64_t c = std::min<uint64_t>(row->span.contentLength(), kDisplayedLineLimit);
    double x;
    if (row->window.empty()) {
        // With no bytes in the window there is nothing to lay out, so the column grid gives the
        // position.
        x = renderer_.digitWidth * static_cast<double>(c);
    } else {
        // Takes whichever comes first, the end of the shown text or the end of the window. With 50
        // bytes of content and a window ending 300 bytes in, the pill goes after byte 50.
        const uint64_t reach = std::min(row->window.end - row->span.start, c);
        x = xOffset(frame, *row, row->span.start + reach);
    }
    drawFoldPillLabel(frame, state->hiddenCount, x, y);
}

void RowPainter::drawFoldPillLabel(RenderFrame& frame, int64_t hiddenCount, double x, double y) {
    const auto& theme = renderer_.theme;
    QFont pillFont = renderer_.font;
    pillFont.setPixelSize(static_cast<int>(std::lround(kFoldPillFontSize)));
    pillFont.setWeight(QFont::Medium);
    // The label starts with a centred ellipsis, followed by the grouped count, such as "⋯ 1,234
    // lines".
    const QString label = QString(QChar(0x22EF)) + QLatin1Char(' ') +
                          groupingLocale().toString(static_cast<qlonglong>(hiddenCount)) +
                          QStringLiteral(" lines");
    const QFontMetricsF metrics(pillFont);
    const double width = metrics.horizontalAdvance(label);
    const double height = metrics.height();
    // The pill begins 12 after the text and adds 7 at each side and 2 above and below the label.
    // It is centred in the row: a line height of 24 and a text height of 16 give a pill 20 high,
    // placed 2 below the row's top.
    const DocRect pill{frame.textX + x + 12.0, y + (renderer_.lineHeight - height - 4) * 0.5,
                       width + 14, height + 4};
    QPainterPath path;
    const QRectF r = frame.rect(pill.x, pill.y, pill.width, pill.height);
    // A radius of half the height turns both ends into half circles.
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    frame.painter.save();
    frame.painter.setRenderHint(QPainter::Antialiasing, true);
    frame.painter.fillPath(path, toQColor(theme.tabActiveBackground));
    frame.painter.setPen(QPen(toQColor(theme.caret.withAlpha(0.5)), 1.0));
    frame.painter.drawPath(path);
    frame.painter.setFont(pillFont);
    frame.painter.setPen(toQColor(theme.mutedText));
    // This form of drawText takes the baseline, so the ascent is added to the top padding.
    frame.painter.drawText(QPointF(r.x() + 7, r.y() + 2 + metrics.ascent()), label);
    frame.painter.restore();
}

// ---- Text ----

void RowPainter::layOutLineChunks(RenderFrame& frame, int64_t line, const LineSpan& span,
                                  const ChunkVisitor& visit) {
    // Walks the chunks near the visible columns from left to right and gets each from the
    // renderer. The visitor may be empty; the chunks are then built without being drawn.
    auto& syntax = *renderer_.syntax;
    const uint64_t lineStart = span.start;
    const uint64_t d = std::min(span.contentLength(), kDisplayedLineLimit);
    // A line found from the end has only an estimated number: its tokens are
    // not cached under it.
    std::vector<SyntaxToken> unnumbered;
    if (line >= frame.lineCount)
        unnumbered = syntax.unnumberedLineTokens(lineStart, span.contentEnd, frame.pieces());
    // `unnumbered` lives outside the expression so that the tokens stay valid through the whole
    // loop.
    const auto& tokens =
        line >= frame.lineCount
            ? unnumbered
            : syntax.syntaxTokens(line, lineStart, span.contentEnd, frame.pieces());
    // The displayed end never cuts a character in two.
    const uint64_t displayEnd =
        characterBoundaryAtOrAfter(lineStart + d, span.contentEnd, frame.pieces());
    // Chunks are picked from the column grid, so nothing has to be laid out to find them.
    const auto chunks =
        RowGeometry::chunksToDraw(displayEnd - lineStart, frame.visible.minX(),
                                  frame.visible.maxX(), frame.textX, renderer_.digitWidth);
    // `last` is inclusive, so an empty result needs its own flag; the loop would otherwise run at
    // least once for equal bounds.
    if (chunks.empty) return;
    for (uint64_t k = chunks.first; k <= chunks.last; ++k) {
        const auto range = chunkRange(lineStart, displayEnd, k, frame.pieces());
        if (range.end <= range.start) continue;
        const ChunkLine& chunk =
            renderer_.chunkLine(line, range.start, range.end, lineStart, tokens, frame.pieces());
        // The third argument is true for the chunk that reaches the displayed end. If that chunk
        // is not near the view, no call gets true.
        if (visit) visit(range, chunk, range.end == displayEnd);
    }
}

void RowPainter::drawLineText(RenderFrame& frame, int64_t line, double y) {
    const auto span = frame.lineSpan(line);
    if (!span) return;
    const double digitWidth = renderer_.digitWidth;
    const uint64_t lineStart = span->start;
    const uint64_t c = span->contentLength();
    const uint64_t d = std::min(c, kDisplayedLineLimit);
    const bool truncated = c > kDisplayedLineLimit;
    const double suffixWidth =
        truncated
            ? QFontMetricsF(renderer_.font).horizontalAdvance(QString::fromUtf8(kTruncationSuffix))
            : 0.0;
    // Noted before the early returns, so a row counts towards the content width even when none of
    // its text is drawn.
    noteContentWidth(renderer_, c);
    if (c == 0) return;
    // Everything drawn here starts at the text's left edge (a glyph's ink
    // a few pixels before it at most): for an area left of that (the
    // gutter's strip, drawn when the numbers move) nothing is laid out.
    if (frame.textX - std::min(digitWidth, RowGeometry::kTextInset - 1) >= frame.dirty.maxX())
        return;

    const double w = digitWidth;
    // One chunk's width on the column grid, used below as slack when deciding whether a mark at
    // the text's end can be visible.
    const double reach = static_cast<double>(kChunkBytes) * w;
    const double ascent = renderer_.ascent;
    const bool showInvisibles = renderer_.showInvisibles;
    std::optional<double> textEndX;
    // The chunks beyond the edges are built for the next scroll step, and
    // those outside the area being drawn (the strip a sideways move
    // uncovers) are clipped away there: drawing them would only spend time
    // on clipped glyphs. A glyph's ink may reach a little past its advance.
    const double ink = std::max(w, renderer_.maxAdvance);
    const double drawnMinX = std::max(frame.visible.minX(), frame.dirty.minX() - ink);
    const double drawnMaxX = std::min(frame.visible.maxX(), frame.dirty.maxX() + ink);
    frame.painter.setPen(toQColor(renderer_.theme.text));
    layOutLineChunks(
        frame, line, *span, [&](const ChunkRange& range, const ChunkLine& chunk, bool last) {
            // A chunk stands where its first byte would in a column grid.
            const double x = frame.textX + w * static_cast<double>(range.start - lineStart);
            // Taken before the clipping test, because the mark after the text may need this
            // position even when the chunk itself lies outside the drawn area.
            if (last) textEndX = x + chunk.width();
            if (x > drawnMaxX || x + chunk.width() < drawnMinX) return;
            // Tells makeRowImage that this row must not be stored as an image.
            if (!chunk.isFastPath()) drewLaidOutText_ = true;
            chunk.draw(frame.painter, frame.point(x, y), ascent);
            if (showInvisibles) drawInvisibles(frame, chunk, x, y);
        });
    // If the last chunk was not laid out, its end is estimated at one digit per byte: 1000 bytes
    // at a width of 8 put it 8000 right of textX.
    const double endX = textEndX.value_or(frame.textX + w * static_cast<double>(d));
    // A cut line gets the suffix and no line break mark, as its real end is not shown.
    if (truncated) {
        // The suffix extends to the right of endX, so it can still be in view when endX is left of
        // it; its width is added to the slack on that side.
        if (endX >= frame.visible.minX() - reach - suffixWidth &&
            endX <= frame.visible.maxX() + reach) {
            drawTruncationSuffix(frame, endX, y);
        }
    } else if (span->hasTerminator() && showInvisibles) {
        if (endX >= frame.visible.minX() - reach && endX <= frame.visible.maxX() + reach) {
            drawLineBreakMark(frame, endX, y);
        }
    }
}

void RowPainter::drawTruncationSuffix(RenderFrame& frame, double x, double y) {
    frame.painter.save();
    frame.painter.setFont(renderer_.font);
    frame.painter.setPen(toQColor(renderer_.theme.mutedText));
    // drawText places the baseline, which lies one ascent below the row's top.
    frame.painter.drawText(frame.point(x, y + renderer_.ascent),
                           QString::fromUtf8(kTruncationSuffix));
    frame.painter.restore();
}

// ---- Invisibles ----

const QTextLayout& RowPainter::invisibleMarkLine(const QString& glyph) {
    // The cached layouts have font, colour and tab width built in, so a new render state makes all
    // of them stale. Clearing destroys them, so a returned reference should be used at once and
    // not kept.
    if (invisibleMarkCacheVersion_ != renderer_.renderStateVersion) {
        invisibleMarkCache_.clear();
        invisibleMarkCacheVersion_ = renderer_.renderStateVersion;
    }
    // The lookup inserts an empty entry for a glyph not seen before, which is then filled below.
    auto& entry = invisibleMarkCache_[glyph];
    if (!entry) {
        QTextLayout::FormatRange range;
        range.start = 0;
        range.length = static_cast<int>(glyph.size());
        // The colour is part of the layout, so drawing a mark does not depend on the painter's
        // current pen.
        range.format.setForeground(toQColor(renderer_.theme.mutedText.withAlpha(0.5)));
        entry =
            makeMarkLayout(glyph, {range}, renderer_.font,
                           renderer_.digitWidth * static_cast<double>(renderer_.tabWidthColumns));
    }
    return *entry;
}

void RowPainter::drawLineBreakMark(RenderFrame& frame, double x, double y) {
    // A text layout is placed by its top left corner, so no ascent is added here, unlike in
    // drawTruncationSuffix.
    invisibleMarkLine(QString(QChar(0x00AC))).draw(&frame.painter, frame.point(x, y));
}

void RowPainter::drawInvisibles(RenderFrame& frame, const ChunkLine& chunk, double x, double y) {
    // Positions from xAt are relative to the chunk's own text, which is why x has to be the
    // chunk's left edge.
    drawInvisibleMarks(frame, chunk.text(), 0, chunk.text().size(), x, y,
                       [&chunk](qsizetype i) { return chunk.xAt(static_cast<int>(i)); });
}

void RowPainter::drawInvisibleMarks(RenderFrame& frame, const QString& text, qsizetype from,
                                    qsizetype end, double x, double y,
                                    const std::function<double(qsizetype)>& xAt) {
    const QColor warning =
        toQColor(systemColor(SystemColor::orange, renderer_.theme.dark()).withAlpha(0.22));
    qsizetype i = from;
    while (i < end) {
        const qsizetype start = i;
        char32_t c = text.at(i).unicode();
        // A surrogate pair is one character in two units, so both are taken together and the mark
        // spans the full width. An unpaired half is looked up by itself.
        if (QChar::isHighSurrogate(c) && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            i += 2;
        } else {
            i += 1;
        }
        const InvisibleMark mark = invisibleMark(c);
        if (!mark.glyph && !mark.warning) continue;
        const double x1 = xAt(start);
        const double x2 = xAt(i);
        if (mark.warning) {
            // Characters without width would give an empty rectangle, so the warning is at least 2
            // wide.
            frame.painter.fillRect(
                frame.rect(x + x1, y, std::max(x2 - x1, 2.0), renderer_.lineHeight), warning);
        }
        // A character can have both; the glyph comes second so that it lies on top of the warning
        // colour. fromUtf16 without a length reads up to a terminating zero, so the glyph string
        // has to end in one.
        if (mark.glyph) {
            invisibleMarkLine(QString::fromUtf16(mark.glyph))
                .draw(&frame.painter, frame.point(x + x1, y));
        }
    }
}

}  // namespace tavrin::render
