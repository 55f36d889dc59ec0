#pragma once
// One line laid out in wrapped rows: its bytes decoded with every invalid
// byte as U+FFFD, the rows (the first at the wrap width W, the others at
// W − h, h being the hanging indent), each row's byte and UTF-16 ranges
// (contiguous, together covering the line), and hit testing and x positions
// per row. Rows break where Unicode line breaking allows, else anywhere.
// Plain ASCII text in the monospaced editor font is placed at its glyph
// advances and broken at the same opportunities without a text layout
// (several times cheaper, same rows); other text goes through a Qt text
// layout whose lines are the rows. Built and used on the main thread. Its
// rows never change after construction; a plain row's positions and glyph
// runs are made the first time the row is measured or drawn, so a long line
// of which a screen shows a few rows pays for those rows only.

#include <QColor>
#include <QGlyphRun>
#include <QRawFont>
#include <QString>
#include <QTextLayout>
#include <QTextLine>
#include <QVector>

#include <cstdint>
#include <memory>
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
        QRawFont rawFont;   // the same font, for plain text; invalid: always a text layout
        double ascent = 0;  // baseline below a row's top (plain text)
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
    // Whether the rows were placed without a text layout.
    bool isFastPath() const { return plain_; }
    // x of a UTF-16 offset within a row, from the row's start (indent not
    // included); clamped to the row.
    double xInRow(size_t row, int utf16Offset) const;
    // Width of a row's text without its trailing spaces.
    double naturalRowWidth(size_t row) const;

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
    void layOutWithQt(const Metrics& metrics, const QVector<QTextLayout::FormatRange>& formats);
    bool layOutPlain(const Metrics& metrics, const QVector<QTextLayout::FormatRange>& formats);
    QTextLine textLine(size_t row) const;
    // x after the character at i placed at x (tabs to the next stop).
    double plainNextX(int i, double x) const;
    struct PlainRow;
    // A plain row's positions, measured on first use.
    const PlainRow& measuredRow(size_t row) const;
    // A plain row's glyph runs by colour, made on first use.
    void buildGlyphRuns(size_t row) const;

    DecodedText decoded_;
    QString text_;
    std::unique_ptr<QTextLayout> layout_;
    std::vector<Row> rows_;
    // Plain text: the glyphs and advances of the whole line, the colours
    // asked for, and per row (filled on first use) x of every offset from
    // the row's start, the natural width and the glyph runs by colour.
    bool plain_ = false;
    QRawFont rawFont_;
    QList<quint32> glyphs_;
    QList<QPointF> advances_;
    double tabDistance_ = 0;
    QVector<QTextLayout::FormatRange> formats_;
    struct GlyphRun {
        QGlyphRun glyphs;
        QColor colour;  // invalid: the painter's pen
    };
    struct PlainRow {
        bool measured = false;
        bool drawable = false;
        std::vector<double> offsets;
        double natural = 0;
        std::vector<GlyphRun> glyphs;
    };
    mutable std::vector<PlainRow> plainRows_;
    double ascent_ = 0;
    double wrapWidth_ = 0;
    double hangingIndent_ = 0;
};

}  // namespace tavrin::render
