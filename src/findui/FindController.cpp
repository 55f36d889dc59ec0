#include "findui/FindController.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/ThreadChecks.h"
#include "search/SearchEngine.h"
#include "search/SearchReplacement.h"
#include "storage/BackgroundRelease.h"
#include "storage/SnapshotReader.h"
#include "tools/Presets.h"

namespace tavrin::findui {

using search::SearchMatch;

namespace {

// The lane of the searches and their preparation: a newer one replaces the
// one running.
const std::string kSearchLane = "find";

const MatchList& emptyList() {
    static const MatchList empty = std::make_shared<const std::vector<SearchMatch>>();
    return empty;
}

}  // namespace

// What one search run carries to its result.
struct FindController::Run {
    uint64_t generation = 0;
    bool linesComplete = true;
    uint64_t localEditGeneration = 0;
    bool fromSelectionStart = false;
};

// A result on its way to the list: its run, what it said besides its
// matches, and the document's version and the scope it was prepared for.
struct FindController::Arrival {
    Run run;
    uint64_t snapshotVersion = 0;
    uint64_t documentVersion = 0;
    bool outdated = false;
    std::optional<FindScope> scope;
    std::optional<std::string> compileError;
    bool timedOut = false;
    bool truncated = false;
    int64_t totalMatchCount = 0;
};

std::shared_ptr<FindController> FindController::make(
    std::weak_ptr<document::TavrinDocument> document, std::weak_ptr<FindPane> primary) {
    return std::make_shared<FindController>(std::move(document), std::move(primary));
}

FindController::FindController(std::weak_ptr<document::TavrinDocument> document,
                               std::weak_ptr<FindPane> primary)
    : primaryPane(std::move(primary)),
      document_(std::move(document)),
      matches_(emptyList()),
      registered_(emptyList()),
      scope_(document_),
      jobs_([this](const std::string& title, std::function<void()> cancel) {
          return listJob ? listJob(title, std::move(cancel)) : nullptr;
      }) {}

FindController::~FindController() = default;

bool FindController::resultsAreCurrent() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return !isSearching && !debounceRecorded_ && matchesOptions == options;
}

void FindController::notify() {
    onStateChanged.notify();
}

std::shared_ptr<FindPane> FindController::activePane() const {
    if (activePaneProvider) {
        if (auto pane = activePaneProvider()) return pane;
    }
    return primaryPane.lock();
}

PreparedMatches PreparedMatches::make(std::vector<SearchMatch> found,
                                      const std::optional<FindScope>& scope) {
    if (scope) {
        std::vector<SearchMatch> kept;
        for (const SearchMatch& m : found) {
            const auto start = static_cast<int64_t>(m.matchByteStart);
            if (start >= scope->lower &&
                start + static_cast<int64_t>(m.matchByteLength) <= scope->upper)
                kept.push_back(m);
        }
        found = std::move(kept);
    }
    PreparedMatches prepared;
    if (found.empty()) return prepared;
    std::vector<document::Anchor> anchors;
    anchors.reserve(found.size());
    prepared.ids.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const SearchMatch& m = found[i];
        anchors.push_back(
            {m.matchByteStart, m.matchByteStart + m.matchByteLength, m.line, m.lineByteStart, i});
        prepared.ids.push_back(i);
        if (i == 0 || m.line != found[i - 1].line) ++prepared.lineCount;
    }
    prepared.anchors = document::PreparedAnchors(std::move(anchors));
    prepared.matches = std::make_shared<const std::vector<SearchMatch>>(std::move(found));
    return prepared;
}

namespace {

// Frees what it is given (lists of `elements` entries in all) through the
// background release when it is large, else here. The hand-over waits for
// the end of this turn, by which the panes have let go of the lists they
// were showing (a list still held by a pane would be freed by the pane).
template <typename... Values>
void freeInBackground(size_t elements, Values... values) {
    const size_t bytes = elements * sizeof(SearchMatch);
    if (bytes < storage::kBackgroundReleaseBytes) return;
    platform::postToMainLoop([bytes, held = std::tuple(std::move(values)...)]() mutable {
        storage::releaseInBackground(std::move(held), bytes);
    });
}

// A result on its way back from a job: freed through freeInBackground when
// the runner drops it unread (a newer request replaced its job, a Cancel
// stopped it, an edit made it stale), as the lists it would have replaced
// are. Move only.
template <class T>
class Carried {
public:
    Carried(T value, size_t elements) : value_(std::move(value)), elements_(elements) {}
    Carried(Carried&& other) noexcept
        : value_(std::move(other.value_)), elements_(std::exchange(other.elements_, 0)) {}
    Carried& operator=(Carried&&) = delete;
    ~Carried() {
        if (elements_ > 0) freeInBackground(elements_, std::move(value_));
    }
    T take() {
        elements_ = 0;
        return std::move(value_);
    }

private:
    T value_;
    size_t elements_ = 0;
};

}  // namespace

void FindController::releaseLists() {
    std::vector<document::Anchor> anchors;
    if (matchAnchors_) anchors = matchAnchors_->takeAnchors();
    matchAnchors_.reset();
    const size_t elements = matches_->size() + registered_->size() + anchors.size();
    freeInBackground(elements, std::move(matches_), std::move(registered_), std::move(anchors),
                     std::move(matchIds_));
    matches_ = emptyList();
    registered_ = matches_;
    matchIds_.clear();
}

void FindController::releaseFound() {
    const size_t count = found_.matchCount();
    freeInBackground(count, std::exchange(found_, FoundSoFar{}));
}

void FindController::dropFound() {
    releaseFound();
    selectedWhileRunning_.reset();
}

void FindController::setMatches(std::vector<SearchMatch> matches) {
    installMatches(PreparedMatches::make(std::move(matches), std::nullopt));
}

void FindController::installMatches(PreparedMatches prepared) {
    releaseLists();
    if (!prepared.matches) return;
    matches_ = std::move(prepared.matches);
    registered_ = matches_;
    auto document = document_.lock();
    if (!document) return;
    matchIds_ = std::move(prepared.ids);
    // Any other change than a single edit (many sites, the whole text, a
    // reload) leaves no list to move: the window searches again.
    matchAnchors_ = document->anchors().track(std::move(prepared.anchors),
                                              {.range = document::RangeRule::dropTouched,
                                               .manySites = document::ManySiteRule::drop,
                                               .wholeText = document::WholeTextRule::drop});
    matchAnchorsObserver_ = matchAnchors_->onChanged.add([this] { matchesMoved(); });
}

void FindController::matchesMoved() {
    if (!matchAnchors_) return;
    std::optional<size_t> currentId;
    if (currentMatchIndex && *currentMatchIndex >= 0 &&
        static_cast<size_t>(*currentMatchIndex) < matchIds_.size())
        currentId = matchIds_[static_cast<size_t>(*currentMatchIndex)];
    const std::vector<document::Anchor>& anchors = matchAnchors_->anchors();
    std::vector<SearchMatch> moved;
    moved.reserve(anchors.size());
    matchIds_.clear();
    matchIds_.reserve(anchors.size());
    currentMatchIndex.reset();
    for (const document::Anchor& a : anchors) {
        SearchMatch m = (*registered_)[a.id];
        m.matchByteStart = a.lower;
        m.lineByteStart = a.lineStart;
        m.line = a.line;
        if (currentId == a.id) currentMatchIndex = static_cast<int64_t>(moved.size());
        moved.push_back(m);
        matchIds_.push_back(a.id);
    }
    MatchList previous = std::exchange(
        matches_, moved.empty()
                      ? emptyList()
                      : std::make_shared<const std::vector<SearchMatch>>(std::move(moved)));
    pushMatchesToRenderers();
    const size_t previousSize = previous->size();
    freeInBackground(previousSize, std::move(previous));
    notify();
}

void FindController::pushMatchesToRenderers() {
    TAVRIN_ASSERT_MAIN_THREAD();
    for (const auto& weak : {primaryPane, secondaryPane}) {
        if (auto pane = weak.lock()) pane->showSearchMatches(matches_, currentMatchIndex);
    }
}

// ---- Searching ----

void FindController::scheduleSearch(const search::SearchOptions& newOptions) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto document = document_.lock();
    // The same request over an unchanged document searches nothing, but only
    // while the shown matches really are those of these options: a scope
    // change or Replace All may have emptied them in the meantime.
    if (newOptions == options && newOptions == matchesOptions && !newOptions.query.empty() &&
        !isSearching && !compileError && !timedOut && document &&
        snapshotVersion == document->contentVersion()) {
        return;
    }
    // The same request while its search runs: that run answers it.
    if (newOptions == options && !newOptions.query.empty() && runInFlight()) return;
    options = newOptions;
    waitingMoves_.clear();
    dropFound();
    debounce_.cancel();  // stays recorded
    debouncePending_ = false;
    jobs_.endLane(kSearchLane);
    ++searchGeneration;
    if (!options.query.empty()) {
        std::weak_ptr<FindController> weak = weak_from_this();
        debounce_ = platform::Timer(platform::mainLoop().schedule(kDebounceSeconds, [weak] {
            if (auto self = weak.lock()) {
                // The work item has run: its search is what the results
                // wait for now.
                self->debouncePending_ = false;
                self->debounceRecorded_ = false;
                self->nextRunFromSelectionStart_ = true;
                self->runSearch();
            }
        }));
        debounceRecorded_ = true;
        debouncePending_ = true;
        return;
    }
    setMatches({});
    currentMatchIndex.reset();
    isSearching = false;
    searchProgress.reset();
    matchLineCount = 0;
    compileError.reset();
    timedOut = false;
    truncated = false;
    totalMatchCount = 0;
    resultIsOutdated = false;
    pushMatchesToRenderers();
    notify();
}

void FindController::searchNow(bool navigate, std::function<void()> completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    debounce_.cancel();
    debounceRecorded_ = false;
    debouncePending_ = false;
    jobs_.endLane(kSearchLane);
    navigateOnComplete = navigate;
    completionOnce_ = std::move(completion);
    waitingMoves_.clear();
    tools::recordHistory(options.query, tools::kFindQueryHistoryKey);
    runSearch();
}

void FindController::runSearch() {
    auto document = document_.lock();
    if (!document || options.query.empty()) {
        if (auto completion = std::exchange(completionOnce_, {})) completion();
        return;
    }
    isSearching = true;
    searchProgress.reset();

    Run run;
    runNavigates_ = navigateOnComplete;
    navigateOnComplete = true;
    run.generation = ++searchGeneration;
    runGeneration_ = run.generation;
    // Listeners see the new run's generation with its start.
    notify();
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(document->snapshot());
    run.linesComplete = snapshot->lines().isComplete;
    run.localEditGeneration = document->localEditGeneration();
    run.fromSelectionStart = std::exchange(nextRunFromSelectionStart_, false);
    runFromSelectionStart_ = run.fromSelectionStart;
    runLocalEditGeneration_ = run.localEditGeneration;
    dropFound();
    searchedLength_ = snapshot->totalLength();

    // The engine runs on pools of its own and calls back on the main thread;
    // the runner lists the run, drops what a newer request replaced or a
    // Cancel stopped, and finds a result stale after a local edit: the
    // search runs again. Bytes appended at the tail of a followed file leave
    // the result true for what it covers (it is shown as outdated: rerunning
    // it for every append would never end on a growing log).
    const uint64_t generation = run.generation;
    auto start = [this, generation, snapshot = std::move(snapshot)](
                     const std::shared_ptr<platform::CancellationToken>& cancellation,
                     const platform::StartedJob<Carried<search::SearchResult>>& job) {
        // Steps come only while the run is neither replaced nor cancelled;
        // they count only while no newer request is waiting for its turn.
        auto progress = [this, generation, job](const search::SearchProgress& p) {
            if (p.totalLines > 0)
                job.report(std::min(
                    1.0, static_cast<double>(p.linesScanned) / static_cast<double>(p.totalLines)));
            job.partial([this, generation, p] {
                if (!isSearching || searchGeneration != generation) return;
                searchProgress = p;
                notify();
            });
        };
        // The engine hands its result over by move: copying a list of
        // millions of matches would stall the frame that installs it.
        auto completion = [job](search::SearchResult result) {
            const size_t found = result.matches.size();
            job.finish(Carried(std::move(result), found));
        };
        auto partial = [this, generation, job](search::SearchPartial p) {
            job.partial(
                [this, generation, held = std::make_shared<search::SearchPartial>(std::move(p))] {
                    if (!isSearching || searchGeneration != generation) return;
                    partialArrived(std::move(*held));
                });
        };
        if (searchRunner) {
            searchRunner(options, snapshot, cancellation, std::move(progress),
                         std::move(completion), std::move(partial));
        } else {
            search::SearchEngine::search(search::SearchEngine::kMatchCap, options, snapshot,
                                         cancellation, std::move(progress), std::move(completion),
                                         std::move(partial));
        }
    };
    jobs_.start<Carried<search::SearchResult>>(
        "Find", std::move(start),
        [this, run](Carried<search::SearchResult> result) { resultArrived(run, result.take()); },
        {.isStale =
             [this, run] {
                 auto document = document_.lock();
                 return document && document->localEditGeneration() != run.localEditGeneration;
             },
         .dropped =
             [this, run] {
                 // A stale result runs again; a cancelled one (the search
                 // was stopped, its matches cleared) does not.
                 if (isSearching && searchGeneration == run.generation) rerun(run);
             },
         .lane = kSearchLane});
}

void FindController::rerun(const Run& run) {
    navigateOnComplete = runNavigates_;
    nextRunFromSelectionStart_ = run.fromSelectionStart;
    if (selectedWhileRunning_) {
        // The match selected while the run went on is the pane's selection:
        // the new run keeps it current when it is still there.
        navigateOnComplete = true;
        nextRunFromSelectionStart_ = true;
    }
    runSearch();
}

void FindController::resultArrived(const Run& run, search::SearchResult result) {
    const size_t found = result.matches.size();
    if (searchGeneration != run.generation) {
        freeInBackground(found, std::move(result.matches));
        return;
    }
    auto document = document_.lock();
    resultIsOutdated = false;
    Arrival arrival{.run = run, .snapshotVersion = result.snapshotVersion};
    // The runner dropped a result a local edit made stale: a content
    // version moved on since is bytes appended at the tail.
    arrival.outdated = document && document->contentVersion() != result.snapshotVersion;
    if (result.stale && staleReruns < kMaxStaleReruns) {
        ++staleReruns;
        freeInBackground(found, std::move(result.matches));
        rerun(run);
        return;
    }
    staleReruns = 0;
    arrival.documentVersion = document ? document->contentVersion() : 0;
    arrival.scope = scope_.value();
    arrival.compileError = std::move(result.compileError);
    arrival.timedOut = result.timedOut;
    arrival.truncated = result.truncated;
    arrival.totalMatchCount = result.totalMatchCount;
    if (found < prepareInBackgroundFrom) {
        applyResult(arrival, PreparedMatches::make(std::move(result.matches), arrival.scope));
        return;
    }
    // The search still counts as running until the list is installed: moves
    // asked for meanwhile wait for it, and its job stays listed (its Cancel
    // stops the search: the prepared list is dropped); a newer request
    // replaces it.
    jobs_.run(
        "Find",
        [scope = arrival.scope, matches = std::move(result.matches)](
            const platform::CancellationToken&, platform::JobProgress& progress) mutable {
            // Every line is searched; what is left is the list.
            progress.report(1.0);
            auto prepared = PreparedMatches::make(std::move(matches), scope);
            const size_t count = prepared.ids.size();
            return Carried(std::move(prepared), count);
        },
        [this, arrival](Carried<PreparedMatches> prepared) {
            preparedArrived(arrival, prepared.take());
        },
        {.lane = kSearchLane});
}

void FindController::preparedArrived(const Arrival& arrival, PreparedMatches prepared) {
    const size_t count = prepared.ids.size();
    if (searchGeneration != arrival.run.generation) {
        freeInBackground(count, std::move(prepared));
        return;
    }
    Arrival current = arrival;
    auto document = document_.lock();
    if (document && document->contentVersion() != arrival.documentVersion) {
        // The ranges were made for the text as it was: a local edit since
        // makes them wrong; appended bytes leave them right but outdated.
        if (document->localEditGeneration() != arrival.run.localEditGeneration) {
            freeInBackground(count, std::move(prepared));
            rerun(arrival.run);
            return;
        }
        current.outdated = true;
    }
    if (scope_.value() != arrival.scope) {
        freeInBackground(count, std::move(prepared));
        rerun(arrival.run);
        return;
    }
    applyResult(current, std::move(prepared));
}

void FindController::applyResult(const Arrival& arrival, PreparedMatches prepared) {
    resultIsOutdated = arrival.outdated;
    matchLineCount = prepared.lineCount;
    installMatches(std::move(prepared));
    matchesOptions = options;
    snapshotVersion = arrival.snapshotVersion;
    resultLocalEditGeneration = arrival.run.localEditGeneration;
    isSearching = false;
    searchProgress.reset();
    compileError = arrival.compileError;
    timedOut = arrival.timedOut;
    truncated = arrival.truncated;
    totalMatchCount = truncated ? arrival.totalMatchCount : static_cast<int64_t>(matches_->size());
    needsCompletionRerun = !arrival.run.linesComplete;

    if (matches_->empty() || !runNavigates_) {
        currentMatchIndex.reset();
        pushMatchesToRenderers();
        notify();
    } else if (selectedWhileRunning_) {
        // The match selected while the search ran stays current; it is
        // selected and in view already.
        const uint64_t start = selectedWhileRunning_->matchByteStart;
        const auto at = std::partition_point(
            matches_->begin(), matches_->end(),
            [start](const SearchMatch& m) { return m.matchByteStart < start; });
        currentMatchIndex = at == matches_->end() ? 0 : at - matches_->begin();
        if (at != matches_->end() && at->matchByteStart == start) {
            pushMatchesToRenderers();
        } else {
            // Not among the result's matches (past the match cap): the one
            // after it is current.
            revealCurrentMatch();
        }
        notify();
    } else {
        const auto pane = activePane();
        const storage::Selection selection = pane ? pane->selection() : storage::Selection{};
        const uint64_t caret = arrival.run.fromSelectionStart
                                   ? std::min(selection.anchor, selection.head)
                                   : selection.head;
        const auto at = std::partition_point(
            matches_->begin(), matches_->end(),
            [caret](const SearchMatch& m) { return m.matchByteStart < caret; });
        currentMatchIndex = at == matches_->end() ? 0 : at - matches_->begin();
        revealCurrentMatch();
        notify();
    }
    dropFound();
    for (const bool forward : std::exchange(waitingMoves_, {})) move(forward);
    if (auto completion = std::exchange(completionOnce_, {})) completion();
}

void FindController::partialArrived(search::SearchPartial partial) {
    // After a local edit the offsets no longer describe the text; the run's
    // result will be searched again.
    auto document = document_.lock();
    if (!document || document->localEditGeneration() != runLocalEditGeneration_) return;
    if (const auto& scope = scope_.value()) {
        std::erase_if(partial.matches, [&scope](const SearchMatch& m) {
            const auto start = static_cast<int64_t>(m.matchByteStart);
            return start < scope->lower ||
                   start + static_cast<int64_t>(m.matchByteLength) > scope->upper;
        });
    }
    found_.add(std::move(partial));
    advanceWhileRunning();
}

void FindController::advanceWhileRunning() {
    if (!runInFlight()) return;
    // A local edit since the run started moved the text under what it
    // found: the moves wait for the run made again after it.
    auto document = document_.lock();
    if (!document || document->localEditGeneration() != runLocalEditGeneration_) {
        releaseFound();
        return;
    }
    if (runNavigates_ && !selectedWhileRunning_ && !selectFoundAtCaret()) return;
    while (!waitingMoves_.empty() && selectedWhileRunning_ && moveFound(waitingMoves_.front()))
        waitingMoves_.erase(waitingMoves_.begin());
}

bool FindController::selectFoundAtCaret() {
    const auto pane = activePane();
    const storage::Selection selection = pane ? pane->selection() : storage::Selection{};
    const uint64_t caret =
        runFromSelectionStart_ ? std::min(selection.anchor, selection.head) : selection.head;
    // The first match at or after the caret, else the first one.
    FoundSoFar::Lookup at = found_.firstIn(caret, searchedLength_);
    if (at.answer == FoundSoFar::Answer::none)
        at = found_.firstIn(0, std::min(caret, searchedLength_));
    if (at.answer != FoundSoFar::Answer::found) return false;
    selectFound(at.match);
    return true;
}

bool FindController::moveFound(bool forward) {
    const uint64_t start = selectedWhileRunning_->matchByteStart;
    FoundSoFar::Lookup to =
        forward ? found_.firstIn(start + 1, searchedLength_) : found_.lastIn(0, start);
    if (to.answer == FoundSoFar::Answer::unknown) return false;
    if (to.answer == FoundSoFar::Answer::none) {
        if (wrapAroundProvider && !wrapAroundProvider()) {
            if (beep) beep();
            return true;
        }
        to = forward ? found_.firstIn(0, start + 1) : found_.lastIn(start, searchedLength_);
        if (to.answer != FoundSoFar::Answer::found) return to.answer == FoundSoFar::Answer::none;
    }
    tools::recordHistory(options.query, tools::kFindQueryHistoryKey);
    selectFound(to.match);
    return true;
}

void FindController::selectFound(const SearchMatch& match) {
    selectedWhileRunning_ = match;
    // The matches shown are the previous result's: none of them is current.
    if (currentMatchIndex) {
        currentMatchIndex.reset();
        pushMatchesToRenderers();
    }
    revealMatch(match);
    notify();
}

bool FindController::runInFlight() const {
    return isSearching && !debouncePending_ && runGeneration_ == searchGeneration;
}

void FindController::findNext() {
    TAVRIN_ASSERT_MAIN_THREAD();
    step(true);
}

void FindController::findPrevious() {
    TAVRIN_ASSERT_MAIN_THREAD();
    step(false);
}

void FindController::step(bool forward) {
    if (runInFlight()) {
        // Starting the search again would throw away what it has done (on a
        // large file a user pressing Enter would never see a result). The
        // first move asked of a run that does not select a match makes it
        // select the one at the caret, as a new run would; later ones move
        // on from there. Each is made as soon as the matches found so far
        // decide it.
        if (!runNavigates_)
            runNavigates_ = true;
        else
            waitingMoves_.push_back(forward);
        advanceWhileRunning();
        return;
    }
    if (!resultsAreCurrent()) {
        searchNow(true);
        return;
    }
    move(forward);
}

void FindController::move(bool forward) {
    if (matches_->empty()) return;
    tools::recordHistory(options.query, tools::kFindQueryHistoryKey);
    const auto count = static_cast<int64_t>(matches_->size());
    const bool wraps = !wrapAroundProvider || wrapAroundProvider();
    if (forward) {
        if (!currentMatchIndex) {
            currentMatchIndex = 0;
        } else if (!wraps && *currentMatchIndex + 1 >= count) {
            if (beep) beep();
        } else {
            currentMatchIndex = (*currentMatchIndex + 1) % count;
        }
    } else {
        if (!currentMatchIndex) {
            currentMatchIndex = count - 1;
        } else if (!wraps && *currentMatchIndex == 0) {
            if (beep) beep();
        } else {
            currentMatchIndex = (*currentMatchIndex - 1 + count) % count;
        }
    }
    revealCurrentMatch();
}

void FindController::revealCurrentMatch() {
    TAVRIN_ASSERT_MAIN_THREAD();
    pushMatchesToRenderers();
    if (currentMatchIndex && *currentMatchIndex < static_cast<int64_t>(matches_->size()))
        revealMatch((*matches_)[static_cast<size_t>(*currentMatchIndex)]);
    notify();
}

void FindController::revealMatch(const SearchMatch& shown) {
    const SearchMatch match = shown;  // the hooks may replace the list it is in
    const uint64_t end = match.matchByteStart + match.matchByteLength;
    const auto pane = activePane();
    if (pane) pane->setSelection({match.matchByteStart, end}, true);
    const bool handled = onRevealMatch && onRevealMatch(match);
    if (!handled && pane) pane->scrollRangeIntoView(match.matchByteStart, end);
}

void FindController::setScope(std::optional<FindScope> scope) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (scope == scope_.value()) return;
    scope_ = scope;
    // What a running search found so far was narrowed to the old scope.
    releaseFound();
    setMatches({});
    currentMatchIndex.reset();
    matchesOptions = {};
    pushMatchesToRenderers();
    notify();
}

void FindController::clearResultFields() {
    setMatches({});
    currentMatchIndex.reset();
    isSearching = false;
    searchProgress.reset();
    matchLineCount = 0;
    snapshotVersion = 0;
    compileError.reset();
    timedOut = false;
    truncated = false;
    totalMatchCount = 0;
    needsCompletionRerun = false;
    resultIsOutdated = false;
}

void FindController::cancelAndClear() {
    TAVRIN_ASSERT_MAIN_THREAD();
    debounce_.cancel();
    debounceRecorded_ = false;
    debouncePending_ = false;
    jobs_.endLane(kSearchLane);
    ++searchGeneration;
    waitingMoves_.clear();
    dropFound();
    clearResultFields();
    matchesOptions = {};
    options = {};
    pushMatchesToRenderers();
    notify();
}

void FindController::cancelSearch() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!isSearching && !debouncePending_) return;
    // What waited for this run (a Replace All, Bookmark All) is not done:
    // the user stopped the search it needed.
    completionOnce_ = {};
    const auto kept = options;
    cancelAndClear();
    options = kept;
    notify();
}

void FindController::clearMatches() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (matches_->empty()) return;
    setMatches({});
    currentMatchIndex.reset();
    pushMatchesToRenderers();
    notify();
}

TrackedFindScope::TrackedFindScope(std::weak_ptr<document::TavrinDocument> document)
    : document_(std::move(document)) {}

TrackedFindScope::~TrackedFindScope() = default;

void TrackedFindScope::attach(std::weak_ptr<document::TavrinDocument> document) {
    document_ = std::move(document);
}

TrackedFindScope& TrackedFindScope::operator=(std::optional<FindScope> scope) {
    value_ = scope;
    anchor_.reset();
    auto document = document_.lock();
    if (!scope || !document) return *this;
    const std::pair<uint64_t, uint64_t> range{
        static_cast<uint64_t>(std::max<int64_t>(scope->lower, 0)),
        static_cast<uint64_t>(std::max<int64_t>(scope->upper, 0))};
    anchor_ = document->anchors().trackRanges(std::span(&range, 1),
                                              {.range = document::RangeRule::stretchEnd,
                                               .manySites = document::ManySiteRule::move,
                                               .wholeText = document::WholeTextRule::keep});
    anchorObserver_ = anchor_->onChanged.add([this] {
        if (anchor_->empty()) return;
        const document::Anchor& a = anchor_->anchors().front();
        value_ = FindScope{static_cast<int64_t>(a.lower), static_cast<int64_t>(a.upper)};
    });
    return *this;
}

// ---- Replacing ----

std::string FindController::preparedTemplate(const std::string& replacementTemplate) const {
    return options.escapes ? text::unescape(replacementTemplate) : replacementTemplate;
}

std::optional<std::string> FindController::expandReplacement(const std::string& replacementTemplate,
                                                             const SearchMatch& match) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto document = document_.lock();
    if (!document) return std::nullopt;
    const storage::DocumentSnapshot snapshot = document->snapshot();
    search::SearchReplacement::Expander expander(
        preparedTemplate(replacementTemplate), options, snapshot.pieces(), snapshot.lines(),
        search::SearchReplacement::compileSearchPattern(options));
    return expander.expand(match);
}

int64_t FindController::estimatedUndoBytes(const std::vector<SearchMatch>& matches,
                                           size_t replacementBytes) {
    int64_t total = 0;
    for (const SearchMatch& m : matches)
        total += static_cast<int64_t>(m.matchByteLength) + static_cast<int64_t>(replacementBytes) +
                 kUndoBytesPerMatch;
    return total;
}

void FindController::replaceCurrent(const std::string& replacementTemplate) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!resultsAreCurrent()) {
        searchNow(true);
        return;
    }
    auto document = document_.lock();
    if (!document || !currentMatchIndex ||
        *currentMatchIndex >= static_cast<int64_t>(matches_->size()))
        return;
    tools::recordHistory(replacementTemplate, tools::kFindReplaceHistoryKey);
    const SearchMatch match = (*matches_)[static_cast<size_t>(*currentMatchIndex)];
    const std::optional<std::string> replacement = expandReplacement(replacementTemplate, match);
    if (!replacement) {
        searchNow(true);
        return;
    }
    const auto pane = activePane();
    const storage::Selection before =
        pane ? pane->selection() : storage::Selection{match.matchByteStart, match.matchByteStart};
    const document::EditOutcome outcome = document->applyEdit(
        {match.matchByteStart, match.matchByteStart + match.matchByteLength}, *replacement, before);
    if (pane) pane->setSelection({outcome.caret, outcome.caret}, true);
    searchNow(true);
}

void FindController::replaceAll(const std::string& replacementTemplate, ReplaceAllConfirm confirm,
                                ReplaceAllCompletion completion) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto finish = [&completion](int64_t count, bool undoable) {
        if (completion) completion(count, undoable);
    };
    if (!resultsAreCurrent()) {
        std::weak_ptr<FindController> weak = weak_from_this();
        searchNow(false, [weak, replacementTemplate, confirm, completion] {
            if (auto self = weak.lock())
                self->replaceAll(replacementTemplate, confirm, completion);
            else if (completion)
                completion(0, true);
        });
        return;
    }
    auto document = document_.lock();
    if (!document || matches_->empty() || truncated) {
        finish(0, true);
        return;
    }
    // The estimate and the cap come from lengths alone, before any
    // expansion, so the question comes before work of the replacement's size.
    const std::string prepared = preparedTemplate(replacementTemplate);
    const int64_t estimate = estimatedUndoBytes(*matches_, prepared.size());
    const int64_t cap = document->history().prepareOperationUndoCap();
    const auto count = static_cast<int64_t>(matches_->size());
    if (confirm && !confirm(count, cap, estimate)) {
        finish(0, true);
        return;
    }
    tools::recordHistory(replacementTemplate, tools::kFindReplaceHistoryKey);
    const MatchList list = matches_;
    const auto pane = activePane();
    const uint64_t firstStart = list->front().matchByteStart;
    const storage::Selection before =
        pane ? pane->selection() : storage::Selection{firstStart, firstStart};

    const storage::DocumentSnapshot snapshot = document->snapshot();
    search::SearchReplacement::Expander expander(
        prepared, options, snapshot.pieces(), snapshot.lines(),
        search::SearchReplacement::compileSearchPattern(options));
    std::vector<storage::PieceTable::BulkEditSite> sites;
    sites.reserve(list->size());
    for (const SearchMatch& m : *list) {
        std::optional<std::string> bytes = expander.expand(m);
        if (!bytes) continue;
        sites.push_back({{m.matchByteStart, m.matchByteStart + m.matchByteLength},
                         std::vector<uint8_t>(bytes->begin(), bytes->end())});
    }
    int64_t replaced = 0;
    bool undoable = true;
    if (!sites.empty()) {
        const document::EditOutcome outcome = document->applyLineEdits(
            sites, "Replace All", before, document::UndoPreflight{cap, estimate});
        if (outcome.status == document::EditStatus::applied) {
            if (pane) pane->setSelection({outcome.caret, outcome.caret}, true);
            replaced = outcome.sitesApplied;
            undoable = outcome.undoable;
        }
    }
    setMatches({});
    currentMatchIndex.reset();
    pushMatchesToRenderers();
    notify();
    finish(replaced, undoable);
}

}  // namespace tavrin::findui
