/*
 * Maps document lines to wrapped screen rows and keeps that map current as the width, the text,
 * the folds and the line index change. A full build runs inline or on a background queue that
 * reports back through the main loop, while an edit inside a line patches the present map. New
 * maps come in through install, which moves a serial so that an exact row count measured against
 * an earlier map stops applying. wrapGeneration does the same for background results and for the
 * painted band. Row queries try that band first, then go through the map and the projection in
 * force.
 */
#include "render/SoftWrap.h"

#include <algorithm>
#include <cmath>

#include "platform/Queues.h"
#include "platform/ThreadChecks.h"
#include "render/LineText.h"

namespace tavrin::render {

// ---- Width and columns ----

double SoftWrap::wrapWidth() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const double dw = host_.wrapDigitWidth();
    if (wrapColumnPreset) return static_cast<double>(*wrapColumnPreset) * dw;
    const auto lines = host_.wrapSnapshots().lines;
    // With 8-unit digits and a 50-unit gutter, a viewport of 800 leaves 800 - 50 - 24 = 726, or 90
    // whole columns. A viewport of 200 would leave 126, so the floor of 20 * 8 = 160 applies.
    return std::max(wrapViewportWidth - host_.wrapGutterWidth(lines) - kWidthAllowance,
                    static_cast<double>(kMinimumColumns) * dw);
}

int64_t SoftWrap::wrapColumns() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (wrapColumnPreset) return std::max<int64_t>(*wrapColumnPreset, 1);
    // The lower bound on the digit width keeps a zero width from dividing by zero.
    const double fitted = std::floor(wrapWidth() / std::max(host_.wrapDigitWidth(), 0.0001));
    return std::max(static_cast<int64_t>(fitted), kMinimumColumns);
}

// ---- Maintenance ----

int64_t SoftWrap::totalRows() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrapMap) return 0;
    // The first install moves mapSerial_ to 1 while exactEndSerial_ is still 0, so a new map
    // answers with its own estimate until noteExactEnd runs for it.
    if (exactEndSerial_ == mapSerial_) return exactEndRows_;
    return wrapMap->totalRows();
}

void SoftWrap::noteExactEnd(int64_t rows) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrapMap) return;
    rows = std::max<int64_t>(rows, 1);
    // Comparing with the count in force makes repeated frames quiet: if the map says 1000 and a
    // frame finds 1004, the first call stores and notifies, and the next call with 1004 returns
    // here.
    if (rows == totalRows()) return;
    exactEndSerial_ = mapSerial_;
    exactEndRows_ = rows;
    onExactRowsChanged.notify();
}

// Folds take precedence over the filter; null means that every line is visible. The pointer is
// borrowed from the host, so use it at once and don't store it.
const storage::LineProjection* SoftWrap::liveProjection() const {
    if (const auto& folds = host_.wrapFoldProjection()) return folds.get();
    return host_.wrapFilterProjection();
}

int64_t SoftWrap::visualLineCount(const storage::LineIndexSnapshot& lines) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (const auto* projection = liveProjection()) return projection->visibleLineCount();
    return displayLineCount(lines);
}

std::shared_ptr<const VisibleLineLengths> SoftWrap::makeLengths(
    const DocumentSnapshots& snapshots) const {
    // The projection as of now, in a form that never changes afterwards:
    // the build may read it on another thread while edits splice the filter.
    auto projection = captureProjection(host_.wrapFoldProjection(), host_.wrapFilterProjection());
    return std::make_shared<const VisibleLineLengths>(std::move(projection), snapshots.lines,
                                                      snapshots.pieces);
}

void SoftWrap::install(std::shared_ptr<const WrapRowMap> map) {
    wrapMap = std::move(map);
    // Moved before observers run, so a call to totalRows from one of them can't return the old
    // map's exact end.
    ++mapSerial_;
    onWrapMapChanged.notify();
}

void SoftWrap::rebuildWrapMap() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Advanced even when wrapping is off, so that a background build still under way is dropped
    // when it arrives.
    ++wrapGeneration;
    ++benchWrapFullRebuilds;
    host_.wrapLayoutsDropped();
    wrapRebuildDebounce_.cancel();
    if (!wrapEnabled) {
        if (wrapMap) install(nullptr);
        return;
    }
    // Everything the worker needs is captured here on the main thread. The weak pointer is locked
    // only in the main loop callback, so the worker never keeps this object alive.
    const uint64_t generation = wrapGeneration;
    const DocumentSnapshots snapshots = host_.wrapSnapshots();
    const int64_t n = visualLineCount(snapshots.lines);
    const int64_t columns = wrapColumns();
    auto lengths = makeLengths(snapshots);
    if (n > kInlineBuildLines) {
        ++backgroundBuildsStarted;
        std::weak_ptr<SoftWrap> weak = weak_from_this();
        platform::globalQueue().async([weak, generation, n, columns, lengths] {
            auto map =
                std::make_shared<const WrapRowMap>(n, columns, WrapRowMap::kDisableBytes, lengths);
            platform::mainLoop().post([weak, generation, map = std::move(map)] {
                auto self = weak.lock();
                if (!self) return;
                // A build started at generation 7 is dropped if another rebuild or detach has
                // since moved the count to 8.
                if (self->wrapGeneration != generation) {
                    ++self->backgroundBuildsDropped;
                    return;
                }
                ++self->backgroundBuildsInstalled;
                self->install(map);
            });
        });
        // The previous map, if there is one, stays in use until the result is installed.
        return;
    }
    install(std::make_shared<const WrapRowMap>(n, columns, WrapRowMap::kDisableBytes,
                                               std::move(lengths)));
}

void SoftWrap::scheduleWrapRebuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrapEnabled) return;
    // adjustWrapMap may already have brought the map up to this text version. A rebuild is then
    // needless as long as the line counts agree as well.
    if (wrapAdjustCoveredVersion) {
        const DocumentSnapshots snapshots = host_.wrapSnapshots();
        if (*wrapAdjustCoveredVersion == snapshots.pieces.version && wrapMap &&
            wrapMap->lineCount() == visualLineCount(snapshots.lines)) {
            return;
        }
        wrapAdjustCoveredVersion.reset();
    }
    host_.wrapLayoutsDropped();
    armRebuildTimer();
}

void SoftWrap::armRebuildTimer() {
    if (!platform::hasMainLoop()) return;
    std::weak_ptr<SoftWrap> weak = weak_from_this();
    wrapRebuildDebounce_ =
        platform::Timer(platform::mainLoop().schedule(kRebuildDelaySeconds, [weak] {
            auto self = weak.lock();
            if (!self) return;
            // The timer has fired, so its handle is given up before rebuildWrapMap calls cancel on
            // the same member.
            self->wrapRebuildDebounce_.release();
            self->rebuildWrapMap();
        }));
}

// Turns the offset into a document line, then into a visible line, and installs a copy of the map
// patched at that line. Where no such line can be found in the index or the map, it falls back to
// the debounced rebuild. The version recorded at the end lets scheduleWrapRebuild skip the same
// edit.
void SoftWrap::adjustWrapMap(uint64_t afterEdit) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrapEnabled || !wrapMap) return;
    const DocumentSnapshots snapshots = host_.wrapSnapshots();
    // No line holds an offset the index has not reached yet.
    const auto& lines = snapshots.lines;
    const auto line = !lines.isComplete && afterEdit >= lines.bytesScanned()
                          ? std::nullopt
                          : lines.line(afterEdit);
    if (!line) {
        scheduleWrapRebuild();
        return;
    }
    int64_t v = *line;
    if (const auto* projection = liveProjection()) {
        const auto row = projection->visibleRow(*line);
        if (!row) {
            // A hidden line has no rows: the map still holds.
            wrapAdjustCoveredVersion = snapshots.pieces.version;
            return;
        }
        v = *row;
    }
    if (v >= wrapMap->lineCount()) {
        scheduleWrapRebuild();
        return;
    }
    ++wrapAdjustments;
    install(WrapRowMap::adjusted(*wrapMap, v, makeLengths(snapshots)));
    host_.wrapLayoutsDropped();
    wrapAdjustCoveredVersion = snapshots.pieces.version;
}

void SoftWrap::setViewportWidth(double width) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The negated test also rejects NaN. Small steps are measured from the last accepted width, so
    // they add up: from 800, a width of 800.4 is ignored but 800.6 is taken.
    if (!(width > 0) || std::abs(width - wrapViewportWidth) <= 0.5) return;
    // Must be read before the width changes. With the 8-unit digits and 50-unit gutter used above,
    // 801 still gives 90 columns and needs no rebuild, while 803 gives 91.
    const int64_t old = wrapColumns();
    wrapViewportWidth = width;
    if (!wrapEnabled || wrapColumnPreset) return;
    const double fitted = std::floor(wrapWidth() / std::max(host_.wrapDigitWidth(), 0.0001));
    if (std::max(static_cast<int64_t>(fitted), kMinimumColumns) == old) return;
    // A width change leaves the text version and line count alone, so a mark left in place would
    // make scheduleWrapRebuild return early.
    wrapAdjustCoveredVersion.reset();
    scheduleWrapRebuild();
}

void SoftWrap::detach() {
    TAVRIN_ASSERT_MAIN_THREAD();
    wrapRebuildDebounce_.cancel();
    ++wrapGeneration;
    onWrapMapChanged.clear();
    onExactRowsChanged.clear();
}

bool SoftWrap::rebuildIfSnapshotStale() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrapMap) return false;
    const auto* lengths = dynamic_cast<const VisibleLineLengths*>(wrapMap->lengthForLine().get());
    if (!lengths) return false;
    const auto& lines = lengths->lines();
    // The snapshot carries the epoch it was taken at, and the shared box holds the present one; a
    // difference means the storage was rewritten. Without a box the snapshot counts as current.
    if (!lines.epochBox || lines.epochBox->value.load() == lines.epoch) return false;
    // A rebuild already pending is left to run, since arming it again on each call would keep
    // pushing it back.
    if (!isRebuildScheduled()) {
        wrapAdjustCoveredVersion.reset();
        scheduleWrapRebuild();
    }
    return true;
}

void SoftWrap::noteIndexProgress(const storage::LineIndexSnapshot& lines) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!wrapEnabled || !wrapMap) return;  // no map yet: its build is on its way
    const auto* lengths = dynamic_cast<const VisibleLineLengths*>(wrapMap->lengthForLine().get());
    const bool builtWhileIndexing = lengths && !lengths->lines().isComplete;
    if (builtWhileIndexing && lines.isComplete) {
        // The index has just finished: the map counts its lines now.
        wrapAdjustCoveredVersion.reset();
        rebuildWrapMap();
        return;
    }
    if (wrapMap->lineCount() == visualLineCount(lines)) return;
    // More lines than the map covers: rebuild once progress settles. Steps
    // that keep coming only move the pending rebuild (the layouts of the
    // rows in view stay).
    if (isRebuildScheduled()) {
        armRebuildTimer();
    } else {
        if (builtWhileIndexing) wrapAdjustCoveredVersion.reset();
        scheduleWrapRebuild();
    }
}

// ---- Band and row mapping ----

void SoftWrap::beginBand(int64_t firstRow) {
    TAVRIN_ASSERT_MAIN_THREAD();
    wrappedBandFirstRow = firstRow;
    wrappedBandRows.clear();
    // Stamped before any row is recorded, so a state change during the walk makes the band
    // invalid.
    wrappedBandStamp = std::pair{wrapGeneration, host_.wrapRenderStateVersion()};
}

bool SoftWrap::bandIsValid() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return wrappedBandStamp && wrappedBandStamp->first == wrapGeneration &&
           wrappedBandStamp->second == host_.wrapRenderStateVersion() && !wrappedBandRows.empty();
}

std::optional<RowInfo> SoftWrap::bandRowInfo(int64_t forRow) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bandIsValid()) return std::nullopt;
    const int64_t i = forRow - wrappedBandFirstRow;
    if (i < 0 || i >= static_cast<int64_t>(wrappedBandRows.size())) return std::nullopt;
    return wrappedBandRows[static_cast<size_t>(i)];
}

std::optional<int64_t> SoftWrap::bandRowStart(int64_t forLine) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!bandIsValid()) return std::nullopt;
    for (size_t k = 0; k < wrappedBandRows.size(); ++k) {
        if (wrappedBandRows[k].line == forLine) {
            return wrappedBandFirstRow + static_cast<int64_t>(k) - wrappedBandRows[k].rowInLine;
        }
    }
    return std::nullopt;
}

std::optional<RowInfo> SoftWrap::rowInfo(int64_t forRow) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto band = bandRowInfo(forRow)) return band;
    if (!wrapMap) return std::nullopt;
    const auto position = wrapMap->line(forRow);
    int64_t line = position.visibleLine;
    if (const auto* projection = liveProjection()) {
        // The map counts visible lines only, so the projection turns its answer back into a
        // document line.
        const auto mapped = projection->line(position.visibleLine);
        if (!mapped) return std::nullopt;
        line = *mapped;
    }
    return RowInfo{line, position.rowInLine};
}

std::optional<int64_t> SoftWrap::firstRow(int64_t forLine) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    int64_t v = forLine;
    if (const auto* projection = liveProjection()) {
        const auto row = projection->visibleRow(forLine);
        if (!row) return std::nullopt;
        v = *row;
    }
    // Without wrapping each visible line is one row, so its index is the answer.
    if (!active()) return v;
    if (auto band = bandRowStart(forLine)) return band;
    return wrapMap->rowStart(v);
}

}  // namespace tavrin::render
