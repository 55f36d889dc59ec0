#pragma once
// Follows a growing file like a terminal tail: on every poll it reads the
// bytes appended since the last one (at most an adaptive cap) and hands them
// to its sink; it notices truncation, rotation (the path now names another
// file) and deletion, reports how far behind it is, and can jump to the live
// end. Its decisions run on the main thread; in an application the reads
// themselves (and storing and scanning the bytes read) run on a worker, and
// only the hand-over of each block to the document waits for the main loop.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "platform/Queues.h"
#include "storage/AppendBuffer.h"
#include "storage/ByteRange.h"
#include "storage/LineOffsetStorage.h"

namespace tavrin::document {

// Where a read on a worker may put the followed bytes itself: the document's
// append buffer, with the terminator byte its lines end with.
struct TailStoreTarget {
    std::shared_ptr<storage::AppendBuffer> store;
    uint8_t terminator = '\n';
    // The storage of the document's line starts, when it may gain room on
    // the worker (LineOffsetStorage::prepareToGrow) for the lines read, so
    // that taking a block on the main thread writes into memory it has.
    std::shared_ptr<storage::LineOffsetStorage> lineStarts;
};

// Bytes read from the followed file on a worker, ready to hand over.
struct TailBlock {
    uint64_t fileOffset = 0;  // where the read started
    uint64_t count = 0;       // bytes read
    // With a store target: the bytes sit in `store` at `stored`, and
    // `lineStarts` holds the offset after each terminator, relative to the
    // block's first byte.
    std::shared_ptr<storage::AppendBuffer> store;
    storage::ByteRange stored;
    std::vector<uint64_t> lineStarts;
    // Without one: the bytes themselves.
    std::vector<uint8_t> bytes;
};

// What receives the followed bytes (the document).
class TailSink {
public:
    virtual ~TailSink() = default;
    // True when the bytes were taken; false declines them for now (for
    // example while a save runs) and the same bytes come again next time.
    virtual bool ingestTailBytes(std::span<const uint8_t> bytes) = 0;
    // Where a background read may store the bytes; nothing when the sink
    // must see the bytes first (they come back in the block).
    virtual std::optional<TailStoreTarget> tailStoreTarget() { return std::nullopt; }
    // Takes a block read on a worker, like ingestTailBytes (false declines
    // it for now; the follower offers the same block again later).
    virtual bool ingestTailBlock(const TailBlock& block) {
        if (block.store) {
            std::vector<uint8_t> bytes(block.stored.count());
            bytes.resize(block.store->copyBytes(block.stored, bytes.data()));
            return ingestTailBytes(bytes);
        }
        return ingestTailBytes(block.bytes);
    }
};

struct TailFollowerError {
    enum class Kind { openFailed, statFailed };
    Kind kind;
    int errorNumber = 0;
    std::string path;  // openFailed only
    std::string description() const;
};

class TailFollower : public std::enable_shared_from_this<TailFollower> {
public:
    static constexpr uint64_t kInitialReadCap = 33'554'432;    // 32 MiB
    static constexpr uint64_t kReadCapFloor = 4'194'304;       // 4 MiB
    static constexpr uint64_t kReadCapCeiling = 134'217'728;   // 128 MiB
    static constexpr uint64_t kCatchUpLagBytes = 536'870'912;  // 512 MiB
    static constexpr uint64_t kLagReportStep = 1'048'576;      // 1 MiB
    static constexpr int64_t kRotationDrainTickLimit = 4;

    static std::expected<std::shared_ptr<TailFollower>, TailFollowerError> make(
        const std::filesystem::path& url, std::weak_ptr<TailSink> document,
        std::optional<uint64_t> startOffset, double pollInterval);
    ~TailFollower();
    TailFollower(const TailFollower&) = delete;
    TailFollower& operator=(const TailFollower&) = delete;

    // Whether followers made from now on read on a worker (an application
    // turns this on; tests drive reads inside the tick unless they ask).
    static void setReadsInBackgroundByDefault(bool on);
    void setReadsInBackground(bool on) { readsInBackground_ = on; }
    bool readsInBackground() const { return readsInBackground_; }
    // Runs the background reads; by default a serial queue of the process.
    // Tests put the task aside to run it when they choose.
    std::function<void(platform::Task)> readExecutor;
    bool isReadInFlight() const { return readInFlight_; }
    bool hasPendingBlock() const { return !pending_.empty(); }
    // A background read hands its bytes over in blocks of at most this
    // size, each in its own main-loop turn, so taking a large read never
    // holds a frame back for long: taking a block costs main-thread time
    // in proportion to its size (its line starts are indexed and copied),
    // and at 100 MB/s a few 2 MiB blocks fit between two frames where one
    // 8 MiB block would not.
    static constexpr uint64_t kHandOverBytes = 2'097'152;  // 2 MiB

    void startTimer();
    void pause();
    void stop();

    struct SkipResult {
        enum class Kind { skipped, noBacklog, failed };
        Kind kind;
        uint64_t from = 0;  // skipped: the old position
        uint64_t to = 0;    // skipped: the new position
    };
    SkipResult skipToLive(uint64_t keepingLastBytes);
    bool undoSkip();

    // The lag-report rule: whether lag `lag` is reported after `previous`.
    static bool shouldReportLag(uint64_t lag, uint64_t previous, uint64_t threshold);

    // One poll; the timer runs it. Public so tests can drive it directly.
    void tick();

    // Hooks, called on the main thread from inside a tick.
    platform::ObserverList<TailFollower, uint64_t> onAppended;
    platform::ObserverList<TailFollower> onRotationDetected;
    platform::ObserverList<TailFollower> onTruncationDetected;
    platform::ObserverList<TailFollower> onDeleted;
    platform::ObserverList<TailFollower, int> onReadError;
    platform::ObserverList<TailFollower, uint64_t> onLagChanged;

    const std::filesystem::path& url() const { return url_; }
    double pollInterval() const { return pollInterval_; }
    uint64_t lastKnownLength() const { return lastKnownLength_; }
    uint64_t trackedInode() const { return trackedInode_; }
    bool isFollowing() const { return isFollowing_; }
    bool isRetired() const { return isRetired_; }
    bool hasTimer() const { return timer_.isActive(); }
    int64_t missingPathPolls() const { return missingPathPolls_; }
    uint64_t lagBytes() const { return lagBytes_; }
    uint64_t readCap() const { return readCap_; }
    uint64_t lastReportedLag() const { return lastReportedLag_; }
    double lastTickSeconds() const { return lastTickSeconds_; }
    std::optional<int> lastReadErrno() const { return lastReadErrno_; }
    uint64_t backlogAtRotation() const { return backlogAtRotation_; }
    uint64_t backlogAtDeletion() const { return backlogAtDeletion_; }
    uint64_t drainedAfterRename() const { return drainedAfterRename_; }
    bool rotationPending() const { return rotationPending_; }
    // The follower itself reported that the path now names another file or
    // none (rotation or deletion) and paused for it; the file watcher's news
    // of the same change is then already answered. Cleared when following
    // starts again.
    bool reportedPathChange() const { return reportedPathChange_; }
    int64_t rotationDrainTicks() const { return rotationDrainTicks_; }
    int fd() const { return fd_; }

    // Replaces the descriptor calls for tests that inject read failures:
    // return a negative value with errno set to fail.
    std::function<int(int fd, struct stat*)> fstatHook;
    std::function<ssize_t(int fd, void*, size_t, off_t)> preadHook;

private:
    TailFollower() = default;
    enum class PathStatus { sameFile, replaced, missing, unknown };
    PathStatus pathStatus();
    bool conclude(PathStatus status, uint64_t backlog);
    void reportLag();
    void reportReadError(int error, bool holdAcrossStart);
    int doFstat(struct stat* st);
    // What a read found, with the poll's view of the file it was made for.
    struct ReadOutcome {
        TailBlock block;
        uint64_t size = 0;       // the file's size at the poll
        uint64_t available = 0;  // bytes past the followed end at the poll
        PathStatus status = PathStatus::sameFile;
        double seconds = 0;      // time spent reading and storing
        bool lastOfRead = true;  // the last block of one poll's read
    };
    void startBackgroundRead(TailSink& sink, ReadOutcome context, uint64_t request);
    void finishBackgroundRead(ReadOutcome outcome, int error, uint64_t generation);
    // Hands a block to the sink; false when declined (kept for the next poll).
    bool deliver(TailSink& sink, ReadOutcome& outcome);
    // Hands over the first block read and not yet taken when the sink
    // takes it and following goes on; the next one waits for a later turn
    // of the main loop (a worker that got ahead posts several blocks into
    // one turn, and taking them all there would hold a frame back).
    void deliverPending();
    void scheduleDelivery();
    // Moves the followed end past bytes the sink took and reports.
    void accept(uint64_t read, const ReadOutcome& outcome);

    std::filesystem::path url_;
    double pollInterval_ = 1.0;
    std::weak_ptr<TailSink> document_;
    int fd_ = -1;
    bool descriptorClosed_ = false;
    platform::Timer timer_;
    uint64_t lastKnownLength_ = 0;
    uint64_t trackedInode_ = 0;
    bool isFollowing_ = false;
    bool isRetired_ = false;
    int64_t missingPathPolls_ = 0;
    uint64_t lagBytes_ = 0;
    uint64_t readCap_ = kInitialReadCap;
    uint64_t readCapFloor_ = kReadCapFloor;
    uint64_t readCapCeiling_ = kReadCapCeiling;
    uint64_t catchUpLagBytes_ = kCatchUpLagBytes;
    uint64_t lastReportedLag_ = 0;
    double lastTickSeconds_ = 0;
    std::optional<int> lastReadErrno_;
    bool reportedReadError_ = false;
    bool holdReportAcrossStart_ = false;
    uint64_t backlogAtRotation_ = 0;
    uint64_t backlogAtDeletion_ = 0;
    uint64_t drainedAfterRename_ = 0;
    bool rotationPending_ = false;
    bool reportedPathChange_ = false;
    int64_t rotationDrainTicks_ = 0;
    std::optional<uint64_t> lastKnownLengthBeforeSkip_;
    bool readsInBackground_ = false;
    bool readInFlight_ = false;
    // Changes whenever the followed end moves other than by a read (a skip,
    // its undo, stop): a background read begun before then is dropped.
    uint64_t readGeneration_ = 0;
    std::deque<ReadOutcome> pending_;
    bool deliveryScheduled_ = false;
    std::unique_ptr<uint8_t[]> readBuffer_;
    size_t readBufferSize_ = 0;
};

}  // namespace tavrin::document
