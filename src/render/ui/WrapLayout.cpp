#include "render/ui/WrapLayout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

#include "render/ui/ChunkLine.h"

namespace tavrin::render {

namespace {

// Widths compare with this much slack: glyph advances and the wrap width
// come from different metric calls of the same font.
constexpr double kWidthSlack = 0.01;

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

}  // namespace

double WrapLayout::leadingWhitespaceWidth(std::string_view bytes, double digitWidth,
                                          int64_t tabWidthColumns) {
    double width = 0;
    for (char c : bytes) {
        if (c == '\t') {
            width += digitWidth * static_cast<double>(tabWidthColumns);
        } else if (c == ' ') {
            width += digitWidth;
        } else {
            break;
        }
    }
    return width;
}

WrapLayout::WrapLayout(int64_t line, uint64_t byteStart, uint64_t byteEnd, uint64_t snapshotVersion,
                       uint64_t renderStateVersion, uint64_t wrapGeneration, std::string_view bytes,
                       const Metrics& metrics, const QVector<QTextLayout::FormatRange>& formats)
    : line(line),
      byteStart(byteStart),
      byteEnd(byteEnd),
      snapshotVersion(snapshotVersion),
      renderStateVersion(renderStateVersion),
      wrapGeneration(wrapGeneration),
      decoded_(bytes),
      wrapWidth_(metrics.wrapWidth) {
    text_ =
        QString::fromUtf8(decoded_.text().data(), static_cast<qsizetype>(decoded_.text().size()));
    const double tabWidth = metrics.digitWidth * static_cast<double>(metrics.tabWidthColumns);
    const double leading =
        leadingWhitespaceWidth(bytes, metrics.digitWidth, metrics.tabWidthColumns);
    hangingIndent_ = std::min(std::max(leading + tabWidth, 0.0), kMaxIndentShare * wrapWidth_);
    if (!layOutPlain(metrics, formats)) layOutWithQt(metrics, formats);
    if (rows_.empty()) rows_.push_back(Row{});
    // The last row ends at the end of the text whatever the decode did.
    rows_.back().byteEnd = std::max(rows_.back().byteEnd, decoded_.byteLength());
}

void WrapLayout::layOutWithQt(const Metrics& metrics,
                              const QVector<QTextLayout::FormatRange>& formats) {
    const double W = metrics.wrapWidth;
    ascent_ = metrics.ascent > 0 ? metrics.ascent : QFontMetricsF(metrics.font).ascent();
    layout_ = std::make_unique<QTextLayout>(text_, metrics.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(metrics.digitWidth * static_cast<double>(metrics.tabWidthColumns));
    layout_->setTextOption(option);
    if (!formats.isEmpty()) layout_->setFormats(formats);
    layout_->setCacheEnabled(true);

    const int length = static_cast<int>(text_.size());
    layout_->beginLayout();
    uint64_t previousByteEnd = 0;
    int position = 0;
    while (position < length) {
        QTextLine row = layout_->createLine();
        if (!row.isValid()) break;
        const bool first = rows_.empty();
        row.setLineWidth(std::max(first ? W : W - hangingIndent_, 1.0));
        int n = row.textLength();
        if (n < 1) {
            // Nothing fits, not even one character: the rest goes on this row.
            row.setLineWidth(1e9);
            n = length - position;
        }
        // Rows are drawn and hit-tested one at a time at positions of our
        // own, so each sits at the layout's origin.
        row.setPosition(QPointF(0, 0));
        Row r;
        r.utf16Start = position;
        r.utf16End = position + n;
        r.byteStart = previousByteEnd;
        r.byteEnd = byteOffsetForUtf16(static_cast<uint64_t>(r.utf16End));
        r.xIndent = first ? 0.0 : hangingIndent_;
        previousByteEnd = r.byteEnd;
        rows_.push_back(r);
        position += n;
    }
    layout_->endLayout();
}

double WrapLayout::plainNextX(int i, double x) const {
    if (text_.at(i) == u'\t' && tabDistance_ > 0) {
        return (std::floor(x / tabDistance_ + 1e-9) + 1) * tabDistance_;
    }
    return x + advances_[i].x();
}

bool WrapLayout::layOutPlain(const Metrics& metrics,
                             const QVector<QTextLayout::FormatRange>& formats) {
    const QRawFont& raw = metrics.rawFont;
    if (!raw.isValid() || !ChunkLine::isPlainAscii(text_)) return false;
    QList<quint32> glyphs = raw.glyphIndexesForString(text_);
    QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
    const auto n = static_cast<int>(text_.size());
    if (glyphs.size() != n || advances.size() != n) return false;
    plain_ = true;
    rawFont_ = raw;
    glyphs_ = std::move(glyphs);
    advances_ = std::move(advances);
    formats_ = formats;
    ascent_ = metrics.ascent > 0 ? metrics.ascent : raw.ascent();
    tabDistance_ = metrics.digitWidth * static_cast<double>(metrics.tabWidthColumns);

    // Where a row may end (before offset i): where Unicode line breaking
    // allows a break, after any run of blanks and before a tab (as Qt's
    // layout does).
    std::vector<bool> breakBefore(static_cast<size_t>(n) + 1, false);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text_);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
        breakBefore[static_cast<size_t>(at)] = true;
    }
    for (int i = 1; i < n; ++i) {
        const char16_t c = text_.at(i).unicode();
        if ((isBlank(text_.at(i - 1).unicode()) && !isBlank(c)) || c == u'\t') {
            breakBefore[static_cast<size_t>(i)] = true;
        }
    }

    // Rows: greedy, breaking at the last opportunity that fits; blanks at a
    // row's end hang past the width; a row without an opportunity breaks
    // before the first character that does not fit (never an empty row).
    int position = 0;
    while (position < n) {
        const bool first = rows_.empty();
        const double width = std::max(first ? wrapWidth_ : wrapWidth_ - hangingIndent_, 1.0);
        double x = 0;
        int lastBreak = -1;
        int i = position;
        bool full = false;
        bool overflowed = false;  // blanks ran past the width
        bool hasText = false;     // something other than spaces so far
        for (; i < n; ++i) {
            const char16_t c = text_.at(i).unicode();
            const double next = plainNextX(i, x);
            // A character past the width, or a tab after blanks that ran
            // past it, goes to the next row.
            if (i > position && !isBlank(c) && next > width + kWidthSlack) break;
            if (i > position && c == u'\t' && overflowed) break;
            // Blanks hang at the end of a row, held at its width.
            if (isBlank(c) && next > width + kWidthSlack) overflowed = true;
            x = isBlank(c) ? std::min(next, std::max(width, x)) : next;
            // A row of spaces alone is no place to break.
            if (c != u' ') hasText = true;
            if (hasText && i + 1 < n && breakBefore[static_cast<size_t>(i) + 1]) lastBreak = i + 1;
            // A tab cut short by the width ends the row right after it.
            if (c == u'\t' && next > width + kWidthSlack) {
                ++i;
                full = true;
                break;
            }
        }
        int end = n;
        if (full) {
            end = i;
        } else if (i < n) {
            end = lastBreak > position ? lastBreak : i;
        }
        Row r;
        r.utf16Start = position;
        r.utf16End = end;
        r.byteStart = rows_.empty() ? 0 : rows_.back().byteEnd;
        r.byteEnd = byteOffsetForUtf16(static_cast<uint64_t>(end));
        r.xIndent = first ? 0.0 : hangingIndent_;
        rows_.push_back(r);
        position = end;
    }

    if (rows_.empty()) rows_.push_back(Row{});  // an empty line: one empty row
    plainRows_.resize(rows_.size());
    return true;
}

const WrapLayout::PlainRow& WrapLayout::measuredRow(size_t k) const {
    PlainRow& cache = plainRows_[k];
    if (cache.measured) return cache;
    // Positions within the row (tabs count from the row's start).
    const Row& row = rows_[k];
    auto& offsets = cache.offsets;
    offsets.resize(static_cast<size_t>(row.utf16End - row.utf16Start) + 1);
    const double width = std::max(k == 0 ? wrapWidth_ : wrapWidth_ - hangingIndent_, 1.0);
    double x = 0;
    double natural = 0;
    for (int i = row.utf16Start; i < row.utf16End; ++i) {
        offsets[static_cast<size_t>(i - row.utf16Start)] = x;
        const double next = plainNextX(i, x);
        const char16_t c = text_.at(i).unicode();
        x = isBlank(c) ? std::min(next, std::max(width, x)) : next;
        // The text's width leaves trailing spaces out (tabs count).
        if (c != u' ') natural = x;
    }
    offsets.back() = x;
    cache.natural = natural;
    cache.measured = true;
    return cache;
}

void WrapLayout::buildGlyphRuns(size_t k) const {
    PlainRow& cache = plainRows_[k];
    if (cache.drawable) return;
    const auto& offsets = measuredRow(k).offsets;
    const Row& row = rows_[k];
    const int length = row.utf16End - row.utf16Start;
    // The row's colours, later ranges over earlier ones.
    std::vector<QColor> colours(static_cast<size_t>(length));
    for (const auto& range : formats_) {
        const int from = std::max(range.start, row.utf16Start);
        const int to = std::min(range.start + range.length, row.utf16End);
        if (from >= to) continue;
        const QColor colour = range.format.foreground().color();
        for (int i = from; i < to; ++i) colours[static_cast<size_t>(i - row.utf16Start)] = colour;
    }
    int runStart = 0;
    while (runStart < length) {
        int runEnd = runStart + 1;
        while (runEnd < length &&
               colours[static_cast<size_t>(runEnd)] == colours[static_cast<size_t>(runStart)]) {
            ++runEnd;
        }
        QList<quint32> runGlyphs;
        QList<QPointF> positions;
        for (int i = runStart; i < runEnd; ++i) {
            if (isBlank(text_.at(row.utf16Start + i).unicode())) continue;
            runGlyphs.push_back(glyphs_[row.utf16Start + i]);
            positions.push_back(QPointF(offsets[static_cast<size_t>(i)], 0));
        }
        if (!runGlyphs.isEmpty()) {
            QGlyphRun run;
            run.setRawFont(rawFont_);
            run.setGlyphIndexes(runGlyphs);
            run.setPositions(positions);
            cache.glyphs.push_back({run, colours[static_cast<size_t>(runStart)]});
        }
        runStart = runEnd;
    }
    cache.drawable = true;
}

QTextLine WrapLayout::textLine(size_t row) const {
    if (!layout_ || row >= static_cast<size_t>(layout_->lineCount())) return {};
    return layout_->lineAt(static_cast<int>(row));
}

double WrapLayout::xInRow(size_t row, int utf16Offset) const {
    if (row >= rows_.size()) return 0;
    const Row& r = rows_[row];
    const int u = std::clamp(utf16Offset, r.utf16Start, r.utf16End);
    if (plain_) return measuredRow(row).offsets[static_cast<size_t>(u - r.utf16Start)];
    const QTextLine line = textLine(row);
    return line.isValid() ? line.cursorToX(u) : 0;
}

double WrapLayout::naturalRowWidth(size_t row) const {
    if (row >= rows_.size()) return 0;
    if (plain_) return measuredRow(row).natural;
    const QTextLine line = textLine(row);
    return line.isValid() ? line.naturalTextWidth() : 0;
}

size_t WrapLayout::rowIndex(uint64_t forByteOffset) const {
    const uint64_t b = std::min(forByteOffset, length());
    if (rows_.size() <= 1) return 0;
    for (size_t k = 0; k < rows_.size(); ++k) {
        if (rows_[k].byteEnd > b) return k;
    }
    return rows_.size() - 1;
}

uint64_t WrapLayout::byteOffset(size_t inRow, double atX) const {
    if (rows_.empty()) return 0;
    const size_t k = std::min(inRow, rows_.size() - 1);
    const Row& row = rows_[k];
    if (!plain_ && !textLine(k).isValid()) return row.byteEnd;
    const double x = std::max(atX - row.xIndent, 0.0);
    const PlainRow* measured = plain_ ? &measuredRow(k) : nullptr;
    int index;
    if (plain_ ? x >= measured->offsets.back() : x >= xInRow(k, row.utf16End)) {
        // Past the row's end: the end of its range (Qt would stop one
        // character short on a row that ends in a break inside a word).
        index = row.utf16End;
    } else if (plain_ && x >= measured->natural && k + 1 < rows_.size()) {
        // Among the trailing spaces of a row that wraps: after its last
        // character, as a text layout answers.
        index = row.utf16End;
        while (index > row.utf16Start && text_.at(index - 1) == u' ') --index;
    } else if (plain_) {
        // The offset whose position is nearest, as between characters.
        const auto& offsets = measured->offsets;
        const auto after = std::upper_bound(offsets.begin(), offsets.end(), x);
        auto i = static_cast<int>(after - offsets.begin());
        if (after != offsets.end() && i > 0 && x - offsets[size_t(i) - 1] < *after - x) --i;
        if (after == offsets.end()) i = static_cast<int>(offsets.size()) - 1;
        index = row.utf16Start + i;
    } else {
        index = textLine(k).xToCursor(x, QTextLine::CursorBetweenCharacters);
    }
    index = std::clamp(index, row.utf16Start, row.utf16End);
    const int length16 = static_cast<int>(text_.size());
    if (index < 1) {
        index = 0;
    } else if (index >= length16) {
        index = length16;
    } else if (!plain_) {
        // The start of the composed character sequence holding it.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_);
        finder.setPosition(index);
        if (!finder.isAtBoundary()) {
            const qsizetype previous = finder.toPreviousBoundary();
            if (previous >= 0) index = static_cast<int>(previous);
        }
    }
    return byteOffsetForUtf16(static_cast<uint64_t>(index));
}

double WrapLayout::xPosition(uint64_t forByteOffset, size_t inRow) const {
    if (rows_.empty()) return 0;
    const size_t k = std::min(inRow, rows_.size() - 1);
    return rows_[k].xIndent + xInRow(k, static_cast<int>(utf16Offset(forByteOffset)));
}

void WrapLayout::drawRow(QPainter& painter, size_t row, double x, double y) const {
    if (row >= rows_.size()) return;
    const double left = x + rows_[row].xIndent;
    if (plain_) {
        const QPointF baseline(left, y + ascent_);
        const QPen pen = painter.pen();
        buildGlyphRuns(row);
        for (const auto& run : plainRows_[row].glyphs) {
            painter.setPen(run.colour.isValid() ? QPen(run.colour) : pen);
            painter.drawGlyphRun(baseline, run.glyphs);
        }
        painter.setPen(pen);
        return;
    }
    const QTextLine textLine = this->textLine(row);
    if (!textLine.isValid()) return;
    // On the baseline of the editor's font, whatever fallback fonts the
    // row's text took (their ascent can be taller).
    textLine.draw(&painter, QPointF(left, y + ascent_ - textLine.ascent()));
}

}  // namespace tavrin::render
