#pragma once
// The computation of a comparison: every line of both sides hashed off the
// main thread, the line diff of the two hash lists and its row layout; and
// the bookkeeping that installs only the newest computation's result.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compare/CompareInputs.h"
#include "compare/Diff.h"
#include "compare/LineHash.h"
#include "platform/CancellationToken.h"

namespace tavrin::platform {
class JobRunner;
}

namespace tavrin::compare {

// Lines are read this many bytes at a time, however long one line is.
inline constexpr size_t kHashChunkBytes = 1'048'576;

inline constexpr std::string_view kBudgetNotice =
    "differences exceed the comparison budget — middle shown as one block";
inline constexpr std::string_view kComparingLabel = "Comparing…";
inline constexpr std::string_view kCompareJobTitle = "Compare";
inline constexpr std::string_view kCompareCancelledLabel = "Comparison cancelled";

// The hash of every range, read through `copy` (which returns how many bytes
// it copied: fewer when the bytes end early, and then the rest of that line
// and every later line count as empty). Lines are hashed on several threads.
using CopyBytes = std::function<size_t(ByteRange, uint8_t*)>;
std::vector<uint64_t> hashLineRanges(const LineRanges& ranges, const CopyBytes& copy,
                                     HashOptions options);

struct SideHashes {
    std::vector<uint64_t> left;
    std::vector<uint64_t> right;
};

// The hashes of both sides, hashLineRanges() of each, found with less work
// when the sides are much alike: each side's bytes are read once, and a
// right line whose bytes equal those of the left line it lines up with takes
// that line's hash (equal bytes hash equally, whatever the options) instead
// of being hashed again.
SideHashes hashBothSides(const LineRanges& left, const CopyBytes& copyLeft, const LineRanges& right,
                         const CopyBytes& copyRight, HashOptions options);

struct ComputeResult {
    DiffResult result;
    DiffAlignment alignment;
};

// Hashes both sides of the inputs and diffs them. Background thread. A set
// `cancel` makes the rest of the reading stop at once (the result is then
// empty); `progress` gets the fraction of both sides' bytes read, on the
// calling thread only.
ComputeResult hashLines(const Inputs& inputs, HashOptions options,
                        const platform::CancellationToken* cancel = nullptr,
                        const std::function<void(double)>& progress = {});

// The comparison's two steps as jobs of `jobs`, listed as "Compare" with
// their progress and a Cancel: buildInputs, then hashLines. `done` gets the
// result on the main thread; `dropped` runs there instead when the job was
// cancelled.
void runBuildingInputs(platform::JobRunner& jobs, CompareRequest request,
                       std::function<void(std::optional<Inputs>)> done,
                       std::function<void()> dropped = {});
void runComputation(platform::JobRunner& jobs, Inputs inputs, HashOptions options,
                    std::function<void(ComputeResult)> done, std::function<void()> dropped = {});

// The window's computation state (main thread). Every change of what the
// window compares starts a computation with a new generation; a result is
// installed only for the newest one, and nothing older is cancelled.
class ComputeState {
public:
    int64_t generation() const { return generation_; }
    bool inFlight() const { return inFlight_; }
    // The block the window marks as current; -1 for none.
    int64_t currentBlock = -1;
    // A sentence shown once with the next installed result.
    std::optional<std::string> transientNotice;
    // Set by a refresh of the inputs: the next installed result brings new
    // line sources with it.
    bool pendingSourceWire = false;

    // A computation starts: returns its generation.
    int64_t begin();
    // The running computation was cancelled: the state is idle, nothing
    // installed.
    void abandon() { inFlight_ = false; }

    struct Installation {
        // Build new line sources from the current inputs first.
        bool wireSources = false;
        // The notices joined with " · ".
        std::string noticeLine;
        // The block to select after installing, or -1.
        int64_t selectBlock = -1;
    };
    // A result came back for `generation`: absent when a newer computation
    // runs (the result is dropped). Otherwise the state is idle again and
    // `currentBlock` is reset to -1 until the window selects the block.
    std::optional<Installation> install(int64_t generation, const ComputeResult& computed,
                                        const std::vector<std::string>& notices);

private:
    int64_t generation_ = 0;
    bool inFlight_ = false;
};

}  // namespace tavrin::compare
