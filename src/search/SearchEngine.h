#pragma once
// Whole-document literal and regular-expression search over snapshots:
// parallel over chunks of lines, sequential in windows for a literal that
// holds a line break; one shared match cap, a time allowance and
// cooperative cancellation. Stateless: every call is one run.

#include <cstdint>
#include <functional>
#include <memory>

#include "search/RunPolicy.h"
#include "search/SearchHandle.h"
#include "search/SearchOptions.h"
#include "storage/SnapshotReader.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search::SearchEngine {

// The cap every caller passes.
inline constexpr int64_t kMatchCap = 2'000'000;
// Never fewer lines per chunk than this (RunPolicy::chunkPlan).
inline constexpr int64_t kMinimumChunkLines = 1000;

using ProgressCallback = std::function<void(const SearchProgress&)>;
using PartialCallback = std::function<void(SearchPartial)>;
// Takes the result by value: it is handed over by move, never copied (a list
// of millions of matches).
using CompletionCallback = std::function<void(SearchResult)>;

// Runs one search on the calling thread (with helpers of the global queue)
// and returns its result: the synchronous core, for command-line tools and
// tests. `progress` and `partial`, when given, are called on worker
// threads, never after this returns; `partial` gets each stretch of lines a
// worker finished (a block of at most 65,536 lines, or a window of the
// line-break run) with its matches.
SearchResult run(int64_t maxMatches, const SearchOptions& options,
                 const storage::SnapshotReader& reader, platform::CancellationToken& cancellation,
                 const ProgressCallback& progress = {}, const PartialCallback& partial = {});

// The entry of find, count, replace all and batch replace, called on the
// main thread: starts the run on the global queue and returns at once.
// Progress, found matches and the single completion are posted to the main
// loop, every progress and partial before the completion (without a main
// loop they are called on the worker). The run keeps the reader alive. To drop the results once
// their owner is gone, wrap the callbacks with an OwnerToken's guard().
void search(int64_t maxMatches, const SearchOptions& options,
            std::shared_ptr<const storage::SnapshotReader> reader,
            std::shared_ptr<platform::CancellationToken> cancellation, ProgressCallback progress,
            CompletionCallback completion, PartialCallback partial = {});

}  // namespace tavrin::search::SearchEngine
