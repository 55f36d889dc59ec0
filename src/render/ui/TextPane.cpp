#include "render/ui/TextPane.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "render/EditorTheme.h"
#include "render/ui/SteadyScrollBar.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

TextPane::TextPane(std::shared_ptr<ViewportRenderer> renderer, QWidget* parent)
    : QAbstractScrollArea(parent), renderer_(std::move(renderer)) {
    // A read-only pane has no caret to show; the editor view that builds on
    // it turns the blink on.
    renderer_->caretBlinkVisible = false;
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new SteadyScrollBar(Qt::Horizontal));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TextPane::onVerticalBar);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &TextPane::onHorizontalBar);

    auto& center = platform::NotificationCenter::defaultCenter();
    themeObserver_ = center.addObserver(
        EditorTheme::kThemeChangedNotification,
        alive_.guard([this](const platform::Notification&) { refreshAppearance(); }));
    fontObserver_ = center.addObserver(
        EditorTheme::kFontChangedNotification,
        alive_.guard([this](const platform::Notification&) { refreshAppearance(); }));
    wrapObservers_.push_back(renderer_->wrap->onWrapMapChanged.add([this] { wrapMapChanged(); }));
    // Learned inside a frame: resize after it.
    wrapObservers_.push_back(renderer_->wrap->onExactRowsChanged.add(alive_.guard([this] {
        QMetaObject::invokeMethod(this, alive_.guard([this] { wrapMapChanged(); }),
                                  Qt::QueuedConnection);
    })));
    updateScrollBars();
}

TextPane::~TextPane() {
    Q_EMIT aboutToBeDestroyed();
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(themeObserver_);
    center.removeObserver(fontObserver_);
}

void TextPane::refreshAppearance() {
    TAVRIN_ASSERT_MAIN_THREAD();
    renderer_->apply(EditorTheme::current());
    const double size = EditorTheme::editorFontSize();
    if (size != renderer_->fontSize) {
        // The same row stays at the top: the origin scales with the row height.
        const double oldHeight = renderer_->lineHeight;
        const double topRows = oldHeight > 0 ? static_cast<double>(originY_) / oldHeight : 0;
        renderer_->setFontSize(size);
        if (!followsEnd_) {
            originY_ = static_cast<int64_t>(std::llround(topRows * renderer_->lineHeight));
        }
        // New digit widths make new wrap columns.
        if (renderer_->wrap->wrapEnabled) {
            renderer_->wrap->wrapAdjustCoveredVersion.reset();
            renderer_->wrap->rebuildWrapMap();
        }
    }
    documentChanged();
}

void TextPane::noteTopAnchor() {
    const auto lineHeight = static_cast<int64_t>(std::max(renderer_->lineHeight, 1.0));
    topAnchor_ = renderer_->rowInfo(originY_ / lineHeight);
    topAnchorOffset_ = originY_ % lineHeight;
}

void TextPane::settlePendingTop() {
    const RowInfo wanted = *pendingTop_;
    if (!renderer_->isWrapping() || pendingTopAttempts_ >= kPendingTopAttempts) {
        pendingTop_.reset();
        return;
    }
    ++pendingTopAttempts_;
    const double lineHeight = renderer_->lineHeight;
    const auto& wrap = *renderer_->wrap;
    std::optional<int64_t> targetRow;
    // Pixels between the top of the pane and the wanted row once found.
    int64_t offset = 0;
    if (const auto start = renderer_->wrap->bandRowStart(wanted.line)) {
        targetRow = *start + wanted.rowInLine;
        offset = pendingTopOffset_;
        pendingTop_.reset();
    } else if (wrap.bandIsValid()) {
        // Not in the frame: move a frame's worth towards it and look again.
        const int64_t topRow = static_cast<int64_t>(static_cast<double>(originY_) / lineHeight);
        const int64_t bandEnd =
            wrap.wrappedBandFirstRow + static_cast<int64_t>(wrap.wrappedBandRows.size());
        const int64_t step = std::max<int64_t>(bandEnd - topRow, 1);
        targetRow = wrap.wrappedBandRows.back().line < wanted.line ? topRow + step : topRow - step;
    } else {
        pendingTop_.reset();
        return;
    }
    const auto target =
        static_cast<int64_t>(std::llround(static_cast<double>(*targetRow) * lineHeight)) - offset;
    if (std::clamp<int64_t>(target, 0, maximumOriginY()) == originY_) {
        pendingTop_.reset();
        return;
    }
    QMetaObject::invokeMethod(this, alive_.guard([this, target] {
        const auto pending = pendingTop_;
        const int64_t pendingOffset = pendingTopOffset_;
        setScrollOrigin(originX_, target);
        pendingTop_ = pending;
        pendingTopOffset_ = pendingOffset;
    }),
                              Qt::QueuedConnection);
}

void TextPane::holdRowThroughWrapChange(std::function<std::optional<RowInfo>()> rowOf,
                                        int64_t pixelsFromTop) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (rowOf) {
        heldRow_ = HeldRow{std::move(rowOf), pixelsFromTop};
    } else {
        heldRow_.reset();
    }
}

void TextPane::wrapMapChanged() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The widest line measured unwrapped says nothing about wrapped rows.
    if (renderer_->isWrapping()) renderer_->maxObservedLineWidth = 0;
    const std::optional<HeldRow> held = std::exchange(heldRow_, std::nullopt);
    const std::optional<RowInfo> heldRow = held && held->rowOf ? held->rowOf() : std::nullopt;
    const auto heldStart = heldRow ? renderer_->firstRow(heldRow->line) : std::nullopt;
    if (heldRow && heldStart && !followsEnd_) {
        const int64_t rowInLine = renderer_->isWrapping() ? heldRow->rowInLine : 0;
        const double y = static_cast<double>(*heldStart + rowInLine) * renderer_->lineHeight -
                         static_cast<double>(held->pixelsFromTop);
        originY_ = std::max<int64_t>(0, static_cast<int64_t>(std::llround(y)));
        if (renderer_->isWrapping()) {
            pendingTop_ = RowInfo{heldRow->line, rowInLine};
            pendingTopOffset_ = held->pixelsFromTop;
            pendingTopAttempts_ = 0;
        }
    } else if (topAnchor_) {
        if (const auto row = renderer_->firstRow(topAnchor_->line)) {
            const int64_t rowInLine = renderer_->isWrapping() ? topAnchor_->rowInLine : 0;
            const double y = static_cast<double>(*row + rowInLine) * renderer_->lineHeight +
                             static_cast<double>(topAnchorOffset_);
            originY_ = static_cast<int64_t>(std::llround(y));
            // Far from the last frame the row is an estimate: the next frame
            // says where the line really is.
            if (renderer_->isWrapping() && !followsEnd_) {
                pendingTop_ = RowInfo{topAnchor_->line, rowInLine};
                pendingTopOffset_ = 0;
                pendingTopAttempts_ = 0;
            }
        }
    }
    documentChanged();
}

DocSize TextPane::documentSize() const {
    return renderer_->documentSize(static_cast<double>(viewport()->width()));
}

DocRect TextPane::visibleDocRect() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return {static_cast<double>(originX_), static_cast<double>(originY_),
            static_cast<double>(viewport()->width()), static_cast<double>(viewport()->height())};
}

int64_t TextPane::maximumOriginY() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return maximumOriginYFor(viewport()->height());
}

int64_t TextPane::maximumOriginYFor(int viewportHeight) const {
    const double height = documentSize().height;
    return std::max<int64_t>(
        0, static_cast<int64_t>(std::ceil(height)) + bottomBand_.height - viewportHeight);
}

void TextPane::setOverlayBands(OverlayBand top, OverlayBand bottom) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (top == topBand_ && bottom == bottomBand_) return;
    const bool atEnd = originY_ >= maximumOriginY();
    const bool roomChanged = bottom.height != bottomBand_.height;
    topBand_ = top;
    bottomBand_ = bottom;
    if (!roomChanged) return;
    // A view at the end stays there: the last row clear of the band.
    if (atEnd) originY_ = maximumOriginY();
    documentChanged();
}

int TextPane::topOverlayAt(int64_t y) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return y <= topBand_.reach ? topBand_.height : 0;
}

int TextPane::bottomOverlayAt(int64_t y) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return maximumOriginY() - y <= bottomBand_.reach ? bottomBand_.height : 0;
}

int64_t TextPane::maximumOriginX() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const double width = documentSize().width;
    return std::max<int64_t>(0, static_cast<int64_t>(std::ceil(width)) - viewport()->width());
}

double TextPane::verticalScale() const {
    const int64_t maximum = maximumOriginY();
    return maximum > kScrollBarSteps ? static_cast<double>(maximum) / kScrollBarSteps : 1.0;
}

void TextPane::updateScrollBars() {
    updatingBars_ = true;
    const int64_t maxY = maximumOriginY();
    const double scale = verticalScale();
    const auto steps = static_cast<int>(std::llround(static_cast<double>(maxY) / scale));
    // A bar that keeps having (or not having) a range keeps its range change
    // to itself: told of it, the scroll area lays its bars out again and
    // raises them, which repaints both bars at every step of a building
    // index. The scroll area hears when a bar comes or goes.
    const auto quietWhile = [](QScrollBar* bar, bool hasRange) {
        return QSignalBlocker((bar->maximum() > bar->minimum()) == hasRange ? bar : nullptr);
    };
    QScrollBar* vertical = verticalScrollBar();
    const QSignalBlocker quietVertical = quietWhile(vertical, steps > 0);
    const SteadyScrollBar::Batch verticalChanges(vertical);
    vertical->setRange(0, steps);
    vertical->setPageStep(std::max(1, static_cast<int>(std::lround(viewport()->height() / scale))));
    vertical->setSingleStep(
        std::max(1, static_cast<int>(std::lround(renderer_->lineHeight / scale))));
    vertical->setValue(static_cast<int>(std::llround(static_cast<double>(originY_) / scale)));

    // Until the first frame has drawn rows, how wide they are is not known:
    // the rows in view are laid out now (the frame finds them in the cache),
    // so that the horizontal bar comes, or stays, before the first frame.
    // Told after it, the scroll area would show or hide the bar then, and
    // the viewport, one bar higher or lower, would be drawn again.
    if (!lastFrameOriginY_ && renderer_->maxObservedLineWidth == 0 && !renderer_->isWrapping() &&
        !viewport()->size().isEmpty()) {
        renderer_->layOutRowsAhead(visibleDocRect());
    }
    const int64_t maxX = maximumOriginX();
    QScrollBar* horizontal = horizontalScrollBar();
    const QSignalBlocker quietHorizontal = quietWhile(horizontal, maxX > 0);
    const SteadyScrollBar::Batch horizontalChanges(horizontal);
    horizontal->setRange(0, static_cast<int>(std::min<int64_t>(maxX, INT32_MAX)));
    horizontal->setPageStep(std::max(1, viewport()->width()));
    horizontal->setSingleStep(std::max(1, static_cast<int>(std::lround(renderer_->digitWidth))));
    horizontal->setValue(static_cast<int>(std::min<int64_t>(originX_, INT32_MAX)));
    updatingBars_ = false;
}

void TextPane::onVerticalBar(int value) {
    if (updatingBars_) return;
    followsEnd_ = false;
    const double scale = verticalScale();
    const int64_t y = value >= verticalScrollBar()->maximum()
                          ? maximumOriginY()
                          : static_cast<int64_t>(std::llround(value * scale));
    setScrollOrigin(originX_, y);
}

void TextPane::onHorizontalBar(int value) {
    if (updatingBars_) return;
    setScrollOrigin(value, originY_);
}

void TextPane::scrollContentsBy(int, int) {
    // Scrolling is driven by the 64-bit origin, not by Qt's int offsets.
}

void TextPane::setScrollOrigin(int64_t x, int64_t y) {
    TAVRIN_ASSERT_MAIN_THREAD();
    followsEnd_ = false;
    pendingTop_.reset();
    heldRow_.reset();
    const int64_t clampedX = std::clamp<int64_t>(x, 0, maximumOriginX());
    // Rows are whole pixels apart; keep the origin on a pixel.
    const int64_t clampedY = std::clamp<int64_t>(y, 0, maximumOriginY());
    if (clampedX == originX_ && clampedY == originY_) {
        updateScrollBars();
        return;
    }
    const int64_t dx = clampedX - originX_;
    const bool sideways = clampedY == originY_;
    originX_ = clampedX;
    originY_ = clampedY;
    noteTopAnchor();
    updateScrollBars();
    if (!sideways || !scrollTextSideways(dx)) viewport()->update();
    Q_EMIT viewChanged();
}

bool TextPane::scrollTextSideways(int64_t dx) {
    // The gutter stays where it is; the text beside it moves as drawn
    // pixels and only the strip they uncover is drawn (a typed key past
    // the right edge moves the view a character at a time). Wrapped rows
    // are drawn whole.
    if (renderer_->isWrapping()) return false;
    const int width = viewport()->width();
    const int height = viewport()->height();
    // The gutter and its one-pixel edge. At a fractional gutter width the
    // edge is blended over the text's first column: the columns it covers
    // in part are drawn again.
    const double gutter = renderer_->gutterWidth(renderer_->snapshots().lines);
    const int edge = std::min(width, static_cast<int>(std::floor(gutter)));
    const int left = std::min(width, static_cast<int>(std::ceil(gutter + 1)));
    if (dx == 0 || std::abs(dx) >= width - left) return false;
    // Repaints already asked for move with the pixels.
    viewport()->scroll(static_cast<int>(-dx), 0, QRect(left, 0, width - left, height));
    if (left > edge) viewport()->update(QRect(edge, 0, left - edge, height));
    return true;
}

void TextPane::scrollToLine(int64_t line) {
    TAVRIN_ASSERT_MAIN_THREAD();
    followsEnd_ = false;
    const auto row = renderer_->firstRow(std::max<int64_t>(line, 0));
    if (!row) return;
    setScrollOrigin(originX_, static_cast<int64_t>(
                                  std::llround(static_cast<double>(*row) * renderer_->lineHeight)));
    // Wrapped rows far from the last frame are estimates: the next frame
    // lays the line out and says where it really starts.
    if (renderer_->isWrapping()) {
        pendingTop_ = RowInfo{std::max<int64_t>(line, 0), 0};
        pendingTopOffset_ = 0;
        pendingTopAttempts_ = 0;
    }
}

void TextPane::scrollToTop() {
    TAVRIN_ASSERT_MAIN_THREAD();
    followsEnd_ = false;
    setScrollOrigin(originX_, 0);
}

void TextPane::scrollToEnd() {
    TAVRIN_ASSERT_MAIN_THREAD();
    setScrollOrigin(originX_, maximumOriginY());
    followsEnd_ = true;
}

void TextPane::pageDown() {
    TAVRIN_ASSERT_MAIN_THREAD();
    followsEnd_ = false;
    const double rows = std::max(1.0, std::floor(viewport()->height() / renderer_->lineHeight) - 1);
    setScrollOrigin(originX_, originY_ + static_cast<int64_t>(rows * renderer_->lineHeight));
}

void TextPane::pageUp() {
    TAVRIN_ASSERT_MAIN_THREAD();
    followsEnd_ = false;
    const double rows = std::max(1.0, std::floor(viewport()->height() / renderer_->lineHeight) - 1);
    setScrollOrigin(originX_, originY_ - static_cast<int64_t>(rows * renderer_->lineHeight));
}

std::optional<int64_t> TextPane::topLine() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto row =
        static_cast<int64_t>(std::floor(static_cast<double>(originY_) / renderer_->lineHeight));
    return renderer_->lineForRow(row);
}

TextPane::ContentState TextPane::contentState() const {
    const auto snapshots = renderer_->snapshots();
    const auto& lines = snapshots.lines;
    return {lines.lineCount(),
            lines.estimatedLineCount,
            lines.isComplete,
            lines.epoch,
            lines.windowStart,
            snapshots.pieces.version,
            renderer_->layoutsContentVersion,
            renderer_->rowCount(lines),
            renderer_->gutterWidth(lines)};
}

void TextPane::indexProgressed() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const ContentState now = contentState();
    // Nothing new: the same lines, rows and content, and layouts of it.
    if (shownState_ == now && now.layoutsContentVersion == now.contentVersion) return;
    // The index only found more lines of the same bytes (its last step
    // too): the rows drawn before its frontier stay as they are, so only the
    // rows from the last line it knew before are drawn again (none while the
    // view is above them). A build publishes hundreds of steps; a whole
    // viewport drawn for each takes the main thread's time from the scan and
    // from the frames.
    if (shownState_ && now.contentVersion == shownState_->contentVersion &&
        now.indexEpoch == shownState_->indexEpoch && now.windowStart == shownState_->windowStart &&
        now.layoutsContentVersion == now.contentVersion &&
        now.lineCount >= shownState_->lineCount) {
        refreshForContent(std::max<int64_t>(shownState_->lineCount - 1, 0));
        return;
    }
    documentChanged();
}

void TextPane::documentChanged() {
    TAVRIN_ASSERT_MAIN_THREAD();
    refreshForContent(std::nullopt);
}

void TextPane::documentAppended(int64_t firstChangedLine) {
    TAVRIN_ASSERT_MAIN_THREAD();
    refreshForContent(firstChangedLine);
}

void TextPane::refreshForContent(std::optional<int64_t> appendedFrom) {
    const std::optional<ContentState> before = shownState_;
    const int64_t oldX = originX_;
    const int64_t oldY = originY_;
    shownState_ = contentState();
    if (followsEnd_) {
        originY_ = maximumOriginY();
    } else {
        originY_ = std::clamp<int64_t>(originY_, 0, maximumOriginY());
    }
    originX_ = std::clamp<int64_t>(originX_, 0, maximumOriginX());
    updateScrollBars();
    if (originX_ != oldX) {
        // Narrower text moved the view sideways: every row moved (also
        // within a held span, which repaints only its own rows).
        viewport()->update();
    } else if (!appendedFrom || holdingRedraws_ ||
               !repaintAppended(*appendedFrom, before, oldX, oldY)) {
        redraw();
    }
    Q_EMIT viewChanged();
}

bool TextPane::repaintAppended(int64_t firstChangedLine, const std::optional<ContentState>& before,
                               int64_t oldOriginX, int64_t oldOriginY) {
    // Rows are lines one to one, a whole number of pixels high, and the
    // gutter keeps its width: the lines before the append are drawn as they
    // were, only higher up when the origin moved.
    const auto& renderer = *renderer_;
    if (!before || renderer.isWrapping() || renderer.foldProjection || renderer.filterProjection)
        return false;
    const double h = renderer.lineHeight;
    if (h < 1 || h != std::round(h) || oldOriginX != originX_ ||
        before->gutterWidth != shownState_->gutterWidth) {
        return false;
    }
    const int width = viewport()->width();
    const int height = viewport()->height();
    // Following the end while the index counts lines above the view: the
    // rows show the text's last lines, found from its end and numbered from
    // the estimated end, in the same places as before; only their "~"
    // numbers follow the estimate. The gutter strip is drawn again.
    if (followsEnd_ && !shownState_->isComplete &&
        before->contentVersion == shownState_->contentVersion) {
        const auto top = renderer.lineForRow(originY_ / static_cast<int64_t>(h));
        if (top && *top >= shownState_->lineCount) {
            const int gutter = static_cast<int>(std::ceil(shownState_->gutterWidth));
            viewport()->update(QRect(0, 0, std::min(gutter, width), height));
            return true;
        }
    }
    const auto row = renderer.firstRow(std::max<int64_t>(firstChangedLine, 0));
    if (!row) return false;
    const int64_t dy = oldOriginY - originY_;
    if (dy <= -height || dy >= height) return false;
    // Repaints already asked for move with the pixels.
    if (dy != 0) viewport()->scroll(0, static_cast<int>(dy), viewport()->rect());
    // From a pixel above the first changed row (a caret on its edge) down.
    const double top = static_cast<double>(*row) * h - static_cast<double>(originY_) - 1;
    const int y = static_cast<int>(std::clamp(std::floor(top), 0.0, static_cast<double>(height)));
    if (y < height) viewport()->update(QRect(0, y, width, height - y));
    return true;
}

void TextPane::redraw() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (holdingRedraws_) {
        heldRedraw_ = true;
        return;
    }
    viewport()->update();
}

void TextPane::holdRedraws() {
    TAVRIN_ASSERT_MAIN_THREAD();
    holdingRedraws_ = true;
    heldRedraw_ = false;
    heldOrigin_ = {originX_, originY_};
}

void TextPane::endHeldRedraws(std::optional<RowChange> change) {
    TAVRIN_ASSERT_MAIN_THREAD();
    holdingRedraws_ = false;
    if (!std::exchange(heldRedraw_, false)) return;
    // The changed rows in view may widen the document: the horizontal bar
    // follows in the frame that draws them (which would learn it too late,
    // and draw the bar again in a frame of its own).
    if (change && !renderer_->isWrapping() && renderer_->lineHeight > 0) {
        const double h = renderer_->lineHeight;
        const auto top = static_cast<int64_t>(std::floor(static_cast<double>(originY_) / h));
        const auto bottom = static_cast<int64_t>(
            std::ceil(static_cast<double>(originY_ + viewport()->height()) / h));
        for (int64_t row = std::max(change->first, top); row <= std::min(change->last, bottom);
             ++row) {
            if (const auto line = renderer_->lineForRow(row)) noteLineWidth(*renderer_, *line);
        }
        if (renderer_->maxObservedLineWidth != lastDocumentWidth_) {
            lastDocumentWidth_ = renderer_->maxObservedLineWidth;
            updateScrollBars();
        }
    }
    // A sideways move meanwhile has moved the drawn pixels (or asked for the
    // whole view): the rows are drawn at the new origin as at the old one.
    if (!change || heldOrigin_.second != originY_ || renderer_->isWrapping()) {
        viewport()->update();
        return;
    }
    const double h = renderer_->lineHeight;
    const int width = viewport()->width();
    const int height = viewport()->height();
    const auto rowTop = [&](int64_t row) {
        return static_cast<double>(row) * h - static_cast<double>(originY_);
    };
    const auto clampY = [height](double y) {
        return static_cast<int>(std::clamp(y, 0.0, static_cast<double>(height)));
    };
    int64_t last = change->last;
    if (change->shift != 0) {
        // The rows below move as drawn pixels when rows are whole pixels
        // apart; else they are drawn anew.
        const double dy = static_cast<double>(change->shift) * h;
        const int top = clampY(rowTop(change->last + 1 - std::max<int64_t>(change->shift, 0)));
        if (h != std::round(h) || std::abs(dy) >= height - top) {
            last =
                std::max(last, static_cast<int64_t>((static_cast<double>(originY_ + height)) / h));
        } else {
            // The gutter's numbers move with the lines: it is drawn anew.
            const int left = std::min(
                width,
                static_cast<int>(std::ceil(renderer_->gutterWidth(renderer_->snapshots().lines))));
            if (top < height && left < width)
                viewport()->scroll(0, static_cast<int>(dy),
                                   QRect(left, top, width - left, height - top));
        }
    }
    if (change->linesMoved || change->shift != 0) {
        const int left =
            static_cast<int>(std::ceil(renderer_->gutterWidth(renderer_->snapshots().lines)));
        if (left > 0) viewport()->update(QRect(0, 0, std::min(left, width), height));
    }
    // A pixel either side for what is drawn on the rows' edges (the caret).
    const int y0 = clampY(std::floor(rowTop(change->first) - 1));
    const int y1 = clampY(std::ceil(rowTop(last + 1) + 1));
    if (y1 > y0) viewport()->update(QRect(0, y0, width, y1 - y0));
}

void TextPane::paintEvent(QPaintEvent* event) {
    const auto started = std::chrono::steady_clock::now();
    // The frame reads the document as it is now, which may be ahead of the
    // last index progress the pane was told about (the estimate of a
    // building index changes with every step): keep the origin inside the
    // document of this frame, and at its end when following the end.
    // The pixels this frame does not draw were drawn at the old origin (an
    // append asks only for its own rows and moves the others): when the
    // frame is not the whole viewport, the next one draws them anew, or the
    // rows above the ones drawn would stay as they were, lines apart from
    // them.
    const int64_t maxY = maximumOriginY();
    if (followsEnd_ ? originY_ != maxY : originY_ > maxY) {
        originY_ = maxY;
        const bool partial = !(QRegion(viewport()->rect()) - event->region()).isEmpty();
        QMetaObject::invokeMethod(
            this,
            [this, partial] {
                updateScrollBars();
                if (partial) viewport()->update();
            },
            Qt::QueuedConnection);
    }
    QPainter painter(viewport());
    const DocRect visible = visibleDocRect();
    // The parts of a region of a few rectangles are drawn one at a time: the
    // gutter's strip and the band of rows that an edit changes would
    // otherwise be drawn as the whole view that holds both.
    constexpr int kMaxParts = 8;
    const QRegion region = event->region().intersected(viewport()->rect());
    const auto drawPart = [&](const QRect& dirty) {
        const DocRect dirtyDoc{visible.x + dirty.x(), visible.y + dirty.y(),
                               static_cast<double>(dirty.width()),
                               static_cast<double>(dirty.height())};
        renderer_->draw(painter, visible, dirtyDoc);
    };
    if (region.rectCount() <= kMaxParts) {
        for (const QRect& part : region) drawPart(part);
    } else {
        drawPart(region.boundingRect());
    }
    painter.end();
    lastFrameMs_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    noteTopAnchor();
    if (pendingTop_) settlePendingTop();
    Q_EMIT framePainted(lastFrameMs_);
    layOutAheadAfterMove();
    // Drawing may have found wider lines: let the horizontal bar follow.
    const double width = renderer_->maxObservedLineWidth;
    if (width != lastDocumentWidth_) {
        lastDocumentWidth_ = width;
        QMetaObject::invokeMethod(
            this, [this] { updateScrollBars(); }, Qt::QueuedConnection);
    }
}

void TextPane::layOutAheadAfterMove() {
    const auto before = lastFrameOriginY_;
    lastFrameOriginY_ = originY_;
    if (!before || *before == originY_) return;
    aheadBelow_ = originY_ > *before;
    if (layingOutAhead_) return;
    layingOutAhead_ = true;
    QTimer::singleShot(0, this, [this] {
        layingOutAhead_ = false;
        DocRect next = visibleDocRect();
        next.y += aheadBelow_ ? next.height : -next.height;
        const double end = next.y + next.height;
        next.y = std::max(next.y, 0.0);
        layOutAheadSlice(next.y, end, originY_, endPagesAhead());
    });
}

std::vector<std::pair<double, double>> TextPane::endPagesAhead() const {
    // Rows already laid out are only looked up again (their images kept
    // as recently used), so asking after every move costs little.
    std::vector<std::pair<double, double>> spans;
    const double height = viewport()->height();
    if (static_cast<double>(originY_) > 0) spans.emplace_back(0.0, height);
    const int64_t last = maximumOriginY();
    if (renderer_->snapshots().lines.isComplete && originY_ < last)
        spans.emplace_back(static_cast<double>(last), static_cast<double>(last) + height);
    return spans;
}

void TextPane::layOutAheadSlice(double from, double to, int64_t forOriginY,
                                std::vector<std::pair<double, double>> thenSpans) {
    // A slice of rows at a time, each on a turn of its own: a key that comes
    // meanwhile (its frame is queued behind the slice being laid out) waits
    // for one slice at most, not for a page of rows that may each be read
    // from a different part of a large file. A move since makes the rest
    // moot: the frame it brings asks for its own rows ahead.
    if (originY_ != forOriginY) return;
    double rest = from;
    if (from < to) {
        const double sliceHeight = kAheadSliceRows * std::max(renderer_->lineHeight, 1.0);
        DocRect slice = visibleDocRect();
        slice.y = from;
        slice.height = std::min(sliceHeight, to - from);
        renderer_->layOutRowsAhead(slice);
        rest = from + slice.height;
    }
    if (rest >= to) {
        if (thenSpans.empty()) return;
        std::tie(rest, to) = thenSpans.front();
        thenSpans.erase(thenSpans.begin());
    }
    // The pane is the timer's context: nothing runs once it is gone.
    QTimer::singleShot(0, this,
                       [this, rest, to, forOriginY, spans = std::move(thenSpans)]() mutable {
                           layOutAheadSlice(rest, to, forOriginY, std::move(spans));
                       });
}

void TextPane::focusInEvent(QFocusEvent*) {
    // Rows look the same with and without the keyboard focus (a view that
    // shows a caret draws it anew itself): nothing is repainted, where
    // Qt's default repaints the whole widget.
}

void TextPane::focusOutEvent(QFocusEvent*) {}

bool TextPane::event(QEvent* event) {
    // The rows are drawn in the theme's colours, never in the palette's: the
    // window becoming active or inactive changes nothing in them. Qt answers
    // it by repainting every widget whose palette differs between its
    // active and inactive colours (the application's does), which drew the
    // whole viewport at each switch of windows, and once more right after a
    // window's first frame. The pane's other widgets (its scroll bars) and
    // the widgets over the rows still hear of it.
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
        const auto passOn = [event](QObject* parent, QObject* skipped) {
            for (QObject* child : parent->children()) {
                auto* widget = qobject_cast<QWidget*>(child);
                if (child != skipped && widget && widget->isVisible() && !widget->isWindow())
                    QCoreApplication::sendEvent(widget, event);
            }
        };
        passOn(this, viewport());
        passOn(viewport(), nullptr);
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void TextPane::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The viewport's height changed (a new window size, or a horizontal
    // scroll bar that came or went when wider rows were drawn): a view that
    // showed the end of the document shows it still, its last row whole.
    const int height = viewport()->height();
    if (height != viewportHeight_) {
        const bool atEnd = viewportHeight_ > 0 && originY_ >= maximumOriginYFor(viewportHeight_);
        viewportHeight_ = height;
        if (atEnd) originY_ = maximumOriginY();
    }
    documentChanged();
}

void TextPane::keyPressEvent(QKeyEvent* event) {
    const bool control = event->modifiers() & Qt::ControlModifier;
    const auto lineHeight = static_cast<int64_t>(renderer_->lineHeight);
    const auto column = static_cast<int64_t>(std::ceil(renderer_->digitWidth));
    switch (event->key()) {
        case Qt::Key_Down:
            followsEnd_ = false;
            setScrollOrigin(originX_, originY_ + lineHeight);
            break;
        case Qt::Key_Up:
            followsEnd_ = false;
            setScrollOrigin(originX_, originY_ - lineHeight);
            break;
        case Qt::Key_PageDown:
            pageDown();
            break;
        case Qt::Key_PageUp:
            pageUp();
            break;
        case Qt::Key_Home:
            if (control) {
                scrollToTop();
            } else {
                setScrollOrigin(0, originY_);
            }
            break;
        case Qt::Key_End:
            if (control) {
                scrollToEnd();
            } else {
                setScrollOrigin(maximumOriginX(), originY_);
            }
            break;
        case Qt::Key_Left:
            setScrollOrigin(originX_ - kArrowColumns * column, originY_);
            break;
        case Qt::Key_Right:
            setScrollOrigin(originX_ + kArrowColumns * column, originY_);
            break;
        default:
            QAbstractScrollArea::keyPressEvent(event);
            return;
    }
    event->accept();
}

void TextPane::wheelEvent(QWheelEvent* event) {
    QPoint pixels = event->pixelDelta();
    if (pixels.isNull()) {
        const QPoint angle = event->angleDelta();
        const double rows = kWheelRowsPerNotch * renderer_->lineHeight / 120.0;
        pixels = QPoint(static_cast<int>(std::lround(angle.x() * rows)),
                        static_cast<int>(std::lround(angle.y() * rows)));
    }
    if (event->modifiers() & Qt::ShiftModifier) pixels = QPoint(pixels.y(), pixels.x());
    if (pixels.y() != 0) followsEnd_ = false;
    setScrollOrigin(originX_ - pixels.x(), originY_ - pixels.y());
    event->accept();
}

}  // namespace tavrin::render
