#pragma once
// One line laid out in wrapped rows: its bytes decoded with every invalid
// byte as U+FFFD, one Qt text layout whose lines are the rows (the first at
// the wrap width W, the others at W − h, h being the hanging indent), each
// row's byte and UTF-16 ranges (contiguous, together covering the line), and
// hit testing and x positions per row. Built and used on the main thread;
// never changes after construction.

#include <QString>
#include <QTextLayout>
#include <QTextLine>
#include <QVector>

#include <cstdint>
#include <string_view>
#include <vector>

#include "render/LineText.h"

class QPainter;

namespace tavrin::render {

class WrapLayout {
public:
    // Continuation rows start one tab width right of the line's text, but
    // never more than this share of the wrap width.
    static constexpr double kMaxIndentShare = 0.4;

    struct Row {
        uint64_t byteStart = 0;  // relative to the line's start
        uint64_t byteEnd = 0;
        int utf16Start = 0;
        int utf16End = 0;
        double xIndent = 0;  // 0 for the first row, the hanging indent for the others
    };

    struct Metrics {
        QFont font;
        double digitWidth = 8;
        int64_t tabWidthColumns = 4;
        double wrapWidth = 640;
    };

    // Lays out `bytes` (the line's content, terminator excluded), coloured by
    // `formats` (UTF-16 ranges of the decoded text; may be empty).
    WrapLayout(int64_t line, uint64_t byteStart, uint64_t byteEnd, uint64_t snapshotVersion,
               uint64_t renderStateVersion, uint64_t wrapGeneration, std::string_view bytes,
               const Metrics& metrics, const QVector<QTextLayout::FormatRange>& formats);
    WrapLayout(const WrapLayout&) = delete;
    WrapLayout& operator=(const WrapLayout&) = delete;

    const int64_t line;
    const uint64_t byteStart;
    const uint64_t byteEnd;
    const uint64_t snapshotVersion;
    const uint64_t renderStateVersion;
    const uint64_t wrapGeneration;

    const DecodedText& decoded() const { return decoded_; }
    const QString& text() const { return text_; }
    const std::vector<size_t>& invalidByteOffsets() const { return decoded_.invalidByteOffsets(); }
    const std::vector<Row>& rows() const { return rows_; }
    double wrapWidth() const { return wrapWidth_; }
    double hangingIndent() const { return hangingIndent_; }
    uint64_t length() const { return byteEnd - byteStart; }
    // The Qt line of a row (invalid for the single row of an empty line).
    QTextLine textLine(size_t row) const;

    // Byte offset (in the line) of x in a row, x measured from the text
    // area's left edge: left of a continuation row's indent gives the row's
    // first byte, past its end the end of its byte range.
    uint64_t byteOffset(size_t inRow, double atX) const;
    // The row holding a byte offset (the last row for the line's end).
    size_t rowIndex(uint64_t forByteOffset) const;
    // x of a byte offset in a row (clamped to the row), indent included.
    double xPosition(uint64_t forByteOffset, size_t inRow) const;

    uint64_t utf16Offset(uint64_t byteOffset) const { return decoded_.utf16Offset(byteOffset); }
    uint64_t byteOffsetForUtf16(uint64_t utf16) const { return decoded_.byteOffsetForUtf16(utf16); }
    uint64_t textOffset(uint64_t byteOffset) const { return decoded_.textOffset(byteOffset); }
    uint64_t byteOffsetForText(uint64_t textOffset) const {
        return decoded_.byteOffset(textOffset);
    }

    // Draws a row with the text area's left edge at x and the row's top at y.
    void drawRow(QPainter& painter, size_t row, double x, double y) const;

    // Width of the leading blanks of a line: a whole tab width per tab, one
    // digit per space.
    static double leadingWhitespaceWidth(std::string_view bytes, double digitWidth,
                                         int64_t tabWidthColumns);

private:
    DecodedText decoded_;
    QString text_;
    QTextLayout layout_;
    std::vector<Row> rows_;
    double wrapWidth_ = 0;
    double hangingIndent_ = 0;
};

}  // namespace tavrin::render
