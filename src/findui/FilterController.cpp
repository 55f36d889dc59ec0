/*
 * Runs a document's line filter and keeps its result, the projection, in step with edits, reloads
 * and changed log rules. Options arrive through scheduleFilter() or a refresh, run() hands a
 * snapshot to the runner, and applyOutcome() installs the projection in the live panes or starts
 * another run if the lines have moved on. Between runs a follower of the line table shifts the
 * projection's bits and re-judges edited lines. For a document loaded as a slice, a second scan
 * lists matches elsewhere in the file; its callbacks carry a generation number, so late ones are
 * dropped. State changes belong to the main thread, and callbacks hold the controller weakly.
 */
#include "findui/FilterController.h"

#include <algorithm>
#include <span>

#include "document/Anchors.h"
#include "document/TavrinDocument.h"
#include "findui/GroupedCount.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"

namespace tavrin::findui {

namespace FE = search::FilterEngine;

namespace {

// Tells applyOutcome() whether a run's duration should count towards switching off filtering while
// typing.
bool hasRegexCondition(const FilterOptions& options) {
    return std::any_of(options.conditions.begin(), options.conditions.end(),
                       [](const search::FilterCondition& c) { return c.regex; });
}

// The expressions a run compiled for its conditions; compiled here only
// when the run did not hand them over (one per condition).
search::FilterRegexList runRegexes(search::FilterRegexList fromRun, const FilterOptions& options) {
    // The list pairs with the conditions by position, so its size is the test. Options with only a
    // severity gate have no conditions, and an empty list from the run is accepted as it is.
    if (fromRun.size() == options.conditions.size()) return fromRun;
    return FE::compileRegexes(options).regexes;
}

// Seconds on the uptime clock, for measuring waits: 2,500,000,000 ns gives 2.5. A changed wall
// clock does not move a deadline built on it.
double nowSeconds() {
    return static_cast<double>(platform::uptimeNanoseconds()) / 1e9;
}

}  // namespace

// The projection's side of the document's anchor registry: every change of
// lines moves the projection's bits (replaceLines, in place: a projection of
// a hundred million lines is not copied per keystroke) and the line waiting
// to be judged, and judges that line when an edit of another line comes.
// Without a shown projection nothing moves (a run or a resume makes one
// fresh). Lines loaded ahead of the first one (a slice grown backward) move
// it down too.
class FilterController::ProjectionFollower final : public document::LineTableFollower {
public:
    explicit ProjectionFollower(FilterController& controller) : c_(controller) {}

    // Bits are spliced before the state change is announced, so listeners see a projection that
    // already matches the new line numbers.
    void linesEdited(int64_t line, int64_t removed, int64_t inserted) override {
        if (!following()) return;
        splice(line, removed, inserted);
        c_.notifyStateChanged();
    }

    void linesReported(std::span<const lognav::LineEdit> edits) override {
        // Without a filter shown the walk over millions of edits (one per
        // row of a column edit) is skipped.
        if (!following()) return;
        // Numbers before the edits: the last edit first keeps the others
        // valid. Each line an edit spans is spliced, the lowest last.
        for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
            for (int64_t line = it->lastLine(); line >= it->line; --line) {
                splice(line, it->removed, it->inserted);
                c_.notifyStateChanged();
                // Checked again after each notification, because a listener may have dropped or
                // suspended the projection, and the next splice would use it.
                if (!following()) return;
            }
        }
    }

    // A whole-text change reloads or replaces the lines: the controller
    // hears of it as a change of the loaded range or a stale snapshot.
    void wholeTextReplaced() override {}

    // Moves every line `lines` lines down, the new first lines hidden (a
    // suspended projection too: it is shown again over the lines as they
    // are now).
    void linesLoadedAhead(int64_t lines) override {
        if (!c_.projection) return;
        auto& projection = c_.projection;
        // A new projection object takes the place of the old one, with the same options, version
        // and rules generation. Moving lines down judges nothing, so the projection stays exactly
        // as stale or fresh as it was.
        projection = std::make_shared<FilterProjection>(
            projection->bitset().withLinesAhead(lines), projection->options(),
            projection->snapshotVersion(), projection->rulesGeneration());
        if (c_.pendingReevalLine) *c_.pendingReevalLine += lines;
        // A suspended projection is updated but kept away from the panes, which go on showing the
        // lines unfiltered.
        if (!c_.isSuspended) c_.installProjection(projection);
        c_.notifyStateChanged();
    }

private:
    // A suspended projection does not follow edits, so its bits must not be taken as aligned after
    // one.
    bool following() const { return c_.projection && !c_.isSuspended; }

    // `removed` lines after `line` replaced by `inserted` ones; the line
    // waiting before is judged unless it is this one.
    void splice(int64_t line, int64_t removed, int64_t inserted) {
        // An edit inside one line has nothing removed or inserted and skips the bit work. It still
        // marks its line as waiting further down.
        if (removed > 0 || inserted > 0) {
            c_.projection->bitset().replaceLines(line, removed, inserted);
            c_.redrawPanes();
        }
        auto& pendingLine = c_.pendingReevalLine;
        if (pendingLine && *pendingLine != line) {
            int64_t pending = *pendingLine;
            if (pending > line) pending += inserted - removed;
            if (pending != line) c_.reevaluateLine(pending);
        }
        // Set last, after the earlier line was handled, so that the edited line becomes the one
        // waiting.
        pendingLine = line;
    }

    FilterController& c_;
};

// The controller has to be owned by a shared pointer: its callbacks use weak_from_this(), which is
// empty otherwise, and prepareExport() calls shared_from_this(), which would throw.
std::shared_ptr<FilterController> FilterController::make(
    const std::shared_ptr<document::TavrinDocument>& document,
    const std::shared_ptr<FilterPane>& primaryPane) {
    return std::make_shared<FilterController>(document, primaryPane);
}

// `lineTable_` registers `*follower_`, so the follower must exist first. Members are initialised
// in the order of their declaration in the class, not of this list, so that order must be kept
// there. A null document leaves the controller without line tracking.
FilterController::FilterController(const std::shared_ptr<document::TavrinDocument>& doc,
                                   const std::shared_ptr<FilterPane>& pane)
    : document(doc),
      primaryPane(pane),
      follower_(std::make_unique<ProjectionFollower>(*this)),
      lineTable_(doc ? doc->anchors().trackLineTable(*follower_) : nullptr) {
    // The three engine entry points are held as callables, so one can be replaced without touching
    // the code that calls it. A replacement for this one must deliver its completion on the main
    // thread, because applyOutcome() reaches installProjection(), which asserts it.
    runner = [](std::shared_ptr<const search::FilterDocument> snapshot,
                const FilterOptions& filterOptions, int64_t generation,
                std::shared_ptr<platform::CancellationToken> token, FE::FilterProgress progress,
                std::function<void(FilterOutcome)> completion) {
        FE::filterAsync(std::move(snapshot), filterOptions, generation, std::move(token),
                        std::move(progress), std::move(completion));
    };
    syncRunner = [](const search::FilterDocument& snapshot, const FilterOptions& filterOptions,
                    int64_t generation, const std::shared_ptr<platform::CancellationToken>& token) {
        return FE::filter(snapshot, filterOptions, generation, token);
    };
    scanner = [](const FilterOptions& filterOptions, const std::string& path,
                 std::function<void(WholeFileFilterScanResult)> completion,
                 storage::LineEnding lineEnding, int64_t lower, int64_t upper, int64_t maxMatches,
                 std::shared_ptr<platform::CancellationToken> token,
                 std::function<void(double)> progress) {
        FE::scanOutsideSlice(filterOptions, path, std::move(completion), lineEnding, lower, upper,
                             maxMatches, std::move(token), std::move(progress));
    };
}

// Work under way is told to stop, but its callbacks may still arrive; they hold weak pointers and
// find nothing. The job is finished here so that it does not stay open without an owner.
FilterController::~FilterController() {
    debounce_.cancel();
    if (currentHandle) currentHandle->cancel();
    if (wholeFileHandle) wholeFileHandle->cancel();
    if (wholeFileJob && !wholeFileJob->isFinished()) wholeFileJob->finish("cancelled");
}

// ---- Helpers ----

bool FilterController::constrains(const FilterOptions& candidate) {
    // A severity gate is enough by itself; otherwise one non-empty condition is needed. The
    // exclude switch alone does not make a filter. Projections made by showOnly() carry empty
    // options, and this test is how other methods recognise them.
    if (candidate.severityGate) return true;
    return std::any_of(candidate.conditions.begin(), candidate.conditions.end(),
                       [](const search::FilterCondition& c) { return !c.isEmpty(); });
}

// True when the result depends on recognised log signals, not only on the text. Only such filters
// are affected by a new rules generation.
bool FilterController::readsLogSignals(const FilterOptions& candidate) {
    return candidate.hasSignalConditions() || candidate.severityGate.has_value();
}

// Read from the document at the time of the call, so each run gets the rules and timestamp
// settings in force when it starts.
search::LogFilterContext FilterController::currentLogContext(
    const document::TavrinDocument& doc) const {
    return search::LogFilterContext{doc.logSeverityRules(), doc.logTimestamps().settings()};
}

// The buffer length serves as an end offset in the file, not as a size. A start of 1000 and a
// length of 5000 give 1000 to 5000; a length below the start gives an empty range at the start and
// not a reversed one.
storage::ByteRange FilterController::loadedWindow(const storage::LineIndexSnapshot& lines) {
    const uint64_t start = lines.windowStart;
    return {start, std::max(start, lines.bufferLength())};
}

// Returns strong pointers, which keep the panes alive while a caller loops over them. Panes that
// are gone are left out.
std::vector<std::shared_ptr<FilterPane>> FilterController::livePanes() const {
    std::vector<std::shared_ptr<FilterPane>> panes;
    if (auto pane = primaryPane.lock()) panes.push_back(std::move(pane));
    if (auto pane = secondaryPane.lock()) panes.push_back(std::move(pane));
    return panes;
}

void FilterController::notifyStateChanged() {
    onStateChanged.notify();
}

void FilterController::notifyOutOfSliceResultsChanged() {
    onOutOfSliceResultsChanged.notify();
}

// Only signals the token. A run cancelled this way ends in applyOutcome()'s early return, which
// does not touch `isFiltering`; a caller that starts no new run has to reset that flag itself.
void FilterController::cancelCurrentRun() {
    if (currentHandle) currentHandle->cancel();
}

// ---- Filtering ----

void FilterController::scheduleFilter(const FilterOptions& newOptions) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Stored before anything else, because the debounced run reads `options` when it fires and not
    // a copy from the time of scheduling.
    options = newOptions;
    debounce_.cancel();
    cancelCurrentRun();
    // An empty query takes effect at once, without the debounce. It also lifts the switch to
    // manual runs, so the next query filters while typing again.
    if (!constrains(options)) {
        incrementalDisabled = false;
        pendingManualRun = false;
        dropProjection();
        notifyStateChanged();
        return;
    }
    // After a slow regular expression, typing only records that a run is wanted. `isFiltering` is
    // cleared by hand because the run just cancelled will not do it.
    if (incrementalDisabled) {
        pendingManualRun = true;
        isFiltering = false;
        notifyStateChanged();
        return;
    }
    // Replacing the timer on each edit means a run starts only after kDebounceSeconds without
    // another edit. The weak pointer lets the controller be destroyed while the timer is pending.
    std::weak_ptr<FilterController> weak = weak_from_this();
    debounce_ = platform::Timer(platform::mainLoop().schedule(kDebounceSeconds, [weak] {
        if (auto self = weak.lock()) {
            // The timer has fired, so its handle is given up before the run starts;
            // loadedRangeDidChange() asks whether a debounce is active and must not count this
            // one.
            self->debounce_.release();
            self->run(false);
        }
    }));
}

void FilterController::refresh() {
    TAVRIN_ASSERT_MAIN_THREAD();
    rerun(true);
}

// Runs at once with the current options, and counts as a manual run. Cancelling both the debounce
// and the current run first ensures that no older request follows with its own result.
void FilterController::rerun(bool revealCaret) {
    debounce_.cancel();
    cancelCurrentRun();
    if (constrains(options)) {
        run(true, revealCaret);
    } else {
        dropProjection();
        notifyStateChanged();
    }
}

// Does not cancel an earlier run; scheduleFilter() and rerun() do that before they get here. The
// result arrives in applyOutcome(), and until then the old projection stays in the panes.
void FilterController::run(bool manual, bool revealCaret) {
    auto doc = document.lock();
    if (!doc) return;
    // The snapshot below is taken after this point and sees the present range, so a rerun
    // requested for an earlier change is settled by this run.
    rangeRerunPending_ = false;
    pendingManualRun = false;
    isFiltering = true;
    progressFraction = 0;
    compileError.reset();
    timedOut = false;
    notifyStateChanged();

    auto snapshot = std::make_shared<storage::DocumentSnapshot>(doc->snapshot());
    // Kept from the start of the run, like `hasRegex`: by the time the result arrives the index
    // may have finished and `options` may hold another query.
    const bool indexComplete = snapshot->lines().isComplete;
    const bool hasRegex = hasRegexCondition(options);
    // The log context goes into a copy, so `options` stays what the user asked for.
    FilterOptions runOptions = options;
    runOptions.logContext = currentLogContext(*doc);

    // The handle and the runner share this token, which is how cancelling the handle reaches the
    // worker.
    auto token = std::make_shared<platform::CancellationToken>();
    currentHandle.emplace(token);

    std::weak_ptr<FilterController> weak = weak_from_this();
    auto progress = [weak](int64_t done, int64_t total, int64_t) {
        // Progress is passed on through the main loop, so the state is only changed there. A
        // report that arrives after the run has ended is dropped by the `isFiltering` test.
        platform::postToMainLoop([weak, done, total] {
            auto self = weak.lock();
            if (!self || !self->isFiltering) return;
            // A total below 1 gives 0 and avoids a division by zero; 250 of 1000 gives 0.25.
            self->progressFraction =
                total < 1 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
            self->notifyStateChanged();
        });
    };
    auto completion = [weak, manual, hasRegex, indexComplete, revealCaret](FilterOutcome outcome) {
        if (auto self = weak.lock())
            self->applyOutcome(std::move(outcome), manual, hasRegex, indexComplete, revealCaret);
    };
    runner(std::move(snapshot), runOptions, rulesGeneration, std::move(token), std::move(progress),
           std::move(completion));
}

void FilterController::applyOutcome(FilterOutcome outcome, bool manual, bool hasRegex,
                                    bool indexComplete, bool revealCaret) {
    // The engine marks a timed-out run as cancelled too; only a run that was
    // cancelled by its owner is ignored.
    if (outcome.cancelled && !outcome.timedOut) return;
    // The document changed under the run, so it is started again. The counter limits this to
    // kMaxStaleReruns in a row; after that the stale result is shown, so steady editing cannot
    // keep the filter from ever showing something.
    if (outcome.stale && staleReruns < kMaxStaleReruns) {
        ++staleReruns;
        isSuspended = false;
        rerun(revealCaret);
        return;
    }
    // The run read lines that are no longer all there are (the loaded range
    // changed meanwhile, or the index it read was still being built and has
    // finished since, so that no later step of it will ask): what it found
    // is shown (it is closer than what was), and the filter runs again.
    struct RunAgainIfBehind {
        FilterController& controller;
        // Runs on each return path below, after the result has been installed and announced. By
        // then `isFiltering` is false, which runAgainIfBehind() requires.
        ~RunAgainIfBehind() { controller.runAgainIfBehind(); }
    } runAgain{*this};
    staleReruns = 0;
    // A run over an unfinished index has not seen all lines, so one more is owed when the index is
    // complete.
    needsCompletionRerun = !indexComplete;
    isFiltering = false;
    progressFraction = 0;
    compileError = outcome.compileError;
    timedOut = outcome.timedOut;
    matchingLineCount = outcome.matchingLineCount;
    // A regex run slower than kSlowRegexSeconds turns off filtering while typing. Only a manual
    // run that stays under the limit turns it on again; filters without a regex leave the switch
    // alone.
    if (hasRegex) {
        if (outcome.elapsedSeconds > kSlowRegexSeconds)
            incrementalDisabled = true;
        else if (manual)
            incrementalDisabled = false;
    }
    // With an expression that does not compile, the earlier projection stays in place, so the view
    // does not jump back to all lines while a pattern is half typed.
    if (compileError) {
        notifyStateChanged();
        return;
    }
    if (outcome.projection) {
        projection = std::move(outcome.projection);
        isSuspended = false;
        // The run judged all the lines it read, so no line is left waiting from before. The
        // expressions are replaced together with the projection because reevaluateLine() uses both
        // as a pair.
        pendingReevalLine.reset();
        compiledRegexes = runRegexes(std::move(outcome.regexes), projection->options());
        installProjection(projection);
        if (revealCaret) revealCaretInPanes();
        // Called after the projection is in place, since the scan outside the slice takes its
        // options from there.
        syncWholeFileScan();
        notifyStateChanged();
        return;
    }
    dropProjection();
    notifyStateChanged();
}

// A null projection makes the panes show all lines. `projection` itself is not changed here, which
// lets suspend() hide a filter and keep it.
void FilterController::installProjection(const std::shared_ptr<FilterProjection>& newProjection) {
    TAVRIN_ASSERT_MAIN_THREAD();
    for (const auto& pane : livePanes()) {
        pane->setFilterProjection(newProjection);
        pane->redraw();
    }
}

void FilterController::redrawPanes() {
    for (const auto& pane : livePanes()) pane->redraw();
}

// Resets what belongs to a result but leaves `options` and the manual-run switch alone; clear()
// resets those too. The scan is stopped before its results are cleared, so a late completion
// cannot fill them again.
void FilterController::dropProjection() {
    projection.reset();
    isFiltering = false;
    progressFraction = 0;
    compileError.reset();
    timedOut = false;
    matchingLineCount = 0;
    isSuspended = false;
    compiledRegexes.reset();
    pendingReevalLine.reset();
    stopWholeFileScan();
    clearOutOfSliceResults();
    installProjection(nullptr);
}

void FilterController::revealCaretInPanes() {
    auto doc = document.lock();
    if (!doc) return;
    const auto lines = doc->snapshot().lines();
    for (const auto& pane : livePanes()) {
        // A pane without a row for the caret's line, as when the filter hides it, goes to the top.
        const auto line = lines.line(pane->caretOffset());
        const auto row = line ? pane->firstRow(*line) : std::nullopt;
        if (!row) {
            pane->scrollToTop();
            continue;
        }
        // Asks for seven rows with the caret's row in the middle. With a height of 16 and row 10
        // the top is 160 - 48 = 112 and the height 112, which covers rows 7 to 13. Near the start
        // the top is held at 0.
        const double h = pane->lineHeight();
        pane->scrollRectToVisible(std::max(h * static_cast<double>(*row) - 3 * h, 0.0), 7 * h);
    }
}

// Splices keep the bits aligned with the lines but do not change the recorded version. A filter is
// therefore stale after an edit even though its rows are still right in number.
bool FilterController::isProjectionStale() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!projection || !doc) return false;
    // A projection of chosen lines (narrowing) is kept aligned by the splices
    // of every edit and is never run again: it does not go stale.
    if (!constrains(projection->options())) return false;
    if (projection->snapshotVersion() != doc->snapshot().pieces().version) return true;
    // Changed log rules matter only to a filter that reads severities or times; a plain text
    // filter stays fresh across generations.
    if (projection->rulesGeneration() == rulesGeneration) return false;
    return readsLogSignals(projection->options());
}

void FilterController::logRulesDidChange() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!doc) return;
    auto context = currentLogContext(*doc);
    // An equal context does not raise the generation, so repeated notices cost no run. The first
    // call has nothing to compare with and counts as a change.
    if (lastRulesContext && *lastRulesContext == context) return;
    lastRulesContext = std::move(context);
    ++rulesGeneration;
    // Both sets of options are checked, since the typed ones may differ from those of the
    // projection still on screen.
    const bool affected =
        readsLogSignals(options) || (projection && readsLogSignals(projection->options()));
    if (!affected) return;
    notifyStateChanged();
    // When the filter is suspended, limited to manual runs or narrowed, no run starts; listeners
    // have been told and can show it as stale.
    if (!isSuspended && !incrementalDisabled && !isNarrowed) refresh();
}

void FilterController::loadedRangeDidChange(const document::LoadedRangeChange& change) {
    TAVRIN_ASSERT_MAIN_THREAD();
    using Kind = document::LoadedRangeChange::Kind;
    auto doc = document.lock();
    if (!doc) return;
    if (change.kind == Kind::reloaded) {
        // Results outside the slice are byte positions in the old file, so they go even when there
        // is no projection.
        stopWholeFileScan();
        clearOutOfSliceResults();
        if (!projection) return;
        // Lines of other bytes are not shown by a filter of the old ones.
        if (!doc->snapshot().lines().isComplete) {
            // `isFiltering` is cleared by hand because the cancelled run's outcome is ignored.
            // suspend() takes the projection off the panes until the lines can be filtered again.
            cancelCurrentRun();
            isFiltering = false;
            suspend();
            needsCompletionRerun = true;
            notifyStateChanged();
            return;
        }
        // A save that kept its finished index: the lines are the same.
        if (doc->saveState().lastSwapAdoptedIndex()) return;
        isSuspended = false;
        refresh();
        return;
    }
    // Recorded before the returns below, so syncWholeFileScan() learns of the growth even if no
    // run starts here.
    if (change.kind != Kind::appended) rangeExtended_ = true;  // grew either way
    if (!projection) return;
    // Chosen lines have no condition to run again; the follower keeps them aligned.
    if (!constrains(projection->options())) return;
    if (change.kind == Kind::appended && isSuspended) return;
    if (isFiltering || debounce_.isActive()) {
        // The run under way read the range as it was (a debounced one reads
        // it when it starts).
        if (isFiltering) rangeRerunPending_ = true;
        return;
    }
    isSuspended = false;
    rerun(false);
}

// Starts at most one further run per result: run() clears the range flag and the completion flag
// is cleared here. If the range grows three times during a run, one rerun covers all three.
void FilterController::runAgainIfBehind() {
    if (isFiltering || !projection || isSuspended) return;
    auto doc = document.lock();
    if (!doc) return;
    const bool indexFinished = needsCompletionRerun && doc->snapshot().lines().isComplete;
    if (!rangeRerunPending_ && !indexFinished) return;
    needsCompletionRerun = false;
    rerun(false);
}

// Takes the filter off the panes and keeps the projection with its options.
void FilterController::suspend() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!projection || isSuspended) return;
    isSuspended = true;
    // Edits are not followed while suspended, so this line number could soon point at another
    // line.
    pendingReevalLine.reset();
    installProjection(nullptr);
    notifyStateChanged();
}

// The full reset: beyond dropping the projection it empties the options, leaves narrowing,
// switches off the whole-file scan and allows filtering while typing again.
void FilterController::clear() {
    TAVRIN_ASSERT_MAIN_THREAD();
    debounce_.cancel();
    cancelCurrentRun();
    options = FilterOptions::empty();
    incrementalDisabled = false;
    pendingManualRun = false;
    needsCompletionRerun = false;
    wholeFileEnabled = false;
    isNarrowed = false;
    dropProjection();
    notifyStateChanged();
}

// Stops the work but leaves the shown projection and the options as they are, unlike clear().
void FilterController::cancel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    debounce_.cancel();
    if (currentHandle) currentHandle->cancel();
    currentHandle.reset();
    stopWholeFileScan();
    // The window is closing: its panes no longer follow edits.
    lineTable_.reset();
}

// Shows the given lines as a projection with empty options. The pairs are zero-based and include
// both ends; they may overlap, since setting a bit twice changes nothing.
void FilterController::showOnly(const std::vector<std::pair<int64_t, int64_t>>& lines,
                                bool narrowed) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!doc || !primaryPane.lock()) return;
    const int64_t lineCount = doc->snapshot().lines().lineCount();
    if (lineCount < 1) return;
    // Comes after the checks, so a call that cannot be carried out leaves the present filter
    // alone. It also resets `isNarrowed`, which is why that is set further down.
    clear();
    auto bits = std::make_shared<storage::LineVisibilityBitset>(lineCount);
    uint64_t* words = bits->mutableWords();
    for (const auto& [first, last] : lines) {
        if (last < 0 || last < first) continue;
        const int64_t from = std::max<int64_t>(first, 0);
        const int64_t to = std::min(last, lineCount - 1);
        for (int64_t line = from; line <= to; ++line)
            words[line / 64] |= uint64_t{1} << (line % 64);
    }
    // The words were written directly, so the counts derived from them must be rebuilt before the
    // bitset is used.
    bits->rebuildRank();
    projection = std::make_shared<FilterProjection>(
        bits, FilterOptions::empty(), doc->snapshot().pieces().version, rulesGeneration);
    isNarrowed = narrowed;
    // Without compiled expressions reevaluateLine() returns early, so editing a chosen line does
    // not hide it.
    compiledRegexes.reset();
    installProjection(projection);
    notifyStateChanged();
}

// ---- Edits under a filter ----

void FilterController::flushPendingReevaluation() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!projection || isSuspended || !pendingReevalLine) return;
    auto doc = document.lock();
    auto pane = primaryPane.lock();
    if (!doc || !pane) return;
    const auto caretLine = doc->snapshot().lines().line(pane->caretOffset());
    if (!caretLine || *caretLine == *pendingReevalLine) return;
    const int64_t pending = *pendingReevalLine;
    // Cleared first, because reevaluateLine() notifies listeners, and one that comes back here
    // must not judge the same line twice.
    pendingReevalLine.reset();
    reevaluateLine(pending);
}

// Judges one line with the shown projection's own options and expressions, not with what is being
// typed. Lines already hidden, out of range or not yet indexed are left alone.
void FilterController::reevaluateLine(int64_t line) {
    auto doc = document.lock();
    if (!projection || !doc || isSuspended || !compiledRegexes) return;
    auto& bits = projection->bitset();
    if (line < 0 || line >= bits.lineCount() || !projection->isVisible(line)) return;
    const storage::DocumentSnapshot snapshot = doc->snapshot();
    const auto& lines = snapshot.lines();
    if (line >= lines.lineCount()) return;
    const auto start = lines.lineStart(line);
    if (!start) return;
    const uint64_t end = lines.lineEnd(line).value_or(snapshot.totalLength());
    const std::vector<uint8_t> bytes =
        end > *start ? snapshot.bytes(*start, end) : std::vector<uint8_t>{};

    // The predicate is built from the options and the list compiled for them, which is why the two
    // have to come from the same run.
    FE::CompiledLinePredicate predicate{FE::compile(projection->options(), *compiledRegexes),
                                        projection->options(), *compiledRegexes};
    auto cursor = FE::makeSignalCursor(predicate.matchers, &snapshot);
    cursor.seek(line, snapshot, snapshot, static_cast<int64_t>(*start));
    std::vector<uint8_t> folded;
    // A folded copy is made only when some matcher ignores case. For an empty line there is
    // nothing to fold, and a null pointer is passed.
    if (predicate.matchers.hasCaseInsensitiveMatcher() && !bytes.empty()) {
        folded.resize(bytes.size());
        FE::foldAscii(bytes.data(), bytes.size(), folded.data());
    }
    FE::LineTextCache cache;
    const bool matches = FE::evaluateLines(bytes, folded.empty() ? nullptr : folded.data(), cursor,
                                           line, static_cast<int64_t>(*start), predicate, cache);
    // A line stays when the match result differs from the exclude switch: a match without exclude,
    // or no match with it. The other two combinations hide it.
    if (matches != projection->options().exclude) return;
    // Re-evaluation only ever hides a line; a full run shows lines again.
    bits.setVisible(line, false);
    redrawPanes();
    notifyStateChanged();
}

// ---- Exports ----

bool FilterController::prepareExport() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!projection || isSuspended || document.expired()) return true;
    if (exporting_) {
        // A copy asked for while this one waits for the index: refuse it
        // rather than nest a second wait.
        exportBlockReason = kDefaultExportBlockReason;
        return false;
    }
    // The wait below runs the main loop, where the last outside owner may let go of the
    // controller. Declared before the flag's guard, this pointer is released after it, so the
    // guard still writes into a live object.
    auto self = shared_from_this();
    exporting_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{exporting_};

    const double deadline = nowSeconds() + kExportIndexWaitSeconds;
    for (;;) {
        auto doc = document.lock();
        if (!doc) return true;
        if (doc->snapshot().lines().isComplete) break;
        if (nowSeconds() > deadline) {
            exportBlockReason = "the line index never finished rebuilding";
            return false;
        }
        // The strong pointer is given up while the loop runs, so the wait does not keep a closed
        // document alive.
        doc.reset();
        platform::mainLoop().runFor(kExportWaitSliceSeconds);
    }
    // Everything is checked again, since code run by the main loop may have closed the document or
    // dropped or suspended the filter.
    auto doc = document.lock();
    if (!doc || !projection || isSuspended) return true;

    const storage::DocumentSnapshot snapshot = doc->snapshot();
    // The same conditions as in isProjectionStale(), but tested against the snapshot that the
    // synchronous run will read.
    const bool stale = projection->snapshotVersion() != snapshot.pieces().version ||
                       (projection->rulesGeneration() != rulesGeneration &&
                        readsLogSignals(projection->options()));
    // A projection of chosen lines follows edits through splices and is never
    // run again: it stays exportable as it is.
    if (!stale || !constrains(projection->options())) {
        if (timedOut) {
            exportBlockReason =
                "the filter timed out before it covered the whole file, so the export would be "
                "missing lines";
            return false;
        }
        return true;
    }

    // A run in progress is cancelled so that its result does not replace the projection made here.
    cancelCurrentRun();
    isFiltering = false;
    // Takes the options of the projection on screen, so the export matches what is shown even if a
    // newer query has been typed.
    FilterOptions runOptions = projection->options();
    runOptions.logContext = currentLogContext(*doc);
    // Runs synchronously, so the caller can export directly after this returns. The token is a
    // fresh one that nothing else holds, so the run is not cancelled from outside.
    FilterOutcome outcome = syncRunner(snapshot, runOptions, rulesGeneration,
                                       std::make_shared<platform::CancellationToken>());
    if (!outcome.projection || outcome.timedOut) {
        exportBlockReason =
            outcome.timedOut
                ? "the filter timed out while refreshing, so the export would be missing lines"
                : kDefaultExportBlockReason;
        return false;
    }
    projection = std::move(outcome.projection);
    pendingReevalLine.reset();
    matchingLineCount = outcome.matchingLineCount;
    timedOut = false;
    compiledRegexes = runRegexes(std::move(outcome.regexes), projection->options());
    installProjection(projection);
    notifyStateChanged();
    return true;
}

// No value means that no filter applies; an empty list means that a filter applies and shows
// nothing. Callers must keep the two apart.
std::optional<std::vector<storage::ByteRange>> FilterController::visibleLineRuns() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!projection || isSuspended || !doc) return std::nullopt;
    const storage::DocumentSnapshot snapshot = doc->snapshot();
    const auto& lines = snapshot.lines();
    const int64_t lineCount = lines.lineCount();
    const auto& bits = projection->bitset();
    std::vector<storage::ByteRange> runs;
    if (lineCount < 1 || bits.lineCount() < 1 || bits.visibleCount() < 1) return runs;

    // Lines the index has not reached yet are left out.
    const auto state = bits.snapshot();
    auto cursor = state->runs();
    while (const auto run = cursor.next()) {
        const int64_t a = run->first;
        const int64_t last = std::min(run->end - 1, lineCount - 1);
        if (last < a) break;
        const auto start = lines.lineStart(a);
        if (!start) break;
        uint64_t end = 0;
        if (auto next = lines.lineStart(last + 1)) {
            end = *next;
        } else {
            end = lines.isComplete ? lines.bufferLength() : doc->length();
        }
        if (*start < end) runs.push_back({*start, end});
    }
    return runs;
}

// ---- The file outside a loaded slice ----

bool FilterController::filtersLoadedSliceOnly() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!doc) return false;
    const auto lines = doc->snapshot().lines();
    // Part of the file is outside when the window starts after byte 0 or ends before the
    // document's length.
    return lines.windowStart != 0 || lines.bufferLength() < doc->length();
}

void FilterController::startWholeFileScan() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!wholeFileEnabled || !doc || !filtersLoadedSliceOnly()) return;
    // The scan reads the file's own bytes, which do not match a transcoded
    // working copy.
    if (doc->transcodeScratchURL()) return;
    if (!projection || isSuspended) return;
    // Stops an earlier scan and closes its job. Results already listed stay until the new scan
    // delivers.
    stopWholeFileScan();

    isScanningWholeFile = true;
    wholeFileProgress = 0;
    wholeFileScanFailed = false;
    const FilterOptions scanOptions = projection->options();
    // What the scan was started with is kept, so syncWholeFileScan() can tell whether its results
    // still fit.
    lastScanOptions = scanOptions;
    lastScanContext = scanOptions.logContext;
    const auto window = loadedWindow(doc->snapshot().lines());
    lastScanWindow = window;
    rangeExtended_ = false;
    // Each start and each stop raises the number. Callbacks carry the value they were started with
    // and are ignored once it has moved on.
    const int64_t generation = ++wholeFileScanGeneration;
    notifyStateChanged();

    auto token = std::make_shared<platform::CancellationToken>();
    wholeFileHandle.emplace(token);

    std::weak_ptr<FilterController> weak = weak_from_this();
    auto progress = [weak, generation](double fraction) {
        platform::postToMainLoop([weak, generation, fraction] {
            if (auto self = weak.lock()) self->handleScanProgress(generation, fraction);
        });
    };
    auto completion = [weak, generation](WholeFileFilterScanResult result) {
        if (auto self = weak.lock()) self->handleScanCompletion(generation, std::move(result));
    };
    scanner(scanOptions, doc->url().string(), std::move(completion), doc->lineEnding(),
            static_cast<int64_t>(window.lower), static_cast<int64_t>(window.upper),
            kOutOfSliceMatchLimit, token, std::move(progress));

    if (beginJob) {
        // A Cancel ends the job at once, and a result that comes after it
        // (the worker may have finished already) is dropped.
        wholeFileJob =
            beginJob("Scanning entire file (" + platform::displayPath(doc->url().filename()) + ")",
                     [weak, generation] {
                         // A Cancel from a job whose scan has been replaced or stopped must not
                         // stop the newer one.
                         auto self = weak.lock();
                         if (!self || generation != self->wholeFileScanGeneration) return;
                         self->stopWholeFileScan();
                         self->notifyStateChanged();
                     });
    }
}

void FilterController::handleScanProgress(int64_t generation, double fraction) {
    if (!isScanningWholeFile || generation != wholeFileScanGeneration) return;
    wholeFileProgress = fraction;
    if (wholeFileJob) wholeFileJob->report(fraction);
    notifyStateChanged();
}

// A cancelled scan keeps the results listed before it. A failed one clears them and sets the
// failure flag, so old matches do not pass for the answer to the new filter.
void FilterController::handleScanCompletion(int64_t generation, WholeFileFilterScanResult result) {
    if (generation != wholeFileScanGeneration) return;
    finishWholeFileJob(result.cancelled ? "cancelled"
                       : result.failed
                           ? "failed"
                           : groupedCount(result.totalMatchCount) + " matches outside slice");
    isScanningWholeFile = false;
    wholeFileProgress = 0;
    if (result.cancelled) {
        notifyStateChanged();
        return;
    }
    if (result.failed) {
        outOfSliceMatches.clear();
        outOfSliceTotalCount.reset();
        wholeFileScanFailed = true;
    } else {
        outOfSliceMatches = std::move(result.matches);
        outOfSliceTotalCount = result.totalMatchCount;
        wholeFileScanFailed = false;
    }
    notifyStateChanged();
    notifyOutOfSliceResultsChanged();
}

// A job that has already ended, for instance through its own Cancel, is not finished a second
// time; the first summary stands.
void FilterController::finishWholeFileJob(const std::string& summary) {
    if (wholeFileJob && !wholeFileJob->isFinished()) wholeFileJob->finish(summary);
    wholeFileJob.reset();
}

void FilterController::stopWholeFileScan() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Raised before the cancellation, so a callback that is already queued is out of date even if
    // the worker has finished.
    ++wholeFileScanGeneration;
    if (wholeFileHandle) wholeFileHandle->cancel();
    wholeFileHandle.reset();
    finishWholeFileJob("cancelled");
    isScanningWholeFile = false;
    wholeFileProgress = 0;
}

// Forgets the options, context and window of the last scan too. Listeners of the result list are
// told only if there was a result to lose.
void FilterController::clearOutOfSliceResults() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool had = outOfSliceTotalCount.has_value();
    outOfSliceMatches.clear();
    outOfSliceTotalCount.reset();
    lastScanOptions.reset();
    lastScanContext.reset();
    lastScanWindow.reset();
    wholeFileScanFailed = false;
    if (had) notifyOutOfSliceResultsChanged();
}

// Decides after each new projection whether the listed matches can stay, need trimming or need a
// new scan. Changed options, or a changed log context for a filter that reads it, lead to a new
// scan.
void FilterController::syncWholeFileScan() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto doc = document.lock();
    if (!wholeFileEnabled || !doc || !filtersLoadedSliceOnly()) {
        if (outOfSliceTotalCount || isScanningWholeFile) {
            stopWholeFileScan();
            clearOutOfSliceResults();
            notifyStateChanged();
        }
        return;
    }
    if (!projection) return;
    const FilterOptions& current = projection->options();
    bool contextUnchanged = true;
    if (readsLogSignals(current)) contextUnchanged = lastScanContext == current.logContext;
    if (!outOfSliceTotalCount) {
        startWholeFileScan();
        return;
    }
    const bool optionsUnchanged = lastScanOptions && *lastScanOptions == current;
    if (!optionsUnchanged || !contextUnchanged) {
        startWholeFileScan();
        return;
    }
    const auto window = loadedWindow(doc->snapshot().lines());
    // The slice loaded more since the scan began: a list cut at its limit
    // does not know how many of the hits it left out are inside now, nor can
    // it fill up again, and a scan under way leaves out the old window; the
    // scan runs anew. A whole list drops the hits inside, and its count with
    // them.
    const bool extended = std::exchange(rangeExtended_, false) && window != lastScanWindow;
    if (extended && (isScanningWholeFile ||
                     static_cast<int64_t>(outOfSliceMatches.size()) < *outOfSliceTotalCount)) {
        startWholeFileScan();
        return;
    }
    const size_t before = outOfSliceMatches.size();
    // A match belongs to the slice when its line starts inside the window; the window's end is
    // exclusive.
    std::erase_if(outOfSliceMatches, [&](const OutOfSliceMatch& match) {
        const auto start = static_cast<uint64_t>(match.lineByteStart);
        return start >= window.lower && start < window.upper;
    });
    // During a scan the recorded window stays the one the scan was told to leave out, so a later
    // comparison sees the difference.
    if (!isScanningWholeFile) lastScanWindow = window;
    const auto dropped = static_cast<int64_t>(before - outOfSliceMatches.size());
    if (dropped == 0) return;
    // With 50 matches listed and counted, 3 now inside the slice leave 47. The count is kept from
    // falling below the length of the list.
    outOfSliceTotalCount =
        std::max(*outOfSliceTotalCount - dropped, static_cast<int64_t>(outOfSliceMatches.size()));
    notifyStateChanged();
    notifyOutOfSliceResultsChanged();
}

}  // namespace tavrin::findui
