#pragma once
// Whole-document literal and regular-expression search over snapshots:
// parallel over chunks of lines, sequential in windows for a literal that
// holds a line break; one shared match cap, a time allowance and
// cooperative cancellation. Stateless: every call is one run.

#include <cstdint>
#include <functional>
#include <memory>

#include "search/SearchCancellation.h"
#include "search/SearchOptions.h"
#include "search/SearchQuery.h"
#include "search/SearchSources.h"

namespace tavrin::storage {
struct PieceTableSnapshot;
struct LineIndexSnapshot;
}  // namespace tavrin::storage

namespace tavrin::search::SearchEngine {

// The cap every caller passes.
inline constexpr int64_t kMatchCap = 2'000'000;
// Time allowance: kAllowanceSeconds per started kAllowanceBytes, at least one.
inline constexpr double kAllowanceBytes = 104'857'600.0;
inline constexpr double kAllowanceSeconds = 10.0;
// Chunk plan: about this many chunks per active processor, never fewer
// lines per chunk than kMinimumChunkLines.
inline constexpr int64_t kChunksPerProcessor = 4;
inline constexpr int64_t kMinimumChunkLines = 1000;

using ProgressCallback = std::function<void(const SearchProgress&)>;
using CompletionCallback = std::function<void(const SearchResult&)>;

// Seconds a run over `documentLength` bytes may take.
double timeAllowance(uint64_t documentLength);

struct ChunkPlan {
    int64_t chunkLength = 0;  // lines per chunk
    int64_t chunkCount = 0;
    bool operator==(const ChunkPlan&) const = default;
};
ChunkPlan chunkPlan(int64_t lineCount, unsigned activeProcessors);

// Runs one search on the calling thread (with helpers of the global queue)
// and returns its result. `progress`, when given, is called on worker
// threads, never after this returns.
SearchResult run(int64_t maxMatches, const SearchOptions& options, const SearchBytesSource& bytes,
                 const SearchLineSource& lines, SearchCancellation& cancellation,
                 const ProgressCallback& progress = {});

// The entry of find, count, replace all and batch replace. Runs on the
// calling (background) thread until the scan ends; progress and the single
// completion are posted to the main loop, every progress before the
// completion. The sources must outlive the call.
void search(int64_t maxMatches, const SearchOptions& options, const SearchBytesSource& bytes,
            const SearchLineSource& lines, std::shared_ptr<SearchCancellation> cancellation,
            ProgressCallback progress, CompletionCallback completion);

// The same over a document's snapshots, taken on the main thread.
void search(int64_t maxMatches, const SearchOptions& options,
            const storage::PieceTableSnapshot& pieceSnapshot,
            const storage::LineIndexSnapshot& lineSnapshot,
            std::shared_ptr<SearchCancellation> cancellation, ProgressCallback progress,
            CompletionCallback completion);

}  // namespace tavrin::search::SearchEngine
