#pragma once
// A read-only text pane: a scroll area over one document's renderer. The
// scroll origin is a 64-bit document position; the scroll bars are scaled
// when the document is taller than a scroll bar can count, and no widget is
// ever sized to the document. Arrows, Page Up/Down, Home/End, Ctrl+Home/End
// and the wheel scroll it. Main thread only.

#include <QAbstractScrollArea>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "render/RowGeometry.h"

namespace tavrin::render {

class ViewportRenderer;

class TextPane : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Scroll bars count at most this many steps; taller documents scale.
    static constexpr int64_t kScrollBarSteps = int64_t{1} << 30;
    static constexpr int kWheelRowsPerNotch = 3;
    static constexpr int kArrowColumns = 4;

    explicit TextPane(std::shared_ptr<ViewportRenderer> renderer, QWidget* parent = nullptr);
    ~TextPane() override;

    ViewportRenderer& renderer() const { return *renderer_; }
    const std::shared_ptr<ViewportRenderer>& sharedRenderer() const { return renderer_; }

    // The visible part of the document, in document coordinates.
    DocRect visibleDocRect() const;

    // A band at the top or the bottom of the viewport that a widget
    // floating over the pane covers (a slice's chunk capsules): `height`
    // pixels, while the view is within `reach` pixels of that end of the
    // document. The document scrolls the bottom band's height past its last
    // row, so that the last row can be read above it, and a caret is
    // revealed clear of the bands that cover the view where it goes.
    struct OverlayBand {
        int height = 0;
        int64_t reach = 0;
        bool operator==(const OverlayBand&) const = default;
    };
    void setOverlayBands(OverlayBand top, OverlayBand bottom);
    // The heights the bands cover with the origin at `y`.
    int topOverlayAt(int64_t y) const;
    int bottomOverlayAt(int64_t y) const;
    int64_t scrollOriginX() const { return originX_; }
    int64_t scrollOriginY() const { return originY_; }
    int64_t maximumOriginY() const;
    int64_t maximumOriginX() const;
    // Moves the origin (clamped to the document).
    void setScrollOrigin(int64_t x, int64_t y);
    // Puts a line at the top of the pane (0-based; clamped).
    void scrollToLine(int64_t line);
    void scrollToTop();
    // Shows the last screen; stays there while the document grows until the
    // next scroll elsewhere.
    void scrollToEnd();
    void pageDown();
    void pageUp();
    // The first line shown at the top.
    std::optional<int64_t> topLine() const;

    // The document or its index changed: new size, repaint.
    void documentChanged();
    // Bytes were added at the end of the document and nothing else changed:
    // as documentChanged(), but the rows of the lines before
    // `firstChangedLine` keep their drawn pixels (moved up when the pane
    // follows the end) and only the rows from that line on are drawn anew;
    // rows out of sight are not drawn at all. Anything the rows' pixels
    // cannot simply move for (wrapped or projected rows, a new gutter width,
    // a horizontal move) repaints the whole viewport.
    void documentAppended(int64_t firstChangedLine);
    // The line index published a step: as documentChanged(), unless the pane
    // was already brought up to this state (an edit brings its own lines and
    // repaints its own rows; the index step that follows it has nothing more).
    void indexProgressed();

    // Repaints the whole viewport; inside a held span (below) only notes
    // that a repaint is wanted.
    void redraw();
    // What an edit changed on screen, in rows: rows `first` to `last` show
    // new content; every row below shows what the row `shift` rows above it
    // showed before (the lines below moved by `shift` rows, and with them
    // their line numbers when `linesMoved`: the gutter is drawn anew).
    struct RowChange {
        int64_t first = 0;
        int64_t last = 0;
        int64_t shift = 0;
        bool linesMoved = false;
    };
    // A span (a typed key, say) in which the pane's own repaints (`redraw`,
    // `documentChanged`) are held back. `endHeldRedraws` then repaints the
    // changed rows and moves the drawn pixels of the rows below, when that is
    // all that changed and the origin stayed (or moved sideways only), or
    // else the whole viewport. Repaints asked of the viewport directly and
    // scrolling still repaint at once (a sideways move only the strip it
    // uncovers). Spans do not nest.
    void holdRedraws();
    void endHeldRedraws(std::optional<RowChange> change);
    // The theme or font changed: ask the current ones again.
    void refreshAppearance();

    // The wrap row map was replaced or removed: new size, same top line
    // (or the held row below).
    void wrapMapChanged();
    // Through the next change of the wrap row map (word wrap turned on or
    // off, a new wrap column), keeps the row that `rowOf` names then at
    // `pixelsFromTop` below the top of the pane, instead of the top line.
    // `rowOf` is asked once the new map is in place (none: the top line
    // stays); a scroll before that drops the hold, and so does an empty
    // `rowOf`.
    void holdRowThroughWrapChange(std::function<std::optional<RowInfo>()> rowOf,
                                  int64_t pixelsFromTop);

    // Statistics of painting (the benchmarks read them).
    double lastFrameMilliseconds() const { return lastFrameMs_; }

Q_SIGNALS:
    // A frame was painted, with the time it took.
    void framePainted(double milliseconds);
    // The origin, the document or the appearance changed (the minimap
    // follows).
    void viewChanged();
    // The pane is being deleted: sent while it is still whole, before its
    // members, its viewport and its child objects go.
    void aboutToBeDestroyed();

protected:
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // What documentChanged() last brought the pane up to.
    struct ContentState {
        int64_t lineCount = 0;
        int64_t estimatedLineCount = 0;
        bool isComplete = false;
        uint64_t indexEpoch = 0;
        uint64_t windowStart = 0;
        uint64_t contentVersion = 0;
        std::optional<uint64_t> layoutsContentVersion;
        int64_t rows = 0;
        double gutterWidth = 0;
        bool operator==(const ContentState&) const = default;
    };
    ContentState contentState() const;
    std::optional<ContentState> shownState_;
    // documentChanged() and documentAppended(): with `appendedFrom`, the
    // first line an append changed.
    void refreshForContent(std::optional<int64_t> appendedFrom);
    // Moves the drawn rows by the origin's change and asks for the rows from
    // `firstChangedLine` on; false when the whole viewport must be drawn.
    bool repaintAppended(int64_t firstChangedLine, const std::optional<ContentState>& before,
                         int64_t oldOriginX, int64_t oldOriginY);

    void updateScrollBars();
    // After a sideways move of `dx` pixels: moves the drawn text area by it
    // and asks for the strip it uncovers; false when the whole viewport must
    // be drawn.
    bool scrollTextSideways(int64_t dx);
    bool holdingRedraws_ = false;
    bool heldRedraw_ = false;
    std::pair<int64_t, int64_t> heldOrigin_{0, 0};
    void noteTopAnchor();
    void settlePendingTop();
    void onVerticalBar(int value);
    void onHorizontalBar(int value);
    double verticalScale() const;
    DocSize documentSize() const;

    // The largest origin for a viewport of `height` pixels.
    int64_t maximumOriginYFor(int height) const;

    std::shared_ptr<ViewportRenderer> renderer_;
    int64_t originX_ = 0;
    int64_t originY_ = 0;
    OverlayBand topBand_;
    OverlayBand bottomBand_;
    // The viewport's height the origin was last kept for.
    int viewportHeight_ = 0;
    bool followsEnd_ = false;
    bool updatingBars_ = false;
    double lastFrameMs_ = 0;
    double lastDocumentWidth_ = 0;
    // The line and row within it at the top (after the last scroll or
    // frame), and how far into that row the origin was: kept in place when
    // the wrap map changes, appears or goes.
    std::optional<RowInfo> topAnchor_;
    // A row of a line asked to be at the top of wrapped rows (or
    // `pendingTopOffset_` pixels below it), checked after a frame.
    std::optional<RowInfo> pendingTop_;
    int64_t pendingTopOffset_ = 0;
    // The row to keep in place through the next wrap map change.
    struct HeldRow {
        std::function<std::optional<RowInfo>()> rowOf;
        int64_t pixelsFromTop = 0;
    };
    std::optional<HeldRow> heldRow_;
    int pendingTopAttempts_ = 0;
    static constexpr int kPendingTopAttempts = 6;
    int64_t topAnchorOffset_ = 0;
    // The origin the last frame showed; a frame after a vertical move has
    // the rows a further move the same way shows laid out in the next turn
    // of the loop (a page down then finds its page in the cache).
    std::optional<int64_t> lastFrameOriginY_;
    bool layingOutAhead_ = false;  // the next turn's layout is asked for
    // Rows laid out ahead per turn of the event loop.
    static constexpr double kAheadSliceRows = 12;
    bool aheadBelow_ = true;  // below the view (else above), the last move's way
    void layOutAheadAfterMove();
    // Lays out the rows ahead from `from` to `to` (document y), a slice per
    // turn, while the origin stays at `forOriginY`; then the spans of
    // `thenSpans`, in order (the pages a jump to either end shows).
    void layOutAheadSlice(double from, double to, int64_t forOriginY,
                          std::vector<std::pair<double, double>> thenSpans = {});
    // The first page and, once every line is counted, the last one, when
    // the view shows neither: the pages Ctrl+Home and Ctrl+End show.
    std::vector<std::pair<double, double>> endPagesAhead() const;
    uint64_t themeObserver_ = 0;
    uint64_t fontObserver_ = 0;
    platform::ObserverTokens wrapObservers_;
    // Callbacks that come after the pane has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::render
