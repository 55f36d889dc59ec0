#pragma once
// The line filter of one editor window: turns `FilterOptions` into the
// `FilterProjection` both panes draw and keeps it current. Typing is
// debounced, runs go to the filter engine on a background queue over
// document snapshots and come back on the main thread; stale outcomes run
// again, slow regular-expression filters wait for Return, edits splice the
// projection (the document's anchor registry tells it of every change of
// lines) and re-judge the edited line once the caret leaves it, a
// change of the log rules re-runs filters that read severities or times,
// a change of the part of the file the document has loaded (a slice or tail
// grown, a followed file grown, a reload) runs the filter again, exports
// make the projection fresh first, and a document loaded as a slice can have
// the rest of its file scanned as a job.
//
// No Qt here: the window adapts its panes (`FilterPane`) and its job list
// (`platform::JobRunner::BeginJob`). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/DocumentEvents.h"
#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "search/FilterEngine.h"
#include "search/FilterOptions.h"
#include "search/FilterProjection.h"
#include "search/SearchHandle.h"

namespace tavrin::document {
class TableRegistration;
class TavrinDocument;
}  // namespace tavrin::document

namespace tavrin::findui {

using search::FilterOptions;
using search::FilterOutcome;
using search::FilterProjection;
using search::OutOfSliceMatch;
using search::SearchHandle;
using search::WholeFileFilterScanResult;

// One pane that shows the filter: its renderer and editor view, as the
// window adapts them.
class FilterPane {
public:
    virtual ~FilterPane() = default;
    // Sets the renderer's projection (none: every line) and tells the
    // renderer's change callback.
    virtual void setFilterProjection(std::shared_ptr<FilterProjection> projection) = 0;
    // Rebuilds the wrap map and the document size, and repaints.
    virtual void redraw() = 0;
    // The head of the primary selection.
    virtual uint64_t caretOffset() const = 0;
    // The first visual row of a line; none when the line is hidden.
    virtual std::optional<int64_t> firstRow(int64_t line) const = 0;
    virtual double lineHeight() const = 0;
    virtual void scrollToTop() = 0;
    // Scrolls the band [y, y + height) of the document into view.
    virtual void scrollRectToVisible(double y, double height) = 0;
};

class FilterController : public std::enable_shared_from_this<FilterController> {
public:
    static constexpr double kDebounceSeconds = 0.2;
    static constexpr double kSlowRegexSeconds = 0.1;
    static constexpr int kMaxStaleReruns = 3;
    static constexpr double kExportIndexWaitSeconds = 60;
    static constexpr double kExportWaitSliceSeconds = 0.02;
    static constexpr int64_t kOutOfSliceMatchLimit = 10'000;
    static constexpr const char* kDefaultExportBlockReason = "the filter couldn't be refreshed";

    // The engine entries, replaceable by tests.
    using Runner = std::function<void(std::shared_ptr<const search::FilterDocument> document,
                                      const FilterOptions& options, int64_t rulesGeneration,
                                      std::shared_ptr<platform::CancellationToken> cancellation,
                                      search::FilterEngine::FilterProgress progress,
                                      std::function<void(FilterOutcome)> completion)>;
    using SyncRunner = std::function<FilterOutcome(
        const search::FilterDocument& document, const FilterOptions& options,
        int64_t rulesGeneration, const std::shared_ptr<platform::CancellationToken>& cancellation)>;
    using Scanner = std::function<void(const FilterOptions& options, const std::string& path,
                                       std::function<void(WholeFileFilterScanResult)> completion,
                                       storage::LineEnding lineEnding, int64_t sliceLower,
                                       int64_t sliceUpper, int64_t maxMatches,
                                       std::shared_ptr<platform::CancellationToken> cancellation,
                                       std::function<void(double)> progress)>;

    static std::shared_ptr<FilterController> make(
        const std::shared_ptr<document::TavrinDocument>& document,
        const std::shared_ptr<FilterPane>& primaryPane);
    FilterController(const std::shared_ptr<document::TavrinDocument>& document,
                     const std::shared_ptr<FilterPane>& primaryPane);
    ~FilterController();
    FilterController(const FilterController&) = delete;
    FilterController& operator=(const FilterController&) = delete;

    // ---- State (the window reads these; a few it writes, as noted) ----
    std::weak_ptr<document::TavrinDocument> document;
    std::weak_ptr<FilterPane> primaryPane;
    std::weak_ptr<FilterPane> secondaryPane;  // written by the window for a split pane
    std::shared_ptr<FilterProjection> projection;
    bool isFiltering = false;
    double progressFraction = 0;
    std::optional<std::string> compileError;
    bool timedOut = false;
    int64_t matchingLineCount = 0;
    FilterOptions options = FilterOptions::empty();
    bool incrementalDisabled = false;
    bool pendingManualRun = false;
    bool isSuspended = false;  // the window clears it before refresh()
    std::optional<search::FilterRegexList> compiledRegexes;
    // The edited line to judge once the caret leaves it; moved with the
    // projection through edits.
    std::optional<int64_t> pendingReevalLine;
    platform::ObserverList<FilterController> onStateChanged;
    platform::ObserverList<FilterController> onOutOfSliceResultsChanged;
    bool wholeFileEnabled = false;  // written by the window (Entire File)
    bool isScanningWholeFile = false;
    double wholeFileProgress = 0;
    bool wholeFileScanFailed = false;
    int64_t wholeFileScanGeneration = 0;
    std::vector<OutOfSliceMatch> outOfSliceMatches;
    std::optional<int64_t> outOfSliceTotalCount;
    std::optional<SearchHandle> wholeFileHandle;
    std::optional<FilterOptions> lastScanOptions;
    std::optional<search::LogFilterContext> lastScanContext;
    // The loaded window the last started scan left out.
    std::optional<storage::ByteRange> lastScanWindow;
    std::optional<SearchHandle> currentHandle;
    int64_t rulesGeneration = 0;
    std::optional<search::LogFilterContext> lastRulesContext;
    std::shared_ptr<platform::ListedJob> wholeFileJob;
    bool isNarrowed = false;  // cleared by the Widen command before clear()
    std::string exportBlockReason = kDefaultExportBlockReason;
    bool needsCompletionRerun = false;  // the window clears it when the index completes
    int staleReruns = 0;

    // Seams: the engine entries and the job list (absent: no job is shown).
    Runner runner;
    SyncRunner syncRunner;
    Scanner scanner;
    platform::JobRunner::BeginJob beginJob;

    // ---- Filtering ----
    // The options changed: run them after the debounce, drop the projection
    // at once when they constrain nothing, or wait for refresh() while
    // filtering as the user types is off.
    void scheduleFilter(const FilterOptions& newOptions);
    // Runs the current options now.
    void refresh();
    // Forgets the filter: every line shows, the options become empty.
    void clear();
    // Stops pending and running work and stops following edits (the window
    // closing); the projection stays.
    void cancel();
    // Shows every line but keeps the projection.
    void suspend();
    bool isProjectionStale() const;
    // The document's severity rules or timestamp settings changed.
    void logRulesDidChange();
    // The part of the file the document's line index covers changed
    // (DocumentEvents::onLoadedRangeChanged): an active filter runs again
    // over the lines there are now, which also brings the hits of the
    // entire-file scan up to date: those inside the loaded part now leave
    // its list, and a list cut at its limit is scanned for again (the hits
    // it left out may be inside now, and it fills up to its limit again).
    // Lines loaded ahead of the first one come in hidden until that run
    // lands; a reload stops the scan and drops its hits (the bytes may be
    // other bytes), and suspends the filter while the new index is built.
    // A change while a run reads an older range runs the filter again once
    // that one lands, so that a followed file growing faster than the filter
    // runs is filtered once per run, and these runs leave the view where it
    // is. A projection of chosen lines (narrowing) is only moved with its
    // lines; a followed file's growth leaves a suspended filter suspended.
    void loadedRangeDidChange(const document::LoadedRangeChange& change);
    // Shows exactly the inclusive 0-based line ranges given.
    void showOnly(const std::vector<std::pair<int64_t, int64_t>>& lines, bool narrowed);
    void installProjection(const std::shared_ptr<FilterProjection>& newProjection);
    // Whether the options restrict lines (a query, a severity or time row, a gate).
    static bool constrains(const FilterOptions& candidate);
    // A debounced run is waiting.
    bool hasPendingDebounce() const { return debounce_.isActive(); }

    // ---- Edits under a filter ----
    // The document's registry moves the projection through edits; what is
    // left to the window: the primary pane's selection changed.
    void flushPendingReevaluation();

    // ---- Exports ----
    // Makes the projection fresh before a copy or extract; false with
    // `exportBlockReason` when the export would miss lines. May run the main
    // loop (up to a minute) while the line index completes.
    bool prepareExport();
    // Byte ranges of the visible lines, terminators included; none without
    // an installed, unsuspended projection.
    std::optional<std::vector<storage::ByteRange>> visibleLineRuns() const;

    // ---- The file outside a loaded slice ----
    bool filtersLoadedSliceOnly() const;
    void startWholeFileScan();
    void stopWholeFileScan();
    void clearOutOfSliceResults();
    void syncWholeFileScan();

private:
    // `revealCaret`: the applied outcome scrolls the panes to their caret
    // (not for a run the document's range change started).
    void run(bool manual, bool revealCaret = true);
    void rerun(bool revealCaret);
    void applyOutcome(FilterOutcome outcome, bool manual, bool hasRegex, bool indexComplete,
                      bool revealCaret);
    // After an outcome: runs again when the loaded range changed since the
    // run began, or when it read an index still being built that has
    // finished since.
    void runAgainIfBehind();
    // Moves the projection and the pending line through the document's
    // changes of lines (see the .cpp).
    class ProjectionFollower;
    void dropProjection();
    void redrawPanes();
    void revealCaretInPanes();
    void reevaluateLine(int64_t line);
    void notifyStateChanged();
    void notifyOutOfSliceResultsChanged();
    void cancelCurrentRun();
    void finishWholeFileJob(const std::string& summary);
    std::vector<std::shared_ptr<FilterPane>> livePanes() const;
    search::LogFilterContext currentLogContext(const document::TavrinDocument& doc) const;
    static bool readsLogSignals(const FilterOptions& candidate);
    static storage::ByteRange loadedWindow(const storage::LineIndexSnapshot& lines);
    void handleScanProgress(int64_t generation, double fraction);
    void handleScanCompletion(int64_t generation, WholeFileFilterScanResult result);

    // Declared after the follower, so dropped before it: the registry never
    // calls a follower that is gone.
    std::unique_ptr<ProjectionFollower> follower_;
    std::unique_ptr<document::TableRegistration> lineTable_;
    platform::Timer debounce_;
    bool exporting_ = false;
    // The loaded range changed after the running run took its snapshot.
    bool rangeRerunPending_ = false;
    // A slice or a tail loaded more at either end since the hits outside it
    // were last brought up to date (a followed file's growth is not counted:
    // its new lines were never outside).
    bool rangeExtended_ = false;
};

}  // namespace tavrin::findui
