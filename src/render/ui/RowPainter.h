#pragma once
// The painter of unwrapped rows: the layers of each row in order (severity
// tint, current line, marker matches, search matches, bracket highlights,
// selections, text with its invisibles and truncation notice, fold pill,
// carets, marked text) and the end row. The wrapped painter draws a line
// too long to wrap, the end row, fold pills, carets and invisible marks
// through it, so that both draw them by one rule. A row with nothing over
// its text is copied from its image when the renderer has one
// (RowImageCache), made ahead of the frame by makeRowImage. Reads the
// renderer's state and caches through its public members; main thread only.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QTextLayout>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "render/LineText.h"
#include "render/RowGeometry.h"
#include "render/ui/ChunkLine.h"
#include "render/ui/LineLayout.h"
#include "render/ui/RowImageCache.h"
#include "storage/Selection.h"

namespace tavrin::render {

class ViewportRenderer;
struct RenderFrame;

class RowPainter {
public:
    // Marker patterns are matched in at most this many bytes of a line.
    static constexpr uint64_t kMarkerLineBytes = 65'536;
    static constexpr double kCaretWidth = 1.5;
    static constexpr double kFoldPillFontSize = 10.5;
    // After the displayed part of a line longer than the display limit.
    static constexpr const char* kTruncationSuffix = " … [line truncated]";

    explicit RowPainter(ViewportRenderer& renderer);
    RowPainter(const RowPainter&) = delete;
    RowPainter& operator=(const RowPainter&) = delete;

    // A row the frame copies from its image (RowImageCache) instead of
    // drawing it.
    struct CopiedRow {
        int64_t row = 0;
        double y = 0;  // the row's top, document y
        const QImage* image = nullptr;
    };
    // The rows of `rows` the frame's dirty rectangle meets whose image shows
    // what they show now, in order. Asked before the frame fills its
    // background, which is not filled under them.
    std::vector<CopiedRow> copiedRows(RenderFrame& frame, RowRange rows);
    // Paints the rows of `rows` the frame's dirty rectangle meets, the end
    // row included: first those copied from their images (`copied`), then
    // the others in order (what they draw past their own row, a tall glyph,
    // shows over a copied neighbour as over a drawn one).
    void drawRows(RenderFrame& frame, RowRange rows, const std::vector<CopiedRow>& copied = {});
    // Draws the row of `line` at `y` into an image for later frames, when
    // it shows only its background, tint and text (RowImageCache) and has no
    // image yet. The frame's painter is not used.
    void makeRowImage(RenderFrame& frame, int64_t line, double y);

    // Lays out the chunks of a line's displayed text a frame builds (those in
    // view and the next one beyond each edge) through the renderer's cache,
    // handing each to `visit` (when set) with whether it ends the displayed
    // text.
    using ChunkVisitor = std::function<void(const ChunkRange&, const ChunkLine&, bool last)>;
    void layOutLineChunks(RenderFrame& frame, int64_t line, const LineSpan& span,
                          const ChunkVisitor& visit);

    // ---- Shared with the wrapped painter ----
    // The end row holds no text: only the current-line band and the carets
    // at the text's end.
    void drawEndRow(RenderFrame& frame, double y);
    // A line's text on one row, with its invisibles and truncation notice.
    void drawLineText(RenderFrame& frame, int64_t line, double y);
    // The pill after a folded line's text, saying how many lines it hides.
    void drawFoldPillLabel(RenderFrame& frame, int64_t hiddenCount, double x, double y);
    // A caret at document x on the row at y, remembered for the blink.
    void drawCaretAt(RenderFrame& frame, double x, double y);
    // The rounded box of a bracket highlight (painter coordinates).
    void drawBracketBox(RenderFrame& frame, const QRectF& box);
    // The marks of the invisible characters in text[from, end), the one at
    // UTF-16 index i drawn at x + xAt(i) on the row at y.
    void drawInvisibleMarks(RenderFrame& frame, const QString& text, qsizetype from, qsizetype end,
                            double x, double y, const std::function<double(qsizetype)>& xAt);
    // The mark of a line break, at document x on the row at y.
    void drawLineBreakMark(RenderFrame& frame, double x, double y);
    // The theme changed: the invisible marks are laid out again.
    void dropMarkLayouts() { invisibleMarkCache_.clear(); }

private:
    // The line's span and visible byte window, and its layout once asked
    // for (xOffset).
    struct RowWindow {
        int64_t line = 0;
        LineSpan span;
        RowGeometry::ByteWindow window;
        std::shared_ptr<const LineLayout> layout;
        bool layoutAsked = false;
    };
    std::optional<RowWindow> rowWindow(RenderFrame& frame, int64_t line, bool contentOnly);
    // x of a byte offset from the text's left edge (from the line layout
    // when there is one).
    double xOffset(RenderFrame& frame, RowWindow& row, uint64_t byte);
    // The text area's part of the row at y.
    QRectF rowBand(const RenderFrame& frame, double y) const;

    void drawRow(RenderFrame& frame, int64_t line, double y);
    void drawSeverityTint(RenderFrame& frame, int64_t line, double y);
    void drawHighlightMarkers(RenderFrame& frame, int64_t line, double y);
    void drawSearchMatches(RenderFrame& frame, int64_t line, double y);
    void drawBracketHighlights(RenderFrame& frame, int64_t line, double y);
    // Each secondary selection that reaches into the row of `line`, in order.
    void forSecondarySelectionsOnRow(RenderFrame& frame, int64_t line,
                                     const std::function<void(const storage::Selection&)>& visit);
    void drawSelections(RenderFrame& frame, int64_t line, double y);
    void drawSelection(RenderFrame& frame, const storage::Selection& selection, int64_t line,
                       double y);
    void drawCarets(RenderFrame& frame, int64_t line, double y);
    void drawCaret(RenderFrame& frame, uint64_t head, int64_t line, double y);
    void drawFoldPill(RenderFrame& frame, int64_t line, double y);
    void drawMarkedTextUnderline(RenderFrame& frame, int64_t line, double y);
    void drawInvisibles(RenderFrame& frame, const ChunkLine& chunk, double x, double y);
    void drawTruncationSuffix(RenderFrame& frame, double x, double y);

    // The key of the image of `line`'s row as the frame would draw it, when
    // nothing but its background, tint and text shows on it.
    std::optional<RowImageCache::Key> rowImageKey(RenderFrame& frame, int64_t line,
                                                  const LineSpan& span);

    // The layout of an invisible mark's glyph, cached until the render
    // state changes.
    const QTextLayout& invisibleMarkLine(const QString& glyph);

    ViewportRenderer& renderer_;
    std::map<QString, std::unique_ptr<QTextLayout>> invisibleMarkCache_;
    // Set when drawLineText draws a chunk through a text layout (a glyph of
    // another font may reach past the row): such a row keeps no image.
    bool drewLaidOutText_ = false;
    uint64_t invisibleMarkCacheVersion_ = UINT64_MAX;
};

}  // namespace tavrin::render
