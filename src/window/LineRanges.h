#pragma once
// Line numbers to byte ranges for the window's line commands: the end of a
// run of lines, runs of chosen lines and of the lines between them, runs of
// a line bitset, the small byte rules of a jump (a line without its line
// break) and of a bookmark row's preview, and the time of the log record at
// the caret. No Qt.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/ChangeRegion.h"
#include "lognav/LogTimestampSettings.h"
#include "platform/CancellationToken.h"
#include "storage/ByteRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineVisibilityBitset.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/SnapshotReader.h"

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::window {

// Bytes copied per read-and-write step of an extract or a stream.
inline constexpr uint64_t kExtractChunkBytes = 8'388'608;
// Bytes of the document gathered by one thread per step of writeKeptLines:
// small enough for the read to stay in the processor cache until it is
// copied or written.
inline constexpr uint64_t kKeptBlockBytes = 262'144;

// Where a run of lines ending with `last` ends: the next line's start; for
// the last line the indexed length when the index is complete, else the
// document length; past the line count, the document length.
uint64_t runEnd(int64_t last, const storage::LineIndexSnapshot& lines, uint64_t documentLength);

// One range per run of consecutive lines of `sortedLines` (runs whose first
// line has no start, or that would be empty, are left out).
std::vector<storage::ByteRange> byteRuns(const std::vector<int64_t>& sortedLines,
                                         const storage::LineIndexSnapshot& lines,
                                         uint64_t documentLength);

// The ranges of the lines that are not in `sortedLines`, and how many lines
// they hold.
struct LineRuns {
    std::vector<storage::ByteRange> ranges;
    int64_t lineCount = 0;
};
LineRuns complementRuns(const std::vector<int64_t>& sortedLines,
                        const storage::LineIndexSnapshot& lines, uint64_t documentLength);

// The first line at or after `from` (below `limit`) whose bit is `bit`;
// `limit` when there is none. Lines past the bits' line count read as 0.
int64_t nextLineWithBit(const storage::VisibilityBits& bits, int64_t from, bool bit, int64_t limit);

// The lines 0 ..< lineCount whose bit differs from `keptBit`: how many, how
// many runs they form, and the first `keepRuns` runs (first, last).
struct DeletedRuns {
    int64_t lineCount = 0;
    size_t runCount = 0;
    std::vector<std::pair<int64_t, int64_t>> runs;
};
DeletedRuns deletedLineRuns(const storage::VisibilityBits& bits, bool keptBit, int64_t lineCount,
                            size_t keepRuns);

// Calls `range` for each run of lines 0 ..< lineCount whose bit equals
// `keptBit` (a line past the bits counts as 0), as a byte range; stops when
// it returns false.
void forEachKeptRange(const storage::VisibilityBits& bits, bool keptBit, int64_t lineCount,
                      const storage::LineIndexSnapshot& lines, uint64_t documentLength,
                      const std::function<bool(storage::ByteRange)>& range);

// Writes the runs of lines 0 ..< lineCount whose bit equals `keptBit` to
// `fd`, in order. The document is taken in batches of one block of
// `blockBytes` per processor: each block's kept bytes are gathered on its own
// thread (one large read of the block where they fill a good part of it, a
// read per run where they are sparse) and written by that thread once the
// blocks before it are (long runs straight from the block read, short ones
// packed first), so the reads overlap the writes and memory stays at two
// buffers per processor whatever the result's size.
// Returns the bytes written, or the error number: EIO when the snapshot
// could not be read, ECANCELED when `cancel` was set (polled between
// batches).
std::expected<uint64_t, int> writeKeptLines(const storage::VisibilityBits& bits, bool keptBit,
                                            int64_t lineCount,
                                            const storage::DocumentSnapshot& snapshot, int fd,
                                            uint64_t blockBytes = kKeptBlockBytes,
                                            const platform::CancellationToken* cancel = nullptr);

// The end of a line's text without its line break (LF, CR LF or CR); an
// unreadable byte leaves the end where it is.
uint64_t lineContentEnd(const storage::PieceTableSnapshot& pieces, uint64_t start, uint64_t end);

// A row preview: the bytes decoded with repair, cut to at most `limit`
// bytes on a character boundary, white space and line breaks trimmed.
std::string previewText(const std::string& bytes, size_t limit);

// Whether a change region is source text moved before text it used to
// follow (its document bytes come from the file, not from typing).
bool isMovedContent(const document::ChangeRegion& region,
                    const storage::PieceTableSnapshot& pieces);

// The time of the log record that holds the line of `caret` in `document`;
// none when that record has no timestamp.
std::optional<lognav::LogInstant> timestampNearCaret(const document::TavrinDocument& document,
                                                     uint64_t caret,
                                                     const lognav::LogTimestampSettings& settings);

}  // namespace tavrin::window
