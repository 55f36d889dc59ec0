#include "csv/CSVRecordIndex.h"
#include "csv/RecordScanKernel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/MainLoop.h"
#include "storage/HugePages.h"

namespace tavrin::csv {

std::string_view toRaw(CSVParseState state) {
    switch (state) {
        case CSVParseState::normal:
            return "Normal";
        case CSVParseState::warning:
            return "Warning";
        case CSVParseState::degraded:
            return "Degraded";
        case CSVParseState::failed:
            return "Failed";
    }
    return "Failed";
}

std::optional<CSVParseState> parseStateFromRaw(std::string_view raw) {
    for (auto s : {CSVParseState::normal, CSVParseState::warning, CSVParseState::degraded,
                   CSVParseState::failed})
        if (toRaw(s) == raw) return s;
    return std::nullopt;
}

CSVParseState CSVStructureStats::parseState() const {
    if (rowCount < 1 || expectedColumns < 1) return CSVParseState::failed;
    if (maxContiguousMalformed > kDegradedRunLength) return CSVParseState::degraded;
    if (static_cast<double>(malformedRowCount) / static_cast<double>(rowCount) > kDegradedFraction)
        return CSVParseState::degraded;
    if (malformedRowCount >= 1) return CSVParseState::warning;
    return CSVParseState::normal;
}

namespace {

// Versions of malformed-row lists, unique across every index.
std::atomic<uint64_t> nextMalformedRowsVersion{1};

}  // namespace

CSVRecordIndex::CSVRecordIndex(CSVDelimiter delimiter) : delimiter_(std::move(delimiter)) {
    malformedRowsChanged();
}

void CSVRecordIndex::malformedRowsChanged() {
    malformedRowsVersion_ = nextMalformedRowsVersion.fetch_add(1, std::memory_order_relaxed);
}

uint64_t CSVRecordIndex::malformedRowsVersion() const {
    std::lock_guard guard(lock_);
    return malformedRowsVersion_;
}

// ---------------------------------------------------------------- scanning

bool processorHasAVX2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("popcnt");
    return avx2;
}

void scanRecordsBaseline(const uint8_t* data, size_t size, int64_t base, CSVRecordScanState& st,
                         int64_t& recordStart, CSVRecordIndex::Batch& batch) {
    scanRecordsKernel(data, size, base, st, recordStart, batch);
}

void scanRecords(const uint8_t* data, size_t size, int64_t base, CSVRecordScanState& st,
                 int64_t& recordStart, CSVRecordIndex::Batch& batch) {
    if (processorHasAVX2())
        scanRecordsAVX2(data, size, base, st, recordStart, batch);
    else
        scanRecordsKernel(data, size, base, st, recordStart, batch);
}

namespace {

// One chunk scanned from an assumed state, in parallel with its neighbours.
// Every record end resets the state machine, so from the first record end
// that the exact state also reaches, the speculative results are exact.
struct SpeculativeChunk {
    std::vector<uint8_t> head;   // the chunk's first piece, kept for the splice
    std::vector<uint8_t> piece;  // the piece being scanned
    bool readOK = true;
    size_t skip = 0;  // a byte order mark at the document start
    CSVRecordIndex::Batch batch;
    CSVRecordScanState endState;
    int64_t finalRecordStart = 0;  // start of the record open at the chunk end
};

constexpr int64_t kUnknownStart = -1;

// A chunk is read and scanned in pieces that stay in the processor's cache.
constexpr int64_t kScanPieceBytes = 256 * 1024;

// Scans the chunk [offset, end) from an assumed state, piece by piece.
void scanSpeculatively(SpeculativeChunk& c, const ByteSource& snapshot, int64_t offset, int64_t end,
                       const CSVRecordScanState& initial) {
    c.batch.clear();
    c.endState = initial;
    c.finalRecordStart = kUnknownStart;
    c.readOK = true;
    c.skip = 0;
    for (int64_t at = offset; at < end; at += kScanPieceBytes) {
        const int64_t pieceEnd = std::min(at + kScanPieceBytes, end);
        std::vector<uint8_t>& buffer = at == offset ? c.head : c.piece;
        if (!snapshot.read(at, pieceEnd, buffer) ||
            static_cast<int64_t>(buffer.size()) != pieceEnd - at) {
            c.readOK = false;
            return;
        }
        size_t skip = 0;
        if (at == 0 && hasByteOrderMark(buffer)) skip = c.skip = kByteOrderMark.size();
        scanRecords(buffer.data() + skip, buffer.size() - skip, at + static_cast<int64_t>(skip),
                    c.endState, c.finalRecordStart, c.batch);
    }
}

// The head of a document, published before the rest of the first chunk is
// read: a viewer draws the first screen of a large file after a fraction of
// a chunk's work.
constexpr int64_t kHeadPublishBytes = 512 * 1024;

// Scans [offset, end) from the exact state, piece by piece. Returns false on
// a short read.
bool scanExactly(const ByteSource& snapshot, int64_t offset, int64_t end,
                 std::vector<uint8_t>& piece, CSVRecordScanState& state, int64_t& recordStart,
                 CSVRecordIndex::Batch& out) {
    for (int64_t at = offset; at < end; at += kScanPieceBytes) {
        const int64_t pieceEnd = std::min(at + kScanPieceBytes, end);
        if (!snapshot.read(at, pieceEnd, piece) ||
            static_cast<int64_t>(piece.size()) != pieceEnd - at)
            return false;
        const size_t skip = at == 0 && hasByteOrderMark(piece) ? kByteOrderMark.size() : 0;
        scanRecords(piece.data() + skip, piece.size() - skip, at + static_cast<int64_t>(skip),
                    state, recordStart, out);
    }
    return true;
}

// Splices a speculative chunk onto the exact state: appends the chunk's rows
// to `out` and advances `state` and `recordStart`. Returns false when the
// chunk could not be read again for an exact scan.
bool resolveChunk(SpeculativeChunk& chunk, const ByteSource& snapshot, int64_t offset, int64_t end,
                  CSVRecordScanState& state, int64_t& recordStart, CSVRecordIndex::Batch& out) {
    auto exactScan = [&] {
        std::vector<uint8_t>& bytes = chunk.piece;
        if (!snapshot.read(offset, end, bytes) ||
            static_cast<int64_t>(bytes.size()) != end - offset)
            return false;
        const size_t skip = offset == 0 && hasByteOrderMark(bytes) ? kByteOrderMark.size() : 0;
        scanRecords(bytes.data() + skip, bytes.size() - skip, offset + static_cast<int64_t>(skip),
                    state, recordStart, out);
        return true;
    };
    const uint8_t* data = chunk.head.data() + chunk.skip;
    const size_t n = chunk.head.size() - chunk.skip;
    const int64_t base = offset + static_cast<int64_t>(chunk.skip);
    CSVRecordScanState exact = state;
    size_t pos = 0;
    bool ended = false;
    while (pos < n) {
        if (exact.step(data[pos++])) {
            ended = true;
            break;
        }
    }
    if (!ended) return exactScan();  // no record ends in the first piece
    const int64_t endAbs = base + static_cast<int64_t>(pos);
    // Speculative record ends, ascending: each next start, then the final start.
    const auto& starts = chunk.batch.rowStarts;
    auto endAt = [&](size_t k) {
        return k + 1 < starts.size() ? static_cast<int64_t>(starts[k + 1]) : chunk.finalRecordStart;
    };
    size_t lo = 0, hi = starts.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (endAt(mid) < endAbs)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < starts.size() && endAt(lo) == endAbs) {
        out.rowStarts.push_back(static_cast<uint64_t>(recordStart));
        out.fieldCounts.push_back(
            static_cast<uint16_t>(std::min<int64_t>(exact.fieldCount, kMaxStoredFieldCount)));
        if (exact.anomaly) out.anomalies.push_back(static_cast<uint32_t>(out.rowStarts.size() - 1));
        const size_t first = out.rowStarts.size();
        for (size_t k = lo + 1; k < starts.size(); ++k) {
            out.rowStarts.push_back(starts[k]);
            out.fieldCounts.push_back(chunk.batch.fieldCounts[k]);
        }
        for (uint32_t a : chunk.batch.anomalies)
            if (a > lo) out.anomalies.push_back(static_cast<uint32_t>(first + (a - lo - 1)));
        state = chunk.endState;
        recordStart = chunk.finalRecordStart;
        return true;
    }
    // The trajectories never met: scan the chunk exactly.
    return exactScan();
}

// Faults in the pages of [begin, begin + bytes) writable, without changing
// their bytes (older kernels lack the advice: the first write then faults
// each page itself).
void populate(const void* begin, size_t bytes) {
    if (bytes == 0) return;
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
    const auto until = reinterpret_cast<uintptr_t>(begin) + bytes;
    (void)::madvise(reinterpret_cast<void*>(from), until - from, MADV_POPULATE_WRITE);
}

// Makes the pages that the next `incoming` elements past the end of `v`
// will occupy ready for the append under the index lock: faulted in, then
// written once each (a word of storage past the vector's elements, which
// no reader reads), so that the append is a plain copy and readers never
// wait for the first write to a page. Only the scanning thread appends,
// and nothing else moves the table's storage while the scan runs, so
// reading the vector's extent and writing past it here races with nothing.
template <typename T>
void readyTail(std::vector<T>& v, size_t incoming) {
    const size_t room = std::min(incoming, v.capacity() - v.size());
    if (room == 0) return;
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    T* at = v.data() + v.size();
    T* const end = at + room;
    populate(at, room * sizeof(T));
    while (at < end) {
        *static_cast<volatile T*>(at) = T{};
        at = reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(at) & ~(page - 1)) + page);
    }
}

// Moves the row table of a scan in progress into storage for `rows` rows.
// The scanning thread is the only writer of a table under construction, so
// it copies the table while readers go on reading it; under the lock only
// the storage is swapped, and the old storage is freed after it.
void growRowStorage(std::vector<uint64_t>& starts, std::vector<uint16_t>& counts,
                    std::vector<uint64_t>& anomalyWords, size_t rows, std::mutex& lock,
                    const bool& complete) {
    size_t have = 0;
    const uint64_t* before = nullptr;
    {
        std::lock_guard guard(lock);
        if (complete || (starts.capacity() >= rows && counts.capacity() >= rows)) return;
        have = starts.size();
        before = starts.data();
    }
    std::vector<uint64_t> grownStarts;
    std::vector<uint16_t> grownCounts;
    std::vector<uint64_t> grownWords;
    grownStarts.reserve(rows);
    grownCounts.reserve(rows);
    grownWords.reserve(std::max(anomalyWords.capacity(), (rows + 63) / 64));
    grownStarts.assign(starts.begin(), starts.begin() + static_cast<ptrdiff_t>(have));
    grownCounts.assign(counts.begin(), counts.begin() + static_cast<ptrdiff_t>(have));
    grownWords.assign(anomalyWords.begin(), anomalyWords.end());
    std::lock_guard guard(lock);
    // A table that changed meanwhile keeps its storage and grows in place.
    if (complete || starts.size() != have || starts.data() != before ||
        anomalyWords.size() != grownWords.size())
        return;
    starts.swap(grownStarts);
    counts.swap(grownCounts);
    anomalyWords.swap(grownWords);
}

}  // namespace

bool CSVRecordIndex::scan(const ByteSource& snapshot, const ScanOptions& options) {
    const int64_t length = snapshot.totalLength();
    CSVRecordScanState st(delimiter_.byte, options.newline);
    // A byte order mark at the start belongs to the document: the first
    // record starts after it.
    int64_t recordStart = 0;
    if (length >= static_cast<int64_t>(kByteOrderMark.size()) &&
        hasByteOrderMark(snapshot.bytes(0, static_cast<int64_t>(kByteOrderMark.size()))))
        recordStart = static_cast<int64_t>(kByteOrderMark.size());
    double lastFraction = 0;
    Batch batch;
    auto cancelled = [&] { return options.cancellation && options.cancellation->isCancelled(); };
    auto post = [](std::function<void()> task) { platform::postToMainLoop(std::move(task)); };
    const int64_t chunkCount = (length + kScanChunkBytes - 1) / kScanChunkBytes;
    // A group takes as many chunks as bulk work has lanes: the scanning
    // thread is one, the others run below the main thread's priority, so
    // that a window drawing while the index builds keeps a processor.
    const int64_t groupSize =
        std::min<int64_t>(chunkCount, static_cast<int64_t>(storage::bulkThreadCount()));
    std::vector<SpeculativeChunk> group(static_cast<size_t>(std::max<int64_t>(groupSize, 1)));
    // The first chunk is scanned alone and its rows published (and
    // announced) at once, so that a viewer can draw the head of a large
    // file long before the first parallel group would be done.
    for (int64_t firstChunk = 0, count = 0; firstChunk < chunkCount; firstChunk += count) {
        if (cancelled()) return false;
        count = firstChunk == 0 ? 1 : std::min(groupSize, chunkCount - firstChunk);
        if (firstChunk == 0) {
            // Its start state is known: it is scanned exactly, and its head
            // published first on its own (announced with the whole chunk).
            const int64_t end = std::min(kScanChunkBytes, length);
            const int64_t head = std::min(kHeadPublishBytes, end);
            std::vector<uint8_t>& piece = group[0].piece;
            bool read = scanExactly(snapshot, 0, head, piece, st, recordStart, batch);
            if (read && head < end) {
                // A head without a whole record waits for the rest.
                if (!batch.rowStarts.empty()) {
                    publish(batch, head);
                    batch.clear();
                }
                read = scanExactly(snapshot, head, end, piece, st, recordStart, batch);
            }
            // A short read means the file shrank under the snapshot: the scan
            // is abandoned like a cancelled one (the document reloads).
            if (!read) return false;
        } else {
            // Read and scan the chunks of this group in parallel, each from
            // an assumed start state.
            storage::forEachPartInParallel(static_cast<size_t>(count), [&](size_t g) {
                const int64_t offset = (firstChunk + static_cast<int64_t>(g)) * kScanChunkBytes;
                scanSpeculatively(group[g], snapshot, offset,
                                  std::min(offset + kScanChunkBytes, length),
                                  CSVRecordScanState(st.delimiter, st.newline));
            });
        }
        for (int64_t g = 0; g < count; ++g) {
            if (g > 0 && cancelled()) return false;
            const int64_t offset = (firstChunk + g) * kScanChunkBytes;
            const int64_t end = std::min(offset + kScanChunkBytes, length);
            // The first chunk's rows are in `batch` already.
            if (firstChunk > 0) {
                // A short read: as above.
                if (!group[static_cast<size_t>(g)].readOK) return false;
                if (!resolveChunk(group[static_cast<size_t>(g)], snapshot, offset, end, st,
                                  recordStart, batch))
                    return false;
            }
            publish(batch, end);
            batch.clear();
            if (firstChunk == 0 && g == 0) reserveFor(length);
            if (options.progress && length > 0) {
                const double fraction = static_cast<double>(end) / static_cast<double>(length);
                if (fraction - lastFraction >= kProgressStep || firstChunk == 0) {
                    lastFraction = fraction;
                    auto progress = options.progress;
                    post([progress, fraction] { progress(fraction); });
                }
            }
        }
    }
    if (cancelled()) return false;
    if (length - recordStart >= 1) {
        batch.rowStarts.push_back(static_cast<uint64_t>(recordStart));
        batch.fieldCounts.push_back(
            static_cast<uint16_t>(std::min<int64_t>(st.fieldCount, kMaxStoredFieldCount)));
        if (st.anomaly || st.state == 1) batch.anomalies.push_back(0);
        publish(batch, length);
    }
    finishScan(st.state == 1);
    if (options.completion) {
        auto completion = options.completion;
        auto self = shared_from_this();
        post([completion, self] { completion(self); });
    }
    return true;
}

void CSVRecordIndex::reserveFor(int64_t documentLength) {
    // Growing the row table by doubling copies it again and again; reserve
    // what the first chunk's record density predicts (plus a margin).
    size_t rows = 0;
    int64_t scanned = 0;
    {
        std::lock_guard guard(lock_);
        rows = rowStarts_.size();
        scanned = bytesScanned_;
    }
    if (rows == 0 || scanned <= 0) return;
    const double perByte = static_cast<double>(rows) / static_cast<double>(scanned);
    // Capped, so that a first chunk of tiny records cannot reserve a row per
    // byte of a huge document; beyond the reservation the arrays just grow.
    const size_t cap = static_cast<size_t>(documentLength / kReserveBytesPerRowFloor) + 1024;
    const size_t estimate = std::min(
        static_cast<size_t>(perByte * static_cast<double>(documentLength) * 1.05) + 1024, cap);
    growRowStorage(rowStarts_, fieldCounts_, anomalyBits_, estimate, lock_, isComplete_);
}

void CSVRecordIndex::finishScan(bool unterminated) {
    std::lock_guard guard(lock_);
    ++generation_;
    const int64_t malformedBefore = tally_.malformedCount;
    lockExpectedColumns();
    if (tally_.malformedCount != malformedBefore) malformedRowsChanged();
    if (unterminated) unterminatedQuote_ = true;
    isComplete_ = true;
    noteRowsChanged();
}

void CSVRecordIndex::noteRowsChanged() {
    publishedRows_.store(static_cast<int64_t>(rowStarts_.size()), std::memory_order_release);
    complete_.store(isComplete_, std::memory_order_release);
}

void CSVRecordIndex::publish(const Batch& batch, int64_t bytesScanned) {
    // Readers wait for the lock while a batch is appended: storage for it is
    // made ready before the lock is taken, so that the append is a plain
    // copy into memory that is already there.
    const size_t incoming = batch.rowStarts.size();
    if (incoming > 0) {
        size_t rows = 0, capacity = 0;
        {
            std::lock_guard guard(lock_);
            rows = rowStarts_.size();
            capacity = std::min(rowStarts_.capacity(), fieldCounts_.capacity());
        }
        if (rows + incoming > capacity)
            growRowStorage(rowStarts_, fieldCounts_, anomalyBits_,
                           std::max(rows + incoming, capacity + capacity / 2), lock_, isComplete_);
        readyTail(rowStarts_, incoming);
        readyTail(fieldCounts_, incoming);
        // The anomaly words the batch's rows reach, and one for a word
        // boundary.
        readyTail(anomalyBits_, incoming / 64 + 2);
    }
    std::lock_guard guard(lock_);
    bytesScanned_ = bytesScanned;
    ++generation_;
    finishPendingFreezes();
    if (batch.rowStarts.empty()) return;
    const int64_t first = static_cast<int64_t>(rowStarts_.size());
    rowStarts_.insert(rowStarts_.end(), batch.rowStarts.begin(), batch.rowStarts.end());
    fieldCounts_.insert(fieldCounts_.end(), batch.fieldCounts.begin(), batch.fieldCounts.end());
    for (uint32_t a : batch.anomalies) markAnomalous(first + a);
    growAnomalyBits();
    noteRowsChanged();
    // Appended rows only add to the list: it changed if the count did.
    const int64_t malformedBefore = tally_.malformedCount;
    if (!expectedLocked_) {
        if (rowStarts_.size() < static_cast<size_t>(kExpectedColumnsSampleRows)) return;
        lockExpectedColumns();
    } else {
        for (int64_t r = first; r < static_cast<int64_t>(rowStarts_.size()); ++r) countIntoStats(r);
    }
    if (tally_.malformedCount != malformedBefore) malformedRowsChanged();
}

// ---------------------------------------------------------------- statistics

void CSVRecordIndex::markAnomalous(int64_t row) {
    const size_t word = static_cast<size_t>(row / 64);
    if (anomalyBits_.size() <= word) anomalyBits_.resize(word + 1, 0);
    anomalyBits_[word] |= 1ULL << (row % 64);
    ++tally_.anomalyRowCount;
}

void CSVRecordIndex::growAnomalyBits() {
    const size_t need = (rowStarts_.size() + 63) / 64;
    if (anomalyBits_.size() < need) anomalyBits_.resize(need, 0);
}

bool CSVRecordIndex::anomalousLocked(int64_t row) const {
    if (row < 0 || row >= static_cast<int64_t>(rowStarts_.size())) return true;
    const size_t word = static_cast<size_t>(row / 64);
    if (word >= anomalyBits_.size()) return true;
    return (anomalyBits_[word] >> (row % 64)) & 1;
}

void CSVRecordIndex::countIntoStats(int64_t row) {
    tally_.count(row,
                 static_cast<int64_t>(fieldCounts_[static_cast<size_t>(row)]) != expectedColumns_ ||
                     anomalousLocked(row));
}

void CSVRecordIndex::lockExpectedColumns() {
    if (expectedLocked_) return;
    expectedLocked_ = true;
    const size_t sample =
        std::min(rowStarts_.size(), static_cast<size_t>(kExpectedColumnsSampleRows));
    if (sample == 0) {
        expectedColumns_ = 1;
    } else {
        std::map<uint16_t, int64_t> tally;
        for (size_t r = 0; r < sample; ++r) ++tally[fieldCounts_[r]];
        int64_t bestCount = -1;
        for (const auto& [count, freq] : tally)
            if (freq >= bestCount) {  // ascending keys: a larger count wins a tie
                bestCount = freq;
                expectedColumns_ = count;
            }
    }
    for (int64_t r = 0; r < static_cast<int64_t>(rowStarts_.size()); ++r) countIntoStats(r);
}

CSVRecordIndex::MalformedTally CSVRecordIndex::tallyMalformed(
    const std::vector<uint16_t>& fieldCounts, const std::vector<uint64_t>& anomalyBits, size_t rows,
    int64_t expectedColumns) {
    MalformedTally tally;
    for (size_t r = 0; r < rows; ++r) {
        // A row without its anomaly word counts as anomalous, as anomalousLocked has it.
        const size_t word = r / 64;
        const bool anomalous = word >= anomalyBits.size() || ((anomalyBits[word] >> (r % 64)) & 1);
        if (anomalous) ++tally.anomalyRowCount;
        const bool wrongWidth =
            r >= fieldCounts.size() || static_cast<int64_t>(fieldCounts[r]) != expectedColumns;
        tally.count(static_cast<int64_t>(r), wrongWidth || anomalous);
    }
    return tally;
}

void CSVRecordIndex::recomputeMalformed() {
    tally_ = tallyMalformed(fieldCounts_, anomalyBits_, rowStarts_.size(), expectedColumns_);
    malformedRowsChanged();
}

CSVStructureStats CSVRecordIndex::statsLocked() const {
    CSVStructureStats s;
    s.expectedColumns = expectedColumns_;
    s.rowCount = static_cast<int64_t>(rowStarts_.size());
    s.malformedRowCount = tally_.malformedCount;
    s.maxContiguousMalformed = tally_.maxContiguousRun;
    s.malformedRows = tally_.malformedRows;
    s.unterminatedQuote = unterminatedQuote_;
    return s;
}

CSVStructureStats CSVRecordIndex::stats() const {
    settleView();
    std::lock_guard guard(lock_);
    return statsLocked();
}

CSVParseState CSVRecordIndex::parseState() const {
    settleView();
    std::lock_guard guard(lock_);
    if (isComplete_ && rowStarts_.empty()) return CSVParseState::normal;
    const CSVParseState s = statsLocked().parseState();
    return s == CSVParseState::failed ? CSVParseState::degraded : s;
}

// ---------------------------------------------------------------- lookups

std::optional<ByteRange> CSVRecordIndex::byteRange(int64_t row) const {
    settleView();
    std::lock_guard guard(lock_);
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    if (row < 0 || row >= rows) return std::nullopt;
    if (row == rows - 1 && !isComplete_) return std::nullopt;
    const int64_t start = static_cast<int64_t>(rowStarts_[static_cast<size_t>(row)]);
    const int64_t end = row + 1 < rows
                            ? static_cast<int64_t>(rowStarts_[static_cast<size_t>(row + 1)])
                            : bytesScanned_;
    if (start >= end) return std::nullopt;
    return ByteRange{start, end};
}

std::optional<ByteRange> CSVRecordIndex::recordBounds(int64_t row, bool requireComplete) const {
    settleView();
    std::lock_guard guard(lock_);
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    if (row < 0 || row >= rows) return std::nullopt;
    const int64_t start = static_cast<int64_t>(rowStarts_[static_cast<size_t>(row)]);
    int64_t end;
    if (row + 1 < rows)
        end = static_cast<int64_t>(rowStarts_[static_cast<size_t>(row + 1)]);
    else if (!requireComplete || isComplete_)
        end = bytesScanned_;
    else
        return std::nullopt;
    if (end <= start) return std::nullopt;
    return ByteRange{start, end};
}

std::optional<int64_t> CSVRecordIndex::row(int64_t offset) const {
    settleView();
    std::lock_guard guard(lock_);
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    if (rows == 0 || offset >= bytesScanned_ || offset < 0 ||
        static_cast<uint64_t>(offset) < rowStarts_[0])
        return std::nullopt;
    int64_t lo = 0, hi = rows - 1;
    while (lo < hi) {
        const int64_t mid = (lo + hi + 1) / 2;
        if (rowStarts_[static_cast<size_t>(mid)] > static_cast<uint64_t>(offset))
            hi = mid - 1;
        else
            lo = mid;
    }
    if (lo == rows - 1 && !isComplete_) return std::nullopt;
    return lo;
}

bool CSVRecordIndex::isAnomalous(int64_t row) const {
    settleView();
    std::lock_guard guard(lock_);
    return anomalousLocked(row);
}

std::optional<uint16_t> CSVRecordIndex::fieldCount(int64_t row) const {
    settleView();
    std::lock_guard guard(lock_);
    if (row < 0 || row >= static_cast<int64_t>(fieldCounts_.size())) return std::nullopt;
    return fieldCounts_[static_cast<size_t>(row)];
}

namespace {

// Rows copied per hold of the lock: a few hundred microseconds of copying.
constexpr size_t kCopySliceRows = 64 * 1024;
// A copy restarted this often by changes to its rows is finished in one
// hold of the lock.
constexpr int kCopyRestartsBeforeWhole = 3;

// Grows `to` to `size` elements within its reserved room where it can; the
// zero fill faults the pages in, with the lock released.
template <typename T>
void readyStorage(std::vector<T>& to, size_t size) {
    if (to.size() < size) to.resize(size);
}

// Copies elements [from, until) of `source` (clamped to both vectors).
template <typename T>
void copyRange(const std::vector<T>& source, std::vector<T>& to, size_t from, size_t until) {
    until = std::min({until, source.size(), to.size()});
    if (from < until)
        std::copy(source.begin() + static_cast<ptrdiff_t>(from),
                  source.begin() + static_cast<ptrdiff_t>(until),
                  to.begin() + static_cast<ptrdiff_t>(from));
}

}  // namespace

CSVRecordIndex::RowTable CSVRecordIndex::copyRows(bool withFieldCounts) const {
    return copyRowsInSlices(withFieldCounts, kCopySliceRows, {});
}

CSVRecordIndex::RowTable CSVRecordIndex::copyRowsInSlices(
    bool withFieldCounts, size_t sliceRows, const std::function<void()>& betweenSlices) const {
    settleView();
    sliceRows = std::max<size_t>(sliceRows, 1);
    RowTable table;
    size_t liveRows = 0, liveCounts = 0, liveWords = 0;
    uint64_t rewrites = 0;
    {
        std::lock_guard guard(lock_);
        liveRows = rowStarts_.size();
        liveCounts = fieldCounts_.size();
        liveWords = anomalyBits_.size();
        rewrites = rewrites_;
        // With the live table's spare room (address space, not memory): a
        // patch prepared from this copy becomes the live table, which rows
        // are appended to.
        table.rowStarts.reserve(rowStarts_.capacity());
        if (withFieldCounts) table.fieldCounts.reserve(fieldCounts_.capacity());
    }
    // Rows [0, copied) and anomaly words [0, wordsCopied) hold the live
    // values as of `rewrites`. Appends change neither (they add rows and set
    // bits only in words of rows past the table's end), so a slice copied
    // earlier stays valid until a rewrite; then the copy starts again.
    size_t copied = 0, wordsCopied = 0;
    int restarts = 0;
    for (;;) {
        // Storage for the next slice, or for all rows once the copy has been
        // restarted too often, made ready before the lock is taken: readers
        // never wait for the destination's page faults.
        const bool whole = restarts >= kCopyRestartsBeforeWhole;
        const size_t want = whole ? liveRows : std::min(liveRows, copied + sliceRows);
        readyStorage(table.rowStarts, want);
        if (withFieldCounts)
            readyStorage(table.fieldCounts, want >= liveRows ? std::max(want, liveCounts) : want);
        readyStorage(table.anomalyBits, std::max(liveWords, (want + 63) / 64));

        std::unique_lock guard(lock_);
        if (rewrites_ != rewrites) {
            rewrites = rewrites_;
            copied = wordsCopied = 0;
            ++restarts;
        }
        liveRows = rowStarts_.size();
        liveCounts = fieldCounts_.size();
        liveWords = anomalyBits_.size();
        const size_t ready =
            std::min(table.rowStarts.size(), withFieldCounts ? table.fieldCounts.size() : SIZE_MAX);
        const size_t end = std::min({liveRows, ready, whole ? SIZE_MAX : copied + sliceRows});
        copyRange(rowStarts_, table.rowStarts, copied, end);
        if (withFieldCounts) copyRange(fieldCounts_, table.fieldCounts, copied, end);
        copied = std::max(copied, end);
        const bool last = copied == liveRows && table.anomalyBits.size() >= liveWords &&
                          (!withFieldCounts || table.fieldCounts.size() >= liveCounts);
        // Words wholly below the live end are final until a rewrite.
        const size_t wordsUntil = last ? liveWords : std::min(copied, liveRows) / 64;
        copyRange(anomalyBits_, table.anomalyBits, wordsCopied, wordsUntil);
        wordsCopied = std::max(wordsCopied, std::min(wordsUntil, liveWords));
        if (last) {
            table.rowStarts.resize(liveRows);
            if (withFieldCounts) table.fieldCounts.resize(liveCounts);
            table.anomalyBits.resize(liveWords);
            table.bytesScanned = bytesScanned_;
            table.isComplete = isComplete_;
            table.expectedColumns = expectedColumns_;
            table.generation = generation_;
            return table;
        }
        guard.unlock();
        if (betweenSlices) betweenSlices();
    }
}

// The rows of a frozen view on their way from the source: the sizes of the
// moment the view was taken, storage reserved for them, and how far the copy
// has come. Filled only under the source's lock; the source changes none of
// its first `rows` rows before the copy is done.
struct CSVRecordIndex::PendingFreeze {
    size_t rows = 0;
    size_t counts = 0;
    size_t words = 0;
    std::vector<uint64_t> starts;
    std::vector<uint16_t> fieldCounts;
    std::vector<uint64_t> anomalyWords;
    // Where the reserved storage starts (it never moves).
    uint64_t* startsData = nullptr;
    uint16_t* countsData = nullptr;
    bool done = false;
    size_t sliceRows = kCopySliceRows;
    std::function<void()> betweenSlices;

    // Copies up to `limit` more rows, and the anomaly words once every row is in.
    void copyFrom(const CSVRecordIndex& source, size_t limit) {
        const size_t from = starts.size();
        const size_t until = limit >= rows - from ? rows : from + limit;
        starts.insert(starts.end(), source.rowStarts_.begin() + static_cast<ptrdiff_t>(from),
                      source.rowStarts_.begin() + static_cast<ptrdiff_t>(until));
        const size_t countsUntil = until == rows ? counts : std::min(counts, until);
        if (fieldCounts.size() < countsUntil)
            fieldCounts.insert(
                fieldCounts.end(),
                source.fieldCounts_.begin() + static_cast<ptrdiff_t>(fieldCounts.size()),
                source.fieldCounts_.begin() + static_cast<ptrdiff_t>(countsUntil));
        if (until < rows) return;
        anomalyWords.assign(source.anomalyBits_.begin(),
                            source.anomalyBits_.begin() + static_cast<ptrdiff_t>(words));
        done = true;
    }
};

std::shared_ptr<const CSVRecordIndex> CSVRecordIndex::frozenView() const {
    return frozenViewInSlices(kCopySliceRows, {});
}

std::shared_ptr<const CSVRecordIndex> CSVRecordIndex::frozenViewInSlices(
    size_t sliceRows, std::function<void()> betweenSlices) const {
    // A view never changes: it is its own frozen view.
    if (isView_) return shared_from_this();
    auto view = std::make_shared<CSVRecordIndex>(delimiter_);
    view->isView_ = true;
    auto source = weak_from_this().lock();
    auto pending = std::make_shared<PendingFreeze>();
    std::lock_guard guard(lock_);
    view->expectedColumns_ = expectedColumns_;
    view->expectedLocked_ = expectedLocked_;
    view->tally_ = tally_;
    view->malformedRowsVersion_ = malformedRowsVersion_;
    view->generation_ = generation_;
    view->unterminatedQuote_ = unterminatedQuote_;
    view->bytesScanned_ = bytesScanned_;
    view->totalBytes_ = totalBytes_;
    view->isComplete_ = isComplete_;
    view->complete_.store(isComplete_, std::memory_order_relaxed);
    if (!source) {
        // An index not held by a shared pointer cannot be kept for a later
        // copy: copied now.
        view->rowStarts_ = rowStarts_;
        view->fieldCounts_ = fieldCounts_;
        view->anomalyBits_ = anomalyBits_;
        view->noteRowsChanged();
        return view;
    }
    // Only address space here: the reader fills it.
    pending->rows = rowStarts_.size();
    pending->counts = fieldCounts_.size();
    pending->words = anomalyBits_.size();
    pending->starts.reserve(pending->rows);
    pending->fieldCounts.reserve(pending->counts);
    pending->startsData = pending->starts.data();
    pending->countsData = pending->fieldCounts.data();
    pending->sliceRows = std::max<size_t>(sliceRows, 1);
    pending->betweenSlices = std::move(betweenSlices);
    std::erase_if(pendingFreezes_, [](const auto& p) { return p.expired(); });
    pendingFreezes_.push_back(pending);
    view->pendingFill_ = std::move(pending);
    view->freezeSource_ = std::move(source);
    view->filled_.store(false, std::memory_order_relaxed);
    return view;
}

void CSVRecordIndex::settleView() const {
    if (filled_.load(std::memory_order_acquire)) return;
    std::lock_guard fill(fillLock_);
    if (filled_.load(std::memory_order_relaxed)) return;
    PendingFreeze& p = *pendingFill_;
    const CSVRecordIndex& source = *freezeSource_;
    for (;;) {
        size_t next = 0, nextCounts = 0;
        {
            std::lock_guard guard(source.lock_);
            if (!p.done) p.copyFrom(source, p.sliceRows);
            if (p.done) break;
            next = p.starts.size();
            nextCounts = p.fieldCounts.size();
        }
        // The next slice's pages faulted in with the lock released.
        const size_t slice = std::min(p.sliceRows, p.rows - next);
        populate(p.startsData + next, slice * sizeof(uint64_t));
        if (nextCounts < p.counts)
            populate(p.countsData + nextCounts,
                     std::min(slice, p.counts - nextCounts) * sizeof(uint16_t));
        if (p.betweenSlices) p.betweenSlices();
    }
    {
        // A view is made non-const and handed out as const: its rows are
        // set here once, before any reader sees them.
        auto& self = const_cast<CSVRecordIndex&>(*this);
        std::lock_guard guard(lock_);
        self.rowStarts_ = std::move(p.starts);
        self.fieldCounts_ = std::move(p.fieldCounts);
        self.anomalyBits_ = std::move(p.anomalyWords);
        self.noteRowsChanged();
    }
    pendingFill_.reset();
    freezeSource_.reset();
    filled_.store(true, std::memory_order_release);
}

void CSVRecordIndex::finishPendingFreezes() {
    if (pendingFreezes_.empty()) return;
    for (const auto& weak : pendingFreezes_)
        if (const auto pending = weak.lock(); pending && !pending->done)
            pending->copyFrom(*this, SIZE_MAX);
    pendingFreezes_.clear();
}

int64_t CSVRecordIndex::rowCount() const {
    settleView();
    return publishedRows_.load(std::memory_order_acquire);
}
int64_t CSVRecordIndex::expectedColumns() const {
    std::lock_guard guard(lock_);
    return expectedColumns_;
}
int64_t CSVRecordIndex::bytesScanned() const {
    std::lock_guard guard(lock_);
    return bytesScanned_;
}
int64_t CSVRecordIndex::totalBytes() const {
    std::lock_guard guard(lock_);
    return totalBytes_;
}
void CSVRecordIndex::setTotalBytes(int64_t bytes) {
    std::lock_guard guard(lock_);
    totalBytes_ = bytes;
}
bool CSVRecordIndex::isComplete() const {
    return complete_.load(std::memory_order_acquire);
}
int64_t CSVRecordIndex::anomalyRowCount() const {
    std::lock_guard guard(lock_);
    return tally_.anomalyRowCount;
}

// ---------------------------------------------------------------- patches

namespace {
inline int64_t floored(int64_t v) {
    return v < 0 ? 0 : v;
}
inline uint64_t moved(uint64_t start, int64_t delta) {
    return static_cast<uint64_t>(floored(static_cast<int64_t>(start) + delta));
}
}  // namespace

void CSVRecordIndex::shiftRows(int64_t afterRow, int64_t byteDelta) {
    if (byteDelta == 0) return;
    std::lock_guard guard(lock_);
    finishPendingFreezes();
    ++generation_;
    ++rewrites_;
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    for (int64_t r = std::max<int64_t>(afterRow + 1, 0); r < rows; ++r)
        rowStarts_[static_cast<size_t>(r)] = moved(rowStarts_[static_cast<size_t>(r)], byteDelta);
    bytesScanned_ = floored(bytesScanned_ + byteDelta);
    totalBytes_ = floored(totalBytes_ + byteDelta);
}

void CSVRecordIndex::insertRow(int64_t at, int64_t start, int64_t fieldCount, int64_t byteLength) {
    std::lock_guard guard(lock_);
    finishPendingFreezes();
    ++generation_;
    ++rewrites_;
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    at = std::clamp<int64_t>(at, 0, rows);
    for (int64_t r = at; r < rows; ++r)
        rowStarts_[static_cast<size_t>(r)] = moved(rowStarts_[static_cast<size_t>(r)], byteLength);
    rowStarts_.insert(rowStarts_.begin() + at, static_cast<uint64_t>(floored(start)));
    fieldCounts_.insert(fieldCounts_.begin() + at, static_cast<uint16_t>(std::clamp<int64_t>(
                                                       fieldCount, 0, kMaxStoredFieldCount)));
    // Shift anomaly bits from `at` up by one row.
    std::vector<uint64_t> bits((rowStarts_.size() + 63) / 64, 0);
    for (int64_t r = 0; r < rows; ++r) {
        const size_t w = static_cast<size_t>(r / 64);
        if (w < anomalyBits_.size() && ((anomalyBits_[w] >> (r % 64)) & 1)) {
            const int64_t to = r < at ? r : r + 1;
            bits[static_cast<size_t>(to / 64)] |= 1ULL << (to % 64);
        }
    }
    anomalyBits_.swap(bits);
    bytesScanned_ = floored(bytesScanned_ + byteLength);
    totalBytes_ = floored(totalBytes_ + byteLength);
    recomputeMalformed();
    noteRowsChanged();
}

void CSVRecordIndex::removeRows(const std::vector<int64_t>& rowsToRemove) {
    std::lock_guard guard(lock_);
    finishPendingFreezes();
    ++generation_;
    ++rewrites_;
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    std::vector<bool> removed(static_cast<size_t>(rows), false);
    int64_t valid = 0;
    for (int64_t r : rowsToRemove)
        if (r >= 0 && r < rows && !removed[static_cast<size_t>(r)]) {
            removed[static_cast<size_t>(r)] = true;
            ++valid;
        }
    if (valid == 0 || valid == rows) return;
    std::vector<uint64_t> starts;
    std::vector<uint16_t> counts;
    std::vector<uint64_t> bits(static_cast<size_t>((rows - valid + 63) / 64), 0);
    starts.reserve(static_cast<size_t>(rows - valid));
    counts.reserve(static_cast<size_t>(rows - valid));
    int64_t removedBytes = 0;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t start = static_cast<int64_t>(rowStarts_[static_cast<size_t>(r)]);
        const int64_t end = r + 1 < rows
                                ? static_cast<int64_t>(rowStarts_[static_cast<size_t>(r + 1)])
                                : bytesScanned_;
        if (removed[static_cast<size_t>(r)]) {
            removedBytes += end - start;
            continue;
        }
        const int64_t to = static_cast<int64_t>(starts.size());
        starts.push_back(static_cast<uint64_t>(floored(start - removedBytes)));
        counts.push_back(fieldCounts_[static_cast<size_t>(r)]);
        const size_t w = static_cast<size_t>(r / 64);
        if (w < anomalyBits_.size() && ((anomalyBits_[w] >> (r % 64)) & 1))
            bits[static_cast<size_t>(to / 64)] |= 1ULL << (to % 64);
    }
    rowStarts_.swap(starts);
    fieldCounts_.swap(counts);
    anomalyBits_.swap(bits);
    bytesScanned_ = floored(bytesScanned_ - removedBytes);
    totalBytes_ = floored(totalBytes_ - removedBytes);
    recomputeMalformed();
    noteRowsChanged();
}

void CSVRecordIndex::applyRowByteDeltas(const std::vector<int64_t>& deltas,
                                        const std::vector<uint16_t>* fieldCounts,
                                        int64_t expectedColumnsDelta) {
    std::lock_guard guard(lock_);
    finishPendingFreezes();
    ++generation_;
    ++rewrites_;
    if (deltas.size() != rowStarts_.size()) return;
    // Rows up to the first change keep their starts.
    size_t r = 0;
    while (r < deltas.size() && deltas[r] == 0) ++r;
    int64_t sum = 0;
    for (; r < deltas.size(); ++r) {
        rowStarts_[r] = moved(rowStarts_[r], sum);
        sum += deltas[r];
    }
    const bool countsChange = fieldCounts && fieldCounts->size() == fieldCounts_.size();
    if (countsChange) fieldCounts_ = *fieldCounts;
    if (expectedColumnsDelta != 0)
        expectedColumns_ = std::max<int64_t>(expectedColumns_ + expectedColumnsDelta, 1);
    bytesScanned_ = floored(bytesScanned_ + sum);
    totalBytes_ = floored(totalBytes_ + sum);
    // Moved starts alone change no statistic.
    if (countsChange || expectedColumnsDelta != 0) recomputeMalformed();
}

CSVRecordIndex::PreparedRowPatch CSVRecordIndex::prepareRowByteDeltas(
    RowTable base, const std::vector<int64_t>& deltas, std::vector<uint16_t> fieldCounts,
    int64_t expectedColumnsDelta) {
    PreparedRowPatch patch;
    const size_t rows = base.rowStarts.size();
    if (deltas.size() != rows || fieldCounts.size() != rows) return patch;
    patch.generation = base.generation;
    // The copy's starts are moved as applyRowByteDeltas moves the live ones.
    patch.rowStarts = std::move(base.rowStarts);
    size_t r = 0;
    while (r < rows && deltas[r] == 0) ++r;
    int64_t sum = 0;
    for (; r < rows; ++r) {
        patch.rowStarts[r] = moved(patch.rowStarts[r], sum);
        sum += deltas[r];
    }
    patch.byteDelta = sum;
    patch.expectedColumns = expectedColumnsDelta != 0
                                ? std::max<int64_t>(base.expectedColumns + expectedColumnsDelta, 1)
                                : base.expectedColumns;
    patch.tally = tallyMalformed(fieldCounts, base.anomalyBits, rows, patch.expectedColumns);
    patch.fieldCounts = std::move(fieldCounts);
    patch.valid = true;
    return patch;
}

bool CSVRecordIndex::commitRowPatch(PreparedRowPatch& patch) {
    if (!patch.valid) return false;
    std::lock_guard guard(lock_);
    if (patch.generation != generation_ || patch.rowStarts.size() != rowStarts_.size())
        return false;
    finishPendingFreezes();
    ++generation_;
    ++rewrites_;
    rowStarts_.swap(patch.rowStarts);
    fieldCounts_.swap(patch.fieldCounts);
    expectedColumns_ = patch.expectedColumns;
    tally_.malformedCount = patch.tally.malformedCount;
    tally_.anomalyRowCount = patch.tally.anomalyRowCount;
    tally_.maxContiguousRun = patch.tally.maxContiguousRun;
    tally_.currentRun = patch.tally.currentRun;
    tally_.malformedRows.swap(patch.tally.malformedRows);
    malformedRowsChanged();
    bytesScanned_ = floored(bytesScanned_ + patch.byteDelta);
    totalBytes_ = floored(totalBytes_ + patch.byteDelta);
    patch.valid = false;
    return true;
}

void CSVRecordIndex::applySparseRowByteDeltas(
    const std::vector<std::pair<int64_t, int64_t>>& rowDeltas) {
    std::lock_guard guard(lock_);
    finishPendingFreezes();
    ++generation_;
    ++rewrites_;
    const int64_t rows = static_cast<int64_t>(rowStarts_.size());
    int64_t sum = 0;
    for (size_t i = 0; i < rowDeltas.size(); ++i) {
        const auto [row, delta] = rowDeltas[i];
        if (row < 0 || row >= rows) continue;
        sum += delta;
        // Every row after this one and up to the next changed one moves by
        // the changes so far.
        const int64_t until = i + 1 < rowDeltas.size()
                                  ? std::clamp<int64_t>(rowDeltas[i + 1].first + 1, row + 1, rows)
                                  : rows;
        if (sum == 0) continue;
        for (int64_t r = row + 1; r < until; ++r)
            rowStarts_[static_cast<size_t>(r)] = moved(rowStarts_[static_cast<size_t>(r)], sum);
    }
    bytesScanned_ = floored(bytesScanned_ + sum);
    totalBytes_ = floored(totalBytes_ + sum);
}

void CSVRecordIndex::appendRow(int64_t start, int64_t fieldCount, int64_t byteLength) {
    std::lock_guard guard(lock_);
    finishPendingFreezes();
    ++generation_;
    const bool hadRows = !rowStarts_.empty();
    rowStarts_.push_back(static_cast<uint64_t>(floored(start)));
    fieldCounts_.push_back(
        static_cast<uint16_t>(std::clamp<int64_t>(fieldCount, 0, kMaxStoredFieldCount)));
    growAnomalyBits();
    bytesScanned_ = floored(bytesScanned_ + byteLength);
    totalBytes_ = floored(totalBytes_ + byteLength);
    if (!hadRows) expectedColumns_ = std::max<int64_t>(fieldCount, 1);
    noteRowsChanged();
}

}  // namespace tavrin::csv
