#pragma once
// Visits the records of a table in ascending order for the analyses: takes
// one copy of the row starts, reads record bytes through 8 MiB windows of the
// snapshot (records longer than kRecordHoldBytes are not read whole) and
// passes over records that cannot be addressed.

#include <memory>

#include "csv/CSVAnalysis.h"
#include "csv/LargeValues.h"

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

    // A record as the analyses see it: its range in the document and, unless
    // it is longer than kRecordHoldBytes, its bytes (terminator included).
    struct Record {
        int64_t start = 0;
        int64_t end = 0;
        ByteSpan bytes;  // empty when the record is not held
        bool held() const { return !bytes.empty(); }
    };

    // Record r, or nothing when the record is passed over: past the rows,
    // the open last record of an incomplete index, an empty range, or bytes
    // that could not be read.
    std::optional<Record> record(int64_t r) {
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
        if (end - start > CSVAnalysis::kRecordHoldBytes) return Record{start, end, {}};
        ByteSpan bytes = window_.bytes(start, end, table_.bytesScanned, snapshot_);
        if (bytes.empty()) return std::nullopt;
        return Record{start, end, bytes};
    }

    // The fields of a record, at most `maxFields` of them (a record that is
    // not held is split piece by piece). False when its bytes could not be read.
    bool split(const Record& record, std::vector<CSVField>& fields, size_t maxFields = SIZE_MAX) {
        if (record.held()) {
            CSVField::splitInto(record.bytes, delimiter_, fields, maxFields);
            return true;
        }
        if (splitRecordInPieces(snapshot_, record.start, record.end, delimiter_, fields, maxFields))
            return true;
        fields.clear();
        return false;
    }

    // A field's value for the counts and filters (cut to kFieldWindowBytes).
    WindowedValue value(const Record& record, const CSVField& field) {
        if (record.held()) return windowedValue(field.bytes(record.bytes), field.quoted);
        return windowedValue(snapshot_, record.start, field);
    }

    const ByteSource& snapshot() const { return snapshot_; }

private:
    std::shared_ptr<const CSVRecordIndex::RowTable> owned_;
    const CSVRecordIndex::RowTable& table_;
    const ByteSource& snapshot_;
    uint8_t delimiter_;
    CSVAnalysis::RowWindow window_;
};

}  // namespace tavrin::csv
