#include "storage/InMemoryLineIndex.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <sys/mman.h>

#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/LineScanAhead.h"
#include "storage/ScratchDirectory.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::storage {

namespace {

// A private read buffer, mapped with its pages populated in one call:
// faulting a fresh buffer in page by page costs more than the first scan
// step itself.
template <size_t Size>
class ChunkBuffer {
public:
    ChunkBuffer() {
        void* p = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<uint8_t*>(p);
        } else {
            fallback_.resize(Size);
            data_ = fallback_.data();
        }
    }
    ~ChunkBuffer() {
        if (fallback_.empty()) ::munmap(data_, Size);
    }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    uint8_t* data() { return data_; }

private:
    uint8_t* data_ = nullptr;
    std::vector<uint8_t> fallback_;
};

// The step on the caller's thread reads small pieces into a small buffer,
// which is ready sooner than a whole chunk.
uint8_t* threadSerialBuffer() {
    thread_local ChunkBuffer<InMemoryLineIndex::kSerialChunkBytes> buffer;
    return buffer.data();
}

void postProgress(const InMemoryLineIndex::Progress& progress, LineIndexSnapshot snapshot) {
    if (!progress) return;
    platform::postToMainLoop([progress, snapshot = std::move(snapshot)] { progress(snapshot); });
}

}  // namespace

// Starts found ahead of what a step could publish (a step stops at its line
// limit), kept for the next step of the same build.
struct InMemoryLineIndex::Build {
    uint64_t epoch = 0;
    Progress progress;
    bool cacheValid = false;
    uint64_t cacheFrom = 0;
    uint64_t cacheEnd = 0;
    std::vector<uint64_t> cacheStarts;
    size_t cacheUsed = 0;
    // Reused from step to step so that large vectors are not faulted in
    // afresh each time.
    std::vector<uint64_t> collected;
    // Background steps take their chunks from a scan running ahead.
    std::shared_ptr<LineScanAhead> scanAhead;

    ~Build() {
        if (scanAhead) scanAhead->stop();
    }
};

struct InMemoryLineIndex::ScanBatch {
    uint64_t end = 0;
    int chunks = 0;
};

namespace {

LineIndexTierBytesHook& lineIndexTierBytesHook() {
    static LineIndexTierBytesHook hook;
    return hook;
}

}  // namespace

void setLineIndexTierBytesHook(LineIndexTierBytesHook hook) {
    lineIndexTierBytesHook() = std::move(hook);
}

LineIndexTier InMemoryLineIndex::chooseTier(uint64_t totalLength) {
    const int64_t estimate = static_cast<int64_t>(totalLength / kBytesPerLineEstimate) + 1;
    if (estimate < kDiskTierLineThreshold) return {};
    auto url = ScratchDirectory::uniqueURL(ScratchDirectory::kLineIndexSuffix);
    if (!url) {
        platform::logf("[Tavrin] line index kept in memory: no scratch folder: {}",
                       url.error().description());
        return {};
    }
    return {LineIndexTier::Kind::diskBacked, *url, kDiskTierInitialCapacity};
}

InMemoryLineIndex::InMemoryLineIndex(std::shared_ptr<PieceTable> pieceTable,
                                     std::shared_ptr<LineOffsetStorage> storage,
                                     std::string tierName)
    : pieceTable_(std::move(pieceTable)),
      storage_(std::move(storage)),
      tierName_(std::move(tierName)) {}

InMemoryLineIndex::~InMemoryLineIndex() = default;

std::shared_ptr<InMemoryLineIndex> InMemoryLineIndex::make(std::shared_ptr<PieceTable> pieceTable,
                                                           uint64_t windowStart, uint64_t windowEnd,
                                                           bool wholeDocument) {
    // Sized by the bytes this index covers: a followed log's tail or a
    // slice of a file of many gigabytes indexes only its window.
    const uint64_t total = pieceTable->totalLength();
    const uint64_t start = std::min(total, windowStart);
    const uint64_t end = wholeDocument ? total : std::min(total, windowEnd);
    const uint64_t covered = end > start ? end - start : 0;
    const auto& tierBytesHook = lineIndexTierBytesHook();
    LineIndexTier tier = chooseTier(tierBytesHook ? tierBytesHook(covered) : covered);
    std::shared_ptr<LineOffsetStorage> storage;
    std::string name = kTierInMemory;
    if (tier.kind == LineIndexTier::Kind::diskBacked) {
        auto created = DiskBackedLineOffsets::create(tier.scratchURL, tier.initialCapacity);
        if (created) {
            storage = *created;
            name = kTierDiskBacked;
        } else {
            name = fallbackTierName(created.error().description());
        }
    }
    if (!storage) {
        storage = InMemoryLineOffsets::withExpectedCount(
            static_cast<int64_t>(covered / kBytesPerLineEstimate) + 1);
    }
    return makeWithStorage(std::move(pieceTable), std::move(storage), std::move(name), windowStart,
                           windowEnd, wholeDocument);
}

std::shared_ptr<InMemoryLineIndex> InMemoryLineIndex::makeWithStorage(
    std::shared_ptr<PieceTable> pieceTable, std::shared_ptr<LineOffsetStorage> storage,
    std::string tierName, uint64_t windowStart, uint64_t windowEnd, bool wholeDocument) {
    const uint64_t total = pieceTable->totalLength();
    storage->removeAll();
    auto index = std::shared_ptr<InMemoryLineIndex>(
        new InMemoryLineIndex(std::move(pieceTable), std::move(storage), std::move(tierName)));
    const uint64_t start = std::min(total, windowStart);
    const uint64_t end = wholeDocument ? total : std::min(total, windowEnd);
    index->windowStart_ = start;
    index->windowIsBounded_ = !wholeDocument;
    index->baseBytesScanned_ = start;
    index->baseBufferLength_ = std::max(end, start);
    index->isComplete_ = end <= windowStart;
    if (end > windowStart || (wholeDocument && end <= start)) {
        const uint64_t seed[] = {start};
        index->storage_->append(seed);
    }
    return index;
}

LineIndexSnapshot InMemoryLineIndex::snapshotLocked() const {
    // Shares the deltas: O(1) however many are pending.
    pendingDeltas_.seal();
    return {storage_,
            storage_->count(),
            pendingDeltas_,
            baseBytesScanned_,
            baseBufferLength_,
            isComplete_,
            estimatedLineCount_,
            windowStart_,
            epochBox_->value.load(),
            epochBox_,
            buildFailure_};
}

LineIndexSnapshot InMemoryLineIndex::snapshot() const {
    std::lock_guard lock(lock_);
    return snapshotLocked();
}

// --- Building -----------------------------------------------------------

void InMemoryLineIndex::startBuild(Progress progress, const StartRest& startRest) {
    auto build = std::make_shared<Build>();
    {
        std::lock_guard lock(lock_);
        cancelled_ = false;
        buildFailure_.reset();
        build->epoch = epochBox_->value.load();
        lastProgress_ = progress;
    }
    build->progress = std::move(progress);
    auto [snapshot, current] = runStep(*build, kFirstStepLines, kFirstStepBytes, false);
    const bool complete = snapshot.isComplete;
    postProgress(build->progress, std::move(snapshot));
    if (complete || !current) return;
    std::weak_ptr<InMemoryLineIndex> weak = weak_from_this();
    // The continuation holds the index weakly between steps: releasing the
    // index ends its build. It runs on the shared scan pool (not a thread
    // owned by the index), so the last reference may drop there without a
    // self-join; that pool's workers, like the scan ahead's, keep the
    // process's weight: the user waits for the count.
    auto rest = [weak, build] {
        platform::scanQueue().async([weak, build] { continueBuild(weak, build); });
    };
    if (!startRest) {
        rest();
        return;
    }
    startRest([rest, started = std::make_shared<std::atomic<bool>>(false)] {
        if (!started->exchange(true)) rest();
    });
}

void InMemoryLineIndex::cancelBuild() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
}

void InMemoryLineIndex::setBuildStoppedHandler(Progress handler) {
    std::lock_guard lock(lock_);
    stoppedHandler_ = std::move(handler);
}

std::string InMemoryLineIndex::unreadableReason(uint64_t at) const {
    MMapWrapper& mmap = *pieceTable_->originalBuffer->mmap;
    const uint64_t readable = mmap.revalidateNow();
    if (readable < mmap.length) {
        return "the file was truncated on disk to " + std::to_string(readable) + " of " +
               std::to_string(mmap.length) + " bytes while its lines were indexed";
    }
    return "the bytes from offset " + std::to_string(at) + " on could not be read";
}

void InMemoryLineIndex::continueBuild(const std::weak_ptr<InMemoryLineIndex>& weak,
                                      const std::shared_ptr<Build>& build) {
    const uint64_t epoch = build->epoch;
    for (;;) {
        // Held for one step at a time only.
        auto self = weak.lock();
        if (!self) return;
        uint64_t before = 0;
        {
            std::lock_guard lock(self->lock_);
            if (self->cancelled_ || self->epochBox_->value.load() != epoch) return;
            before = self->baseBytesScanned_;
        }
        auto [snapshot, current] = self->runStep(*build, kStepLines, kStepBytes, true);
        if (!current) return;
        if (snapshot.isComplete) {
            // The last step lets go of the index before it reports, so that a
            // caller released on completion takes the storage (and its
            // scratch file) with it.
            self.reset();
            postProgress(build->progress, std::move(snapshot));
            return;
        }
        if (snapshot.baseBytesScanned != before) {
            postProgress(build->progress, std::move(snapshot));
            continue;
        }
        // No progress: the bytes ahead can no longer be read. The build ends
        // here, stopped with the reason, instead of leaving its waiters with
        // an index that will never complete.
        const std::string reason = self->unreadableReason(before);
        Progress stopped;
        {
            std::lock_guard lock(self->lock_);
            if (self->epochBox_->value.load() != epoch) return;
            self->buildFailure_ = reason;
            snapshot = self->snapshotLocked();
            stopped = self->stoppedHandler_;
        }
        platform::logf("[Tavrin] line index stopped at byte {}: {}", before, reason);
        self.reset();
        // One task, so that whoever sees the outcome sees the owner told too.
        platform::mainLoop().post(
            [progress = build->progress, stopped, snapshot = std::move(snapshot)] {
                if (progress) progress(snapshot);
                if (stopped) stopped(snapshot);
            });
        return;
    }
}

InMemoryLineIndex::ScanBatch InMemoryLineIndex::scanBatch(Build& build,
                                                          const PieceTableSnapshot& table,
                                                          uint64_t from, uint64_t stop,
                                                          uint8_t terminator, size_t limit) {
    ScanBatch batch;
    std::vector<uint64_t>& starts = build.cacheStarts;
    starts.clear();
    const uint64_t length = std::min(kSerialChunkBytes, stop - from);
    uint8_t* buffer = threadSerialBuffer();
    const size_t got = table.copyBytes({from, from + length}, buffer);
    const size_t consumed = scanTerminators(buffer, got, terminator, from, starts, limit);
    batch.end = from + consumed;
    batch.chunks = 1;
    return batch;
}

std::pair<LineIndexSnapshot, bool> InMemoryLineIndex::runStep(Build& build, size_t maxStarts,
                                                              uint64_t maxBytes, bool parallel) {
    std::lock_guard stepGuard(stepMutex_);
    const auto started = std::chrono::steady_clock::now();
    uint64_t s0 = 0;
    {
        std::lock_guard lock(lock_);
        const bool current = epochBox_->value.load() == build.epoch;
        if (!current || isComplete_) return {snapshotLocked(), current};
        // The scratch file is sized on the background thread, from the
        // first step's line density: growing it (allocating its blocks,
        // mapping it again) waits for the disk, which the first step, run
        // by the opening window on its way to the first frame, must not.
        if (parallel && !reserveForEstimateLocked()) return {snapshotLocked(), false};
        s0 = baseBytesScanned_;
    }
    const PieceTableSnapshot table = pieceTable_->snapshot();
    uint64_t end = 0;
    {
        std::lock_guard lock(lock_);
        end = std::min(table.totalLength, baseBufferLength_);
    }
    const uint8_t terminator = pieceTable_->terminatorByte();
    uint64_t pos = std::min(end, s0);
    const uint64_t stop = std::min(pos + maxBytes, end);
    std::vector<uint64_t>& collected = build.collected;
    collected.clear();
    bool stale = false;
    if (s0 < stop && maxStarts >= 1) {
        int chunksSinceCheck = 0;
        while (pos < stop && collected.size() < maxStarts) {
            if (build.cacheValid && build.cacheFrom == pos) {
                // Starts already found from `pos` on: take those inside this
                // step (at most `stop`, never at or past the region's end).
                const uint64_t limit = stop < end ? stop : end - 1;
                auto first = build.cacheStarts.begin() + static_cast<ptrdiff_t>(build.cacheUsed);
                auto inside = std::upper_bound(first, build.cacheStarts.end(), limit);
                const size_t wanted = maxStarts - collected.size();
                const size_t take = std::min(static_cast<size_t>(inside - first), wanted);
                collected.insert(collected.end(), first, first + static_cast<ptrdiff_t>(take));
                build.cacheUsed += take;
                if (take == wanted) {
                    // The step ends right after the terminator of its last start.
                    pos = collected.back();
                    build.cacheFrom = pos;
                    break;
                }
                if (build.cacheEnd <= stop) {
                    pos = build.cacheEnd;
                    build.cacheValid = false;
                    continue;
                }
                pos = stop;
                build.cacheFrom = stop;
                break;
            }
            build.cacheValid = false;
            uint64_t batchEnd = pos;
            int chunks = 1;
            if (parallel) {
                if (!build.scanAhead || build.scanAhead->isExhausted() ||
                    build.scanAhead->position() != pos) {
                    if (build.scanAhead) build.scanAhead->stop();
                    const size_t threads = platform::activeProcessorCount();
                    build.scanAhead =
                        LineScanAhead::start(table, pos, end, terminator, kChunkBytes,
                                             kScanAheadChunksPerThread * threads, threads);
                }
                batchEnd = build.scanAhead->next(build.cacheStarts);
            } else {
                ScanBatch batch =
                    scanBatch(build, table, pos, stop, terminator, maxStarts - collected.size());
                batchEnd = batch.end;
                chunks = batch.chunks;
            }
            if (batchEnd == pos) break;  // nothing could be read
            build.cacheValid = true;
            build.cacheFrom = pos;
            build.cacheEnd = batchEnd;
            build.cacheUsed = 0;
            chunksSinceCheck += chunks;
            if (chunksSinceCheck >= kCancelCheckChunks) {
                chunksSinceCheck = 0;
                std::lock_guard lock(lock_);
                if (epochBox_->value.load() != build.epoch) {
                    stale = true;
                    break;
                }
                if (cancelled_) {
                    // Publish what was found, up to the end of this chunk.
                    const uint64_t limit = stop < end ? stop : end - 1;
                    for (uint64_t start : build.cacheStarts) {
                        if (start <= limit) collected.push_back(start);
                    }
                    pos = std::min(build.cacheEnd, stop);
                    build.cacheValid = false;
                    break;
                }
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A step's starts are written to a scratch file before the lock is
    // taken: the write waits on the page cache (milliseconds for a whole
    // step), which a reader taking a snapshot, the window's paint among
    // them, must not wait behind.
    // Likewise an array in memory gets its room (a larger array faulted in,
    // or the pages past its end) before the lock: growing it under the lock
    // kept a paint waiting for tens of milliseconds.
    std::shared_ptr<PreparedLineAppend> prepared;
    if (!stale && !collected.empty()) {
        std::shared_ptr<LineOffsetStorage> storage;
        {
            std::lock_guard lock(lock_);
            storage = storage_;
        }
        if (auto disk = std::dynamic_pointer_cast<DiskBackedLineOffsets>(storage)) {
            if (collected.size() >= kPreparedAppendStarts)
                prepared = DiskBackedLineOffsets::prepareAppend(disk, collected);
        } else if (auto memory = std::dynamic_pointer_cast<InMemoryLineOffsets>(storage)) {
            memory->prepareToGrow(memory->count() + static_cast<int64_t>(collected.size()));
        }
    }
    std::lock_guard lock(lock_);
    buildDurationSeconds_ += seconds;
    const bool current = epochBox_->value.load() == build.epoch;
    if (stale || !current || baseBytesScanned_ != s0) {
        build.cacheValid = false;
        return {snapshotLocked(), epochBox_->value.load() == build.epoch};
    }
    if (collected.size() > maxStarts) {
        // Cancelled with more found than a step may publish.
        pos = collected[maxStarts - 1];
        collected.resize(maxStarts);
    }
    if (!appendLocked(collected, prepared.get())) return {snapshotLocked(), false};
    const int64_t n = storage_->count();
    int64_t estimate = 1;
    if (pos < baseBufferLength_ && pos > 0 && n > 0) {
        const double bytesPerLine =
            std::max(static_cast<double>(pos) / static_cast<double>(n), 1.0);
        estimate =
            static_cast<int64_t>(std::ceil(static_cast<double>(baseBufferLength_) / bytesPerLine));
    }
    baseBytesScanned_ = pos;
    isComplete_ = pos >= baseBufferLength_;
    estimatedLineCount_ = std::max(n, estimate);
    ++chunksProcessed_;
    if (!isComplete_ && parallel && !reserveForEstimateLocked()) return {snapshotLocked(), false};
    return {snapshotLocked(), true};
}

bool InMemoryLineIndex::reserveForEstimateLocked() {
    auto* disk = dynamic_cast<DiskBackedLineOffsets*>(storage_.get());
    if (disk == nullptr || baseBytesScanned_ <= windowStart_) return true;
    // Lines of the whole region at the density of the part scanned so far.
    const double scanned = static_cast<double>(baseBytesScanned_ - windowStart_);
    const double region = static_cast<double>(baseBufferLength_ - windowStart_);
    const double expected = static_cast<double>(storage_->count()) * region / scanned;
    if (expected <= static_cast<double>(disk->capacity())) return true;
    disk->reserve(static_cast<int64_t>(std::ceil(expected * kPreallocationHeadroom)));
    if (storage_->isIntact()) return true;
    return fallBackToMemoryLocked();
}

void InMemoryLineIndex::resetLocked(uint64_t start, uint64_t end, bool complete) {
    buildFailure_.reset();
    storage_->removeAll();
    windowStart_ = start;
    baseBytesScanned_ = start;
    baseBufferLength_ = end;
    isComplete_ = complete;
    pendingDeltas_.clear();
    pendingLineChanges_ = 0;
    pendingDeltaMemoryWeight_ = 0;
    estimatedLineCount_ = 1;
}

void InMemoryLineIndex::restart(Progress progress) {
    {
        std::lock_guard lock(lock_);
        cancelled_ = true;
        epochBox_->value.fetch_add(1);
        chunksProcessed_ = 0;
        buildDurationSeconds_ = 0;
        const uint64_t total = pieceTable_->totalLength();
        const uint64_t oldStart = windowStart_;
        const uint64_t start = std::min(total, oldStart);
        const uint64_t end =
            windowIsBounded_ ? std::min(std::max(baseBufferLength_, start), total) : total;
        resetLocked(start, end, oldStart >= end);
        if (oldStart < end || (start >= end && !windowIsBounded_)) {
            const uint64_t seed[] = {start};
            appendLocked(std::vector<uint64_t>(seed, seed + 1));
        }
    }
    startBuild(std::move(progress));
}

// --- Storage changes and the fallback to memory -------------------------

bool InMemoryLineIndex::fallBackToMemoryLocked() {
    const std::string reason =
        storage_->growthFailure().value_or("the line-index storage could not grow");
    const bool kept = storage_->isIntact();
    auto memory =
        kept ? std::make_shared<InMemoryLineOffsets>(storage_->offsets(0, storage_->count()))
             : std::make_shared<InMemoryLineOffsets>();
    storage_ = memory;
    tierName_ = fallbackTierName(reason);
    platform::logf("[Tavrin] line index moved to memory after its scratch file failed: {}", reason);
    if (kept) return true;
    // The stored starts are gone: index the document again from scratch.
    epochBox_->value.fetch_add(1);
    cancelled_ = true;
    const uint64_t total = pieceTable_->totalLength();
    const uint64_t start = std::min(total, windowStart_);
    const uint64_t end =
        windowIsBounded_ ? std::min(std::max(baseBufferLength_, start), total) : total;
    resetLocked(start, end, start >= end);
    if (start < end || !windowIsBounded_) {
        const uint64_t seed[] = {start};
        storage_->append(seed);
    }
    scheduleRebuild();
    return false;
}

void InMemoryLineIndex::scheduleRebuild() {
    std::weak_ptr<InMemoryLineIndex> weak = weak_from_this();
    Progress progress = lastProgress_;
    platform::mainLoop().post([weak, progress] {
        if (auto self = weak.lock()) self->startBuild(progress);
    });
}

bool InMemoryLineIndex::appendLocked(const std::vector<uint64_t>& starts,
                                     PreparedLineAppend* prepared) {
    // The prepared starts are these ones only if nothing cut them since.
    if (prepared && prepared->storage == storage_ &&
        prepared->entries == static_cast<int64_t>(starts.size()) &&
        prepared->storage->commitAppend(*prepared))
        return true;
    if (storage_->append(starts)) return true;
    if (!fallBackToMemoryLocked()) return false;
    return storage_->append(starts);
}

bool InMemoryLineIndex::replaceLocked(int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                                      int64_t shift, uint64_t entryBase) {
    if (storage_->replace(lo, hi, entries, shift, entryBase)) return true;
    if (!fallBackToMemoryLocked()) return false;
    return storage_->replace(lo, hi, entries, shift, entryBase).has_value();
}

// --- Edits ----------------------------------------------------------------

namespace {
bool isShift(const IndexDelta& d) {
    return d.lineCountChange == 0 && d.insertedLineBaseStarts.empty();
}
}  // namespace

void InMemoryLineIndex::record(IndexDelta delta) {
    std::vector<IndexDelta> one;
    one.push_back(std::move(delta));
    recordAll(std::move(one));
}

void InMemoryLineIndex::recordAll(std::vector<IndexDelta> deltas) {
    if (deltas.empty()) return;
    std::lock_guard lock(lock_);
    storage_->readWith([&](const LineOffsetStorage::Reader& stored) {
        for (IndexDelta& delta : deltas) {
            estimatedLineCount_ = std::max<int64_t>(1, estimatedLineCount_ + delta.lineCountChange);
            if (mergeShiftLocked(delta, stored)) continue;
            pendingDeltaMemoryWeight_ +=
                kDeltaBaseWeight +
                kDeltaStartWeight * static_cast<int64_t>(delta.insertedLineBaseStarts.size());
            if (!isShift(delta)) ++pendingLineChanges_;
            auto& items = pendingDeltas_.mutableItems();
            auto at = std::upper_bound(
                items.begin(), items.end(), delta.baseLine,
                [](int64_t line, const IndexDelta& d) { return line < d.baseLine; });
            items.insert(at, std::move(delta));
        }
    });
}

// Typing adds one shift per key, nearly always on the line of the previous
// one: it is added to that delta instead of lengthening the list that every
// snapshot shares and every lookup walks. Two shifts next to each other on
// one base line move every line start alike (each moves the lines after
// that line, and neither the line's own start) when both lie on that line,
// and, at the same base offset, every offset alike. A merged delta keeps the
// earlier one's base offset; a document offset in the later one's text then
// converts to another base offset on the same line.
bool InMemoryLineIndex::mergeShiftLocked(const IndexDelta& delta,
                                         const LineOffsetStorage::Reader& stored) {
    if (!isShift(delta)) return false;
    const auto& items = pendingDeltas_.items();
    auto at = std::upper_bound(items.begin(), items.end(), delta.baseLine,
                               [](int64_t line, const IndexDelta& d) { return line < d.baseLine; });
    if (at == items.begin()) return false;
    const IndexDelta& previous = *(at - 1);
    if (previous.baseLine != delta.baseLine || !isShift(previous)) return false;
    if (previous.baseByteStart != delta.baseByteStart) {
        // Inserted starts of a line-changing delta are shifted by the deltas
        // starting before them: other base offsets could change those.
        if (pendingLineChanges_ > 0) return false;
        const int64_t line = delta.baseLine;
        const int64_t count = stored.count();
        if (line < 0 || line >= count) return false;
        const uint64_t lineStart = stored.at(line);
        const uint64_t nextStart = line + 1 < count ? stored.at(line + 1) : UINT64_MAX;
        auto onLine = [&](uint64_t b) { return b >= lineStart && b < nextStart; };
        if (!onLine(previous.baseByteStart) || !onLine(delta.baseByteStart)) return false;
    }
    const auto index = static_cast<size_t>(at - items.begin()) - 1;
    IndexDelta& merged = pendingDeltas_.mutableItems()[index];
    merged.byteOffsetDelta += delta.byteOffsetDelta;
    merged.bytesRemoved += delta.bytesRemoved;
    return true;
}

LineIndexSnapshot InMemoryLineIndex::applyDirect(const IndexDelta& delta,
                                                 int64_t* lineCountChange) {
    return splice(delta, delta.insertedLineBaseStarts, 0, lineCountChange);
}

LineIndexSnapshot InMemoryLineIndex::applyDirect(const IndexDelta& delta,
                                                 std::span<const uint64_t> relativeStarts,
                                                 int64_t* lineCountChange) {
    return splice(delta, relativeStarts, delta.baseByteStart, lineCountChange);
}

int64_t InMemoryLineIndex::dropStartsAtEndLocked() {
    const int64_t n = storage_->count();
    int64_t keep = n;
    while (keep > 1 && storage_->offset(keep - 1) >= baseBufferLength_) --keep;
    if (keep == n || !replaceLocked(keep, n, {}, 0)) return 0;
    estimatedLineCount_ = std::max<int64_t>(1, estimatedLineCount_ - (n - keep));
    return n - keep;
}

LineIndexSnapshot InMemoryLineIndex::splice(const IndexDelta& delta,
                                            std::span<const uint64_t> starts, uint64_t startsBase,
                                            int64_t* lineCountChange) {
    std::lock_guard lock(lock_);
    if (!pendingDeltas_.empty()) std::abort();  // the document folds first
    epochBox_->value.fetch_add(1);
    // Entries created by terminators inside the removed bytes: lo..<hi.
    const int64_t n = storage_->count();
    auto firstGreater = [&](uint64_t value) {
        int64_t lower = 0;
        int64_t upper = n;
        while (lower < upper) {
            int64_t mid = (lower + upper) / 2;
            if (storage_->offset(mid) > value) {
                upper = mid;
            } else {
                lower = mid + 1;
            }
        }
        return lower;
    };
    const int64_t lo = firstGreater(delta.baseByteStart);
    const int64_t hi = std::max(firstGreater(delta.baseByteStart + delta.bytesRemoved), lo);
    // Inserted text that ends the region with a line break starts no line
    // there: such a start is left out rather than stored and removed again
    // (a followed log adds one with every block of lines). An empty region
    // keeps its one line.
    const int64_t newEnd = static_cast<int64_t>(baseBufferLength_) + delta.byteOffsetDelta;
    while (!starts.empty() && static_cast<int64_t>(startsBase + starts.back()) >= newEnd &&
           n - (hi - lo) + static_cast<int64_t>(starts.size()) > 1) {
        starts = starts.first(starts.size() - 1);
    }
    if (replaceLocked(lo, hi, starts, delta.byteOffsetDelta, startsBase)) {
        const int64_t d = delta.byteOffsetDelta;
        baseBufferLength_ = static_cast<uint64_t>(
            std::max<int64_t>(0, static_cast<int64_t>(baseBufferLength_) + d));
        baseBytesScanned_ = std::min<uint64_t>(
            baseBufferLength_, static_cast<uint64_t>(std::max<int64_t>(
                                   0, static_cast<int64_t>(baseBytesScanned_) + d)));
        const int64_t change = static_cast<int64_t>(starts.size()) - (hi - lo);
        estimatedLineCount_ = std::max<int64_t>(1, estimatedLineCount_ + change);
        // A removal that emptied the last line after a line break.
        const int64_t dropped = dropStartsAtEndLocked();
        if (lineCountChange) *lineCountChange = change - dropped;
    }
    return snapshotLocked();
}

void InMemoryLineIndex::foldPendingDeltas() {
    std::lock_guard lock(lock_);
    foldLocked();
}

void InMemoryLineIndex::foldLocked() {
    if (pendingDeltas_.empty()) return;
    epochBox_->value.fetch_add(1);
    const bool onlyShifts =
        std::all_of(pendingDeltas_.begin(), pendingDeltas_.end(), [](const IndexDelta& d) {
            return d.lineCountChange == 0 && d.insertedLineBaseStarts.empty();
        });
    int64_t total = 0;
    for (const IndexDelta& d : pendingDeltas_) total += d.byteOffsetDelta;
    if (onlyShifts) {
        std::vector<std::pair<int64_t, int64_t>> shifts;
        for (const IndexDelta& d : pendingDeltas_) {
            if (d.byteOffsetDelta != 0) shifts.emplace_back(d.baseLine + 1, d.byteOffsetDelta);
        }
        storage_->applyShifts(shifts);
        estimatedLineCount_ = std::max<int64_t>(storage_->count(), 1);
    } else {
        const std::vector<uint64_t> base = storage_->offsets(0, storage_->count());
        std::vector<uint64_t> out;
        out.reserve(base.size() + 16);
        int64_t shift = 0;
        size_t next = 0;
        auto emitDelta = [&](const IndexDelta& d) -> int64_t {
            for (uint64_t start : d.insertedLineBaseStarts) {
                out.push_back(static_cast<uint64_t>(
                    std::max<int64_t>(0, static_cast<int64_t>(start) + shift)));
            }
            shift += d.byteOffsetDelta;
            return d.lineCountChange < 0 ? -d.lineCountChange : 0;
        };
        int64_t skip = 0;
        for (size_t i = 0; i < base.size(); ++i) {
            if (skip > 0) {
                --skip;
            } else {
                out.push_back(static_cast<uint64_t>(
                    std::max<int64_t>(0, static_cast<int64_t>(base[i]) + shift)));
            }
            while (next < pendingDeltas_.size() &&
                   pendingDeltas_[next].baseLine == static_cast<int64_t>(i)) {
                skip += emitDelta(pendingDeltas_[next++]);
            }
            // Deltas before this line (not expected: they are sorted) are
            // treated as belonging here.
            while (next < pendingDeltas_.size() &&
                   pendingDeltas_[next].baseLine < static_cast<int64_t>(i)) {
                skip += emitDelta(pendingDeltas_[next++]);
            }
        }
        while (next < pendingDeltas_.size()) emitDelta(pendingDeltas_[next++]);
        storage_->removeAll();
        appendLocked(out);
        estimatedLineCount_ = std::max<int64_t>(static_cast<int64_t>(out.size()), 1);
    }
    baseBufferLength_ = static_cast<uint64_t>(
        std::max<int64_t>(0, static_cast<int64_t>(baseBufferLength_) + total));
    baseBytesScanned_ = std::min<uint64_t>(
        baseBufferLength_, static_cast<uint64_t>(std::max<int64_t>(
                               0, static_cast<int64_t>(baseBytesScanned_) + total)));
    pendingDeltas_.clear();
    pendingLineChanges_ = 0;
    pendingDeltaMemoryWeight_ = 0;
    dropStartsAtEndLocked();
}

LineIndexSnapshot InMemoryLineIndex::applyShifts(
    std::span<const std::pair<int64_t, int64_t>> shifts, int64_t total,
    PreparedLineShifts* prepared, InMemoryLineOffsets::PreparedShifts* preparedInMemory) {
    {
        std::lock_guard lock(lock_);
        foldLocked();
        epochBox_->value.fetch_add(1);
        const bool swapped =
            (prepared && prepared->storage.get() == storage_.get() &&
             prepared->storage->commitShifts(*prepared)) ||
            (preparedInMemory && preparedInMemory->storage.get() == storage_.get() &&
             preparedInMemory->storage->commitShifts(*preparedInMemory));
        if (!swapped) storage_->applyShifts(shifts);
        baseBufferLength_ = static_cast<uint64_t>(
            std::max<int64_t>(0, static_cast<int64_t>(baseBufferLength_) + total));
        baseBytesScanned_ = std::min<uint64_t>(
            baseBufferLength_, static_cast<uint64_t>(std::max<int64_t>(
                                   0, static_cast<int64_t>(baseBytesScanned_) + total)));
        dropStartsAtEndLocked();
    }
    return snapshot();
}

uint64_t InMemoryLineIndex::baseOffset(uint64_t documentOffset) const {
    return baseOffsets(std::span<const uint64_t>(&documentOffset, 1)).front();
}

std::vector<uint64_t> InMemoryLineIndex::baseOffsets(
    std::span<const uint64_t> documentOffsets) const {
    std::vector<uint64_t> out;
    out.reserve(documentOffsets.size());
    std::lock_guard lock(lock_);
    const auto& deltas = pendingDeltas_.items();
    // An offset at or past the previous one goes on from where that one
    // stopped: every delta passed before it is passed alike, so ascending
    // offsets walk the deltas once in all.
    size_t next = 0;
    int64_t shift = 0;
    int64_t previous = -1;
    for (uint64_t documentOffset : documentOffsets) {
        const int64_t d = static_cast<int64_t>(documentOffset);
        if (d < previous) {
            next = 0;
            shift = 0;
        }
        previous = d;
        std::optional<uint64_t> inside;
        for (; next < deltas.size(); ++next) {
            const IndexDelta& delta = deltas[next];
            const int64_t p =
                std::max<int64_t>(0, static_cast<int64_t>(delta.baseByteStart) + shift);
            if (p > d) break;
            if (delta.byteOffsetDelta >= 1 && d < p + delta.byteOffsetDelta) {
                inside = delta.baseByteStart;
                break;
            }
            shift += delta.byteOffsetDelta;
        }
        out.push_back(inside ? *inside : static_cast<uint64_t>(std::max<int64_t>(0, d - shift)));
    }
    return out;
}

// --- Slice windows ----------------------------------------------------------

int64_t InMemoryLineIndex::extendWindowBackward(uint64_t to) {
    uint64_t oldStart = 0;
    PieceTableSnapshot table;
    {
        std::lock_guard lock(lock_);
        if (windowStart_ <= to) return 0;
        oldStart = windowStart_;
        table = pieceTable_->snapshot();
    }
    const uint64_t spanEnd = std::min(table.totalLength, oldStart);
    if (spanEnd <= to) return 0;
    const uint8_t terminator = pieceTable_->terminatorByte();
    std::vector<uint64_t> starts{to};
    std::vector<uint8_t> window(kBackwardWindowBytes);
    for (uint64_t at = to; at < spanEnd;) {
        const uint64_t upper = std::min(spanEnd, at + kBackwardWindowBytes);
        const size_t got = table.copyBytes({at, upper}, window.data());
        if (got == 0) break;
        scanTerminators(window.data(), got, terminator, at, starts);
        at += got;
    }
    while (starts.size() > 1 && starts.back() >= oldStart) starts.pop_back();
    // The old first line starts a line only after a terminator. A window
    // that began inside a line (a slice opened at a byte offset) has that
    // line's head among the bytes loaded now: the head and the old first
    // line are one line, which starts at the last start found here.
    const bool crossing = oldStart <= table.totalLength && table.byte(oldStart - 1) != terminator;
    std::lock_guard lock(lock_);
    foldLocked();
    const int64_t joined = crossing && storage_->count() >= 1 ? 1 : 0;
    if (!replaceLocked(0, joined, starts, 0)) return 0;
    windowStart_ = to;
    const int64_t added = static_cast<int64_t>(starts.size()) - joined;
    estimatedLineCount_ += added;
    return added;
}

uint64_t InMemoryLineIndex::extendWindowForward(uint64_t to) {
    std::lock_guard lock(lock_);
    const PieceTableSnapshot table = pieceTable_->snapshot();
    const uint64_t target = std::min(table.totalLength, to);
    if (baseBufferLength_ < target) {
        // A terminator just before the old end started a line that the scan
        // left out (it lay at the end of the region); it is inside now.
        const uint64_t oldEnd = baseBufferLength_;
        if (baseBytesScanned_ == oldEnd && oldEnd > windowStart_ &&
            table.byte(oldEnd - 1) == pieceTable_->terminatorByte()) {
            appendLocked(std::vector<uint64_t>{oldEnd});
        }
        baseBufferLength_ = target;
        isComplete_ = baseBytesScanned_ >= target;
    }
    return baseBufferLength_;
}

bool InMemoryLineIndex::adoptStorage(InMemoryLineIndex& other) {
    if (&other == this) return false;
    std::shared_ptr<LineOffsetStorage> storage;
    uint64_t start = 0, scanned = 0, length = 0;
    int64_t estimate = 1;
    {
        std::lock_guard lock(other.lock_);
        if (!other.isComplete_ || !other.pendingDeltas_.empty()) return false;
        storage = other.storage_;
        start = other.windowStart_;
        scanned = other.baseBytesScanned_;
        length = other.baseBufferLength_;
        estimate = other.estimatedLineCount_;
    }
    std::lock_guard lock(lock_);
    if (start != windowStart_ || length != baseBufferLength_ || !pendingDeltas_.empty())
        return false;
    storage_ = std::move(storage);
    baseBytesScanned_ = scanned;
    baseBufferLength_ = length;
    estimatedLineCount_ = estimate;
    isComplete_ = true;
    return true;
}

void InMemoryLineIndex::reserve(int64_t entries) {
    std::lock_guard lock(lock_);
    storage_->reserve(entries);
}

namespace {
int64_t promotedCapacity(int64_t n) {
    return std::max<int64_t>(n * 12 / 10, InMemoryLineIndex::kDiskTierLineThreshold);
}
}  // namespace

std::expected<void, LineIndexPromotionError> InMemoryLineIndex::promoteToDiskBacked() {
    std::lock_guard lock(lock_);
    if (storage_->isDiskBacked()) return {};
    const int64_t n = storage_->count();
    auto url = ScratchDirectory::uniqueURL(ScratchDirectory::kLineIndexSuffix);
    if (!url) return std::unexpected(LineIndexPromotionError{url.error().description()});
    auto disk = DiskBackedLineOffsets::create(*url, promotedCapacity(n));
    if (!disk) return std::unexpected(LineIndexPromotionError{disk.error().description()});
    const auto entries = storage_->offsets(0, n);
    if (!(*disk)->append(entries)) {
        return std::unexpected(
            LineIndexPromotionError{(*disk)->growthFailure().value_or("append failed")});
    }
    storage_ = *disk;
    tierName_ = kTierPromoted;
    return {};
}

std::shared_ptr<LineIndexPromotion> InMemoryLineIndex::beginPromotion(int64_t handOverRemainder) {
    std::lock_guard lock(lock_);
    if (storage_->isDiskBacked()) return nullptr;
    return std::make_shared<LineIndexPromotion>(storage_, storage_->count(),
                                                storage_->rewriteCount(),
                                                std::max<int64_t>(handOverRemainder, 0));
}

std::expected<InMemoryLineIndex::PromotionOutcome, LineIndexPromotionError>
InMemoryLineIndex::finishPromotion(LineIndexPromotion& promotion, int64_t maxRemainder) {
    auto finished = promotion.finishedCopy();
    if (!finished) return std::unexpected(finished.error());
    std::shared_ptr<DiskBackedLineOffsets> target = std::move(finished->target);
    const int64_t copied = finished->copied;
    std::lock_guard lock(lock_);
    if (storage_->isDiskBacked()) return PromotionOutcome::alreadyDiskBacked;
    // The copy holds while the copied entries are untouched: the same
    // storage, nothing rewritten, nothing removed.
    const int64_t n = storage_->count();
    if (!promotion.stillCopies(storage_) || n < copied) return PromotionOutcome::stale;
    if (n - copied > maxRemainder) return PromotionOutcome::behind;
    if (!target->append(storage_->offsets(copied, n))) {
        return std::unexpected(
            LineIndexPromotionError{target->growthFailure().value_or("append failed")});
    }
    storage_ = std::move(target);
    tierName_ = kTierPromoted;
    return PromotionOutcome::promoted;
}

std::expected<LineIndexPromotion::FinishedCopy, LineIndexPromotionError>
LineIndexPromotion::finishedCopy() const {
    std::lock_guard lock(lock_);
    if (error_) return std::unexpected(*error_);
    if (cancelled_.load()) return std::unexpected(LineIndexPromotionError{"cancelled"});
    if (!target_ || copied_ < noted_)
        return std::unexpected(LineIndexPromotionError{"the copy has not finished"});
    return FinishedCopy{target_, copied_};
}

bool LineIndexPromotion::stillCopies(const std::shared_ptr<LineOffsetStorage>& storage) const {
    return storage == source_ && storage->rewriteCount() == sourceRewrites_;
}

void LineIndexPromotion::run() {
    {
        std::lock_guard lock(lock_);
        roundsThisRun_ = 0;
    }
    while (!copyStep(kCopyChunkEntries)) {
    }
}

bool LineIndexPromotion::catchUpLocked() {
    if (roundsThisRun_ >= kMaxCatchUpRoundsPerRun) return false;
    // An edit rewrote entries: the hand-over will find the copy stale, and
    // copying on would be wasted.
    if (source_->rewriteCount() != sourceRewrites_) return false;
    const int64_t now = source_->count();
    if (now - noted_ <= handOverRemainder_) return false;
    noted_ = now;
    ++rounds_;
    ++roundsThisRun_;
    return true;
}

bool LineIndexPromotion::copyStep(int64_t maxEntries) {
    std::lock_guard lock(lock_);
    if (error_) return true;
    if (cancelled_.load()) {
        error_ = LineIndexPromotionError{"cancelled"};
        // The scratch file goes now rather than with the last holder.
        target_.reset();
        return true;
    }
    if (!target_) {
        auto url = ScratchDirectory::uniqueURL(ScratchDirectory::kLineIndexSuffix);
        if (!url) {
            error_ = LineIndexPromotionError{url.error().description()};
            return true;
        }
        auto disk = DiskBackedLineOffsets::create(*url, promotedCapacity(noted_));
        if (!disk) {
            error_ = LineIndexPromotionError{disk.error().description()};
            return true;
        }
        target_ = *disk;
    }
    if (copied_ >= noted_ && !catchUpLocked()) return true;
    const int64_t upper = std::min(noted_, copied_ + std::max<int64_t>(maxEntries, 1));
    if (copied_ < upper) {
        // One chunk under the source's own lock: appends wait at most this long.
        if (!target_->append(source_->offsets(copied_, upper))) {
            error_ = LineIndexPromotionError{target_->growthFailure().value_or("append failed")};
            return true;
        }
        copied_ = upper;
    }
    return copied_ >= noted_ && !catchUpLocked();
}

int64_t LineIndexPromotion::notedCount() const {
    std::lock_guard lock(lock_);
    return noted_;
}

int64_t LineIndexPromotion::copiedCount() const {
    std::lock_guard lock(lock_);
    return copied_;
}

int LineIndexPromotion::catchUpRounds() const {
    std::lock_guard lock(lock_);
    return rounds_;
}

std::optional<std::filesystem::path> LineIndexPromotion::scratchURL() const {
    std::lock_guard lock(lock_);
    if (!target_) return std::nullopt;
    return target_->scratchURL();
}

// --- Accessors ----------------------------------------------------------------

std::string InMemoryLineIndex::tierName() const {
    std::lock_guard lock(lock_);
    return tierName_;
}
bool InMemoryLineIndex::isComplete() const {
    std::lock_guard lock(lock_);
    return isComplete_;
}
std::vector<IndexDelta> InMemoryLineIndex::pendingDeltas() const {
    std::lock_guard lock(lock_);
    return pendingDeltas_.items();
}
int64_t InMemoryLineIndex::pendingDeltaMemoryWeight() const {
    std::lock_guard lock(lock_);
    return pendingDeltaMemoryWeight_;
}
int64_t InMemoryLineIndex::chunksProcessed() const {
    std::lock_guard lock(lock_);
    return chunksProcessed_;
}
double InMemoryLineIndex::buildDurationSeconds() const {
    std::lock_guard lock(lock_);
    return buildDurationSeconds_;
}
int64_t InMemoryLineIndex::estimatedLineCount() const {
    std::lock_guard lock(lock_);
    return estimatedLineCount_;
}
uint64_t InMemoryLineIndex::windowStart() const {
    std::lock_guard lock(lock_);
    return windowStart_;
}
bool InMemoryLineIndex::windowIsBounded() const {
    std::lock_guard lock(lock_);
    return windowIsBounded_;
}

}  // namespace tavrin::storage
