#pragma once
// The overview strip beside a text pane: one pixel row per sampled visual
// row, a bar as long as the line (full width at 200 bytes), orange and red
// ticks for warning and error lines of a log, bookmark marks and a frame
// around the part of the document in view. Clicking or dragging in the
// strip scrolls the pane so that the clicked point comes to the middle of
// it. It has no model of its own: it reads the pane's renderer with
// snapshots of its own. Main thread only.
//
// The strip's bars and ticks change with the content, the wrap map, the
// size and the theme, not with the scroll position: they are drawn into an
// image kept while those stay the same, and a scroll only copies it, redraws
// the rows the pane's exact wrapped band corrects, the bookmarks and the
// frame.
//
// When an edit leaves most sampled lines without a known severity (a sort
// or a dedupe of the whole document), reading them would touch pages of the
// new content on the main thread: a worker reads and classifies them on the
// edit's snapshot while the strip keeps the ticks it showed, then the strip
// alone is repainted with the worker's answers.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lognav/LogSeverity.h"
#include "platform/Jobs.h"
#include "platform/OwnerToken.h"
#include "render/DocumentSnapshots.h"
#include "render/EditorTheme.h"
#include "render/SeverityTint.h"
#include "render/WrapRowMap.h"
#include "render/ui/TextPane.h"

namespace tavrin::render {

class MinimapView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPreferredWidth = 100;
    static constexpr uint64_t kMaxSampledLineBytes = 200;
    static constexpr int64_t kTickCacheLimit = 8'192;
    static constexpr double kMinimumViewportHeight = 8.0;
    static constexpr double kMinimumHeight = 4.0;
    // A row takes at most this many pixel rows: a short document fills the
    // top of the strip, not all of it.
    static constexpr double kMaximumRowPixels = 3.0;
    // Sampled lines of unknown severity the paint reads itself; more go to
    // a worker when the strip has ticks to show meanwhile.
    static constexpr size_t kMainThreadTickLimit = 64;

    // Follows `editor` (held weakly): redraws when it scrolls, its document
    // changes or the theme changes.
    explicit MinimapView(TextPane* editor, QWidget* parent = nullptr);
    ~MinimapView() override;

    QPointer<TextPane> editorView;
    uint64_t maxSampledLineBytes = kMaxSampledLineBytes;
    // Severities already computed for ticks, for one snapshot version, one
    // rules object and one budget generation.
    std::unordered_map<int64_t, lognav::LogSeverity> tickCache;
    uint64_t tickCacheVersion = 0;
    SharedSeverityRules tickCacheRules;
    uint64_t tickCacheBudgetGeneration = 0;
    int64_t tickCacheLimit = kTickCacheLimit;
    size_t mainThreadTickLimit = kMainThreadTickLimit;
    // Runs the worker's reading of severities (unlisted jobs: the strip
    // shows the ticks it had meanwhile).
    platform::JobRunner& tickJobs() { return tickJobs_; }

    // Paints the strip (the paint event's work).
    void drawMinimap(QPainter& painter);
    // Repaints the strip when anything it draws from changed since its last
    // paint (the window asks after each of its refreshes, most of which
    // change nothing the strip shows: a caret's blink, a status figure).
    void updateIfChanged();
    // Scrolls the pane so that the row at this height of the strip comes to
    // the middle of it.
    void scrollEditor(double toMinimapY);
    // The height of the strip the document's rows take: all of it, or three
    // pixels a row for a short document.
    double stripHeight(int64_t rows) const;

    // Keep the strip's bars and ticks in an image between paints (off: draw
    // them on every paint; tests compare the two).
    bool cachesStrip = true;

    // Statistics (benchmarks and tests).
    // Paints that drew the bars and ticks anew.
    int64_t stripRedraws() const { return stripRedraws_; }
    double lastFrameMilliseconds() const { return lastFrameMs_; }
    int64_t ticksComputed() const { return ticksComputed_; }
    // Severities asked of a worker (requests), and whether one is out.
    int64_t tickRequestsStarted() const { return tickRequestsStarted_; }
    bool tickRequestPending() const { return tickRequestPending_; }

    QSize sizeHint() const override { return {kPreferredWidth, 200}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // What a worker's answers hold for: a snapshot version, the rules and
    // the budget generation of the tick cache.
    struct TickKey {
        uint64_t version = 0;
        SharedSeverityRules rules;
        uint64_t generation = 0;
        bool operator==(const TickKey&) const = default;
    };
    struct TickAnswers {
        std::vector<std::pair<int64_t, lognav::LogSeverity>> levels;
        // The worker set the regular expressions aside: its answers are not
        // the ones the main thread's budget would give.
        bool suspended = false;
    };

    // The identity of a shared object, held without keeping it alive (an
    // old line index or wrap map is not kept for the strip's sake).
    struct SameObject {
        std::weak_ptr<const void> object;
        bool operator==(const SameObject& other) const {
            return !object.owner_before(other.object) && !other.object.owner_before(object);
        }
    };
    // What the cached strip image was drawn from: a paint with another key
    // draws it anew.
    struct StripKey {
        int width = 0;
        int height = 0;
        qreal devicePixelRatio = 0;
        EditorTheme theme;
        uint64_t piecesVersion = 0;
        SameObject indexStorage;
        int64_t lineCount = 0;
        uint64_t bytesScanned = 0;
        uint64_t bufferLength = 0;
        bool indexComplete = false;
        uint64_t indexEpoch = 0;
        uint64_t indexWindowStart = 0;
        int64_t rows = 0;
        SameObject wrapMap;
        SameObject filterProjection;
        SameObject foldProjection;
        uint64_t renderStateVersion = 0;
        uint64_t maxSampledLineBytes = 0;
        bool ticks = false;
        SameObject tickRules;
        uint64_t tickVersion = 0;
        uint64_t tickBudgetGeneration = 0;
        uint64_t tickGeneration = 0;
        bool operator==(const StripKey&) const = default;
    };

    // What a paint reads beyond the strip image's key: the part in view, the
    // wrapped band's corrections, the bookmarks.
    struct PaintInputs {
        StripKey strip;
        bool stripComplete = false;
        int64_t bandFirstRow = 0;
        size_t bandRows = 0;
        bool bandValid = false;
        std::vector<int64_t> bookmarks;
        DocRect visible;
        double lineHeight = 0;
        bool operator==(const PaintInputs&) const = default;
    };
    // The inputs as they are now (the strip's key without the tick cache's
    // own generations, which a paint takes from the inputs).
    std::optional<PaintInputs> currentInputs() const;
    std::optional<PaintInputs> paintedInputs_;

    void handleMouse(QMouseEvent* event);
    void requestTicks(const TickKey& key, const DocumentSnapshots& snapshots,
                      SharedSeverityRules effectiveRules, std::vector<int64_t> lines);
    void applyTickAnswers(uint64_t serial, const TickKey& key, TickAnswers answers);

    // Visible lines of the sampled rows through the wrap map, for one map,
    // row count and height.
    std::shared_ptr<const WrapRowMap> sampledMap_;
    int64_t sampledRows_ = 0;
    std::vector<int64_t> sampledVisibleLines_;
    // First rows of the bookmarked lines, for one map, projection, snapshot
    // version and list of bookmarks (-1: hidden).
    std::shared_ptr<const WrapRowMap> bookmarkMap_;
    const storage::LineProjection* bookmarkProjection_ = nullptr;
    uint64_t bookmarkVersion_ = UINT64_MAX;
    std::vector<int64_t> bookmarkLines_;
    std::vector<int64_t> bookmarkRows_;
    // The tick each pixel row showed at the last paint (0 none, 1 warning,
    // 2 error), drawn again where a worker's answer is still out.
    std::vector<uint8_t> shownTicks_;
    bool tickRequestPending_ = false;
    uint64_t tickRequestSerial_ = 0;
    TickKey requestedTicks_;
    // A version whose ticks the main thread reads however many they are.
    std::optional<uint64_t> mainThreadTicksVersion_;
    // The strip's background, bars and ticks as drawn for stripKey_, and the
    // document line each pixel row's bar shows (-1: none). Incomplete while
    // ticks wait for a worker: the next paint draws it again.
    QImage strip_;
    StripKey stripKey_;
    std::vector<int64_t> stripLines_;
    bool stripComplete_ = false;
    // Raised whenever the tick cache loses or gains answers outside a paint.
    uint64_t tickGeneration_ = 0;
    int64_t stripRedraws_ = 0;
    double lastFrameMs_ = 0;
    int64_t ticksComputed_ = 0;
    int64_t tickRequestsStarted_ = 0;
    uint64_t themeObserver_ = 0;
    platform::JobRunner tickJobs_;
    // Callbacks that come after the view has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::render
