/*
 * Turns line numbers and visibility bits into byte ranges through a line index snapshot, and
 * copies the chosen ranges to a file descriptor. The range builders share runEnd for where a run
 * stops; the bitset functions find run edges by asking nextLineWithBit for the wanted bit and its
 * opposite in turn. writeKeptLines cuts the runs from forEachKeptRange into blocks, gathers the
 * blocks in parallel and writes them in document order. The remaining functions are small rules
 * for line breaks, previews, moved text and the log time at a caret.
 */
#include "window/LineRanges.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "document/TavrinDocument.h"
#include "lognav/BookmarkStore.h"
#include "lognav/LogTimeNavigator.h"
#include "platform/Queues.h"
#include "storage/WritePieces.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::window {

uint64_t runEnd(int64_t last, const storage::LineIndexSnapshot& lines, uint64_t documentLength) {
    if (auto next = lines.lineStart(last + 1)) return *next;
    if (last == lines.lineCount() - 1 && lines.isComplete) return lines.bufferLength();
    return documentLength;
}

std::vector<storage::ByteRange> byteRuns(const std::vector<int64_t>& sortedLines,
                                         const storage::LineIndexSnapshot& lines,
                                         uint64_t documentLength) {
    std::vector<storage::ByteRange> out;
    for (size_t i = 0; i < sortedLines.size();) {
        size_t j = i;
        while (j + 1 < sortedLines.size() && sortedLines[j + 1] == sortedLines[j] + 1) ++j;
        if (const auto start = lines.lineStart(sortedLines[i])) {
            const uint64_t end = runEnd(sortedLines[j], lines, documentLength);
            if (*start < end) out.push_back({*start, end});
        }
        i = j + 1;
    }
    return out;
}

LineRuns complementRuns(const std::vector<int64_t>& sortedLines,
                        const storage::LineIndexSnapshot& lines, uint64_t documentLength) {
    LineRuns out;
    auto add = [&](int64_t first, int64_t last) {
        const auto start = lines.lineStart(first);
        // A gap left out here or by the empty check below adds nothing to lineCount either, so the
        // count matches the ranges returned.
        if (!start) return;
        const uint64_t end = runEnd(last, lines, documentLength);
        if (*start >= end) return;
        out.ranges.push_back({*start, end});
        out.lineCount += last - first + 1;
    };
    // Starting at -1 makes the lines ahead of the first listed one an ordinary gap. With {2, 5}
    // out of 8 lines the gaps are 0 to 1, 3 to 4 and 6 to 7, six lines in all.
    int64_t previous = -1;
    for (int64_t line : sortedLines) {
        if (previous + 1 < line) add(previous + 1, line - 1);
        previous = line;
    }
    // The gap after the last listed line; with an empty list this is the whole document as one
    // run.
    if (previous + 1 <= lines.lineCount() - 1) add(previous + 1, lines.lineCount() - 1);
    return out;
}

int64_t nextLineWithBit(const storage::VisibilityBits& bits, int64_t from, bool bit,
                        int64_t limit) {
    const int64_t inBits = std::min(limit, bits.lineCount());
    const int64_t line = std::max<int64_t>(from, 0);
    if (line < inBits) {
        if (const auto found = bits.nextLineWithBit(line, bit)) return std::min(inBits, *found);
    }
    // Past the bits every line reads as 0.
    return bit ? limit : std::min(limit, std::max<int64_t>(from, bits.lineCount()));
}

DeletedRuns deletedLineRuns(const storage::VisibilityBits& bits, bool keptBit, int64_t lineCount,
                            size_t keepRuns) {
    DeletedRuns out;
    // With keptBit true and the bits 1 0 0 1 0, the runs are (1, 2) and (4, 4): three lines in two
    // runs.
    for (int64_t line = nextLineWithBit(bits, 0, !keptBit, lineCount); line < lineCount;) {
        const int64_t end = nextLineWithBit(bits, line, keptBit, lineCount);
        out.lineCount += end - line;
        // The count goes up for every run but only the first keepRuns are stored, so runCount can
        // be larger than runs.size().
        if (out.runCount++ < keepRuns) out.runs.push_back({line, end - 1});
        line = nextLineWithBit(bits, end, !keptBit, lineCount);
    }
    return out;
}

void forEachKeptRange(const storage::VisibilityBits& bits, bool keptBit, int64_t lineCount,
                      const storage::LineIndexSnapshot& lines, uint64_t documentLength,
                      const std::function<bool(storage::ByteRange)>& range) {
    for (int64_t line = nextLineWithBit(bits, 0, keptBit, lineCount); line < lineCount;) {
        // end is the first line after the run, so runEnd below gets end - 1.
        const int64_t end = nextLineWithBit(bits, line, !keptBit, lineCount);
        if (const auto start = lines.lineStart(line)) {
            const uint64_t stop = runEnd(end - 1, lines, documentLength);
            if (*start < stop && !range({*start, stop})) return;
        }
        line = nextLineWithBit(bits, end, keptBit, lineCount);
    }
}

namespace {
// Runs further apart than this on average are read one by one.
constexpr uint64_t kSparseRunGap = 32'768;
// Runs at least this long on average are written straight from the block
// read (one write of many pieces); shorter ones are first packed together.
constexpr uint64_t kPieceBytes = 512;

// A byte buffer that grows without zero-filling (every byte is written by a
// read or a copy before it is used).
class ByteBuffer {
public:
    // Growing discards the old bytes and invalidates earlier pointers, so the full size must be
    // reserved before anything is written. A smaller request reuses the same memory.
    uint8_t* reserve(size_t size) {
        if (size > capacity_) {
            data_.reset(new uint8_t[size]);
            capacity_ = size;
        }
        return data_.get();
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
};

// One block's share of a batch: its runs, the bytes read for them and the
// pieces to write.
struct KeptBlock {
    // In ascending order: gatherKept takes the stretch to read from the first and last run.
    std::vector<storage::ByteRange> runs;
    ByteBuffer read;
    ByteBuffer packed;
    // These point into `read` or `packed`, so they hold only until that buffer is reserved again.
    std::vector<iovec> pieces;
    uint64_t bytes = 0;
};

// Reads the block's runs and lays out its pieces; false when the snapshot
// could not be read.
bool gatherKept(const storage::DocumentSnapshot& snapshot, KeptBlock& block) {
    // Cleared before the empty check: blocks are reused from batch to batch, and one without runs
    // would otherwise write its previous pieces again.
    block.pieces.clear();
    block.bytes = 0;
    const auto& runs = block.runs;
    if (runs.empty()) return true;
    uint64_t kept = 0;
    for (const auto& run : runs) kept += run.upper - run.lower;
    block.bytes = kept;
    const uint64_t from = runs.front().lower;
    // The stretch from the first kept byte to the last. For a stretch of 262,144 bytes, 32,768
    // kept bytes or 8 runs are enough for one read; 3 runs of 1,000 bytes reach only 24,000 and
    // 98,304 in the two tests and are read singly.
    const uint64_t span = runs.back().upper - from;
    // Dense, or runs close enough to touch most pages of the stretch: one
    // read of the stretch (a read per run would fault in the mapping page by
    // page, and keep it).
    if (kept * 8 >= span || runs.size() * kSparseRunGap >= span) {
        uint8_t* stretch = block.read.reserve(static_cast<size_t>(span));
        if (snapshot.read(from, std::span(stretch, static_cast<size_t>(span))) != span)
            return false;
        // An average, not a check of each run: 10 runs qualify from 5,120 kept bytes in total.
        if (kept >= runs.size() * kPieceBytes) {
            // Long runs go out from the stretch as they are.
            block.pieces.reserve(runs.size());
            for (const auto& run : runs)
                block.pieces.push_back(
                    {stretch + (run.lower - from), static_cast<size_t>(run.upper - run.lower)});
            return true;
        }
        uint8_t* out = block.packed.reserve(static_cast<size_t>(kept));
        size_t at = 0;
        for (const auto& run : runs) {
            const auto size = static_cast<size_t>(run.upper - run.lower);
            std::memcpy(out + at, stretch + (run.lower - from), size);
            at += size;
        }
        block.pieces.push_back({out, at});
        return true;
    }
    // Sparse runs are read straight into their packed place, so the bytes between them are never
    // read.
    uint8_t* out = block.packed.reserve(static_cast<size_t>(kept));
    size_t at = 0;
    for (const auto& run : runs) {
        const auto size = static_cast<size_t>(run.upper - run.lower);
        if (snapshot.read(run.lower, std::span(out + at, size)) != size) return false;
        at += size;
    }
    block.pieces.push_back({out, at});
    return true;
}
}  // namespace

std::expected<uint64_t, int> writeKeptLines(const storage::VisibilityBits& bits, bool keptBit,
                                            int64_t lineCount,
                                            const storage::DocumentSnapshot& snapshot, int fd,
                                            uint64_t blockBytes,
                                            const platform::CancellationToken* cancel) {
    const size_t workers = std::max<size_t>(platform::activeProcessorCount(), 1);
    // A block size of 0 would divide by zero when the batch is aligned below.
    blockBytes = std::max<uint64_t>(blockBytes, 1);
    std::vector<KeptBlock> blocks(workers);
    uint64_t batchStart = 0;
    // 0 means that no batch has been started yet.
    uint64_t batchEnd = 0;
    uint64_t total = 0;
    int failure = 0;

    // Each block is gathered on its own thread and written as soon as the
    // blocks before it are: the reads of the later blocks go on while the
    // earlier ones are written.
    const auto flush = [&] {
        std::mutex turnLock;
        std::condition_variable turnChanged;
        size_t turn = 0;
        platform::concurrentPerform(workers, [&](size_t i) {
            KeptBlock& block = blocks[i];
            // Gathered before the lock is taken, so the blocks are read in parallel.
            const bool gathered = gatherKept(snapshot, block);
            std::unique_lock lock(turnLock);
            turnChanged.wait(lock, [&] { return turn == i; });
            if (failure == 0 && !gathered) failure = EIO;
            if (failure == 0) {
                // The write runs alone: the next block waits for its turn.
                lock.unlock();
                // `turn` still equals i while the lock is open, so no other block can write;
                // `failure` and `total` are touched only under the lock.
                const int error = storage::writePieces(fd, block.pieces);
                lock.lock();
                if (error != 0)
                    failure = error;
                else
                    total += block.bytes;
            }
            // The turn moves on after a failure and for empty blocks too, or the later blocks
            // would wait forever.
            ++turn;
            // Each waiter waits for a different turn, so waking just one could wake the wrong one.
            turnChanged.notify_all();
        });
        // Only the runs are emptied; the buffers keep their memory for the next batch.
        for (auto& block : blocks) block.runs.clear();
        return failure == 0;
    };

    forEachKeptRange(bits, keptBit, lineCount, snapshot.lines(), snapshot.totalLength(),
                     [&](storage::ByteRange run) {
                         while (run.lower < run.upper) {
                             // Runs arrive in ascending order, so one that starts at or past
                             // batchEnd means the current batch is complete.
                             if (run.lower >= batchEnd) {
                                 if (batchEnd > 0 && !flush()) return false;
                                 // Bytes of earlier batches are already in the file when a cancel
                                 // is seen here.
                                 if (cancel && cancel->isCancelled()) {
                                     failure = ECANCELED;
                                     return false;
                                 }
                                 // The batch starts at the block holding the run, skipping any gap
                                 // before it. With blocks of 100 bytes and 4 workers, the run 250
                                 // to 430 opens the batch 200 to 600 and is split into 250 to 300,
                                 // 300 to 400 and 400 to 430.
                                 batchStart = run.lower / blockBytes * blockBytes;
                                 batchEnd = batchStart + workers * blockBytes;
                             }
                             // The part of the run inside its block.
                             const uint64_t slot = (run.lower - batchStart) / blockBytes;
                             const uint64_t end =
                                 std::min(run.upper, batchStart + (slot + 1) * blockBytes);
                             blocks[static_cast<size_t>(slot)].runs.push_back({run.lower, end});
                             run.lower = end;
                         }
                         return true;
                     });
    // The last batch has no later run to flush it. When no line was kept there is no batch, and
    // the result is 0.
    if (failure == 0 && batchEnd > 0) flush();
    if (failure != 0) return std::unexpected(failure);
    return total;
}

uint64_t lineContentEnd(const storage::PieceTableSnapshot& pieces, uint64_t start, uint64_t end) {
    if (end <= start) return end;
    const auto last = pieces.byte(end - 1);
    if (!last) return end;
    if (*last == '\r') return end - 1;
    if (*last != '\n') return end;
    // Looks at the byte before the LF only if it belongs to this line. "a", CR, LF from 0 to 3
    // ends at 1; a line of a lone LF ends at its start.
    if (end - 1 > start) {
        if (const auto before = pieces.byte(end - 2); before && *before == '\r') return end - 2;
    }
    return end - 1;
}

std::string previewText(const std::string& bytes, size_t limit) {
    std::string text = text::decodeLineBytes(bytes).text;
    if (text.size() > limit) {
        // With a limit of 2, "aé" (61 C3 A9) would be cut before A9, a continuation byte, so the
        // cut moves back to 1 and leaves "a".
        size_t cut = limit;
        // Back up to the start of the character the limit falls in.
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return lognav::trimWhitespaceAndNewlines(text);
}

bool isMovedContent(const document::ChangeRegion& region,
                    const storage::PieceTableSnapshot& pieces) {
    if (region.kind != document::ChangeRegion::Kind::edited) return false;
    // A region that replaces original bytes is an edit in place, not a move.
    if (region.originalRange.lower != region.originalRange.upper) return false;
    if (region.docRange.lower == region.docRange.upper) return true;
    if (!pieces.list || region.docRange.lower >= pieces.totalLength) return false;
    // Only the piece holding the region's first byte decides.
    const auto at = pieces.list->locate(region.docRange.lower);
    const auto& piece = pieces.list->entries()[at.chunk].chunk->pieces[at.local];
    return piece.source == storage::PieceSource::original;
}

std::optional<lognav::LogInstant> timestampNearCaret(const document::TavrinDocument& document,
                                                     uint64_t caret,
                                                     const lognav::LogTimestampSettings& settings) {
    const auto snapshot = document.snapshot();
    const lognav::LogSnapshotLineSource source{snapshot.lines(), snapshot.pieces()};
    const uint64_t length = source.pieceSnapshot.totalLength;
    // A caret at the end of the document stands after the last byte, so it is moved back onto that
    // byte to find a line.
    const auto line = source.snapshot.line(length == 0 ? caret : std::min(caret, length - 1));
    if (!line) return std::nullopt;
    const lognav::LogTimestampConverter converter(settings);
    auto probe = lognav::LogTimeNavigator::probeRecord(source, converter, *line);
    return probe ? probe->date : std::nullopt;
}

}  // namespace tavrin::window
