// Lays out records' bytes verbatim in a new order, in 4 MiB chunks.

#include <unistd.h>

#include <cerrno>

#include "csv/CSVAnalysis.h"

namespace tavrin::csv::CSVAnalysis {

std::string_view lineEndingBytes(storage::LineEnding ending) {
    switch (ending) {
    case storage::LineEnding::lf: return "\n";
    case storage::LineEnding::crlf: return "\r\n";
    case storage::LineEnding::cr: return "\r";
    }
    return "\n";
}

namespace {

template <typename Sink>
void streamRows(const std::vector<int64_t>& order, const CSVRecordIndex& index, const ByteSource& snapshot,
                storage::LineEnding lineEnding, Sink&& handOn) {
    const CSVRecordIndex::RowTable table = index.copyRows();
    const int64_t rows = static_cast<int64_t>(table.rowStarts.size());
    const std::string_view ending = lineEndingBytes(lineEnding);
    std::vector<uint8_t> chunk;
    chunk.reserve(kChunkReserveBytes);
    std::vector<uint8_t> record;
    for (int64_t r : order) {
        if (r < 0 || r >= rows) continue;
        const int64_t start = static_cast<int64_t>(table.rowStarts[static_cast<size_t>(r)]);
        const int64_t end = r + 1 < rows ? static_cast<int64_t>(table.rowStarts[static_cast<size_t>(r + 1)])
                                         : table.bytesScanned;
        if (end <= start) continue;
        snapshot.read(start, end, record);
        chunk.insert(chunk.end(), record.begin(), record.end());
        if (record.empty() || (record.back() != kLF && record.back() != kCR))
            chunk.insert(chunk.end(), ending.begin(), ending.end());
        if (chunk.size() >= kChunkFlushBytes) {
            handOn(chunk);
            chunk.clear();
        }
    }
    if (!chunk.empty()) handOn(chunk);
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

void writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index, const ByteSource& snapshot,
               storage::LineEnding lineEnding, std::vector<uint8_t>& into) {
    streamRows(order, index, snapshot, lineEnding,
               [&](const std::vector<uint8_t>& chunk) { into.insert(into.end(), chunk.begin(), chunk.end()); });
}

void writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index, const ByteSource& snapshot,
               storage::LineEnding lineEnding, int fd, bool& failed) {
    streamRows(order, index, snapshot, lineEnding, [&](const std::vector<uint8_t>& chunk) {
        if (failed) return;
        if (!writeAllTo(fd, chunk)) failed = true;
    });
}

}  // namespace tavrin::csv::CSVAnalysis
