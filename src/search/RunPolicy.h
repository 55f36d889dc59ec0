#pragma once
// What search and filter runs share about their shape: the time allowance a
// run over a document may take, and how its lines are cut into chunks for
// the workers.

#include <cstdint>

namespace tavrin::search::RunPolicy {

// kAllowanceSeconds per kAllowanceBytes of the document, never less than
// kAllowanceSeconds.
inline constexpr double kAllowanceBytes = 104'857'600.0;  // 100 MiB …
inline constexpr double kAllowanceSeconds = 10.0;         // … per 10 s
// About this many chunks per active processor.
inline constexpr int64_t kChunksPerProcessor = 4;

// Seconds a run over `documentLength` bytes may take.
double timeAllowance(uint64_t documentLength);

struct ChunkPlan {
    int64_t chunkLength = 0;  // lines per chunk
    int64_t chunkCount = 0;
    bool operator==(const ChunkPlan&) const = default;
};
// About kChunksPerProcessor chunks per processor (at least one processor),
// never fewer than `minimumLines` lines per chunk, and a chunk length that
// is a multiple of `granularity` (a filter's chunks must not share a word of
// its line bitset). No chunks without lines.
ChunkPlan chunkPlan(int64_t lineCount, unsigned activeProcessors, int64_t minimumLines,
                    int64_t granularity = 1);

}  // namespace tavrin::search::RunPolicy
