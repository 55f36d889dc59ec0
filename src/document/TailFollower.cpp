/*
 * Polls an open descriptor for bytes past the followed end and passes them to a sink. tick()
 * compares the descriptor's size with lastKnownLength_ and the path's inode with the tracked one,
 * then reads in place or through startBackgroundRead(), whose blocks come back by
 * finishBackgroundRead() and wait in pending_ for deliverPending(). Both ways end in accept(),
 * which moves the followed end, tunes the read cap and reports lag. Reading goes through the
 * descriptor, so a renamed or deleted file can still be drained before the change is reported.
 * readGeneration_ ties a worker's blocks to the position they were read for.
 */
#include "document/TailFollower.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/Clock.h"
#include "platform/OwnerToken.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "storage/FileOpen.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::document {

namespace {

// Atomic because it is a process-wide switch with no lock. make() copies it into each new
// follower, so changing it leaves existing followers as they are.
std::atomic<bool> readsInBackgroundByDefault{false};

// One thread of its own for every follower's reads: a busy pool (an index
// build, a search) never holds a followed log back. Made once and kept for
// the life of the process.
platform::SerialQueue& tailReadQueue() {
    static auto* queue = new platform::SerialQueue("tavrin.tail-reads");
    return *queue;
}

// Reads count bytes at offset, retrying short reads until the end of the
// file; sets `error` (an errno) on failure. Returns the bytes read.
size_t readFully(const std::function<ssize_t(int, void*, size_t, off_t)>& hook, int fd,
                 uint8_t* into, size_t count, uint64_t offset, int& error) {
    // An interrupted call sets no error and simply runs again. Since the loop also tests error on
    // entry, a second call after a failure reads nothing, which matters when one block is filled
    // in several calls.
    size_t done = 0;
    while (done < count && error == 0) {
        const auto at = static_cast<off_t>(offset + done);
        ssize_t got = hook ? hook(fd, into + done, count - done, at)
                           : ::pread(fd, into + done, count - done, at);
        if (got < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace

void TailFollower::setReadsInBackgroundByDefault(bool on) {
    readsInBackgroundByDefault = on;
}

std::string TailFollowerError::description() const {
    if (kind == Kind::openFailed) {
        return "open(" + platform::displayPath(path) +
               ", O_RDONLY) failed for tail follower: " + platform::errorText(errorNumber);
    }
    return "fstat failed during tail follower setup: " + platform::errorText(errorNumber);
}

std::expected<std::shared_ptr<TailFollower>, TailFollowerError> TailFollower::make(
    const std::filesystem::path& url, std::weak_ptr<TailSink> document,
    std::optional<uint64_t> startOffset, double pollInterval) {
    // The constructor is private, which std::make_shared could not call. Shared ownership is
    // needed because the timer and worker callbacks use weak_from_this().
    std::shared_ptr<TailFollower> follower(new TailFollower());
    follower->url_ = url;
    follower->document_ = std::move(document);
    follower->pollInterval_ = pollInterval;
    follower->readsInBackground_ = readsInBackgroundByDefault;
    follower->readExecutor = [](platform::Task task) { tailReadQueue().async(std::move(task)); };
    follower->fd_ = storage::openReadOnly(url.string());
    if (follower->fd_ < 0) {
        return std::unexpected(
            TailFollowerError{TailFollowerError::Kind::openFailed, errno, url.string()});
    }
    struct stat st {};
    if (::fstat(follower->fd_, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        int error = errno;
        ::close(follower->fd_);
        follower->fd_ = -1;
        follower->descriptorClosed_ = true;
        return std::unexpected(TailFollowerError{TailFollowerError::Kind::statFailed, error, {}});
    }
    auto size = static_cast<uint64_t>(st.st_size);
    // Without a start offset, following begins at the present end. With offset 300 in a file of
    // 1000 bytes the first poll has 700 to read; an offset past the end gives lag 0 here, and the
    // first poll then takes the file for truncated.
    follower->lastKnownLength_ = startOffset.value_or(size);
    follower->lagBytes_ = size > follower->lastKnownLength_ ? size - follower->lastKnownLength_ : 0;
    follower->trackedInode_ = static_cast<uint64_t>(st.st_ino);
    return follower;
}

TailFollower::~TailFollower() {
    timer_.cancel();
    if (!descriptorClosed_ && fd_ >= 0) ::close(fd_);
}

int TailFollower::doFstat(struct stat* st) {
    if (fstatHook) return fstatHook(fd_, st);
    return ::fstat(fd_, st);
}

void TailFollower::startTimer() {
    if (timer_.isActive() || isRetired_) return;
    // A failure already reported by skipToLive() stays marked through one start, so the same
    // trouble is not announced twice. Otherwise a start clears the mark and a new failure is
    // reported again.
    reportedReadError_ = holdReportAcrossStart_;
    holdReportAcrossStart_ = false;
    reportedPathChange_ = false;
    isFollowing_ = true;
    // A poll already posted to the main loop can run after pause(), hence the second look at
    // isFollowing_. The weak reference keeps the timer from holding the follower alive.
    auto poll = platform::whileAlive(weak_from_this(), [](TailFollower& follower) {
        if (follower.isFollowing_) follower.tick();
    });
    timer_ = platform::Timer(platform::mainLoop().scheduleRepeating(
        pollInterval_, [poll] { platform::mainLoop().post(poll); }));
}

// Leaves the descriptor, the followed end and pending_ alone, so startTimer() resumes where this
// left off. Only the read buffer is given back, which may be as large as the read cap.
void TailFollower::pause() {
    timer_.cancel();
    isFollowing_ = false;
    readBuffer_.reset();
    readBufferSize_ = 0;
}

void TailFollower::stop() {
    pause();
    // Blocks a worker still has under way carry the old number and are dropped when they arrive.
    // readInFlight_ is left for the read's last block to clear.
    ++readGeneration_;
    pending_.clear();
    if (!descriptorClosed_ && fd_ >= 0) ::close(fd_);
    descriptorClosed_ = true;
    fd_ = -1;
    // Final: startTimer() refuses a retired follower.
    isRetired_ = true;
    lastKnownLength_ = 0;
    lagBytes_ = 0;
    lastReportedLag_ = 0;
    backlogAtRotation_ = 0;
    backlogAtDeletion_ = 0;
    drainedAfterRename_ = 0;
    rotationDrainTicks_ = 0;
    missingPathPolls_ = 0;
    lastKnownLengthBeforeSkip_.reset();
    lastReadErrno_.reset();
    rotationPending_ = false;
    reportedPathChange_ = false;
    reportedReadError_ = false;
    holdReportAcrossStart_ = false;
}

TailFollower::PathStatus TailFollower::pathStatus() {
    struct stat st {};
    // stat() follows symbolic links, so a link pointed at another file counts as replaced too.
    if (::stat(url_.c_str(), &st) == 0) {
        missingPathPolls_ = 0;
        return static_cast<uint64_t>(st.st_ino) == trackedInode_ ? PathStatus::sameFile
                                                                 : PathStatus::replaced;
    }
    if (errno == ENOENT) {
        ++missingPathPolls_;
        return PathStatus::missing;
    }
    // Other failures, such as a denied directory, prove neither rotation nor deletion, so the poll
    // goes on reading from the open descriptor.
    return PathStatus::unknown;
}

void TailFollower::reportReadError(int error, bool holdAcrossStart) {
    // The errno is recorded and following paused even when the report is suppressed. The mark is
    // set before the observers run, so they see the finished state.
    lastReadErrno_ = error;
    pause();
    if (!reportedReadError_) {
        reportedReadError_ = true;
        if (holdAcrossStart) holdReportAcrossStart_ = true;
        onReadError.notify(error);
    }
}

// Returns true when it has reported the change and paused; the caller must then end its poll. The
// backlog is what remains unread in the old file, 0 when it was drained.
bool TailFollower::conclude(PathStatus status, uint64_t backlog) {
    if (status == PathStatus::replaced) {
        backlogAtRotation_ = backlog;
        lagBytes_ = backlog;
        rotationPending_ = false;
        rotationDrainTicks_ = 0;
        pause();
        reportedPathChange_ = true;
        onRotationDetected.notify();
        return true;
    }
    // One missing poll is not enough: a rotation may rename the old file a moment before it
    // creates the new one. The second in a row, without a successful stat() between, counts as
    // deletion.
    if (status == PathStatus::missing && missingPathPolls_ >= 2) {
        backlogAtDeletion_ = backlog;
        lagBytes_ = backlog;
        rotationPending_ = false;
        rotationDrainTicks_ = 0;
        pause();
        reportedPathChange_ = true;
        onDeleted.notify();
        return true;
    }
    return false;
}

// Changes under kLagReportStep are suppressed unless the lag starts from or reaches zero. Going
// from 0 to 100 bytes is reported, from 100 to 200 is not. Rising over the threshold is reported
// however small the step, while further small moves above it stay quiet.
bool TailFollower::shouldReportLag(uint64_t lag, uint64_t previous, uint64_t threshold) {
    uint64_t difference = lag > previous ? lag - previous : previous - lag;
    bool small = difference < kLagReportStep && ((lag == 0) == (previous == 0));
    if (lag > threshold) return !(previous > threshold && small);
    return !small;
}

void TailFollower::reportLag() {
    if (!shouldReportLag(lagBytes_, lastReportedLag_, catchUpLagBytes_)) return;
    lastReportedLag_ = lagBytes_;
    onLagChanged.notify(lagBytes_);
}

void TailFollower::tick() {
    auto document = document_.lock();
    if (!document) {
        pause();
        return;
    }
    // Blocks read earlier go first; a read on a worker hands its blocks
    // over in later turns.
    if (!pending_.empty()) {
        deliverPending();
        return;
    }
    if (readInFlight_) return;
    struct stat st {};
    if (doFstat(&st) != 0) {
        reportReadError(errno, false);
        return;
    }
    // The size comes from the descriptor and the status from the path, so after a rename they can
    // describe two different files.
    auto size = static_cast<uint64_t>(st.st_size);
    PathStatus status = pathStatus();
    uint64_t backlog = size > lastKnownLength_ ? size - lastKnownLength_ : 0;

    if (status == PathStatus::sameFile) {
        // The path names the tracked file again, for example after it was moved away and back, so
        // the drain is called off.
        if (rotationPending_) {
            rotationPending_ = false;
            rotationDrainTicks_ = 0;
            drainedAfterRename_ = 0;
        }
    } else if (status == PathStatus::replaced || status == PathStatus::missing) {
        if (!rotationPending_) {
            rotationPending_ = true;
            rotationDrainTicks_ = 0;
            drainedAfterRename_ = 0;
        }
        // A writer may keep its old descriptor after the rename and go on appending. Reading
        // therefore continues while bytes remain, but for at most kRotationDrainTickLimit whole
        // reads; after that the change is reported with the rest as backlog.
        bool drain = size > lastKnownLength_ && rotationDrainTicks_ < kRotationDrainTickLimit;
        if (!drain && conclude(status, backlog)) return;
    }

    // The file is now shorter than what was already taken. Following stops here and the followed
    // end stays put; the observers decide what comes next.
    if (size < lastKnownLength_) {
        pause();
        onTruncationDetected.notify();
        return;
    }
    if (size == lastKnownLength_) {
        lagBytes_ = 0;
        reportLag();
        return;
    }
    ReadOutcome outcome;
    outcome.size = size;
    outcome.available = size - lastKnownLength_;
    outcome.status = status;
    outcome.block.fileOffset = lastKnownLength_;
    // Whatever exceeds the cap waits for later polls: with a cap of 32 MiB and 100 MiB available,
    // this one asks for 32.
    uint64_t request = std::min(readCap_, outcome.available);
    if (readsInBackground_ && readExecutor) {
        startBackgroundRead(*document, std::move(outcome), request);
        return;
    }

    // One buffer for every tick while following: a fresh one of up to
    // 128 MiB would be zero-filled and faulted in again each second.
    if (readBufferSize_ < request) {
        readBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(request);
        readBufferSize_ = request;
    }
    uint8_t* buffer = readBuffer_.get();
    uint64_t started = platform::uptimeNanoseconds();
    ssize_t got = preadHook ? preadHook(fd_, buffer, request, static_cast<off_t>(lastKnownLength_))
                            : ::pread(fd_, buffer, request, static_cast<off_t>(lastKnownLength_));
    if (got < 0) {
        reportReadError(errno, false);
        return;
    }
    if (got == 0) return;
    // When the sink declines, the followed end has not moved, so the next poll reads the same
    // bytes again.
    if (!document->ingestTailBytes(std::span<const uint8_t>(buffer, static_cast<size_t>(got)))) {
        return;
    }
    outcome.seconds = static_cast<double>(platform::uptimeNanoseconds() - started) / 1e9;
    accept(static_cast<uint64_t>(got), outcome);
}

void TailFollower::startBackgroundRead(TailSink& sink, ReadOutcome context, uint64_t request) {
    // The read gets a descriptor of its own: stop() may close ours while the
    // worker still reads, and a closed number can name another file at once.
    const int readFd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (readFd < 0) {
        reportReadError(errno, false);
        return;
    }
    readInFlight_ = true;
    auto target = sink.tailStoreTarget();
    // The task holds the follower weakly but the store strongly, so the buffers it writes into
    // outlive a document or follower that goes away during the read.
    auto work = [weak = weak_from_this(), hook = preadHook, generation = readGeneration_,
                 context = std::move(context), target = std::move(target), request,
                 readFd]() mutable {
        const uint64_t started = platform::uptimeNanoseconds();
        uint64_t offset = context.block.fileOffset;
        // The read is cut into blocks of kHandOverBytes: a request of 5 MiB posts 2, 2 and 1 MiB,
        // and the third is marked last.
        const uint64_t end = offset + request;
        int error = 0;
        bool last = false;
        // The line starts the blocks of this read add to the index, past
        // the count it had when the read began.
        const int64_t indexed = target && target->lineStarts ? target->lineStarts->count() : 0;
        int64_t found = 0;
        while (!last) {
            ReadOutcome outcome = context;
            TailBlock& block = outcome.block;
            block.fileOffset = offset;
            const auto wanted = static_cast<size_t>(std::min(end - offset, kHandOverBytes));
            if (target) {
                block.store = target->store;
                // The store may call the filler more than once for a block. Adding block.count to
                // the file offset and to the scan's base keeps the bytes contiguous and the line
                // starts relative to the block's first byte.
                block.stored =
                    target->store->appendFilledBy(wanted, [&](uint8_t* into, size_t count) {
                        const size_t got =
                            readFully(hook, readFd, into, count, offset + block.count, error);
                        storage::scanTerminators(into, got, target->terminator, block.count,
                                                 block.lineStarts);
                        block.count += got;
                        return got;
                    });
                found += static_cast<int64_t>(block.lineStarts.size());
                // Counted from the figure taken before the loop, so blocks the main thread has
                // indexed meanwhile are not added twice. With 1000 starts at first and blocks
                // holding 300 and 200, room is asked for 1300, then 1500.
                if (target->lineStarts) target->lineStarts->prepareToGrow(indexed + found);
            } else {
                block.bytes.resize(wanted);
                block.count = readFully(hook, readFd, block.bytes.data(), wanted, offset, error);
                block.bytes.resize(static_cast<size_t>(block.count));
            }
            offset += block.count;
            // A short block means the end of the file or an error; either ends the read, even if
            // less than the request arrived.
            last = block.count < wanted || offset >= end;
            outcome.lastOfRead = last;
            if (last) {
                ::close(readFd);
                outcome.seconds =
                    static_cast<double>(platform::uptimeNanoseconds() - started) / 1e9;
            }
            platform::mainLoop().post(
                [weak, generation, error, outcome = std::move(outcome)]() mutable {
                    if (auto self = weak.lock())
                        self->finishBackgroundRead(std::move(outcome), error, generation);
                });
        }
    };
    readExecutor(std::move(work));
}

void TailFollower::finishBackgroundRead(ReadOutcome outcome, int error, uint64_t generation) {
    // Must come before the generation check: a dropped read that left this set would make every
    // later tick() return early.
    if (outcome.lastOfRead) readInFlight_ = false;
    // A skip or stop moved the followed end meanwhile: these bytes no longer
    // continue the document.
    if (generation != readGeneration_ || isRetired_) return;
    // An error is reported only when its block is empty. Bytes read before a failure are still
    // delivered, and a later poll that fails at its first byte reports it.
    if (outcome.block.count == 0) {
        if (error != 0) reportReadError(error, false);
        return;
    }
    // Paused meanwhile (the user scrolled up) or declined: the block waits
    // for a later poll instead of being read again.
    pending_.push_back(std::move(outcome));
    scheduleDelivery();
}

void TailFollower::scheduleDelivery() {
    // At most one delivery is queued at a time. While paused none is, and the first tick() after a
    // restart picks up the waiting blocks.
    if (deliveryScheduled_ || pending_.empty() || !isFollowing_) return;
    deliveryScheduled_ = true;
    platform::mainLoop().post(platform::whileAlive(weak_from_this(), [](TailFollower& self) {
        self.deliveryScheduled_ = false;
        self.deliverPending();
    }));
}

void TailFollower::deliverPending() {
    auto document = document_.lock();
    if (!document) {
        pause();
        return;
    }
    // Blocks that no longer continue the document go without a turn.
    while (!pending_.empty() && pending_.front().block.fileOffset != lastKnownLength_)
        pending_.pop_front();
    if (pending_.empty() || !isFollowing_) return;
    ReadOutcome& next = pending_.front();
    // A declined block stays at the front, and no new turn is scheduled; the next poll offers it
    // again.
    if (!deliver(*document, next)) return;
    // Taken out of the queue before accept(), whose observers may call stop() or skipToLive().
    // Those clear pending_ and would leave a reference into it dangling.
    const ReadOutcome taken = std::move(next);
    pending_.pop_front();
    accept(taken.block.count, taken);
    scheduleDelivery();
}

bool TailFollower::deliver(TailSink& sink, ReadOutcome& outcome) {
    const uint64_t started = platform::uptimeNanoseconds();
    if (!sink.ingestTailBlock(outcome.block)) return false;
    outcome.seconds += static_cast<double>(platform::uptimeNanoseconds() - started) / 1e9;
    return true;
}

void TailFollower::accept(uint64_t read, const ReadOutcome& outcome) {
    lastKnownLength_ += read;
    if (rotationPending_) {
        // Counts whole reads, not blocks, so a large read split into many blocks uses up one tick
        // of the drain limit.
        if (outcome.lastOfRead) ++rotationDrainTicks_;
        drainedAfterRename_ += read;
    }
    onAppended.notify(read);

    // The cap follows what one poll's whole read cost.
    if (outcome.lastOfRead) {
        lastTickSeconds_ = outcome.seconds;
        // The cap doubles only if it limited the read and the read took under half the interval;
        // over three quarters halves it. At a 1 s interval, a full 32 MiB read in 0.3 s raises the
        // cap to 64 MiB, one in 0.8 s lowers it to 16 MiB, and one in 0.6 s keeps it.
        if (readCap_ <= outcome.available && lastTickSeconds_ < 0.5 * pollInterval_) {
            readCap_ = std::min(2 * readCap_, readCapCeiling_);
        } else if (lastTickSeconds_ > 0.75 * pollInterval_) {
            readCap_ = std::max(readCap_ / 2, readCapFloor_);
        }
    }

    // Measured against the size seen at the poll; bytes appended since then show up at the next
    // one.
    lagBytes_ = outcome.size > lastKnownLength_ ? outcome.size - lastKnownLength_ : 0;
    reportLag();
    // The old file is drained, so a replaced path is reported at once. A path missing for one poll
    // still waits for the second.
    if (rotationPending_ && lagBytes_ == 0) conclude(outcome.status, 0);
}

TailFollower::SkipResult TailFollower::skipToLive(uint64_t keepingLastBytes) {
    struct stat st {};
    if (doFstat(&st) != 0) {
        reportReadError(errno, true);
        return {SkipResult::Kind::failed};
    }
    auto size = static_cast<uint64_t>(st.st_size);
    uint64_t k = keepingLastBytes;
    // The test size <= k comes before size - k, which would wrap around in unsigned arithmetic.
    if (size == 0 || size <= k || lastKnownLength_ >= size - k)
        return {SkipResult::Kind::noBacklog};
    uint64_t from = lastKnownLength_;
    // Blocks waiting or still being read continue the old position, so they are discarded. With
    // size 1000, 200 bytes to keep and the end at 300, the end moves to 800 and the lag becomes
    // 200.
    ++readGeneration_;
    pending_.clear();
    lastKnownLengthBeforeSkip_ = lastKnownLength_;
    lastKnownLength_ = size - k;
    lagBytes_ = k;
    return {SkipResult::Kind::skipped, from, size - k};
}

// Goes back one skip only: a later skip overwrites the saved position, and using it clears it. The
// next polls then read the skipped bytes from there.
bool TailFollower::undoSkip() {
    if (!lastKnownLengthBeforeSkip_) return false;
    ++readGeneration_;
    pending_.clear();
    lastKnownLength_ = *lastKnownLengthBeforeSkip_;
    lastKnownLengthBeforeSkip_.reset();
    struct stat st {};
    // If the size cannot be read, the position is still restored and the lag keeps its former
    // value until a poll updates it.
    if (doFstat(&st) == 0) {
        auto size = static_cast<uint64_t>(st.st_size);
        lagBytes_ = size > lastKnownLength_ && size != 0 ? size - lastKnownLength_ : 0;
    }
    return true;
}

}  // namespace tavrin::document
