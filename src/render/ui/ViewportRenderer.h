#pragma once
// The object behind one text pane: font metrics, per-line caches and every
// input the frame painter needs (selections, matches, markers, projections,
// syntax, severity), with the geometric answers the pane asks for (rows,
// lines, the gutter, the document size). Geometry is in 64-bit document
// coordinates; drawing subtracts the visible rectangle's origin so that the
// painter only ever sees viewport-sized coordinates. A frame (RenderFrame)
// is built here and drawn by the painters it owns: RowPainter (unwrapped
// rows), WrappedRowPainter (wrapped rows), GutterPainter (the gutter), with
// TailLineFinder for rows past the lines counted so far. Main thread only.

#include <QColor>
#include <QFont>
#include <QRawFont>
#include <QTextLayout>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lognav/BookmarkStore.h"
#include "lognav/MarkerStore.h"
#include "platform/ObserverList.h"
#include "render/DocumentSnapshots.h"
#include "render/EditorTheme.h"
#include "render/FoldProjection.h"
#include "render/HighlightMarkers.h"
#include "render/LineText.h"
#include "render/RowGeometry.h"
#include "render/SeverityTint.h"
#include "render/SoftWrap.h"
#include "render/SyntaxHighlighter.h"
#include "render/TailLines.h"
#include "render/ui/ChunkLine.h"
#include "render/ui/LineLayout.h"
#include "render/ui/RowImageCache.h"
#include "render/ui/WrapLayout.h"
#include "search/FilterProjection.h"
#include "search/SearchOptions.h"
#include "storage/ByteRange.h"
#include "storage/FoldRange.h"
#include "storage/Selection.h"

class QPainter;

namespace tavrin::render {

class GutterPainter;
class RowPainter;
class TailLineFinder;
class WrappedRowPainter;

class ViewportRenderer : public std::enable_shared_from_this<ViewportRenderer> {
public:
    struct CacheKey {
        int64_t line = 0;
        uint64_t byteStart = 0;
        uint64_t byteEnd = 0;
        uint64_t snapshotVersion = 0;
        uint64_t version = 0;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        size_t operator()(const CacheKey& key) const;
    };

    static constexpr size_t kLineCacheLimit = 400;

    // A renderer over a document's snapshots, with the editor font size and
    // the current theme.
    // A given severity tint is shared with another pane of the same
    // document (one rule set, one time budget, one cache).
    static std::shared_ptr<ViewportRenderer> make(SnapshotProvider snapshots,
                                                  std::shared_ptr<SeverityTint> tint = nullptr);
    explicit ViewportRenderer(SnapshotProvider snapshots,
                              std::shared_ptr<SeverityTint> tint = nullptr);
    ~ViewportRenderer();
    ViewportRenderer(const ViewportRenderer&) = delete;
    ViewportRenderer& operator=(const ViewportRenderer&) = delete;

    DocumentSnapshots snapshots() const { return snapshots_(); }

    // ---- Metrics and theme ----
    QFont font;
    double fontSize = EditorTheme::kDefaultFontSize;
    double lineHeight = 16;
    double ascent = 12;
    double digitWidth = 8;
    double maxAdvance = 8;
    uint64_t renderStateVersion = 1;
    EditorTheme theme;
    double maxObservedLineWidth = 0;

    // The editor font as a raw font, for laying out glyph runs.
    const QRawFont& rawFont() const { return rawFont_; }

    void setFontSize(double size);
    void apply(const EditorTheme& newTheme);

    // ---- Inputs ----
    storage::Selection selection;
    std::vector<storage::Selection> secondarySelections;
    std::optional<storage::ByteRange> markedRange;
    std::vector<search::SearchMatch> searchMatches;
    // The find controller's list, shared with it and the results panel
    // instead of copied into every pane; painted instead of searchMatches
    // when set.
    std::shared_ptr<const std::vector<search::SearchMatch>> sharedSearchMatches;
    const std::vector<search::SearchMatch>& paintedSearchMatches() const {
        return sharedSearchMatches ? *sharedSearchMatches : searchMatches;
    }
    std::optional<int64_t> currentSearchMatchIndex;
    std::vector<storage::ByteRange> bracketHighlights;
    std::shared_ptr<search::FilterProjection> filterProjection;
    // Folds over the filter (a new projection after every change of either).
    std::shared_ptr<const FoldProjection> foldProjection;
    // The filter projection was replaced (setFilterProjection).
    platform::ObserverList<ViewportRenderer> onFilterProjectionChanged;
    void setFilterProjection(std::shared_ptr<search::FilterProjection> projection) {
        filterProjection = std::move(projection);
        onFilterProjectionChanged.notify();
    }
    std::function<std::optional<storage::FoldAnchorState>(int64_t line)> foldAnchorState;
    bool changeMarkersEnabled = true;
    std::weak_ptr<lognav::BookmarkStore> bookmarkSource;
    std::weak_ptr<lognav::MarkerStore> markerSource;
    int64_t tabWidthColumns = 4;
    bool showInvisibles = false;
    bool caretBlinkVisible = true;
    std::vector<DocRect> lastCaretRects;

    // Severity, syntax and markers, each in a Qt-free part of its own.
    const std::shared_ptr<SeverityTint> severityTint;
    const std::shared_ptr<SyntaxHighlighter> syntax;
    const std::shared_ptr<HighlightMarkers> markers;
    // Soft wrapping: wrapEnabled, wrapColumnPreset, the wrap row map and its
    // upkeep, and the exact wrapped band of the last wrapped frame.
    const std::shared_ptr<SoftWrap> wrap;

    // Installs new severity rules: resets the budget for them and drops
    // the layout caches.
    void setLogSeverityRules(SharedSeverityRules rules);
    void setSyntaxLanguage(std::optional<SyntaxLanguage> language, bool keywordOnly);
    const std::optional<SyntaxLanguage>& syntaxLanguage() const { return syntax->syntaxLanguage; }

    // ---- Geometry ----
    double gutterWidth(const storage::LineIndexSnapshot& lines) const;
    int64_t visualLineCount(const storage::LineIndexSnapshot& lines) const;
    // The rows of the lines, plus the end row when it shows.
    int64_t rowCount(const storage::LineIndexSnapshot& lines) const;
    // The rows of the lines (wrap rows, or the lines a projection shows, or
    // all lines), without the end row.
    int64_t lineRowCount(const storage::LineIndexSnapshot& lines) const;
    // Whether the rows end with the end row: the row below the last line
    // that holds the end of a text ending with a line break (see
    // storage/TextEnd.h), shown when the last line is. Its line is the line
    // count (one past the last line): no text, no number.
    bool showsEndRow(const storage::LineIndexSnapshot& lines,
                     const storage::PieceTableSnapshot& pieces) const;
    std::optional<int64_t> lineForRow(int64_t row) const;
    std::optional<RowInfo> rowInfo(int64_t row) const;
    std::optional<int64_t> firstRow(int64_t line) const;
    RowRange visibleRowRange(const DocRect& rect) const;
    // Reports the width to the wrap upkeep first (which may schedule a
    // rebuild), then sizes the document.
    DocSize documentSize(double width);
    const storage::LineProjection* projection() const;

    // ---- Lines found from the end ----
    // While the index builds, frames near the text's end draw its last lines
    // found by reading back from the end (TailLines), numbered from the
    // estimated line count. A line past the counted ones the last frames
    // found that way: its span, or the line holding an offset, for these
    // snapshots (absent once the index reaches it or the text changes).
    std::optional<LineSpan> uncountedLineSpan(int64_t line, const storage::LineIndexSnapshot& lines,
                                              const storage::PieceTableSnapshot& pieces) const {
        return tailLines_.lineSpan(line, rowLineTotal(lines), lines, pieces);
    }
    std::optional<TailLines::NumberedSpan> uncountedLineAt(
        uint64_t offset, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) const {
        return tailLines_.lineAt(offset, rowLineTotal(lines), lines, pieces);
    }
    // The lines the rows number (the last line of the text is one less):
    // the wrap map's while wrapping (it lags the estimate while the index
    // builds), else the display line count.
    int64_t rowLineTotal(const storage::LineIndexSnapshot& lines) const;

    // ---- Layout and caches ----
    // The cached unwrapped layout of a line (absent for lines over 65,536
    // content bytes, or unknown to the snapshot).
    std::shared_ptr<const LineLayout> lineLayout(int64_t line,
                                                 const storage::LineIndexSnapshot& lines,
                                                 const storage::PieceTableSnapshot& pieces);
    void invalidateLayoutCaches();
    // After an edit inside one line that added and removed no line break,
    // taking the content from version `before` to `after` and moving the
    // bytes after it by `byteDelta`: drops that line's layouts and tokens and
    // keeps every other line's, whose text did not change (those after the
    // edit move with their bytes). False, with nothing done, where other
    // lines may draw differently after such an edit (wrapping, a language
    // whose lines carry state from line to line): invalidate all then.
    bool invalidateEditedLine(int64_t line, uint64_t before, uint64_t after, int64_t byteDelta);
    // The content version the layout caches were last brought up to by an
    // edit notification (absent before the first).
    std::optional<uint64_t> layoutsContentVersion;

    // ---- Soft wrapping (the wrap map and its upkeep: `wrap`) ----
    // Wrapping is on and a wrap row map exists (the wrapped painter runs).
    bool isWrapping() const { return wrap->active(); }
    // The wrapped layout of a line (cached; absent with wrapping off, for a
    // line the snapshot cannot place, or one over 65,536 content bytes).
    std::shared_ptr<const WrapLayout> wrapLayout(int64_t line,
                                                 const storage::LineIndexSnapshot& lines,
                                                 const storage::PieceTableSnapshot& pieces);
    size_t wrapLayoutCacheSize() const { return wrapLayoutCache_.size(); }
    static constexpr size_t kWrapLayoutCacheLimit = 300;
    static constexpr uint64_t kWrapLayoutCacheBytes = 1 << 20;
    void noteSyntaxEdit(int64_t line, int64_t removed, int64_t inserted) {
        syntax->noteSyntaxEdit(line, removed, inserted);
    }
    void resetSyntaxState() { syntax->resetSyntaxState(); }
    // The cached layout of the chunk [start, end) of a line starting at
    // `lineStart`, coloured by the line's `tokens` (laid out on a miss).
    const ChunkLine& chunkLine(int64_t line, uint64_t start, uint64_t end, uint64_t lineStart,
                               const std::vector<SyntaxToken>& tokens,
                               const storage::PieceTableSnapshot& pieces);
    size_t lineCacheSize() const { return lineCache_.size(); }
    // Images of rows drawn ahead of the frames that show them (RowPainter).
    RowImageCache& rowImages() { return rowImages_; }
    // How the layout caches fared (statistics for tests, benchmarks and the
    // diagnostics overlay).
    struct LayoutCounters {
        // Chunk-line look-ups since the caches were last dropped.
        int64_t cacheHits = 0;
        int64_t cacheMisses = 0;
        // Chunk-line look-ups in all (not reset when the caches are dropped).
        int64_t totalCacheHits = 0;
        int64_t totalCacheMisses = 0;
        // Wrapped layouts made so far, cached or not.
        int64_t wrapLayoutsMade = 0;
    };
    const LayoutCounters& counters() const { return counters_; }
    // The texts of the cached chunk lines, oldest first (diagnostics).
    std::vector<QString> cachedChunkTexts() const;
    // The gutter's label of a line: its number, after "~" past the lines
    // indexed so far.
    static QString gutterLabel(int64_t line, int64_t indexedLineCount);

    // ---- Drawing ----
    // Paints one frame: `visibleRect` and `dirtyRect` are in document
    // coordinates; the painter's origin is the visible rectangle's origin.
    void draw(QPainter& painter, const DocRect& visibleRect, const DocRect& dirtyRect);
    // Lays out the text of the rows a frame of `visibleRect` would show, and
    // draws those that show only their text into images (RowImageCache), so
    // that the frame finds them made (the page below the view is made while
    // the view is on screen). Rows made already cost a look-up; wrapped rows
    // are not made ahead.
    void layOutRowsAhead(const DocRect& visibleRect);
    void pruneCaretRects(const DocRect& visibleRect, const DocRect& dirtyRect);

    // Colour of a syntax token class in the current theme.
    QColor tokenColor(SyntaxTokenClass kind) const;
    // Tint colour of a severity (warn, error, fatal), else absent.
    std::optional<Rgba> severityColor(lognav::LogSeverity severity) const;

private:
    platform::ObserverToken syntaxObserver_;
    class WrapHost;
    // The end row's line (the line count) when `row` is the end row, or its
    // row when `line` is that line; each takes snapshots only for a row or a
    // line the other mappings leave without an answer.
    std::optional<int64_t> endRowLine(int64_t row) const;
    std::optional<int64_t> endRowFor(int64_t line) const;
    // The span of a line for layout: the one found from the end past the
    // counted lines, else the index's (searching `searchLimit` bytes for
    // the end of the last counted line).
    std::optional<LineSpan> layoutLineSpan(int64_t line, const storage::LineIndexSnapshot& lines,
                                           const storage::PieceTableSnapshot& pieces,
                                           uint64_t searchLimit) const;
    QVector<QTextLayout::FormatRange> wrapFormats(const DecodedText& decoded,
                                                  const std::vector<SyntaxToken>& tokens) const;
    void storeChunkLine(const CacheKey& key, ChunkLine chunk);
    // Notes the device a frame draws on for the row images; false when rows
    // are not copied on it.
    bool noteRowImageDevice(const QPainter& painter, const DocRect& visibleRect);

    SnapshotProvider snapshots_;
    QRawFont rawFont_;
    LayoutCounters counters_;
    struct CachedWrapLayout {
        std::shared_ptr<const WrapLayout> layout;
        uint64_t lastUse = 0;  // wrapLayoutUses_ when last asked for
    };
    std::unordered_map<int64_t, CachedWrapLayout> wrapLayoutCache_;
    uint64_t wrapLayoutCacheBytes_ = 0;  // text bytes of the cached layouts
    uint64_t wrapLayoutUses_ = 0;
    std::unordered_map<CacheKey, ChunkLine, CacheKeyHash> lineCache_;
    std::deque<CacheKey> lineCacheOrder_;
    RowImageCache rowImages_;
    // Viewports' worth of rows the row images keep (the view, the page
    // made ahead, the page before, and the first and last pages made ahead
    // for a jump to either end).
    static constexpr int64_t kRowImageViewports = 6;
    // Layouts the caches evicted, waiting for the later turn of the main
    // loop that frees them (freed: that turn has run).
    struct EvictedChunks {
        std::vector<ChunkLine> chunks;
        std::vector<std::shared_ptr<const WrapLayout>> wrapLayouts;
        uint64_t wrapLayoutBytes = 0;  // text bytes of wrapLayouts
        bool freed = false;
    };
    std::shared_ptr<EvictedChunks> evictedChunks_;
    // Where evicted layouts wait for that turn; null without a main loop on
    // this thread (they are then freed at once).
    EvictedChunks* evictedHolder();
    // Evicts the least recently used wrapped layouts while the cache holds
    // more than its limits allow (never the last one left).
    void trimWrapLayoutCache();
    std::shared_ptr<const LineLayout> cachedLineLayout_;
    TailLines tailLines_;
    // The frame's painters (each holds this renderer by reference).
    std::unique_ptr<TailLineFinder> tailLineFinder_;
    std::unique_ptr<RowPainter> rowPainter_;
    std::unique_ptr<GutterPainter> gutterPainter_;
    std::unique_ptr<WrappedRowPainter> wrappedRowPainter_;
};

// Widens `renderer.maxObservedLineWidth` to how wide a line of
// `contentLength` bytes is drawn as far as its bytes tell (a column a byte up
// to the displayed limit, then the truncation suffix), as a frame drawing it
// does.
void noteContentWidth(ViewportRenderer& renderer, uint64_t contentLength);
// The same for `line`: an edit's rows widen the document (and its
// horizontal bar) before the frame that draws them, not in a second one.
void noteLineWidth(ViewportRenderer& renderer, int64_t line);

}  // namespace tavrin::render
