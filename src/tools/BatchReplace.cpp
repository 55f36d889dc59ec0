/*
 * Applies a list of find and replace pairs to a document, either in turn, each pair searching the
 * text the earlier ones left, or all against one snapshot with overlapping matches dropped. Large
 * documents with streamable pairs go to a streamed pass; otherwise a run object searches pair by
 * pair, turns the matches into edit sites and gives them to the document. Searches may answer
 * later, so the callbacks hold the run alive until it delivers its single result. Before an edit,
 * both runs compare the document's content version with that of the searched snapshot, since the
 * sites are offsets into that text.
 */
#include "tools/BatchReplace.h"

#include <algorithm>
#include <utility>

#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "search/SearchEngine.h"
#include "search/SearchReplacement.h"
#include "tools/BatchReplaceStream.h"

namespace tavrin::search::BatchReplaceEngine {

namespace {

using storage::PieceTable;

// The index doubles as the number of pairs already recorded, since pairs count from 0: a cancel
// noticed at index 1 reads "Cancelled after 1 pair", at index 0 "Cancelled after 0 pairs".
std::string cancelledAfter(size_t index) {
    return "Cancelled after " + std::to_string(index) + (index == 1 ? " pair" : " pairs");
}

// Zero matches, applied and dropped sites and no error; only the closing flag marks the pair as
// skipped. It serves disabled pairs as well as those a stopped run no longer reaches.
ReplacePairOutcome skippedOutcome(size_t index) {
    return {static_cast<int64_t>(index), 0, 0, 0, std::nullopt, true};
}

// An empty search text counts as disabled, so neither run starts a search for it.
bool isRunnable(const ReplacePair& pair) {
    return pair.enabled && !pair.find.empty();
}

// The failure of a finished search that keeps its pair from being applied,
// and the match count it reports; none when the search can be used.
std::optional<std::string> searchFailure(const SearchResult& result, int64_t& matches) {
    // Set before the checks, so the caller gets the count on success too, and a timed-out search
    // reports the matches it had found.
    matches = static_cast<int64_t>(result.matches.size());
    if (result.compileError) return kInvalidRegexPrefix + *result.compileError;
    if (result.timedOut) return std::string(kTimedOutError);
    if (result.truncated) {
        // A truncated result lists fewer matches than exist, so the reported number comes from the
        // total instead of the list's size.
        matches = result.totalMatchCount;
        return std::string(kOverCapError);
    }
    return std::nullopt;
}

// The default search gets a token of its own that nobody else holds, so it runs to its end; a run
// notices its own cancellation between steps.
SearchFunction orDefault(SearchFunction search) {
    if (search) return search;
    return
        [](const SearchOptions& options, std::shared_ptr<const storage::DocumentSnapshot> snapshot,
           SearchCompletion completion) {
            SearchEngine::search(SearchEngine::kMatchCap, options, std::move(snapshot),
                                 std::make_shared<platform::CancellationToken>(), {},
                                 std::move(completion));
        };
}

// Works through the pairs as a chain: next, waitForIndex, searchPair, searched, apply, then next
// again. Each pair searches the document as the previous pair left it, so with a→b followed by b→c
// an "a" ends as "c". One step is pending at a time, and the pending callback is what keeps the
// run alive.
class SequentialRun : public std::enable_shared_from_this<SequentialRun> {
public:
    SequentialRun(std::vector<ReplacePair> pairs,
                  std::shared_ptr<document::TavrinDocument> document, storage::Selection selection,
                  std::shared_ptr<platform::CancellationToken> cancellation,
                  ProgressCallback progress, Completion completion, SearchFunction search)
        : pairs_(std::move(pairs)),
          document_(std::move(document)),
          selection_(selection),
          cancellation_(std::move(cancellation)),
          progress_(std::move(progress)),
          completion_(std::move(completion)),
          search_(orDefault(std::move(search))) {}

    // Takes the pairs that need no search at once and stops at the first
    // one that does; its search (or index wait) continues the run later.
    void next() {
        while (index_ < pairs_.size()) {
            // Once a stop reason is set, the remaining pairs are still recorded, as skipped, so
            // the result holds one outcome per pair.
            if (stop_) {
                record(skippedOutcome(index_));
                continue;
            }
            if (cancelled()) {
                // With five pairs and a cancel noticed at index 2, the message is "Cancelled after
                // 2 pairs" and outcomes 2 to 4 are skipped.
                stop_ = cancelledAfter(index_);
                record(skippedOutcome(index_));
                continue;
            }
            // Reported before the pair is looked at, so disabled pairs advance the progress as
            // well.
            if (progress_)
                progress_(static_cast<int64_t>(index_), static_cast<int64_t>(pairs_.size()));
            if (!isRunnable(pairs_[index_])) {
                record(skippedOutcome(index_));
                continue;
            }
            // The retry count and the wait limit belong to one pair and start afresh here.
            staleRetries_ = 0;
            waitStart_ = platform::uptimeNanoseconds();
            waitForIndex();
            return;
        }
        // An empty list, or one without runnable pairs, arrives here during the first call, so the
        // completion can run before runSequential returns.
        finish();
    }

private:
    bool cancelled() const { return cancellation_ && cancellation_->isCancelled(); }

    // The only place that moves index_, which keeps it equal to the number of outcomes. A path
    // that calls next() without recording would take the same pair again.
    void record(ReplacePairOutcome outcome) {
        outcomes_.push_back(std::move(outcome));
        ++index_;
    }

    void finish() {
        RunResult result{std::move(outcomes_), total_, undoable_, std::move(stop_)};
        // Emptying the member before the call means the completion runs at most once and what it
        // captured is released afterwards.
        if (auto completion = std::exchange(completion_, {})) completion(std::move(result));
    }

    // Polls until the line index is complete, because a search on a partial index could miss
    // matches. A complete index goes straight on to the search without a timer.
    void waitForIndex() {
        waitTimer_.release();
        if (document_->snapshot().lines().isComplete) {
            searchPair();
            return;
        }
        const double waited = static_cast<double>(platform::uptimeNanoseconds() - waitStart_) / 1e9;
        if (cancelled() || waited > kIndexWaitLimitSeconds) {
            // The closing false marks this pair as failed, not skipped. The stop reason set next
            // makes next() skip the pairs after it.
            ReplacePairOutcome outcome{static_cast<int64_t>(index_),        0,    0, 0,
                                       std::string("Index did not settle"), false};
            stop_ = cancelled() ? cancelledAfter(index_)
                                : std::string("Index did not settle between pairs");
            record(std::move(outcome));
            next();
            return;
        }
        // The scheduled callback owns a reference to the run, which would otherwise be destroyed
        // between two polls.
        waitTimer_ = platform::Timer(platform::mainLoop().schedule(
            kIndexPollSeconds, [self = shared_from_this()] { self->waitForIndex(); }));
    }

    void searchPair() {
        // A fresh snapshot for each search lets the pair see earlier replacements. The callback
        // holds it too, because the match offsets and the expansion of replacements refer to this
        // text.
        auto snapshot = std::make_shared<const storage::DocumentSnapshot>(document_->snapshot());
        search_(searchOptions(pairs_[index_]), snapshot,
                [self = shared_from_this(), snapshot](const SearchResult& result) {
                    self->searched(*snapshot, result);
                });
    }

    void searched(const storage::DocumentSnapshot& snapshot, const SearchResult& result) {
        const ReplacePair& pair = pairs_[index_];
        ReplacePairOutcome outcome{static_cast<int64_t>(index_), 0, 0, 0, std::nullopt, false};
        // The call also fills in outcome.matches when it finds no failure. A failed search costs
        // only its own pair; the run goes on with the next.
        if (auto failure = searchFailure(result, outcome.matches)) {
            outcome.error = std::move(failure);
        } else if (cancelled()) {
            // A cancel that came during the search discards its matches: they are counted in the
            // outcome but not applied.
            outcome.error = "Cancelled";
            stop_ = cancelledAfter(index_);
        } else if (result.stale && staleRetries_ < kMaxStaleRetries) {
            // The line index was rebuilt or folded under the search, so its
            // matches may be incomplete: search again on fresh snapshots.
            ++staleRetries_;
            // The new wait gets the full time limit. Returning without record() keeps index_ on
            // this pair, so the same pair is searched again.
            waitStart_ = platform::uptimeNanoseconds();
            waitForIndex();
            return;
        } else if (result.stale) {
            // With the retries used up, the pair is given up with an error and the run continues.
            outcome.error = kStaleError;
        } else {
            int64_t failures = 0;
            std::vector<PieceTable::BulkEditSite> sites =
                sitesFor(pair, result, snapshot, failures);
            // Matches whose replacement could not be expanded already count as dropped; apply()
            // adds the sites the document did not take.
            outcome.dropped = failures;
            if (!sites.empty()) apply(std::move(sites), snapshot.version(), outcome);
        }
        record(std::move(outcome));
        next();
    }

    void apply(std::vector<PieceTable::BulkEditSite> sites, uint64_t searchedVersion,
               ReplacePairOutcome& outcome) {
        // Sets both the pair's error and the run's stop reason, so the pairs after a refused edit
        // are skipped.
        const auto refuse = [&] {
            outcome.error = "Refused";
            stop_ = kRefusedMessage;
        };
        // The sites are offsets of the searched text: never apply them to
        // text that changed since.
        if (document_->contentVersion() != searchedVersion) {
            refuse();
            return;
        }
        const auto given = static_cast<int64_t>(sites.size());
        // Each pair is an edit of its own, named with a number counted from 1: index 0 appears as
        // "pair 1".
        const document::EditOutcome edit = document_->applyLineEdits(
            sites, "Batch Replace — pair " + std::to_string(index_ + 1), selection_);
        if (edit.status != document::EditStatus::applied) {
            refuse();
            return;
        }
        total_ += edit.sitesApplied;
        // One edit that can't be undone makes the whole run not undoable; a run without edits
        // stays undoable.
        undoable_ = undoable_ && edit.undoable;
        outcome.applied = edit.sitesApplied;
        // With 10 matches, 1 failed expansion and 7 of the 9 sites applied, dropped becomes 1 + 2
        // = 3, so applied and dropped add up to the matches.
        outcome.dropped += given - edit.sitesApplied;
    }

    const std::vector<ReplacePair> pairs_;
    const std::shared_ptr<document::TavrinDocument> document_;
    const storage::Selection selection_;
    const std::shared_ptr<platform::CancellationToken> cancellation_;
    const ProgressCallback progress_;
    Completion completion_;
    const SearchFunction search_;

    size_t index_ = 0;
    // While empty, the run goes on; once set, no further pair is searched, and finish() delivers
    // it as the result's message.
    std::optional<std::string> stop_;
    int64_t total_ = 0;
    bool undoable_ = true;
    std::vector<ReplacePairOutcome> outcomes_;
    platform::Timer waitTimer_;
    uint64_t waitStart_ = 0;
    int staleRetries_ = 0;
};

// Searches all pairs against one snapshot, collects their sites as candidates and applies the
// survivors as a single edit. No pair sees another's replacement: with a→b and b→c an "a" ends as
// "b", unlike in the sequential run.
class SimultaneousRun : public std::enable_shared_from_this<SimultaneousRun> {
public:
    SimultaneousRun(std::vector<ReplacePair> pairs,
                    std::shared_ptr<document::TavrinDocument> document,
                    storage::Selection selection, Completion completion, SearchFunction search)
        : pairs_(std::move(pairs)),
          document_(std::move(document)),
          selection_(selection),
          completion_(std::move(completion)),
          search_(orDefault(std::move(search))) {}

    // Takes the snapshots every pair searches; again from the start when a
    // search reports that the index moved on under it.
    void start() {
        snapshot_ = std::make_shared<const storage::DocumentSnapshot>(document_->snapshot());
        // This run does not wait for the index; an incomplete one ends it at once with a message
        // and no outcomes.
        if (!snapshot_->lines().isComplete) {
            finish({{}, 0, true, std::string(kIndexBuildingMessage)});
            return;
        }
        const size_t n = pairs_.size();
        // On a restart the collected sites are offsets into the old snapshot, so the results of
        // all pairs are thrown away. staleRestarts_ is left alone, otherwise the restarts would
        // have no limit.
        candidates_.clear();
        matches_.assign(n, 0);
        failures_.assign(n, 0);
        errors_.assign(n, std::nullopt);
        index_ = 0;
        next();
    }

private:
    void next() {
        while (index_ < pairs_.size() && !isRunnable(pairs_[index_])) ++index_;
        // Reached after the last runnable pair, and also when none is runnable; apply() then has
        // no sites and only builds the outcomes.
        if (index_ == pairs_.size()) {
            apply();
            return;
        }
        search_(searchOptions(pairs_[index_]), snapshot_,
                [self = shared_from_this(), snapshot = snapshot_](const SearchResult& result) {
                    // The snapshot pointer identifies the attempt: a callback from before a
                    // restart no longer matches and is ignored, so it can't advance the new
                    // attempt.
                    if (self->snapshot_ == snapshot) self->searched(result);
                });
    }

    void searched(const SearchResult& result) {
        int64_t kept = 0;
        // The count goes to a local and is stored only on success, so a failed pair reports its
        // error with 0 matches here.
        if (auto failure = searchFailure(result, kept)) {
            errors_[index_] = std::move(failure);
        } else if (result.stale && staleRestarts_ < kMaxStaleRetries) {
            ++staleRestarts_;
            // One stale result restarts every pair, not just this one, because all sites must
            // refer to the same text.
            start();
            return;
        } else if (result.stale) {
            errors_[index_] = kStaleError;
        } else {
            matches_[index_] = kept;
            // Failed expansions are counted straight into this pair's entry through the reference.
            // Each candidate carries its pair's index so that the sweep can rank it and charge
            // overlaps to it.
            for (PieceTable::BulkEditSite& site :
                 sitesFor(pairs_[index_], result, *snapshot_, failures_[index_])) {
                candidates_.push_back(
                    {site.range, std::move(site.bytes), static_cast<int64_t>(index_)});
            }
        }
        ++index_;
        next();
    }

    void apply() {
        const size_t n = pairs_.size();
        SweepResult swept = sweep(std::move(candidates_), n);
        std::vector<int64_t> applied(n, 0);
        RunResult result;
        // If nothing survives the sweep, the document is not touched, but the outcomes below are
        // still filled in.
        if (!swept.sites.empty()) {
            const auto given = static_cast<int64_t>(swept.sites.size());
            // The searches ran while the main thread was free: sites of the
            // starting text must never land on text that changed since.
            const bool moved = document_->contentVersion() != snapshot_->version();
            const document::EditOutcome edit =
                moved ? document::EditOutcome{}
                      : document_->applyLineEdits(swept.sites,
                                                  "Bulk Replace (" + std::to_string(n) + " pairs)",
                                                  selection_);
            // A changed text and an edit the document turns down end alike: the applied counts
            // stay 0, while matches and dropped sites are still reported.
            if (moved || edit.status != document::EditStatus::applied) {
                result.message = kRefusedMessage;
            } else if (edit.sitesApplied < given) {
                result.message = "Engine dropped " + std::to_string(given - edit.sitesApplied) +
                                 " sites unexpectedly";
                result.undoable = edit.undoable;
            } else {
                // Every site landed, so the entries of placedPairs can be counted per pair: {0, 1,
                // 0} gives 2 for pair 0 and 1 for pair 1.
                for (int64_t pair : swept.placedPairs) ++applied[static_cast<size_t>(pair)];
                result.undoable = edit.undoable;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            // Dropped joins overlaps and failed expansions: 5 matches with 1 of each leave 3
            // applied and 2 dropped.
            result.outcomes.push_back({static_cast<int64_t>(i), matches_[i], applied[i],
                                       swept.overlapCounts[i] + failures_[i], errors_[i],
                                       !isRunnable(pairs_[i])});
            result.totalApplied += applied[i];
        }
        finish(std::move(result));
    }

    void finish(RunResult result) {
        if (auto completion = std::exchange(completion_, {})) completion(std::move(result));
    }

    const std::vector<ReplacePair> pairs_;
    const std::shared_ptr<document::TavrinDocument> document_;
    const storage::Selection selection_;
    Completion completion_;
    const SearchFunction search_;

    std::shared_ptr<const storage::DocumentSnapshot> snapshot_;
    size_t index_ = 0;
    // Counts restarts over the whole run, not per pair.
    int staleRestarts_ = 0;
    std::vector<Candidate> candidates_;
    // Together with failures_ and errors_, holds one entry per pair, indexed like pairs_; start()
    // resets all three.
    std::vector<int64_t> matches_;
    std::vector<int64_t> failures_;
    std::vector<std::optional<std::string>> errors_;
};

}  // namespace

// Gives a short phrase for errors that cost a single pair its search. Others, such as "Refused" or
// "Cancelled", give nothing. The regex case compares only the prefix, because the compiler's own
// message follows it.
std::optional<std::string_view> skipReason(const ReplacePairOutcome& outcome) {
    if (!outcome.error) return std::nullopt;
    const std::string& error = *outcome.error;
    if (error == kOverCapError) return "over the match cap";
    if (error == kTimedOutError) return "search timed out";
    if (error.starts_with(kInvalidRegexPrefix)) return "invalid regex";
    if (error == kStaleError) return "index kept changing";
    return std::nullopt;
}

std::string_view rawValue(Mode mode) {
    return mode == Mode::sequential ? "sequential" : "simultaneous";
}

// Whatever is not exactly "sequential" reads as simultaneous, so an unknown value falls back to
// that mode and does not fail.
Mode modeFromRaw(std::string_view raw) {
    return raw == "sequential" ? Mode::sequential : Mode::simultaneous;
}

// Both the search and sitesFor() take their options from here, so a replacement is expanded with
// the same pattern settings that found the match.
SearchOptions searchOptions(const ReplacePair& pair) {
    return SearchOptions{pair.find, pair.caseSensitive, pair.wholeWord, pair.regex, true};
}

// Runs the default search for one pair without looking at its enabled flag or for an empty search
// text; that check is the caller's.
void findMatches(const ReplacePair& pair, std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                 SearchCompletion completion) {
    orDefault({})(searchOptions(pair), std::move(snapshot), std::move(completion));
}

// Turns matches into edit sites in the order of the matches. A match that can't be expanded gives
// no site and adds to failures, which is not reset here, so callers start it at 0. The snapshot
// must be the searched one.
std::vector<PieceTable::BulkEditSite> sitesFor(const ReplacePair& pair, const SearchResult& result,
                                               const storage::DocumentSnapshot& snapshot,
                                               int64_t& failures) {
    const SearchOptions options = searchOptions(pair);
    // The replacement is unescaped and the pattern compiled once for all matches, outside the
    // loop.
    SearchReplacement::Expander expander(text::unescape(pair.replace), options, snapshot.pieces(),
                                         snapshot.lines(),
                                         SearchReplacement::compileSearchPattern(options));
    std::vector<PieceTable::BulkEditSite> sites;
    sites.reserve(result.matches.size());
    for (const SearchMatch& match : result.matches) {
        std::optional<std::string> bytes = expander.expand(match);
        if (!bytes) {
            ++failures;
            continue;
        }
        // The range excludes its end: a match at 10 of length 3 becomes 10 to 13, and a following
        // match may start at 13.
        sites.push_back({{match.matchByteStart, match.matchByteStart + match.matchByteLength},
                         std::vector<uint8_t>(bytes->begin(), bytes->end())});
    }
    return sites;
}

// Walks the candidates from the start of the text and places each one that begins at or after the
// end of the last placed. Ranges 2–5 of pair 1, 4–8 of pair 0 and 8–10 of pair 0 place the first
// and third; the second is counted as an overlap of pair 0. The placed sites come out ascending
// and disjoint, with placedPairs parallel to them.
SweepResult sweep(std::vector<Candidate> candidates, size_t pairCount) {
    // Sort small keys, not the candidates with their byte buffers.
    struct Key {
        uint64_t lower;
        int64_t pairIndex;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i)
        keys.push_back({candidates[i].range.lower, candidates[i].pairIndex, i});
    std::ranges::sort(keys, [](const Key& a, const Key& b) {
        if (a.lower != b.lower) return a.lower < b.lower;
        // At the same start the earlier pair in the list wins, whatever the lengths. The index
        // settles the remaining ties, as this sort is not stable.
        if (a.pairIndex != b.pairIndex) return a.pairIndex < b.pairIndex;
        return a.index < b.index;
    });
    SweepResult result;
    result.overlapCounts.assign(pairCount, 0);
    result.sites.reserve(candidates.size());
    result.placedPairs.reserve(candidates.size());
    uint64_t lastEnd = 0;
    bool placedAny = false;
    for (const Key& key : keys) {
        Candidate& candidate = candidates[key.index];
        // Touching is not overlapping: a candidate that starts exactly at lastEnd is placed.
        if (placedAny && candidate.range.lower < lastEnd) {
            ++result.overlapCounts[static_cast<size_t>(candidate.pairIndex)];
            continue;
        }
        placedAny = true;
        lastEnd = candidate.range.upper;
        result.placedPairs.push_back(candidate.pairIndex);
        // The bytes can be moved out because each candidate has exactly one key and is visited
        // once.
        result.sites.push_back({candidate.range, std::move(candidate.bytes)});
    }
    return result;
}

namespace {

// Large documents take the streamed pass (unless a caller scripts the
// searches): one pass over the text, whatever the number of matches.
bool streams(const std::vector<ReplacePair>& pairs, const document::TavrinDocument& document,
             const SearchFunction& search) {
    return !search && document.length() >= kStreamMinimumBytes && streamable(pairs);
}

}  // namespace

void runSequential(std::vector<ReplacePair> pairs,
                   std::shared_ptr<document::TavrinDocument> document, storage::Selection selection,
                   std::shared_ptr<platform::CancellationToken> cancellation,
                   ProgressCallback progress, Completion completion, SearchFunction search) {
    // The check has to come before the moves below, which empty pairs and document.
    if (streams(pairs, *document, search)) {
        runStreamed(std::move(pairs), Mode::sequential, std::move(document), selection,
                    std::move(cancellation), std::move(progress), std::move(completion));
        return;
    }
    // Nothing here stores the run; shared ownership is needed because its callbacks call
    // shared_from_this(). The function may return while the run is still waiting or searching.
    std::make_shared<SequentialRun>(std::move(pairs), std::move(document), selection,
                                    std::move(cancellation), std::move(progress),
                                    std::move(completion), std::move(search))
        ->next();
}

void runSimultaneous(std::vector<ReplacePair> pairs,
                     std::shared_ptr<document::TavrinDocument> document,
                     storage::Selection selection, Completion completion, SearchFunction search) {
    if (streams(pairs, *document, search)) {
        // This mode takes neither a cancellation token nor a progress callback, so the streamed
        // pass gets empty ones.
        runStreamed(std::move(pairs), Mode::simultaneous, std::move(document), selection, nullptr,
                    {}, std::move(completion));
        return;
    }
    std::make_shared<SimultaneousRun>(std::move(pairs), std::move(document), selection,
                                      std::move(completion), std::move(search))
        ->start();
}

}  // namespace tavrin::search::BatchReplaceEngine
