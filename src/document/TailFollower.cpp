#include "document/TailFollower.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/Clock.h"
#include "platform/OwnerToken.h"
#include "platform/SystemError.h"
#include "storage/FileOpen.h"

namespace tavrin::document {

std::string TailFollowerError::description() const {
    if (kind == Kind::openFailed) {
        return "open(" + path +
               ", O_RDONLY) failed for tail follower: " + platform::errorText(errorNumber);
    }
    return "fstat failed during tail follower setup: " + platform::errorText(errorNumber);
}

std::expected<std::shared_ptr<TailFollower>, TailFollowerError> TailFollower::make(
    const std::filesystem::path& url, std::weak_ptr<TailSink> document,
    std::optional<uint64_t> startOffset, double pollInterval) {
    std::shared_ptr<TailFollower> follower(new TailFollower());
    follower->url_ = url;
    follower->document_ = std::move(document);
    follower->pollInterval_ = pollInterval;
    follower->fd_ = storage::openReadOnly(url.string());
    if (follower->fd_ < 0) {
        return std::unexpected(
            TailFollowerError{TailFollowerError::Kind::openFailed, errno, url.string()});
    }
    struct stat st {};
    if (::fstat(follower->fd_, &st) != 0) {
        int error = errno;
        ::close(follower->fd_);
        follower->fd_ = -1;
        follower->descriptorClosed_ = true;
        return std::unexpected(TailFollowerError{TailFollowerError::Kind::statFailed, error, {}});
    }
    auto size = static_cast<uint64_t>(st.st_size);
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
    reportedReadError_ = holdReportAcrossStart_;
    holdReportAcrossStart_ = false;
    isFollowing_ = true;
    auto poll = platform::whileAlive(weak_from_this(), [](TailFollower& follower) {
        if (follower.isFollowing_) follower.tick();
    });
    timer_ = platform::Timer(platform::mainLoop().scheduleRepeating(
        pollInterval_, [poll] { platform::mainLoop().post(poll); }));
}

void TailFollower::pause() {
    timer_.cancel();
    isFollowing_ = false;
    readBuffer_.reset();
    readBufferSize_ = 0;
}

void TailFollower::stop() {
    pause();
    if (!descriptorClosed_ && fd_ >= 0) ::close(fd_);
    descriptorClosed_ = true;
    fd_ = -1;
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
    reportedReadError_ = false;
    holdReportAcrossStart_ = false;
}

TailFollower::PathStatus TailFollower::pathStatus() {
    struct stat st {};
    if (::stat(url_.c_str(), &st) == 0) {
        missingPathPolls_ = 0;
        return static_cast<uint64_t>(st.st_ino) == trackedInode_ ? PathStatus::sameFile
                                                                 : PathStatus::replaced;
    }
    if (errno == ENOENT) {
        ++missingPathPolls_;
        return PathStatus::missing;
    }
    return PathStatus::unknown;
}

void TailFollower::reportReadError(int error, bool holdAcrossStart) {
    lastReadErrno_ = error;
    pause();
    if (!reportedReadError_) {
        reportedReadError_ = true;
        if (holdAcrossStart) holdReportAcrossStart_ = true;
        if (onReadError) onReadError(error);
    }
}

bool TailFollower::conclude(PathStatus status, uint64_t backlog) {
    if (status == PathStatus::replaced) {
        backlogAtRotation_ = backlog;
        lagBytes_ = backlog;
        rotationPending_ = false;
        rotationDrainTicks_ = 0;
        pause();
        if (onRotationDetected) onRotationDetected();
        return true;
    }
    if (status == PathStatus::missing && missingPathPolls_ >= 2) {
        backlogAtDeletion_ = backlog;
        lagBytes_ = backlog;
        rotationPending_ = false;
        rotationDrainTicks_ = 0;
        pause();
        if (onDeleted) onDeleted();
        return true;
    }
    return false;
}

bool TailFollower::shouldReportLag(uint64_t lag, uint64_t previous, uint64_t threshold) {
    uint64_t difference = lag > previous ? lag - previous : previous - lag;
    bool small = difference < kLagReportStep && ((lag == 0) == (previous == 0));
    if (lag > threshold) return !(previous > threshold && small);
    return !small;
}

void TailFollower::reportLag() {
    if (!shouldReportLag(lagBytes_, lastReportedLag_, catchUpLagBytes_)) return;
    lastReportedLag_ = lagBytes_;
    if (onLagChanged) onLagChanged(lagBytes_);
}

void TailFollower::tick() {
    auto document = document_.lock();
    if (!document) {
        pause();
        return;
    }
    struct stat st {};
    if (doFstat(&st) != 0) {
        reportReadError(errno, false);
        return;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    PathStatus status = pathStatus();
    uint64_t backlog = size > lastKnownLength_ ? size - lastKnownLength_ : 0;

    if (status == PathStatus::sameFile) {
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
        bool drain = size > lastKnownLength_ && rotationDrainTicks_ < kRotationDrainTickLimit;
        if (!drain && conclude(status, backlog)) return;
    }

    if (size < lastKnownLength_) {
        pause();
        if (onTruncationDetected) onTruncationDetected();
        return;
    }
    if (size == lastKnownLength_) {
        lagBytes_ = 0;
        reportLag();
        return;
    }
    uint64_t available = size - lastKnownLength_;
    uint64_t request = std::min(readCap_, available);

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
    if (!document->ingestTailBytes(std::span<const uint8_t>(buffer, static_cast<size_t>(got)))) {
        return;
    }

    lastTickSeconds_ = static_cast<double>(platform::uptimeNanoseconds() - started) / 1e9;
    auto read = static_cast<uint64_t>(got);
    lastKnownLength_ += read;
    if (rotationPending_) {
        ++rotationDrainTicks_;
        drainedAfterRename_ += read;
    }
    if (onAppended) onAppended(read);

    if (readCap_ <= available && lastTickSeconds_ < 0.5 * pollInterval_) {
        readCap_ = std::min(2 * readCap_, readCapCeiling_);
    } else if (lastTickSeconds_ > 0.75 * pollInterval_) {
        readCap_ = std::max(readCap_ / 2, readCapFloor_);
    }

    lagBytes_ = size > lastKnownLength_ ? size - lastKnownLength_ : 0;
    reportLag();
    if (rotationPending_ && lagBytes_ == 0) conclude(status, 0);
}

TailFollower::SkipResult TailFollower::skipToLive(uint64_t keepingLastBytes) {
    struct stat st {};
    if (doFstat(&st) != 0) {
        reportReadError(errno, true);
        return {SkipResult::Kind::failed};
    }
    auto size = static_cast<uint64_t>(st.st_size);
    uint64_t k = keepingLastBytes;
    if (size == 0 || size <= k || lastKnownLength_ >= size - k)
        return {SkipResult::Kind::noBacklog};
    uint64_t from = lastKnownLength_;
    lastKnownLengthBeforeSkip_ = lastKnownLength_;
    lastKnownLength_ = size - k;
    lagBytes_ = k;
    return {SkipResult::Kind::skipped, from, size - k};
}

bool TailFollower::undoSkip() {
    if (!lastKnownLengthBeforeSkip_) return false;
    lastKnownLength_ = *lastKnownLengthBeforeSkip_;
    lastKnownLengthBeforeSkip_.reset();
    struct stat st {};
    if (doFstat(&st) == 0) {
        auto size = static_cast<uint64_t>(st.st_size);
        lagBytes_ = size > lastKnownLength_ && size != 0 ? size - lastKnownLength_ : 0;
    }
    return true;
}

}  // namespace tavrin::document
