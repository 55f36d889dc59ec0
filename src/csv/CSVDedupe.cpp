// Dedupe by a 128-bit hash of each record's key, and distinct-value counts
// of one column.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "csv/CSVAnalysis.h"
#include "csv/RecordReader.h"
#include "platform/Queues.h"
#include "storage/HugePages.h"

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

// Open-addressing map from key to the count of records with it and the last
// of them; an empty slot has count 0. The slots are zeroed memory from
// calloc (fresh pages, not written to clear them) with huge pages asked for:
// a map of millions of keys otherwise spends most of its time faulting its
// pages in one at a time.
class EntryMap {
public:
    struct Slot {
        uint64_t h1;
        uint64_t h2;
        int64_t last;
        int64_t count;
        bool holds(const HashKey& key) const { return h1 == key.h1 && h2 == key.h2; }
    };
    static_assert(std::is_trivially_copyable_v<Slot>);

    EntryMap() { allocate(1024); }
    ~EntryMap() { std::free(slots_); }
    EntryMap(const EntryMap&) = delete;
    EntryMap& operator=(const EntryMap&) = delete;

    // The slot of a key, inserted with count 0 when new.
    Slot& operator[](const HashKey& key) {
        if ((size_ + 1) * 2 > capacity_) grow();
        Slot& s = slots_[find(key)];
        if (s.count == 0) {
            s.h1 = key.h1;
            s.h2 = key.h2;
            ++size_;
        }
        return s;
    }
    void prefetch(const HashKey& key) const { __builtin_prefetch(&slots_[home(key.h1, key.h2)]); }
    const Slot* lookup(const HashKey& key) const {
        const Slot& s = slots_[find(key)];
        return s.count == 0 ? nullptr : &s;
    }
    int64_t groupsWithDuplicates() const {
        int64_t groups = 0;
        for (size_t i = 0; i < capacity_; ++i)
            if (slots_[i].count > 1) ++groups;
        return groups;
    }

private:
    size_t home(uint64_t h1, uint64_t h2) const {
        return static_cast<size_t>((h1 ^ h2) * 0x9e3779b97f4a7c15ULL >> 20) & (capacity_ - 1);
    }
    size_t find(const HashKey& key) const {
        const size_t mask = capacity_ - 1;
        size_t i = home(key.h1, key.h2);
        while (slots_[i].count != 0 && !slots_[i].holds(key)) i = (i + 1) & mask;
        return i;
    }
    void allocate(size_t capacity) {
        const size_t bytes = capacity * sizeof(Slot);
        slots_ = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        if (!slots_) throw std::bad_alloc();
        storage::adviseHugePages(slots_, bytes);
        capacity_ = capacity;
    }
    void grow() {
        Slot* old = slots_;
        const size_t oldCapacity = capacity_;
        allocate(capacity_ * 2);
        const size_t mask = capacity_ - 1;
        for (size_t j = 0; j < oldCapacity; ++j) {
            const Slot& s = old[j];
            if (s.count == 0) continue;
            size_t i = home(s.h1, s.h2);
            while (slots_[i].count != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
        std::free(old);
    }
    Slot* slots_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// The keys live in this many maps, chosen by a key's top bits. A record only
// meets records of its own map, so the maps take their records in parallel,
// each in row order; more maps than processors keep the workers even.
constexpr size_t kPartitionBits = 6;
constexpr size_t kPartitions = size_t{1} << kPartitionBits;

size_t partitionOf(const HashKey& key) {
    return static_cast<size_t>(key.h2 >> (64 - kPartitionBits));
}

class PartitionedEntries {
public:
    EntryMap& map(const HashKey& key) { return maps_[partitionOf(key)]; }
    const EntryMap& map(const HashKey& key) const { return maps_[partitionOf(key)]; }
    int64_t groupsWithDuplicates() const {
        int64_t groups = 0;
        for (const EntryMap& m : maps_) groups += m.groupsWithDuplicates();
        return groups;
    }

private:
    std::array<EntryMap, kPartitions> maps_;
};

// Rows per block whose keys are computed in parallel, then applied in order.
constexpr int64_t kKeyBlockRows = 1 << 18;

// The keys of every readable record from `first`, a block at a time:
// visit(blockStart, keys, present) with present[i] false for a record that
// could not be read.
template <typename Visit>
void forEachKeyBlock(const CSVRecordIndex& index, const ByteSource& snapshot,
                     const std::optional<std::vector<int64_t>>& keyColumns, int64_t first,
                     size_t workers, Visit&& visit) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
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
        visit(block, std::span<const HashKey>(keys), std::span<const uint8_t>(present));
    }
}

}  // namespace

DedupeOutcome dedupe(const CSVRecordIndex& index, const ByteSource& snapshot,
                     const std::optional<std::vector<int64_t>>& keyColumns, CSVDedupeKeep keep,
                     bool skipHeader, const platform::CancellationToken* cancel) {
    // Once cancelled every read comes back empty: the remaining blocks go
    // by without keys.
    const InterruptibleByteSource interruptible(snapshot, cancel);
    const ByteSource& source = cancel ? static_cast<const ByteSource&>(interruptible) : snapshot;
    DedupeOutcome outcome;
    PartitionedEntries entries;
    const int64_t first = skipHeader ? 1 : 0;
    const size_t workers =
        std::min<size_t>(kPartitions, std::max<size_t>(1, platform::activeProcessorCount()));
    // Per block, the records that repeat an earlier key (1), or with `keep`
    // last or none, the records to drop (1).
    std::vector<uint8_t> marks;
    const auto collect = [&](int64_t block, std::vector<int64_t>& into) {
        for (size_t i = 0; i < marks.size(); ++i)
            if (marks[i]) into.push_back(block + static_cast<int64_t>(i));
    };
    // Each worker takes the records of its own partitions, in row order.
    forEachKeyBlock(
        index, source, keyColumns, first, workers,
        [&](int64_t block, std::span<const HashKey> keys, std::span<const uint8_t> present) {
            marks.assign(keys.size(), 0);
            platform::concurrentPerform(workers, [&](size_t w) {
                // A key this many records ahead is fetched early when it is this
                // worker's (about 16 of its own keys ahead).
                const size_t ahead = 16 * workers;
                for (size_t i = 0; i < keys.size(); ++i) {
                    if (i + ahead < keys.size() && partitionOf(keys[i + ahead]) % workers == w)
                        entries.map(keys[i + ahead]).prefetch(keys[i + ahead]);
                    if (!present[i] || partitionOf(keys[i]) % workers != w) continue;
                    EntryMap& map = entries.map(keys[i]);
                    auto& slot = map[keys[i]];
                    const int64_t r = block + static_cast<int64_t>(i);
                    if (slot.count != 0) marks[i] = 1;
                    slot.last = r;
                    ++slot.count;
                }
            });
            collect(block, outcome.duplicateRows);
        });
    outcome.duplicateGroups = entries.groupsWithDuplicates();
    switch (keep) {
        case CSVDedupeKeep::first:
            outcome.dropRows = outcome.duplicateRows;
            break;
        case CSVDedupeKeep::last:
        case CSVDedupeKeep::none:
            forEachKeyBlock(index, source, keyColumns, first, workers,
                            [&](int64_t block, std::span<const HashKey> keys,
                                std::span<const uint8_t> present) {
                                marks.assign(keys.size(), 0);
                                const size_t count = keys.size();
                                const size_t parts = std::min(workers, (count + 4095) / 4096);
                                platform::concurrentPerform(parts, [&](size_t w) {
                                    const size_t b = count * w / parts, e = count * (w + 1) / parts;
                                    for (size_t i = b; i < e; ++i) {
                                        if (!present[i]) continue;
                                        const auto* slot = entries.map(keys[i]).lookup(keys[i]);
                                        if (!slot || slot->count <= 1) continue;
                                        if (keep == CSVDedupeKeep::none ||
                                            slot->last != block + static_cast<int64_t>(i))
                                            marks[i] = 1;
                                    }
                                });
                                collect(block, outcome.dropRows);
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
                 bool& truncated, int64_t* rowsScanned, std::vector<size_t>& cut,
                 const platform::CancellationToken* cancel,
                 const std::function<void(double)>& progress) {
    RecordReader reader(index, snapshot);
    const int64_t rows = reader.rowCount();
    std::unordered_map<std::string, size_t> positions;
    std::vector<char> wasCut;
    std::vector<CSVField> fields;
    const size_t fieldsNeeded = column >= 0 ? static_cast<size_t>(column) + 1 : 1;
    for (int64_t r = skipHeader ? 1 : 0; r < rows; ++r) {
        if ((r & 0xFFF) == 0) {
            if (cancel && cancel->isCancelled()) break;
            if (progress) progress(static_cast<double>(r) / static_cast<double>(rows));
        }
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
                                    int64_t column, bool skipHeader, int64_t distinctCap,
                                    const platform::CancellationToken* cancel,
                                    const std::function<void(double)>& progress) {
    ColumnValueCounts result;
    countValues(index, snapshot, column, skipHeader, distinctCap, true, result.values,
                result.distinctTruncated, &result.rowsScanned, result.cutValues, cancel, progress);
    return result;
}

FrequencyCounts frequencyCounts(const CSVRecordIndex& index, const ByteSource& snapshot,
                                int64_t column, bool skipHeader, int64_t distinctCap,
                                const platform::CancellationToken* cancel,
                                const std::function<void(double)>& progress) {
    FrequencyCounts result;
    countValues(index, snapshot, column, skipHeader, distinctCap, false, result.values,
                result.capReached, nullptr, result.cutValues, cancel, progress);
    return result;
}

}  // namespace tavrin::csv::CSVAnalysis
