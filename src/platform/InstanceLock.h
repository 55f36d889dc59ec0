#pragma once
// One lock file per running instance in the private runtime folder
// ($XDG_RUNTIME_DIR/Tavrin, else the private temporary folder; see Paths.h),
// held with flock for as long as the object lives, so that an instance can
// tell whether another one runs. The application holds its lock for the
// life of the process.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/SystemError.h"

namespace tavrin::platform {

class InstanceLock {
public:
    // Creates and locks this instance's file. `folder` overrides the location;
    // either way the folder must be private (a link or another user's folder
    // is refused).
    static std::expected<std::unique_ptr<InstanceLock>, SystemError> acquire(
        std::optional<std::filesystem::path> folder = std::nullopt);
    ~InstanceLock();  // unlocks and removes the file
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when another instance holds a lock file in the folder. Lock files
    // left by dead instances are removed on the way.
    bool otherInstanceRunning() const;
    const std::filesystem::path& path() const { return path_; }

    // The folder used when none is given (not created).
    static std::filesystem::path defaultFolder();

private:
    InstanceLock() = default;
    int fd_ = -1;
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// The lock that decides which instance serves the instance socket: a file
// beside the socket that is never removed (a removed lock file would let a
// later process lock a new file while another still holds the old one),
// held with flock by the serving instance for as long as it serves. Its
// holder alone makes the socket, may replace one an ended instance left
// (holding the lock proves nobody else serves it) and removes its own at
// the end; a launch that finds it held waits for its holder to answer.
class ServerLock {
public:
    // The lock, or null when another process holds it. The folder must
    // exist (a private folder); a link or a file that is not a regular
    // file of this user's is refused.
    static std::expected<std::unique_ptr<ServerLock>, SystemError> tryAcquire(
        const std::filesystem::path& file);
    ~ServerLock();  // unlocks; the file stays
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    ServerLock() = default;
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace tavrin::platform
