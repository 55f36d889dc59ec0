#pragma once
// The soft-wrap side of one renderer: the wrap row map and its upkeep (full
// rebuilds, inline up to 2,000,000 visible lines and on the global queue
// above; a 0.3 s debounced rebuild; a one-block patch after an edit inside a
// line; width changes that only rebuild when the column count changes), and
// the exact wrapped band that the wrapped painter records and row mapping
// reuses. Main thread only; background builds see snapshots and an immutable
// projection captured on the main thread, and their result is installed only
// while its wrap generation is current. No Qt.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "render/DocumentSnapshots.h"
#include "render/FoldProjection.h"
#include "render/RowGeometry.h"
#include "render/WrapRowMap.h"
#include "search/FilterProjection.h"

namespace tavrin::render {

// What the wrap side reads of its renderer.
class SoftWrapHost {
public:
    virtual ~SoftWrapHost() = default;
    virtual DocumentSnapshots wrapSnapshots() const = 0;
    virtual double wrapGutterWidth(const storage::LineIndexSnapshot& lines) const = 0;
    virtual double wrapDigitWidth() const = 0;
    virtual uint64_t wrapRenderStateVersion() const = 0;
    virtual const search::FilterProjection* wrapFilterProjection() const = 0;
    virtual const std::shared_ptr<const FoldProjection>& wrapFoldProjection() const = 0;
    // The wrapped layouts are out of date: drop them all.
    virtual void wrapLayoutsDropped() = 0;
};

class SoftWrap : public std::enable_shared_from_this<SoftWrap> {
public:
    static constexpr double kRebuildDelaySeconds = 0.3;
    // Above this many visible lines a full rebuild runs on the global queue.
    static constexpr int64_t kInlineBuildLines = 2'000'000;
    static constexpr int64_t kMinimumColumns = 20;
    // The wrap width leaves this much room right of the gutter.
    static constexpr double kWidthAllowance = 24;
    static constexpr double kDefaultViewportWidth = 800;

    explicit SoftWrap(SoftWrapHost& host) : host_(host) {}
    explicit SoftWrap(std::unique_ptr<SoftWrapHost> host)
        : ownedHost_(std::move(host)), host_(*ownedHost_) {}
    SoftWrap(const SoftWrap&) = delete;
    SoftWrap& operator=(const SoftWrap&) = delete;

    // ---- State ----
    bool wrapEnabled = false;
    std::optional<int64_t> wrapColumnPreset;
    std::shared_ptr<const WrapRowMap> wrapMap;
    uint64_t wrapGeneration = 0;
    double wrapViewportWidth = kDefaultViewportWidth;
    int64_t benchWrapFullRebuilds = 0;
    std::optional<uint64_t> wrapAdjustCoveredVersion;
    // Told on the main thread whenever wrapMap is replaced or removed.
    platform::ObserverList<SoftWrap> onWrapMapChanged;
    // Told (from inside a frame) when a frame that reached the document's end
    // found the rows to end elsewhere than the map estimates.
    platform::ObserverList<SoftWrap> onExactRowsChanged;

    // The exact wrapped band: the (line, row within line) of each visual row
    // from wrappedBandFirstRow on, as the wrapped painter last walked them,
    // valid while its stamp is (wrapGeneration, renderStateVersion).
    int64_t wrappedBandFirstRow = 0;
    std::vector<RowInfo> wrappedBandRows;
    std::optional<std::pair<uint64_t, uint64_t>> wrappedBandStamp;

    // Statistics (benchmarks and tests).
    int64_t backgroundBuildsStarted = 0;
    int64_t backgroundBuildsInstalled = 0;
    int64_t backgroundBuildsDropped = 0;
    int64_t wrapAdjustments = 0;

    // Wrapping is on and a map exists: rows come from the map.
    bool active() const { return wrapEnabled && wrapMap != nullptr; }
    // Rows of the document: the map's estimate, or where the last frame that
    // laid out the document's last line found it to end (for this map).
    int64_t totalRows() const;
    // A frame laid out rows down to the document's last line: `rows` rows in
    // all, counted through its band.
    void noteExactEnd(int64_t rows);
    bool isRebuildScheduled() const { return wrapRebuildDebounce_.isActive(); }

    // ---- Width and columns ----
    // Without a preset: the viewport width less the gutter and 24 points,
    // never below 20 digits; with a preset p: p digits.
    double wrapWidth() const;
    int64_t wrapColumns() const;

    // ---- Maintenance ----
    void rebuildWrapMap();
    void scheduleWrapRebuild();
    // After an edit at document offset `offset` that kept the line count.
    void adjustWrapMap(uint64_t afterEdit);
    void setViewportWidth(double width);
    // The renderer is going away: no pending rebuild runs and no background
    // result is installed any more.
    void detach();
    // Visible lines the map must cover: through the projection in force,
    // else the display line count of the snapshot.
    int64_t visualLineCount(const storage::LineIndexSnapshot& lines) const;
    // The map reads a line-index snapshot whose storage has since been
    // rewritten (deltas folded in, index restarted): its lengths no longer
    // hold, so a rebuild is scheduled. Returns whether it was stale.
    bool rebuildIfSnapshotStale();
    // The line index moved on (built further, or finished): a map built over
    // an index still being built is rebuilt at once when the index finishes;
    // a map over another line count is rebuilt once progress settles (the
    // debounce holds it while progress keeps coming).
    void noteIndexProgress(const storage::LineIndexSnapshot& lines);

    // ---- Band and row mapping (wrapping with a map) ----
    void beginBand(int64_t firstRow);
    void recordBandRow(int64_t line, int64_t rowInLine) {
        wrappedBandRows.push_back({line, rowInLine});
    }
    bool bandIsValid() const;
    std::optional<RowInfo> bandRowInfo(int64_t forRow) const;
    std::optional<int64_t> bandRowStart(int64_t forLine) const;
    // (document line, row within it) of a visual row: the band, else the map
    // through the projection. Absent when the projection has no such line.
    std::optional<RowInfo> rowInfo(int64_t forRow) const;
    // The first visual row of a document line, absent when it is hidden.
    std::optional<int64_t> firstRow(int64_t forLine) const;

private:
    const storage::LineProjection* liveProjection() const;
    std::shared_ptr<const VisibleLineLengths> makeLengths(const DocumentSnapshots& snapshots) const;
    void install(std::shared_ptr<const WrapRowMap> map);
    // (Re)starts the 0.3 s timer of a debounced rebuild.
    void armRebuildTimer();

    std::unique_ptr<SoftWrapHost> ownedHost_;
    SoftWrapHost& host_;
    platform::Timer wrapRebuildDebounce_;
    // Which installed map the exact end belongs to.
    uint64_t mapSerial_ = 0;
    uint64_t exactEndSerial_ = 0;
    int64_t exactEndRows_ = 0;
};

}  // namespace tavrin::render
