/*
 * Uses flock in two ways: InstanceLock holds a uniquely named file that other instances can probe,
 * while ServerLock makes processes compete for one fixed file. The lock belongs to the open
 * descriptor, so it ends when the last copy is closed, which the death of a process also brings
 * about. otherInstanceRunning probes by trying to take each lock: a refusal means a live holder,
 * and success marks a leftover to delete.
 */
#include "platform/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"

namespace tavrin::platform {

namespace {
// acquire builds names from this pair and otherInstanceRunning filters by it, so instances
// recognise each other only while both agree.
constexpr const char* kLockPrefix = "instance-";
constexpr const char* kLockSuffix = ".lock";
}  // namespace

std::filesystem::path InstanceLock::defaultFolder() {
    return runtimeDirectoryPath();
}

std::expected<std::unique_ptr<InstanceLock>, SystemError> InstanceLock::acquire(
    std::optional<std::filesystem::path> folder) {
    std::unique_ptr<InstanceLock> lock(new InstanceLock());
    // The folder is private (see Paths.h): a lock file another user could
    // reach, or one written through a planted link, tells nothing.
    if (folder) {
        if (auto made = createPrivateFolder(*folder); !made) return std::unexpected(made.error());
        lock->folder_ = *folder;
    } else {
        auto made = runtimeDirectory();
        if (!made) return std::unexpected(made.error());
        lock->folder_ = *made;
    }
    auto created = createExclusiveFile(lock->folder_,
                                       std::string(kLockPrefix) + uuidString() + kLockSuffix, 0600);
    if (!created) return std::unexpected(created.error());
    lock->fd_ = created->fd;
    lock->path_ = created->path;
    if (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
        auto error = SystemError::fromErrno("flock(" + displayPath(lock->path_) + ") failed");
        ::close(lock->fd_);
        ::unlink(lock->path_.c_str());
        // Keeps the destructor, which runs on this return, from unlinking and closing a second
        // time.
        lock->fd_ = -1;
        return std::unexpected(error);
    }
    return lock;
}

InstanceLock::~InstanceLock() {
    // The name is removed while the lock is still held, so a folder scan does not find it with its
    // lock already free.
    if (fd_ >= 0) {
        ::unlink(path_.c_str());
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

bool InstanceLock::otherInstanceRunning() const {
    std::error_code ec;
    bool other = false;
    // A folder that cannot be opened gives an empty iteration, and the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(kLockPrefix) || !name.ends_with(kLockSuffix)) continue;
        // A second open of our own file would be refused the lock just like a stranger's, and this
        // instance would count itself.
        if (entry.path() == path_) continue;
        // O_NONBLOCK: a named pipe of that name must not hang the launch;
        // only a regular file of this user is a lock.
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Only a held lock counts, not other flock failures. The scan goes on after a hit so
            // that remaining leftovers are still removed.
            if (errno == EWOULDBLOCK) other = true;
        } else {
            // Nobody holds it: left behind by an instance that died.
            ::unlink(entry.path().c_str());
            ::flock(fd, LOCK_UN);
        }
        ::close(fd);
    }
    return other;
}

std::expected<std::unique_ptr<ServerLock>, SystemError> ServerLock::tryAcquire(
    const std::filesystem::path& file) {
    // Without O_EXCL, an existing file is opened rather than refused, so all contenders lock the
    // same inode.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(SystemError::fromErrno("open(" + displayPath(file) + ") failed"));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(
            SystemError{EPERM, displayPath(file) + " is not a lock file of this user"});
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        // This is a success holding a null pointer: callers must test the pointer as well as the
        // expected.
        if (error == EWOULDBLOCK) return std::unique_ptr<ServerLock>();
        return std::unexpected(SystemError{error, "flock(" + displayPath(file) + ") failed"});
    }
    std::unique_ptr<ServerLock> lock(new ServerLock());
    lock->fd_ = fd;
    lock->path_ = file;
    return lock;
}

ServerLock::~ServerLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor unlocks
}

}  // namespace tavrin::platform
