// The scan of a file outside the slice a document loaded: read the file in
// large blocks, split it into lines, evaluate the filter on every line that
// does not start inside the slice. When only lines holding one of the
// filter's literals can match, the block is searched for them first and the
// lines between are counted, not split.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/unistr.h>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/ByteFinder.h"
#include "search/FilterCandidates.h"
#include "search/FilterEngine.h"
#include "search/ReadShortfall.h"
#include "storage/FileOpen.h"
#include "storage/TerminatorScanner.h"
#include "storage/Utf8Validator.h"

namespace tavrin::search::FilterEngine {

namespace {

inline constexpr int64_t kScanCancellationCheckLines = 10'000;
inline constexpr double kProgressStep = 0.01;

std::string previewOf(const uint8_t* bytes, size_t count) {
    const std::string_view line(reinterpret_cast<const char*>(bytes), count);
    const size_t n = std::min(lineContentLength(line), kPreviewBytes);
    // Well-formed text decodes to its own bytes; only a line with invalid
    // bytes, or a character cut at the limit, goes through the repair.
    if (storage::validUTF8Prefix({bytes, n}) == n)
        return std::string(reinterpret_cast<const char*>(bytes), n);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(n)));
    std::string out;
    text.toUTF8String(out);
    return out;
}

class FileHandle {
public:
    explicit FileHandle(const std::string& path) : fd_(storage::openReadOnly(path)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Whether every line is decided by its own bytes: no severity gate, no
// severity or time row, nothing a log record carries from its head line to
// the lines after it.
bool linesStandAlone(const CompiledMatchers& m) {
    return !m.gate && m.signalIndices.empty() && !m.needsSeverity && !m.needsTimestamp;
}

// A byte buffer that grows without zero-filling (every byte is written by
// the read before it is looked at).
class OutOfSliceByteBuffer {
public:
    uint8_t* data() { return data_.get(); }
    void reserve(size_t size) {
        if (size > capacity_) {
            data_.reset(new uint8_t[size]);
            capacity_ = size;
        }
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
};

// Reads up to `count` bytes at `offset`; the count read (short only at the
// end of the file), or -1 on an error.
ssize_t readAt(int fd, uint8_t* out, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Sums over a prefix of the units, updated as units finish in any order.
class PrefixSums {
public:
    explicit PrefixSums(size_t count) : tree_(count + 1, 0) {}
    void add(size_t index, int64_t value) {
        for (size_t i = index + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += value;
    }
    int64_t before(size_t index) const {  // the sum over [0, index)
        int64_t sum = 0;
        for (size_t i = index; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return sum;
    }

private:
    std::vector<int64_t> tree_;
};

// The scan split across the processors: the file is cut into units; each
// unit is read and scanned on its own, and owns the lines that start in it
// (the line running on past its end is read on from the file). The results
// are joined in file order; line numbers and previews are made only for the
// units that can hold one of the first `maxMatches` hits.
struct SplitScanInput {
    int fd;
    uint64_t fileLength;
    uint8_t terminator;
    const CompiledLinePredicate& predicate;
    std::vector<const ByteMatcher*> literals;
    bool foldNeeded;
    int64_t sliceLower;
    int64_t sliceUpper;
    int64_t maxMatches;
    const platform::CancellationToken& cancellation;
    const std::function<void(double)>& progress;
    size_t blockBytes;
    size_t overlongBytes;
    size_t unitBytes;
};

class SplitScan : private SplitScanInput {
public:
    explicit SplitScan(SplitScanInput input) : SplitScanInput(std::move(input)) {}

    void run(WholeFileFilterScanResult& result) {
        unitCount_ = static_cast<size_t>((fileLength + unitBytes - 1) / unitBytes);
        units_.assign(unitCount_, Unit{});
        doneHits_ = std::make_unique<PrefixSums>(unitCount_);
        closedFrom_ = unitCount_;
        stopAt_ = unitCount_;
        platform::concurrentPerform(unitCount_, [this](size_t index) { runUnit(index); });

        // The file ended before the length it had at the start: what lies
        // past its end now is not reported.
        struct stat now {};
        if (::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) < fileLength)
            shortfall_.note(static_cast<uint64_t>(now.st_size));
        size_t end = stopAt_;
        const auto unreadable = shortfall_.firstUnreadable();
        for (size_t u = 0; u < end; ++u) {
            const Unit& unit = units_[u];
            if (unit.failed) result.failed = true;
            if (!unit.done || (unreadable && u * unitBytes >= *unreadable)) {
                end = u;
                break;
            }
        }
        result.cancelled = stopped_ || (end < unitCount_ && !result.failed && !unreadable &&
                                        cancellation.isCancelled());
        int64_t lineBase = 0;
        bool numbered = true;
        for (size_t u = 0; u < end; ++u) {
            Unit& unit = units_[u];
            result.totalMatchCount += unit.hits;
            if (!numbered || static_cast<int64_t>(result.matches.size()) >= maxMatches) continue;
            if (!unit.counted) {
                numbered = false;
                continue;
            }
            for (auto& kept : unit.kept) {
                if (static_cast<int64_t>(result.matches.size()) >= maxMatches) break;
                result.matches.push_back(
                    {kept.lineByteStart, lineBase + kept.line, std::move(kept.preview)});
            }
            lineBase += unit.lineCount;
        }
        if (unreadable && *unreadable < fileLength && !result.failed && !result.cancelled) {
            result.incomplete = true;
            result.incompleteReason = truncatedOnDiskReason(*unreadable, fileLength);
        }
    }

private:
    struct Unit {
        bool done = false;
        bool failed = false;
        bool counted = false;  // lineCount and the kept hits' line numbers hold
        int64_t hits = 0;
        int64_t lineCount = 0;              // lines that start in the unit
        std::vector<OutOfSliceMatch> kept;  // line numbers counted from the unit's first line
    };
    struct Worker {
        OutOfSliceByteBuffer data;
        OutOfSliceByteBuffer folded;
        std::vector<uint8_t> line;
        std::vector<uint8_t> lineFolded;
        LineTextCache cache;
        SignalCursor cursor;
    };

    std::unique_ptr<Worker> takeWorker() {
        std::lock_guard lock(mutex_);
        if (!workers_.empty()) {
            auto worker = std::move(workers_.back());
            workers_.pop_back();
            return worker;
        }
        auto worker = std::make_unique<Worker>();
        worker->cursor = makeSignalCursor(predicate.matchers, nullptr);
        worker->cache.setStopCheck([this] { return cancellation.isCancelled(); });
        return worker;
    }

    void runUnit(size_t index) {
        if (stopFlag_.load(std::memory_order_relaxed) || cancellation.isCancelled()) return;
        bool collect;
        {
            std::lock_guard lock(mutex_);
            collect = index < closedFrom_ && doneHits_->before(index) < maxMatches;
        }
        auto worker = takeWorker();
        Unit unit;
        scanUnit(index, collect, *worker, unit);
        std::lock_guard lock(mutex_);
        workers_.push_back(std::move(worker));
        finish(index, std::move(unit));
    }

    // Records a unit's result; moves the joined prefix on, reporting the
    // progress of the bytes in it and stopping at a cancellation seen then.
    void finish(size_t index, Unit unit) {
        if (!unit.done) {
            units_[index].failed = unit.failed;
            if (unit.failed) stopFlag_ = true;
            return;
        }
        doneHits_->add(index, unit.hits);
        if (index >= closedFrom_ || doneHits_->before(index) >= maxMatches) unit.kept = {};
        units_[index] = std::move(unit);
        while (!stopped_ && settled_ < unitCount_ && units_[settled_].done) {
            settledHits_ += units_[settled_].hits;
            ++settled_;
            if (settledHits_ >= maxMatches && closedFrom_ == unitCount_) {
                // Hits of the units after this one are only counted.
                closedFrom_ = settled_;
                for (size_t u = settled_; u < unitCount_; ++u) units_[u].kept = {};
            }
            if (fileLength > 0 && progress) {
                const double fraction =
                    static_cast<double>(std::min<uint64_t>(settled_ * unitBytes, fileLength)) /
                    static_cast<double>(fileLength);
                if (fraction - lastPosted_ >= kProgressStep) {
                    lastPosted_ = fraction;
                    progress(fraction);
                }
            }
            if (cancellation.isCancelled()) {
                stopped_ = true;
                stopAt_ = settled_;
                stopFlag_ = true;
            }
        }
    }

    // The first offset after `start` where the block-by-block reading would
    // cut a line that runs on (a block end more than the over-long limit
    // after the line's start).
    uint64_t cutOffset(uint64_t start) const {
        uint64_t boundary = (start / blockBytes + 1) * blockBytes;
        while (boundary - start <= overlongBytes) boundary += blockBytes;
        return boundary;
    }

    void scanUnit(size_t index, bool collect, Worker& w, Unit& unit) {
        const uint64_t unitStart = index * unitBytes;
        const uint64_t unitEnd = std::min<uint64_t>(unitStart + unitBytes, fileLength);
        // The byte before the unit tells whether a line starts at its first
        // byte; the read starts a cache line earlier, which keeps the copy
        // out of the page cache aligned.
        const auto lead = static_cast<size_t>(std::min<uint64_t>(unitStart, 64));
        const uint64_t readFrom = unitStart - lead;
        const auto want = static_cast<size_t>(unitEnd - readFrom);
        w.data.reserve(want);
        uint8_t* data = w.data.data();
        const ssize_t got = readAt(fd, data, want, readFrom);
        if (got < 0) {
            unit.failed = true;
            return;
        }
        const auto size = static_cast<size_t>(got);
        // A short read: the file ends here now.
        const bool fileEndsHere = size < want || unitEnd == fileLength;
        if (size < want) shortfall_.note(readFrom + size);

        size_t at = 0;
        if (lead > 0) {
            if (size < lead) {
                unit.done = true;
                unit.counted = true;
                return;
            }
            at = lead;
            if (data[lead - 1] != terminator) {
                const void* t = memchr(data + lead, terminator, size - lead);
                at = t == nullptr ? size
                                  : static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
            }
        }
        // Lines starting before `owned` belong to this unit; those ending
        // before `lastStart` lie whole in the buffer.
        const size_t owned = std::min(size, want);
        size_t lastStart = at;
        if (at < owned) {
            const void* t = memrchr(data + at, terminator, owned - at);
            if (t != nullptr)
                lastStart = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
        }
        const uint8_t* folded = nullptr;
        if (foldNeeded && lastStart > at) {
            w.folded.reserve(size);
            foldAscii(data + at, lastStart - at, w.folded.data() + at);
            folded = w.folded.data();
        }

        int64_t line = 0;  // lines of the unit before the current one
        const auto handle = [&](const uint8_t* bytes, size_t count, uint64_t start,
                                const uint8_t* foldedBytes) {
            const auto offset = static_cast<int64_t>(start);
            if (offset < sliceLower || offset >= sliceUpper) {
                if (evaluateLine({bytes, count}, foldedBytes, w.cursor, line, offset, predicate,
                                 w.cache) != predicate.options.exclude) {
                    ++unit.hits;
                    if (collect && static_cast<int64_t>(unit.kept.size()) < maxMatches)
                        unit.kept.push_back({offset, line, previewOf(bytes, count)});
                }
            }
            ++line;
        };

        CandidateFinder candidates(literals);
        if (candidates.active()) candidates.startBlock(data, folded, lastStart);
        int64_t handled = 0;
        while (at < lastStart) {
            if (candidates.active()) {
                const size_t hit = candidates.nextFrom(at);
                const void* before = hit > at ? memrchr(data + at, terminator, hit - at) : nullptr;
                if (before != nullptr) {
                    const auto next =
                        static_cast<size_t>(static_cast<const uint8_t*>(before) - data) + 1;
                    if (collect)
                        line += static_cast<int64_t>(
                            storage::countTerminators(data + at, next - at, terminator));
                    at = next;
                }
                if (hit >= lastStart) break;
            }
            const auto* t =
                static_cast<const uint8_t*>(memchr(data + at, terminator, lastStart - at));
            const auto end = static_cast<size_t>(t - data) + 1;
            handle(data + at, end - at, readFrom + at, folded != nullptr ? folded + at : nullptr);
            at = end;
            if (++handled % kScanCancellationCheckLines == 0 && cancellation.isCancelled()) return;
        }

        if (lastStart < owned) {
            // The line that runs on past the unit (or ends the file without a
            // terminator): read on to its terminator, no further than where
            // the block-by-block reading would cut it.
            const uint64_t start = readFrom + lastStart;
            const uint64_t cut = cutOffset(start);
            w.line.assign(data + lastStart, data + size);
            uint64_t next = readFrom + size;
            bool ended = fileEndsHere;
            // Most lines end within a few hundred bytes: small reads first.
            uint64_t step = 4096;
            while (!ended && next < cut) {
                const auto piece = static_cast<size_t>(std::min(cut - next, step));
                step = std::min<uint64_t>(step * 2, 1'048'576);
                const size_t old = w.line.size();
                w.line.resize(old + piece);
                const ssize_t more = readAt(fd, w.line.data() + old, piece, next);
                if (more < 0) {
                    unit.failed = true;
                    return;
                }
                w.line.resize(old + static_cast<size_t>(more));
                if (const void* t =
                        memchr(w.line.data() + old, terminator, static_cast<size_t>(more))) {
                    w.line.resize(
                        static_cast<size_t>(static_cast<const uint8_t*>(t) - w.line.data()) + 1);
                    ended = true;
                } else if (static_cast<size_t>(more) < piece) {
                    ended = true;  // the end of the file
                }
                next += static_cast<uint64_t>(more);
            }
            const uint8_t* lineFolded = nullptr;
            if (foldNeeded && !w.line.empty()) {
                w.lineFolded.resize(w.line.size());
                foldAscii(w.line.data(), w.line.size(), w.lineFolded.data());
                lineFolded = w.lineFolded.data();
            }
            handle(w.line.data(), w.line.size(), start, lineFolded);
        }
        unit.lineCount = line;
        unit.counted = collect;
        unit.done = true;
    }

    size_t unitCount_ = 0;
    std::mutex mutex_;
    std::vector<Unit> units_;
    std::unique_ptr<PrefixSums> doneHits_;
    std::vector<std::unique_ptr<Worker>> workers_;
    size_t settled_ = 0;
    int64_t settledHits_ = 0;
    size_t closedFrom_ = 0;
    size_t stopAt_ = 0;
    bool stopped_ = false;
    std::atomic<bool> stopFlag_{false};
    double lastPosted_ = 0;
    ReadShortfall shortfall_;
};

}  // namespace

WholeFileFilterScanResult scanOutsideSliceNow(const FilterOptions& options, const std::string& path,
                                              storage::LineEnding lineEnding, int64_t sliceLower,
                                              int64_t sliceUpper, int64_t maxMatches,
                                              const platform::CancellationToken& cancellation,
                                              const std::function<void(double)>& progress) {
    return scanOutsideSliceNow(options, path, lineEnding, sliceLower, sliceUpper, maxMatches,
                               cancellation, progress, OutOfSliceLimits{});
}

WholeFileFilterScanResult scanOutsideSliceNow(const FilterOptions& options, const std::string& path,
                                              storage::LineEnding lineEnding, int64_t sliceLower,
                                              int64_t sliceUpper, int64_t maxMatches,
                                              const platform::CancellationToken& cancellation,
                                              const std::function<void(double)>& progress,
                                              const OutOfSliceLimits& limits) {
    const uint64_t startNanos = platform::uptimeNanoseconds();
    const auto elapsed = [startNanos] {
        return static_cast<double>(platform::uptimeNanoseconds() - startNanos) / 1e9;
    };
    WholeFileFilterScanResult result;
    const auto regexes = compileRegexes(options);
    if (regexes.error) {
        result.failed = true;
        result.elapsedSeconds = elapsed();
        return result;
    }
    FileHandle file(path);
    if (file.fd() < 0) {
        result.failed = true;
        result.elapsedSeconds = elapsed();
        return result;
    }
    off_t fileLength = ::lseek(file.fd(), 0, SEEK_END);
    if (fileLength < 0) fileLength = 0;
    (void)::lseek(file.fd(), 0, SEEK_SET);
    const uint8_t terminator = lineEnding == storage::LineEnding::cr ? 0x0D : 0x0A;

    CompiledLinePredicate predicate{compile(options, regexes.regexes), options, regexes.regexes};
    SignalCursor cursor = makeSignalCursor(predicate.matchers, nullptr);
    LineTextCache cache;
    cache.setStopCheck([&cancellation] { return cancellation.isCancelled(); });
    const bool foldNeeded = predicate.matchers.hasCaseInsensitiveMatcher();
    std::vector<uint8_t> folded;
    CandidateFinder candidates(candidateLiterals(predicate.matchers, options));
    std::vector<uint8_t> foldedBlock;

    if (cancellation.isCancelled()) {
        result.cancelled = true;
        result.elapsedSeconds = elapsed();
        return result;
    }

    const size_t blockBytes = std::max<size_t>(limits.blockBytes, 1);
    const size_t overlongBytes = limits.overlongBytes;
    const size_t unitBytes = std::clamp<size_t>(limits.unitBytes, 1, blockBytes);
    const bool unitsFit = blockBytes % unitBytes == 0;
    const bool split =
        limits.split == OutOfSliceLimits::Split::parallel ||
        (limits.split == OutOfSliceLimits::Split::automatic &&
         static_cast<uint64_t>(fileLength) > unitBytes && platform::activeProcessorCount() > 1);
    if (split && unitsFit && linesStandAlone(predicate.matchers)) {
        SplitScan scan({file.fd(), static_cast<uint64_t>(fileLength), terminator, predicate,
                        candidateLiterals(predicate.matchers, options), foldNeeded, sliceLower,
                        sliceUpper, maxMatches, cancellation, progress, blockBytes, overlongBytes,
                        unitBytes});
        scan.run(result);
        result.elapsedSeconds = elapsed();
        return result;
    }

    int64_t lineNumber = 0;
    // `foldedCopy` is the line's lowered copy when the block has one.
    const auto handleLine = [&](const uint8_t* bytes, size_t count, int64_t start,
                                const uint8_t* foldedCopy = nullptr) {
        if (start >= sliceLower && start < sliceUpper) {
            cursor.observe(lineNumber, start, bytes, count);
        } else {
            const uint8_t* foldedBytes = nullptr;
            if (foldNeeded && foldedCopy != nullptr) {
                foldedBytes = foldedCopy;
            } else if (foldNeeded && count > 0) {
                folded.resize(count);
                foldAscii(bytes, count, folded.data());
                foldedBytes = folded.data();
            }
            const bool mark = evaluateLine({bytes, count}, foldedBytes, cursor, lineNumber, start,
                                           predicate, cache);
            if (mark != options.exclude) {
                ++result.totalMatchCount;
                if (static_cast<int64_t>(result.matches.size()) < maxMatches)
                    result.matches.push_back({start, lineNumber, previewOf(bytes, count)});
            }
        }
        ++lineNumber;
    };

    std::vector<uint8_t> block(blockBytes);
    std::vector<uint8_t> pending;
    int64_t pendingStart = 0;  // file offset of pending[0]
    int64_t bytesRead = 0;
    bool skipping = false;  // inside an over-long line, after its handled part
    double lastPosted = 0;
    while (true) {
        ssize_t got;
        do {
            got = ::read(file.fd(), block.data(), block.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            result.failed = true;
            break;
        }
        if (got == 0) break;
        const int64_t blockStart = bytesRead;
        bytesRead += got;
        const uint8_t* data = block.data();
        size_t at = 0;
        const auto size = static_cast<size_t>(got);
        if (skipping) {
            const void* t = memchr(data, terminator, size);
            if (t == nullptr) {
                at = size;  // the whole block belongs to the skipped line
            } else {
                at = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
                skipping = false;
                pendingStart = blockStart + static_cast<int64_t>(at);
            }
        }
        const uint8_t* foldedData = nullptr;
        if (candidates.active()) {
            if (foldNeeded) {
                foldedBlock.resize(size);
                foldAscii(data, size, foldedBlock.data());
                foldedData = foldedBlock.data();
            }
            candidates.startBlock(data, foldedData, size);
        }
        int64_t linesThisBlock = 0;
        bool stop = false;
        while (at < size && !skipping) {
            if (candidates.active() && pending.empty()) {
                // The lines before the one holding the next literal cannot
                // match: count them. Without a literal ahead, every whole
                // line left in the block goes.
                const size_t hit = candidates.nextFrom(at);
                const void* before = hit > at ? memrchr(data + at, terminator, hit - at) : nullptr;
                if (before != nullptr) {
                    const auto next =
                        static_cast<size_t>(static_cast<const uint8_t*>(before) - data) + 1;
                    lineNumber += static_cast<int64_t>(
                        storage::countTerminators(data + at, next - at, terminator));
                    at = next;
                    pendingStart = blockStart + static_cast<int64_t>(at);
                }
                if (hit >= size) break;
            }
            const void* t = memchr(data + at, terminator, size - at);
            if (t == nullptr) break;
            // A line is handed over with its terminator, as the filter run
            // reads lines: patterns that name a line break see it.
            const auto end = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
            if (pending.empty()) {
                handleLine(data + at, end - at, blockStart + static_cast<int64_t>(at),
                           foldedData != nullptr ? foldedData + at : nullptr);
            } else {
                pending.insert(pending.end(), data + at, data + end);
                handleLine(pending.data(), pending.size(), pendingStart);
                pending.clear();
            }
            at = end;
            pendingStart = blockStart + static_cast<int64_t>(at);
            if (++linesThisBlock % kScanCancellationCheckLines == 0 && cancellation.isCancelled()) {
                stop = true;
                break;
            }
        }
        if (stop) {
            result.cancelled = true;
            break;
        }
        if (!skipping && at < size) {
            if (pending.empty()) pendingStart = blockStart + static_cast<int64_t>(at);
            pending.insert(pending.end(), data + at, data + size);
            if (pending.size() > overlongBytes) {
                // Handle what is buffered now; skip the rest of the line.
                handleLine(pending.data(), pending.size(), pendingStart);
                pending.clear();
                pending.shrink_to_fit();
                skipping = true;
            }
        }
        if (fileLength > 0 && progress) {
            const double fraction =
                static_cast<double>(bytesRead) / static_cast<double>(fileLength);
            if (fraction - lastPosted >= kProgressStep) {
                lastPosted = fraction;
                progress(fraction);
            }
        }
        if (cancellation.isCancelled()) {
            result.cancelled = true;
            break;
        }
    }
    if (!result.cancelled && !result.failed && !skipping && !pending.empty())
        handleLine(pending.data(), pending.size(), pendingStart);
    if (!result.cancelled && !result.failed && bytesRead < static_cast<int64_t>(fileLength)) {
        // The file was truncated while it was read.
        result.incomplete = true;
        result.incompleteReason = truncatedOnDiskReason(static_cast<uint64_t>(bytesRead),
                                                        static_cast<uint64_t>(fileLength));
    }
    result.elapsedSeconds = elapsed();
    return result;
}

void scanOutsideSlice(const FilterOptions& options, const std::string& path,
                      std::function<void(WholeFileFilterScanResult)> completion,
                      storage::LineEnding lineEnding, int64_t sliceLower, int64_t sliceUpper,
                      int64_t maxMatches, std::shared_ptr<platform::CancellationToken> cancellation,
                      std::function<void(double)> progress) {
    platform::scanQueue().async([options, path, completion = std::move(completion), lineEnding,
                                 sliceLower, sliceUpper, maxMatches,
                                 cancellation = std::move(cancellation),
                                 progress = std::move(progress)]() mutable {
        std::function<void(double)> postProgress;
        if (progress) {
            postProgress = [progress](double fraction) {
                platform::postToMainLoop([progress, fraction] { progress(fraction); });
            };
        }
        platform::CancellationToken neverCancelled;
        WholeFileFilterScanResult result =
            scanOutsideSliceNow(options, path, lineEnding, sliceLower, sliceUpper, maxMatches,
                                cancellation ? *cancellation : neverCancelled, postProgress);
        platform::postToMainLoop(
            [completion = std::move(completion), result = std::move(result)]() mutable {
                completion(std::move(result));
            });
    });
}

}  // namespace tavrin::search::FilterEngine
