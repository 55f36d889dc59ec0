// Row text: chunks of a line coloured by their syntax tokens, invisibles and
// the truncation notice.

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLine>

#include <algorithm>
#include <cmath>

#include "platform/ThreadChecks.h"
#include "render/LineText.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"
#include "render/ui/ViewportRendererFrame.h"

namespace tavrin::render {

// Returns the laid-out chunk for document bytes start to end, building and storing it on a miss.
// The reference points into lineCache_, so it holds only while that entry stays there;
// layOutLineChunks is done with each chunk before it asks for the next.
const ChunkLine& ViewportRenderer::chunkLine(Frame& frame, int64_t line, uint64_t start,
                                             uint64_t end, uint64_t lineStart,
                                             const std::vector<SyntaxToken>& tokens) {
    // Both versions are in the key, so after an edit or a render state change the lookup misses
    // instead of finding an old layout. The tokens are not in it: different tokens for the same
    // key do not recolour a stored chunk.
    const CacheKey key{line, start, end, frame.pieces().version, renderStateVersion};
    if (auto it = lineCache_.find(key); it != lineCache_.end()) {
        ++cacheHits;
        ++totalCacheHits;
        return it->second;
    }
    ++cacheMisses;
    ++totalCacheMisses;

    const auto bytes = frame.pieces().bytes({start, end});
    const DecodedText decoded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const QString text =
        QString::fromUtf8(decoded.text().data(), static_cast<qsizetype>(decoded.text().size()));
    std::vector<ChunkLine::ColourRun> runs;
    const auto chunkLength = static_cast<int64_t>(bytes.size());
    // Tokens count bytes from the line's start, a chunk from its own. With a shift of 1000, a
    // token at 990 of 20 bytes becomes -10 to 10 and is clipped to 0 to 10, so a token that
    // crosses a chunk edge is coloured in both chunks.
    const int64_t shift = static_cast<int64_t>(start - lineStart);
    const auto& textBytes = decoded.text();
    // UTF-8 continuation bytes look like 10xxxxxx, so an offset on one lies inside a character.
    // The end of the text counts as a boundary and is tested first, which keeps the index in
    // range.
    auto onBoundary = [&](uint64_t t) {
        return t <= textBytes.size() &&
               (t == textBytes.size() || (static_cast<uint8_t>(textBytes[t]) & 0xC0) != 0x80);
    };
    for (const auto& token : tokens) {
        int64_t from = token.byteOffset - shift;
        int64_t to = from + token.byteLength;
        if (to <= 0 || from >= chunkLength) continue;
        from = std::max<int64_t>(from, 0);
        to = std::min(to, chunkLength);
        // Token offsets count bytes; the text has U+FFFD (3 bytes) for each
        // invalid byte, so convert before colouring.
        const uint64_t t1 = decoded.textOffset(static_cast<uint64_t>(from));
        const uint64_t t2 = decoded.textOffset(static_cast<uint64_t>(to));
        // A token with an end inside a character gets no run at all, and neither does one that
        // comes out empty.
        if (!onBoundary(t1) || !onBoundary(t2) || t2 <= t1) continue;
        ChunkLine::ColourRun run;
        // Runs count UTF-16 units, not bytes. After a two-byte "é", a token at bytes 2 to 5 starts
        // at unit 1 and is 3 long.
        run.start = static_cast<int>(decoded.utf16Before(t1));
        run.length = static_cast<int>(decoded.utf16Before(t2)) - run.start;
        run.colour = tokenColor(token.kind);
        runs.push_back(run);
    }
    ChunkLine chunk(text, std::move(runs), font, rawFont_,
                    digitWidth * static_cast<double>(tabWidthColumns));
    // A chunk stands where its first byte would in a column grid: its right
    // edge is how wide its line is drawn as far as it reaches (a tab or a
    // wide glyph reaches past the grid).
    const double rightEdge = digitWidth * static_cast<double>(start - lineStart) + chunk.width();
    if (maxObservedLineWidth < rightEdge) maxObservedLineWidth = rightEdge;
    storeChunkLine(key, std::move(chunk));
    // The chunk was moved into the store, so it is looked up again. This relies on storeChunkLine
    // keeping the entry just added, whatever else it drops.
    return lineCache_.find(key)->second;
}

// Keeps one layout for each glyph string. Font and colour are baked into the layouts, so all are
// dropped when renderStateVersion moves; a returned reference must not be held across such a
// change.
const QTextLayout& ViewportRenderer::invisibleMarkLine(const QString& glyph) {
    if (invisibleMarkCacheVersion_ != renderStateVersion) {
        invisibleMarkCache_.clear();
        invisibleMarkCacheVersion_ = renderStateVersion;
    }
    auto& entry = invisibleMarkCache_[glyph];
    if (!entry) {
        QTextLayout::FormatRange range;
        range.start = 0;
        range.length = static_cast<int>(glyph.size());
        range.format.setForeground(toQColor(theme.mutedText.withAlpha(0.5)));
        entry = makeLayout(glyph, {range}, font);
    }
    return *entry;
}

// The common path of drawing and laying out ahead: picks the chunks that the frame's visible
// columns call for, gets each through chunkLine and hands it to `visit`. With a null visitor it
// only fills the cache.
void ViewportRenderer::layOutLineChunks(Frame& frame, int64_t line, const LineSpan& span,
                                        const ChunkVisitor& visit) {
    const uint64_t lineStart = span.start;
    const uint64_t d = std::min(span.contentLength(), kDisplayedLineLimit);
    // A line found from the end has only an estimated number: its tokens are
    // not cached under it.
    std::vector<SyntaxToken> unnumbered;
    if (line >= frame.lineCount)
        unnumbered = syntax->unnumberedLineTokens(lineStart, span.contentEnd, frame.pieces());
    const auto& tokens =
        line >= frame.lineCount
            ? unnumbered
            : syntax->syntaxTokens(line, lineStart, span.contentEnd, frame.pieces());
    // The displayed end never cuts a character in two.
    const uint64_t displayEnd =
        characterBoundaryAtOrAfter(lineStart + d, span.contentEnd, frame.pieces());
    const auto chunks = RowGeometry::chunksToDraw(displayEnd - lineStart, frame.visible.minX(),
                                                  frame.visible.maxX(), frame.textX, digitWidth);
    if (chunks.empty) return;
    for (uint64_t k = chunks.first; k <= chunks.last; ++k) {
        const auto range = chunkRange(lineStart, displayEnd, k, frame.pieces());
        if (range.end <= range.start) continue;
        const ChunkLine& chunk = chunkLine(frame, line, range.start, range.end, lineStart, tokens);
        // The last argument is true only for a chunk that reaches the displayed end. When that
        // chunk is not among those picked, no call has it set, and the caller must manage without
        // a measured end.
        if (visit) visit(range, chunk, range.end == displayEnd);
    }
}

// Fills the chunk cache for the rows in `rect`, so that a later draw of the same chunks finds them
// laid out.
void ViewportRenderer::layOutRowsAhead(const DocRect& rect) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) return;
    // Nothing is drawn: the frame's painter has no device.
    QPainter idle;
    // `rect` stands in for the visible area too, so the columns are chosen for it and not for what
    // is on screen.
    Frame frame{idle, snapshots_(), rect, rect};
    frame.lineCount = frame.lines().lineCount();
    if (frame.lineCount < 1) return;
    frame.gutterWidth = gutterWidth(frame.lines());
    // Must be set before the rows are laid out: the choice of chunks depends on where the text
    // starts.
    frame.textX = frame.gutterWidth + RowGeometry::kTextInset;
    const RowRange rows = visibleRowRange(rect);
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const auto line = lineForRow(r);
        // Rows without a line are passed over, and so are numbers at or past the line count, whose
        // tokens would have to be fetched anew at each call.
        if (!line || *line >= frame.lineCount || *line < 0) continue;
        const auto span = lineSpan(*line, frame.lines(), frame.pieces());
        if (!span || span->contentLength() == 0) continue;
        layOutLineChunks(frame, *line, *span, nullptr);
    }
}

void ViewportRenderer::drawLineText(Frame& frame, int64_t line, double y) {
    const auto span = frameLineSpan(frame, line);
    if (!span) return;
    const uint64_t lineStart = span->start;
    const uint64_t c = span->contentLength();
    const uint64_t d = std::min(c, kDisplayedLineLimit);
    const bool truncated = c > kDisplayedLineLimit;
    const double suffixWidth =
        truncated ? QFontMetricsF(font).horizontalAdvance(QString::fromUtf8(kTruncationSuffix))
                  : 0.0;
    // Counts one digit width per displayed byte: 200 bytes at 8 pixels give 1600, plus the suffix
    // if the line is cut. It is recorded before the early returns, so lines that draw nothing
    // still count; chunkLine may raise it further from measured widths.
    const double widest = digitWidth * static_cast<double>(d) + suffixWidth;
    if (maxObservedLineWidth < widest) maxObservedLineWidth = widest;
    if (c == 0) return;
    // Everything drawn here starts at the text's left edge (a glyph's ink
    // a few pixels before it at most): for an area left of that (the
    // gutter's strip, drawn when the numbers move) nothing is laid out.
    if (frame.textX - std::min(digitWidth, RowGeometry::kTextInset - 1) >= frame.dirty.maxX())
        return;

    const double w = digitWidth;
    // One chunk's width on the grid, used as slack around the visible area when deciding whether
    // the mark at the line's end is worth drawing.
    const double reach = static_cast<double>(kChunkBytes) * w;
    std::optional<double> textEndX;
    frame.painter.setPen(toQColor(theme.text));
    layOutLineChunks(
        frame, line, *span, [&](const ChunkRange& range, const ChunkLine& chunk, bool last) {
            // A chunk stands where its first byte would in a column grid.
            const double x = frame.textX + w * static_cast<double>(range.start - lineStart);
            // Must come before the return below: a last chunk that is laid out but out of view
            // still gives the measured end.
            if (last) textEndX = x + chunk.width();
            // The chunks beyond the edges are built for the next scroll step;
            // drawing them would only spend time on clipped glyphs.
            if (x > frame.visible.maxX() || x + chunk.width() < frame.visible.minX()) return;
            chunk.draw(frame.painter, frame.point(x, y), ascent);
            if (showInvisibles) drawInvisibles(frame, chunk, x, y);
        });
    // Without a measured end, the grid gives an estimate: text at 60, 1000 bytes and 8 pixels per
    // digit put it at 8060.
    const double endX = textEndX.value_or(frame.textX + w * static_cast<double>(d));
    // A truncated line shows the suffix and never the line end mark, since its terminator lies
    // beyond what is displayed.
    if (truncated) {
        if (endX >= frame.visible.minX() - reach - suffixWidth &&
            endX <= frame.visible.maxX() + reach) {
            drawTruncationSuffix(frame, endX, y);
        }
    } else if (span->hasTerminator() && showInvisibles) {
        if (endX >= frame.visible.minX() - reach && endX <= frame.visible.maxX() + reach) {
            invisibleMarkLine(QString(QChar(0x00AC))).draw(&frame.painter, frame.point(endX, y));
        }
    }
}

void ViewportRenderer::drawTruncationSuffix(Frame& frame, double x, double y) {
    frame.painter.save();
    frame.painter.setFont(font);
    frame.painter.setPen(toQColor(theme.mutedText));
    // drawText takes a baseline while `y` is the row's top, hence the ascent.
    frame.painter.drawText(frame.point(x, y + ascent), QString::fromUtf8(kTruncationSuffix));
    frame.painter.restore();
}

void ViewportRenderer::drawInvisibles(Frame& frame, const ChunkLine& chunk, double x, double y) {
    drawInvisibleMarks(frame, chunk.text(), 0, chunk.text().size(), x, y,
                       [&chunk](qsizetype i) { return chunk.xAt(static_cast<int>(i)); });
}

// Positions come from `xAt`, so the marks follow whatever layout the caller drew. `from`, `end`
// and the offsets passed to `xAt` count UTF-16 units in `text`, and the x values are relative to
// `x`.
void ViewportRenderer::drawInvisibleMarks(Frame& frame, const QString& text, qsizetype from,
                                          qsizetype end, double x, double y,
                                          const std::function<double(qsizetype)>& xAt) {
    const QColor warning = toQColor(systemColor(SystemColor::orange, theme.dark()).withAlpha(0.22));
    qsizetype i = from;
    while (i < end) {
        const qsizetype start = i;
        char32_t c = text.at(i).unicode();
        // A surrogate pair is looked up as one character: U+1F600 is stored as D83D DE00 and moves
        // `i` by 2. A lone surrogate is looked up by itself. `i` moves on before the `continue`
        // below, so the loop always advances.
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
            // A character without width still gets a bar: with both edges at 40 it is 2 pixels
            // wide. It is filled before the glyph, which would otherwise be painted over.
            frame.painter.fillRect(frame.rect(x + x1, y, std::max(x2 - x1, 2.0), lineHeight),
                                   warning);
        }
        if (mark.glyph) {
            invisibleMarkLine(QString::fromUtf16(mark.glyph))
                .draw(&frame.painter, frame.point(x + x1, y));
        }
    }
}

}  // namespace tavrin::render
