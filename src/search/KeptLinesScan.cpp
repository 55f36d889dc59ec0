// The one-pass keep or delete of matching lines: units decided on every
// processor, kept bytes written in document order by whichever worker
// finishes the unit that is next in line.

#include "search/KeptLinesScan.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Queues.h"
#include "search/FilterCandidates.h"
#include "storage/TerminatorScanner.h"
#include "storage/WritePieces.h"

namespace tavrin::search::FilterEngine {

namespace {

// Bytes read before a unit to learn whether a line starts at its first byte
// (a cache line, which keeps the copy out of the page cache aligned).
constexpr size_t kLeadBytes = 64;
// Bytes read past a unit with it: the line running on past the unit's end
// mostly ends there, and one large read of the file costs less than a
// second small one.
constexpr size_t kLookaheadBytes = 4096;
// Reads on for a line longer than that: large enough to go to the file
// directly (smaller reads copy from the mapping and fault its pages in),
// doubled up to 1 MiB.
constexpr size_t kReadOnFirstBytes = 65'536;
constexpr size_t kReadOnMaxBytes = 1'048'576;
// Bytes of the kept lines before the unit where writing began, copied per
// step.
constexpr size_t kPrefixChunkBytes = 8'388'608;
constexpr int64_t kCancellationCheckLines = 10'000;
// How far the workers may run ahead of the unit being written: at most this
// many units, holding at most this many kept bytes between them (a unit's
// kept bytes are copied out of its read, so a sparse result holds little).
// Far enough that a worker held up (by the write, or by the processor going
// to other work) rarely stops the others.
constexpr size_t kMaxUnitsAhead = 1'024;
constexpr uint64_t kMaxHeldBytes = 33'554'432;

// A byte buffer that grows without zero-filling; grow() keeps the bytes.
class GrowBuffer {
public:
    uint8_t* data() { return data_.get(); }
    // Room for `size` bytes; the old bytes are dropped.
    uint8_t* reserve(size_t size) {
        if (size > capacity_) {
            data_.reset(new uint8_t[size]);
            capacity_ = size;
        }
        return data_.get();
    }
    void release() {
        data_.reset();
        capacity_ = 0;
    }
    // Room for `size` bytes; the first `keep` bytes stay.
    uint8_t* grow(size_t size, size_t keep) {
        if (size > capacity_) {
            const size_t capacity = std::max(size, capacity_ * 2);
            std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
            if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
            data_ = std::move(bigger);
            capacity_ = capacity;
        }
        return data_.get();
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
};

// One unit's result, held until the units before it are written.
struct Slot {
    GrowBuffer kept;      // the kept bytes, in order
    bool copied = false;  // `kept` holds them (not while nothing is being written)
    uint64_t readFrom = 0;
    bool covered = false;  // a line starts in the unit
    uint64_t coverStart = 0;
    uint64_t coverEnd = 0;  // the end of the last line that starts in the unit
    bool counted = false;   // `lines` holds (not counted once the output is being written)
    int64_t lines = 0;
    int64_t matching = 0;
    int64_t deletedLines = 0;
    uint64_t keptBytes = 0;
    std::vector<storage::ByteRange> deleted;  // runs of deleted lines, merged inside the unit
    std::vector<std::pair<size_t, size_t>> matches;  // runs of matching lines, in `bytes`
    bool unreadable = false;
    bool cancelled = false;
    std::atomic<bool> ready{false};
    size_t unit = SIZE_MAX;
};

struct Worker {
    GrowBuffer bytes;   // from the unit's `readFrom`: the unit, and the line running on past it
    GrowBuffer folded;  // its lowered copy, when a literal ignores case
    LineTextCache cache;
    SignalCursor cursor;
};

class KeptLinesRun {
public:
    KeptLinesRun(const FilterDocument& document, const CompiledLinePredicate& predicate,
                 uint8_t terminator, bool keepMatching, int fd,
                 const platform::CancellationToken& cancellation, const KeptLinesLimits& limits,
                 uint64_t startNanos)
        : document_(document),
          predicate_(predicate),
          terminator_(terminator),
          keepMatching_(keepMatching),
          fd_(fd),
          cancellation_(cancellation),
          unitBytes_(std::max<size_t>(limits.unitBytes, 1)),
          writeAfterRuns_(limits.writeAfterRuns),
          keepRuns_(std::max(limits.keepRuns, limits.writeAfterRuns)),
          timeLimitNanos_(limits.timeLimitSeconds > 0
                              ? static_cast<uint64_t>(limits.timeLimitSeconds * 1e9)
                              : 0),
          startNanos_(startNanos),
          length_(document.totalLength()),
          literals_(candidateLiterals(predicate.matchers, predicate.options)),
          foldNeeded_(predicate.matchers.hasCaseInsensitiveMatcher()) {}

    void run(KeptLinesOutcome& outcome) {
        unitCount_ = static_cast<size_t>((length_ + unitBytes_ - 1) / unitBytes_);
        const size_t workers =
            std::min<size_t>(std::max<unsigned>(platform::activeProcessorCount(), 1), unitCount_);
        slots_ = std::vector<Slot>(std::min<size_t>(kMaxUnitsAhead, unitCount_ + 1));
        output_ = writeAfterRuns_ == 0;
        streaming_ = output_;
        if (unitCount_ > 0) platform::concurrentPerform(workers, [this](size_t) { work(); });

        outcome.timedOut = timedOut_.load();
        outcome.cancelled = !failure_ && (cancelled_ || completed_ < unitCount_);
        outcome.error = failure_;
        if (unitCount_ == 0) {
            // An empty document is one empty line: no row finds anything in
            // it, so it passes only a filter that excludes.
            lines_ = 1;
            matching_ = predicate_.options.exclude ? 1 : 0;
            deletedLines_ = keepMatching_ ? 1 - matching_ : matching_;
        }
        outcome.lineCount = linesCounted_ ? lines_ : -1;
        outcome.matchingLineCount = matching_;
        outcome.deletedLineCount = linesCounted_ || !keepMatching_ ? deletedLines_ : -1;
        outcome.deletedRunCount = runCount_;
        outcome.deletedRuns = std::move(runs_);
        outcome.written = output_ && failure_ == 0;
        outcome.bytesWritten = bytesWritten_;
        outcome.keptBytes = keptBytes_;
    }

private:
    bool shouldStop() {
        if (cancellation_.isCancelled()) return true;
        if (timeLimitNanos_ > 0 && platform::uptimeNanoseconds() - startNanos_ > timeLimitNanos_) {
            timedOut_ = true;
            return true;
        }
        return false;
    }

    void work() {
        Worker worker;
        worker.cursor = makeSignalCursor(predicate_.matchers, nullptr);
        worker.cache.setStopCheck([this] { return stop_.load() || shouldStop(); });
        const size_t slotCount = slots_.size();
        while (true) {
            const size_t index = nextUnit_.fetch_add(1);
            if (index >= unitCount_) return;
            // A slot is free once the unit that used it before is written.
            // The unit next in line never waits: the others wait for it.
            const auto mayStart = [&] {
                const size_t settled = settled_.load();
                return index == settled ||
                       (index < settled + slotCount && heldBytes_.load() < kMaxHeldBytes);
            };
            if (!mayStart()) {
                std::unique_lock lock(waitMutex_);
                ++waiters_;
                slotFreed_.wait(lock, [&] { return stop_.load() || mayStart(); });
                --waiters_;
            }
            if (stop_.load()) return;
            Slot& slot = slots_[index % slotCount];
            scanUnit(index, slot, worker);
            const uint64_t held = slot.copied ? slot.keptBytes : 0;
            heldBytes_ += held;
            slot.unit = index;
            slot.ready.store(true);
            writeInOrder();
            if (stop_.load()) return;
        }
    }

    // Settles every unit that is next in line and ready, unless another
    // worker is doing so. No lock: the workers meet only on atomics.
    void writeInOrder() {
        const size_t slotCount = slots_.size();
        const auto nextReady = [&] {
            const size_t next = settled_.load();
            if (stop_.load() || next >= unitCount_) return false;
            const Slot& slot = slots_[next % slotCount];
            return slot.ready.load() && slot.unit == next;
        };
        while (true) {
            bool idle = false;
            if (!writing_.compare_exchange_strong(idle, true)) return;
            while (nextReady()) {
                const size_t next = settled_.load();
                Slot& slot = slots_[next % slotCount];
                const bool goOn = settle(slot);
                heldBytes_ -= slot.copied ? slot.keptBytes : 0;
                slot.kept.release();
                slot.ready.store(false);
                if (!goOn) {
                    stop_.store(true);
                } else {
                    ++completed_;
                }
                settled_.store(next + 1);
                if (waiters_.load() > 0) {
                    // Taking the lock orders the wake-up after the waiter's test.
                    { std::lock_guard lock(waitMutex_); }
                    slotFreed_.notify_all();
                }
            }
            writing_.store(false);
            // A unit made ready while this worker was writing, by a worker
            // that found the writer busy, is written now.
            if (!nextReady()) return;
        }
    }

    // Reads the unit and the line running on past it, and decides its lines.
    void scanUnit(size_t index, Slot& slot, Worker& worker) {
        slot.covered = false;
        slot.counted = false;
        slot.copied = false;
        slot.unreadable = false;
        slot.cancelled = false;
        slot.lines = slot.matching = slot.deletedLines = 0;
        slot.keptBytes = 0;
        slot.deleted.clear();
        slot.matches.clear();
        if (stop_.load() || shouldStop()) {
            slot.cancelled = true;
            return;
        }
        const uint64_t unitStart = index * unitBytes_;
        const uint64_t unitEnd = std::min<uint64_t>(unitStart + unitBytes_, length_);
        const auto lead = static_cast<size_t>(std::min<uint64_t>(unitStart, kLeadBytes));
        const uint64_t readFrom = unitStart - lead;
        const auto owned = static_cast<size_t>(unitEnd - readFrom);
        const auto readSize =
            static_cast<size_t>(std::min<uint64_t>(unitEnd + kLookaheadBytes, length_) - readFrom);
        slot.readFrom = readFrom;
        uint8_t* data = worker.bytes.reserve(readSize);
        if (document_.read(readFrom, std::span(data, readSize)) != readSize) {
            slot.unreadable = true;
            return;
        }
        size_t at = lead;
        if (lead > 0 && data[lead - 1] != terminator_) {
            const void* t = std::memchr(data + lead, terminator_, owned - lead);
            at = t == nullptr ? owned
                              : static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
        }
        if (at >= owned) return;  // inside a line that started before the unit
        size_t lastStart = at;
        if (const void* t = memrchr(data + at, terminator_, owned - at))
            lastStart = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
        size_t size = owned;
        if (lastStart < owned) {
            // The line running on past the unit: its terminator in the bytes
            // read ahead, else read on to it or to the end of the document.
            size = readSize;
            bool ended = false;
            if (const void* t = std::memchr(data + owned, terminator_, readSize - owned)) {
                size = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
                ended = true;
            }
            uint64_t next = readFrom + readSize;
            size_t step = kReadOnFirstBytes;
            while (!ended && next < length_) {
                const auto piece = static_cast<size_t>(std::min<uint64_t>(step, length_ - next));
                step = std::min(step * 2, kReadOnMaxBytes);
                data = worker.bytes.grow(size + piece, size);
                if (document_.read(next, std::span(data + size, piece)) != piece) {
                    slot.unreadable = true;
                    return;
                }
                if (const void* t = std::memchr(data + size, terminator_, piece)) {
                    size = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
                    ended = true;
                    break;
                }
                size += piece;
                next += piece;
            }
        }
        slot.covered = true;
        slot.coverStart = readFrom + at;
        slot.coverEnd = readFrom + size;
        // Lines are counted for the messages of a deletion in place; once
        // the output is being written no message needs them.
        if (!streaming_.load(std::memory_order_relaxed)) {
            slot.counted = true;
            slot.lines = static_cast<int64_t>(
                             storage::countTerminators(data + at, lastStart - at, terminator_)) +
                         (lastStart < owned ? 1 : 0);
        }

        const uint8_t* folded = nullptr;
        if (foldNeeded_) {
            uint8_t* out = worker.folded.reserve(size);
            foldAscii(data + at, size - at, out + at);
            folded = out;
        }
        if (!decide(slot, worker, data, folded, at, size)) {
            slot.cancelled = true;
            return;
        }
        layOut(slot, data, at, size);
    }

    // Collects the runs of matching lines of [at, size) in slot.matches;
    // false when the run stops.
    bool decide(Slot& slot, Worker& worker, const uint8_t* data, const uint8_t* folded, size_t at,
                size_t size) {
        const bool exclude = predicate_.options.exclude;
        CandidateFinder candidates(literals_);
        if (candidates.active()) candidates.startBlock(data, folded, size);
        int64_t evaluated = 0;
        size_t from = at;
        while (from < size) {
            size_t lineStart = from;
            size_t searchFrom = from;
            if (candidates.active()) {
                // Lines before the one holding the next literal cannot match.
                const size_t hit = candidates.nextFrom(from);
                if (hit >= size) break;
                if (hit > from) {
                    if (const void* t = memrchr(data + from, terminator_, hit - from))
                        lineStart = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
                }
                searchFrom = hit;
            }
            const void* t = std::memchr(data + searchFrom, terminator_, size - searchFrom);
            const size_t lineEnd =
                t == nullptr ? size
                             : static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
            const bool matches =
                evaluateLine({data + lineStart, lineEnd - lineStart},
                             folded != nullptr ? folded + lineStart : nullptr, worker.cursor, 0,
                             static_cast<int64_t>(slot.readFrom + lineStart), predicate_,
                             worker.cache) != exclude;
            if (matches) {
                ++slot.matching;
                if (!slot.matches.empty() && slot.matches.back().second == lineStart)
                    slot.matches.back().second = lineEnd;
                else
                    slot.matches.emplace_back(lineStart, lineEnd);
            }
            from = lineEnd;
            if (++evaluated % kCancellationCheckLines == 0 && (stop_.load() || shouldStop()))
                return false;
        }
        return true;
    }

    // The unit's kept bytes (copied out, so that the read buffer goes on to
    // the next unit) and deleted runs, from its runs of matching lines.
    void layOut(Slot& slot, const uint8_t* data, size_t at, size_t size) {
        // Kept ranges alternate with deleted ones: the runs of matching
        // lines and the gaps between them.
        const auto forEach = [&](auto&& keep, auto&& drop) {
            size_t gap = at;
            for (const auto& [lo, hi] : slot.matches) {
                if (keepMatching_) {
                    drop(gap, lo);
                    keep(lo, hi);
                } else {
                    keep(gap, lo);
                    drop(lo, hi);
                }
                gap = hi;
            }
            if (keepMatching_)
                drop(gap, size);
            else
                keep(gap, size);
        };
        uint64_t total = 0;
        forEach([&](size_t lo, size_t hi) { total += hi > lo ? hi - lo : 0; },
                [](size_t, size_t) {});
        // While the output may stay unwritten the bytes are not copied; a
        // unit decided so and written after all is read again.
        slot.copied = streaming_.load(std::memory_order_relaxed);
        uint8_t* out =
            total > 0 && slot.copied ? slot.kept.reserve(static_cast<size_t>(total)) : nullptr;
        forEach(
            [&](size_t lo, size_t hi) {
                if (hi <= lo) return;
                if (out != nullptr) std::memcpy(out + slot.keptBytes, data + lo, hi - lo);
                slot.keptBytes += hi - lo;
            },
            [&](size_t lo, size_t hi) {
                if (hi > lo) slot.deleted.push_back({slot.readFrom + lo, slot.readFrom + hi});
            });
        slot.deletedLines = keepMatching_ ? slot.lines - slot.matching : slot.matching;
    }

    // The next unit in document order: its counts and runs joined to the
    // totals, its kept bytes written. False when the run must stop.
    bool settle(Slot& slot) {
        if (slot.cancelled) {
            cancelled_ = true;
            return false;
        }
        if (slot.unreadable) {
            failure_ = EIO;
            return false;
        }
        if (!slot.covered) return true;
        if (!slot.counted) linesCounted_ = false;
        lines_ += slot.lines;
        matching_ += slot.matching;
        deletedLines_ += slot.deletedLines;
        keptBytes_ += slot.keptBytes;
        for (const auto& run : slot.deleted) {
            if (haveLastRun_ && lastRunEnd_ == run.lower) {
                // The run goes on from the unit before.
                if (runCount_ <= runs_.size()) runs_.back().upper = run.upper;
            } else {
                ++runCount_;
                if (runs_.size() < keepRuns_) runs_.push_back(run);
            }
            haveLastRun_ = true;
            lastRunEnd_ = run.upper;
        }
        if (!output_ && runCount_ > writeAfterRuns_) {
            output_ = true;
            streaming_ = true;
            if (const int error = writePrefix(slot.coverStart); error != 0) {
                failure_ = error;
                return false;
            }
        }
        if (!output_) return true;
        if (!slot.copied) {
            // Decided before the output began: the bytes between its deleted
            // runs, read again.
            uint64_t from = slot.coverStart;
            for (const auto& run : slot.deleted) {
                if (run.lower > from) {
                    if (const int error = copyRange(from, run.lower); error != 0) {
                        failure_ = error;
                        return false;
                    }
                }
                from = run.upper;
            }
            if (from < slot.coverEnd) {
                if (const int error = copyRange(from, slot.coverEnd); error != 0) {
                    failure_ = error;
                    return false;
                }
            }
            return true;
        }
        std::vector<iovec> piece;
        if (slot.keptBytes > 0)
            piece.push_back({slot.kept.data(), static_cast<size_t>(slot.keptBytes)});
        if (const int error = storage::writePieces(fd_, piece); error != 0) {
            failure_ = error;
            return false;
        }
        bytesWritten_ += slot.keptBytes;
        return true;
    }

    // Writes the kept lines before `end`, where writing began: the bytes
    // between the deleted runs met so far, read again from the document.
    int writePrefix(uint64_t end) {
        uint64_t from = 0;
        for (const auto& run : runs_) {
            if (run.lower >= end) break;
            if (run.lower > from) {
                if (const int error = copyRange(from, run.lower); error != 0) return error;
            }
            from = std::max(from, run.upper);
        }
        if (from < end) return copyRange(from, end);
        return 0;
    }

    int copyRange(uint64_t from, uint64_t to) {
        uint8_t* buffer = prefix_.reserve(kPrefixChunkBytes);
        while (from < to) {
            const auto count =
                static_cast<size_t>(std::min<uint64_t>(to - from, kPrefixChunkBytes));
            if (document_.read(from, std::span(buffer, count)) != count) return EIO;
            std::vector<iovec> piece{{buffer, count}};
            if (const int error = storage::writePieces(fd_, piece); error != 0) return error;
            bytesWritten_ += count;
            from += count;
        }
        return 0;
    }

    const FilterDocument& document_;
    const CompiledLinePredicate& predicate_;
    const uint8_t terminator_;
    const bool keepMatching_;
    const int fd_;
    const platform::CancellationToken& cancellation_;
    const size_t unitBytes_;
    const size_t writeAfterRuns_;
    const size_t keepRuns_;
    const uint64_t timeLimitNanos_;
    const uint64_t startNanos_;
    const uint64_t length_;
    const std::vector<const ByteMatcher*> literals_;
    const bool foldNeeded_;

    size_t unitCount_ = 0;
    std::vector<Slot> slots_;
    std::atomic<size_t> nextUnit_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> timedOut_{false};
    std::atomic<bool> streaming_{false};  // output_, for the workers
    // Units settled, and whether a worker is settling. Workers whose slot is
    // not free yet wait for the count to move (rare: most of the time the
    // slots ahead are free).
    std::atomic<size_t> settled_{0};
    std::atomic<bool> writing_{false};
    std::mutex waitMutex_;
    std::condition_variable slotFreed_;
    std::atomic<int> waiters_{0};
    std::atomic<uint64_t> heldBytes_{0};  // kept bytes of the units decided, not yet written

    // Touched only by the worker that settles units (one at a time).
    size_t completed_ = 0;
    bool output_ = false;
    bool linesCounted_ = true;
    bool cancelled_ = false;
    int failure_ = 0;
    int64_t lines_ = 0;
    int64_t matching_ = 0;
    int64_t deletedLines_ = 0;
    uint64_t keptBytes_ = 0;
    uint64_t bytesWritten_ = 0;
    size_t runCount_ = 0;
    std::vector<storage::ByteRange> runs_;
    bool haveLastRun_ = false;
    uint64_t lastRunEnd_ = 0;
    GrowBuffer prefix_;
};

}  // namespace

bool decidesLinesAlone(const FilterOptions& options) {
    const auto regexes = compileRegexes(options);
    if (regexes.error) return true;  // the compile error is reported by the run
    const CompiledMatchers m = compile(options, regexes.regexes);
    return !m.gate && m.signalIndices.empty() && !m.needsSeverity && !m.needsTimestamp;
}

KeptLinesOutcome writeKeptLines(const FilterDocument& document, const FilterOptions& options,
                                uint8_t terminator, bool keepMatching, int fd,
                                const platform::CancellationToken& cancellation,
                                const KeptLinesLimits& limits) {
    const uint64_t startNanos = platform::uptimeNanoseconds();
    KeptLinesOutcome outcome;
    outcome.snapshotVersion = document.version();
    const auto regexes = compileRegexes(options);
    if (regexes.error) {
        outcome.compileError = regexes.error;
        return outcome;
    }
    CompiledLinePredicate predicate{compile(options, regexes.regexes), options, regexes.regexes};
    const CompiledMatchers& m = predicate.matchers;
    if (m.gate || !m.signalIndices.empty() || m.needsSeverity || m.needsTimestamp) {
        outcome.unsupported = true;
        return outcome;
    }
    KeptLinesRun run(document, predicate, terminator, keepMatching, fd, cancellation, limits,
                     startNanos);
    run.run(outcome);
    outcome.elapsedSeconds = static_cast<double>(platform::uptimeNanoseconds() - startNanos) / 1e9;
    return outcome;
}

}  // namespace tavrin::search::FilterEngine
