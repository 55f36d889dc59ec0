// The typed sort: every data row becomes one fixed-width entry of key slots
// followed by its 64-bit row number, so that plain unsigned comparison of
// whole entries is the wanted order (and, the row number being last, a stable
// one). Entries that do not fit the memory budget are sorted in runs, written
// to private temporary files and merged.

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
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "platform/SystemError.h"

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

struct Counters {
    int64_t nonNumericNonEmpty = 0;
    int64_t numericChecked = 0;
};

// Builds entries as host-order 64-bit words: word k holds bytes 8k…8k+7 of
// the big-endian entry, so word-wise comparison equals byte-wise comparison.
class EntryBuilder {
public:
    EntryBuilder(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                 const std::vector<uint64_t>& starts, int64_t bytesScanned,
                 const ByteSource& snapshot)
        : specs_(specs),
          delimiter_(delimiter),
          starts_(starts),
          limit_(bytesScanned),
          snapshot_(snapshot) {
        for (const auto& s : specs) {
            keyWidth_ += slotWidth(s.type);
            if (s.column >= 0)
                fieldsNeeded_ = std::max(fieldsNeeded_, static_cast<size_t>(s.column) + 1);
        }
        bytes_.resize(static_cast<size_t>(keyWidth_ + kRowNumberWidth));
    }
    int64_t words() const { return (keyWidth_ + kRowNumberWidth) / 8; }
    bool readFailed() const { return window_.readFailed(); }
    Counters counters;

    void build(int64_t record, uint64_t* out) {
        std::fill(bytes_.begin(), bytes_.end(), 0);
        ByteSpan rec;
        fields_.clear();
        const int64_t rows = static_cast<int64_t>(starts_.size());
        if (record < rows) {
            const int64_t start = static_cast<int64_t>(starts_[static_cast<size_t>(record)]);
            const int64_t end = record + 1 < rows
                                    ? static_cast<int64_t>(starts_[static_cast<size_t>(record + 1)])
                                    : limit_;
            if (end > start) {
                rec = window_.bytes(start, end, limit_, snapshot_);
                if (!rec.empty()) CSVField::splitInto(rec, delimiter_, fields_, fieldsNeeded_);
            }
        }
        uint8_t* slot = bytes_.data();
        for (const auto& spec : specs_) {
            std::string_view value;
            if (spec.column >= 0 && static_cast<size_t>(spec.column) < fields_.size()) {
                const CSVField& f = fields_[static_cast<size_t>(spec.column)];
                const ByteSpan raw = f.bytes(rec);
                if (!f.quoted && isValidUTF8(raw)) {
                    // An unquoted valid field's text is its bytes.
                    value = std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
                } else {
                    text_ = CSVField::text(raw, f.quoted);
                    value = text_;
                }
            }
            fillSlot(spec, value, slot);
            slot += slotWidth(spec.type);
        }
        storeBE(slot, static_cast<uint64_t>(record));
        const int64_t n = words();
        for (int64_t k = 0; k < n; ++k) out[k] = loadBE(bytes_.data() + 8 * k);
    }

private:
    void fillSlot(const CSVSortSpec& spec, std::string_view value, uint8_t* slot) {
        const size_t width = static_cast<size_t>(slotWidth(spec.type));
        switch (spec.type) {
            case CSVColumnSortType::text:
            case CSVColumnSortType::textBinary:
            case CSVColumnSortType::natural: {
                std::string key = spec.type == CSVColumnSortType::text      ? lowercased(value)
                                  : spec.type == CSVColumnSortType::natural ? naturalKey(value)
                                                                            : std::string(value);
                const size_t n = std::min(key.size(), width);
                if (spec.ascending) {
                    std::memcpy(slot, key.data(), n);
                } else {
                    std::memset(slot, 0xFF, width);
                    for (size_t i = 0; i < n; ++i)
                        slot[i] = static_cast<uint8_t>(255 - static_cast<uint8_t>(key[i]));
                }
                return;
            }
            case CSVColumnSortType::numeric:
            case CSVColumnSortType::currency: {
                std::string text = spec.type == CSVColumnSortType::numeric
                                       ? std::string(trimWhiteSpace(value))
                                       : normalizeCurrency(value);
                if (text.empty()) {
                    std::memset(slot, 0xFF, width);
                    return;
                }
                ++counters.numericChecked;
                auto key = numericKey(text);
                if (!key) {
                    ++counters.nonNumericNonEmpty;
                    std::memset(slot, 0xFF, width);
                    return;
                }
                uint64_t a = *key, b = integerTieKey(text);
                if (!spec.ascending) {
                    a = ~a;
                    b = ~b;
                }
                storeBE(slot, a);
                storeBE(slot + 8, b);
                return;
            }
            case CSVColumnSortType::date: {
                std::string_view text = trimWhiteSpace(value);
                if (text.empty()) {
                    std::memset(slot, 0xFF, width);
                    return;
                }
                ++counters.numericChecked;
                auto key = dateKey(text);
                if (!key) {
                    ++counters.nonNumericNonEmpty;
                    std::memset(slot, 0xFF, width);
                    return;
                }
                storeBE(slot, spec.ascending ? *key : ~*key);
                return;
            }
        }
    }

    const std::vector<CSVSortSpec>& specs_;
    uint8_t delimiter_;
    const std::vector<uint64_t>& starts_;
    int64_t limit_;
    const ByteSource& snapshot_;
    int64_t keyWidth_ = 0;
    std::vector<uint8_t> bytes_;
    std::vector<CSVField> fields_;
    size_t fieldsNeeded_ = 0;
    std::string text_;
    RowWindow window_;
};

// Builds the entries of data rows [first, first + count) (record = row + h)
// into `out`, in parallel over contiguous ranges. Returns false on a read error.
bool buildEntries(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                  const std::vector<uint64_t>& starts, int64_t bytesScanned,
                  const ByteSource& snapshot, int64_t first, int64_t count, int64_t h,
                  int64_t words, uint64_t* out, Counters& counters) {
    const int64_t minPerWorker = 65536;
    const int64_t workers =
        std::clamp<int64_t>(count / minPerWorker, 1, platform::activeProcessorCount());
    std::vector<Counters> partial(static_cast<size_t>(workers));
    std::vector<char> failed(static_cast<size_t>(workers), 0);
    platform::concurrentPerform(static_cast<size_t>(workers), [&](size_t w) {
        const int64_t b = count * static_cast<int64_t>(w) / workers;
        const int64_t e = count * static_cast<int64_t>(w + 1) / workers;
        EntryBuilder builder(specs, delimiter, starts, bytesScanned, snapshot);
        for (int64_t i = b; i < e; ++i) builder.build(first + i + h, out + i * words);
        partial[w] = builder.counters;
        failed[w] = builder.readFailed();
    });
    for (size_t w = 0; w < partial.size(); ++w) {
        counters.nonNumericNonEmpty += partial[w].nonNumericNonEmpty;
        counters.numericChecked += partial[w].numericChecked;
        if (failed[w]) return false;
    }
    return true;
}

template <size_t N>
void sortFixed(uint64_t* data, int64_t count) {
    using E = std::array<uint64_t, N>;
    E* begin = reinterpret_cast<E*>(data);
    const int64_t workers =
        std::clamp<int64_t>(count / 262144, 1, platform::activeProcessorCount());
    std::vector<int64_t> bounds;
    for (int64_t w = 0; w <= workers; ++w) bounds.push_back(count * w / workers);
    platform::concurrentPerform(static_cast<size_t>(workers), [&](size_t w) {
        std::sort(begin + bounds[w], begin + bounds[w + 1]);
    });
    // Pairwise merges, each round in parallel.
    if (workers == 1) return;
    // Left uninitialised: every element is written by the first merge round.
    std::unique_ptr<E[]> scratch(new E[static_cast<size_t>(count)]);
    E* src = begin;
    E* dst = scratch.get();
    while (bounds.size() > 2) {
        std::vector<int64_t> next;
        const size_t parts = bounds.size() - 1;
        const size_t pairs = (parts + 1) / 2;
        platform::concurrentPerform(pairs, [&](size_t p) {
            const int64_t a = bounds[2 * p];
            const int64_t m = bounds[std::min(2 * p + 1, parts)];
            const int64_t e = bounds[std::min(2 * p + 2, parts)];
            std::merge(src + a, src + m, src + m, src + e, dst + a);
        });
        for (size_t p = 0; p < pairs; ++p) next.push_back(bounds[2 * p]);
        next.push_back(bounds.back());
        bounds.swap(next);
        std::swap(src, dst);
    }
    if (src != begin) std::copy(src, src + count, begin);
}

void sortGeneric(uint64_t* data, int64_t count, int64_t words) {
    std::vector<int64_t> idx(static_cast<size_t>(count));
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) {
        return std::lexicographical_compare(data + a * words, data + (a + 1) * words,
                                            data + b * words, data + (b + 1) * words);
    });
    std::vector<uint64_t> sorted(static_cast<size_t>(count * words));
    for (int64_t i = 0; i < count; ++i)
        std::copy(data + idx[static_cast<size_t>(i)] * words,
                  data + (idx[static_cast<size_t>(i)] + 1) * words, sorted.begin() + i * words);
    std::copy(sorted.begin(), sorted.end(), data);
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
    size_t done = 0;
    std::string error;
    while (done < byteCount) {
        const ssize_t n = ::write(file->fd, bytes.get() + done, byteCount - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? platform::errorText(errno) : "short write";
            break;
        }
        done += static_cast<size_t>(n);
    }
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

MergeResult mergeRuns(const std::vector<std::filesystem::path>& runs, int64_t entryWidth,
                      int64_t rowOffset, int64_t expectedCount) {
    MergeResult result;
    std::vector<std::unique_ptr<RunReader>> readers;
    for (const auto& path : runs) {
        auto reader = std::make_unique<RunReader>(entryWidth);
        if (!reader->open(path)) {
            result.failure = "Could not open sort run " + path.filename().string() + ": " +
                             platform::errorText(errno);
            return result;
        }
        if (!reader->refill()) {
            result.failure =
                "Could not read sort run " + path.filename().string() + ": " + reader->error();
            return result;
        }
        readers.push_back(std::move(reader));
    }
    result.order.reserve(static_cast<size_t>(std::max<int64_t>(expectedCount, 0)));
    const size_t width = static_cast<size_t>(entryWidth);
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
        result.order.push_back(static_cast<int64_t>(loadBE(best->current() + rowOffset)));
        if (!best->advance()) {
            result.order.clear();
            result.failure = "Could not read sort run " + runs[bestIndex].filename().string() +
                             ": " + best->error();
            return result;
        }
    }
    if (static_cast<int64_t>(result.order.size()) != expectedCount) {
        result.failure = "Sort runs held " + std::to_string(result.order.size()) +
                         " rows instead of " + std::to_string(expectedCount);
        result.order.clear();
    }
    return result;
}

SortOutcome sort(const CSVRecordIndex& index, const ByteSource& snapshot,
                 const std::vector<CSVSortSpec>& specs, bool skipHeader, int64_t memoryBudget) {
    SortOutcome outcome;
    const int64_t rows = index.rowCount();
    const int64_t h = skipHeader ? 1 : 0;
    const int64_t n = rows - h;
    if (n < 1 || specs.empty()) return outcome;
    int64_t keyWidth = 0;
    for (const auto& s : specs) keyWidth += slotWidth(s.type);
    const int64_t width = keyWidth + kRowNumberWidth;
    const int64_t words = width / 8;
    const CSVRecordIndex::RowTable table = index.copyRows(false);
    const uint8_t delimiter = index.delimiter().byte;
    const int64_t rowsPerRun = std::max(memoryBudget / width, kMinRowsPerRun);
    Counters counters;
    const char* readError = "Sort failed — the document could not be read";

    if (n <= rowsPerRun) {
        // Left uninitialised: building writes every word of every entry.
        std::unique_ptr<uint64_t[]> entries(new uint64_t[static_cast<size_t>(n * words)]);
        const bool ok = buildEntries(specs, delimiter, table.rowStarts, table.bytesScanned,
                                     snapshot, 0, n, h, words, entries.get(), counters);
        outcome.nonNumericNonEmpty = counters.nonNumericNonEmpty;
        outcome.numericChecked = counters.numericChecked;
        if (!ok) {
            outcome.failure = readError;
            return outcome;
        }
        sortEntries(entries.get(), n, words);
        outcome.order.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            outcome.order[static_cast<size_t>(i)] =
                static_cast<int64_t>(entries[static_cast<size_t>(i * words + words - 1)]);
        return outcome;
    }

    std::vector<std::filesystem::path> runs;
    {
        std::unique_ptr<uint64_t[]> buffer(new uint64_t[static_cast<size_t>(rowsPerRun * words)]);
        for (int64_t first = 0; first < n; first += rowsPerRun) {
            const int64_t count = std::min(rowsPerRun, n - first);
            const bool ok = buildEntries(specs, delimiter, table.rowStarts, table.bytesScanned,
                                         snapshot, first, count, h, words, buffer.get(), counters);
            if (!ok) {
                outcome.failure = readError;
                break;
            }
            sortEntries(buffer.get(), count, words);
            auto run = writeRunFile(buffer.get(), count, words);
            if (!run) {
                outcome.failure = "Sort failed — could not write a sort run: " + run.error();
                break;
            }
            runs.push_back(*run);
        }
    }
    outcome.nonNumericNonEmpty = counters.nonNumericNonEmpty;
    outcome.numericChecked = counters.numericChecked;
    if (outcome.failure.empty()) {
        MergeResult merged = mergeRuns(runs, width, keyWidth, n);
        if (!merged.failure.empty())
            outcome.failure = "Sort failed — " + merged.failure;
        else
            outcome.order = std::move(merged.order);
    }
    removeRunFiles(runs);
    return outcome;
}

CSVColumnSortType detectSortType(const CSVRecordIndex& index, const ByteSource& snapshot,
                                 int64_t column, bool skipHeader, int64_t sampleLimit) {
    int64_t sampled = 0, dates = 0, numbers = 0, amounts = 0;
    const uint8_t delimiter = index.delimiter().byte;
    std::vector<uint8_t> bytes;
    std::vector<CSVField> fields;
    for (int64_t r = skipHeader ? 1 : 0; r < index.rowCount() && sampled < sampleLimit; ++r) {
        auto range = index.recordBounds(r, true);
        if (!range) continue;
        snapshot.read(range->start, range->end, bytes);
        CSVField::splitInto(bytes, delimiter, fields);
        if (column < 0 || static_cast<size_t>(column) >= fields.size()) continue;
        const std::string text = fields[static_cast<size_t>(column)].textIn(bytes);
        const std::string_view value = trimWhiteSpace(text);
        if (value.empty()) continue;
        ++sampled;
        if (dateKey(value)) {
            ++dates;
        } else if (auto d = parseDouble(value); d && !std::isnan(*d)) {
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
