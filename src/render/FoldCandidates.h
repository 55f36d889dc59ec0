#pragma once
// The fold regions offered around a place in the text: indentation regions,
// then the language's syntax regions over the same lines (a syntax region
// replaces an indentation one with the same anchor), by anchor. What they
// read is taken together on the main thread; the detection around a line
// runs on the global queue and answers on the main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "render/SyntaxLanguage.h"
#include "storage/FoldRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// Every detector caller asks for regions of at least this many hidden lines.
inline constexpr int64_t kMinimumFoldSpan = 2;

// What a detection reads.
struct FoldInputs {
    storage::LineIndexSnapshot lines;
    storage::PieceTableSnapshot pieces;
    std::optional<SyntaxLanguage> language;
    int64_t tabWidth = 4;
    // The syntax states at each line start the renderer drew with (null:
    // code everywhere).
    std::shared_ptr<const std::vector<uint8_t>> states;
};

// The candidates of lines [first, end).
std::vector<storage::FoldRange> foldCandidates(int64_t first, int64_t end, const FoldInputs& in);

// The lines looked at around a line, and what was found there, for the
// piece-table version the inputs were taken at.
struct FoldCandidatesAround {
    int64_t first = 0;
    int64_t end = 0;  // first == end: no line to look at
    uint64_t version = 0;
    std::vector<storage::FoldRange> candidates;
};

// The candidates of [aroundLine − above, aroundLine + below), within the
// lines indexed, computed on the global queue; `done` runs on the main loop.
void detectFoldCandidatesAround(std::shared_ptr<const FoldInputs> inputs, int64_t aroundLine,
                                int64_t above, int64_t below,
                                std::function<void(FoldCandidatesAround)> done);

}  // namespace tavrin::render
