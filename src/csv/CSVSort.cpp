// The typed sort: every data row becomes one fixed-width entry holding the
// first K bytes of its sort key (SortKeys.h) followed by its 64-bit row
// number, so that plain unsigned comparison of whole entries is the wanted
// order (and, the row number being last, a stable one). Entries that do not
// fit the memory budget are sorted in runs, written to private temporary
// files and merged. Rows whose keys agree on all K bytes and go on are then
// put in order by the rest of their keys, in further rounds over just those
// rows (in pieces whose size the budget allows, the last few rows by reading
// their keys side by side).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "csv/CSVAnalysis.h"
#include "csv/LargeValues.h"
#include "csv/SortKeys.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "platform/SystemError.h"
#include "platform/WriteAll.h"
#include "text/ParseDouble.h"

namespace tavrin::csv::CSVAnalysis {

int64_t slotWidth(CSVColumnSortType type) {
    switch (type) {
        case CSVColumnSortType::text:
        case CSVColumnSortType::textBinary:
        case CSVColumnSortType::natural:
            return 64;
        case CSVColumnSortType::numeric:
        case CSVColumnSortType::currency:
            return 16;
        case CSVColumnSortType::date:
            return 8;
    }
    return 64;
}

ByteSpan RowWindow::bytes(int64_t start, int64_t end, int64_t limit, const ByteSource& snapshot) {
    if (end <= start) return {};
    if (start >= start_ && end <= end_)
        return ByteSpan(buffer_.data() + (start - start_), static_cast<size_t>(end - start));
    const int64_t windowEnd = std::min(std::max(start + kRowWindowBytes, end), limit);
    const bool ok = snapshot.read(start, windowEnd, buffer_);
    start_ = start;
    end_ = start + static_cast<int64_t>(buffer_.size());
    if (!ok || end > end_) {
        readFailed_ = true;
        return {};
    }
    return ByteSpan(buffer_.data(), static_cast<size_t>(end - start));
}

namespace {

inline uint64_t loadBE(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void storeBE(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Set in an entry's row word when the row's key is longer than the bytes the
// entry holds. Two entries with equal key bytes have the same bit (no key is
// a proper prefix of another), so it never changes the order.
constexpr uint64_t kLongerKeyBit = 1ULL << 63;

// Builds the entries of rows as host-order 64-bit words: word k holds bytes
// 8k…8k+7 of the big-endian entry, so word-wise comparison equals byte-wise
// comparison.
class EntryBuilder {
public:
    EntryBuilder(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                 const std::vector<uint64_t>& starts, int64_t bytesScanned,
                 const ByteSource& snapshot, int64_t keyWidth, const std::string& common)
        : specs_(specs),
          delimiter_(delimiter),
          starts_(starts),
          limit_(bytesScanned),
          snapshot_(snapshot),
          keyWidth_(keyWidth),
          common_(common),
          held_(specs, delimiter) {
        bytes_.resize(static_cast<size_t>(keyWidth_ + kRowNumberWidth));
    }
    int64_t words() const { return (keyWidth_ + kRowNumberWidth) / 8; }
    bool readFailed() const { return readFailed_ || window_.readFailed(); }
    KeyCounters counters;
    int64_t longerKeys = 0;

    void build(int64_t record, uint64_t* out) {
        key_.clear();
        const int64_t rows = static_cast<int64_t>(starts_.size());
        ByteSpan rec;
        int64_t start = 0, end = 0;
        if (record < rows) {
            start = static_cast<int64_t>(starts_[static_cast<size_t>(record)]);
            end = record + 1 < rows ? static_cast<int64_t>(starts_[static_cast<size_t>(record + 1)])
                                    : limit_;
        }
        if (end - start > kRecordHoldBytes) {
            // Only the first K + 1 bytes of the key are needed here.
            StreamedKey streamed(specs_, delimiter_, snapshot_, start, end);
            streamed.countTypedValues(counters);
            streamed.read(key_, common_.size() + static_cast<size_t>(keyWidth_) + 1);
            if (streamed.readFailed()) readFailed_ = true;
        } else {
            if (end > start) rec = window_.bytes(start, end, limit_, snapshot_);
            held_.build(rec, key_, &counters);
        }
        // The key bytes the entry holds: after the common part for keys
        // that start with it (behind a class byte, see commonPrefix).
        size_t from = 0;
        size_t room = static_cast<size_t>(keyWidth_);
        uint8_t* at = bytes_.data();
        if (!common_.empty()) {
            const size_t m = std::min(common_.size(), key_.size());
            const int c = std::memcmp(key_.data(), common_.data(), m);
            uint8_t keyClass = c < 0 ? 0 : c > 0 ? 2 : key_.size() >= common_.size() ? 1 : 0;
            if (keyClass == 1) from = common_.size();
            *at++ = keyClass;
            --room;
        }
        const size_t n = std::min(key_.size() - from, room);
        std::memcpy(at, key_.data() + from, n);
        std::memset(at + n, 0, room - n);
        uint64_t row = static_cast<uint64_t>(record);
        if (key_.size() - from > room) {
            row |= kLongerKeyBit;
            ++longerKeys;
        }
        storeBE(bytes_.data() + keyWidth_, row);
        const int64_t n64 = words();
        for (int64_t k = 0; k < n64; ++k) out[k] = loadBE(bytes_.data() + 8 * k);
    }

private:
    const std::vector<CSVSortSpec>& specs_;
    uint8_t delimiter_;
    const std::vector<uint64_t>& starts_;
    int64_t limit_;
    const ByteSource& snapshot_;
    int64_t keyWidth_;
    const std::string& common_;
    HeldKeyBuilder held_;
    std::vector<uint8_t> bytes_;
    std::string key_;
    RowWindow window_;
    bool readFailed_ = false;
};

struct BuildTotals {
    KeyCounters counters;
    int64_t longerKeys = 0;
};

// Builds the entries of data rows [first, first + count) (record = row + h)
// into `out`, in parallel over contiguous ranges. Returns false on a read error.
bool buildEntries(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                  const std::vector<uint64_t>& starts, int64_t bytesScanned,
                  const ByteSource& snapshot, int64_t keyWidth, const std::string& common,
                  int64_t first, int64_t count, int64_t h, int64_t words, uint64_t* out,
                  BuildTotals& totals, const platform::CancellationToken* cancel) {
    const int64_t minPerWorker = 65536;
    const int64_t workers =
        std::clamp<int64_t>(count / minPerWorker, 1, platform::activeProcessorCount());
    std::vector<BuildTotals> partial(static_cast<size_t>(workers));
    std::vector<char> failed(static_cast<size_t>(workers), 0);
    platform::concurrentPerform(static_cast<size_t>(workers), [&](size_t w) {
        const int64_t b = count * static_cast<int64_t>(w) / workers;
        const int64_t e = count * static_cast<int64_t>(w + 1) / workers;
        EntryBuilder builder(specs, delimiter, starts, bytesScanned, snapshot, keyWidth, common);
        bool stopped = false;
        for (int64_t i = b; i < e; ++i) {
            if (cancel && (i - b) % 4096 == 0 && cancel->isCancelled()) {
                stopped = true;
                break;
            }
            builder.build(first + i + h, out + i * words);
        }
        partial[w] = {builder.counters, builder.longerKeys};
        failed[w] = builder.readFailed() || stopped;
    });
    for (size_t w = 0; w < partial.size(); ++w) {
        totals.counters.nonNumericNonEmpty += partial[w].counters.nonNumericNonEmpty;
        totals.counters.numericChecked += partial[w].counters.numericChecked;
        totals.longerKeys += partial[w].longerKeys;
        if (failed[w]) return false;
    }
    return true;
}

// Sorts [begin, begin + count) in parallel: pieces sorted by the workers,
// then merged pairwise, each round of merges in parallel.
template <typename T, typename Less>
void parallelSort(T* begin, int64_t count, Less less) {
    const int64_t workers =
        std::clamp<int64_t>(count / 262144, 1, platform::activeProcessorCount());
    std::vector<int64_t> bounds;
    for (int64_t w = 0; w <= workers; ++w) bounds.push_back(count * w / workers);
    platform::concurrentPerform(static_cast<size_t>(workers), [&](size_t w) {
        std::sort(begin + bounds[w], begin + bounds[w + 1], less);
    });
    if (workers == 1) return;
    // Left uninitialised: every element is written by the first merge round.
    std::unique_ptr<T[]> scratch(new T[static_cast<size_t>(count)]);
    T* src = begin;
    T* dst = scratch.get();
    while (bounds.size() > 2) {
        std::vector<int64_t> next;
        const size_t parts = bounds.size() - 1;
        const size_t pairs = (parts + 1) / 2;
        platform::concurrentPerform(pairs, [&](size_t p) {
            const int64_t a = bounds[2 * p];
            const int64_t m = bounds[std::min(2 * p + 1, parts)];
            const int64_t e = bounds[std::min(2 * p + 2, parts)];
            std::merge(src + a, src + m, src + m, src + e, dst + a, less);
        });
        for (size_t p = 0; p < pairs; ++p) next.push_back(bounds[2 * p]);
        next.push_back(bounds.back());
        bounds.swap(next);
        std::swap(src, dst);
    }
    if (src != begin) std::copy(src, src + count, begin);
}

template <size_t N>
void sortFixed(uint64_t* data, int64_t count) {
    using E = std::array<uint64_t, N>;
    parallelSort(reinterpret_cast<E*>(data), count, std::less<E>());
}

// Wide entries: their positions are sorted, then the entries moved once.
void sortGeneric(uint64_t* data, int64_t count, int64_t words) {
    std::vector<int64_t> idx(static_cast<size_t>(count));
    std::iota(idx.begin(), idx.end(), 0);
    parallelSort(idx.data(), count, [&](int64_t a, int64_t b) {
        return std::lexicographical_compare(data + a * words, data + (a + 1) * words,
                                            data + b * words, data + (b + 1) * words);
    });
    std::unique_ptr<uint64_t[]> sorted(new uint64_t[static_cast<size_t>(count * words)]);
    for (int64_t i = 0; i < count; ++i)
        std::copy(data + idx[static_cast<size_t>(i)] * words,
                  data + (idx[static_cast<size_t>(i)] + 1) * words, sorted.get() + i * words);
    std::copy(sorted.get(), sorted.get() + count * words, data);
}

// Entries are unique (the row number ends each one), so any sort is stable.
void sortEntries(uint64_t* data, int64_t count, int64_t words) {
    switch (words) {
        case 2:
            return sortFixed<2>(data, count);
        case 3:
            return sortFixed<3>(data, count);
        case 4:
            return sortFixed<4>(data, count);
        case 5:
            return sortFixed<5>(data, count);
        case 6:
            return sortFixed<6>(data, count);
        case 7:
            return sortFixed<7>(data, count);
        case 9:
            return sortFixed<9>(data, count);
        case 10:
            return sortFixed<10>(data, count);
        case 11:
            return sortFixed<11>(data, count);
        case 17:
            return sortFixed<17>(data, count);
        default:
            return sortGeneric(data, count, words);
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> writeRunFile(const uint64_t* data, int64_t count,
                                                               int64_t words) {
    auto folder = platform::privateTemporaryDirectory();
    if (!folder) return std::unexpected(folder.error().description());
    const std::string name = std::string(kRunFilePrefix) + platform::uuidString() + ".bin";
    auto file = platform::createExclusiveFile(*folder, name, 0600);
    if (!file) return std::unexpected(file.error().description());
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(count * words * 8)]);
    const size_t byteCount = static_cast<size_t>(count * words * 8);
    for (int64_t k = 0; k < count * words; ++k) storeBE(bytes.get() + 8 * k, data[k]);
    std::string error;
    if (const int failure = platform::writeAll(file->fd, std::span(bytes.get(), byteCount)))
        error = platform::errorText(failure);
    ::close(file->fd);
    if (!error.empty()) {
        std::error_code ec;
        std::filesystem::remove(file->path, ec);
        return std::unexpected(error);
    }
    return file->path;
}

namespace {

class RunReader {
public:
    RunReader(int64_t entryWidth) : entryWidth_(entryWidth) {}
    ~RunReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    // Reads the next entries; returns false on a read error (not at the end).
    bool refill() {
        position_ = 0;
        buffer_.resize(static_cast<size_t>(entryWidth_ * kRunReadEntries));
        size_t got = 0;
        while (got < buffer_.size()) {
            const ssize_t n = ::read(fd_, buffer_.data() + got, buffer_.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = platform::errorText(errno);
                buffer_.clear();
                exhausted_ = true;
                return false;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (got % static_cast<size_t>(entryWidth_) != 0) {
            error_ = "run file ends inside an entry";
            buffer_.clear();
            exhausted_ = true;
            return false;
        }
        buffer_.resize(got);
        exhausted_ = got == 0;
        return true;
    }
    bool exhausted() const { return exhausted_; }
    const uint8_t* current() const { return buffer_.data() + position_; }
    bool advance() {
        position_ += entryWidth_;
        if (position_ >= static_cast<int64_t>(buffer_.size())) return refill();
        return true;
    }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    int64_t position_ = 0;
    int64_t entryWidth_;
    bool exhausted_ = false;
    std::string error_;
};

}  // namespace

void removeRunFiles(const std::vector<std::filesystem::path>& runs) {
    for (const auto& p : runs) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

namespace {

// Merges sorted run files of W-byte entries, calling `emit` with each entry
// (big-endian bytes) in order. Returns a failure message, empty on success.
template <typename Emit>
std::string mergeRunEntries(const std::vector<std::filesystem::path>& runs, int64_t entryWidth,
                            int64_t expectedCount, Emit&& emit) {
    std::vector<std::unique_ptr<RunReader>> readers;
    for (const auto& path : runs) {
        auto reader = std::make_unique<RunReader>(entryWidth);
        if (!reader->open(path))
            return "Could not open sort run " + path.filename().string() + ": " +
                   platform::errorText(errno);
        if (!reader->refill())
            return "Could not read sort run " + path.filename().string() + ": " + reader->error();
        readers.push_back(std::move(reader));
    }
    const size_t width = static_cast<size_t>(entryWidth);
    int64_t merged = 0;
    for (;;) {
        RunReader* best = nullptr;
        size_t bestIndex = 0;
        for (size_t i = 0; i < readers.size(); ++i) {
            RunReader* r = readers[i].get();
            if (r->exhausted()) continue;
            if (!best || std::memcmp(r->current(), best->current(), width) < 0) {
                best = r;
                bestIndex = i;
            }
        }
        if (!best) break;
        emit(best->current());
        ++merged;
        if (!best->advance())
            return "Could not read sort run " + runs[bestIndex].filename().string() + ": " +
                   best->error();
    }
    if (merged != expectedCount)
        return "Sort runs held " + std::to_string(merged) + " rows instead of " +
               std::to_string(expectedCount);
    return {};
}

}  // namespace

MergeResult mergeRuns(const std::vector<std::filesystem::path>& runs, int64_t entryWidth,
                      int64_t rowOffset, int64_t expectedCount) {
    MergeResult result;
    result.order.reserve(static_cast<size_t>(std::max<int64_t>(expectedCount, 0)));
    result.failure = mergeRunEntries(runs, entryWidth, expectedCount, [&](const uint8_t* entry) {
        result.order.push_back(static_cast<int64_t>(loadBE(entry + rowOffset) & ~kLongerKeyBit));
    });
    if (!result.failure.empty()) result.order.clear();
    return result;
}

namespace {

constexpr const char* kReadFailure = "Sort failed — the document could not be read";

// Sorts `count` entries of `words` words, made by build(first, count, out),
// within a memory budget: at once when they fit, else in run files that are
// merged. Calls emit(entry) with each entry (host-order words) in order.
// Returns a failure message, empty on success.
template <typename Build, typename Emit>
std::string sortWithinBudget(int64_t count, int64_t words, int64_t memoryBudget, Build&& build,
                             Emit&& emit) {
    const int64_t width = words * 8;
    const int64_t rowsPerRun = std::max(memoryBudget / width, kMinRowsPerRun);
    if (count <= rowsPerRun) {
        // Left uninitialised: building writes every word of every entry.
        std::unique_ptr<uint64_t[]> entries(new uint64_t[static_cast<size_t>(count * words)]);
        if (!build(int64_t{0}, count, entries.get())) return kReadFailure;
        sortEntries(entries.get(), count, words);
        for (int64_t i = 0; i < count; ++i) emit(entries.get() + i * words);
        return {};
    }
    std::vector<std::filesystem::path> runs;
    std::string failure;
    {
        std::unique_ptr<uint64_t[]> buffer(new uint64_t[static_cast<size_t>(rowsPerRun * words)]);
        for (int64_t first = 0; first < count; first += rowsPerRun) {
            const int64_t n = std::min(rowsPerRun, count - first);
            if (!build(first, n, buffer.get())) {
                failure = kReadFailure;
                break;
            }
            sortEntries(buffer.get(), n, words);
            auto run = writeRunFile(buffer.get(), n, words);
            if (!run) {
                failure = "Sort failed — could not write a sort run: " + run.error();
                break;
            }
            runs.push_back(*run);
        }
    }
    if (failure.empty()) {
        std::vector<uint64_t> entry(static_cast<size_t>(words));
        const std::string merged = mergeRunEntries(runs, width, count, [&](const uint8_t* bytes) {
            for (int64_t k = 0; k < words; ++k)
                entry[static_cast<size_t>(k)] = loadBE(bytes + 8 * k);
            emit(entry.data());
        });
        if (!merged.empty()) failure = "Sort failed — " + merged;
    }
    removeRunFiles(runs);
    return failure;
}

// Reads records of ascending, possibly scattered rows: a window covers the
// record asked for and the next rows asked for while they lie close by.
class ScatteredRows {
public:
    ScatteredRows(const std::vector<uint64_t>& starts, int64_t bytesScanned,
                  const ByteSource& snapshot)
        : starts_(starts), limit_(bytesScanned), snapshot_(snapshot) {}

    std::pair<int64_t, int64_t> range(int64_t r) const {
        const int64_t rows = static_cast<int64_t>(starts_.size());
        if (r < 0 || r >= rows) return {0, 0};
        const int64_t start = static_cast<int64_t>(starts_[static_cast<size_t>(r)]);
        const int64_t end =
            r + 1 < rows ? static_cast<int64_t>(starts_[static_cast<size_t>(r + 1)]) : limit_;
        return {start, std::max(start, end)};
    }

    // The bytes of row `rows[i]` (held records only).
    ByteSpan bytes(const int64_t* rows, size_t count, size_t i) {
        const auto [start, end] = range(rows[i]);
        if (end <= start) return {};
        if (start >= start_ && end <= end_)
            return ByteSpan(buffer_.data() + (start - start_), static_cast<size_t>(end - start));
        int64_t windowEnd = end;
        for (size_t k = i + 1; k < count; ++k) {
            const auto [s, e] = range(rows[k]);
            if (e <= s) continue;
            if (s - windowEnd > kWindowGapBytes || e - start > kRowWindowBytes) break;
            windowEnd = e;
        }
        const bool ok = snapshot_.read(start, windowEnd, buffer_);
        start_ = start;
        end_ = start + static_cast<int64_t>(buffer_.size());
        if (!ok || end > end_) {
            failed_ = true;
            return {};
        }
        return ByteSpan(buffer_.data(), static_cast<size_t>(end - start));
    }
    bool failed() const { return failed_; }

private:
    static constexpr int64_t kWindowGapBytes = 64 * 1024;
    const std::vector<uint64_t>& starts_;
    int64_t limit_;
    const ByteSource& snapshot_;
    std::vector<uint8_t> buffer_;
    int64_t start_ = 0;
    int64_t end_ = 0;
    bool failed_ = false;
};

// Tied rows whose keys, past the bytes they agree on, fit this many bytes
// together (at most a 16th of the budget), and whose records are held, are
// put in order in memory.
constexpr size_t kInMemoryTieBytes = 4 * 1024 * 1024;
// Level-one groups of at most this many tied rows are worked on in parallel.
constexpr size_t kParallelTieRows = 4096;
// Rows at most this many, tied on a key prefix, are put in order by reading
// their keys side by side, kSideBySideBytes at a time.
constexpr size_t kSideBySideRows = 32;
constexpr size_t kSideBySideBytes = 4096;
// Key bytes per entry in a round over tied rows: what the budget allows for
// that many rows, within these bounds.
constexpr int64_t kMinRoundKeyBytes = 64;
constexpr int64_t kMaxRoundKeyBytes = 4096;

// Puts rows whose keys agree on a prefix in the order of the rest of their
// keys (then of their row numbers).
class TieResolver {
public:
    TieResolver(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                const std::vector<uint64_t>& starts, int64_t bytesScanned,
                const ByteSource& snapshot, int64_t memoryBudget)
        : specs_(specs),
          delimiter_(delimiter),
          starts_(starts),
          limit_(bytesScanned),
          snapshot_(snapshot),
          budget_(memoryBudget) {}

    // What one thread needs to put tied rows in order in memory, kept from
    // one group of rows to the next.
    struct Scratch {
        explicit Scratch(const TieResolver& r)
            : reader(r.starts_, r.limit_, r.snapshot_), held(r.specs_, r.delimiter_) {}
        ScatteredRows reader;
        HeldKeyBuilder held;
        std::string key;
        std::vector<std::string> keys;
        std::vector<size_t> order;
        std::vector<int64_t> rows;
    };

    enum class InMemory { ordered, tooLarge, readFailed };

    // Orders `span` by the rest of the keys held in memory, when every record
    // is held and the rest of the keys fits kInMemoryTieBytes.
    InMemory orderInMemory(std::span<int64_t> span, int64_t offset, Scratch& scratch) const {
        // Part of the budget; with so many rows that their keys hardly fit,
        // not worth the attempt.
        const size_t cap = static_cast<size_t>(std::min<int64_t>(kInMemoryTieBytes, budget_ / 16));
        if (span.size() > cap / 16) return InMemory::tooLarge;
        std::sort(span.begin(), span.end());
        const size_t n = span.size();
        scratch.keys.resize(n);
        size_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto [start, end] = scratch.reader.range(span[i]);
            if (end - start > kRecordHoldBytes) return InMemory::tooLarge;
            const ByteSpan record = scratch.reader.bytes(span.data(), n, i);
            if (scratch.reader.failed()) return InMemory::readFailed;
            scratch.key.clear();
            scratch.held.build(record, scratch.key, nullptr);
            const size_t from = std::min(scratch.key.size(), static_cast<size_t>(offset));
            total += scratch.key.size() - from;
            if (total > cap) return InMemory::tooLarge;
            scratch.keys[i].assign(scratch.key, from);
        }
        scratch.order.resize(n);
        for (size_t i = 0; i < n; ++i) scratch.order[i] = i;
        // The rows are ascending: equal keys keep that order.
        std::stable_sort(scratch.order.begin(), scratch.order.end(),
                         [&](size_t a, size_t b) { return scratch.keys[a] < scratch.keys[b]; });
        scratch.rows.assign(span.begin(), span.end());
        for (size_t i = 0; i < n; ++i) span[i] = scratch.rows[scratch.order[i]];
        return InMemory::ordered;
    }

    // `rows` agree on their first `offset` key bytes and all go on; on
    // return they are in order. `withHash` first groups rows whose whole
    // keys are equal (by a 128-bit hash), so that many rows with one long
    // key cost one round. Returns a failure message, empty on success.
    std::string resolve(std::vector<int64_t>& rows, int64_t offset, bool withHash) {
        Scratch scratch(*this);
        struct Part {
            size_t begin, end;
            int64_t offset;
            bool withHash;
        };
        std::vector<Part> todo = {{0, rows.size(), offset, withHash}};
        while (!todo.empty()) {
            const Part part = todo.back();
            todo.pop_back();
            std::span<int64_t> span(rows.data() + part.begin, part.end - part.begin);
            std::string failure;
            const InMemory held = orderInMemory(span, part.offset, scratch);
            if (held == InMemory::ordered) continue;
            if (held == InMemory::readFailed) return kReadFailure;
            if (span.size() <= kSideBySideRows) {
                failure = sideBySide(span, part.offset);
            } else {
                std::vector<std::pair<size_t, size_t>> ties;
                failure = round(span, part.offset, part.withHash, ties);
                const int64_t next = part.offset + roundKeyBytes(span.size(), part.withHash);
                for (const auto& [b, e] : ties)
                    todo.push_back({part.begin + b, part.begin + e, next, false});
            }
            if (!failure.empty()) return failure;
        }
        return {};
    }

private:
    int64_t roundKeyBytes(size_t rows, bool withHash) const {
        const int64_t perRow = budget_ / static_cast<int64_t>(std::max<size_t>(rows, 1));
        const int64_t room = (perRow - kRowNumberWidth - (withHash ? 16 : 0)) / 8 * 8;
        return std::clamp(room, kMinRoundKeyBytes, kMaxRoundKeyBytes);
    }

    // One round: sorts the rows by key bytes [offset, offset + C) (and the
    // hash of the whole key), rewrites `span` in that order and gives the
    // stretches still tied (relative to span) in `ties`.
    std::string round(std::span<int64_t> span, int64_t offset, bool withHash,
                      std::vector<std::pair<size_t, size_t>>& ties) {
        std::sort(span.begin(), span.end());
        const int64_t count = static_cast<int64_t>(span.size());
        const int64_t digit = roundKeyBytes(span.size(), withHash);
        const int64_t hashBytes = withHash ? 16 : 0;
        const int64_t width = digit + hashBytes + kRowNumberWidth;
        const int64_t words = width / 8;
        const std::vector<int64_t> rows(span.begin(), span.end());
        auto build = [&](int64_t first, int64_t n, uint64_t* out) {
            return buildRoundEntries(rows, first, n, offset, digit, withHash, words, out);
        };
        // Stretches of equal key bytes whose keys go on; with the hash, the
        // starts of equal-hash stretches inside them.
        const int64_t compareWords = (digit + hashBytes) / 8;
        const int64_t digitWords = digit / 8;
        std::vector<uint64_t> previous(static_cast<size_t>(words), 0);
        size_t position = 0;
        size_t tieBegin = 0;
        bool inTie = false;
        std::vector<size_t> hashStarts;
        struct HashTie {
            size_t begin, end;
            std::vector<size_t> starts;
        };
        std::vector<HashTie> hashTies;
        auto closeTie = [&](size_t end) {
            if (inTie && end - tieBegin >= 2) {
                if (!withHash)
                    ties.emplace_back(tieBegin, end);
                else if (hashStarts.size() > 1)
                    hashTies.push_back({tieBegin, end, hashStarts});
            }
            inTie = false;
            hashStarts.clear();
        };
        const std::string failure =
            sortWithinBudget(count, words, budget_, build, [&](const uint64_t* entry) {
                const uint64_t rowWord = entry[words - 1];
                const bool longer = (rowWord & kLongerKeyBit) != 0;
                const bool sameDigit =
                    inTie && std::equal(entry, entry + digitWords, previous.data());
                if (!(sameDigit && longer)) {
                    closeTie(position);
                    if (longer) {
                        inTie = true;
                        tieBegin = position;
                        hashStarts = {position};
                    }
                } else if (withHash && !std::equal(entry + digitWords, entry + compareWords,
                                                   previous.data() + digitWords)) {
                    hashStarts.push_back(position);
                }
                std::copy(entry, entry + words, previous.begin());
                span[position++] = static_cast<int64_t>(rowWord & ~kLongerKeyBit);
            });
        if (!failure.empty()) return failure;
        closeTie(position);
        // Rows with equal whole keys stand together: their first row takes
        // their place in the next round, then all of them come back in order.
        for (const HashTie& tie : hashTies) {
            std::vector<int64_t> firsts;
            std::vector<std::pair<int64_t, size_t>> byFirst;
            for (size_t k = 0; k < tie.starts.size(); ++k) {
                firsts.push_back(span[tie.starts[k]]);
                byFirst.emplace_back(span[tie.starts[k]], k);
            }
            std::sort(byFirst.begin(), byFirst.end());
            std::string sub = resolve(firsts, offset + digit, false);
            if (!sub.empty()) return sub;
            const std::vector<int64_t> old(span.begin() + static_cast<ptrdiff_t>(tie.begin),
                                           span.begin() + static_cast<ptrdiff_t>(tie.end));
            size_t at = tie.begin;
            for (int64_t first : firsts) {
                const size_t k = std::lower_bound(byFirst.begin(), byFirst.end(),
                                                  std::make_pair(first, size_t{0}))
                                     ->second;
                const size_t b = tie.starts[k] - tie.begin;
                const size_t e =
                    (k + 1 < tie.starts.size() ? tie.starts[k + 1] : tie.end) - tie.begin;
                for (size_t j = b; j < e; ++j) span[at++] = old[j];
            }
        }
        return {};
    }

    bool buildRoundEntries(const std::vector<int64_t>& rows, int64_t first, int64_t count,
                           int64_t offset, int64_t digit, bool withHash, int64_t words,
                           uint64_t* out) {
        const int64_t workers =
            std::clamp<int64_t>(count / 16384, 1, platform::activeProcessorCount());
        std::vector<char> failed(static_cast<size_t>(workers), 0);
        platform::concurrentPerform(static_cast<size_t>(workers), [&](size_t w) {
            const int64_t b = first + count * static_cast<int64_t>(w) / workers;
            const int64_t e = first + count * static_cast<int64_t>(w + 1) / workers;
            ScatteredRows reader(starts_, limit_, snapshot_);
            HeldKeyBuilder held(specs_, delimiter_);
            std::string key;
            std::vector<uint8_t> bytes(static_cast<size_t>(words * 8));
            for (int64_t i = b; i < e; ++i) {
                const int64_t row = rows[static_cast<size_t>(i)];
                const auto [start, end] = reader.range(row);
                key.clear();
                HashKey hash;
                size_t keyLength = 0;
                if (end - start > kRecordHoldBytes) {
                    StreamedKey streamed(specs_, delimiter_, snapshot_, start, end);
                    if (withHash) {
                        // The whole key goes through the hash; the part
                        // this round compares is kept.
                        std::string piece;
                        for (;;) {
                            piece.clear();
                            const size_t got = streamed.read(piece, 64 * 1024);
                            if (got == 0) break;
                            hash.append(asBytes(piece));
                            const int64_t pieceStart = static_cast<int64_t>(keyLength);
                            const int64_t from = std::max<int64_t>(offset, pieceStart);
                            const int64_t to = std::min<int64_t>(
                                offset + digit + 1, pieceStart + static_cast<int64_t>(got));
                            if (from < to)
                                key.append(piece, static_cast<size_t>(from - pieceStart),
                                           static_cast<size_t>(to - from));
                            keyLength += got;
                        }
                    } else {
                        streamed.skip(offset);
                        streamed.read(key, static_cast<size_t>(digit) + 1);
                    }
                    if (streamed.readFailed()) failed[w] = 1;
                } else {
                    const ByteSpan record =
                        reader.bytes(rows.data() + first, static_cast<size_t>(count),
                                     static_cast<size_t>(i - first));
                    held.build(record, key, nullptr);
                    // Only keys that go on past this round can tie again.
                    if (withHash && key.size() > static_cast<size_t>(offset + digit))
                        hash = HashKey(asBytes(key));
                    key.erase(0, std::min(key.size(), static_cast<size_t>(offset)));
                }
                const size_t n = std::min(key.size(), static_cast<size_t>(digit));
                std::memcpy(bytes.data(), key.data(), n);
                std::memset(bytes.data() + n, 0, static_cast<size_t>(digit) - n);
                uint8_t* tail = bytes.data() + digit;
                if (withHash) {
                    storeBE(tail, hash.h1);
                    storeBE(tail + 8, hash.h2);
                    tail += 16;
                }
                uint64_t rowWord = static_cast<uint64_t>(row);
                if (key.size() > static_cast<size_t>(digit)) rowWord |= kLongerKeyBit;
                storeBE(tail, rowWord);
                uint64_t* entry = out + (i - first) * words;
                for (int64_t k = 0; k < words; ++k) entry[k] = loadBE(bytes.data() + 8 * k);
            }
            if (reader.failed()) failed[w] = 1;
        });
        return std::find(failed.begin(), failed.end(), 1) == failed.end();
    }

    // Reads the keys of a few rows side by side from `offset` on and orders
    // them: never more than kSideBySideBytes of each key at a time.
    std::string sideBySide(std::span<int64_t> span, int64_t offset) {
        std::sort(span.begin(), span.end());
        const size_t n = span.size();
        std::vector<std::unique_ptr<StreamedKey>> keys;
        ScatteredRows ranges(starts_, limit_, snapshot_);
        for (int64_t row : span) {
            const auto [start, end] = ranges.range(row);
            keys.push_back(
                std::make_unique<StreamedKey>(specs_, delimiter_, snapshot_, start, end));
            keys.back()->skip(offset);
        }
        std::vector<std::string> chunks(n);
        std::vector<int64_t> ordered;
        ordered.reserve(n);
        bool failed = false;
        // Orders one group of rows still tied (indices in row order).
        std::function<void(std::vector<size_t>)> refine = [&](std::vector<size_t> group) {
            for (;;) {
                for (size_t i : group) {
                    chunks[i].clear();
                    keys[i]->read(chunks[i], kSideBySideBytes);
                    if (keys[i]->readFailed()) failed = true;
                }
                std::stable_sort(group.begin(), group.end(),
                                 [&](size_t a, size_t b) { return chunks[a] < chunks[b]; });
                const bool ended = chunks[group.front()].size() < kSideBySideBytes;
                if (chunks[group.front()] == chunks[group.back()]) {
                    if (!ended && !failed) continue;  // still tied: the next bytes decide
                    for (size_t i : group) ordered.push_back(span[i]);
                    return;
                }
                for (size_t b = 0; b < group.size();) {
                    size_t e = b + 1;
                    while (e < group.size() && chunks[group[e]] == chunks[group[b]]) ++e;
                    if (e - b == 1 || chunks[group[b]].size() < kSideBySideBytes || failed) {
                        for (size_t k = b; k < e; ++k) ordered.push_back(span[group[k]]);
                    } else {
                        refine(std::vector<size_t>(group.begin() + static_cast<ptrdiff_t>(b),
                                                   group.begin() + static_cast<ptrdiff_t>(e)));
                    }
                    b = e;
                }
                return;
            }
        };
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        refine(all);
        if (failed) return kReadFailure;
        std::copy(ordered.begin(), ordered.end(), span.begin());
        return {};
    }

    const std::vector<CSVSortSpec>& specs_;
    uint8_t delimiter_;
    const std::vector<uint64_t>& starts_;
    int64_t limit_;
    const ByteSource& snapshot_;
    int64_t budget_;
};

// Keys that share a long first part (URLs, paths) spend the entries' key
// bytes on it. When a sample of the rows shows such a part, entries hold
// instead a class byte (0: the key sorts before the common part, 1: it starts
// with it, 2: it sorts after it) and the key bytes after the common part for
// class 1, from the start for the others: the order is the same.
constexpr int64_t kPrefixSampleRows = 1024;
constexpr size_t kMinCommonPrefix = 16;
constexpr size_t kMaxCommonPrefix = 4096;

std::string commonPrefix(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                         const CSVRecordIndex::RowTable& table, const ByteSource& snapshot,
                         int64_t h, int64_t n) {
    bool text = false;
    for (const auto& s : specs) text = text || slotWidth(s.type) == 64;
    if (!text || n < 2) return {};
    const int64_t samples = std::min(n, kPrefixSampleRows);
    std::vector<int64_t> rows;
    for (int64_t j = 0; j < samples; ++j) rows.push_back(h + j * n / samples);
    ScatteredRows reader(table.rowStarts, table.bytesScanned, snapshot);
    HeldKeyBuilder held(specs, delimiter);
    std::string common, key;
    for (size_t i = 0; i < rows.size(); ++i) {
        key.clear();
        const auto [start, end] = reader.range(rows[i]);
        if (end - start > kRecordHoldBytes) {
            StreamedKey streamed(specs, delimiter, snapshot, start, end);
            streamed.read(key, kMaxCommonPrefix);
        } else {
            held.build(reader.bytes(rows.data(), rows.size(), i), key, nullptr);
        }
        if (i == 0) {
            common = key.substr(0, kMaxCommonPrefix);
        } else {
            size_t m = 0;
            while (m < common.size() && m < key.size() && common[m] == key[m]) ++m;
            common.resize(m);
        }
        if (common.size() < kMinCommonPrefix) return {};
    }
    return common;
}

}  // namespace

SortOutcome sort(const CSVRecordIndex& index, const ByteSource& snapshot,
                 const std::vector<CSVSortSpec>& specs, bool skipHeader, int64_t memoryBudget,
                 const platform::CancellationToken* cancel) {
    SortOutcome outcome;
    const auto cancelled = [cancel] { return cancel && cancel->isCancelled(); };
    const int64_t rows = index.rowCount();
    const int64_t h = skipHeader ? 1 : 0;
    const int64_t n = rows - h;
    if (n < 1 || specs.empty()) return outcome;
    int64_t keyWidth = 0;
    for (const auto& s : specs) keyWidth += slotWidth(s.type);
    const CSVRecordIndex::RowTable table = index.copyRows(false);
    const uint8_t delimiter = index.delimiter().byte;
    const std::string common = commonPrefix(specs, delimiter, table, snapshot, h, n);
    const int64_t words = (keyWidth + kRowNumberWidth) / 8;
    const int64_t keyWords = keyWidth / 8;
    BuildTotals totals;
    auto build = [&](int64_t first, int64_t count, uint64_t* out) {
        return buildEntries(specs, delimiter, table.rowStarts, table.bytesScanned, snapshot,
                            keyWidth, common, first, count, h, words, out, totals, cancel);
    };
    // Rows whose entries hold equal key bytes and whose keys go on, with the
    // number of key bytes they agree on.
    struct Tie {
        size_t begin, end;
        int64_t agreed;
    };
    std::vector<Tie> ties;
    auto agreedBytes = [&](const uint64_t* entry) -> int64_t {
        if (common.empty()) return keyWidth;
        const auto keyClass = static_cast<uint8_t>(entry[0] >> 56);
        return (keyClass == 1 ? static_cast<int64_t>(common.size()) : 0) + keyWidth - 1;
    };
    std::vector<uint64_t> previous(static_cast<size_t>(words), 0);
    size_t tieBegin = 0;
    bool inTie = false;  // the previous entry's key goes on (it is in `previous`)
    outcome.order.reserve(static_cast<size_t>(n));
    auto emit = [&](const uint64_t* entry) {
        const uint64_t rowWord = entry[words - 1];
        const bool longer = (rowWord & kLongerKeyBit) != 0;
        const size_t position = outcome.order.size();
        if (!(longer && inTie && std::equal(entry, entry + keyWords, previous.data()))) {
            if (inTie && position - tieBegin >= 2)
                ties.push_back({tieBegin, position, agreedBytes(previous.data())});
            inTie = longer;
            tieBegin = position;
        }
        if (longer) std::copy(entry, entry + words, previous.begin());
        outcome.order.push_back(static_cast<int64_t>(rowWord & ~kLongerKeyBit));
    };
    outcome.failure = sortWithinBudget(n, words, memoryBudget, build, emit);
    outcome.nonNumericNonEmpty = totals.counters.nonNumericNonEmpty;
    outcome.numericChecked = totals.counters.numericChecked;
    if (inTie && outcome.order.size() - tieBegin >= 2)
        ties.push_back({tieBegin, outcome.order.size(), agreedBytes(previous.data())});
    if (outcome.failure.empty() && !ties.empty()) {
        TieResolver resolver(specs, delimiter, table.rowStarts, table.bytesScanned, snapshot,
                             memoryBudget);
        // Small groups whose keys fit in memory are ordered in parallel (each
        // within its own stretch of the order); the others one after another,
        // as each may use the whole budget.
        std::vector<Tie> small, large;
        for (const Tie& tie : ties)
            (tie.end - tie.begin <= kParallelTieRows ? small : large).push_back(tie);
        const size_t workers = std::min<size_t>(platform::activeProcessorCount(), small.size());
        std::vector<std::vector<Tie>> left(workers);
        std::vector<char> failed(workers, 0);
        platform::concurrentPerform(workers, [&](size_t w) {
            TieResolver::Scratch scratch(resolver);
            const size_t from = small.size() * w / workers;
            const size_t to = small.size() * (w + 1) / workers;
            for (size_t k = from; k < to; ++k) {
                const Tie& tie = small[k];
                std::span<int64_t> span(outcome.order.data() + tie.begin, tie.end - tie.begin);
                const auto held = resolver.orderInMemory(span, tie.agreed, scratch);
                if (held == TieResolver::InMemory::readFailed) failed[w] = 1;
                if (held == TieResolver::InMemory::tooLarge) left[w].push_back(tie);
            }
        });
        if (std::find(failed.begin(), failed.end(), 1) != failed.end())
            outcome.failure = kReadFailure;
        for (const auto& l : left) large.insert(large.end(), l.begin(), l.end());
        std::vector<int64_t> group;
        for (const auto& [b, e, agreed] : large) {
            if (!outcome.failure.empty() || cancelled()) break;
            group.assign(outcome.order.begin() + static_cast<ptrdiff_t>(b),
                         outcome.order.begin() + static_cast<ptrdiff_t>(e));
            outcome.failure = resolver.resolve(group, agreed, true);
            std::copy(group.begin(), group.end(),
                      outcome.order.begin() + static_cast<ptrdiff_t>(b));
        }
    }
    if (cancelled()) outcome.failure = kSortCancelled;
    if (!outcome.failure.empty()) outcome.order.clear();
    return outcome;
}

CSVColumnSortType detectSortType(const CSVRecordIndex& index, const ByteSource& snapshot,
                                 int64_t column, bool skipHeader, int64_t sampleLimit) {
    int64_t sampled = 0, dates = 0, numbers = 0, amounts = 0;
    const uint8_t delimiter = index.delimiter().byte;
    std::vector<uint8_t> bytes;
    std::vector<CSVField> fields;
    const size_t fieldsNeeded = column >= 0 ? static_cast<size_t>(column) + 1 : 1;
    for (int64_t r = skipHeader ? 1 : 0; r < index.rowCount() && sampled < sampleLimit; ++r) {
        auto range = index.recordBounds(r, true);
        if (!range) continue;
        std::string text;
        if (range->end - range->start > kRecordHoldBytes) {
            // A record too long to hold: only its fields' bounds are read.
            if (!splitRecordInPieces(snapshot, range->start, range->end, delimiter, fields,
                                     fieldsNeeded))
                continue;
            if (column < 0 || static_cast<size_t>(column) >= fields.size()) continue;
            const CSVField& f = fields[static_cast<size_t>(column)];
            if (f.length > kFieldWindowBytes) {
                ++sampled;  // far too long for a number or a date
                continue;
            }
            snapshot.read(range->start + f.offset, range->start + f.offset + f.length, bytes);
            text = CSVField::text(bytes, f.quoted);
        } else {
            snapshot.read(range->start, range->end, bytes);
            CSVField::splitInto(bytes, delimiter, fields, fieldsNeeded);
            if (column < 0 || static_cast<size_t>(column) >= fields.size()) continue;
            const CSVField& f = fields[static_cast<size_t>(column)];
            if (f.length > kFieldWindowBytes) {
                ++sampled;
                continue;
            }
            text = f.textIn(bytes);
        }
        const std::string_view value = trimWhiteSpace(text);
        if (value.empty()) continue;
        ++sampled;
        if (dateKey(value)) {
            ++dates;
        } else if (auto d = text::parseDouble(value); d && !std::isnan(*d)) {
            ++numbers;
        } else if (numericKey(normalizeCurrency(value))) {
            ++amounts;
        }
    }
    if (sampled == 0) return CSVColumnSortType::text;
    const double s = static_cast<double>(sampled);
    if (static_cast<double>(dates) / s >= 0.95) return CSVColumnSortType::date;
    if (static_cast<double>(numbers) / s >= 0.95) return CSVColumnSortType::numeric;
    if (static_cast<double>(amounts) / s >= 0.95) return CSVColumnSortType::currency;
    return CSVColumnSortType::text;
}

}  // namespace tavrin::csv::CSVAnalysis
