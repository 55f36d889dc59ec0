/*
 * Turns a document's snapshots into drawn rows and keeps the caches that make this cheap. A row is
 * resolved to a line through soft wrap, a fold or filter projection, or directly; the line's bytes
 * are then decoded, coloured and laid out, and the row and gutter painters draw them within one
 * RenderFrame. Cached layouts are matched against the text version and renderStateVersion, so
 * raising the latter in invalidateLayoutCaches makes older ones unusable. The caches have no
 * locks, and the methods that fill or drop them belong to the main thread.
 */
#include "render/ui/ViewportRenderer.h"

#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/ThreadChecks.h"
#include "render/LineText.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/GutterPainter.h"
#include "render/ui/QtConversions.h"
#include "render/ui/RenderFrame.h"
#include "render/ui/RowPainter.h"
#include "render/ui/TailLineFinder.h"
#include "render/ui/WrappedRowPainter.h"
#include "storage/TextEnd.h"

namespace tavrin::render {

namespace {

// Lines with more content bytes than this are not laid out.
constexpr uint64_t kLayoutByteLimit = 65'536;
// What a pane shows when the filter hides every line.
constexpr const char* kNoFilterMatches = "No lines match the filter";
// The least width wrapped text is laid out at.
constexpr double kMinimumWrappedWidth = 320;

// Frees what the caches dropped in a later turn of the main loop (at once
// without one): an edit's frame draws a screenful of new layouts and need not
// also free the old ones.
template <typename Dropped>
void freeInALaterTurn(Dropped&& dropped) {
    // Nothing has been moved yet on this return, so the caller's temporary still owns the contents
    // and frees them at the end of its statement.
    if (!platform::hasMainLoop() || !platform::mainLoop().isMainThread()) return;
    // Shared ownership lets the scheduled callback be copied without copying the container it
    // holds.
    auto held = std::make_shared<std::decay_t<Dropped>>(std::forward<Dropped>(dropped));
    platform::mainLoop().schedule(0.0, [held] { held->clear(); });
}

// Hands `visit` the UTF-16 range (start, length) of `decoded` that each
// token colours, with the token's class. Token offsets count bytes from
// `shift` bytes before the text's start and are cut to its bytes; the text
// has U+FFFD (3 bytes) for each invalid byte, so they are converted first,
// and a token whose ends fall inside a character colours nothing.
template <typename Visit>
void forEachTokenRun(const DecodedText& decoded, const std::vector<SyntaxToken>& tokens,
                     int64_t shift, Visit&& visit) {
    const auto length = static_cast<int64_t>(decoded.byteLength());
    const auto& text = decoded.text();
    // A byte of the form 10xxxxxx continues a UTF-8 character, so an offset pointing at one is
    // inside a character. The end of the text counts as a boundary.
    auto onBoundary = [&](uint64_t t) {
        return t <= text.size() &&
               (t == text.size() || (static_cast<uint8_t>(text[t]) & 0xC0) != 0x80);
    };
    for (const auto& token : tokens) {
        // With a shift of 100, a token at offset 90 of length 20 covers -10 to 10 here and is cut
        // to 0 to 10. A token lying wholly outside the text ends up empty and is skipped.
        const int64_t from = std::max<int64_t>(token.byteOffset - shift, 0);
        const int64_t to = std::min<int64_t>(token.byteOffset - shift + token.byteLength, length);
        if (to <= from) continue;
        const uint64_t t1 = decoded.textOffset(static_cast<uint64_t>(from));
        const uint64_t t2 = decoded.textOffset(static_cast<uint64_t>(to));
        if (!onBoundary(t1) || !onBoundary(t2) || t2 <= t1) continue;
        // Qt's text classes count UTF-16 units, so the byte offsets cannot be used as they are:
        // after one two-byte character the two already differ by one.
        const int start = static_cast<int>(decoded.utf16Before(t1));
        visit(start, static_cast<int>(decoded.utf16Before(t2)) - start, token.kind);
    }
}

}  // namespace

// What the wrap upkeep reads of its renderer.
class ViewportRenderer::WrapHost final : public SoftWrapHost {
public:
    // Holds a plain reference, so the host must not be used once the renderer is gone; the
    // renderer's destructor detaches the wrap for that reason.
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
    // The byte total mirrors the contents of the map, so the two are reset together.
    void wrapLayoutsDropped() override {
        renderer_.wrapLayoutCache_.clear();
        renderer_.wrapLayoutCacheBytes_ = 0;
    }

private:
    ViewportRenderer& renderer_;
};

// Mixes in all the key's fields. Each step also folds in shifted copies of the hash so far, so the
// order of the parts counts and swapping the start and end offsets gives a different mix.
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

// The highlighter copies the snapshot provider that snapshots_ then moves from, so syntax has to
// be initialised before snapshots_; members follow their order of declaration, not the order
// written here. A tint passed in is shared with its giver, and a null one is replaced by a tint of
// this renderer's own.
ViewportRenderer::ViewportRenderer(SnapshotProvider snapshots, std::shared_ptr<SeverityTint> tint)
    : theme(EditorTheme::current()),
      severityTint(tint ? std::move(tint) : std::make_shared<SeverityTint>()),
      syntax(std::make_shared<SyntaxHighlighter>(snapshots)),
      markers(std::make_shared<HighlightMarkers>()),
      wrap(std::make_shared<SoftWrap>(std::make_unique<WrapHost>(*this))),
      snapshots_(std::move(snapshots)),
      tailLineFinder_(std::make_unique<TailLineFinder>(*this, tailLines_)),
      rowPainter_(std::make_unique<RowPainter>(*this)),
      gutterPainter_(std::make_unique<GutterPainter>(*this)),
      wrappedRowPainter_(std::make_unique<WrappedRowPainter>(*this, *rowPainter_, *gutterPainter_,
                                                             *tailLineFinder_)) {
    // Ends in invalidateLayoutCaches, which uses the syntax and tint members, so it has to wait
    // until the members are built.
    setFontSize(EditorTheme::editorFontSize());
    // The syntax side drops the layout caches when it installs new states;
    // it must not keep the renderer alive.
    syntaxObserver_ = syntax->onInvalidate.add([this] { invalidateLayoutCaches(); });
}

// Both syntax and wrap are held by shared pointers and may outlive the renderer. Dropping the
// observer and detaching the wrap first cuts their ways back into an object being destroyed.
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
    // Rounded up to a whole number, so that rows start on whole pixels: 11.6 + 3.1 + 0 gives 15.
    // noteRowImageDevice accepts only a whole line height.
    lineHeight = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
    digitWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    maxAdvance = std::max(metrics.maxWidth(), digitWidth);
    // Comes after the new metrics are stored; from here on, layouts made with the old font no
    // longer match.
    invalidateLayoutCaches();
}

// Cached chunks carry colours already resolved by tokenColor, and row images carry finished
// pixels, so both are emptied. The font metrics and the widest line seen do not depend on colours
// and are kept.
void ViewportRenderer::apply(const EditorTheme& newTheme) {
    TAVRIN_ASSERT_MAIN_THREAD();
    theme = newTheme;
    lineCache_.clear();
    lineCacheOrder_.clear();
    rowImages_.clear();
    syntax->clearTokenCache();
    cachedLineLayout_.reset();
    rowPainter_->dropMarkLayouts();
}

void ViewportRenderer::setLogSeverityRules(SharedSeverityRules rules) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Null rules become the empty set, so readers of the tint find an object in place. The rules
    // are stored before the budget is compared with them on the next step.
    severityTint->logSeverityRules =
        rules ? std::move(rules) : lognav::CompiledLogSeverityRules::empty();
    severityTint->severityBudget.resetIfRulesChanged(severityTint->logSeverityRules);
    invalidateLayoutCaches();
}

void ViewportRenderer::setSyntaxLanguage(std::optional<SyntaxLanguage> language, bool keywordOnly) {
    TAVRIN_ASSERT_MAIN_THREAD();
    syntax->syntaxKeywordOnly = keywordOnly;
    syntax->syntaxLanguage = std::move(language);
    // Runs last, so that the state is rebuilt from both new settings. The layout caches are
    // dropped through syntaxObserver_ when the highlighter reports a change.
    syntax->resetSyntaxState();
}

// ---- Geometry ----

const storage::LineProjection* ViewportRenderer::projection() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // A fold projection takes precedence over a filter projection when both are set. The returned
    // pointer is borrowed and stays good only while the renderer holds that projection; null means
    // that rows map straight to lines.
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

// While wrapping without a projection, the count comes from the wrap map, so it agrees with the
// map that places the rows.
int64_t ViewportRenderer::rowLineTotal(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active() && !projection()) return wrap->wrapMap->lineCount();
    return displayLineCount(lines);
}

// Counts the rows that belong to counted lines. The extra row after a final line break is left
// out, which makes this value also that row's index.
int64_t ViewportRenderer::lineRowCount(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) return wrap->totalRows();
    return visualLineCount(lines);
}

// Adds the empty row shown after a final line break: two counted lines that end in a break fill
// rows 0 and 1, and row 2 is the end row.
int64_t ViewportRenderer::rowCount(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const int64_t rows = lineRowCount(lines);
    return showsEndRow(lines, snapshots_().pieces) ? rows + 1 : rows;
}

bool ViewportRenderer::showsEndRow(const storage::LineIndexSnapshot& lines,
                                   const storage::PieceTableSnapshot& pieces) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!storage::endsAfterLineBreak(lines, pieces)) return false;
    // Under a projection the end row goes with the last counted line: if that line is hidden, so
    // is the row after it.
    const auto* p = projection();
    return !p || p->isVisible(lines.lineCount() - 1);
}

std::optional<int64_t> ViewportRenderer::endRowLine(int64_t row) const {
    // Unwrapped and unprojected, rows are lines: the end row's line is its
    // own number already.
    const auto* p = projection();
    if (!wrap->active() && !p) return std::nullopt;
    // The end row's index equals the number of rows before it: with five visible lines these are
    // rows 0 to 4, and only row 5 can be the end row. This test comes first so that other rows
    // return without snapshots being taken.
    if (row != (wrap->active() ? wrap->totalRows() : p->visibleLineCount())) return std::nullopt;
    const auto snapshots = snapshots_();
    if (!showsEndRow(snapshots.lines, snapshots.pieces)) return std::nullopt;
    return snapshots.lines.lineCount();
}

// The reverse of endRowLine: only the line number just past the last counted line can stand for
// the end row.
std::optional<int64_t> ViewportRenderer::endRowFor(int64_t line) const {
    const auto snapshots = snapshots_();
    if (line != snapshots.lines.lineCount() || !showsEndRow(snapshots.lines, snapshots.pieces))
        return std::nullopt;
    return lineRowCount(snapshots.lines);
}

// lineForRow and rowInfo call each other, but on opposite sides of the wrap test: wrapped, this
// one asks rowInfo, and unwrapped, rowInfo asks this one. Changing the test in just one of them
// could make them recurse without end.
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
        // The end row is looked for first only where it is possible: past the wrap map's lines, or
        // under a projection. Other lines go straight to the map.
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
    // Set before the rows are counted, because the wrap width, and with it the number of wrapped
    // rows, follows from the viewport's width.
    wrap->setViewportWidth(width);
    const auto lines = snapshots_().lines;
    const int64_t rows = rowCount(lines);
    // If a line wider than the wrap width has been noted, the wrapped case is passed over and the
    // general size below leaves room to scroll sideways.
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
    // A line of exactly 65,536 content bytes is still laid out; one byte more gives null, which
    // callers must handle.
    if (span->contentEnd < span->start || span->contentLength() > kLayoutByteLimit) return nullptr;
    // The cache holds a single line, enough for repeated queries on the same one. Its position,
    // text version and render state all have to match, since an edit elsewhere can move a line
    // without changing its number.
    if (cachedLineLayout_ && cachedLineLayout_->line == line &&
        cachedLineLayout_->byteStart == span->start &&
        cachedLineLayout_->byteEnd == span->contentEnd &&
        cachedLineLayout_->snapshotVersion == pieces.version &&
        cachedLineLayout_->renderStateVersion == renderStateVersion) {
        return cachedLineLayout_;
    }
    const auto bytes = pieces.bytes({span->start, span->contentEnd});
    // Replaces the shared pointer, not the layout behind it, so a caller still holding the
    // previous layout can go on using it.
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
    // Lines located without being counted are tried first; only then is the line searched for
    // through the index, up to the given limit.
    if (auto found = uncountedLineSpan(line, lines, pieces)) return found;
    return lineSpan(line, lines, pieces, searchLimit);
}

std::vector<QString> ViewportRenderer::cachedChunkTexts() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<QString> texts;
    for (const auto& key : lineCacheOrder_) {
        // Returns texts in the order the chunks were stored. Keys without a chunk in the map are
        // passed over.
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
    // Wrapped layouts are not removed here: they stay in their map, and wrapLayout rejects them
    // because their recorded version no longer matches.
    ++renderStateVersion;
    // The exchange leaves an empty, usable cache behind at once, whenever the old contents are
    // freed.
    if (!lineCache_.empty()) freeInALaterTurn(std::exchange(lineCache_, {}));
    lineCacheOrder_.clear();
    cachedLineLayout_.reset();
    rowImages_.clear();
    syntax->clearTokenCache();
    severityTint->clearCacheKeepingGeneration();
    // The widest line is measured anew as rows are laid out again, since the old width may come
    // from another font or text.
    maxObservedLineWidth = 0;
    counters_.cacheHits = 0;
    counters_.cacheMisses = 0;
}

// Carries the cached layouts of all other lines over an edit within one line. Line numbers in the
// keys are not shifted, so the edit must not add or remove a line break. Returns false, with
// nothing changed, when the layouts cannot be carried over.
bool ViewportRenderer::invalidateEditedLine(int64_t line, uint64_t before, uint64_t after,
                                            int64_t byteDelta) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // With wrapping, or a language whose state runs from line to line, an edit can change lines
    // other than its own.
    if (wrap->wrapEnabled || syntax->hasStatefulLanguage()) return false;
    // Layouts carry over only from the text as it was just before the edit:
    // one made from any other version means the text changed unseen.
    for (const auto& [key, chunk] : lineCache_) {
        if (key.version == renderStateVersion && key.snapshotVersion != before) return false;
    }
    // Chunks are moved out of the old map into this one, so the checks that can refuse must all
    // come before it; a return halfway would leave emptied chunks in the cache.
    std::unordered_map<CacheKey, ChunkLine, CacheKeyHash> kept;
    std::deque<CacheKey> order;
    for (const CacheKey& key : lineCacheOrder_) {
        const auto it = lineCache_.find(key);
        if (it == lineCache_.end() || key.line == line || key.version != renderStateVersion)
            continue;
        CacheKey moved = key;
        moved.snapshotVersion = after;
        if (key.line > line) {
            // Added as signed numbers, because a deletion makes the delta negative.
            moved.byteStart =
                static_cast<uint64_t>(static_cast<int64_t>(key.byteStart) + byteDelta);
            moved.byteEnd = static_cast<uint64_t>(static_cast<int64_t>(key.byteEnd) + byteDelta);
        }
        kept.insert_or_assign(moved, std::move(it->second));
        // Keeps the chunks in their old sequence, so eviction still begins with the one stored
        // first.
        order.push_back(moved);
    }
    lineCache_ = std::move(kept);
    lineCacheOrder_ = std::move(order);
    rowImages_.keepThroughEdit(line, before, after, byteDelta);
    cachedLineLayout_.reset();
    syntax->dropTokens(line);
    // The tint of a line may follow from the lines before it.
    severityTint->clearCacheKeepingGeneration();
    counters_.cacheHits = 0;
    counters_.cacheMisses = 0;
    layoutsContentVersion = after;
    return true;
}

// Gives the holder that collects evicted layouts until the next turn of the main loop, or null
// where there is no loop to free them, in which case the caller frees at once.
ViewportRenderer::EvictedChunks* ViewportRenderer::evictedHolder() {
    if (!platform::hasMainLoop() || !platform::mainLoop().isMainThread()) return nullptr;
    // Evictions before the callback runs share one holder and one scheduled call. The callback
    // owns the holder too, so it works even if the renderer is gone, and its freed mark makes the
    // next eviction start a new one.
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

const ChunkLine& ViewportRenderer::chunkLine(int64_t line, uint64_t start, uint64_t end,
                                             uint64_t lineStart,
                                             const std::vector<SyntaxToken>& tokens,
                                             const storage::PieceTableSnapshot& pieces) {
    // The key includes the text version and the render state, so a hit needs no further check. The
    // reference returned below points into the map and ends with the chunk's eviction or the next
    // drop of the caches.
    const CacheKey key{line, start, end, pieces.version, renderStateVersion};
    if (auto it = lineCache_.find(key); it != lineCache_.end()) {
        ++counters_.cacheHits;
        ++counters_.totalCacheHits;
        return it->second;
    }
    ++counters_.cacheMisses;
    ++counters_.totalCacheMisses;

    const auto bytes = pieces.bytes({start, end});
    const DecodedText decoded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const QString text =
        QString::fromUtf8(decoded.text().data(), static_cast<qsizetype>(decoded.text().size()));
    std::vector<ChunkLine::ColourRun> runs;
    // Token offsets count from the line's start and the chunk's text from its own. For a chunk at
    // byte 5000 of a line starting at 1000 the shift is 4000, so a token at 4010 colours from byte
    // 10.
    forEachTokenRun(decoded, tokens, static_cast<int64_t>(start - lineStart),
                    [&](int runStart, int runLength, SyntaxTokenClass kind) {
                        runs.push_back({runStart, runLength, tokenColor(kind)});
                    });
    ChunkLine chunk(text, std::move(runs), font, rawFont_,
                    digitWidth * static_cast<double>(tabWidthColumns));
    // A chunk stands where its first byte would in a column grid: its right
    // edge is how wide its line is drawn as far as it reaches (a tab or a
    // wide glyph reaches past the grid).
    const double rightEdge = digitWidth * static_cast<double>(start - lineStart) + chunk.width();
    if (maxObservedLineWidth < rightEdge) maxObservedLineWidth = rightEdge;
    storeChunkLine(key, std::move(chunk));
    // Looked up again because the chunk was moved into the cache. Its key is the newest in the
    // order, so trimming removes older ones before it.
    return lineCache_.find(key)->second;
}

// Eviction goes by age, not by use: a hit in chunkLine does not move its key back in the order.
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

QVector<QTextLayout::FormatRange> ViewportRenderer::wrapFormats(
    const DecodedText& decoded, const std::vector<SyntaxToken>& tokens) const {
    QVector<QTextLayout::FormatRange> formats;
    // The shift is 0 because a wrapped line is laid out whole, from its first byte.
    forEachTokenRun(decoded, tokens, 0, [&](int runStart, int runLength, SyntaxTokenClass kind) {
        QTextLayout::FormatRange range;
        range.start = runStart;
        range.length = runLength;
        range.format.setForeground(tokenColor(kind));
        formats.push_back(range);
    });
    return formats;
}

std::shared_ptr<const WrapLayout> ViewportRenderer::wrapLayout(
    int64_t line, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrap->wrapEnabled) return nullptr;
    const auto span = layoutLineSpan(line, lines, pieces, kLayoutByteLimit + 2);
    if (!span || span->contentEnd < span->start || span->contentLength() > kLayoutByteLimit) {
        return nullptr;
    }
    // The map has one entry per line number, so what the chunk cache has in its key is compared
    // here by hand. The wrap generation is part of it, since the same text breaks differently
    // under another wrapping.
    if (auto it = wrapLayoutCache_.find(line); it != wrapLayoutCache_.end()) {
        const auto& cached = it->second.layout;
        if (cached->snapshotVersion == pieces.version &&
            cached->renderStateVersion == renderStateVersion &&
            cached->wrapGeneration == wrap->wrapGeneration && cached->byteStart == span->start &&
            cached->byteEnd == span->contentEnd) {
            // A running count of uses serves as the clock by which trimWrapLayoutCache finds the
            // entry unused the longest.
            it->second.lastUse = ++wrapLayoutUses_;
            return cached;
        }
    }
    const auto bytes = pieces.bytes({span->start, span->contentEnd});
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    QVector<QTextLayout::FormatRange> formats;
    if (syntax->syntaxLanguage) {
        // A line found from the end has only an estimated number: its tokens
        // are not cached under it.
        std::vector<SyntaxToken> unnumbered;
        if (line >= lines.lineCount())
            unnumbered = syntax->unnumberedLineTokens(span->start, span->contentEnd, pieces);
        const auto& tokens =
            line >= lines.lineCount()
                ? unnumbered
                : syntax->syntaxTokens(line, span->start, span->contentEnd, pieces);
        if (!tokens.empty()) formats = wrapFormats(DecodedText(content), tokens);
    }
    WrapLayout::Metrics metrics{font,       rawFont_,        ascent,
                                digitWidth, tabWidthColumns, wrap->wrapWidth()};
    ++counters_.wrapLayoutsMade;
    auto layout = std::make_shared<const WrapLayout>(
        line, span->start, span->contentEnd, pieces.version, renderStateVersion,
        wrap->wrapGeneration, content, metrics, formats);
    auto& slot = wrapLayoutCache_[line];
    // An outdated layout of the same line is about to be overwritten, so its length leaves the
    // total first. Without this the total would creep up and evict layouts too early.
    if (slot.layout) wrapLayoutCacheBytes_ -= slot.layout->length();
    slot = {layout, ++wrapLayoutUses_};
    wrapLayoutCacheBytes_ += layout->length();
    // The new entry has the highest use count and trimming stops at one entry, so it is not the
    // one removed.
    trimWrapLayoutCache();
    return layout;
}

void ViewportRenderer::trimWrapLayoutCache() {
    // At most 300 lines, and at most a total of text whose layouts would
    // hold tens of megabytes (a few hundred lines of 64 KiB would). A jump
    // makes a page of new layouts: each evicts the least recently used one,
    // freed after the frame (EvictedChunks), rather than every few jumps one
    // frame emptying the whole cache.
    while (wrapLayoutCache_.size() > 1 && (wrapLayoutCache_.size() > kWrapLayoutCacheLimit ||
                                           wrapLayoutCacheBytes_ > kWrapLayoutCacheBytes)) {
        const auto oldest = std::ranges::min_element(
            wrapLayoutCache_, {}, [](const auto& entry) { return entry.second.lastUse; });
        // Read before the layout may be moved into the holder, which leaves the entry's pointer
        // empty.
        const uint64_t length = oldest->second.layout->length();
        wrapLayoutCacheBytes_ -= length;
        // What waits for that turn is bounded as the cache is: past its
        // limits a layout is freed at once.
        auto* held = evictedHolder();
        if (held && held->wrapLayouts.size() < kWrapLayoutCacheLimit &&
            held->wrapLayoutBytes + length <= kWrapLayoutCacheBytes) {
            held->wrapLayouts.push_back(std::move(oldest->second.layout));
            held->wrapLayoutBytes += length;
        }
        wrapLayoutCache_.erase(oldest);
    }
}

// ---- Drawing ----

void ViewportRenderer::pruneCaretRects(const DocRect& visibleRect, const DocRect& dirtyRect) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool coversVisible =
        dirtyRect.minX() <= visibleRect.minX() && dirtyRect.minY() <= visibleRect.minY() &&
        dirtyRect.maxX() >= visibleRect.maxX() && dirtyRect.maxY() >= visibleRect.maxY();
    // A repaint of the whole visible area paints over every old caret, so none of the recorded
    // places is needed any longer.
    if (coversVisible) {
        lastCaretRects.clear();
        return;
    }
    if (!caretBlinkVisible) return;
    // Forgets the carets that this repaint touches. The comparisons are strict: a caret spanning
    // 100 to 102 is kept when the dirty area starts at 102.
    std::erase_if(lastCaretRects, [&](const DocRect& r) {
        return r.minX() < dirtyRect.maxX() && r.maxX() > dirtyRect.minX() &&
               r.minY() < dirtyRect.maxY() && r.maxY() > dirtyRect.minY();
    });
}

void ViewportRenderer::draw(QPainter& painter, const DocRect& visibleRect,
                            const DocRect& dirtyRect) {
    TAVRIN_ASSERT_MAIN_THREAD();
    pruneCaretRects(visibleRect, dirtyRect);
    // The painters read the snapshots held in the frame, so rows and gutter show the same state of
    // the text.
    RenderFrame frame{painter, snapshots_(), visibleRect, dirtyRect};
    frame.gutterWidth = gutterWidth(frame.lines());
    const RowRange rows = visibleRowRange(visibleRect);
    const QRectF dirty = frame.rect(dirtyRect.x, dirtyRect.y, dirtyRect.width, dirtyRect.height);

    painter.save();
    // Intersecting keeps a clip set by the caller. Each return below has to restore the painter,
    // or this clip would stay on it.
    painter.setClipRect(dirty, Qt::IntersectClip);

    frame.lineCount = frame.lines().lineCount();
    // Without a counted line there are no rows to place, so only the background and the gutter's
    // background are painted.
    if (frame.lineCount < 1) {
        fillInBands(painter, dirty, toQColor(theme.background));
        gutterPainter_->drawBackground(frame);
        painter.restore();
        return;
    }
    if (showsEndRow(frame.lines(), frame.pieces())) {
        frame.endRow = lineRowCount(frame.lines());
        frame.endOffset = frame.lines().bufferLength();
    }
    // A caret after the final line break is on no counted line and is given the number just past
    // the last one, the same that endRowLine reports.
    if (selection.isCaret()) {
        frame.caretLine = frame.onEndRow(selection.head) ? std::optional(frame.lineCount)
                                                         : frame.lines().line(selection.head);
    }
    frame.textX = frame.gutterWidth + RowGeometry::kTextInset;

    // Rows copied whole from their images: the background is not filled
    // under them.
    std::vector<RowPainter::CopiedRow> copied;
    if (!wrap->active() && noteRowImageDevice(painter, visibleRect))
        copied = rowPainter_->copiedRows(frame, rows);
    QRegion background(dirty.toAlignedRect());
    for (const auto& row : copied) {
        const QRectF band = frame.rect(visibleRect.x, row.y, visibleRect.width, lineHeight);
        // Only a band lying exactly on whole pixels is left out of the fill. One at 20.5 would
        // round to other edges, and part of its surroundings could stay unpainted.
        if (band.toRect() == band) background -= band.toRect();
    }
    for (const QRect& part : background)
        fillInBands(painter, QRectF(part), toQColor(theme.background));

    if (filterProjection && filterProjection->bitset().visibleCount() == 0) {
        painter.setFont(font);
        painter.setPen(toQColor(theme.mutedText));
        painter.drawText(frame.point(frame.textX, 8.0 + ascent),
                         QString::fromUtf8(kNoFilterMatches));
    }

    if (wrap->active()) {
        wrap->rebuildIfSnapshotStale();
        wrappedRowPainter_->drawRows(frame, rows);
        painter.restore();
        return;
    }

    tailLineFinder_->find(frame, rows);
    // The gutter is drawn after the rows, and so on top of anything they painted in its area.
    rowPainter_->drawRows(frame, rows, copied);
    gutterPainter_->draw(frame, rows);
    painter.restore();
}

bool ViewportRenderer::noteRowImageDevice(const QPainter& painter, const DocRect& visibleRect) {
    // Rows are copied into the image a frame draws on, at a whole scale and
    // whole-pixel positions; on any other device they are drawn.
    const QPaintEngine* engine = painter.paintEngine();
    // The type of the device is checked below before it is cast to QImage, and a painter without
    // an engine counts as having no device.
    const QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    const int scale = wholeDeviceScale(painter);
    if (!device || device->devType() != QInternal::Image || scale == 0 ||
        lineHeight != std::round(lineHeight) || visibleRect.x != std::round(visibleRect.x) ||
        visibleRect.y != std::round(visibleRect.y) ||
        visibleRect.width != std::round(visibleRect.width)) {
        return false;
    }
    if (!rowImages_.setDevice(static_cast<const QImage*>(device)->format(), scale)) return false;
    // The extra row allows for one cut at the top and another at the bottom: 600 high at 20 a row
    // is 30 rows, counted as 31. The max avoids dividing by a line height below 1.
    const auto rowsInView =
        static_cast<int64_t>(std::ceil(visibleRect.height / std::max(lineHeight, 1.0))) + 1;
    rowImages_.setCapacity(static_cast<size_t>(kRowImageViewports * rowsInView));
    return true;
}

// Fills the caches for rows not drawn yet, so that a later frame finds them ready. Wrapped rows
// are left out.
void ViewportRenderer::layOutRowsAhead(const DocRect& rect) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrap->active()) return;
    // Nothing is drawn through the frame's painter: it has no device.
    QPainter idle;
    RenderFrame frame{idle, snapshots_(), rect, rect};
    frame.lineCount = frame.lines().lineCount();
    if (frame.lineCount < 1) return;
    frame.gutterWidth = gutterWidth(frame.lines());
    frame.textX = frame.gutterWidth + RowGeometry::kTextInset;
    if (selection.isCaret()) frame.caretLine = frame.lines().line(selection.head);
    const RowRange rows = visibleRowRange(rect);
    for (int64_t r = rows.lower; r < rows.upper; ++r) {
        const auto line = lineForRow(r);
        // Skips the end row and lines known only by an estimated number, as neither is a counted
        // line.
        if (!line || *line >= frame.lineCount || *line < 0) continue;
        const double y = static_cast<double>(r) * lineHeight;
        if (y + lineHeight <= rect.minY() || y >= rect.maxY()) continue;
        const auto span = lineSpan(*line, frame.lines(), frame.pieces());
        if (!span) continue;
        // The device is known once noteRowImageDevice has accepted one. Then the whole row is made
        // as an image, even for an empty line; otherwise only the text is laid out, and an empty
        // line has none.
        if (rowImages_.hasDevice()) {
            rowPainter_->makeRowImage(frame, *line, y);
        } else if (span->contentLength() > 0) {
            rowPainter_->layOutLineChunks(frame, *line, *span, nullptr);
        }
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
    // The switch has no default, so a token class without a case of its own ends here with the
    // plain text colour.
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
        // Other severities give no colour at all, which is different from giving the text colour:
        // the caller can tell that there is nothing to tint.
        default:
            return std::nullopt;
    }
}

// Estimates a line's width from its byte count, without laying it out: 120 bytes with digits 8
// wide count as 960. A line over the display limit counts as the limit plus the truncation suffix.
// The recorded width only grows here; invalidateLayoutCaches sets it back to 0.
void noteContentWidth(ViewportRenderer& renderer, uint64_t contentLength) {
    const uint64_t shown = std::min(contentLength, kDisplayedLineLimit);
    const double suffix =
        contentLength > kDisplayedLineLimit
            ? QFontMetricsF(renderer.font)
                  .horizontalAdvance(QString::fromUtf8(RowPainter::kTruncationSuffix))
            : 0.0;
    const double width = renderer.digitWidth * static_cast<double>(shown) + suffix;
    if (renderer.maxObservedLineWidth < width) renderer.maxObservedLineWidth = width;
}

void noteLineWidth(ViewportRenderer& renderer, int64_t line) {
    const auto snapshots = renderer.snapshots();
    // If the line's span is not found, the recorded width stays as it was.
    if (const auto span = lineSpan(line, snapshots.lines, snapshots.pieces))
        noteContentWidth(renderer, span->contentLength());
}

}  // namespace tavrin::render
