#include "render/ui/MinimapView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

namespace {

// Tall fills (the background, the part in view) are drawn in bands of this
// many device rows: each stays on the painting thread (BandedPaint.h).
constexpr int kMinimapBandDeviceRows = 64;

// The row of [first, end) with the most trailing zero bits; `first` for an
// empty range.
int64_t sampleOf(int64_t first, int64_t end) {
    if (end - first <= 1) return first;
    const auto lower = static_cast<uint64_t>(first);
    const auto upper = static_cast<uint64_t>(end - 1);
    // Both agree above bit h; upper has it set, lower not. The range holds
    // upper with the bits below h cleared, unless lower has all of its bits
    // from h down cleared (then lower has more trailing zeros).
    const int h = std::bit_width(lower ^ upper) - 1;
    if ((lower & ((uint64_t{2} << h) - 1)) == 0) return first;
    return static_cast<int64_t>(upper & ~((uint64_t{1} << h) - 1));
}

}  // namespace

MinimapView::MinimapView(TextPane* editor, QWidget* parent) : QWidget(parent), editorView(editor) {
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setMouseTracking(false);
    setFixedWidth(kPreferredWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    if (editor) connect(editor, &TextPane::viewChanged, this, [this] { update(); });
    themeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        EditorTheme::kThemeChangedNotification,
        alive_.guard([this](const platform::Notification&) { update(); }));
}

MinimapView::~MinimapView() {
    platform::NotificationCenter::defaultCenter().removeObserver(themeObserver_);
}

void MinimapView::paintEvent(QPaintEvent*) {
    const auto started = std::chrono::steady_clock::now();
    QPainter painter(this);
    drawMinimap(painter);
    painter.end();
    // After the drawing, which brings the tick cache up to the inputs.
    paintedInputs_ = currentInputs();
    lastFrameMs_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
}

void MinimapView::updateIfChanged() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!paintedInputs_ || paintedInputs_ != currentInputs()) update();
}

std::optional<MinimapView::PaintInputs> MinimapView::currentInputs() const {
    if (!editorView) return std::nullopt;
    const ViewportRenderer& renderer = editorView->renderer();
    const DocumentSnapshots snapshots = renderer.snapshots();
    const auto& lines = snapshots.lines;
    const auto& language = renderer.syntaxLanguage();
    const bool ticks = language && language->isLog;
    const auto& tint = *renderer.severityTint;
    const SoftWrap& wrap = *renderer.wrap;
    const bool wrapping = wrap.active();
    const bool bandValid = wrapping && wrap.bandIsValid();
    PaintInputs inputs{{width(),
                        height(),
                        devicePixelRatioF(),
                        EditorTheme::current(),
                        snapshots.pieces.version,
                        {lines.storage},
                        lines.lineCount(),
                        lines.bytesScanned(),
                        lines.bufferLength(),
                        lines.isComplete,
                        lines.epoch,
                        lines.windowStart,
                        renderer.lineRowCount(lines),
                        {wrapping ? wrap.wrapMap : nullptr},
                        {renderer.filterProjection},
                        {renderer.foldProjection},
                        renderer.renderStateVersion,
                        maxSampledLineBytes,
                        ticks,
                        {ticks ? tint.logSeverityRules : nullptr},
                        ticks ? snapshots.pieces.version : 0,
                        ticks ? tint.severityBudget.generation : 0,
                        tickGeneration_},
                       stripComplete_ && cachesStrip,
                       bandValid ? wrap.wrappedBandFirstRow : 0,
                       bandValid ? wrap.wrappedBandRows.size() : 0,
                       bandValid,
                       {},
                       editorView->visibleDocRect(),
                       renderer.lineHeight};
    if (const auto bookmarks = renderer.bookmarkSource.lock())
        inputs.bookmarks = bookmarks->lines();
    return inputs;
}

double MinimapView::stripHeight(int64_t rows) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return std::min(static_cast<double>(height()),
                    static_cast<double>(std::max<int64_t>(rows, 0)) * kMaximumRowPixels);
}

void MinimapView::drawMinimap(QPainter& painter) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const EditorTheme theme = EditorTheme::current();
    const double W = width();
    auto paintBackground = [&](QPainter& into, double y, double rowsHigh) {
        paintInBands(
            into, QRectF(0, y, W, rowsHigh).toAlignedRect(), kMinimapBandDeviceRows, 0, [&] {
                into.fillRect(QRectF(0, y, W, rowsHigh), toQColor(theme.gutterBackground));
                if (theme.gutterSeparator) {
                    into.fillRect(QRectF(0, y, 1.0, rowsHigh), toQColor(*theme.gutterSeparator));
                }
            });
    };
    auto emptyStrip = [&] {
        paintBackground(painter, 0, height());
        strip_ = QImage();
        stripLines_.clear();
    };
    if (!editorView) return emptyStrip();
    ViewportRenderer& renderer = editorView->renderer();
    const DocumentSnapshots snapshots = renderer.snapshots();
    const auto& lines = snapshots.lines;
    // The map shows lines: the row below the last line that holds the end
    // of a text ending with a line break is not part of it.
    const int64_t rows = renderer.lineRowCount(lines);
    if (rows < 1 || height() <= kMinimumHeight) return emptyStrip();
    // A short document takes the top of the strip, a few pixels a row.
    const double h = stripHeight(rows);
    const int H = std::max(1, static_cast<int>(h));
    const int64_t lineCount = lines.lineCount();

    // Ticks in logs, cached per snapshot version, rules and budget generation.
    const auto& language = renderer.syntaxLanguage();
    const bool ticks = language && language->isLog;
    auto& tint = *renderer.severityTint;
    if (ticks) {
        if (snapshots.pieces.version != tickCacheVersion || !tickCacheRules ||
            tickCacheRules != tint.logSeverityRules ||
            tickCacheBudgetGeneration != tint.severityBudget.generation ||
            static_cast<int64_t>(tickCache.size()) > tickCacheLimit) {
            tickCache.clear();
            tickCacheVersion = snapshots.pieces.version;
            tickCacheRules = tint.logSeverityRules;
            tickCacheBudgetGeneration = tint.severityBudget.generation;
            ++tickGeneration_;
        }
    } else if (!tickCache.empty()) {
        tickCache.clear();
        ++tickGeneration_;
    }
    if (!ticks) shownTicks_.clear();

    // The document line of each pixel row's sampled row: the wrapped band
    // where it holds the row, else the wrap map, then the projection.
    const SoftWrap& wrap = *renderer.wrap;
    const bool wrapping = wrap.active();
    const bool bandValid = wrapping && wrap.bandIsValid();
    const storage::LineProjection* projection = renderer.projection();
    // Pixel row p shows rows [p × rows / H, (p + 1) × rows / H) and samples
    // the one with the most trailing zero bits. A growing log moves every
    // pixel's rows with each block, but a pixel keeps its sample until its
    // rows move past it: the rows sampled are mostly the ones sampled
    // before, and their severities are cached. p × rows stays far below
    // 2^63: rows are counted in the billions at most and a strip is a few
    // thousand pixels tall.
    auto sampledRow = [&](int p) {
        return sampleOf(static_cast<int64_t>(p) * rows / H, static_cast<int64_t>(p + 1) * rows / H);
    };
    const double maxBytes = static_cast<double>(std::max<uint64_t>(maxSampledLineBytes, 1));
    // The bar's length of a line (0: no bar).
    auto barBytes = [&](std::optional<int64_t> line) -> uint64_t {
        if (!line || *line < 0 || *line >= lineCount) return 0;
        const auto start = lines.lineStart(*line);
        if (!start) return 0;
        uint64_t end = 0;
        if (auto next = lines.lineStart(*line + 1)) {
            end = *next;
        } else if (lines.isComplete) {
            end = lines.bufferLength();
        }
        return std::min<uint64_t>(end > *start ? end - *start : 0, maxSampledLineBytes);
    };
    const QColor bar = toQColor(theme.text.withAlpha(0.3));
    const QColor orangeColor =
        toQColor(systemColor(SystemColor::orange, theme.dark()).withAlpha(0.85));
    const QColor redColor = toQColor(systemColor(SystemColor::red, theme.dark()).withAlpha(0.9));
    auto tickOf = [](lognav::LogSeverity level) -> uint8_t {
        if (level == lognav::LogSeverity::warn) return 1;
        if (level == lognav::LogSeverity::error || level == lognav::LogSeverity::fatal) return 2;
        return 0;
    };
    // A pixel row's bar for a line of `length` bytes, and its tick.
    auto drawBar = [&](QPainter& into, int p, uint64_t length) {
        into.fillRect(QRectF(5.0, p, (W - 10.0) * static_cast<double>(length) / maxBytes, 1.0),
                      bar);
    };
    auto drawTick = [&](QPainter& into, int p, uint8_t tick) {
        if (tick != 0)
            into.fillRect(QRectF(1.0, p, W - 1.0, 1.0), tick == 1 ? orangeColor : redColor);
    };

    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    StripKey key{width(),
                 height(),
                 dpr,
                 theme,
                 snapshots.pieces.version,
                 {lines.storage},
                 lineCount,
                 lines.bytesScanned(),
                 lines.bufferLength(),
                 lines.isComplete,
                 lines.epoch,
                 lines.windowStart,
                 rows,
                 {wrapping ? wrap.wrapMap : nullptr},
                 {renderer.filterProjection},
                 {renderer.foldProjection},
                 renderer.renderStateVersion,
                 maxSampledLineBytes,
                 ticks,
                 {ticks ? tickCacheRules : nullptr},
                 ticks ? tickCacheVersion : 0,
                 ticks ? tickCacheBudgetGeneration : 0,
                 tickGeneration_};
    if (!cachesStrip || !stripComplete_ || strip_.isNull() || !(key == stripKey_)) {
        ++stripRedraws_;
        stripKey_ = std::move(key);
        stripComplete_ = true;
        const QSize pixels(std::max(1, static_cast<int>(std::ceil(W * dpr))),
                           std::max(1, static_cast<int>(std::ceil(height() * dpr))));
        if (strip_.size() != pixels) strip_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        strip_.setDevicePixelRatio(dpr);
        strip_.fill(Qt::transparent);
        QPainter into(&strip_);
        into.setRenderHints(painter.renderHints());
        paintBackground(into, 0, height());

        // The map's answers for the sampled rows hold until the map, the row
        // count or the strip's height changes.
        if (wrapping && (sampledMap_ != wrap.wrapMap || sampledRows_ != rows ||
                         static_cast<int>(sampledVisibleLines_.size()) != H)) {
            std::vector<int64_t> mapRows(static_cast<size_t>(H));
            for (int p = 0; p < H; ++p) mapRows[static_cast<size_t>(p)] = sampledRow(p);
            const auto positions = wrap.wrapMap->lines(mapRows);
            sampledVisibleLines_.resize(positions.size());
            for (size_t i = 0; i < positions.size(); ++i) {
                sampledVisibleLines_[i] = positions[i].visibleLine;
            }
            sampledMap_ = wrap.wrapMap;
            sampledRows_ = rows;
        } else if (!wrapping && sampledMap_) {
            sampledMap_.reset();
            sampledVisibleLines_.clear();
        }
        // The image holds the rows as the map places them; the band's
        // corrections are drawn over it on each paint.
        stripLines_.assign(static_cast<size_t>(H), -1);
        std::vector<uint8_t> shown(ticks ? static_cast<size_t>(H) : 0, 0);
        // Pixel rows whose line's severity neither cache holds.
        std::vector<std::pair<int, int64_t>> unknown;
        std::vector<int64_t> unknownLines;
        for (int p = 0; p < H; ++p) {
            const int64_t v =
                wrapping ? sampledVisibleLines_[static_cast<size_t>(p)] : sampledRow(p);
            const auto line = projection ? projection->line(v) : std::optional<int64_t>(v);
            const uint64_t length = barBytes(line);
            if (length == 0) continue;
            stripLines_[static_cast<size_t>(p)] = *line;
            drawBar(into, p, length);
            if (!ticks) continue;
            if (auto it = tickCache.find(*line); it != tickCache.end()) {
                shown[static_cast<size_t>(p)] = tickOf(it->second);
            } else if (const auto level = tint.cachedSeverity(*line, lines, snapshots.pieces,
                                                              SeverityTint::kDrawingMaxBytes)) {
                tickCache.emplace(*line, *level);
                shown[static_cast<size_t>(p)] = tickOf(*level);
            } else {
                // Rows sample lines in order: a line shown on several rows
                // follows itself.
                if (unknown.empty() || unknown.back().second != *line)
                    unknownLines.push_back(*line);
                unknown.emplace_back(p, *line);
            }
        }
        if (!unknown.empty()) {
            const TickKey tickKey{tickCacheVersion, tickCacheRules, tickCacheBudgetGeneration};
            const bool toWorker =
                unknownLines.size() > mainThreadTickLimit && !shownTicks_.empty() &&
                mainThreadTicksVersion_ != tickKey.version && platform::hasMainLoop();
            if (toWorker) {
                if (!tickRequestPending_ || requestedTicks_ != tickKey) {
                    requestTicks(tickKey, snapshots,
                                 tint.severityBudget.effectiveRules(tint.logSeverityRules),
                                 std::move(unknownLines));
                }
                // Meanwhile the row keeps the tick it showed (from the row at
                // the same height when the strip's height changed), and the
                // image is drawn again once the answers are in.
                stripComplete_ = false;
                const size_t before = shownTicks_.size();
                for (const auto& [p, line] : unknown) {
                    shown[static_cast<size_t>(p)] =
                        shownTicks_[static_cast<size_t>(p) * before / static_cast<size_t>(H)];
                }
            } else {
                for (const auto& [p, line] : unknown) {
                    auto it = tickCache.find(line);
                    if (it == tickCache.end()) {
                        it = tickCache
                                 .emplace(line, tint.severity(line, lines, snapshots.pieces,
                                                              SeverityTint::kDrawingMaxBytes))
                                 .first;
                        ++ticksComputed_;
                    }
                    shown[static_cast<size_t>(p)] = tickOf(it->second);
                }
            }
        }
        // Each pixel row shows one tick (rows do not overlap): no order to
        // keep.
        for (int p = 0; p < static_cast<int>(shown.size()); ++p)
            drawTick(into, p, shown[static_cast<size_t>(p)]);
        shownTicks_ = std::move(shown);
    }
    painter.drawImage(QPointF(0, 0), strip_);

    // The rows the pane laid out exactly (its wrapped band) may hold other
    // lines than the map estimates: those pixel rows are drawn again.
    if (bandValid) {
        const int64_t bandFirst = wrap.wrappedBandFirstRow;
        const int64_t bandEnd = bandFirst + static_cast<int64_t>(wrap.wrappedBandRows.size());
        // Pixel row p covers rows [p × rows / H, (p + 1) × rows / H).
        const int pFirst = static_cast<int>(
            std::clamp<int64_t>(bandFirst * H / rows - 1, 0, static_cast<int64_t>(H) - 1));
        const int pEnd = static_cast<int>(
            std::clamp<int64_t>(bandEnd * H / rows + 2, 0, static_cast<int64_t>(H)));
        for (int p = pFirst; p < pEnd; ++p) {
            const int64_t row = sampledRow(p);
            const auto info = wrap.bandRowInfo(row);
            if (!info) continue;
            const uint64_t length = barBytes(info->line);
            const int64_t line = length == 0 ? -1 : info->line;
            if (line == stripLines_[static_cast<size_t>(p)]) continue;
            paintBackground(painter, p, 1.0);
            if (line < 0) continue;
            drawBar(painter, p, length);
            if (!ticks) continue;
            auto it = tickCache.find(line);
            if (it == tickCache.end()) {
                // Lines the pane has just drawn: their severity is mostly
                // at hand, and a band holds one screen of them at most.
                auto level = tint.cachedSeverity(line, lines, snapshots.pieces,
                                                 SeverityTint::kDrawingMaxBytes);
                if (!level) {
                    level = tint.severity(line, lines, snapshots.pieces,
                                          SeverityTint::kDrawingMaxBytes);
                    ++ticksComputed_;
                }
                it = tickCache.emplace(line, *level).first;
            }
            drawTick(painter, p, tickOf(it->second));
        }
    }

    // Bookmarks at their lines' first rows (through the map, kept while the
    // map, the bookmarks, the projection and the snapshot stay the same; the
    // band corrects the rows it holds).
    const QColor caret = toQColor(theme.caret);
    if (const auto bookmarks = renderer.bookmarkSource.lock()) {
        const auto& lines = bookmarks->lines();
        if (bookmarkMap_ != wrap.wrapMap || bookmarkProjection_ != projection ||
            bookmarkVersion_ != snapshots.pieces.version || bookmarkLines_ != lines) {
            bookmarkMap_ = wrapping ? wrap.wrapMap : nullptr;
            bookmarkProjection_ = projection;
            bookmarkVersion_ = snapshots.pieces.version;
            bookmarkLines_ = lines;
            bookmarkRows_.assign(lines.size(), -1);
            for (size_t i = 0; i < lines.size(); ++i) {
                int64_t v = lines[i];
                if (projection) {
                    const auto row = projection->visibleRow(lines[i]);
                    if (!row) continue;
                    v = *row;
                }
                bookmarkRows_[i] = wrapping ? wrap.wrapMap->rowStart(v) : v;
            }
        }
        const int64_t bandFirstLine = bandValid ? wrap.wrappedBandRows.front().line : 0;
        const int64_t bandLastLine = bandValid ? wrap.wrappedBandRows.back().line : -1;
        for (size_t i = 0; i < bookmarkRows_.size(); ++i) {
            int64_t row = bookmarkRows_[i];
            if (row < 0) continue;
            const int64_t line = bookmarkLines_[i];
            if (line >= bandFirstLine && line <= bandLastLine) {
                if (const auto band = wrap.bandRowStart(line)) row = *band;
            }
            if (row >= rows) continue;
            painter.fillRect(
                QRectF(1.0, h * static_cast<double>(row) / static_cast<double>(rows), W - 1.0, 2.0),
                caret);
        }
    }

    // The part in view.
    const double lh = std::max(renderer.lineHeight, 1.0);
    const DocRect visible = editorView->visibleDocRect();
    const double top = h * (visible.minY() / lh) / static_cast<double>(rows);
    // The frame ends with the document's rows (a pane taller than a short
    // document shows all of it).
    const double frameHeight = std::max(
        std::min(h * (visible.maxY() / lh - visible.minY() / lh) / static_cast<double>(rows),
                 h - top),
        kMinimumViewportHeight);
    const QRectF viewport(1.0, top, W - 1.0, frameHeight);
    paintInBands(painter, viewport.toAlignedRect(), kMinimapBandDeviceRows, 0, [&] {
        painter.fillRect(viewport, toQColor(theme.caret.withAlpha(0.15)));
        painter.setPen(QPen(toQColor(theme.caret.withAlpha(0.5)), 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(viewport.adjusted(0.5, 0.5, -0.5, -0.5));
    });
}

void MinimapView::requestTicks(const TickKey& key, const DocumentSnapshots& snapshots,
                               SharedSeverityRules effectiveRules, std::vector<int64_t> lines) {
    requestedTicks_ = key;
    tickRequestPending_ = true;
    const uint64_t serial = ++tickRequestSerial_;
    ++tickRequestsStarted_;
    tickJobs_.run(
        "Minimap",
        [snapshots, rules = std::move(effectiveRules), lines = std::move(lines)](
            const platform::CancellationToken&, platform::JobProgress&) {
            // A tint of this thread's own, with the rules the main thread's
            // would use now: the same reading and classification, under the
            // same time limits.
            SeverityTint tint;
            tint.logSeverityRules = rules;
            TickAnswers answers;
            answers.levels.reserve(lines.size());
            for (const int64_t line : lines) {
                answers.levels.emplace_back(line,
                                            tint.severity(line, snapshots.lines, snapshots.pieces,
                                                          SeverityTint::kDrawingMaxBytes));
            }
            answers.suspended = tint.severityBudget.isSuspended();
            return answers;
        },
        [this, serial, key](TickAnswers answers) {
            applyTickAnswers(serial, key, std::move(answers));
        },
        {.unlisted = true});
}

void MinimapView::applyTickAnswers(uint64_t serial, const TickKey& key, TickAnswers answers) {
    if (serial == tickRequestSerial_) tickRequestPending_ = false;
    const TickKey current{tickCacheVersion, tickCacheRules, tickCacheBudgetGeneration};
    if (key != current) {
        // Answers for content or rules the strip no longer shows: the next
        // paint asks again, if no newer request is out.
        if (!tickRequestPending_) update();
        return;
    }
    if (answers.suspended) {
        // Some expression ran over its time: this version's ticks are read
        // on the main thread, under the budget that sets such rules aside.
        mainThreadTicksVersion_ = key.version;
    } else {
        for (const auto& [line, level] : answers.levels) tickCache.insert_or_assign(line, level);
    }
    ++tickGeneration_;
    update();
}

void MinimapView::scrollEditor(double toMinimapY) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!editorView) return;
    ViewportRenderer& renderer = editorView->renderer();
    const int64_t rows = renderer.lineRowCount(renderer.snapshots().lines);
    const double h = stripHeight(rows);
    if (rows < 1 || h <= 0) return;
    const double fraction = std::clamp(toMinimapY / h, 0.0, 1.0);
    const double half = editorView->viewport()->height() / 2.0;
    const double target =
        std::max(renderer.lineHeight * fraction * static_cast<double>(rows) - half, 0.0);
    editorView->setScrollOrigin(editorView->scrollOriginX(),
                                static_cast<int64_t>(std::llround(target)));
    update();
}

void MinimapView::handleMouse(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    scrollEditor(event->position().y());
    event->accept();
}

void MinimapView::mousePressEvent(QMouseEvent* event) {
    handleMouse(event);
}

void MinimapView::mouseMoveEvent(QMouseEvent* event) {
    handleMouse(event);
}

}  // namespace tavrin::render
