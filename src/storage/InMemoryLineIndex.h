#pragma once
// Where every line of a document starts. The index scans the document for
// line terminators in steps, the first on the caller's thread and the rest in
// the background, publishing a snapshot after each step. Edits are spliced
// into the stored starts or recorded as pending deltas that readers apply on
// the fly until they are folded in. The starts live in memory (tier 1) or in
// a mapped scratch file (tier 2).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/DiskBackedLineOffsets.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineOffsetStorage.h"
#include "storage/PieceTable.h"

namespace tavrin::storage {

struct PreparedLineShifts;

// The tier a new index starts in.
struct LineIndexTier {
    enum class Kind { inMemory, diskBacked };
    Kind kind = Kind::inMemory;
    std::filesystem::path scratchURL;  // diskBacked only
    int64_t initialCapacity = 0;       // diskBacked only
};

// Why a promotion to tier 2 failed.
struct LineIndexPromotionError {
    std::string message;
    std::string description() const { return message; }
};

// A promotion to tier 2 whose bulk copy runs off the main thread. The index
// notes how many entries it holds (beginPromotion); run() creates the scratch
// file and copies those entries into it a chunk at a time, each chunk under
// the in-memory storage's own lock, so that appends go on meanwhile. A
// followed log keeps appending while the copy runs, so when the noted entries
// are copied and more than `handOverRemainder` entries were appended since,
// the copy notes the new count and goes on (a catch-up round); the index's
// finishPromotion() then adds only the few entries appended since the last
// round and swaps the storage in, unless an edit rewrote copied entries in
// the meantime.
class LineIndexPromotion {
public:
    // A copy of the `noted` entries of `source`, whose rewrite count is
    // `rewrites` now (InMemoryLineIndex::beginPromotion makes it).
    LineIndexPromotion(std::shared_ptr<LineOffsetStorage> source, int64_t noted, uint64_t rewrites,
                       int64_t handOverRemainder)
        : source_(std::move(source)),
          sourceRewrites_(rewrites),
          handOverRemainder_(handOverRemainder),
          noted_(noted) {}

    // Worker thread: the whole copy with its catch-up rounds (stops early
    // once cancelled or once an edit rewrote entries of the source).
    void run();
    // Copies at most `maxEntries` more noted entries (creating the scratch
    // file first); once the noted entries are copied, runs the catch-up
    // check. Returns true when the copy is done (nothing more worth copying
    // before the hand-over), failed or was cancelled. Lets a caller
    // interleave appends with the copy.
    bool copyStep(int64_t maxEntries);
    // Any thread: the copy stops at its next chunk and finishing fails.
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    // The entries the copy means to copy (raised by each catch-up round).
    int64_t notedCount() const;
    int64_t copiedCount() const;
    // Catch-up rounds run so far.
    int catchUpRounds() const;
    int64_t handOverRemainder() const { return handOverRemainder_; }
    // The scratch file, once created.
    std::optional<std::filesystem::path> scratchURL() const;

    // The copy the hand-over takes (any thread): the scratch storage and how
    // many entries it holds, once every noted entry is copied; else why not.
    struct FinishedCopy {
        std::shared_ptr<DiskBackedLineOffsets> target;
        int64_t copied = 0;
    };
    std::expected<FinishedCopy, LineIndexPromotionError> finishedCopy() const;
    // The copy is of `storage` as it was when the copy began (no entry of
    // it rewritten since), so the entries it copied still stand.
    bool stillCopies(const std::shared_ptr<LineOffsetStorage>& storage) const;

    // Entries copied per chunk (2 MiB): the source's lock, which the main
    // thread's appends and reads wait for, is held for one chunk.
    static constexpr int64_t kCopyChunkEntries = 1 << 18;
    // A copy goes on while more entries than this were appended since its
    // noted count: the hand-over on the main thread copies at most about
    // this many (512 KiB), plus what arrives until it runs.
    static constexpr int64_t kHandOverRemainder = 1 << 16;
    // Rounds of one run(): a source growing faster than the copy goes
    // cannot keep it from ending.
    static constexpr int kMaxCatchUpRoundsPerRun = 16;

private:
    // All noted entries are copied: notes the source's count for another
    // round when enough was appended. Returns whether a round begins.
    bool catchUpLocked();

    const std::shared_ptr<LineOffsetStorage> source_;
    const uint64_t sourceRewrites_;
    const int64_t handOverRemainder_;
    mutable std::mutex lock_;  // the fields below: run() and the finishing thread
    int64_t noted_;
    std::shared_ptr<DiskBackedLineOffsets> target_;
    int64_t copied_ = 0;
    int rounds_ = 0;
    int roundsThisRun_ = 0;
    std::optional<LineIndexPromotionError> error_;
    std::atomic<bool> cancelled_{false};
};

class InMemoryLineIndex : public std::enable_shared_from_this<InMemoryLineIndex> {
public:
    using Progress = std::function<void(const LineIndexSnapshot&)>;

    // Chooses the tier from the table's length, creates the index and seeds
    // its first line start. Slice mode passes the slice and wholeDocument
    // false; otherwise windowEnd is ignored.
    static std::shared_ptr<InMemoryLineIndex> make(std::shared_ptr<PieceTable> pieceTable,
                                                   uint64_t windowStart = 0, uint64_t windowEnd = 0,
                                                   bool wholeDocument = true);
    // The same over a storage the caller made (emptied, then seeded) and
    // named; lets tests and callers choose the tier themselves.
    static std::shared_ptr<InMemoryLineIndex> makeWithStorage(
        std::shared_ptr<PieceTable> pieceTable, std::shared_ptr<LineOffsetStorage> storage,
        std::string tierName, uint64_t windowStart = 0, uint64_t windowEnd = 0,
        bool wholeDocument = true);
    ~InMemoryLineIndex();

    LineIndexSnapshot snapshot() const;

    // Runs the first step on this thread and the rest in the background;
    // `progress` gets a snapshot on the main thread after every step. Every
    // build ends in a published outcome: complete, or stopped with the
    // reason in the snapshot's buildFailure when the bytes could no longer
    // be read. When the final snapshot arrives, no background step holds
    // the index or its storage any more.
    // With `startRest`, the background part is handed to it instead of
    // being started at once: it starts when the caller runs what it was
    // given (at most once; nothing happens if the index has gone or built
    // again since). A window uses this to keep the scan, which takes every
    // processor, off its first frame.
    using StartRest = std::function<void(std::function<void()>)>;
    void startBuild(Progress progress, const StartRest& startRest = {});
    // Called on the main thread (after the build's own progress) whenever a
    // build stops with a failure; the owner turns it into its handling of a
    // file that changed on disk.
    void setBuildStoppedHandler(Progress handler);
    // Cancels any running scan, empties the storage and builds again.
    void restart(Progress progress);
    // Stops a running build after its current step (the index keeps what it
    // found); a later startBuild or restart scans again.
    void cancelBuild();
    // Adds a pending delta (the index must be complete). A shift next to a
    // pending shift on the same base line is added to it.
    void record(IndexDelta delta);
    // record() of each delta in turn, the locks taken once for them all.
    void recordAll(std::vector<IndexDelta> deltas);
    // Splices a delta into the storage at once; no delta may be pending.
    // A start the edit leaves at the end of the region (text that now ends
    // with a line break) is no line and is not kept. `lineCountChange`,
    // when given, receives the change of the line count (left as it is when
    // the storage failed and the index builds again): at the end of the
    // text it differs from the delta's count of line breaks.
    LineIndexSnapshot applyDirect(const IndexDelta& delta, int64_t* lineCountChange = nullptr);
    // The same for an edit whose new line starts were scanned relative to
    // its start (a large insert prepared off the main thread): they go into
    // the storage in one pass, without a list of absolute starts first. The
    // delta's own inserted starts are not read.
    LineIndexSnapshot applyDirect(const IndexDelta& delta, std::span<const uint64_t> relativeStarts,
                                  int64_t* lineCountChange = nullptr);
    void foldPendingDeltas();
    // Moves base line starts by running sums at once, as folding deltas of
    // pure shifts would: pairs (first line, delta) ascending, `total` their
    // sum. Pending deltas are folded first. Returns the snapshot after.
    // With `prepared` or `preparedInMemory` (the same shifts worked out
    // ahead on this index's disk-backed or in-memory storage) its entries
    // are swapped in instead, unless an edit came in since.
    LineIndexSnapshot applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts,
                                  int64_t total, PreparedLineShifts* prepared = nullptr,
                                  InMemoryLineOffsets::PreparedShifts* preparedInMemory = nullptr);
    uint64_t baseOffset(uint64_t documentOffset) const;
    // baseOffset() of each offset under one lock; ascending offsets walk the
    // pending deltas once in all.
    std::vector<uint64_t> baseOffsets(std::span<const uint64_t> documentOffsets) const;
    // Slice mode: index the lines from an earlier start; returns how many
    // lines came in ahead of the old first one (one per terminator in the
    // bytes loaded: when the window began inside a line, that line's head
    // loaded now and the old first line are one line).
    int64_t extendWindowBackward(uint64_t to);
    // Slice mode: move the region's end later; returns the new end.
    uint64_t extendWindowForward(uint64_t to);
    // Takes over another index's finished storage when both cover the same
    // region; returns whether it did.
    bool adoptStorage(InMemoryLineIndex& other);
    // Moves a tier-1 index into a scratch file; nothing for tier 2.
    std::expected<void, LineIndexPromotionError> promoteToDiskBacked();
    // Notes the entries held now for a promotion copied off this thread;
    // absent when the index is disk-backed already.
    std::shared_ptr<LineIndexPromotion> beginPromotion(
        int64_t handOverRemainder = LineIndexPromotion::kHandOverRemainder);
    enum class PromotionOutcome {
        promoted,
        alreadyDiskBacked,
        // Entries below the noted count were rewritten (or the storage was
        // replaced) during the copy: nothing changed; begin again.
        stale,
        // More than the allowed remainder was appended since the copy's last
        // round: nothing changed; run the copy again (it goes on from where
        // it stopped).
        behind,
    };
    // Completes a promotion whose copy ran: appends the entries added since
    // its last round (when they are at most `maxRemainder`) and swaps the
    // storage in. The old storage goes with its last snapshot (a large
    // array is freed in the background).
    std::expected<PromotionOutcome, LineIndexPromotionError> finishPromotion(
        LineIndexPromotion& promotion, int64_t maxRemainder = INT64_MAX);
    // Makes room for `entries` line starts up front, so that appends up to
    // that count never move the ones stored (address space until used).
    void reserve(int64_t entries);

    std::string tierName() const;
    bool isComplete() const;
    std::vector<IndexDelta> pendingDeltas() const;
    int64_t pendingDeltaMemoryWeight() const;
    int64_t chunksProcessed() const;
    double buildDurationSeconds() const;
    int64_t estimatedLineCount() const;
    uint64_t windowStart() const;
    bool windowIsBounded() const;
    const std::shared_ptr<PieceTable>& pieceTable() const { return pieceTable_; }
    const std::shared_ptr<LineIndexEpochBox>& epochBox() const { return epochBox_; }

    // The tier a document of `totalLength` bytes starts in (tier 2 from an
    // estimated kDiskTierLineThreshold lines). Asks for a scratch name.
    // A scratch file starts small: the first step of the build measures the
    // line density and sizes it (see kPreallocationHeadroom).
    static LineIndexTier chooseTier(uint64_t totalLength);

    static constexpr uint64_t kBytesPerLineEstimate = 80;
    static constexpr int64_t kDiskTierLineThreshold = 20'000'000;
    // Entries a new scratch file has room for before the first step.
    static constexpr int64_t kDiskTierInitialCapacity = 20'000;
    // A disk-backed storage is grown to the estimated line count times this
    // whenever the estimate (from the line density found so far) passes its
    // capacity: room for the whole document in one preallocation, without
    // sizing it for a guessed density.
    static constexpr double kPreallocationHeadroom = 1.2;
    static constexpr size_t kFirstStepLines = 10'000;
    static constexpr uint64_t kFirstStepBytes = 8 * 1024 * 1024;
    static constexpr size_t kStepLines = 100'000;
    // Steps with at least this many starts write them to a scratch file
    // before taking the lock (shorter ones fill the last chunk in place).
    static constexpr size_t kPreparedAppendStarts = 8 * 1024;
    static constexpr uint64_t kStepBytes = 32 * 1024 * 1024;
    static constexpr uint64_t kChunkBytes = 1024 * 1024;
    // Reads of the step on the caller's thread (cancellation is checked
    // every kCancelCheckChunks of these).
    static constexpr uint64_t kSerialChunkBytes = 128 * 1024;
    // Chunks a background build scans ahead of its steps, per processor.
    static constexpr size_t kScanAheadChunksPerThread = 4;
    static constexpr uint64_t kBackwardWindowBytes = 256 * 1024;
    static constexpr int kCancelCheckChunks = 16;
    static constexpr int64_t kDeltaBaseWeight = 80;
    static constexpr int64_t kDeltaStartWeight = 8;

    static constexpr const char* kTierInMemory = "1 (in-memory)";
    static constexpr const char* kTierDiskBacked = "2 (mmap'd)";
    static constexpr const char* kTierPromoted = "2 (mmap'd, promoted live)";
    static std::string fallbackTierName(const std::string& reason) {
        return "1 (in-memory; tier-2 fallback: " + reason + ")";
    }

private:
    // Tests give an index the starts of a text too long to scan (a storage
    // of billions of synthetic entries) and mark it built.
    friend struct InMemoryLineIndexTesting;
    struct Build;
    struct ScanBatch;

    InMemoryLineIndex(std::shared_ptr<PieceTable> pieceTable,
                      std::shared_ptr<LineOffsetStorage> storage, std::string tierName);
    LineIndexSnapshot snapshotLocked() const;
    // One step: at most `maxStarts` new starts and `maxBytes` bytes. Returns
    // the snapshot taken after it and whether the step's epoch still holds.
    std::pair<LineIndexSnapshot, bool> runStep(Build& build, size_t maxStarts, uint64_t maxBytes,
                                               bool parallel);
    // The background steps of a build; holds the index only during a step.
    static void continueBuild(const std::weak_ptr<InMemoryLineIndex>& weak,
                              const std::shared_ptr<Build>& build);
    // One read of the step on the caller's thread, into the build's cache.
    ScanBatch scanBatch(Build& build, const PieceTableSnapshot& table, uint64_t from, uint64_t stop,
                        uint8_t terminator, size_t limit);
    void resetLocked(uint64_t windowStart, uint64_t end, bool complete);
    // The storage refused to grow: move to memory, keeping the entries when
    // they survived. Returns true when the caller should redo its change on
    // the new storage; false when the index was reset and rebuilds.
    bool fallBackToMemoryLocked();
    void scheduleRebuild();
    // `prepared`, when given, holds the starts written ahead to the storage.
    bool appendLocked(const std::vector<uint64_t>& starts, PreparedLineAppend* prepared = nullptr);
    // Grows a disk-backed storage ahead of the estimate; false when that
    // lost the stored starts (the index then moved to memory and rebuilds).
    bool reserveForEstimateLocked();
    // Why the bytes from `at` on could not be read.
    std::string unreadableReason(uint64_t at) const;
    bool replaceLocked(int64_t lo, int64_t hi, std::span<const uint64_t> entries, int64_t shift,
                       uint64_t entryBase = 0);
    // applyDirect with the new starts given as `starts` plus `startsBase`.
    LineIndexSnapshot splice(const IndexDelta& delta, std::span<const uint64_t> starts,
                             uint64_t startsBase, int64_t* lineCountChange);
    void foldLocked();
    // Removes stored starts at or past the region's end: a text that ends
    // with a line break has no empty line after it (the first start stays,
    // the one line of an empty region). Returns how many went.
    int64_t dropStartsAtEndLocked();
    // Adds a shift to the pending shift recorded just before it on the same
    // line, when that changes no answer; false when it must be recorded.
    // `stored` reads the storage (its lock held by the caller).
    bool mergeShiftLocked(const IndexDelta& delta, const LineOffsetStorage::Reader& stored);

    const std::shared_ptr<PieceTable> pieceTable_;
    const std::shared_ptr<LineIndexEpochBox> epochBox_ = std::make_shared<LineIndexEpochBox>();

    mutable std::mutex lock_;
    std::mutex stepMutex_;  // one scan step at a time
    std::shared_ptr<LineOffsetStorage> storage_;
    std::string tierName_;
    uint64_t windowStart_ = 0;
    bool windowIsBounded_ = false;
    uint64_t baseBytesScanned_ = 0;
    uint64_t baseBufferLength_ = 0;
    bool isComplete_ = false;
    int64_t estimatedLineCount_ = 1;
    // Sealed (its sums made) when a snapshot shares it.
    mutable IndexDeltaList pendingDeltas_;
    // Pending deltas that change the line count or insert starts.
    int64_t pendingLineChanges_ = 0;
    int64_t pendingDeltaMemoryWeight_ = 0;
    bool cancelled_ = false;
    int64_t chunksProcessed_ = 0;
    double buildDurationSeconds_ = 0;
    std::optional<std::string> buildFailure_;
    Progress lastProgress_;
    Progress stoppedHandler_;
};

// For tests: when set, a new index chooses its tier by the byte count this
// returns for the bytes its window covers, so that a small window over a
// short fixture can take the disk tier (return the count unchanged to keep
// the real choice). The in-memory reservation still follows the real count.
using LineIndexTierBytesHook = std::function<uint64_t(uint64_t coveredBytes)>;
void setLineIndexTierBytesHook(LineIndexTierBytesHook hook);

}  // namespace tavrin::storage
