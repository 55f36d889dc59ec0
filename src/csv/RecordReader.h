#pragma once
// Visits the records of a table in ascending order for the analyses: takes
// one copy of the row starts, reads record bytes through 8 MiB windows of the
// snapshot and passes over records that cannot be addressed.

#include <memory>

#include "csv/CSVAnalysis.h"

namespace tavrin::csv {

class RecordReader {
public:
    RecordReader(const CSVRecordIndex& index, const ByteSource& snapshot)
        : owned_(std::make_shared<CSVRecordIndex::RowTable>(index.copyRows(false))),
          table_(*owned_),
          snapshot_(snapshot),
          delimiter_(index.delimiter().byte) {}
    // A reader sharing another's copy of the row starts (one per worker).
    RecordReader(const RecordReader& other)
        : owned_(other.owned_),
          table_(*owned_),
          snapshot_(other.snapshot_),
          delimiter_(other.delimiter_) {}

    int64_t rowCount() const { return static_cast<int64_t>(table_.rowStarts.size()); }
    uint8_t delimiter() const { return delimiter_; }

    // The bytes of record r (terminator included), or nothing when the
    // record is passed over: past the rows, the open last record of an
    // incomplete index, or an empty range.
    std::optional<ByteSpan> record(int64_t r) {
        const int64_t rows = rowCount();
        if (r < 0 || r >= rows) return std::nullopt;
        const int64_t start = static_cast<int64_t>(table_.rowStarts[static_cast<size_t>(r)]);
        int64_t end;
        if (r + 1 < rows)
            end = static_cast<int64_t>(table_.rowStarts[static_cast<size_t>(r + 1)]);
        else if (table_.isComplete)
            end = table_.bytesScanned;
        else
            return std::nullopt;
        if (end <= start) return std::nullopt;
        ByteSpan bytes = window_.bytes(start, end, table_.bytesScanned, snapshot_);
        if (bytes.empty()) return std::nullopt;
        return bytes;
    }

private:
    std::shared_ptr<const CSVRecordIndex::RowTable> owned_;
    const CSVRecordIndex::RowTable& table_;
    const ByteSource& snapshot_;
    uint8_t delimiter_;
    CSVAnalysis::RowWindow window_;
};

}  // namespace tavrin::csv
