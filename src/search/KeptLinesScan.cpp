// The one-pass keep or delete of matching lines: units decided on every
// processor; each unit's place in the output is the sum of the kept bytes of
// the units before it, known once they are decided, and its worker writes
// its kept bytes there straight from its read buffer.

#include "search/KeptLinesScan.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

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

// The file offset of `fd` where the output starts, in `base`; EINVAL for an
// output opened to append (every part would go to its end, whatever its
// place), else the error number of a failed call, or 0.
int outputBase(int fd, uint64_t& base) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_APPEND) != 0) return EINVAL;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return errno;
    base = static_cast<uint64_t>(offset);
    return 0;
}

// When a pass stops early: its token cancelled, or its time limit (0: none)
// passed since it started; a pass stopped by the limit is a timed-out one.
class StopClock {
public:
    StopClock(const platform::CancellationToken& cancellation, double limitSeconds,
              uint64_t startNanos)
        : cancellation_(cancellation),
          limitNanos_(limitSeconds > 0 ? static_cast<uint64_t>(limitSeconds * 1e9) : 0),
          startNanos_(startNanos) {}

    bool shouldStop() {
        if (cancellation_.isCancelled()) return true;
        if (limitNanos_ > 0 && platform::uptimeNanoseconds() - startNanos_ > limitNanos_) {
            timedOut_ = true;
            return true;
        }
        return false;
    }
    bool timedOut() const { return timedOut_.load(); }

private:
    const platform::CancellationToken& cancellation_;
    const uint64_t limitNanos_;
    const uint64_t startNanos_;
    std::atomic<bool> timedOut_{false};
};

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
// How far the workers may run ahead of the first unit not yet placed in the
// output: far enough that a worker held up (by the processor going to other
// work) rarely stops the others while nothing is written. Writing workers
// wait for their unit's place, so they stay close together.
constexpr size_t kMaxUnitsAhead = 1'024;
// A unit keeping at most this fraction of its bytes copies them out for the
// settling worker to write, and goes on to the next unit without waiting
// for its place (a sparse result); the copies held stay under
// kMaxHeldBytes.
constexpr size_t kCopyUpToUnitFraction = 4;
constexpr uint64_t kMaxHeldBytes = 16'777'216;
// The kept bytes of sparse units are gathered into writes of this size.
constexpr size_t kBatchBytes = 4'194'304;
// Writing lines decided before: units of this many deciding units (fewer,
// larger reads and writes: nothing is decided while the bytes are in the
// processor's cache), and deleted runs at least this long are not read.
constexpr size_t kDecidedUnitsPerUnit = 4;
constexpr uint64_t kSkippedRunBytes = 65'536;
// While the output may still begin, units are decided without keeping their
// bytes, and those decided before it began are read again to be written:
// the workers stay this many units per worker ahead of the unit settled.
constexpr size_t kUnitsAheadPerWorkerWhileCounting = 4;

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
    // Decided while the output is written: the unit's worker writes its kept
    // bytes at the offset the settling worker gives it through `place`.
    bool direct = false;
    uint64_t* place = nullptr;
    bool copied = false;  // `kept` holds the kept bytes, for the settling worker to write
    GrowBuffer kept;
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
    std::vector<iovec> kept;  // the unit's kept bytes, in `bytes`
    uint64_t place = 0;       // where they go in the output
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
          unitBytes_(std::max<size_t>(limits.unitBytes, 1)),
          copyUpToBytes_(unitBytes_ / kCopyUpToUnitFraction),
          writeAfterRuns_(limits.writeAfterRuns),
          // Writing late reads the kept lines before it again between the
          // runs met so far: every one of them is needed then.
          keepRuns_(limits.writeAfterRuns == KeptLinesLimits::kNeverWrite
                        ? std::max(limits.keepRuns, limits.recordRuns)
                        : std::max(limits.keepRuns, limits.writeAfterRuns)),
          returnedRuns_(limits.writeAfterRuns == KeptLinesLimits::kNeverWrite ? limits.keepRuns
                                                                              : keepRuns_),
          recordRuns_(limits.writeAfterRuns == KeptLinesLimits::kNeverWrite ? limits.recordRuns
                                                                            : 0),
          clock_(cancellation, limits.timeLimitSeconds, startNanos),
          length_(document.totalLength()),
          literals_(candidateLiterals(predicate.matchers, predicate.options)),
          foldNeeded_(predicate.matchers.hasCaseInsensitiveMatcher()) {}

    void run(KeptLinesOutcome& outcome) {
        unitCount_ = static_cast<size_t>((length_ + unitBytes_ - 1) / unitBytes_);
        const size_t workers =
            std::min<size_t>(std::max<unsigned>(platform::activeProcessorCount(), 1), unitCount_);
        slots_ = std::vector<Slot>(std::min<size_t>(kMaxUnitsAhead, unitCount_ + 1));
        aheadWhileCounting_ = std::max<size_t>(workers, 2) * kUnitsAheadPerWorkerWhileCounting;
        // Written from the start: units are decided to be written, and the
        // output begins with the first unit settled (a cancelled run says
        // so, whatever the file).
        streaming_ = writeAfterRuns_ == 0;
        // Room for every run to be kept, taken once: growing the list on
        // the settling worker, which every other one may wait for, would
        // copy it again and again. Runs are separated by kept lines of a
        // byte at least; pages are used only as runs are added.
        if (recordRuns_ > 0) runs_.reserve(std::min<uint64_t>(recordRuns_, length_ / 2 + 1));
        if (unitCount_ > 0)
            platform::concurrentPerform(workers, [this](size_t) { work(); });
        else if (streaming_)
            failure_ = beginOutput();
        if (failure_ == 0) failure_ = writeFailure_.load();
        if (failure_ == 0) failure_ = flushBatch();
        // The file offset ends after the output, as if it was written in
        // one go.
        if (output_ && failure_ == 0 &&
            ::lseek(fd_, static_cast<off_t>(base_ + placed_), SEEK_SET) < 0)
            failure_ = errno;

        outcome.timedOut = clock_.timedOut();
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
        if (recordRuns_ > 0 && unitCount_ > 0 && !outcome.timedOut && !outcome.cancelled &&
            failure_ == 0 && runCount_ == runs_.size() && runCount_ <= recordRuns_) {
            auto decisions = std::make_shared<KeptLinesDecisions>();
            decisions->options = predicate_.options;
            decisions->terminator = terminator_;
            decisions->keepMatching = keepMatching_;
            decisions->snapshotVersion = document_.version();
            decisions->length = length_;
            decisions->matchingLineCount = matching_;
            decisions->deletedLineCount = deletedLines_;
            decisions->keptBytes = keptBytes_;
            decisions->deletedRuns = std::move(runs_);
            const auto& all = decisions->deletedRuns;
            runs_.assign(all.begin(),
                         all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), returnedRuns_)));
            outcome.decisions = std::move(decisions);
        } else if (runs_.size() > returnedRuns_) {
            // Kept for decisions that were not to be: the room goes too.
            runs_.resize(returnedRuns_);
            runs_.shrink_to_fit();
        }
        outcome.deletedRuns = std::move(runs_);
        outcome.written = output_ && failure_ == 0;
        outcome.bytesWritten = bytesWritten_ + directBytes_.load();
        outcome.keptBytes = keptBytes_;
    }

private:
    bool shouldStop() { return clock_.shouldStop(); }

    void work() {
        Worker worker;
        worker.cursor = makeSignalCursor(predicate_.matchers, nullptr);
        worker.cache.setStopCheck([this] { return stop_.load() || shouldStop(); });
        const size_t slotCount = slots_.size();
        while (true) {
            const size_t index = nextUnit_.fetch_add(1);
            if (index >= unitCount_) return;
            // A slot is free once the unit that used it before is settled.
            // The unit next in line never waits: the others wait for it.
            const auto mayStart = [&] {
                const size_t settled = settled_.load();
                if (index == settled) return true;
                if (index >= settled + slotCount || heldBytes_.load() >= kMaxHeldBytes)
                    return false;
                // Units decided before the output begins are read again:
                // few of them, while it may.
                return streaming_.load(std::memory_order_relaxed) || !mayBeginOutput_ ||
                       index < settled + aheadWhileCounting_;
            };
            if (!waitUntil(mayStart)) return;
            Slot& slot = slots_[index % slotCount];
            scanUnit(index, slot, worker);
            const bool direct = slot.direct && slot.keptBytes > 0;
            const uint64_t keptBytes = slot.keptBytes;
            if (slot.copied) heldBytes_ += keptBytes;
            slot.place = direct ? &worker.place : nullptr;
            slot.unit = index;
            slot.ready.store(true);
            writeInOrder();
            if (stop_.load()) return;
            if (!direct) continue;
            // The kept bytes go to their place once the units before are
            // decided; the settling worker stored it before moving on.
            if (!waitUntil([&] { return settled_.load() > index; })) return;
            if (const int error = storage::writePiecesAt(fd_, worker.kept, base_ + worker.place);
                error != 0) {
                int none = 0;
                writeFailure_.compare_exchange_strong(none, error);
                stop();
                return;
            }
            directBytes_ += keptBytes;
        }
    }

    // Waits until `ready` holds (tested again whenever a unit is settled);
    // false when the run stops first.
    template <class Ready>
    bool waitUntil(Ready ready) {
        if (!ready()) {
            std::unique_lock lock(waitMutex_);
            ++waiters_;
            slotFreed_.wait(lock, [&] { return stop_.load() || ready(); });
            --waiters_;
        }
        return !stop_.load();
    }

    void stop() {
        stop_.store(true);
        wakeWaiters();
    }

    void wakeWaiters() {
        if (waiters_.load() > 0) {
            // Taking the lock orders the wake-up after the waiter's test.
            { std::lock_guard lock(waitMutex_); }
            slotFreed_.notify_all();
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
                if (slot.copied) heldBytes_ -= slot.keptBytes;
                slot.ready.store(false);
                if (!goOn) {
                    stop_.store(true);
                } else {
                    ++completed_;
                }
                settled_.store(next + 1);
                wakeWaiters();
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
        slot.direct = false;
        slot.copied = false;
        worker.kept.clear();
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
        layOut(slot, worker, data, at, size);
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

    // The unit's kept bytes (as pieces of the worker's read buffer, while
    // the output is written) and deleted runs, from its runs of matching
    // lines.
    void layOut(Slot& slot, Worker& worker, const uint8_t* data, size_t at, size_t size) {
        // While the output may stay unwritten the kept bytes are only
        // counted; a unit decided so and written after all is read again.
        slot.direct = streaming_.load(std::memory_order_relaxed);
        const auto keep = [&](size_t lo, size_t hi) {
            if (hi <= lo) return;
            if (slot.direct) worker.kept.push_back({const_cast<uint8_t*>(data) + lo, hi - lo});
            slot.keptBytes += hi - lo;
        };
        const auto drop = [&](size_t lo, size_t hi) {
            if (hi > lo) slot.deleted.push_back({slot.readFrom + lo, slot.readFrom + hi});
        };
        // Kept ranges alternate with deleted ones: the runs of matching
        // lines and the gaps between them.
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
        slot.deletedLines = keepMatching_ ? slot.lines - slot.matching : slot.matching;
        if (slot.direct && slot.keptBytes > 0 && slot.keptBytes <= copyUpToBytes_) {
            // Rounded up, so that the slot's buffer is seldom made again.
            constexpr size_t kStep = 16'384;
            const auto room = (static_cast<size_t>(slot.keptBytes) + kStep - 1) / kStep * kStep;
            uint8_t* out = slot.kept.reserve(room);
            for (const iovec& piece : worker.kept) {
                std::memcpy(out, piece.iov_base, piece.iov_len);
                out += piece.iov_len;
            }
            slot.direct = false;
            slot.copied = true;
        }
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
        if (streaming_ && !output_) {
            if (const int error = beginOutput(); error != 0) {
                failure_ = error;
                return false;
            }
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
            if (int error = beginOutput();
                error != 0 || (error = writePrefix(slot.coverStart)) != 0) {
                failure_ = error;
                return false;
            }
        }
        if (!output_) return true;
        if (slot.direct) {
            // Its worker writes it.
            if (slot.place != nullptr) *slot.place = placed_;
            placed_ += slot.keptBytes;
            return true;
        }
        if (slot.copied) {
            const auto count = static_cast<size_t>(slot.keptBytes);
            if (batched_ == 0) batchAt_ = base_ + placed_;
            std::memcpy(batch_.grow(batched_ + count, batched_) + batched_, slot.kept.data(),
                        count);
            batched_ += count;
            placed_ += count;
            if (batched_ >= kBatchBytes) {
                if (const int error = flushBatch(); error != 0) {
                    failure_ = error;
                    return false;
                }
            }
            return true;
        }
        // Decided before the output began: the bytes between its deleted
        // runs, read again.
        if (const int error = copyKept(slot.coverStart, slot.coverEnd, slot.deleted); error != 0) {
            failure_ = error;
            return false;
        }
        return true;
    }

    // Writes the batched kept bytes of sparse units.
    int flushBatch() {
        if (batched_ == 0) return 0;
        std::vector<iovec> piece{{batch_.data(), batched_}};
        const int error = storage::writePiecesAt(fd_, piece, batchAt_);
        if (error == 0) bytesWritten_ += batched_;
        batched_ = 0;
        return error;
    }

    // From here on the kept lines are written, from the file offset of
    // `fd_`.
    int beginOutput() {
        if (const int error = outputBase(fd_, base_)) return error;
        output_ = true;
        streaming_ = true;
        return 0;
    }

    // Writes the kept lines before `end`, where writing began: the bytes
    // between the deleted runs met so far, read again from the document.
    int writePrefix(uint64_t end) { return copyKept(0, end, runs_); }

    // Writes the bytes of [from, to) outside `deleted` (runs in document
    // order) at the end of the output placed so far, read again from the
    // document a large chunk at a time.
    int copyKept(uint64_t from, uint64_t to, const std::vector<storage::ByteRange>& deleted) {
        uint8_t* buffer = prefix_.reserve(kPrefixChunkBytes);
        size_t run = 0;
        uint64_t written = 0;
        std::vector<iovec> pieces;
        for (uint64_t chunk = from; chunk < to;) {
            const uint64_t chunkEnd = std::min<uint64_t>(to, chunk + kPrefixChunkBytes);
            while (run < deleted.size() && deleted[run].upper <= chunk) ++run;
            // A chunk inside one deleted run is not read.
            if (run < deleted.size() && deleted[run].lower <= chunk &&
                deleted[run].upper >= chunkEnd) {
                chunk = chunkEnd;
                continue;
            }
            const auto count = static_cast<size_t>(chunkEnd - chunk);
            if (document_.read(chunk, std::span(buffer, count)) != count) return EIO;
            pieces.clear();
            for (uint64_t at = chunk; at < chunkEnd;) {
                while (run < deleted.size() && deleted[run].upper <= at) ++run;
                uint64_t keptEnd = chunkEnd;
                if (run < deleted.size() && deleted[run].lower < chunkEnd) {
                    if (deleted[run].lower <= at) {
                        at = std::min(deleted[run].upper, chunkEnd);
                        continue;
                    }
                    keptEnd = deleted[run].lower;
                }
                pieces.push_back({buffer + (at - chunk), static_cast<size_t>(keptEnd - at)});
                written += keptEnd - at;
                at = keptEnd;
            }
            if (const int error = storage::writePiecesAt(fd_, pieces, base_ + placed_); error != 0)
                return error;
            placed_ += written;
            bytesWritten_ += written;
            written = 0;
            chunk = chunkEnd;
        }
        return 0;
    }

    const FilterDocument& document_;
    const CompiledLinePredicate& predicate_;
    const uint8_t terminator_;
    const bool keepMatching_;
    const int fd_;
    const size_t unitBytes_;
    const size_t copyUpToBytes_;
    const size_t writeAfterRuns_;
    const size_t keepRuns_;
    const size_t returnedRuns_;  // of those kept, the ones the outcome returns
    const size_t recordRuns_;
    StopClock clock_;
    const uint64_t length_;
    const std::vector<const ByteMatcher*> literals_;
    const bool foldNeeded_;

    size_t unitCount_ = 0;
    const bool mayBeginOutput_ =
        writeAfterRuns_ != 0 && writeAfterRuns_ != KeptLinesLimits::kNeverWrite;
    size_t aheadWhileCounting_ = 0;
    std::vector<Slot> slots_;
    std::atomic<size_t> nextUnit_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{false};  // output_, for the workers
    // Units settled, and whether a worker is settling. Workers whose slot is
    // not free yet wait for the count to move (rare: most of the time the
    // slots ahead are free).
    std::atomic<size_t> settled_{0};
    std::atomic<bool> writing_{false};
    std::mutex waitMutex_;
    std::condition_variable slotFreed_;
    std::atomic<int> waiters_{0};
    std::atomic<uint64_t> directBytes_{0};  // written by the workers
    std::atomic<uint64_t> heldBytes_{0};    // copied kept bytes not written yet
    std::atomic<int> writeFailure_{0};      // the first failed write of a worker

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
    uint64_t bytesWritten_ = 0;  // by the settling worker
    uint64_t base_ = 0;          // the file offset where the output starts
    uint64_t placed_ = 0;        // output bytes placed (written, or given to a worker)
    size_t runCount_ = 0;
    std::vector<storage::ByteRange> runs_;
    bool haveLastRun_ = false;
    uint64_t lastRunEnd_ = 0;
    GrowBuffer prefix_;
    GrowBuffer batch_;
    size_t batched_ = 0;
    uint64_t batchAt_ = 0;
};

// Writes the kept bytes of a document whose lines were decided by an earlier
// pass: the bytes outside its runs of deleted lines. Each unit's place in
// the output is known before any is read (the unit's bytes less its deleted
// ones, summed over the units before it), so the workers never wait for
// each other: each reads the kept stretches of its unit and writes them at
// their place.
class DecidedLinesWrite {
public:
    DecidedLinesWrite(const FilterDocument& document, const KeptLinesDecisions& decisions, int fd,
                      const platform::CancellationToken& cancellation,
                      const KeptLinesLimits& limits, uint64_t startNanos)
        : document_(document),
          runs_(decisions.deletedRuns),
          fd_(fd),
          unitBytes_(std::max<size_t>(limits.unitBytes, 1) * kDecidedUnitsPerUnit),
          clock_(cancellation, limits.timeLimitSeconds, startNanos),
          length_(decisions.length) {}

    // Writes the output and counts the bytes written; the error number of a
    // failed read (EIO) or write, or of an output that cannot take the
    // parts at their places, or 0. stopped() tells a cancelled or timed-out
    // run.
    int run(uint64_t& bytesWritten) {
        if (const int error = outputBase(fd_, base_)) return error;
        plan();
        const size_t units = places_.size() - 1;
        const size_t workers =
            std::min<size_t>(std::max<unsigned>(platform::activeProcessorCount(), 1), units);
        if (units > 0) platform::concurrentPerform(workers, [this](size_t) { work(); });
        bytesWritten = written_.load();
        if (const int error = failure_.load(); error != 0) return error;
        if (stopped_.load()) return 0;
        // The file offset ends after the output, as if it was written in
        // one go.
        if (::lseek(fd_, static_cast<off_t>(base_ + places_.back()), SEEK_SET) < 0) return errno;
        return 0;
    }

    bool stopped() const { return stopped_.load(); }
    bool timedOut() const { return clock_.timedOut(); }

private:
    // Units of the document, where each one's kept bytes go in the output,
    // and its first deleted run.
    void plan() {
        const auto units = static_cast<size_t>((length_ + unitBytes_ - 1) / unitBytes_);
        places_.assign(units + 1, 0);
        firstRuns_.assign(units, 0);
        size_t run = 0;
        uint64_t placed = 0;
        for (size_t u = 0; u < units; ++u) {
            const uint64_t start = u * unitBytes_;
            const uint64_t end = std::min<uint64_t>(start + unitBytes_, length_);
            while (run < runs_.size() && runs_[run].upper <= start) ++run;
            firstRuns_[u] = run;
            places_[u] = placed;
            uint64_t deleted = 0;
            for (size_t r = run; r < runs_.size() && runs_[r].lower < end; ++r)
                deleted += std::min(runs_[r].upper, end) - std::max(runs_[r].lower, start);
            placed += end - start - deleted;
        }
        places_[units] = placed;
    }

    bool shouldStop() { return clock_.shouldStop(); }

    void stop(int error) {
        if (error != 0) {
            int none = 0;
            failure_.compare_exchange_strong(none, error);
        }
        stopped_ = true;
    }

    void work() {
        GrowBuffer buffer;
        std::vector<iovec> pieces;
        const size_t units = places_.size() - 1;
        while (!stopped_.load(std::memory_order_relaxed)) {
            const size_t unit = nextUnit_.fetch_add(1);
            if (unit >= units) return;
            if (shouldStop()) {
                stop(0);
                return;
            }
            if (places_[unit + 1] == places_[unit]) continue;  // every byte deleted
            if (const int error = writeUnit(unit, buffer, pieces); error != 0) {
                stop(error);
                return;
            }
        }
    }

    // Reads the kept stretches of one unit (those apart by a long deleted
    // run are read apart) and writes them at the unit's place.
    int writeUnit(size_t unit, GrowBuffer& buffer, std::vector<iovec>& pieces) {
        const uint64_t start = unit * unitBytes_;
        const uint64_t end = std::min<uint64_t>(start + unitBytes_, length_);
        uint8_t* data = buffer.reserve(static_cast<size_t>(end - start));
        pieces.clear();
        size_t run = firstRuns_[unit];
        // The stretch read last: [readFrom, readTo) of the document, at
        // data + (readFrom - start).
        uint64_t readFrom = start;
        uint64_t readTo = start;
        for (uint64_t at = start; at < end;) {
            uint64_t keptEnd = end;
            if (run < runs_.size() && runs_[run].lower < end) {
                if (runs_[run].lower <= at) {
                    at = std::min(runs_[run].upper, end);
                    ++run;
                    continue;
                }
                keptEnd = runs_[run].lower;
            }
            if (at >= readTo) {
                // The kept bytes up to the next long deleted run are read
                // in one go.
                readFrom = at;
                readTo = end;
                for (size_t r = run; r < runs_.size() && runs_[r].lower < end; ++r) {
                    if (runs_[r].upper - runs_[r].lower >= kSkippedRunBytes) {
                        readTo = runs_[r].lower;
                        break;
                    }
                }
                const auto count = static_cast<size_t>(readTo - readFrom);
                if (document_.read(readFrom, std::span(data + (readFrom - start), count)) != count)
                    return EIO;
            }
            pieces.push_back({data + (at - start), static_cast<size_t>(keptEnd - at)});
            at = keptEnd;
        }
        if (const int error = storage::writePiecesAt(fd_, pieces, base_ + places_[unit]);
            error != 0)
            return error;
        written_ += places_[unit + 1] - places_[unit];
        return 0;
    }

    const FilterDocument& document_;
    const std::vector<storage::ByteRange>& runs_;
    const int fd_;
    const uint64_t unitBytes_;
    StopClock clock_;
    const uint64_t length_;
    uint64_t base_ = 0;
    std::vector<uint64_t> places_;   // by unit, and the output's size last
    std::vector<size_t> firstRuns_;  // by unit: the first run ending after its start
    std::atomic<size_t> nextUnit_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<int> failure_{0};
    std::atomic<uint64_t> written_{0};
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
    if (const auto& decided = limits.decided;
        decided != nullptr && limits.writeAfterRuns == 0 && decided->options == options &&
        decided->terminator == terminator && decided->keepMatching == keepMatching &&
        decided->snapshotVersion == document.version() &&
        decided->length == document.totalLength() && decided->length > 0) {
        DecidedLinesWrite write(document, *decided, fd, cancellation, limits, startNanos);
        outcome.error = write.run(outcome.bytesWritten);
        outcome.timedOut = write.timedOut();
        outcome.cancelled = outcome.error == 0 && write.stopped();
        outcome.written = outcome.error == 0;
        // What a pass deciding the lines again while writing reports.
        outcome.lineCount = -1;
        outcome.matchingLineCount = decided->matchingLineCount;
        outcome.deletedLineCount = keepMatching ? -1 : decided->deletedLineCount;
        outcome.deletedRunCount = decided->deletedRuns.size();
        const auto& runs = decided->deletedRuns;
        outcome.deletedRuns.assign(runs.begin(), runs.begin() + static_cast<ptrdiff_t>(std::min(
                                                                    runs.size(), limits.keepRuns)));
        outcome.keptBytes = decided->keptBytes;
    } else {
        KeptLinesRun run(document, predicate, terminator, keepMatching, fd, cancellation, limits,
                         startNanos);
        run.run(outcome);
    }
    outcome.elapsedSeconds = static_cast<double>(platform::uptimeNanoseconds() - startNanos) / 1e9;
    return outcome;
}

}  // namespace tavrin::search::FilterEngine
