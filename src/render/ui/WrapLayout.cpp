#include "render/ui/WrapLayout.h"

#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace tavrin::render {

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
    const double W = metrics.wrapWidth;
    const double tabWidth = metrics.digitWidth * static_cast<double>(metrics.tabWidthColumns);
    const double leading =
        leadingWhitespaceWidth(bytes, metrics.digitWidth, metrics.tabWidthColumns);
    hangingIndent_ = std::min(std::max(leading + tabWidth, 0.0), kMaxIndentShare * W);

    layout_.setText(text_);
    layout_.setFont(metrics.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(tabWidth);
    layout_.setTextOption(option);
    if (!formats.isEmpty()) layout_.setFormats(formats);
    layout_.setCacheEnabled(true);

    const int length = static_cast<int>(text_.size());
    layout_.beginLayout();
    uint64_t previousByteEnd = 0;
    int position = 0;
    while (position < length) {
        QTextLine row = layout_.createLine();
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
    layout_.endLayout();
    if (rows_.empty()) rows_.push_back(Row{});
    // The last row ends at the end of the text whatever the decode did.
    rows_.back().byteEnd = std::max(rows_.back().byteEnd, decoded_.byteLength());
}

QTextLine WrapLayout::textLine(size_t row) const {
    if (row >= static_cast<size_t>(layout_.lineCount())) return {};
    return layout_.lineAt(static_cast<int>(row));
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
    const QTextLine textLine = this->textLine(k);
    if (!textLine.isValid()) return row.byteEnd;
    const double x = std::max(atX - row.xIndent, 0.0);
    // Past the row's text: the end of its range (Qt would stop one character
    // short on a row that ends in a break inside a word).
    int index = x >= textLine.naturalTextWidth()
                    ? row.utf16End
                    : textLine.xToCursor(x, QTextLine::CursorBetweenCharacters);
    index = std::clamp(index, row.utf16Start, row.utf16End);
    const int length16 = static_cast<int>(text_.size());
    if (index < 1) {
        index = 0;
    } else if (index >= length16) {
        index = length16;
    } else {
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
    const Row& row = rows_[k];
    const QTextLine textLine = this->textLine(k);
    if (!textLine.isValid()) return row.xIndent;
    const auto u =
        std::clamp(static_cast<int>(utf16Offset(forByteOffset)), row.utf16Start, row.utf16End);
    return row.xIndent + textLine.cursorToX(u);
}

void WrapLayout::drawRow(QPainter& painter, size_t row, double x, double y) const {
    if (row >= rows_.size()) return;
    const QTextLine textLine = this->textLine(row);
    if (!textLine.isValid()) return;
    textLine.draw(&painter, QPointF(x + rows_[row].xIndent, y));
}

}  // namespace tavrin::render
