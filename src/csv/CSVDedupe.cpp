// Dedupe by a 128-bit hash of each record's key, and distinct-value counts
// of one column.

#include <algorithm>
#include <unordered_map>

#include "csv/CSVAnalysis.h"
#include "csv/RecordReader.h"
#include "platform/Queues.h"

namespace tavrin::csv::CSVAnalysis {

HashKey::HashKey(ByteSpan bytes) {
    append(bytes);
}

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

class KeyMaker {
public:
    KeyMaker(const std::optional<std::vector<int64_t>>& columns) : columns_(columns) {
        if (columns_)
            for (int64_t c : *columns_)
                if (c >= 0) fieldsNeeded_ = std::max(fieldsNeeded_, static_cast<size_t>(c) + 1);
    }

    // The key of a record; false when the record could not be read.
    bool key(RecordReader& reader, const RecordReader::Record& record, HashKey& k) {
        k = HashKey();
        if (!columns_) return wholeRecord(reader, record, k);
        // Fields after the last key column do not change the key columns' bounds.
        if (!reader.split(record, fields_, std::max<size_t>(fieldsNeeded_, 1))) return false;
        for (int64_t c : *columns_) {
            if (c >= 0 && static_cast<size_t>(c) < fields_.size()) {
                const CSVField& f = fields_[static_cast<size_t>(c)];
                if (!record.held()) {
                    // A value too long to hold is hashed piece by piece.
                    FieldTextReader text(reader.snapshot(), record.start + f.offset, f.length,
                                         f.quoted);
                    piece_.clear();
                    while (text.next(piece_)) {
                        k.append(asBytes(piece_));
                        piece_.clear();
                    }
                    if (text.readFailed()) return false;
                } else if (!f.quoted && isValidUTF8(f.bytes(record.bytes))) {
                    k.append(f.bytes(record.bytes));  // the text is the bytes themselves
                } else {
                    const std::string t = f.textIn(record.bytes);
                    k.append(asBytes(t));
                }
            }
            k.append(static_cast<uint8_t>(0x1F));
        }
        return true;
    }

private:
    // The record's bytes without one final LF and then one final CR.
    bool wholeRecord(RecordReader& reader, const RecordReader::Record& record, HashKey& k) {
        if (record.held()) {
            size_t n = record.bytes.size();
            if (n > 0 && record.bytes[n - 1] == kLF) --n;
            if (n > 0 && record.bytes[n - 1] == kCR) --n;
            k.append(record.bytes.first(n));
            return true;
        }
        const ByteSource& snapshot = reader.snapshot();
        const std::vector<uint8_t> tail = snapshot.bytes(record.end - 2, record.end);
        if (tail.size() != 2) return false;
        int64_t end = record.end;
        if (tail[1] == kLF) --end;
        if (tail[static_cast<size_t>(end - (record.end - 2)) - 1] == kCR) --end;
        std::vector<uint8_t> piece;
        for (int64_t at = record.start; at < end; at += kValuePieceBytes) {
            if (!snapshot.read(at, std::min(end, at + kValuePieceBytes), piece)) return false;
            k.append(piece);
        }
        return true;
    }

    const std::optional<std::vector<int64_t>>& columns_;
    size_t fieldsNeeded_ = 0;
    std::vector<CSVField> fields_;
    std::string piece_;
};

// Open-addressing map from key to Entry; an empty slot has count 0.
class EntryMap {
public:
    struct Slot {
        HashKey key;
        Entry entry;
    };
    EntryMap() : slots_(1024) {}

    // The entry of a key, inserted with count 0 when new.
    Entry& operator[](const HashKey& key) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        Slot& s = slots_[find(key)];
        if (s.entry.count == 0) {
            s.key = key;
            ++size_;
        }
        return s.entry;
    }
    void prefetch(const HashKey& key) const { __builtin_prefetch(&slots_[home(key)]); }
    const Entry* lookup(const HashKey& key) const {
        const Slot& s = slots_[find(key)];
        return s.entry.count == 0 ? nullptr : &s.entry;
    }
    template <typename F>
    void forEach(F&& f) const {
        for (const Slot& s : slots_)
            if (s.entry.count) f(s.entry);
    }

private:
    size_t home(const HashKey& key) const {
        return static_cast<size_t>((key.h1 ^ key.h2) * 0x9e3779b97f4a7c15ULL >> 20) &
               (slots_.size() - 1);
    }
    size_t find(const HashKey& key) const {
        const size_t mask = slots_.size() - 1;
        size_t i = home(key);
        while (slots_[i].entry.count != 0 && !(slots_[i].key == key)) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.entry.count) slots_[find(s.key)] = s;
    }
    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// Rows per block whose keys are computed in parallel, then applied in order.
constexpr int64_t kKeyBlockRows = 1 << 18;

// Calls apply(r, key) for every readable record from `first`, in order.
template <typename Apply>
void forEachKey(const CSVRecordIndex& index, const ByteSource& snapshot,
                const std::optional<std::vector<int64_t>>& keyColumns, int64_t first,
                const EntryMap& map, Apply&& apply) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
    const size_t workers = std::max<size_t>(1, platform::activeProcessorCount());
    std::vector<RecordReader> readers(workers, reader);
    std::vector<HashKey> keys;
    std::vector<uint8_t> present;
    for (int64_t block = first; block < rows; block += kKeyBlockRows) {
        const int64_t count = std::min(kKeyBlockRows, rows - block);
        keys.resize(static_cast<size_t>(count));
        present.assign(static_cast<size_t>(count), 0);
        const size_t parts = std::min<size_t>(workers, static_cast<size_t>((count + 4095) / 4096));
        platform::concurrentPerform(parts, [&](size_t w) {
            KeyMaker maker(keyColumns);
            const int64_t b = count * static_cast<int64_t>(w) / static_cast<int64_t>(parts);
            const int64_t e = count * static_cast<int64_t>(w + 1) / static_cast<int64_t>(parts);
            for (int64_t i = b; i < e; ++i) {
                auto record = readers[w].record(block + i);
                if (!record) continue;
                if (maker.key(readers[w], *record, keys[static_cast<size_t>(i)]))
                    present[static_cast<size_t>(i)] = 1;
            }
        });
        constexpr int64_t kAhead = 16;
        for (int64_t i = 0; i < count; ++i) {
            if (i + kAhead < count) map.prefetch(keys[static_cast<size_t>(i + kAhead)]);
            if (present[static_cast<size_t>(i)]) apply(block + i, keys[static_cast<size_t>(i)]);
        }
    }
}

}  // namespace

DedupeOutcome dedupe(const CSVRecordIndex& index, const ByteSource& snapshot,
                     const std::optional<std::vector<int64_t>>& keyColumns, CSVDedupeKeep keep,
                     bool skipHeader) {
    DedupeOutcome outcome;
    EntryMap entries;
    const int64_t first = skipHeader ? 1 : 0;
    forEachKey(index, snapshot, keyColumns, first, entries, [&](int64_t r, const HashKey& key) {
        Entry& e = entries[key];
        if (e.count == 0) {
            e = Entry{r, r, 1};
        } else {
            e.last = r;
            ++e.count;
            outcome.duplicateRows.push_back(r);
        }
    });
    entries.forEach([&](const Entry& e) {
        if (e.count > 1) ++outcome.duplicateGroups;
    });
    switch (keep) {
        case CSVDedupeKeep::first:
            outcome.dropRows = outcome.duplicateRows;
            break;
        case CSVDedupeKeep::last:
        case CSVDedupeKeep::none:
            forEachKey(index, snapshot, keyColumns, first, entries,
                       [&](int64_t r, const HashKey& key) {
                           const Entry* e = entries.lookup(key);
                           if (!e || e->count <= 1) return;
                           if (keep == CSVDedupeKeep::none || e->last != r)
                               outcome.dropRows.push_back(r);
                       });
            break;
    }
    return outcome;
}

namespace {

// Counts distinct values in first-met order, capped; `includeMissing` counts
// a record without the field as the empty value. A value longer than
// kFieldWindowBytes is counted by its first part; `cut` receives the
// positions (in the result order) of the values counted so.
void countValues(const CSVRecordIndex& index, const ByteSource& snapshot, int64_t column,
                 bool skipHeader, int64_t cap, bool includeMissing, std::vector<ValueCount>& values,
                 bool& truncated, int64_t* rowsScanned, std::vector<size_t>& cut) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
    std::unordered_map<std::string, size_t> positions;
    std::vector<char> wasCut;
    std::vector<CSVField> fields;
    const size_t fieldsNeeded = column >= 0 ? static_cast<size_t>(column) + 1 : 1;
    for (int64_t r = skipHeader ? 1 : 0; r < rows; ++r) {
        auto record = reader.record(r);
        if (!record) continue;
        if (!reader.split(*record, fields, fieldsNeeded)) continue;
        if (rowsScanned) ++*rowsScanned;
        WindowedValue value;
        if (column >= 0 && static_cast<size_t>(column) < fields.size()) {
            value = reader.value(*record, fields[static_cast<size_t>(column)]);
        } else if (!includeMissing) {
            continue;
        }
        auto it = positions.find(value.text);
        if (it != positions.end()) {
            ++values[it->second].second;
            if (value.cut) wasCut[it->second] = 1;
        } else if (static_cast<int64_t>(values.size()) < cap) {
            positions.emplace(value.text, values.size());
            values.emplace_back(std::move(value.text), 1);
            wasCut.push_back(value.cut ? 1 : 0);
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
    for (size_t i : orderIdx) {
        if (wasCut[i]) cut.push_back(sorted.size());
        sorted.push_back(std::move(values[i]));
    }
    values.swap(sorted);
}

}  // namespace

ColumnValueCounts columnValueCounts(const CSVRecordIndex& index, const ByteSource& snapshot,
                                    int64_t column, bool skipHeader, int64_t distinctCap) {
    ColumnValueCounts result;
    countValues(index, snapshot, column, skipHeader, distinctCap, true, result.values,
                result.distinctTruncated, &result.rowsScanned, result.cutValues);
    return result;
}

FrequencyCounts frequencyCounts(const CSVRecordIndex& index, const ByteSource& snapshot,
                                int64_t column, bool skipHeader, int64_t distinctCap) {
    FrequencyCounts result;
    countValues(index, snapshot, column, skipHeader, distinctCap, false, result.values,
                result.capReached, nullptr, result.cutValues);
    return result;
}

}  // namespace tavrin::csv::CSVAnalysis
