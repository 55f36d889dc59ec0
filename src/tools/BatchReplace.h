#pragma once
// Batch replace: an ordered list of find/replace pairs applied to one
// document, either in one pass (every pair searches the same starting text,
// overlapping sites go to the one that starts first, one undo step) or in
// order (each pair searches the text the previous pair left, one undo step
// per pair). Documents of kStreamMinimumBytes and more take the streamed
// pass of BatchReplaceStream.h instead when the pairs allow it (one undo
// step in both modes). Runs on the main thread as a chain of main-loop steps: each
// search runs in the background, the index wait is a main-loop timer, and
// the completion arrives on the main thread. Never throws, shows nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/SearchHandle.h"
#include "search/SearchOptions.h"
#include "storage/PieceTable.h"
#include "storage/Selection.h"
#include "storage/SnapshotReader.h"
#include "tools/ReplacePair.h"

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::search::BatchReplaceEngine {

enum class Mode { simultaneous, sequential };
// "simultaneous" / "sequential"; any other raw value reads as simultaneous.
std::string_view rawValue(Mode mode);
Mode modeFromRaw(std::string_view raw);

struct ReplacePairOutcome {
    int64_t pairIndex = 0;
    int64_t matches = 0;
    int64_t applied = 0;
    int64_t dropped = 0;  // found, but no replacement came of it
    std::optional<std::string> error;
    bool skipped = false;  // disabled, empty find, or after the run stopped
    bool operator==(const ReplacePairOutcome&) const = default;
};

// One site proposed by one pair in one-pass mode.
struct Candidate {
    storage::ByteRange range;
    std::vector<uint8_t> bytes;
    int64_t pairIndex = 0;
};

struct RunResult {
    std::vector<ReplacePairOutcome> outcomes;
    int64_t totalApplied = 0;
    bool undoable = true;
    std::optional<std::string> message;  // the run stopped early or its edit failed
    // The run's edits are one undo step whatever its mode (the streamed
    // pass takes the whole text at once).
    bool oneUndoStep = false;
};

inline constexpr const char* kRefusedMessage = "Replace refused — document busy (save in flight?)";
inline constexpr const char* kIndexBuildingMessage = "Index still building — try again shortly";
inline constexpr const char* kOverCapError =
    "Over the match cap — pair skipped (narrow the pattern)";
inline constexpr const char* kTimedOutError = "Search timed out — pair skipped";
inline constexpr const char* kInvalidRegexPrefix = "Invalid regex: ";
inline constexpr const char* kStaleError = "Index kept changing during the search — pair skipped";

// Why a pair that was run replaced nothing, as a run's summary names it
// ("over the match cap", "search timed out", "invalid regex", "index kept
// changing"); none for a pair that ran, was off, or stopped with its run
// (cancelled, refused, index not settled: the run's message says so).
std::optional<std::string_view> skipReason(const ReplacePairOutcome& outcome);
// Searches of one pair whose index moved on meanwhile are made again on
// fresh snapshots this many times before the pair reports kStaleError.
inline constexpr int kMaxStaleRetries = 3;
inline constexpr double kIndexPollSeconds = 0.1;
inline constexpr double kIndexWaitLimitSeconds = 300.0;

using ProgressCallback = std::function<void(int64_t pairIndex, int64_t pairCount)>;
using Completion = std::function<void(RunResult)>;
using SearchCompletion = std::function<void(const SearchResult&)>;
// How a pair's search is run: the engine's search on the global queue
// unless a caller (a test) scripts it. The completion comes on the main loop.
using SearchFunction = std::function<void(
    const SearchOptions&, std::shared_ptr<const storage::DocumentSnapshot>, SearchCompletion)>;

// The search options of a pair (escapes always on).
SearchOptions searchOptions(const ReplacePair& pair);

// Runs one pair's search over the snapshot with a token of its own (a run's
// cancellation never stops a search under way) and the 2,000,000 match cap.
void findMatches(const ReplacePair& pair, std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                 SearchCompletion completion);

// The edit sites of a pair's matches over the searched snapshot, ascending;
// `failures` counts matches whose replacement could not be expanded.
std::vector<storage::PieceTable::BulkEditSite> sitesFor(const ReplacePair& pair,
                                                        const SearchResult& result,
                                                        const storage::DocumentSnapshot& snapshot,
                                                        int64_t& failures);

// The overlap sweep of one-pass mode: candidates sorted by start (then by
// pair); a candidate starting before the end of the last placed site is not
// placed and counts as an overlap of its pair. Touching sites are both kept.
struct SweepResult {
    std::vector<storage::PieceTable::BulkEditSite> sites;
    std::vector<int64_t> placedPairs;    // pair index of each site
    std::vector<int64_t> overlapCounts;  // by pair index
};
SweepResult sweep(std::vector<Candidate> candidates, size_t pairCount);

void runSequential(std::vector<ReplacePair> pairs,
                   std::shared_ptr<document::TavrinDocument> document, storage::Selection selection,
                   std::shared_ptr<platform::CancellationToken> cancellation,
                   ProgressCallback progress, Completion completion, SearchFunction search = {});

void runSimultaneous(std::vector<ReplacePair> pairs,
                     std::shared_ptr<document::TavrinDocument> document,
                     storage::Selection selection, Completion completion,
                     SearchFunction search = {});

}  // namespace tavrin::search::BatchReplaceEngine
