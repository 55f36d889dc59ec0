#pragma once
// The state of one frame, built by the renderer and handed by reference to
// its painters (rows, wrapped rows, gutter), and the rules every painter
// draws by.

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <optional>

#include "lognav/LogSeverity.h"
#include "lognav/MarkerStore.h"
#include "render/DocumentSnapshots.h"
#include "render/LineText.h"
#include "render/RowGeometry.h"
#include "render/SeverityTint.h"
#include "render/TailLines.h"

namespace tavrin::render {

struct RenderFrame {
    QPainter& painter;
    DocumentSnapshots snapshots;
    DocRect visible;
    DocRect dirty;
    double gutterWidth = 0;
    double textX = 0;
    int64_t lineCount = 0;
    // The line of the primary caret; the line count for a caret on the end
    // row.
    std::optional<int64_t> caretLine;
    // The end row (the text ends with a line break and its last line shows)
    // and the offset it holds: the text's end.
    std::optional<int64_t> endRow;
    uint64_t endOffset = 0;
    // While the index builds: the last lines found from the text's end, for
    // rows past the lines counted so far (line n is the (displayLines - 1 -
    // n)-th from the end; displayLines is what the rows number).
    const TailLines* tail = nullptr;
    int64_t displayLines = 0;

    // The span of a line past the counted ones, found from the end.
    std::optional<LineSpan> tailSpan(int64_t line) const {
        if (!tail || line < lineCount) return std::nullopt;
        return tail->lineSpan(line, displayLines, lines(), pieces());
    }
    // The span of a line: the index's, or the one found from the end.
    std::optional<LineSpan> lineSpan(int64_t line) const {
        if (auto span = tailSpan(line)) return span;
        return render::lineSpan(line, lines(), pieces());
    }
    // The severity of a line the frame shows, found from the end or not.
    lognav::LogSeverity lineSeverity(SeverityTint& tint, int64_t line) const {
        if (const auto span = tailSpan(line)) {
            return tint.uncountedSeverity(span->start, span->end, pieces(),
                                          SeverityTint::kDrawingMaxBytes);
        }
        return tint.severity(line, lines(), pieces(), SeverityTint::kDrawingMaxBytes);
    }
    // The last line of the text as the rows show it.
    bool isLastLine(int64_t line) const {
        if (tail && line == displayLines - 1 && tailSpan(line)) return true;
        return line == lineCount - 1 && !tail;
    }

    // Whether an offset is drawn on the end row rather than on the last line.
    bool onEndRow(uint64_t offset) const { return endRow && offset == endOffset; }

    const storage::LineIndexSnapshot& lines() const { return snapshots.lines; }
    const storage::PieceTableSnapshot& pieces() const { return snapshots.pieces; }
    // Document coordinates to the painter's (viewport-sized) coordinates.
    QRectF rect(double x, double y, double width, double height) const {
        return {x - visible.x, y - visible.y, width, height};
    }
    QPointF point(double x, double y) const { return {x - visible.x, y - visible.y}; }
};

// The rules every painter draws by.

// `color` with its alpha replaced.
QColor withAlpha(const QColor& color, double alpha);

// The fill behind the matches of a marker of this colour index (any value;
// it wraps into the palette).
QColor markerMatchColor(int64_t colorIndex, bool dark);

// The mark over one character and whether a warning box goes behind it,
// when invisibles are shown: a middle dot for spaces, an arrow for tabs,
// a boxed dot for the spaces easily taken for a plain one, and a box alone
// for the zero-width ones.
struct InvisibleMark {
    const char16_t* glyph = nullptr;  // none
    bool warning = false;
};
InvisibleMark invisibleMark(char32_t c);

// Fills `rect` in bands short enough that Qt's raster engine keeps the fill
// on this thread (it hands tall fills to its thread pool, and waking those
// threads costs more than the fill itself and stalls a busy machine's frame).
void fillInBands(QPainter& painter, const QRectF& rect, const QColor& color);

}  // namespace tavrin::render
