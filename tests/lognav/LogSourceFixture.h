#pragma once
// A log on disk read through the snapshots that time navigation takes: a
// piece table over the file and a line index of its lines, complete or cut
// off after a number of lines as if still building.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lognav/LogTimeNavigator.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::lognav::testing {

inline std::vector<uint64_t> lineStartsOf(std::string_view bytes) {
    std::vector<uint64_t> starts{0};
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && i + 1 < bytes.size()) starts.push_back(i + 1);
    return starts;
}

// Lines 0..<count of `starts`; complete when every line is there.
inline storage::LineIndexSnapshot indexSnapshot(const std::vector<uint64_t>& starts,
                                                uint64_t length,
                                                std::optional<int64_t> indexedLines = {}) {
    const auto all = static_cast<int64_t>(starts.size());
    const int64_t count = indexedLines ? std::min(*indexedLines, all) : all;
    storage::LineIndexSnapshot s;
    s.storage = std::make_shared<storage::InMemoryLineOffsets>(
        std::vector<uint64_t>(starts.begin(), starts.begin() + count));
    s.baseCount = count;
    s.isComplete = count == all;
    s.baseBufferLength = length;
    s.baseBytesScanned = s.isComplete ? length : starts[static_cast<size_t>(count)];
    s.estimatedLineCount = all;
    s.epochBox = std::make_shared<storage::LineIndexEpochBox>();
    return s;
}

class LogSourceFixture {
public:
    LogSnapshotLineSource source(std::string_view bytes, std::optional<int64_t> indexedLines = {}) {
        table_ = storage::testing::tableOver(dir_, bytes, std::nullopt,
                                             "log" + std::to_string(++files_) + ".log");
        LogSnapshotLineSource source;
        source.pieceSnapshot = table_->snapshot();
        source.snapshot = indexSnapshot(lineStartsOf(bytes), bytes.size(), indexedLines);
        return source;
    }

private:
    test::TempDir dir_;
    std::shared_ptr<storage::PieceTable> table_;
    int files_ = 0;
};

// Settings for ISO 8601 stamps read in UTC.
inline LogTimestampSettings isoUtc() {
    LogTimestampSettings settings;
    settings.format = LogTimestampFormat::iso8601;
    settings.timeZoneIdentifier = "UTC";
    return settings;
}

}  // namespace tavrin::lognav::testing
