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

namespace {

// Records gathered per worker between hand-overs.
constexpr size_t kGatherRecords = 32768;

// Returns false when a record could not be read completely.
template <typename Sink>
bool streamRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
                const ByteSource& snapshot, storage::LineEnding lineEnding, Sink&& handOn) {
    const CSVRecordIndex::RowTable table = index.copyRows(false);
    const int64_t rows = static_cast<int64_t>(table.rowStarts.size());
    const std::string_view ending = lineEndingBytes(lineEnding);
    std::vector<uint8_t> chunk;
    chunk.reserve(kChunkReserveBytes);
    // Records are read one by one through the snapshot; workers gather
    // consecutive stretches of the order, which are then handed on in order.
    const size_t workers = std::max<size_t>(1, platform::activeProcessorCount());
    std::vector<std::vector<uint8_t>> gathered(workers);
    std::vector<std::vector<uint8_t>> scratch(workers);
    std::vector<char> shortRead(workers, 0);
    auto gather = [&](size_t w, size_t from, size_t to) {
        std::vector<uint8_t>& out = gathered[w];
        std::vector<uint8_t>& record = scratch[w];
        out.clear();
        for (size_t k = from; k < to; ++k) {
            const int64_t r = order[k];
            if (r < 0 || r >= rows) continue;
            const int64_t start = static_cast<int64_t>(table.rowStarts[static_cast<size_t>(r)]);
            const int64_t end =
                r + 1 < rows ? static_cast<int64_t>(table.rowStarts[static_cast<size_t>(r + 1)])
                             : table.bytesScanned;
            if (end <= start) continue;
            if (!snapshot.read(start, end, record)) shortRead[w] = 1;
            out.insert(out.end(), record.begin(), record.end());
            if (record.empty() || (record.back() != kLF && record.back() != kCR))
                out.insert(out.end(), ending.begin(), ending.end());
        }
    };
    for (size_t first = 0; first < order.size(); first += workers * kGatherRecords) {
        const size_t stretch = std::min(order.size() - first, workers * kGatherRecords);
        const size_t parts = (stretch + kGatherRecords - 1) / kGatherRecords;
        platform::concurrentPerform(parts, [&](size_t w) {
            const size_t from = first + w * kGatherRecords;
            gather(w, from, std::min(from + kGatherRecords, first + stretch));
        });
        for (size_t w = 0; w < parts; ++w) {
            const std::vector<uint8_t>& bytes = gathered[w];
            size_t pos = 0;
            while (pos < bytes.size()) {
                // Fill the chunk up to the flush size, hand it on, go on.
                const size_t take =
                    std::min(bytes.size() - pos,
                             std::max(kChunkFlushBytes - std::min(chunk.size(), kChunkFlushBytes),
                                      size_t{1}));
                chunk.insert(chunk.end(), bytes.begin() + static_cast<ptrdiff_t>(pos),
                             bytes.begin() + static_cast<ptrdiff_t>(pos + take));
                pos += take;
                if (chunk.size() >= kChunkFlushBytes) {
                    handOn(chunk);
                    chunk.clear();
                }
            }
        }
    }
    if (!chunk.empty()) handOn(chunk);
    return std::find(shortRead.begin(), shortRead.end(), 1) == shortRead.end();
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
