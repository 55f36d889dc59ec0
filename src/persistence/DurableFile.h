#pragma once
// Durable file primitives: private creation, whole writes and copies, a full
// sync of the file and then of its folder, so that a file (and its directory
// entry) reaches the disk before the next step relies on it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::persistence {

namespace fs = std::filesystem;

// open(path, O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC|O_NOFOLLOW, 0600): the
// descriptor, or -1 with errno set. An existing file is emptied and keeps its
// permission bits; a symbolic link at the path is refused (ELOOP), never
// followed.
int createTruncatedFile(const std::string& path);

// Flushes the file to the storage device: 0 on success, else the error
// number of the last call made.
int fullSync(int fd);

// Opens the folder read-only, full-syncs and closes it: 0 on success, else
// the error number of the open or of the sync. A rename or a new directory
// entry is durable only when this succeeded; callers that rely on one report
// the failure like any other failed step.
[[nodiscard]] int syncFolder(const fs::path& folder);

// Removes the file (ignoring every error, including a missing file), then
// syncs its folder in every case (best effort: a failed sync is ignored).
void removeFileAndSyncParent(const fs::path& file);

// Writes the whole buffer from its first unwritten byte: short writes go on
// with the rest, EINTR repeats, any other failure stops. Returns 0 or the
// error number. An empty buffer writes nothing.
int writeAll(int fd, std::span<const uint8_t> bytes);
inline int writeAll(int fd, std::string_view bytes) {
    return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// rename(2) through the fault hooks: 0 or the error number.
int renameFile(const fs::path& from, const fs::path& to);
// Gives the file at `from` a second name `to` (which must not exist): 0 or
// the error number. The folder must be synced for the name to last.
int linkFile(const fs::path& from, const fs::path& to);

// Copies `length` bytes of `in` from `inOffset` to `out` at its file
// position with copy_file_range(2), which lets the kernel copy without
// passing the bytes through this process (and share blocks on file systems
// that can). `copied` counts the bytes that went over. Returns 0 when all
// did; ENODATA when `in` ended first; otherwise the error number of the call
// that failed (see isCopyRefusal).
int copyFileRange(int in, uint64_t inOffset, int out, uint64_t length, uint64_t& copied);
// True for the errors with which the kernel refuses to copy between two
// files (kernel too old, file systems that cannot, special files): reading
// and writing the bytes does the job instead. Other errors are failures.
bool isCopyRefusal(int error);

// Fault injection and tracing for tests. Each hook, when set, runs before the
// real call; returning a non-zero error number makes the call fail with it.
struct DurableHooks {
    std::function<int(int fd, size_t length)> beforeWrite;
    std::function<int(int fd)> beforeSync;
    // Also runs before linkFile.
    std::function<int(const fs::path& from, const fs::path& to)> beforeRename;
    // Runs before every copy_file_range call with the bytes still to copy.
    std::function<int(int in, int out, size_t length)> beforeCopy;
    // Sees every primitive step in order: "create", "write", "copy", "sync",
    // "syncFolder", "remove", "rename", "link" with the path involved (or empty).
    std::function<void(std::string_view step, const fs::path& path)> trace;
};
void setDurableHooks(DurableHooks hooks);
void clearDurableHooks();

}  // namespace tavrin::persistence
