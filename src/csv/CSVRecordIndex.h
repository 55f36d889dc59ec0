#pragma once
// The record index of one CSV document: where each record starts, its field
// count, which records broke the quoting rules, and the health statistics
// that decide how much editing the grid allows. Built by a background scan in
// 4 MiB chunks and readable while it grows; aligned edits patch it in place.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVField.h"
#include "platform/CancellationToken.h"

namespace tavrin::csv {

enum class CSVParseState { normal, warning, degraded, failed };
std::string_view toRaw(CSVParseState state);
std::optional<CSVParseState> parseStateFromRaw(std::string_view raw);

struct CSVStructureStats {
    int64_t expectedColumns = 0;
    int64_t rowCount = 0;
    int64_t malformedRowCount = 0;
    int64_t maxContiguousMalformed = 0;
    // In ascending order: the first kMalformedRowsListCap malformed rows.
    std::vector<int64_t> malformedRows;
    bool unterminatedQuote = false;

    CSVParseState parseState() const;
};

struct ByteRange {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

inline constexpr int64_t kScanChunkBytes = 4 * 1024 * 1024;
inline constexpr int64_t kExpectedColumnsSampleRows = 1000;
inline constexpr size_t kMalformedRowsListCap = 10000;
inline constexpr uint32_t kMaxStoredFieldCount = 65535;
inline constexpr double kProgressStep = 0.02;
inline constexpr int64_t kDegradedRunLength = 20;
// The row table is reserved ahead for at most one row per this many bytes.
inline constexpr int64_t kReserveBytesPerRowFloor = 16;
inline constexpr double kDegradedFraction = 0.1;

class CSVRecordIndex : public std::enable_shared_from_this<CSVRecordIndex> {
public:
    explicit CSVRecordIndex(CSVDelimiter delimiter);

    struct ScanOptions {
        uint8_t newline = kLF;
        // Polled before every chunk and before finishing; once set, the
        // build is abandoned.
        std::shared_ptr<const platform::CancellationToken> cancellation;
        // Fraction 0…1, posted to the main loop after the first chunk, then at
        // most once per 2 %.
        std::function<void(double)> progress;
        // Posted to the main loop when the scan completes.
        std::function<void(std::shared_ptr<CSVRecordIndex>)> completion;
    };
    // The background build; runs on the calling thread. Returns false when cancelled.
    bool scan(const ByteSource& snapshot, const ScanOptions& options);

    CSVStructureStats stats() const;
    // Moves whenever the malformed-row list may have changed, and no two
    // indexes share a value: a reader keeps its copy of the list until this
    // moves instead of copying the list out of stats() each time.
    uint64_t malformedRowsVersion() const;
    CSVParseState parseState() const;
    std::optional<ByteRange> byteRange(int64_t row) const;
    std::optional<int64_t> row(int64_t containingByte) const;
    bool isAnomalous(int64_t row) const;

    // Edit patches, of a complete index only: while the scan runs, its
    // thread moves the table's storage and readies the pages past its end
    // without the lock, counting on being the only one to change it.
    void shiftRows(int64_t afterRow, int64_t byteDelta);
    void removeRows(const std::vector<int64_t>& rows);
    void insertRow(int64_t at, int64_t start, int64_t fieldCount, int64_t byteLength);
    void applyRowByteDeltas(const std::vector<int64_t>& deltas,
                            const std::vector<uint16_t>* fieldCounts, int64_t expectedColumnsDelta);
    // The same for a few changed rows: (row, new minus old length) pairs in
    // ascending row order; field counts and anomaly marks stay.
    void applySparseRowByteDeltas(const std::vector<std::pair<int64_t, int64_t>>& rowDeltas);

    // A consistent copy of the row table, taken under the lock.
    struct RowTable {
        std::vector<uint64_t> rowStarts;
        std::vector<uint16_t> fieldCounts;
        int64_t bytesScanned = 0;
        bool isComplete = false;
        // Row i's bit is bit i % 64 of word i / 64; a missing word is clear.
        std::vector<uint64_t> anomalyBits;
        int64_t expectedColumns = 0;
        // Counts the index's changes: a patch prepared from this copy
        // installs only while it is unchanged.
        uint64_t generation = 0;

        bool isAnomalous(int64_t row) const {
            const size_t word = static_cast<size_t>(row / 64);
            return word < anomalyBits.size() && ((anomalyBits[word] >> (row % 64)) & 1) != 0;
        }
    };
    // Without field counts unless asked for (the analyses need only starts).
    // Taken in slices, each under the lock, so that readers wait at most for
    // one slice's copy; the copy is still one state of the index (the one
    // of its generation).
    RowTable copyRows(bool withFieldCounts = true) const;
    // copyRows with slices of `sliceRows` rows; `betweenSlices`, when set,
    // runs after every slice but the last with the lock released (tests
    // change the index there).
    RowTable copyRowsInSlices(bool withFieldCounts, size_t sliceRows,
                              const std::function<void()>& betweenSlices) const;

    // Rows that break the table's shape, counted in row order.
    struct MalformedTally {
        int64_t malformedCount = 0;
        int64_t anomalyRowCount = 0;
        int64_t maxContiguousRun = 0;
        int64_t currentRun = 0;
        std::vector<int64_t> malformedRows;  // the first kMalformedRowsListCap

        void count(int64_t row, bool malformed) {
            if (malformed) {
                ++malformedCount;
                ++currentRun;
                maxContiguousRun = std::max(maxContiguousRun, currentRun);
                if (malformedRows.size() < kMalformedRowsListCap) malformedRows.push_back(row);
            } else {
                currentRun = 0;
            }
        }
    };
    // A row-length patch worked out off the main thread against a copy of
    // the row table (copyRows): every row's new start, the new field counts
    // and the statistics they give. Installing it is a swap of the arrays.
    struct PreparedRowPatch {
        bool valid = false;
        uint64_t generation = 0;
        std::vector<uint64_t> rowStarts;
        std::vector<uint16_t> fieldCounts;
        int64_t expectedColumns = 0;
        int64_t byteDelta = 0;
        MalformedTally tally;

        size_t memoryBytes() const {
            return rowStarts.capacity() * sizeof(uint64_t) +
                   fieldCounts.capacity() * sizeof(uint16_t);
        }
    };
    // The patch of applyRowByteDeltas prepared from `base` (any thread); an
    // invalid patch when the deltas or counts do not cover its rows.
    static PreparedRowPatch prepareRowByteDeltas(RowTable base, const std::vector<int64_t>& deltas,
                                                 std::vector<uint16_t> fieldCounts,
                                                 int64_t expectedColumnsDelta);
    // Installs a prepared patch when the index is still the one its base was
    // copied from; false (nothing changes) when it was changed since or the
    // patch is invalid. The index's previous arrays are left in `patch`, for
    // the caller to free where it likes.
    bool commitRowPatch(PreparedRowPatch& patch);

    // An index of its own holding this one's state as it is now (row starts,
    // field counts, anomaly bits, bytes scanned, expected columns, health):
    // what a background walk reads while edits go on patching the live
    // index. Nothing changes it afterwards.
    //
    // Taking it is cheap: the rows are copied by the view's first reader
    // (the walk, off the main thread), in slices, each under this index's
    // lock. A change to this index before that copy is done first finishes
    // it, so the view is always the state of the moment it was taken.
    std::shared_ptr<const CSVRecordIndex> frozenView() const;
    // frozenView with the reader's copy in slices of `sliceRows` rows;
    // `betweenSlices`, when set, runs after every slice but the last with
    // the lock released (tests change the index there).
    std::shared_ptr<const CSVRecordIndex> frozenViewInSlices(
        size_t sliceRows, std::function<void()> betweenSlices) const;

    // Start and end of a record as the analyses read it: end is the next
    // start, or bytesScanned for the last row when the index is complete.
    std::optional<ByteRange> recordBounds(int64_t row, bool requireComplete) const;

    int64_t rowCount() const;
    int64_t expectedColumns() const;
    int64_t bytesScanned() const;
    int64_t totalBytes() const;
    void setTotalBytes(int64_t bytes);
    bool isComplete() const;
    const CSVDelimiter& delimiter() const { return delimiter_; }
    std::optional<uint16_t> fieldCount(int64_t row) const;

    // Appends a row at the end (the row append of the window): no recompute.
    void appendRow(int64_t start, int64_t fieldCount, int64_t byteLength);

    // Batch of scanned rows handed over once per chunk.
    struct Batch {
        std::vector<uint64_t> rowStarts;
        std::vector<uint16_t> fieldCounts;
        std::vector<uint32_t> anomalies;  // positions within the batch
        void clear() {
            rowStarts.clear();
            fieldCounts.clear();
            anomalies.clear();
        }
    };
    void publish(const Batch& batch, int64_t bytesScanned);

private:
    // Lock held by the caller for all of these.
    void markAnomalous(int64_t row);
    void growAnomalyBits();
    void lockExpectedColumns();
    void recomputeMalformed();
    void malformedRowsChanged();
    static MalformedTally tallyMalformed(const std::vector<uint16_t>& fieldCounts,
                                         const std::vector<uint64_t>& anomalyBits, size_t rows,
                                         int64_t expectedColumns);
    void countIntoStats(int64_t row);
    bool anomalousLocked(int64_t row) const;
    CSVStructureStats statsLocked() const;
    void finishScan(bool unterminated);
    void reserveFor(int64_t documentLength);

    // A frozen view's rows while they are being copied from its source.
    struct PendingFreeze;
    // Of a view: completes the copy of its rows, if it is not done yet;
    // every reader of the rows calls it first.
    void settleView() const;
    // Of the source, lock held: finishes the copy of every view taken and
    // not yet read, before its rows change.
    void finishPendingFreezes();

    mutable std::mutex lock_;
    // The row count and completion as last changed under lock_: rowCount()
    // and isComplete() read them without the lock, so that a window asking
    // between frames never waits while the scan's thread (which runs below
    // the main thread's priority) appends a batch.
    std::atomic<int64_t> publishedRows_{0};
    std::atomic<bool> complete_{false};
    // Lock held: publishes the table's row count and completion to them.
    void noteRowsChanged();
    bool isView_ = false;
    // Of a view whose rows are still to be copied: the copy, and the index
    // it copies from (kept until the copy is done).
    mutable std::shared_ptr<PendingFreeze> pendingFill_;
    mutable std::shared_ptr<const CSVRecordIndex> freezeSource_;
    mutable std::mutex fillLock_;
    mutable std::atomic<bool> filled_{true};
    // Of the source: its views whose rows are still to be copied.
    mutable std::vector<std::weak_ptr<PendingFreeze>> pendingFreezes_;
    std::vector<uint64_t> rowStarts_;
    std::vector<uint16_t> fieldCounts_;
    std::vector<uint64_t> anomalyBits_;
    int64_t expectedColumns_ = 0;
    bool expectedLocked_ = false;
    MalformedTally tally_;
    bool unterminatedQuote_ = false;
    uint64_t generation_ = 0;
    // Moves with every change to rows already in the table (appends leave
    // them as they were and do not move it).
    uint64_t rewrites_ = 0;
    uint64_t malformedRowsVersion_ = 0;
    int64_t bytesScanned_ = 0;
    int64_t totalBytes_ = 0;
    bool isComplete_ = false;
    const CSVDelimiter delimiter_;

public:
    int64_t anomalyRowCount() const;
};

// Runs the record state machine over one buffer of a document, as the index
// scan does chunk by chunk: appends every record that ends in it to the batch.
// `base` is the buffer's document offset; `recordStart` carries over.
void scanRecords(const uint8_t* data, size_t size, int64_t base, CSVRecordScanState& state,
                 int64_t& recordStart, CSVRecordIndex::Batch& batch);
// The two builds behind scanRecords, for tests: the baseline (SSE2) one and,
// on processors that have it, the AVX2 one.
bool processorHasAVX2();
void scanRecordsBaseline(const uint8_t* data, size_t size, int64_t base, CSVRecordScanState& state,
                         int64_t& recordStart, CSVRecordIndex::Batch& batch);
void scanRecordsAVX2(const uint8_t* data, size_t size, int64_t base, CSVRecordScanState& state,
                     int64_t& recordStart, CSVRecordIndex::Batch& batch);

}  // namespace tavrin::csv
