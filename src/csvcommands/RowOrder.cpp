// Row order into a buffer or a new file.

#include "csvcommands/RowOrder.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "csv/CSVAnalysis.h"
#include "csvcommands/CSVCommandFrame.h"

namespace tavrin::csvcommands {

namespace {

// A file cut inside a quoted field ends with a record whose quote never
// closes: it runs to the end of the file. Written anywhere but last, that
// open quote would take in every record after it, so such a record keeps its
// place at the end; the others keep the order they were given.
const std::vector<int64_t>& unclosedRecordLast(const std::vector<int64_t>& order,
                                               const csv::CSVRecordIndex& index,
                                               std::vector<int64_t>& moved) {
    const int64_t last = index.rowCount() - 1;
    if (order.empty() || order.back() == last || !lastRecordQuoteUnclosed(index)) return order;
    if (std::find(order.begin(), order.end(), last) == order.end()) return order;
    moved.reserve(order.size());
    for (const int64_t row : order)
        if (row != last) moved.push_back(row);
    moved.push_back(last);
    return moved;
}

}  // namespace

bool lastRecordQuoteUnclosed(const csv::CSVRecordIndex& index) {
    const int64_t rows = index.rowCount();
    return rows > 0 && index.stats().unterminatedQuote && index.isAnomalous(rows - 1);
}

std::optional<std::vector<uint8_t>> buildRowOrderText(const std::vector<int64_t>& order,
                                                      const csv::CSVRecordIndex& frozenIndex,
                                                      const csv::ByteSource& snapshot,
                                                      storage::LineEnding lineEnding,
                                                      const platform::CancellationToken* cancel) {
    const csv::InterruptibleByteSource source(snapshot, cancel);
    std::vector<uint8_t> text;
    text.reserve(static_cast<size_t>(snapshot.totalLength()));
    std::vector<int64_t> moved;
    if (!csv::CSVAnalysis::writeRows(unclosedRecordLast(order, frozenIndex, moved), frozenIndex,
                                     source, lineEnding, text) ||
        source.cancelled())
        return std::nullopt;
    return text;
}

std::expected<fs::path, std::string> streamRowOrder(const std::vector<int64_t>& order,
                                                    const csv::CSVRecordIndex& frozenIndex,
                                                    const csv::ByteSource& snapshot,
                                                    storage::LineEnding lineEnding,
                                                    const fs::path& folder, const std::string& name,
                                                    const platform::CancellationToken* cancel) {
    auto created = createDerivedFile(folder, name);
    if (!created) return std::unexpected(created.error());
    const csv::InterruptibleByteSource source(snapshot, cancel);
    bool failed = false;
    std::vector<int64_t> moved;
    csv::CSVAnalysis::writeRows(unclosedRecordLast(order, frozenIndex, moved), frozenIndex, source,
                                lineEnding, created->fd, failed);
    ::close(created->fd);
    if (failed || source.cancelled()) {
        std::error_code ignored;
        fs::remove(created->path, ignored);
        return std::unexpected("couldn't write " + created->path.string());
    }
    return created->path;
}

}  // namespace tavrin::csvcommands
