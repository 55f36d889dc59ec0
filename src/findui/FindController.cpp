#include "findui/FindController.h"

#include <algorithm>

#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "search/SearchEngine.h"
#include "search/SearchReplacement.h"
#include "storage/SnapshotReader.h"
#include "tools/Presets.h"

namespace tavrin::findui {

using search::SearchMatch;

namespace {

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
};

std::shared_ptr<FindController> FindController::make(
    std::weak_ptr<document::TavrinDocument> document, std::weak_ptr<FindPane> primary) {
    return std::make_shared<FindController>(std::move(document), std::move(primary));
}

FindController::FindController(std::weak_ptr<document::TavrinDocument> document,
                               std::weak_ptr<FindPane> primary)
    : primaryPane(std::move(primary)), document_(std::move(document)), matches_(emptyList()) {}

FindController::~FindController() {
    if (currentHandle_) currentHandle_->cancel();
}

bool FindController::resultsAreCurrent() const {
    return !isSearching && !debounceRecorded_ && matchesOptions == options;
}

void FindController::notify() {
    if (onStateChanged) onStateChanged();
}

std::shared_ptr<FindPane> FindController::activePane() const {
    if (activePaneProvider) {
        if (auto pane = activePaneProvider()) return pane;
    }
    return primaryPane.lock();
}

void FindController::setMatches(std::vector<SearchMatch> matches) {
    matches_ = matches.empty()
                   ? emptyList()
                   : std::make_shared<const std::vector<SearchMatch>>(std::move(matches));
}

void FindController::pushMatchesToRenderers() {
    for (const auto& weak : {primaryPane, secondaryPane}) {
        if (auto pane = weak.lock()) pane->showSearchMatches(matches_, currentMatchIndex);
    }
}

// ---- Searching ----

void FindController::scheduleSearch(const search::SearchOptions& newOptions) {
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
    debounce_.cancel();  // stays recorded
    debouncePending_ = false;
    if (currentHandle_) currentHandle_->cancel();
    ++searchGeneration;
    if (!options.query.empty()) {
        std::weak_ptr<FindController> weak = weak_from_this();
        debounce_ = platform::Timer(platform::mainLoop().schedule(kDebounceSeconds, [weak] {
            if (auto self = weak.lock()) {
                // The work item has run: its search is what the results
                // wait for now.
                self->debouncePending_ = false;
                self->debounceRecorded_ = false;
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
    debounce_.cancel();
    debounceRecorded_ = false;
    debouncePending_ = false;
    if (currentHandle_) currentHandle_->cancel();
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
    notify();

    Run run;
    runNavigates_ = navigateOnComplete;
    navigateOnComplete = true;
    run.generation = ++searchGeneration;
    runGeneration_ = run.generation;
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(document->snapshot());
    run.linesComplete = snapshot->lines().isComplete;
    run.localEditGeneration = document->localEditGeneration();

    auto cancellation = std::make_shared<platform::CancellationToken>();
    std::weak_ptr<FindController> weak = weak_from_this();
    const uint64_t generation = run.generation;
    // The engine hands its result over by move: copying a list of millions
    // of matches would stall the frame that installs it.
    search::SearchEngine::search(
        search::SearchEngine::kMatchCap, options, std::move(snapshot), cancellation,
        [weak, generation](const search::SearchProgress& p) {
            auto self = weak.lock();
            if (!self || !self->isSearching || self->searchGeneration != generation) return;
            self->searchProgress = p;
            self->notify();
        },
        [weak, run](search::SearchResult result) {
            if (auto self = weak.lock()) self->applyResult(run, std::move(result));
        });
    currentHandle_.emplace(std::move(cancellation));
}

void FindController::applyResult(const Run& run, search::SearchResult result) {
    if (searchGeneration != run.generation) return;
    auto document = document_.lock();
    resultIsOutdated = false;
    if (document && document->contentVersion() != result.snapshotVersion) {
        // After a local edit the result no longer describes the text: run
        // again. Bytes appended at the tail of a followed file leave the
        // result true for what it covers; rerunning it for every append
        // would never end on a growing log, so it is shown as outdated.
        if (document->localEditGeneration() != run.localEditGeneration) {
            navigateOnComplete = runNavigates_;
            runSearch();
            return;
        }
        resultIsOutdated = true;
    }
    if (result.stale && staleReruns < kMaxStaleReruns) {
        ++staleReruns;
        navigateOnComplete = runNavigates_;
        runSearch();
        return;
    }
    staleReruns = 0;

    std::vector<SearchMatch> kept;
    if (scope_) {
        kept.reserve(result.matches.size());
        for (const SearchMatch& m : result.matches) {
            const auto start = static_cast<int64_t>(m.matchByteStart);
            if (start >= scope_->lower &&
                start + static_cast<int64_t>(m.matchByteLength) <= scope_->upper)
                kept.push_back(m);
        }
    } else {
        kept = std::move(result.matches);
    }
    setMatches(std::move(kept));
    matchesOptions = options;
    snapshotVersion = result.snapshotVersion;
    resultLocalEditGeneration = run.localEditGeneration;
    isSearching = false;
    searchProgress.reset();
    compileError = result.compileError;
    timedOut = result.timedOut;
    truncated = result.truncated;
    totalMatchCount = truncated ? result.totalMatchCount : static_cast<int64_t>(matches_->size());
    needsCompletionRerun = !run.linesComplete;
    matchLineCount = 0;
    for (size_t i = 0; i < matches_->size(); ++i) {
        if (i == 0 || (*matches_)[i].line != (*matches_)[i - 1].line) ++matchLineCount;
    }

    if (matches_->empty() || !runNavigates_) {
        currentMatchIndex.reset();
        pushMatchesToRenderers();
        notify();
    } else {
        const auto pane = activePane();
        const uint64_t caret = pane ? pane->selection().head : 0;
        const auto at = std::partition_point(
            matches_->begin(), matches_->end(),
            [caret](const SearchMatch& m) { return m.matchByteStart < caret; });
        currentMatchIndex = at == matches_->end() ? 0 : at - matches_->begin();
        revealCurrentMatch();
        notify();
    }
    for (const bool forward : std::exchange(waitingMoves_, {})) move(forward);
    if (auto completion = std::exchange(completionOnce_, {})) completion();
}

bool FindController::runInFlight() const {
    return isSearching && !debouncePending_ && runGeneration_ == searchGeneration;
}

void FindController::findNext() {
    step(true);
}

void FindController::findPrevious() {
    step(false);
}

void FindController::step(bool forward) {
    if (runInFlight()) {
        // Starting the search again would throw away what it has done (on a
        // large file a user pressing Enter would never see a result). The
        // first move asked of a run that does not select a match makes it
        // select the one at the caret, as a new run would; later ones wait.
        if (!runNavigates_)
            runNavigates_ = true;
        else
            waitingMoves_.push_back(forward);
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
    pushMatchesToRenderers();
    if (currentMatchIndex && *currentMatchIndex < static_cast<int64_t>(matches_->size())) {
        const SearchMatch match = (*matches_)[static_cast<size_t>(*currentMatchIndex)];
        const uint64_t end = match.matchByteStart + match.matchByteLength;
        const auto pane = activePane();
        if (pane) pane->setSelection({match.matchByteStart, end}, true);
        const bool handled = onRevealMatch && onRevealMatch(match);
        if (!handled && pane) pane->scrollRangeIntoView(match.matchByteStart, end);
    }
    notify();
}

void FindController::setScope(std::optional<FindScope> scope) {
    if (scope == scope_) return;
    scope_ = scope;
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
    debounce_.cancel();
    debounceRecorded_ = false;
    debouncePending_ = false;
    if (currentHandle_) currentHandle_->cancel();
    currentHandle_.reset();
    ++searchGeneration;
    waitingMoves_.clear();
    clearResultFields();
    matchesOptions = {};
    options = {};
    pushMatchesToRenderers();
    notify();
}

void FindController::clearMatches() {
    if (matches_->empty()) return;
    setMatches({});
    currentMatchIndex.reset();
    pushMatchesToRenderers();
    notify();
}

FindScope FindScope::shiftedForEdit(int64_t offset, int64_t oldLength, int64_t newLength) const {
    const int64_t delta = newLength - oldLength;
    const int64_t editEnd = offset + oldLength;
    FindScope s = *this;
    if (s.upper <= offset) {
        // The edit starts at or after the scope.
    } else if (s.lower >= editEnd) {
        const FindScope moved{std::max<int64_t>(s.lower + delta, 0), s.upper + delta};
        if (moved.upper > moved.lower) s = moved;
    } else {
        s.upper = std::max(s.upper + delta, s.lower);
    }
    return s;
}

void FindController::adjustForEdit(int64_t offset, int64_t oldLength, int64_t newLength,
                                   int64_t lineDelta) {
    const int64_t delta = newLength - oldLength;
    const int64_t editEnd = offset + oldLength;
    if (scope_) scope_ = scope_->shiftedForEdit(offset, oldLength, newLength);
    if (matches_->empty()) return;

    std::optional<int64_t> currentStart;
    if (currentMatchIndex && *currentMatchIndex < static_cast<int64_t>(matches_->size()))
        currentStart = static_cast<int64_t>(
            (*matches_)[static_cast<size_t>(*currentMatchIndex)].matchByteStart);

    std::vector<SearchMatch> adjusted;
    adjusted.reserve(matches_->size());
    bool dropped = false;
    for (const SearchMatch& m : *matches_) {
        const auto start = static_cast<int64_t>(m.matchByteStart);
        if (start + static_cast<int64_t>(m.matchByteLength) <= offset) {
            adjusted.push_back(m);
        } else if (start < editEnd) {
            dropped = true;
        } else {
            SearchMatch moved = m;
            const int64_t newStart = std::max<int64_t>(start + delta, 0);
            moved.matchByteStart = static_cast<uint64_t>(newStart);
            const auto lineStart = static_cast<int64_t>(m.lineByteStart);
            moved.lineByteStart =
                lineStart >= editEnd
                    ? static_cast<uint64_t>(std::max<int64_t>(lineStart + delta, 0))
                    : std::min(moved.matchByteStart, m.lineByteStart);
            moved.line = std::max<int64_t>(m.line + lineDelta, 0);
            adjusted.push_back(moved);
        }
    }
    if (!dropped && oldLength == newLength && lineDelta == 0) return;

    setMatches(std::move(adjusted));
    currentMatchIndex.reset();
    if (currentStart) {
        const int64_t moved =
            *currentStart >= editEnd ? std::max<int64_t>(*currentStart + delta, 0) : *currentStart;
        for (size_t i = 0; i < matches_->size(); ++i) {
            if (static_cast<int64_t>((*matches_)[i].matchByteStart) == moved) {
                currentMatchIndex = static_cast<int64_t>(i);
                break;
            }
        }
    }
    pushMatchesToRenderers();
    notify();
}

// ---- Replacing ----

std::string FindController::preparedTemplate(const std::string& replacementTemplate) const {
    return options.escapes ? text::unescape(replacementTemplate) : replacementTemplate;
}

std::optional<std::string> FindController::expandReplacement(const std::string& replacementTemplate,
                                                             const SearchMatch& match) const {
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
    const int64_t cap = document->prepareOperationUndoCap();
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
            // The scope follows the replacements (from the last one back, so
            // that each offset is still in the coordinates it was taken in).
            for (auto site = sites.rbegin(); site != sites.rend(); ++site) {
                const auto offset = static_cast<int64_t>(site->range.lower);
                const auto oldLength = static_cast<int64_t>(site->range.upper - site->range.lower);
                const auto newLength = static_cast<int64_t>(site->bytes.size());
                if (scope_) scope_ = scope_->shiftedForEdit(offset, oldLength, newLength);
                if (onRangeReplaced) onRangeReplaced(offset, oldLength, newLength);
            }
        }
    }
    setMatches({});
    currentMatchIndex.reset();
    pushMatchesToRenderers();
    notify();
    finish(replaced, undoable);
}

}  // namespace tavrin::findui
