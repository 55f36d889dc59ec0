// Row order into a buffer or a new file.

#include "csvcommands/RowOrder.h"

#include <unistd.h>

#include <system_error>

#include "csv/CSVAnalysis.h"
#include "csvcommands/CSVCommandFrame.h"

namespace tavrin::csvcommands {

std::optional<std::vector<uint8_t>> buildRowOrderText(const std::vector<int64_t>& order,
                                                      const csv::CSVRecordIndex& frozenIndex,
                                                      const csv::ByteSource& snapshot,
                                                      storage::LineEnding lineEnding,
                                                      const platform::CancellationToken* cancel) {
    const csv::InterruptibleByteSource source(snapshot, cancel);
    std::vector<uint8_t> text;
    text.reserve(static_cast<size_t>(snapshot.totalLength()));
    if (!csv::CSVAnalysis::writeRows(order, frozenIndex, source, lineEnding, text) ||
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
    csv::CSVAnalysis::writeRows(order, frozenIndex, source, lineEnding, created->fd, failed);
    ::close(created->fd);
    if (failed || source.cancelled()) {
        std::error_code ignored;
        fs::remove(created->path, ignored);
        return std::unexpected("couldn't write " + created->path.string());
    }
    return created->path;
}

}  // namespace tavrin::csvcommands
