/*
 * Wraps the POSIX calls that create, write, copy, sync, rename, link and remove files, so that
 * tests can trace the steps and make some of them fail. A primitive takes a copy of the installed
 * hooks, consults it and then makes the real call. A caller gets durability from the order of its
 * calls: writeAll or copyFileRange, then fullSync, then renameFile or linkFile, then syncFolder.
 */
#include "persistence/DurableFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "storage/FileOpen.h"

namespace tavrin::persistence {

namespace {
// Held only while the hooks are copied or replaced, not while one runs, so a hook may itself
// install or clear hooks without deadlock.
std::mutex hooksMutex;
DurableHooks& hooks() {
    static DurableHooks installed;
    return installed;
}
DurableHooks currentHooks() {
    std::lock_guard lock(hooksMutex);
    return hooks();
}
void trace(std::string_view step, const fs::path& path) {
    auto h = currentHooks();
    if (h.trace) h.trace(step, path);
}
}  // namespace

void setDurableHooks(DurableHooks newHooks) {
    std::lock_guard lock(hooksMutex);
    hooks() = std::move(newHooks);
}

void clearDurableHooks() {
    setDurableHooks({});
}

int createTruncatedFile(const std::string& path) {
    trace("create", path);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int fullSync(int fd) {
    auto h = currentHooks();
    if (h.trace) h.trace("sync", {});
    if (h.beforeSync) {
        if (int error = h.beforeSync(fd)) return error;
    }
    // Linux has no separate full-sync request: fsync reaches the device (the
    // file system issues the cache flush), so the full sync and its fallback
    // are the same call.
    if (::fsync(fd) == 0) return 0;
    return errno;
}

// A trace shows "syncFolder" and then "sync", because the flush goes through fullSync; a
// beforeSync hook can therefore fail a folder sync too.
int syncFolder(const fs::path& folder) {
    trace("syncFolder", folder);
    int fd = storage::openPath(folder.string(), O_RDONLY, 0);
    if (fd < 0) return errno;
    const int error = fullSync(fd);
    ::close(fd);
    return error;
}

void removeFileAndSyncParent(const fs::path& file) {
    trace("remove", file);
    ::unlink(file.c_str());
    (void)syncFolder(file.parent_path());
}

int writeAll(int fd, std::span<const uint8_t> bytes) {
    // One copy of the hooks serves the whole loop; hooks replaced meanwhile take effect at the
    // next call.
    auto h = currentHooks();
    size_t written = 0;
    while (written < bytes.size()) {
        if (h.beforeWrite) {
            if (int error = h.beforeWrite(fd, bytes.size() - written)) return error;
        }
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // If 4 of 10 bytes went out, the next round starts at byte 4 with 6 left.
        written += static_cast<size_t>(n);
    }
    if (h.trace && !bytes.empty()) h.trace("write", {});
    return 0;
}

int copyFileRange(int in, uint64_t inOffset, int out, uint64_t length, uint64_t& copied) {
    auto h = currentHooks();
    copied = 0;
    while (copied < length) {
        const uint64_t left = length - copied;
        if (h.beforeCopy) {
            if (int error = h.beforeCopy(in, out, static_cast<size_t>(left))) return error;
        }
        // Passing the source offset explicitly leaves the file position of `in` alone, while `out`
        // advances by itself. With inOffset 100 and 4 of 10 bytes copied, the next call reads 6
        // bytes from 104.
        loff_t from = static_cast<loff_t>(inOffset + copied);
        const ssize_t n = ::copy_file_range(in, &from, out, nullptr, static_cast<size_t>(left), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENODATA;  // the source ended early
        copied += static_cast<uint64_t>(n);
        if (h.trace) h.trace("copy", {});
    }
    return 0;
}

bool isCopyRefusal(int error) {
    switch (error) {
        case ENOSYS:
        case EXDEV:
        case EOPNOTSUPP:
        case EINVAL:
        case EBADF:
        case ETXTBSY:
        case EPERM:
            return true;
        default:
            return false;
    }
}

int renameFile(const fs::path& from, const fs::path& to) {
    auto h = currentHooks();
    if (h.trace) h.trace("rename", to);
    if (h.beforeRename) {
        if (int error = h.beforeRename(from, to)) return error;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

// Unlike renameFile, which replaces an existing `to`, this fails with EEXIST and leaves `from` in
// place.
int linkFile(const fs::path& from, const fs::path& to) {
    auto h = currentHooks();
    if (h.trace) h.trace("link", to);
    if (h.beforeRename) {
        if (int error = h.beforeRename(from, to)) return error;
    }
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

}  // namespace tavrin::persistence
