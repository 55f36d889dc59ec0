/*
 * Replaces a file in one step: the text goes to a temporary in the target's folder, gets its final
 * mode, is synced if asked, and is renamed over the target. The order matters, since the rename
 * must expose only a file that is complete and has its permissions. Up to and including the
 * rename, a failure after the temporary is created removes it and leaves the target alone.
 */
#include "persistence/TextFileWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "persistence/DurableFile.h"
#include "platform/Paths.h"

namespace tavrin::persistence {

std::optional<platform::SystemError> replaceTextFile(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     std::optional<mode_t> requestedMode,
                                                     ReplaceSync sync) {
    namespace fs = std::filesystem;
    // Together with the process id this keeps temporary names apart when several threads or
    // processes write the same target.
    static std::atomic<uint64_t> counter{0};
    // A bare name such as "notes.txt" has an empty parent, so "." stands in. Sharing the target's
    // folder keeps the rename within one directory.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const fs::path temporary =
        folder / ("." + target.filename().string() + ".tavrin-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));

    mode_t mode;
    struct stat st {};
    if (requestedMode) {
        mode = *requestedMode;
    } else if (::stat(target.c_str(), &st) == 0) {
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits of
        // st_mode.
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // A umask of 022 gives 0644.
        mode = 0666 & ~mask;
    }

    const auto fail = [&](int error, std::string context) {
        removeFileAndSyncParent(temporary);
        return platform::SystemError{error, std::move(context)};
    };
    const int fd = createTruncatedFile(temporary.string());
    if (fd < 0)
        return platform::SystemError::fromErrno("open(" + platform::displayPath(temporary) +
                                                ") failed");
    int error = writeAll(fd, text);
    if (error != 0) {
        ::close(fd);
        return fail(error, "write(" + platform::displayPath(temporary) + ") failed");
    }
    // fchmod ignores the umask, so the mode lands exactly as chosen; done before the sync, it is
    // covered by it.
    if (::fchmod(fd, mode) != 0) {
        // Saved before close, which may overwrite errno.
        error = errno;
        ::close(fd);
        return fail(error, "fchmod(" + platform::displayPath(temporary) + ") failed");
    }
    if (sync == ReplaceSync::synced) {
        error = fullSync(fd);
        if (error != 0) {
            ::close(fd);
            return fail(error, "fsync(" + platform::displayPath(temporary) + ") failed");
        }
    }
    ::close(fd);
    error = renameFile(temporary, target);
    if (error != 0) return fail(error, "rename(" + platform::displayPath(target) + ") failed");
    if (sync == ReplaceSync::unsynced) return std::nullopt;
    // The file is in place; a folder that cannot be synced is reported like
    // any other failed step (the rename may not have reached the disk).
    error = syncFolder(folder);
    // Does not go through fail: after the rename the temporary no longer exists under its own
    // name.
    if (error != 0)
        return platform::SystemError{error, "fsync(" + platform::displayPath(folder) + ") failed"};
    return std::nullopt;
}

}  // namespace tavrin::persistence
