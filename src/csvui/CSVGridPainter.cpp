/*
 * Paints the part of the grid's viewport that needs it, from the row backgrounds up to the frozen
 * columns. A Pass is built for one call: its paint() first copies row counts and flags from the
 * grid into members, which the drawing helpers then read, so no helper may run before that. The
 * dirty rectangles become spans of display rows, and the drawing goes in stacking order: canvas,
 * rows, fill and move overlays, pinned header or column band, frozen columns. A later step covers
 * an earlier one, so the order of the calls is part of the result. Within a row, text that fits
 * its column is gathered into one glyph run and drawn when the row's cells are filled. The caller
 * gets back the rectangle of the fill preview's badge, if one was drawn.
 */
#include "csvui/CSVGridPainter.h"

#include <QByteArrayList>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "csvui/CSVGridView.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"

namespace tavrin::csvui {

namespace {

// How far the shadow of the frozen columns reaches over the columns that
// scroll under them.
constexpr double kFrozenShadowDrawWidth = 5;

// Replaces the colour's own alpha rather than multiplying it, so a colour that is already
// translucent ends up at exactly `a`. The colour comes in by value, which leaves the theme colour
// it was copied from as it was.
QColor alpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
}

// The size is in pixels and rounded to a whole one: 13 at a zoom of 0.8 is 10.4 and gives 10. It
// is held to at least 1 because QFont rejects a pixel size of zero or less.
QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setWeight(weight);
    return font;
}

}  // namespace

// ---------------------------------------------------------------------------
// One pass. Coordinates: content x minus scrollX, content y minus originY.
class CSVGridPainter::Pass {
public:
    // Reads the scroll position and the theme colours once, so that one pass draws with a single
    // origin and palette throughout. The grid and the painter are kept by reference and have to
    // outlive the pass.
    Pass(CSVGridView& grid, QPainter& p)
        : g(grid),
          p(p),
          origin(grid.visibleRect().topLeft()),
          cellMetrics(grid.cellFont()),
          headerMetrics(grid.headerFont()) {
        colors = CSVGridView::GridColors::fromTheme(render::EditorTheme::current());
    }

    // Where the pass drew the fill preview's badge (viewport coordinates).
    const std::optional<QRectF>& drawnBadge() const { return drawnBadge_; }

    // `dirty` is in viewport coordinates. It is kept in a member because the cell loops test
    // against it through meetsDirty().
    void paint(const QRegion& dirty) {
        dirty_ = dirty;
        const QRectF v = g.visibleRect();
        // The message stands in for the grid while there is no index, or while an unfinished index
        // has found no rows yet. A finished index with no rows goes on to the normal painting, so
        // an empty file doesn't look as if it were still being parsed.
        if (!g.rows().recordIndex() ||
            (g.rows().rowCount() == 0 && !g.rows().recordIndex()->isComplete())) {
            for (const QRect& r : dirty) fillTall(r, colors.canvas);
            p.setFont(systemFont(13, QFont::Normal));
            p.setPen(colors.hint);
            p.drawText(QRectF(0, 0, v.width(), v.height()), Qt::AlignCenter,
                       QStringLiteral("Parsing CSV\u2026"));
            return;
        }
        // Comes before the rows are painted, since drawRow() asks for each numbered row whether it
        // is malformed.
        g.rows().refreshMalformedRows();
        rowCount = g.rows().rowCount();
        extra = g.rows().extraRowCount();
        addRow = g.rows().addRowRecord();
        headerPresent = g.rows().headerRecordPresent();
        addColumnSlot = g.showsAddColumnSlot();
        top = g.topInset();
        const int64_t displayRows = g.rows().displayRowCount();
        const double h = g.rowHeight();
        // Only the rows that meet the parts being painted (a scroll paints
        // the strip it uncovered and the rows whose look changed).
        std::vector<ClosedRange> spans;
        // Turns each dirty rectangle into an inclusive span of display rows. With rows 20 high, no
        // inset and the view scrolled to 100, a rectangle from 0 to 40 covers content 100 to 140:
        // first is 5, last is 7 + 1 = 8. The extra row is a margin at the lower edge.
        for (const QRect& r : dirty) {
            const double paintTop = v.top() + r.top();
            const double paintBottom = v.top() + r.top() + r.height();
            const int64_t first =
                std::max<int64_t>(0, static_cast<int64_t>(std::floor((paintTop - top) / h)));
            const int64_t last = std::min<int64_t>(
                displayRows - 1, static_cast<int64_t>(std::floor((paintBottom - top) / h)) + 1);
            // A rectangle wholly below the last row gives last < first and adds no span;
            // fillAroundRows() still paints it.
            if (last >= first) spans.push_back({first, last});
        }
        // Sorting by the first row lets the merge below compare a span with the last merged one
        // alone.
        std::sort(spans.begin(), spans.end(),
                  [](const ClosedRange& a, const ClosedRange& b) { return a.lo < b.lo; });
        std::vector<ClosedRange> merged;
        // Joins spans that overlap or touch, so a row met by two rectangles is drawn once: {2,5},
        // {6,9}, {12,13} become {2,9}, {12,13}.
        for (const ClosedRange& span : spans) {
            if (!merged.empty() && span.lo <= merged.back().hi + 1)
                merged.back().hi = std::max(merged.back().hi, span.hi);
            else
                merged.push_back(span);
        }
        // Takes the merged spans because it has to know exactly which rows will paint their own
        // background.
        fillAroundRows(dirty, merged, displayRows);
        if (merged.empty()) return;
        for (const ClosedRange& span : merged) paintRows(span.lo, span.hi, v.x(), v.width());

        if (const auto& preview = g.clipboard().fillPreview()) {
            if (const auto r = g.rectForDisplayRows(preview->rows, preview->cols)) {
                const QRectF pr = toView(*r);
                QPen pen(colors.accent, 1.5);
                // Qt measures dashes in pen widths, so dividing by the pen's 1.5 gives dashes of 4
                // and gaps of 3 units.
                pen.setDashPattern({4 / 1.5, 3 / 1.5});
                p.setPen(pen);
                p.setBrush(Qt::NoBrush);
                p.drawRect(pr.adjusted(0.5, 0.5, -0.5, -0.5));
                if (const auto& summary = g.clipboard().fillPreviewSummary())
                    drawBadge(pr, *summary);
            }
        }
        if (const auto& context = g.clipboard().postFillContext()) {
            if (const auto r = g.rectForDisplayRows(context->target.rows, context->target.cols)) {
                const QRectF t = toView(*r);
                // The button sits 4 units right of and below the filled block's corner. The
                // canvas-coloured box under the accent one leaves a rim 1 unit wide that sets it
                // off from the cells. CSVGridMouse::postFillButtonRect() serves the hit test, so
                // check it when the place or size changes here.
                const QRectF box(t.right() + 4, t.bottom() + 4, 17, 17);
                p.setPen(Qt::NoPen);
                p.setBrush(colors.canvas);
                p.drawRoundedRect(box, 4, 4);
                p.setBrush(colors.accent);
                p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
                p.setPen(Qt::white);
                p.setFont(systemFont(11, QFont::Bold));
                p.drawText(box, Qt::AlignCenter, QString(QChar(0x25BE)));
            }
        }
        // Left out while a cell is being edited. The canvas rim of 1.5 units keeps the handle
        // visible against the selection's accent colour.
        if (const auto handle = g.fillHandleRect(); handle && !g.editingCell()) {
            const QRectF hr = toView(*handle);
            p.fillRect(hr.adjusted(-1.5, -1.5, 1.5, 1.5), colors.canvas);
            p.fillRect(hr, colors.accent);
        }
        if (const auto& boundary = g.mouse().moveDropBoundary()) {
            // Boundary b is the leading edge of row or column b, so the drop goes before it. The
            // line is 2 thick and starts 1 early to be centred on the edge: rows 20 high with no
            // inset put boundary 3 at content y 60, and the line from 59 to 61.
            const int64_t b = *boundary;
            if (g.mouse().dragKind() == CSVGridMouse::ActiveDrag::Kind::moveRows)
                p.fillRect(QRectF(0, y(top + h * static_cast<double>(b)) - 1, v.width(), 2),
                           colors.accent);
            else if (g.mouse().dragKind() == CSVGridMouse::ActiveDrag::Kind::moveColumns)
                p.fillRect(QRectF(g.gutterWidth() + g.colX(b) - v.x() - 1, 0, 2, v.height()),
                           colors.accent);
        }
        // Once the view has scrolled by more than a row's height, record 0 is drawn again at the
        // top, over the rows passing beneath. Until then it is painted as an ordinary row in its
        // own place.
        if (headerPresent && v.top() > h) {
            drawRow(0, v.x(), v.width(), 0, 0, true);
            QLinearGradient shadow(0, h, 0, h + 4);
            shadow.setColorAt(0, QColor(0, 0, 0, 31));
            shadow.setColorAt(1, QColor(0, 0, 0, 0));
            p.fillRect(QRectF(0, h, v.width(), 4), shadow);
        }
        if (g.showsColumnBand()) drawColumnBand(v.x(), v.width(), v.top());
        // Comes last because the strip repeats the pinned header and the column band with its own
        // unscrolled columns, and has to cover the scrolled ones.
        drawFrozenColumns(v, merged);
    }

private:
    double y(double contentY) const { return contentY - origin.y(); }

    // Whether anything drawn within `r` (a cell, with the pixel its
    // antialiased edges and separator reach past it) can land in the part
    // being painted: a scroll that moved the pixels paints a strip a few
    // pixels wide, and the cells beside it are left alone.
    bool meetsDirty(const QRectF& r) const {
        // The rectangle is first grown to whole pixels, then by 2 on each side: a cell from x 10.3
        // to 50.2 is tested as 8 to 53.
        return dirty_.intersects(r.toAlignedRect().adjusted(-2, -2, 2, 2));
    }

    // A fill of the view's height in bands of 16 whole device rows: a fill
    // that makes more than about 96 spans (an antialiased edge makes a span
    // of its own on every row) is split over the raster engine's thread
    // pool, which costs a frame more in waking its threads than the fill
    // itself. Cut at whole rows, each band rasterises its rows as the whole
    // fill does, so the pixels are the same.
    void fillTall(const QRectF& r, const QBrush& brush) {
        // Bands are used only from a whole top edge; otherwise the cuts would fall inside pixel
        // rows and show as seams. At a device scale of 2 the band is 8 units, so a height of 20 is
        // filled as 8, 8 and 4. A gradient brush runs on across the cuts, as its points are in
        // painter coordinates and not relative to the filled rectangle.
        const double band = r.top() == std::floor(r.top()) ? wholeRowBand() : 0;
        if (band < 1 || r.height() <= band) {
            p.fillRect(r, brush);
            return;
        }
        for (double top = r.top(); top < r.bottom(); top += band)
            p.fillRect(QRectF(r.left(), top, r.width(), std::min(band, r.bottom() - top)), brush);
    }
    // The same for an antialiased shape (a rounded cell outline makes a few
    // spans on each of its rows): filled band by band through a clip.
    void fillPathTall(const QPainterPath& path, const QBrush& brush) {
        const QRectF r = path.boundingRect();
        const double band = wholeRowBand();
        if (band < 1 || r.height() <= band) {
            p.fillPath(path, brush);
            return;
        }
        // Starts at the whole row at or above the path's top, so no pixel row is shared by two
        // bands, which would blend a translucent brush twice there.
        for (double top = std::floor(r.top()); top < r.bottom(); top += band) {
            // Saved and restored for each band: the clips intersect, so without the restore the
            // second band would be cut by the first and come out empty.
            p.save();
            // One unit wider than the path on both sides, so the clip doesn't shave its
            // antialiased edges.
            p.setClipRect(QRectF(r.left() - 1, top, r.width() + 2, band), Qt::IntersectClip);
            p.fillPath(path, brush);
            p.restore();
        }
    }
    // The height, in view units, of 16 whole device rows; 0 when a view
    // unit does not map to whole device rows.
    double wholeRowBand() const {
        // Rotation, shear, a fractional scale or a fractional vertical offset all give 0, which
        // the callers take as "fill in one go". Scale 2 gives 8 units; scale 3 gives floor(5.33) =
        // 5 units, or 15 device rows; a scale above 16 also ends at 0.
        const QTransform device = p.deviceTransform();
        const double scale = device.m22();
        const bool wholeRows = device.type() <= QTransform::TxScale && scale >= 1 &&
                               scale == std::floor(scale) && device.dy() == std::floor(device.dy());
        return wholeRows ? std::floor(16 / scale) : 0;
    }
    QRectF toView(const QRectF& r) const { return r.translated(-origin); }

    // The canvas colour where no row will be drawn: every row fills its
    // whole width first, so the pixel rows inside the rows drawn are left
    // to them. A background fill of the whole view would be split over the
    // raster engine's thread pool, whose threads a busy machine (the index
    // scan takes every processor) can keep waiting for a few milliseconds.
    void fillAroundRows(const QRegion& dirty, const std::vector<ClosedRange>& drawn,
                        int64_t displayRows) {
        QRegion rest = dirty;
        const double h = g.rowHeight();
        // The same row limit as in paintRows(). If the two differed, an area could be taken out of
        // the canvas fill here and then not be drawn by any row.
        const int64_t rows = g.rows().visibleRows()
                                 ? static_cast<int64_t>(g.rows().visibleRows()->size())
                                 : rowCount + extra;
        const int64_t last = std::min(rows, displayRows) - 1;
        const int width = static_cast<int>(std::ceil(g.visibleRect().width()));
        for (const ClosedRange& span : drawn) {
            if (span.lo > last) continue;
            // Rounded inwards, so only pixel rows wholly inside the drawn rows are taken out. Rows
            // from 10.4 to 30.4 remove 11 up to 30; pixel rows 10 and 30 keep a canvas fill for
            // the rows' partly covering edges to blend with.
            const int from = static_cast<int>(std::ceil(y(top + h * static_cast<double>(span.lo))));
            const int to = static_cast<int>(
                std::floor(y(top + h * static_cast<double>(std::min(span.hi, last) + 1))));
            if (to > from) rest -= QRect(0, from, width, to - from);
        }
        for (const QRect& r : rest) fillTall(r, colors.canvas);
    }

    // Draws the display rows first to last, both included. `scrollX` is a parameter because the
    // frozen strip draws the same rows with 0 instead of the view's scroll position.
    void paintRows(int64_t first, int64_t last, double scrollX, double width) {
        const double h = g.rowHeight();
        for (int64_t d = first; d <= last; ++d) {
            std::optional<int64_t> record;
            // When a list of visible rows is set, it maps the display row to its record; otherwise
            // the two numbers are the same. Display rows past the end of either are skipped.
            if (g.rows().visibleRows()) {
                if (d >= static_cast<int64_t>(g.rows().visibleRows()->size())) continue;
                record = (*g.rows().visibleRows())[static_cast<size_t>(d)];
            } else {
                if (d >= rowCount + extra) continue;
                record = d;
            }
            drawRow(y(top + h * static_cast<double>(d)), scrollX, width, *record, d, false);
        }
    }

    // Takes both numbers because the selected cell holds a record while the selected row range
    // holds display rows; the two differ when a list of visible rows is in use.
    bool highlighted(int64_t record, int64_t d) const {
        return (g.selection().selectedCell() && g.selection().selectedCell()->row == record) ||
               (g.selection().selectedDisplayRowRange() &&
                g.selection().selectedDisplayRowRange()->contains(d));
    }
    bool columnSelected(int64_t c) const {
        return (g.selection().selectedColumn() && *g.selection().selectedColumn() == c) ||
               (g.selection().selectedColumnRange() &&
                g.selection().selectedColumnRange()->contains(c));
    }

    // The columns whose extent meets [scrollX - gutter, scrollX + width - gutter].
    template <class F>
    void forVisibleColumns(double scrollX, double width, F&& each) {
        // The offsets are the columns' right edges, so lower_bound finds the first column that
        // reaches xMin. Widths 100, 50 and 80 give offsets 100, 150 and 230; with scrollX 160 and
        // a gutter of 40, xMin is 120 and the loop starts at column 1.
        const auto& offsets = g.columnXOffsets();
        const double xMin = std::max(0.0, scrollX - g.gutterWidth());
        const double xMax = std::max(0.0, scrollX + width - g.gutterWidth());
        const auto start = std::lower_bound(offsets.begin(), offsets.end(), xMin);
        for (auto c = static_cast<int64_t>(start - offsets.begin()); c < g.columnCount(); ++c) {
            // Left edges grow with the column number, so the first one past xMax ends the loop.
            // The starting column is exempt from this test.
            if (c > static_cast<int64_t>(start - offsets.begin()) && g.colX(c) > xMax) break;
            const double w = g.columnWidths()[static_cast<size_t>(c)];
            // A column without width has nothing to draw, not even its separator.
            if (w <= 0) continue;
            each(c, g.gutterWidth() + g.colX(c) - scrollX, w);
        }
    }

    // Leaves its own font and pen set in the painter, so a caller that draws text afterwards has
    // to set both again.
    void drawSortGlyph(int64_t c, const QRectF& cell) {
        QString glyph;
        QColor colour;
        QFont font;
        // The sorted column gets an accent triangle, pointing up when the indicator's flag is true
        // and down when it is false. Other columns get the muted double arrow, whose font is kept
        // for the pass because it recurs across the header.
        if (g.headerSortIndicator() && g.headerSortIndicator()->first == c) {
            glyph = QString(QChar(g.headerSortIndicator()->second ? 0x25B2 : 0x25BC));
            colour = colors.accent;
            font = systemFont(8, QFont::Normal);
        } else {
            glyph = QString(QChar(0x21C5));
            colour = colors.typeTag;
            if (!sortGlyphFont) sortGlyphFont = systemFont(9, QFont::Normal);
            font = *sortGlyphFont;
        }
        p.setFont(font);
        p.setPen(colour);
        p.drawText(QRectF(cell.left(), cell.top(), cell.width() - 8, cell.height()),
                   Qt::AlignRight | Qt::AlignVCenter, glyph);
    }

    // Draws one row at viewport height `rowY`. `record` picks the data and `d`, the display row,
    // picks the stripe and the range selection. `pinned` marks the header repeated at the top,
    // which takes no cell selection marks. Cells come first, then the add-column slot, and the
    // gutter last so that it hides columns scrolled under it.
    void drawRow(double rowY, double scrollX, double width, int64_t record, int64_t d,
                 bool pinned) {
        const double h = g.rowHeight();
        const QRectF rowRect(0, rowY, width, h);
        const bool header = headerPresent && record == 0;
        const bool lit = highlighted(record, d);
        if (header || pinned) {
            p.fillRect(rowRect, colors.headerBackground);
        } else {
            p.fillRect(rowRect, colors.canvas);
            // Goes by display row, so the stripes keep alternating when the visible rows are a
            // subset of the records.
            if (d % 2 == 1 && colors.stripe) p.fillRect(rowRect, *colors.stripe);
            if (lit) {
                p.fillRect(rowRect, alpha(colors.accent, 0.07));
                p.fillRect(QRectF(0, rowY, width, 1), alpha(colors.accent, 0.55));
                p.fillRect(QRectF(0, rowY + h - 1, width, 1), alpha(colors.accent, 0.55));
            }
        }
        const auto rowCells = g.rows().cells(record);
        // A row whose cells are not available counts as having none, which keeps the text branch
        // below from reading through an empty `rowCells`.
        const qsizetype cellCount = rowCells ? rowCells->size() : 0;
        // A record longer than the grid reads: the cells past its cut are
        // not read (not short, not empty: unknown).
        const int64_t cut = rowCells ? g.rows().cutColumn(record).value_or(-1) : -1;
        const QFont& font = header ? g.headerFont() : g.cellFont();
        const QColor textColour = header ? colors.headerText : colors.cellText;
        const QFontMetricsF& metrics = header ? headerMetrics : cellMetrics;
        // The header's sort glyphs change the font and pen between its
        // cells; a row of cells sets them once.
        bool fontSet = false;
        const double textTop = rowY + (h - metrics.height()) / 2;
        forVisibleColumns(scrollX, width, [&](int64_t c, double x, double w) {
            const QRectF cell(x, rowY, w, h);
            if (!meetsDirty(cell)) return;
            if (columnSelected(c)) p.fillRect(cell, alpha(colors.accent, header ? 0.14 : 0.05));
            // The range is tested with the display row. The pinned header is drawn with d = 0
            // wherever the view is, so it is kept out.
            if (!pinned && g.selection().selectedCellRange() &&
                g.selection().selectedCellRange()->rows.contains(d) &&
                g.selection().selectedCellRange()->cols.contains(c))
                p.fillRect(cell, alpha(colors.accent, 0.08));
            // Columns past the cut are unknown. The column at the cut itself still counts as read.
            const bool notRead = cut >= 0 && c > cut;
            // Tints the places a short record doesn't reach, to tell a missing cell from an empty
            // one: a record of 3 cells in a grid of 5 columns has columns 3 and 4 tinted. Extra
            // rows past the data are left blank.
            if (!header && record < rowCount && cellCount < c + 1 && !notRead)
                p.fillRect(cell, alpha(colors.typeTag, 0.1));
            if (!pinned && g.selection().selectedCell() &&
                *g.selection().selectedCell() == GridCell{record, c}) {
                QPainterPath path;
                // Inset by 1 because the 1.5 wide stroke reaches 0.75 to either side of the path;
                // it stays inside the cell, where the next column's fill can't cover it.
                path.addRoundedRect(cell.adjusted(1, 1, -1, -1), 3, 3);
                fillPathTall(path, alpha(colors.accent, 0.12));
                p.strokePath(path, QPen(colors.accent, 1.5));
            }
            // The cell's text is left out while it is edited so that it doesn't show along with
            // the editor's. The pinned header keeps its text.
            const bool editing = g.editingCell() && *g.editingCell() == GridCell{record, c};
            if (c < cellCount && !(*rowCells)[c].isEmpty() && (!editing || pinned)) {
                QRectF clip = cell.adjusted(4, 0, -4, 0);
                // Keeps 20 units at the right free for the sort glyph.
                if (header) clip.setWidth(std::max(0.0, clip.width() - 20));
                if (header || !fontSet) {
                    p.setFont(font);
                    p.setPen(textColour);
                    fontSet = true;
                }
                const CSVGridRows::DrawnText* drawn =
                    header ? nullptr : g.rows().drawnCell(record, c);
                const QPointF at(cell.left() + CSVGridRows::kCellTextLeading, textTop);
                // The cached layout is used when the whole text ends before the clip's edge: a
                // cell at x 100 with width 80 has room up to 176. Shaped text is drawn at once;
                // plain glyphs join the row's run. With no cached layout the text takes the slower
                // branch below.
                if (drawn && at.x() + drawn->size.width() <= clip.right()) {
                    // Laid out once per cached row. The glyphs of the row's
                    // cells that fit are drawn together once its cells are
                    // filled.
                    if (drawn->shaped)
                        drawLaidOut(at, *drawn);
                    else
                        addToRun(at, *drawn, textColour);
                } else if (!header) {
                    // Longer than its column: cut with "…" (the whole text
                    // is in the cell editor and the copy).
                    p.save();
                    p.setClipRect(clip, Qt::IntersectClip);
                    // drawText() at a point expects the baseline, hence the added ascent. The
                    // cached layouts are placed by their top left corner instead.
                    p.drawText(QPointF(at.x(), textTop + metrics.ascent()),
                               CSVGridRows::cellDisplayText((*rowCells)[c], metrics, w));
                    p.restore();
                } else {
                    p.save();
                    p.setClipRect(clip, Qt::IntersectClip);
                    // A header name that does not fit ends in "…" (in full in
                    // its tooltip).
                    p.drawText(QPointF(cell.left() + 8, textTop + metrics.ascent()),
                               metrics.elidedText((*rowCells)[c], Qt::ElideRight,
                                                  std::max(0.0, clip.right() - cell.left() - 8)));
                    p.restore();
                }
            }
            if (notRead && c >= cellCount && (!editing || pinned)) {
                // Not read: a grey ellipsis where the value would start.
                p.setFont(font);
                p.setPen(colors.hint);
                // The grey pen is set before the save and so outlasts the restore. Clearing the
                // flag makes the next cell with text set its own pen.
                fontSet = false;
                p.save();
                p.setClipRect(cell.adjusted(4, 0, -4, 0), Qt::IntersectClip);
                p.drawText(QPointF(cell.left() + CSVGridRows::kCellTextLeading,
                                   textTop + metrics.ascent()),
                           QString(QChar(0x2026)));
                p.restore();
            }
            if (header) drawSortGlyph(c, cell);
            p.fillRect(QRectF(cell.right() - 0.5, rowY, 0.5, h), colors.columnSeparator);
        });
        // Has to come before the slot and the gutter are filled: glyphs of a column partly
        // scrolled under the gutter would otherwise end up on top of it.
        flushRun();
        // The last offset is the right edge of the last column, so the slot follows directly after
        // it, or after the gutter when there are no columns.
        const double slotX = g.gutterWidth() +
                             (g.columnXOffsets().empty() ? 0 : g.columnXOffsets().back()) - scrollX;
        const double slotW = g.addColumnSlotWidth();
        if (!header && addColumnSlot) {
            const QRectF slot(slotX, rowY, slotW, h);
            // Blank like the rest of its row: the stripe is translucent, so it
            // goes over the canvas once, never over the row's own stripe.
            p.fillRect(slot, pinned ? colors.headerBackground : colors.canvas);
            if (!pinned && d % 2 == 1 && colors.stripe) p.fillRect(slot, *colors.stripe);
            // The selection addresses the slot as the column one past the last.
            if (!pinned && g.selection().selectedCell() &&
                *g.selection().selectedCell() == GridCell{record, g.columnCount()})
                p.fillRect(slot, alpha(colors.accent, 0.1));
            p.fillRect(QRectF(slot.right() - 0.5, rowY, 0.5, h), colors.columnSeparator);
        } else if (header && g.isEditable() && g.host().addsColumns()) {
            p.setFont(systemFont(13, QFont::Medium));
            p.setPen(alpha(colors.accent, 0.75));
            p.drawText(QRectF(slotX, rowY, slotW, h), Qt::AlignCenter, QStringLiteral("+"));
        }
        if (header || pinned) p.fillRect(QRectF(0, rowY + h - 1, width, 1), colors.separator);

        const double gw = g.gutterWidth();
        const QRectF gutter(0, rowY, gw, h);
        if (header || pinned) {
            p.fillRect(gutter, colors.headerBackground);
            p.fillRect(QRectF(gw - 0.5, rowY, 0.5, h), colors.columnSeparator);
            // The header's lower line was already drawn across the row, but the gutter's fill has
            // just covered its left end.
            p.fillRect(QRectF(0, rowY + h - 1, gw, 1), colors.separator);
        } else {
            p.fillRect(gutter, colors.gutterBackground);
            if (colors.gutterSeparator)
                p.fillRect(QRectF(gw - 0.5, rowY, 0.5, h), *colors.gutterSeparator);
        }
        const QRectF label(0, rowY, gw - 8, h);
        // The add-row record shows a plus sign only if the host can add rows; otherwise it falls
        // through to a faded number.
        if (addRow && record == *addRow && g.host().addsRows()) {
            p.setFont(systemFont(13 * g.zoomScale(), QFont::Medium));
            p.setPen(alpha(colors.accent, 0.75));
            p.drawText(label, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("+"));
        } else if (header) {
            drawHeaderMarker(gw - 8, rowY);
        } else {
            // With a header row, record 0 is the header and record 1 is numbered 1. Without one,
            // record 0 is numbered 1.
            const int64_t number = g.rows().hasHeaderRow() ? record : record + 1;
            QColor colour = colors.gutterText;
            if (lit)
                colour = colors.accent;
            else if (addRow && record == *addRow)
                colour = alpha(colors.gutterText, 0.45);
            p.setFont(g.gutterFont(lit));
            p.setPen(colour);
            // The layout is looked up by `lit` too, because a highlighted row has another gutter
            // font. It is right-aligned and centred by hand to match the drawText() fallback.
            if (const CSVGridRows::DrawnText* drawn =
                    g.rows().drawnRowNumber(record, number, lit)) {
                const QSizeF size = drawn->size;
                drawLaidOut(QPointF(label.right() - size.width(),
                                    label.top() + (label.height() - size.height()) / 2),
                            *drawn);
            } else {
                p.drawText(label, Qt::AlignRight | Qt::AlignVCenter, QString::number(number));
            }
            // The dot is 6 across, near the gutter's left edge. It leaves the painter without a
            // pen, which is fine for the next row: every text path there sets a pen first.
            if (g.rows().isMalformedRow(record)) {
                p.setPen(Qt::NoPen);
                p.setBrush(colors.orange);
                p.drawEllipse(QRectF(3, rowY + (h - 6) / 2, 6, 6));
            }
        }
    }

    // A laid-out text at its top left corner, in the pen's colour.
    void drawLaidOut(const QPointF& at, const CSVGridRows::DrawnText& drawn) {
        // Shaped text is held as a QStaticText and lowered by its own shift; the other kind is a
        // list of glyphs with positions.
        if (drawn.shaped) {
            p.drawStaticText(at + QPointF(0, drawn.shapedShift), *drawn.shaped);
            return;
        }
        p.drawGlyphRun(at, glyphRun(drawn.font, drawn.glyphs, drawn.positions));
    }
    static QGlyphRun glyphRun(const QRawFont& font, const QList<quint32>& glyphs,
                              const QList<QPointF>& positions) {
        QGlyphRun run;
        run.setRawFont(font);
        run.setGlyphIndexes(glyphs);
        run.setPositions(positions);
        return run;
    }

    // Glyphs gathered to be drawn as one run (one font, one colour).
    void addToRun(const QPointF& at, const CSVGridRows::DrawnText& drawn, const QColor& colour) {
        // A glyph run has one font, and it is drawn in one pen, so a change of either draws what
        // has been gathered before starting anew.
        if (!run.glyphs.isEmpty() && (run.font != drawn.font || run.colour != colour)) flushRun();
        if (run.glyphs.isEmpty()) {
            run.font = drawn.font;
            run.colour = colour;
        }
        run.glyphs.append(drawn.glyphs);
        // Positions are made absolute so that cells at different places can share a run drawn at
        // (0, 0): a glyph at (7, 12) in a text at (100, 50) is stored as (107, 62).
        for (const QPointF& position : drawn.positions) run.positions.push_back(at + position);
    }
    // Sets the pen to the run's colour itself, as other drawing may have changed it since the
    // glyphs were gathered. With nothing gathered it does nothing.
    void flushRun() {
        if (run.glyphs.isEmpty()) return;
        p.setPen(run.colour);
        p.drawGlyphRun(QPointF(0, 0), glyphRun(run.font, run.glyphs, run.positions));
        // Emptied, keeping their room for the next row.
        run.glyphs.resize(0);
        run.positions.resize(0);
    }

    // A right triangle with its square corner at the bottom right, at x = `ax`, centred in the
    // row: with a row height of 24 and a side of 8 the corner lies 16 below `ay` and the tip 8
    // below.
    void drawHeaderMarker(double ax, double ay) {
        const double s = 8 * g.zoomScale();
        const QPointF point(ax, ay + (s + g.rowHeight()) / 2);
        QPainterPath path;
        path.moveTo(point);
        path.lineTo(point - QPointF(s, 0));
        path.lineTo(point - QPointF(0, s));
        path.closeSubpath();
        p.fillPath(path, alpha(colors.gutterText, 0.55));
    }

    // A strip of column numbers, counted from 1, fixed to the top of the viewport. `visibleTop`
    // decides only whether a shadow is drawn. The frozen strip calls this again with scrollX 0 and
    // its own width.
    void drawColumnBand(double scrollX, double width, double visibleTop) {
        const double h = g.rowHeight();
        const double bandY = 0;  // the top of the visible area
        p.fillRect(QRectF(0, bandY, width, h), colors.headerBackground);
        forVisibleColumns(scrollX, width, [&](int64_t c, double x, double w) {
            const QRectF cell(x, bandY, w, h);
            if (!meetsDirty(cell)) return;
            if (columnSelected(c)) p.fillRect(cell, alpha(colors.accent, 0.14));
            QRectF clip = cell.adjusted(4, 0, -4, 0);
            clip.setWidth(std::max(0.0, clip.width() - 20));
            const QString title = QString::number(c + 1);
            p.save();
            p.setClipRect(clip, Qt::IntersectClip);
            p.setFont(g.headerFont());
            p.setPen(colors.headerText);
            const QFontMetricsF m(g.headerFont());
            // Centres the number but keeps its start inside the clip: in a cell from 100 to 160, a
            // number 80 wide would start at 90 and is moved to 104, losing its end rather than its
            // leading digits.
            const double tx =
                std::max(clip.left(), cell.center().x() - m.horizontalAdvance(title) / 2);
            p.drawText(QPointF(tx, bandY + (h - m.height()) / 2 + m.ascent()), title);
            p.restore();
            drawSortGlyph(c, cell);
            p.fillRect(QRectF(cell.right() - 0.5, bandY, 0.5, h), colors.columnSeparator);
        });
        // Filled after the columns so that the corner covers those scrolled beneath the gutter.
        const double gw = g.gutterWidth();
        p.fillRect(QRectF(0, bandY, gw, h), colors.headerBackground);
        p.fillRect(QRectF(gw - 0.5, bandY, 0.5, h), colors.columnSeparator);
        drawHeaderMarker(gw - 8, bandY);
        p.fillRect(QRectF(0, bandY + h - 1, width, 1), colors.separator);
        if (visibleTop > 0) {
            QLinearGradient shadow(0, bandY + h, 0, bandY + h + 4);
            shadow.setColorAt(0, QColor(0, 0, 0, 31));
            shadow.setColorAt(1, QColor(0, 0, 0, 0));
            p.fillRect(QRectF(0, bandY + h, width, 4), shadow);
        }
        // The column count is tested before the offsets are read, since back() on an empty list is
        // undefined.
        if (g.isEditable() && g.host().addsColumns() && g.columnCount() > 0) {
            const double slotX = gw + g.columnXOffsets().back() - scrollX;
            const QRectF slot(slotX, bandY, g.addColumnSlotWidth(), h);
            p.setFont(systemFont(13, QFont::Medium));
            p.setPen(alpha(colors.accent, 0.75));
            p.drawText(slot, Qt::AlignCenter, QStringLiteral("+"));
            p.fillRect(QRectF(slot.right() - 0.5, bandY, 0.5, h), colors.columnSeparator);
        }
    }

    void drawFrozenColumns(const QRectF& v, const std::vector<ClosedRange>& spans) {
        // At the left edge the columns already lie in their places and no strip is needed.
        if (g.frozenLeadingColumns() < 1 || g.columnCount() == 0 || v.x() <= 0) return;
        // The right edge of the last frozen column, with the count held to the columns there are.
        // Offsets 100, 150 and 230 with 2 frozen columns give 150; a gutter of 40 makes the strip
        // 190 wide.
        const double frozenEdge = g.columnXOffsets()[static_cast<size_t>(
            std::min(g.frozenLeadingColumns(), g.columnCount()) - 1)];
        if (frozenEdge <= 0) return;
        const double stripWidth = frozenEdge + g.gutterWidth();
        // The shadow's width is included because it falls on scrolled columns: when those are
        // repainted, the shadow over them has to be drawn again.
        if (!meetsDirty(QRectF(0, 0, stripWidth + kFrozenShadowDrawWidth, v.height()))) return;
        p.save();
        // The clips set while drawing cells intersect with this one, so they stay within the
        // strip. It also cuts off the column that begins exactly at the frozen edge, which the
        // column loop still visits.
        p.setClipRect(QRectF(0, 0, stripWidth, v.height()));
        fillTall(QRectF(0, 0, stripWidth, v.height()), colors.canvas);
        for (const ClosedRange& span : spans) paintRows(span.lo, span.hi, 0, stripWidth);
        if (headerPresent && v.top() > g.rowHeight()) drawRow(0, 0, stripWidth, 0, 0, true);
        if (g.showsColumnBand()) drawColumnBand(0, stripWidth, v.top());
        p.restore();
        // Drawn after the restore because it lies just outside the strip's clip.
        QLinearGradient shadow(stripWidth, 0, stripWidth + kFrozenShadowDrawWidth, 0);
        shadow.setColorAt(0, QColor(0, 0, 0, 36));
        shadow.setColorAt(1, QColor(0, 0, 0, 0));
        fillTall(QRectF(stripWidth, 0, kFrozenShadowDrawWidth, v.height()), shadow);
    }

    void drawBadge(const QRectF& preview, const std::string& summary) {
        const QFont font = systemFont(11, QFont::Medium);
        const QFontMetricsF m(font);
        const QString text = QString::fromStdString(summary);
        // Room for 8 units beside the text and 4 above and below it, which the text position at
        // the end relies on.
        const double w = m.horizontalAdvance(text) + 16, hh = m.height() + 8;
        const QRectF v(0, 0, g.viewport()->width(), g.viewport()->height());
        double x = preview.right() + 8, yy = preview.bottom() + 6;
        // Where the badge would come closer than 4 units to the view's edge it moves inside the
        // preview, separately for each direction. In a view 800 wide, a preview ending at 760 with
        // a badge 60 wide would reach 828, so x becomes 760 - 60 - 8 = 692.
        if (x + w > v.right() - 4) x = preview.right() - w - 8;
        if (yy + hh > v.bottom() - 4) yy = preview.bottom() - hh - 6;
        const QRectF badge(x, yy, w, hh);
        drawnBadge_ = badge;
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(colors.accent, 0.92));
        p.drawRoundedRect(badge, 5, 5);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QPointF(badge.left() + 8, badge.top() + 4 + m.ascent()), text);
    }

    CSVGridView& g;
    QPainter& p;
    // The content point at the view's top left corner.
    const QPointF origin;
    // Set at the start of paint(), in viewport coordinates.
    QRegion dirty_;
    // Stays empty unless drawBadge() runs in this pass.
    std::optional<QRectF> drawnBadge_;
    CSVGridView::GridColors colors;
    // Made once per pass, not once per row or cell.
    const QFontMetricsF cellMetrics;
    const QFontMetricsF headerMetrics;
    // Filled in by drawSortGlyph() on first use, so a pass without a header doesn't create it.
    std::optional<QFont> sortGlyphFont;
    // The text waiting for flushRun(). Glyphs and positions are matched by index and have to be
    // appended and emptied together.
    struct {
        QRawFont font;
        QColor colour;
        QList<quint32> glyphs;
        QList<QPointF> positions;
    } run;
    // This and the fields below are read from the grid once paint() has an index to work with;
    // they hold for that pass.
    int64_t rowCount = 0;
    // Rows shown after the data's own; they are reached when no list of visible rows is set.
    int64_t extra = 0;
    std::optional<int64_t> addRow;
    bool headerPresent = false;
    bool addColumnSlot = false;
    // The content y of display row 0.
    double top = 0;
};

// Nothing carries over from one call to the next. The result is in viewport coordinates and is
// empty when this pass drew no badge.
std::optional<QRectF> CSVGridPainter::paint(CSVGridView& grid, QPainter& painter,
                                            const QRegion& dirty) {
    Pass pass(grid, painter);
    pass.paint(dirty);
    return pass.drawnBadge();
}

}  // namespace tavrin::csvui
