// Dedupe by a 128-bit hash of each record's key, and distinct-value counts
// of one column.

#include <algorithm>
#include <unordered_map>

#include "csv/CSVAnalysis.h"
#include "csv/RecordReader.h"

namespace tavrin::csv::CSVAnalysis {

HashKey::HashKey(ByteSpan bytes) { append(bytes); }

void HashKey::append(uint8_t byte) {
    h1 = (h1 ^ byte) * 0x100000001b3ULL;
    const uint64_t x = (h2 + byte) * 0xff51afd7ed558ccdULL;
    h2 = x ^ (x >> 33);
}

void HashKey::append(ByteSpan bytes) {
    uint64_t a = h1, b = h2;
    for (uint8_t byte : bytes) {
        a = (a ^ byte) * 0x100000001b3ULL;
        const uint64_t x = (b + byte) * 0xff51afd7ed558ccdULL;
        b = x ^ (x >> 33);
    }
    h1 = a;
    h2 = b;
}

namespace {

struct HashKeyHasher {
    size_t operator()(const HashKey& k) const { return static_cast<size_t>(k.h1 ^ (k.h2 * 0x9e3779b97f4a7c15ULL)); }
};

class KeyMaker {
public:
    KeyMaker(const std::optional<std::vector<int64_t>>& columns, uint8_t delimiter)
        : columns_(columns), delimiter_(delimiter) {}

    HashKey key(ByteSpan record) {
        if (!columns_) {
            size_t n = record.size();
            if (n > 0 && record[n - 1] == kLF) --n;
            if (n > 0 && record[n - 1] == kCR) --n;
            return HashKey(record.first(n));
        }
        CSVField::splitInto(record, delimiter_, fields_);
        HashKey k;
        for (int64_t c : *columns_) {
            if (c >= 0 && static_cast<size_t>(c) < fields_.size()) {
                const CSVField& f = fields_[static_cast<size_t>(c)];
                if (!f.quoted && isValidUTF8(f.bytes(record))) {
                    k.append(f.bytes(record));  // the text is the bytes themselves
                } else {
                    const std::string t = f.textIn(record);
                    k.append(asBytes(t));
                }
            }
            k.append(static_cast<uint8_t>(0x1F));
        }
        return k;
    }

private:
    const std::optional<std::vector<int64_t>>& columns_;
    uint8_t delimiter_;
    std::vector<CSVField> fields_;
};

}  // namespace

DedupeOutcome dedupe(const CSVRecordIndex& index, const ByteSource& snapshot,
                     const std::optional<std::vector<int64_t>>& keyColumns, CSVDedupeKeep keep, bool skipHeader) {
    DedupeOutcome outcome;
    std::unordered_map<HashKey, Entry, HashKeyHasher> entries;
    {
        RecordReader reader(index, snapshot);
        KeyMaker maker(keyColumns, reader.delimiter());
        const int64_t rows = reader.rowCount();
        entries.reserve(static_cast<size_t>(std::min<int64_t>(rows, 1 << 24)));
        for (int64_t r = skipHeader ? 1 : 0; r < rows; ++r) {
            auto bytes = reader.record(r);
            if (!bytes) continue;
            auto [it, inserted] = entries.try_emplace(maker.key(*bytes), Entry{r, r, 1});
            if (!inserted) {
                it->second.last = r;
                ++it->second.count;
                outcome.duplicateRows.push_back(r);
            }
        }
    }
    for (const auto& [k, e] : entries)
        if (e.count > 1) ++outcome.duplicateGroups;
    switch (keep) {
    case CSVDedupeKeep::first:
        outcome.dropRows.insert(outcome.duplicateRows.begin(), outcome.duplicateRows.end());
        break;
    case CSVDedupeKeep::last:
    case CSVDedupeKeep::none: {
        RecordReader reader(index, snapshot);
        KeyMaker maker(keyColumns, reader.delimiter());
        const int64_t rows = reader.rowCount();
        std::vector<int64_t> drops;
        for (int64_t r = skipHeader ? 1 : 0; r < rows; ++r) {
            auto bytes = reader.record(r);
            if (!bytes) continue;
            auto it = entries.find(maker.key(*bytes));
            if (it == entries.end() || it->second.count <= 1) continue;
            if (keep == CSVDedupeKeep::none || it->second.last != r) drops.push_back(r);
        }
        outcome.dropRows.insert(drops.begin(), drops.end());
        break;
    }
    }
    return outcome;
}

namespace {

// Counts distinct values in first-met order, capped; `includeMissing` counts
// a record without the field as the empty value.
template <typename Result>
void countValues(const CSVRecordIndex& index, const ByteSource& snapshot, int64_t column, bool skipHeader,
                 int64_t cap, bool includeMissing, std::vector<ValueCount>& values, bool& truncated,
                 int64_t* rowsScanned) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
    std::unordered_map<std::string, size_t> positions;
    std::vector<CSVField> fields;
    for (int64_t r = skipHeader ? 1 : 0; r < rows; ++r) {
        auto bytes = reader.record(r);
        if (!bytes) continue;
        CSVField::splitInto(*bytes, reader.delimiter(), fields);
        if (rowsScanned) ++*rowsScanned;
        std::string value;
        if (column >= 0 && static_cast<size_t>(column) < fields.size()) {
            value = fields[static_cast<size_t>(column)].textIn(*bytes);
        } else if (!includeMissing) {
            continue;
        }
        auto it = positions.find(value);
        if (it != positions.end()) {
            ++values[it->second].second;
        } else if (static_cast<int64_t>(values.size()) < cap) {
            positions.emplace(value, values.size());
            values.emplace_back(std::move(value), 1);
        } else {
            truncated = true;
        }
    }
    // Highest count first; equal counts by value in canonical scalar order.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) keys.emplace_back(composed(values[i].first), i);
    std::vector<size_t> orderIdx(values.size());
    for (size_t i = 0; i < orderIdx.size(); ++i) orderIdx[i] = i;
    std::sort(orderIdx.begin(), orderIdx.end(), [&](size_t a, size_t b) {
        if (values[a].second != values[b].second) return values[a].second > values[b].second;
        return keys[a].first < keys[b].first;
    });
    std::vector<ValueCount> sorted;
    sorted.reserve(values.size());
    for (size_t i : orderIdx) sorted.push_back(std::move(values[i]));
    values.swap(sorted);
}

}  // namespace

ColumnValueCounts columnValueCounts(const CSVRecordIndex& index, const ByteSource& snapshot, int64_t column,
                                    bool skipHeader, int64_t distinctCap) {
    ColumnValueCounts result;
    countValues<ColumnValueCounts>(index, snapshot, column, skipHeader, distinctCap, true, result.values,
                                   result.distinctTruncated, &result.rowsScanned);
    return result;
}

FrequencyCounts frequencyCounts(const CSVRecordIndex& index, const ByteSource& snapshot, int64_t column,
                                bool skipHeader, int64_t distinctCap) {
    FrequencyCounts result;
    countValues<FrequencyCounts>(index, snapshot, column, skipHeader, distinctCap, false, result.values,
                                 result.capReached, nullptr);
    return result;
}

}  // namespace tavrin::csv::CSVAnalysis
