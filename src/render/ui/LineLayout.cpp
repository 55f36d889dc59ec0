/*
 * Maps between bytes, UTF-16 offsets and x positions for one line, in one of two modes fixed at
 * construction. Plain text keeps only a table of x offsets; other text keeps a Qt text layout. A
 * null layout_ marks the first mode, and both conversions branch on it. Either way the UTF-16
 * offset is the middle step between a byte and an x.
 */
#include "render/ui/LineLayout.h"

#include <algorithm>

#include "render/ui/ChunkLine.h"

#include <QTextBoundaryFinder>
#include <QTextLine>

namespace tavrin::render {

LineLayout::LineLayout(int64_t line, uint64_t byteStart, uint64_t byteEnd, uint64_t snapshotVersion,
                       uint64_t renderStateVersion, std::string_view bytes, const QFont& font,
                       const QRawFont& rawFont, double tabDistance)
    : line(line),
      byteStart(byteStart),
      byteEnd(byteEnd),
      snapshotVersion(snapshotVersion),
      renderStateVersion(renderStateVersion),
      decoded_(bytes) {
    text_ =
        QString::fromUtf8(decoded_.text().data(), static_cast<qsizetype>(decoded_.text().size()));
    // An empty result means the text cannot be placed by simple advances. On success the last
    // offset is the line's width and layout_ stays null.
    if (auto plain = ChunkLine::layOutPlain(text_, rawFont, tabDistance)) {
        offsetsX_ = std::move(plain->offsetsX);
        width_ = offsetsX_.back();
        return;
    }
    layout_ = std::make_unique<QTextLayout>(text_, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(tabDistance);
    layout_->setTextOption(option);
    layout_->setCacheEnabled(true);
    layout_->beginLayout();
    QTextLine textLine = layout_->createLine();
    // A width this large, with wrapping off, keeps the whole text on the one line that the
    // conversions read.
    if (textLine.isValid()) textLine.setLineWidth(1e9);
    layout_->endLayout();
    width_ = textLine.isValid() ? textLine.naturalTextWidth() : 0;
}

double LineLayout::xForByte(uint64_t byteOffset) const {
    if (!layout_) {
        // An offset past the end gives the x of the text's end.
        const auto index = std::min<size_t>(utf16Offset(byteOffset), offsetsX_.size() - 1);
        return offsetsX_[index];
    }
    const QTextLine textLine = layout_->lineAt(0);
    if (!textLine.isValid()) return 0;
    return textLine.cursorToX(static_cast<int>(utf16Offset(byteOffset)));
}

uint64_t LineLayout::byteOffset(double x) const {
    if (!layout_) {
        // The offset whose position is nearest, as between characters.
        const double target = std::max(x, 0.0);
        // Finds the first offset right of the target. With offsets 0, 8, 16, an x of 11 lies
        // between 8 and 16 and goes to 8, while 13 goes to 16; the exact middle, 12, goes left.
        const auto after = std::upper_bound(offsetsX_.begin(), offsetsX_.end(), target);
        if (after == offsetsX_.end()) return length();
        const auto index = static_cast<uint64_t>(after - offsetsX_.begin());
        if (index == 0) return 0;
        const double left = offsetsX_[index - 1];
        const double right = *after;
        return byteOffsetForUtf16(target - left > (right - left) / 2 ? index : index - 1);
    }
    const QTextLine textLine = layout_->lineAt(0);
    if (!textLine.isValid()) return length();
    int index = textLine.xToCursor(std::max(x, 0.0), QTextLine::CursorBetweenCharacters);
    const int length16 = static_cast<int>(text_.size());
    if (index < 1) {
        index = 0;
    } else if (index >= length16) {
        index = length16;
    } else {
        // Move to the start of the composed character sequence holding it.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_);
        // For a letter followed by a combining accent, an index between the two moves back before
        // the letter, so a position never splits what is seen as one character.
        finder.setPosition(index);
        if (!finder.isAtBoundary()) {
            const qsizetype previous = finder.toPreviousBoundary();
            if (previous >= 0) index = static_cast<int>(previous);
        }
    }
    return byteOffsetForUtf16(static_cast<uint64_t>(index));
}

}  // namespace tavrin::render
