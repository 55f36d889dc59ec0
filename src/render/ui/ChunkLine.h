#pragma once
// One drawn piece of a line: its text laid out once and drawn many times.
// Plain ASCII text in the monospaced editor font needs no shaping: its glyphs
// are looked up directly and placed at their advances (tabs to the next
// stop), which is several times cheaper than a text layout and looks the
// same. Any other text goes through a Qt text layout.

#include <QColor>
#include <QGlyphRun>
#include <QRawFont>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace tavrin::render {

class ChunkLine {
public:
    struct ColourRun {
        int start = 0;  // UTF-16 offsets in the text
        int length = 0;
        QColor colour;
    };

    // Lays out `text` with `font`; `runs` colour parts of it (ascending, not
    // overlapping); the rest takes the painter's pen.
    ChunkLine(QString text, std::vector<ColourRun> runs, const QFont& font, const QRawFont& rawFont,
              double tabDistance);

    const QString& text() const { return text_; }
    double width() const { return width_; }
    bool isFastPath() const { return !layout_; }
    // x of a UTF-16 offset from the chunk's start.
    double xAt(int offset) const;
    // Draws with the row's top-left at `topLeft` and the baseline `ascent`
    // below it.
    void draw(QPainter& painter, const QPointF& topLeft, double ascent) const;

    // Whether text takes the fast path (printable ASCII and tabs only).
    static bool isPlainAscii(const QString& text);
    // The x of every offset of plain ASCII text (tabs to the next stop), and
    // its glyph indexes; absent for other text or a font without the glyphs.
    struct PlainLayout {
        std::vector<double> offsetsX;  // size + 1 entries
        QList<quint32> glyphs;
    };
    static std::optional<PlainLayout> layOutPlain(const QString& text, const QRawFont& rawFont,
                                                  double tabDistance);

private:
    QString text_;
    double width_ = 0;
    std::unique_ptr<QTextLayout> layout_;
    // Fast path: glyph runs by colour, and the x of every offset.
    struct Run {
        QGlyphRun glyphs;
        QColor colour;  // invalid: the painter's pen
    };
    std::vector<Run> glyphRuns_;
    std::vector<double> offsetsX_;
};

}  // namespace tavrin::render
