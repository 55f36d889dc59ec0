#include "render/ui/ViewportRenderer.h"

#include <QFontMetricsF>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/ThreadChecks.h"
#include "render/LineText.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"
#include "storage/TextEnd.h"

namespace tavrin::render {

namespace {

// Frees what the caches dropped in a later turn of the main loop (at once
// without one): an edit's frame draws a screenful of new layouts and need not
// also free the old ones.
template <typename Dropped>
void freeInALaterTurn(Dropped&& dropped) {
    if (!platform::hasMainLoop() || !platform::mainLoop().isMainThread()) return;
    auto held = std::make_shared<std::decay_t<Dropped>>(std::forward<Dropped>(dropped));
    platform::mainLoop().schedule(0.0, [held] { held->clear(); });
}

}  // namespace

// What the wrap upkeep reads of its renderer.
class ViewportRenderer::WrapHost final : public SoftWrapHost {
public:
    explicit WrapHost(ViewportRenderer& renderer) : renderer_(renderer) {}
    DocumentSnapshots wrapSnapshots() const override { return renderer_.snapshots_(); }
    double wrapGutterWidth(const storage::LineIndexSnapshot& lines) const override {
        return renderer_.gutterWidth(lines);
    }
    double wrapDigitWidth() const override { return renderer_.digitWidth; }
    uint64_t wrapRenderStateVersion() const override { return renderer_.renderStateVersion; }
    const search::FilterProjection* wrapFilterProjection() const override {
        return renderer_.filterProjection.get();
    }
    const std::shared_ptr<const FoldProjection>& wrapFoldProjection() const override {
        return renderer_.foldProjection;
    }
    void wrapLayoutsDropped() override {
        renderer_.wrapLayoutCache_.clear();
        renderer_.wrapLayoutCacheBytes_ = 0;
    }

private:
    ViewportRenderer& renderer_;
};

size_t ViewportRenderer::CacheKeyHash::operator()(const CacheKey& key) const {
    uint64_t h = static_cast<uint64_t>(key.line) * 0x9E3779B97F4A7C15ULL;
    for (uint64_t part : {key.byteStart, key.byteEnd, key.snapshotVersion, key.version}) {
        h ^= part + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<size_t>(h);
}

std::shared_ptr<ViewportRenderer> ViewportRenderer::make(SnapshotProvider snapshots,
                                                         std::shared_ptr<SeverityTint> tint) {
    return std::make_shared<ViewportRenderer>(std::move(snapshots), std::move(tint));
}

ViewportRenderer::ViewportRenderer(SnapshotProvider snapshots, std::shared_ptr<SeverityTint> tint)
    : theme(EditorTheme::current()),
      severityTint(tint ? std::move(tint) : std::make_shared<SeverityTint>()),
      syntax(std::make_shared<SyntaxHighlighter>(snapshots)),
      markers(std::make_shared<HighlightMarkers>()),
      wrap(std::make_shared<SoftWrap>(std::make_unique<WrapHost>(*this))),
      snapshots_(std::move(snapshots)) {
    setFontSize(EditorTheme::editorFontSize());
    // The syntax side drops the layout caches when it installs new states;
    // it must not keep the renderer alive.
    syntaxObserver_ = syntax->onInvalidate.add([this] { invalidateLayoutCaches(); });
}

ViewportRenderer::~ViewportRenderer() {
    syntaxObserver_.reset();
    wrap->detach();
}

// ---- Metrics and theme ----

void ViewportRenderer::setFontSize(double size) {
    TAVRIN_ASSERT_MAIN_THREAD();
    fontSize = size;
    font = editorFont(size);
    rawFont_ = QRawFont::fromFont(font);
    const QFontMetricsF metrics(font);
    ascent = metrics.ascent();
    lineHeight = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
    digitWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    maxAdvance = std::max(metrics.maxWidth(), digitWidth);
    invalidateLayoutCaches();
}

void ViewportRenderer::apply(const EditorTheme& newTheme) {
    TAVRIN_ASSERT_MAIN_THREAD();
    theme = newTheme;
    lineCache_.clear();
    lineCacheOrder_.clear();
    syntax->clearTokenCache();
    cachedLineLayout_.reset();
    invisibleMarkCache_.clear();
}

void ViewportRenderer::setLogSeverityRules(SharedSeverityRules rules) {
    TAVRIN_ASSERT_MAIN_THREAD();
    severityTint->logSeverityRules =
        rules ? std::move(rules) : lognav::CompiledLogSeverityRules::empty();
    severityTint->severityBudget.resetIfRulesChanged(severityTint->logSeverityRules);
    invalidateLayoutCaches();
}

void ViewportRenderer::setSyntaxLanguage(std::optional<SyntaxLanguage> language, bool keywordOnly) {
    TAVRIN_ASSERT_MAIN_THREAD();
    syntax->syntaxKeywordOnly = keywordOnly;
    syntax->syntaxLanguage = std::move(language);
    syntax->resetSyntaxState();
}

// ---- Geometry ----

const storage::LineProjection* ViewportRenderer::projection() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (foldProjection) return foldProjection.get();
    if (filterProjection) return filterProjection.get();
    return nullptr;
}

double ViewportRenderer::gutterWidth(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return RowGeometry::gutterWidth(lines.estimatedLineCount, digitWidth,
                                    static_cast<bool>(foldAnchorState));
}

int64_t ViewportRenderer::visualLineCount(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (const auto* p = projection()) return p->visibleLineCount();
    return displayLineCount(lines);
}

int64_t ViewportRenderer::rowLineTotal(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active() && !projection()) return wrap->wrapMap->lineCount();
    return displayLineCount(lines);
}

int64_t ViewportRenderer::lineRowCount(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) return wrap->totalRows();
    return visualLineCount(lines);
}

int64_t ViewportRenderer::rowCount(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const int64_t rows = lineRowCount(lines);
    return showsEndRow(lines, snapshots_().pieces) ? rows + 1 : rows;
}

bool ViewportRenderer::showsEndRow(const storage::LineIndexSnapshot& lines,
                                   const storage::PieceTableSnapshot& pieces) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!storage::endsAfterLineBreak(lines, pieces)) return false;
    const auto* p = projection();
    return !p || p->isVisible(lines.lineCount() - 1);
}

std::optional<int64_t> ViewportRenderer::endRowLine(int64_t row) const {
    // Unwrapped and unprojected, rows are lines: the end row's line is its
    // own number already.
    const auto* p = projection();
    if (!wrap->active() && !p) return std::nullopt;
    if (row != (wrap->active() ? wrap->totalRows() : p->visibleLineCount())) return std::nullopt;
    const auto snapshots = snapshots_();
    if (!showsEndRow(snapshots.lines, snapshots.pieces)) return std::nullopt;
    return snapshots.lines.lineCount();
}

std::optional<int64_t> ViewportRenderer::endRowFor(int64_t line) const {
    const auto snapshots = snapshots_();
    if (line != snapshots.lines.lineCount() || !showsEndRow(snapshots.lines, snapshots.pieces))
        return std::nullopt;
    return lineRowCount(snapshots.lines);
}

std::optional<int64_t> ViewportRenderer::lineForRow(int64_t row) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) {
        const auto info = rowInfo(row);
        if (!info) return std::nullopt;
        return info->line;
    }
    if (const auto end = endRowLine(row)) return end;
    return RowGeometry::lineForRow(row, projection());
}

std::optional<RowInfo> ViewportRenderer::rowInfo(int64_t row) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) {
        if (const auto end = endRowLine(row)) return RowInfo{*end, 0};
        return wrap->rowInfo(row);
    }
    const auto line = lineForRow(row);
    if (!line) return std::nullopt;
    return RowInfo{*line, 0};
}

std::optional<int64_t> ViewportRenderer::firstRow(int64_t line) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) {
        if (line >= wrap->wrapMap->lineCount() || projection()) {
            if (const auto end = endRowFor(line)) return end;
        }
        return wrap->firstRow(line);
    }
    const auto row = RowGeometry::rowForLine(line, projection());
    if (!row && line >= 1) return endRowFor(line);
    return row;
}

RowRange ViewportRenderer::visibleRowRange(const DocRect& rect) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return RowGeometry::visibleRowRange(rect, lineHeight, rowCount(snapshots_().lines));
}

DocSize ViewportRenderer::documentSize(double width) {
    TAVRIN_ASSERT_MAIN_THREAD();
    wrap->setViewportWidth(width);
    const auto lines = snapshots_().lines;
    const int64_t rows = rowCount(lines);
    if (wrap->active() && maxObservedLineWidth <= wrap->wrapWidth()) {
        // Wrapped rows fit the width: no horizontal scrolling.
        return {std::max(width, kMinimumWrappedWidth),
                lineHeight * static_cast<double>(std::max<int64_t>(rows, 1))};
    }
    return RowGeometry::documentSize(width, rows, lineHeight, gutterWidth(lines),
                                     maxObservedLineWidth);
}

// ---- Layout and caches ----

std::shared_ptr<const LineLayout> ViewportRenderer::lineLayout(
    int64_t line, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto span = layoutLineSpan(line, lines, pieces, kLayoutByteLimit + 2);
    if (!span) return nullptr;
    if (span->contentEnd < span->start || span->contentLength() > kLayoutByteLimit) return nullptr;
    if (cachedLineLayout_ && cachedLineLayout_->line == line &&
        cachedLineLayout_->byteStart == span->start &&
        cachedLineLayout_->byteEnd == span->contentEnd &&
        cachedLineLayout_->snapshotVersion == pieces.version &&
        cachedLineLayout_->renderStateVersion == renderStateVersion) {
        return cachedLineLayout_;
    }
    const auto bytes = pieces.bytes({span->start, span->contentEnd});
    cachedLineLayout_ = std::make_shared<const LineLayout>(
        line, span->start, span->contentEnd, pieces.version, renderStateVersion,
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), font, rawFont_,
        digitWidth * static_cast<double>(tabWidthColumns));
    return cachedLineLayout_;
}

std::optional<LineSpan> ViewportRenderer::layoutLineSpan(int64_t line,
                                                         const storage::LineIndexSnapshot& lines,
                                                         const storage::PieceTableSnapshot& pieces,
                                                         uint64_t searchLimit) const {
    if (auto found = uncountedLineSpan(line, lines, pieces)) return found;
    return lineSpan(line, lines, pieces, searchLimit);
}

std::vector<QString> ViewportRenderer::cachedChunkTexts() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<QString> texts;
    for (const auto& key : lineCacheOrder_) {
        if (auto it = lineCache_.find(key); it != lineCache_.end()) {
            texts.push_back(it->second.text());
        }
    }
    return texts;
}

QString ViewportRenderer::gutterLabel(int64_t line, int64_t indexedLineCount) {
    QString label = QString::number(line + 1);
    if (line >= indexedLineCount) label.prepend(QLatin1Char('~'));
    return label;
}

void ViewportRenderer::invalidateLayoutCaches() {
    TAVRIN_ASSERT_MAIN_THREAD();
    ++renderStateVersion;
    if (!lineCache_.empty()) freeInALaterTurn(std::exchange(lineCache_, {}));
    lineCacheOrder_.clear();
    cachedLineLayout_.reset();
    syntax->clearTokenCache();
    severityTint->clearCacheKeepingGeneration();
    maxObservedLineWidth = 0;
    cacheHits = 0;
    cacheMisses = 0;
}

bool ViewportRenderer::invalidateEditedLine(int64_t line, uint64_t before, uint64_t after,
                                            int64_t byteDelta) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->wrapEnabled || syntax->hasStatefulLanguage()) return false;
    // Layouts carry over only from the text as it was just before the edit:
    // one made from any other version means the text changed unseen.
    for (const auto& [key, chunk] : lineCache_) {
        if (key.version == renderStateVersion && key.snapshotVersion != before) return false;
    }
    std::unordered_map<CacheKey, ChunkLine, CacheKeyHash> kept;
    std::deque<CacheKey> order;
    for (const CacheKey& key : lineCacheOrder_) {
        const auto it = lineCache_.find(key);
        if (it == lineCache_.end() || key.line == line || key.version != renderStateVersion)
            continue;
        CacheKey moved = key;
        moved.snapshotVersion = after;
        if (key.line > line) {
            moved.byteStart =
                static_cast<uint64_t>(static_cast<int64_t>(key.byteStart) + byteDelta);
            moved.byteEnd = static_cast<uint64_t>(static_cast<int64_t>(key.byteEnd) + byteDelta);
        }
        kept.insert_or_assign(moved, std::move(it->second));
        order.push_back(moved);
    }
    lineCache_ = std::move(kept);
    lineCacheOrder_ = std::move(order);
    cachedLineLayout_.reset();
    syntax->dropTokens(line);
    // The tint of a line may follow from the lines before it.
    severityTint->clearCacheKeepingGeneration();
    cacheHits = 0;
    cacheMisses = 0;
    layoutsContentVersion = after;
    return true;
}

std::unique_ptr<QTextLayout> ViewportRenderer::makeLayout(
    const QString& text, const QVector<QTextLayout::FormatRange>& formats,
    const QFont& layoutFont) const {
    auto layout = std::make_unique<QTextLayout>(text, layoutFont);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(digitWidth * static_cast<double>(tabWidthColumns));
    layout->setTextOption(option);
    if (!formats.isEmpty()) layout->setFormats(formats);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    if (line.isValid()) line.setLineWidth(1e9);
    layout->endLayout();
    return layout;
}

ViewportRenderer::EvictedChunks* ViewportRenderer::evictedHolder() {
    if (!platform::hasMainLoop() || !platform::mainLoop().isMainThread()) return nullptr;
    if (!evictedChunks_ || evictedChunks_->freed) {
        evictedChunks_ = std::make_shared<EvictedChunks>();
        platform::mainLoop().schedule(0.0, [held = evictedChunks_] {
            held->chunks.clear();
            held->wrapLayouts.clear();
            held->freed = true;
        });
    }
    return evictedChunks_.get();
}

void ViewportRenderer::storeChunkLine(const CacheKey& key, ChunkLine chunk) {
    lineCache_.insert_or_assign(key, std::move(chunk));
    lineCacheOrder_.push_back(key);
    while (lineCacheOrder_.size() > kLineCacheLimit) {
        if (const auto it = lineCache_.find(lineCacheOrder_.front()); it != lineCache_.end()) {
            // A page of new rows evicts a page of old ones: their glyph runs
            // are freed in a later turn of the main loop, after the frame
            // that draws the new rows (at once without a main loop). At most
            // a cache's worth waits: frames drawn one after another with no
            // turn of the loop between them free the rest as they go.
            if (auto* held = evictedHolder(); held && held->chunks.size() < kLineCacheLimit)
                held->chunks.push_back(std::move(it->second));
            lineCache_.erase(it);
        }
        lineCacheOrder_.pop_front();
    }
}

QColor ViewportRenderer::tokenColor(SyntaxTokenClass kind) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool dark = theme.dark();
    switch (kind) {
        case SyntaxTokenClass::keyword:
        case SyntaxTokenClass::logPath:
            return toQColor(theme.keyword);
        case SyntaxTokenClass::string:
            return toQColor(theme.string);
        case SyntaxTokenClass::comment:
        case SyntaxTokenClass::logTimestamp:
            return toQColor(theme.comment);
        case SyntaxTokenClass::number:
        case SyntaxTokenClass::logMethod:
            return toQColor(theme.number);
        case SyntaxTokenClass::logInfo:
            return toQColor(systemColor(SystemColor::green, dark));
        case SyntaxTokenClass::logWarn:
            return toQColor(systemColor(SystemColor::orange, dark));
        case SyntaxTokenClass::logError:
            return toQColor(systemColor(SystemColor::red, dark));
        case SyntaxTokenClass::logDebug:
        case SyntaxTokenClass::logKV:
            return toQColor(theme.mutedText);
    }
    return toQColor(theme.text);
}

std::optional<Rgba> ViewportRenderer::severityColor(lognav::LogSeverity severity) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    switch (severity) {
        case lognav::LogSeverity::warn:
            return systemColor(SystemColor::orange, theme.dark());
        case lognav::LogSeverity::error:
        case lognav::LogSeverity::fatal:
            return systemColor(SystemColor::red, theme.dark());
        default:
            return std::nullopt;
    }
}

}  // namespace tavrin::render
