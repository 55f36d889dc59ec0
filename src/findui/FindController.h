#pragma once
// The search of one document for one editor window: debounces the queries
// typed in the find bar, runs the search engine over snapshots as jobs of
// its runner (platform/Jobs.h: a newer request replaces the running search,
// a local edit makes its result stale and runs it again), keeps the match list and the current
// match, shows the matches in the window's panes, moves between matches, narrows the results to an
// in-selection scope, keeps the stored matches registered with the
// document, which moves them with its edits, and replaces one or all
// matches. No Qt: the panes are reached
// through FindPane. Main thread only; only the search runs elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document/Anchors.h"
#include "findui/FoundSoFar.h"
#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "search/SearchEngine.h"
#include "search/SearchOptions.h"
#include "storage/Selection.h"

namespace tavrin::document {
class TavrinDocument;
}  // namespace tavrin::document

namespace tavrin::findui {

// One list shared by the controller, the panes' renderers and the results
// panel; replaced as a whole, never changed in place.
using MatchList = std::shared_ptr<const std::vector<search::SearchMatch>>;

// What the controller needs of one editor pane.
class FindPane {
public:
    virtual ~FindPane() = default;
    // Highlights the matches (and the current one) and redraws what shows.
    virtual void showSearchMatches(const MatchList& matches, std::optional<int64_t> current) = 0;
    // The primary selection of the pane's text interaction.
    virtual storage::Selection selection() const = 0;
    virtual void setSelection(storage::Selection selection, bool resetDesiredX) = 0;
    virtual void scrollRangeIntoView(uint64_t from, uint64_t to) = 0;
};

// A half-open byte range (signed bounds) the results are narrowed to.
struct FindScope {
    int64_t lower = 0;
    int64_t upper = 0;
    bool operator==(const FindScope&) const = default;
};

// A scope that follows the edits of its document: registered with the
// document's anchors, an edit before it moves it, an edit inside or across
// it stretches or shrinks its end (never below its start), an edit after it
// leaves it; a reload keeps it within the new length. Reads like the
// optional scope it holds. Stays where it was made (the registration
// refers to it).
class TrackedFindScope {
public:
    explicit TrackedFindScope(std::weak_ptr<document::TavrinDocument> document = {});
    ~TrackedFindScope();
    TrackedFindScope(const TrackedFindScope&) = delete;
    TrackedFindScope& operator=(const TrackedFindScope&) = delete;

    // The document whose edits move the scope set from now on.
    void attach(std::weak_ptr<document::TavrinDocument> document);
    TrackedFindScope& operator=(std::optional<FindScope> scope);
    void reset() { *this = std::nullopt; }
    const std::optional<FindScope>& value() const { return value_; }
    operator const std::optional<FindScope>&() const { return value_; }
    explicit operator bool() const { return value_.has_value(); }
    const FindScope& operator*() const { return *value_; }
    const FindScope* operator->() const { return &*value_; }

private:
    std::weak_ptr<document::TavrinDocument> document_;
    std::optional<FindScope> value_;
    std::unique_ptr<document::AnchorSet> anchor_;
    platform::ObserverToken anchorObserver_;
};

// A result's list made ready for installing, on any thread: the matches a
// scope keeps (all without one), the number of lines they are on, and the
// ranges to register with the document (ids index `matches`).
struct PreparedMatches {
    MatchList matches;
    std::vector<size_t> ids;
    int64_t lineCount = 0;
    document::PreparedAnchors anchors;

    static PreparedMatches make(std::vector<search::SearchMatch> found,
                                const std::optional<FindScope>& scope);
};

class FindController : public std::enable_shared_from_this<FindController> {
public:
    static constexpr double kDebounceSeconds = 0.2;
    static constexpr int kMaxStaleReruns = 3;
    static constexpr int64_t kUndoBytesPerMatch = 256;
    // From this many matches on, a result's list and ranges are made ready
    // off the main thread, and the lists it replaces are freed there: the
    // turn that installs a list of millions would otherwise miss its frame.
    static constexpr size_t kPrepareInBackgroundMatches = 20'000;

    static std::shared_ptr<FindController> make(std::weak_ptr<document::TavrinDocument> document,
                                                std::weak_ptr<FindPane> primary);
    FindController(std::weak_ptr<document::TavrinDocument> document,
                   std::weak_ptr<FindPane> primary);
    ~FindController();
    FindController(const FindController&) = delete;
    FindController& operator=(const FindController&) = delete;

    // ---- Panes and hooks the window installs ----
    std::weak_ptr<FindPane> primaryPane;
    std::weak_ptr<FindPane> secondaryPane;
    // The pane that has the user's attention (none: the primary pane).
    std::function<std::shared_ptr<FindPane>()> activePaneProvider;
    // Fired whenever what the user sees changed (counter, results panel).
    platform::ObserverList<FindController> onStateChanged;
    // Whether next and previous wrap around (absent: they do).
    std::function<bool()> wrapAroundProvider;
    // Reveals a match the window's own way; true means it also scrolled.
    std::function<bool(const search::SearchMatch&)> onRevealMatch;
    // The system beep (next or previous at the end without wrap-around).
    std::function<void()> beep;
    // Results with at least this many matches are prepared by a job of the
    // runner (jobs()); smaller ones in the turn they arrive in.
    size_t prepareInBackgroundFrom = kPrepareInBackgroundMatches;
    // Lists the searches among the window's jobs (none: they are not
    // listed).
    platform::JobRunner::BeginJob listJob;
    // Starts a search run: SearchEngine::search with the match cap unless a
    // test hands progress, found matches and the result over by hand.
    using SearchRunner = std::function<void(
        const search::SearchOptions& options, std::shared_ptr<const storage::SnapshotReader> reader,
        std::shared_ptr<platform::CancellationToken> cancellation,
        search::SearchEngine::ProgressCallback progress,
        search::SearchEngine::CompletionCallback completion,
        search::SearchEngine::PartialCallback partial)>;
    SearchRunner searchRunner;

    // The runner of the searches and of the preparation of their results
    // (tests hold its work with setExecutorForTesting).
    platform::JobRunner& jobs() { return jobs_; }

    // ---- State the window reads ----
    const MatchList& matches() const { return matches_; }
    const std::vector<search::SearchMatch>& matchVector() const { return *matches_; }
    const std::optional<FindScope>& scope() const { return scope_.value(); }
    std::optional<int64_t> currentMatchIndex;
    uint64_t snapshotVersion = 0;
    bool isSearching = false;
    search::SearchOptions options;
    search::SearchOptions matchesOptions;
    std::optional<std::string> compileError;
    bool timedOut = false;
    bool truncated = false;
    int staleReruns = 0;
    int64_t totalMatchCount = 0;
    std::optional<search::SearchProgress> searchProgress;
    int64_t matchLineCount = 0;
    bool navigateOnComplete = true;
    bool needsCompletionRerun = false;
    // The applied result was taken before data appended at the tail of a
    // followed file: it lacks the new bytes. It is shown, not rerun, until a
    // local edit or a new request.
    bool resultIsOutdated = false;
    uint64_t searchGeneration = 0;
    // The piece-table version and the document's local edit generation the
    // last applied result was computed from.
    uint64_t resultLocalEditGeneration = 0;

    // Not searching, nothing scheduled since the last run, and the shown
    // matches were made by the current options.
    bool resultsAreCurrent() const;
    bool hasPendingDebounce() const { return debouncePending_; }
    bool debounceRecorded() const { return debounceRecorded_; }

    // ---- Searching ----
    void scheduleSearch(const search::SearchOptions& newOptions);
    void searchNow(bool navigate, std::function<void()> completion = {});
    // Move to the next or previous match. While the search of the current
    // query and options is still running, the move goes to the match the
    // run has already found there, or waits for the stretch of the document
    // that holds it (the run is never started again for it); when the
    // result arrives the match moved to stays current.
    void findNext();
    void findPrevious();
    void revealCurrentMatch();
    void setScope(std::optional<FindScope> scope);
    void cancelAndClear();
    // Stops a running search (its job's Cancel): the matches go, the query
    // stays, and the next move or search runs it again; a command waiting
    // for the run (Replace All, Bookmark All) does not run.
    void cancelSearch();
    void clearMatches();
    void pushMatchesToRenderers();

    // ---- Replacing ----
    void replaceCurrent(const std::string& replacementTemplate);
    // `confirm` gets (match count, undo cap bytes, estimated undo bytes) and
    // answers whether to go on; `completion` gets (replacements made,
    // undoable) exactly once.
    using ReplaceAllConfirm =
        std::function<bool(int64_t count, int64_t capBytes, int64_t estimatedBytes)>;
    using ReplaceAllCompletion = std::function<void(int64_t count, bool undoable)>;
    void replaceAll(const std::string& replacementTemplate, ReplaceAllConfirm confirm,
                    ReplaceAllCompletion completion);
    // The replacement bytes of one match; none when it cannot be expanded.
    std::optional<std::string> expandReplacement(const std::string& replacementTemplate,
                                                 const search::SearchMatch& match) const;
    // Installs a list as a search result would (tests of the texts and the
    // panel drawn from the state).
    void setMatchesForTesting(std::vector<search::SearchMatch> matches) {
        setMatches(std::move(matches));
    }
    // The undo estimate of Replace All from lengths alone.
    static int64_t estimatedUndoBytes(const std::vector<search::SearchMatch>& matches,
                                      size_t replacementBytes);

private:
    struct Run;
    struct Arrival;
    void runSearch();
    // A search of the current query and options has started and its result
    // is still to come (no debounce, newer request or cancel since).
    bool runInFlight() const;
    void step(bool forward);
    void move(bool forward);
    // A stretch the running search has finished.
    void partialArrived(search::SearchPartial partial);
    // Makes, from what the running search has found so far, the selection
    // the run owes (the match at the caret) and then the moves waiting for
    // it, in order, as far as they are known.
    void advanceWhileRunning();
    // The match at the caret (after it, or the first one) when it is known.
    bool selectFoundAtCaret();
    // One move from the match selected while the search runs; false while
    // the stretches that decide it have not come in.
    bool moveFound(bool forward);
    void selectFound(const search::SearchMatch& match);
    // Selects the match in the active pane and scrolls it into view.
    void revealMatch(const search::SearchMatch& match);
    // Drops what the running search has found so far (and the match
    // selected from it).
    void releaseFound();
    void dropFound();
    // Takes the result's matches over: a list of millions is moved, not
    // copied, and made ready off the main thread (PreparedMatches).
    void resultArrived(const Run& run, search::SearchResult result);
    // A result made ready; shown only when no newer request, local edit or
    // scope change overtook it while it was prepared.
    void preparedArrived(const Arrival& arrival, PreparedMatches prepared);
    void applyResult(const Arrival& arrival, PreparedMatches prepared);
    // The search of the run again, after an edit or a scope change made its
    // result obsolete.
    void rerun(const Run& run);
    void clearResultFields();
    // Installs a new list and registers its ranges with the document, which
    // moves them with its edits (an edit inside a match drops it).
    void setMatches(std::vector<search::SearchMatch> matches);
    void installMatches(PreparedMatches prepared);
    // Hands the lists in use to a worker to free (large ones) and leaves
    // them empty.
    void releaseLists();
    // The list again from the registered ranges after an edit moved or
    // dropped some; the current match stays current while it is kept.
    void matchesMoved();
    std::shared_ptr<FindPane> activePane() const;
    void notify();
    std::string preparedTemplate(const std::string& replacementTemplate) const;

    std::weak_ptr<document::TavrinDocument> document_;
    MatchList matches_;
    // The list the ranges were registered from (ids index it), and the id of
    // every match in matches_.
    MatchList registered_;
    std::vector<size_t> matchIds_;
    std::unique_ptr<document::AnchorSet> matchAnchors_;
    platform::ObserverToken matchAnchorsObserver_;
    TrackedFindScope scope_;
    platform::Timer debounce_;
    bool debounceRecorded_ = false;
    bool debouncePending_ = false;
    uint64_t runGeneration_ = 0;
    // Whether the running search selects the match at the caret when done.
    bool runNavigates_ = true;
    // Whether it looks for that match from the start of the selection.
    bool runFromSelectionStart_ = false;
    // The document's local edit generation the running search started at.
    uint64_t runLocalEditGeneration_ = 0;
    // The next run comes from the query as typed: its first match is looked
    // for from the start of the selection (the match already selected for
    // the query's beginning stays current), not from after it.
    bool nextRunFromSelectionStart_ = false;
    // Moves asked for while the running search went on (true: next), made
    // in order as soon as what it found decides them, else once its result
    // is applied.
    std::vector<bool> waitingMoves_;
    // What the running search has reported, and the length of the text it
    // searches.
    FoundSoFar found_;
    uint64_t searchedLength_ = 0;
    // The match selected from found_ while the search ran: it becomes the
    // current match when the result arrives.
    std::optional<search::SearchMatch> selectedWhileRunning_;
    std::function<void()> completionOnce_;
    // Declared last, so destroyed first: the running jobs end before the
    // state they report to goes.
    platform::JobRunner jobs_;
};

}  // namespace tavrin::findui
