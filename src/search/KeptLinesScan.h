#pragma once
// Delete or keep the lines that match a filter, in one pass over a document:
// the document is read in units on every processor, each unit's lines are
// decided where they lie, and the kept bytes go from the unit's buffer
// straight to their place in the output (the kept bytes of the units before
// it, summed). No line index is needed and nothing is read twice (except,
// when writing waits for the deleted lines to form many runs, the kept lines
// of the units decided before they did). A pass that only counts can keep
// every run of deleted lines it found; the pass that writes after it then
// copies the bytes between them, deciding nothing again.
//
// A line is what the line index calls a line: it starts at the document's
// start or after a terminator byte and ends after the next terminator (or at
// the end of the document); a document ending with a terminator has no empty
// last line, an empty document has one empty line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CancellationToken.h"
#include "search/FilterEngine.h"
#include "storage/ByteRange.h"

namespace tavrin::search {

// What a pass that only decided and counted found, kept for a later pass
// over the same snapshot with the same filter: that pass writes the bytes
// between the runs of deleted lines without deciding a line again.
struct KeptLinesDecisions {
    FilterOptions options;
    uint8_t terminator = '\n';
    bool keepMatching = true;
    uint64_t snapshotVersion = 0;
    uint64_t length = 0;
    int64_t matchingLineCount = 0;
    int64_t deletedLineCount = 0;
    uint64_t keptBytes = 0;
    // Every run of deleted lines, in document order.
    std::vector<storage::ByteRange> deletedRuns;
};

struct KeptLinesLimits {
    // `writeAfterRuns` for a pass that only decides and counts: the output
    // is never written (the file descriptor is not used).
    static constexpr size_t kNeverWrite = SIZE_MAX;
    // `recordRuns` for the window's counting pass: 32 MiB of runs at most.
    static constexpr size_t kRecordedRuns = 2'097'152;
    // Bytes of the document one worker reads and decides at a time.
    size_t unitBytes = 262'144;
    // The output is written only once the deleted lines form more than this
    // many separate runs (0: always). Below it, the caller deletes the runs
    // in place and nothing is written.
    size_t writeAfterRuns = 0;
    // The first runs of deleted lines returned as byte ranges (at least
    // `writeAfterRuns` are kept whatever this says, unless it is
    // kNeverWrite).
    size_t keepRuns = 1'001;
    // Seconds after which the scan stops as cancelled (0: none): a regular
    // expression that runs away on every line must not hold the command.
    double timeLimitSeconds = 0;
    // A pass that never writes keeps every run of deleted lines in the
    // outcome's `decisions` while there are at most this many (0: none).
    size_t recordRuns = 0;
    // The decisions of such a pass. A pass that writes from the start uses
    // them when they were made for this document (its version and length),
    // filter, terminator and side: it then reads only the kept bytes' units
    // and decides nothing.
    std::shared_ptr<const KeptLinesDecisions> decided;
};

struct KeptLinesOutcome {
    std::optional<std::string> compileError;
    // The filter needs lines before each line to decide it (a severity gate,
    // a severity or time row): run the filter over the document instead.
    bool unsupported = false;
    bool cancelled = false;
    bool timedOut = false;
    // 0, or the error number of a failed write; EIO when the document could
    // not be read (the file shrank on disk under the snapshot).
    int error = 0;
    uint64_t snapshotVersion = 0;
    // The document's lines, and the deleted ones; lines are counted only
    // while the output may be left unwritten (a deletion in place names its
    // count): once it is written, lineCount is -1, and so is
    // deletedLineCount when keeping the matching lines.
    int64_t lineCount = 0;
    int64_t matchingLineCount = 0;
    int64_t deletedLineCount = 0;
    size_t deletedRunCount = 0;
    // The first runs of deleted lines (start of the run's first line, end of
    // its last line with its terminator), in document order.
    std::vector<storage::ByteRange> deletedRuns;
    // Whether the kept lines were written to the output, and how many bytes.
    bool written = false;
    uint64_t bytesWritten = 0;
    // The kept lines' bytes, written or not.
    uint64_t keptBytes = 0;
    // Every run of deleted lines, when `recordRuns` asked for them and there
    // were no more.
    std::shared_ptr<const KeptLinesDecisions> decisions;
    double elapsedSeconds = 0;

    bool succeeded() const { return !compileError && !unsupported && !cancelled && error == 0; }
};

namespace FilterEngine {

// Whether every line of `options` is decided by its own bytes, so that
// writeKeptLines can run it.
bool decidesLinesAlone(const FilterOptions& options);

// Decides every line of `document` with `options` (split at `terminator`,
// 0x0A or 0x0D) and writes the lines whose match equals `keepMatching` to
// `fd` in order, once the deleted lines (the others) form more than
// `limits.writeAfterRuns` runs. `fd` is a regular file not opened to
// append (EINVAL then): the output is written from its file offset on, each
// unit's part where it belongs (by several threads at once), and the offset
// is left after the output. Runs on the calling thread with helpers of the
// global queue; memory stays at a unit per processor (and the longest line
// met), the copied kept bytes of sparse units waiting for their turn
// (16 MiB at most) and one 8 MiB buffer for bytes read again, plus the runs
// kept for `recordRuns`. With `limits.decided` that apply, the lines are not
// decided again: the document is read in units four times as large, one per
// processor at a time, each written at its place as soon as it is read.
KeptLinesOutcome writeKeptLines(const FilterDocument& document, const FilterOptions& options,
                                uint8_t terminator, bool keepMatching, int fd,
                                const platform::CancellationToken& cancellation,
                                const KeptLinesLimits& limits = {});

}  // namespace FilterEngine
}  // namespace tavrin::search
