// Lays out records' bytes verbatim in a new order, in 4 MiB chunks.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "csv/CSVAnalysis.h"
#include "platform/Queues.h"

namespace tavrin::csv::CSVAnalysis {

std::string_view lineEndingBytes(storage::LineEnding ending) {
    switch (ending) {
        case storage::LineEnding::lf:
            return "\n";
        case storage::LineEnding::crlf:
            return "\r\n";
        case storage::LineEnding::cr:
            return "\r";
    }
    return "\n";
}

bool documentHasByteOrderMark(const ByteSource& snapshot) {
    const auto size = static_cast<int64_t>(kByteOrderMark.size());
    return snapshot.totalLength() >= size && hasByteOrderMark(snapshot.bytes(0, size));
}

namespace {

// Records gathered per worker between hand-overs, and the bytes after which
// a worker's stretch ends early (a stretch always takes at least one record).
constexpr size_t kGatherRecords = 32768;
constexpr int64_t kGatherBytes = 4 * 1024 * 1024;

// One worker's consecutive part of the order: [from, to). A record longer
// than kRecordHoldBytes is a stretch of its own and is copied piece by piece
// while it is handed on, never held whole.
struct Stretch {
    size_t from = 0;
    size_t to = 0;
    bool large = false;
};

// Returns false when a record could not be read completely.
template <typename Sink>
bool streamRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
                const ByteSource& snapshot, storage::LineEnding lineEnding, Sink&& handOn) {
    const CSVRecordIndex::RowTable table = index.copyRows(false);
    const int64_t rows = static_cast<int64_t>(table.rowStarts.size());
    const std::string_view ending = lineEndingBytes(lineEnding);
    auto rangeOf = [&](int64_t r) -> std::pair<int64_t, int64_t> {
        if (r < 0 || r >= rows) return {0, 0};
        const int64_t start = static_cast<int64_t>(table.rowStarts[static_cast<size_t>(r)]);
        const int64_t end = r + 1 < rows
                                ? static_cast<int64_t>(table.rowStarts[static_cast<size_t>(r + 1)])
                                : table.bytesScanned;
        return {start, end};
    };
    std::vector<uint8_t> chunk;
    chunk.reserve(kChunkReserveBytes);
    auto append = [&](const uint8_t* data, size_t size) {
        while (size > 0) {
            // Fill the chunk up to the flush size, hand it on, go on.
            const size_t take = std::min(
                size,
                std::max(kChunkFlushBytes - std::min(chunk.size(), kChunkFlushBytes), size_t{1}));
            chunk.insert(chunk.end(), data, data + take);
            data += take;
            size -= take;
            if (chunk.size() >= kChunkFlushBytes) {
                handOn(chunk);
                chunk.clear();
            }
        }
    };
    // The mark belongs to the document: it stays in front of the rows.
    if (documentHasByteOrderMark(snapshot)) append(asBytes(kByteOrderMark).data(), 3);
    // Records are read one by one through the snapshot; workers gather
    // consecutive stretches of the order, which are then handed on in order.
    const size_t workers = std::max<size_t>(1, platform::activeProcessorCount());
    std::vector<std::vector<uint8_t>> gathered(workers);
    std::vector<std::vector<uint8_t>> scratch(workers);
    std::vector<char> shortRead(workers, 0);
    bool largeShortRead = false;
    auto gather = [&](size_t w, const Stretch& s) {
        std::vector<uint8_t>& out = gathered[w];
        std::vector<uint8_t>& record = scratch[w];
        out.clear();
        for (size_t k = s.from; k < s.to; ++k) {
            const auto [start, end] = rangeOf(order[k]);
            if (end <= start) continue;
            if (!snapshot.read(start, end, record)) shortRead[w] = 1;
            out.insert(out.end(), record.begin(), record.end());
            if (record.empty() || (record.back() != kLF && record.back() != kCR))
                out.insert(out.end(), ending.begin(), ending.end());
        }
    };
    // Copies one large record in pieces of the chunk size.
    auto copyLarge = [&](int64_t r) {
        const auto [start, end] = rangeOf(r);
        std::vector<uint8_t>& piece = scratch[0];
        uint8_t last = 0;
        for (int64_t at = start; at < end; at += static_cast<int64_t>(kChunkFlushBytes)) {
            const int64_t pieceEnd = std::min(end, at + static_cast<int64_t>(kChunkFlushBytes));
            const bool ok = snapshot.read(at, pieceEnd, piece);
            if (!piece.empty()) {
                append(piece.data(), piece.size());
                last = piece.back();
            }
            if (!ok) {
                largeShortRead = true;
                return;
            }
        }
        if (last != kLF && last != kCR)
            append(reinterpret_cast<const uint8_t*>(ending.data()), ending.size());
    };
    std::vector<Stretch> stretches;
    size_t next = 0;
    while (next < order.size()) {
        // Cut the next stretches by record count and bytes (the record index
        // gives every record's length without reading it).
        stretches.clear();
        while (stretches.size() < workers && next < order.size()) {
            Stretch s{next, next, false};
            int64_t bytes = 0;
            while (s.to < order.size() && s.to - s.from < kGatherRecords && bytes < kGatherBytes) {
                const auto [start, end] = rangeOf(order[s.to]);
                if (end - start > kRecordHoldBytes) {
                    if (s.to == s.from) {
                        s.large = true;
                        ++s.to;
                    }
                    break;
                }
                bytes += std::max<int64_t>(end - start, 0);
                ++s.to;
            }
            next = s.to;
            stretches.push_back(s);
            if (s.large) break;
        }
        const size_t parts = stretches.back().large ? stretches.size() - 1 : stretches.size();
        platform::concurrentPerform(parts, [&](size_t w) { gather(w, stretches[w]); });
        for (size_t w = 0; w < parts; ++w) append(gathered[w].data(), gathered[w].size());
        if (parts < stretches.size()) copyLarge(order[stretches.back().from]);
    }
    if (!chunk.empty()) handOn(chunk);
    return !largeShortRead && std::find(shortRead.begin(), shortRead.end(), 1) == shortRead.end();
}

bool writeAllTo(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
               const ByteSource& snapshot, storage::LineEnding lineEnding,
               std::vector<uint8_t>& into) {
    return streamRows(order, index, snapshot, lineEnding, [&](const std::vector<uint8_t>& chunk) {
        into.insert(into.end(), chunk.begin(), chunk.end());
    });
}

void writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
               const ByteSource& snapshot, storage::LineEnding lineEnding, int fd, bool& failed) {
    const bool complete =
        streamRows(order, index, snapshot, lineEnding, [&](const std::vector<uint8_t>& chunk) {
            if (failed) return;
            if (!writeAllTo(fd, chunk)) failed = true;
        });
    if (!complete) failed = true;
}

}  // namespace tavrin::csv::CSVAnalysis
