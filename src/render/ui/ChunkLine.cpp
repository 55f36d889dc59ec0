/*
 * Prepares a piece of text once, by one of two routes chosen in the constructor, so that it can be
 * measured and drawn repeatedly. When layOutPlain succeeds, the glyph runs and the offset table
 * are filled and layout_ stays null; otherwise a QTextLayout holds the result. xAt and draw test
 * layout_ to know which of the two to use.
 */
#include "render/ui/ChunkLine.h"

#include <QPainter>
#include <QTextLine>

#include <cmath>

namespace tavrin::render {

bool ChunkLine::isPlainAscii(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u != u'\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

std::optional<ChunkLine::PlainLayout> ChunkLine::layOutPlain(const QString& text,
                                                             const QRawFont& rawFont,
                                                             double tabDistance) {
    if (!rawFont.isValid() || !isPlainAscii(text)) return std::nullopt;
    PlainLayout plain;
    plain.glyphs = rawFont.glyphIndexesForString(text);
    const QList<QPointF> advances = rawFont.advancesForGlyphIndexes(plain.glyphs);
    // One glyph per UTF-16 unit is what lets a text offset index the glyphs and advances directly;
    // any mismatch sends the text to QTextLayout instead.
    if (plain.glyphs.size() != text.size() || advances.size() != text.size()) return std::nullopt;
    plain.offsetsX.resize(static_cast<size_t>(text.size()) + 1);
    double x = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        plain.offsetsX[static_cast<size_t>(i)] = x;
        if (text.at(i) == u'\t' && tabDistance > 0) {
            // With stops every 32 units, x = 40 moves to (floor(1.25) + 1) * 32 = 64, and x = 32
            // also moves to 64, as a tab on a stop goes to the next one. The 1e-9 treats an x that
            // rounding left just below a stop as being on it; without it such a tab would have
            // almost no width.
            x = (std::floor(x / tabDistance + 1e-9) + 1) * tabDistance;
        } else {
            x += advances[i].x();
        }
    }
    // The extra entry is the x after the last character, which serves as the width and as the
    // position of the end offset.
    plain.offsetsX.back() = x;
    return plain;
}

ChunkLine::ChunkLine(QString text, std::vector<ColourRun> runs, const QFont& font,
                     const QRawFont& rawFont, double tabDistance)
    : text_(std::move(text)) {
    if (auto plain = layOutPlain(text_, rawFont, tabDistance)) {
        offsetsX_ = std::move(plain->offsetsX);
        const QList<quint32>& indexes = plain->glyphs;
        width_ = offsetsX_.back();
        // One glyph run per colour stretch; tabs and spaces have no ink.
        auto addRun = [&](int from, int to, const QColor& colour) {
            QList<quint32> glyphs;
            QList<QPointF> positions;
            glyphs.reserve(to - from);
            positions.reserve(to - from);
            for (int i = from; i < to; ++i) {
                if (text_.at(i) == u'\t' || text_.at(i) == u' ') continue;
                glyphs.push_back(indexes[i]);
                positions.push_back(QPointF(offsetsX_[static_cast<size_t>(i)], 0));
            }
            if (glyphs.isEmpty()) return;
            QGlyphRun run;
            run.setRawFont(rawFont);
            run.setGlyphIndexes(glyphs);
            run.setPositions(positions);
            glyphRuns_.push_back({run, colour});
        };
        // Stretches between the runs get an invalid colour, meaning the painter's pen. For 10
        // characters and one run at 3 of length 4, the calls cover 0..<3, 3..<7 and 7..<10. The
        // runs must lie inside the text, and overlapping ones would draw the shared glyphs twice.
        int cursor = 0;
        for (const auto& r : runs) {
            if (r.start > cursor) addRun(cursor, r.start, QColor());
            addRun(r.start, r.start + r.length, r.colour);
            cursor = r.start + r.length;
        }
        if (cursor < text_.size()) addRun(cursor, static_cast<int>(text_.size()), QColor());
        return;
    }
    layout_ = std::make_unique<QTextLayout>(text_, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(tabDistance);
    layout_->setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    for (const auto& r : runs) {
        QTextLayout::FormatRange range;
        range.start = r.start;
        range.length = r.length;
        range.format.setForeground(r.colour);
        formats.push_back(range);
    }
    if (!formats.isEmpty()) layout_->setFormats(formats);
    layout_->setCacheEnabled(true);
    layout_->beginLayout();
    QTextLine line = layout_->createLine();
    // The huge width only leaves room for the whole text; width_ comes from naturalTextWidth, not
    // from this value.
    if (line.isValid()) line.setLineWidth(1e9);
    layout_->endLayout();
    width_ = line.isValid() ? line.naturalTextWidth() : 0;
}

double ChunkLine::xAt(int offset) const {
    if (layout_) {
        const QTextLine line = layout_->lineAt(0);
        return line.isValid() ? line.cursorToX(offset) : 0;
    }
    if (offsetsX_.empty()) return 0;
    // Offsets outside the text clamp to its ends; text_.size() is itself a valid index, as the
    // table has one more entry than the text.
    const auto index =
        static_cast<size_t>(std::clamp<int>(offset, 0, static_cast<int>(text_.size())));
    return offsetsX_[index];
}

void ChunkLine::draw(QPainter& painter, const QPointF& topLeft, double ascent) const {
    if (layout_) {
        // The line's own ascent is the tallest of its fonts (a CJK or emoji
        // fallback is often taller): its baseline goes where every other
        // row's is, not lower.
        const QTextLine line = layout_->lineAt(0);
        const double shift = line.isValid() ? ascent - line.ascent() : 0;
        layout_->draw(&painter, QPointF(topLeft.x(), topLeft.y() + shift));
        return;
    }
    const QPointF baseline(topLeft.x(), topLeft.y() + ascent);
    // Kept because a coloured run replaces the pen, while later runs without a colour, and the
    // caller afterwards, need the original.
    const QPen pen = painter.pen();
    for (const auto& run : glyphRuns_) {
        if (run.colour.isValid()) {
            painter.setPen(run.colour);
        } else {
            painter.setPen(pen);
        }
        painter.drawGlyphRun(baseline, run.glyphs);
    }
    painter.setPen(pen);
}

}  // namespace tavrin::render
