#pragma once
// Copy change: makes one side of the current difference equal to the other
// by replacing the block's lines in an open document with the other side's
// lines, as one edit. This is the planning half: it decides from the inputs,
// the row layout and the target document's state what to write where, or why
// nothing is written. Source bytes come from the inputs' snapshots, never
// from a live document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare/CompareInputs.h"
#include "compare/Diff.h"

namespace tavrin::compare {

// Blocks larger than this on either side are not copied.
inline constexpr uint64_t kCopyLimitBytes = 67'108'864;  // 64 MiB

namespace CopyMessage {
inline constexpr std::string_view kOutOfDate = "comparison out of date — recomputed";
inline constexpr std::string_view kRefused = "copy refused — a save is in flight, try again";
inline constexpr std::string_view kRemoved =
    "Removed the change — Ctrl+Z in the document window restores";
// "block over <kCopyLimitBytes> — use Find & Replace for a rewrite this size".
std::string tooLarge();
// "Copied <n> line[s] — Ctrl+Z in the document window restores".
std::string copied(int64_t lines);
}  // namespace CopyMessage

// The document a copy writes into, as it is now.
struct CopyTarget {
    // The stamp of the document's bytes now (a fresh snapshot's).
    ContentStamp now;
    // The stamp the inputs were taken at.
    ContentStamp recorded;
    bool readOnly = false;
    storage::LineEnding lineEnding = storage::LineEnding::lf;
};

struct CopySituation {
    const Inputs* inputs = nullptr;
    const DiffAlignment* alignment = nullptr;
    int64_t currentBlock = -1;
    bool computeInFlight = false;
    // Absent when the side is not an open document (closed, or read from disk).
    std::optional<CopyTarget> target;
};

struct CopyPlan {
    enum class Kind {
        nothing,    // silent: nothing to copy, nothing to say
        outOfDate,  // the inputs no longer match: say kOutOfDate, refresh the inputs
        tooLarge,   // say tooLarge() and recompute
        edit,       // replace `range` with `replacement`; on success say `message`
    };
    Kind kind = Kind::nothing;
    ByteRange range;
    std::vector<uint8_t> replacement;
    std::string message;
};

// Plans the copy of the current block into the left side (`toLeft`) or the
// right side. Sizes and the target's version are checked before any byte is
// read.
CopyPlan planCopyChange(const CopySituation& situation, bool toLeft);

}  // namespace tavrin::compare
