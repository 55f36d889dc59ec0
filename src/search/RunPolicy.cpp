/*
 * Sizes a run: its seconds grow with the document's bytes, and its lines are split by rounding up.
 */
#include "search/RunPolicy.h"

#include <algorithm>

namespace tavrin::search::RunPolicy {

double timeAllowance(uint64_t documentLength) {
    return std::max(static_cast<double>(documentLength) / kAllowanceBytes, 1.0) * kAllowanceSeconds;
}

ChunkPlan chunkPlan(int64_t lineCount, unsigned activeProcessors, int64_t minimumLines,
                    int64_t granularity) {
    if (lineCount < 1) return {};
    const int64_t divisor = kChunksPerProcessor * std::max<int64_t>(activeProcessors, 1);
    const int64_t unit = std::max<int64_t>(granularity, 1);
    // With 1000 lines, 2 processors, granularity 64 and a minimum of 1, this gives 125, then 128,
    // hence 8 chunks.
    int64_t length = std::max((lineCount + divisor - 1) / divisor, minimumLines);
    length = (length + unit - 1) / unit * unit;
    return ChunkPlan{length, (lineCount + length - 1) / length};
}

}  // namespace tavrin::search::RunPolicy
