#pragma once
// Batch replace over a large document in one streamed pass: the text is cut
// into blocks of whole lines, workers run every pair over their blocks (in
// order, or all against the block as it stood, as the mode says), and the
// replaced blocks are appended in order to the document's append buffer,
// whose large chunks live in a scratch file. The document then takes the
// appended bytes as its whole text in one undo step that keeps only the two
// piece lists. Memory is bounded by the blocks in flight, not by the file or
// the number of matches.
//
// A block holds whole lines, and a pair whose matches never hold a line
// break finds the same matches in a block as in the whole text, so the
// result equals the pair-by-pair run over the document. Pairs that may
// match a line break take the pair-by-pair road (see streamable).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"
#include "tools/BatchReplace.h"

namespace tavrin::search::BatchReplaceEngine {

// Documents at least this long are replaced in a streamed pass when the
// pairs allow it.
inline constexpr uint64_t kStreamMinimumBytes = 64ull * 1024 * 1024;

struct StreamSettings {
    // Nominal size of a block; a block ends at the first line end at or
    // after it (a longer line makes a longer block).
    uint64_t blockBytes = 4ull * 1024 * 1024;
    // Blocks worked on at once; 0 for one per processor.
    size_t blocksInFlight = 0;
};

// Whether no runnable pair can match a line break: no CR or LF in a
// literal find (after its escapes), no line break named by a pattern.
bool streamable(const std::vector<ReplacePair>& pairs);

// The pass itself, on the calling thread (with helpers of the global
// queue): reads `text` (`terminator` ends its lines) and hands the replaced
// bytes to `write` in order (from a helper thread, one step at a time).
// When pairs turn out to be over the match cap or a search times out, the
// pass starts again without them: `restart` is called first and everything
// written so far is void. Every pair over the cap is found in one pass, so
// a one-pass run starts again at most once (time-outs aside), an in-order
// run once more for each pair whose count changes when an earlier pair is
// left out. Returns the per-pair
// outcomes (as the pair-by-pair run reports them, every applied site being
// applied), or nothing when `cancellation` was set.
struct StreamSink {
    // The replaced blocks of one step, in order (valid during the call).
    std::function<void(std::span<const std::string_view>)> write;
    std::function<void()> restart;
};
std::optional<std::vector<ReplacePairOutcome>> replaceStream(
    const std::vector<ReplacePair>& pairs, Mode mode, const storage::SnapshotReader& text,
    uint8_t terminator, const platform::CancellationToken* cancellation, const StreamSink& sink,
    const std::function<void(double)>& progress = {}, const StreamSettings& settings = {});

// The streamed run of a document, started on the main thread and completed
// there: one undo step named "Bulk Replace (<n> pairs)" (one pass) or
// "Batch Replace (<n> pairs)" (in order). Cancelling leaves the document
// unchanged; so does an edit made meanwhile (the run is refused). Progress
// goes through `progress` as the pair the pass has come to in proportion.
void runStreamed(std::vector<ReplacePair> pairs, Mode mode,
                 std::shared_ptr<document::TavrinDocument> document, storage::Selection selection,
                 std::shared_ptr<platform::CancellationToken> cancellation,
                 ProgressCallback progress, Completion completion, StreamSettings settings = {});

}  // namespace tavrin::search::BatchReplaceEngine
