#include "window/LineRanges.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "lognav/BookmarkStore.h"
#include "persistence/DurableFile.h"
#include "platform/Queues.h"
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
        if (!start) return;
        const uint64_t end = runEnd(last, lines, documentLength);
        if (*start >= end) return;
        out.ranges.push_back({*start, end});
        out.lineCount += last - first + 1;
    };
    int64_t previous = -1;
    for (int64_t line : sortedLines) {
        if (previous + 1 < line) add(previous + 1, line - 1);
        previous = line;
    }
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
    for (int64_t line = nextLineWithBit(bits, 0, !keptBit, lineCount); line < lineCount;) {
        const int64_t end = nextLineWithBit(bits, line, keptBit, lineCount);
        out.lineCount += end - line;
        if (out.runCount++ < keepRuns) out.runs.push_back({line, end - 1});
        line = nextLineWithBit(bits, end, !keptBit, lineCount);
    }
    return out;
}

void forEachKeptRange(const storage::VisibilityBits& bits, bool keptBit, int64_t lineCount,
                      const storage::LineIndexSnapshot& lines, uint64_t documentLength,
                      const std::function<bool(storage::ByteRange)>& range) {
    for (int64_t line = nextLineWithBit(bits, 0, keptBit, lineCount); line < lineCount;) {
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
}  // namespace

std::expected<uint64_t, int> writeKeptLines(const storage::VisibilityBits& bits, bool keptBit,
                                            int64_t lineCount,
                                            const storage::DocumentSnapshot& snapshot, int fd,
                                            uint64_t blockBytes) {
    const size_t workers = std::max<size_t>(platform::activeProcessorCount(), 1);
    blockBytes = std::max<uint64_t>(blockBytes, 1);
    std::vector<std::vector<storage::ByteRange>> runs(workers);
    std::vector<std::vector<uint8_t>> gathered(workers);
    std::vector<std::vector<uint8_t>> scratch(workers);
    uint64_t batchStart = 0;
    uint64_t batchEnd = 0;
    uint64_t total = 0;
    int failure = 0;

    // Gathers each block's runs on its own thread, then writes the blocks in
    // order.
    const auto flush = [&] {
        std::atomic<bool> unreadable{false};
        platform::concurrentPerform(workers, [&](size_t i) {
            const auto& mine = runs[i];
            auto& out = gathered[i];
            out.clear();
            if (mine.empty()) return;
            uint64_t kept = 0;
            for (const auto& run : mine) kept += run.upper - run.lower;
            out.resize(static_cast<size_t>(kept));
            const uint64_t from = mine.front().lower;
            const uint64_t span = mine.back().upper - from;
            size_t at = 0;
            // Dense, or runs close enough to touch most pages of the stretch:
            // one read of the stretch, the runs copied out of it (a read per
            // run would fault in the mapping page by page, and keep it).
            if (kept * 8 >= span || mine.size() * kSparseRunGap >= span) {
                auto& block = scratch[i];
                block.resize(static_cast<size_t>(span));
                if (snapshot.read(from, std::span(block)) != span) {
                    unreadable = true;
                    return;
                }
                for (const auto& run : mine) {
                    const auto size = static_cast<size_t>(run.upper - run.lower);
                    std::memcpy(out.data() + at, block.data() + (run.lower - from), size);
                    at += size;
                }
            } else {
                for (const auto& run : mine) {
                    const auto size = static_cast<size_t>(run.upper - run.lower);
                    if (snapshot.read(run.lower, std::span(out.data() + at, size)) != size) {
                        unreadable = true;
                        return;
                    }
                    at += size;
                }
            }
        });
        if (unreadable) failure = EIO;
        for (size_t i = 0; i < workers && failure == 0; ++i) {
            if (const int error = persistence::writeAll(fd, gathered[i])) failure = error;
            total += gathered[i].size();
        }
        for (auto& list : runs) list.clear();
        return failure == 0;
    };

    forEachKeptRange(bits, keptBit, lineCount, snapshot.lines(), snapshot.totalLength(),
                     [&](storage::ByteRange run) {
                         while (run.lower < run.upper) {
                             if (run.lower >= batchEnd) {
                                 if (batchEnd > 0 && !flush()) return false;
                                 batchStart = run.lower / blockBytes * blockBytes;
                                 batchEnd = batchStart + workers * blockBytes;
                             }
                             // The part of the run inside its block.
                             const uint64_t slot = (run.lower - batchStart) / blockBytes;
                             const uint64_t end =
                                 std::min(run.upper, batchStart + (slot + 1) * blockBytes);
                             runs[static_cast<size_t>(slot)].push_back({run.lower, end});
                             run.lower = end;
                         }
                         return true;
                     });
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
    if (end - 1 > start) {
        if (const auto before = pieces.byte(end - 2); before && *before == '\r') return end - 2;
    }
    return end - 1;
}

std::string previewText(const std::string& bytes, size_t limit) {
    std::string text = text::decodeLineBytes(bytes).text;
    if (text.size() > limit) {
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
    if (region.originalRange.lower != region.originalRange.upper) return false;
    if (region.docRange.lower == region.docRange.upper) return true;
    if (!pieces.list || region.docRange.lower >= pieces.totalLength) return false;
    const auto at = pieces.list->locate(region.docRange.lower);
    const auto& piece = pieces.list->entries()[at.chunk].chunk->pieces[at.local];
    return piece.source == storage::PieceSource::original;
}

}  // namespace tavrin::window
