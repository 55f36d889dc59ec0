/*
 * Turns paths into descriptors of regular files, or into an error that holds either the kind of
 * thing found or an errno. openRegularFile checks the type twice, by path before the open and on
 * the descriptor after it, and openReadOnly flattens its error into errno. openPath makes neither
 * check, so folders get through. canonicalFileURL stands apart: it opens nothing and walks
 * symbolic links one hop at a time.
 */
#include "storage/FileOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace tavrin::storage {

FileKind fileKindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::folder;
    if (S_ISFIFO(mode)) return FileKind::namedPipe;
    if (S_ISCHR(mode)) return FileKind::characterDevice;
    if (S_ISBLK(mode)) return FileKind::blockDevice;
    if (S_ISSOCK(mode)) return FileKind::socket;
    return FileKind::other;
}

std::string notAFileMessage(const std::string& path, FileKind kind) {
    const std::string shown = platform::displayPath(path);
    switch (kind) {
        case FileKind::folder:
            return shown + " is a folder";
        case FileKind::namedPipe:
            return shown + " is a named pipe, not a file";
        case FileKind::characterDevice:
        case FileKind::blockDevice:
            return shown + " is a device";
        case FileKind::socket:
            return shown + " is a socket, not a file";
        case FileKind::regular:
        case FileKind::other:
            break;
    }
    return shown + " is not a regular file";
}

std::string FileOpenError::description() const {
    if (kind) return notAFileMessage(path, *kind);
    return platform::displayPath(path) + ": " + platform::errorText(errorNumber);
}

namespace {

FileOpenError notAFile(const std::string& path, mode_t mode) {
    return FileOpenError{path, fileKindOf(mode), 0};
}

// Errors with a kind carry errorNumber 0, so the errno has to be derived from the kind.
int errnoFor(const FileOpenError& error) {
    if (!error.kind) return error.errorNumber;
    return *error.kind == FileKind::folder ? EISDIR : ENODEV;
}

}  // namespace

std::expected<void, FileOpenError> checkNotSpecialFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(notAFile(path, st.st_mode));
    return {};
}

std::expected<int, FileOpenError> openRegularFile(const std::string& path, int extraFlags) {
    if (auto checked = checkNotSpecialFile(path); !checked) return std::unexpected(checked.error());
    // O_RDONLY is 0 on Linux, which is why O_RDWR in extraFlags can take its place by a plain OR.
    const int fd = ::open(path.c_str(), O_RDONLY | extraFlags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileOpenError{path, std::nullopt, errno});
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(FileOpenError{path, std::nullopt, error});
    }
    // The path may name something else by now than at the check above; only the descriptor tells
    // what was really opened.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(notAFile(path, st.st_mode));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(FileOpenError{path, std::nullopt, error});
    }
    return fd;
}

int openReadOnly(const std::string& path) {
    auto opened = openRegularFile(path);
    if (!opened) {
        errno = errnoFor(opened.error());
        return -1;
    }
    return *opened;
}

int openPath(const std::string& path, int /*flags*/, unsigned /*mode*/) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::filesystem::path canonicalFileURL(const std::filesystem::path& url) {
    namespace fs = std::filesystem;
    fs::path current = url;
    for (int hop = 0; hop < kCanonicalLinkHops; ++hop) {
        std::error_code error;
        auto status = fs::symlink_status(current, error);
        if (error || status.type() != fs::file_type::symlink) return current;
        fs::path target = fs::read_symlink(current, error);
        if (error) return current;
        // A relative target counts from the link's own folder: /a/b/link pointing to ../c gives
        // /a/c.
        fs::path next =
            target.is_absolute() ? target : (current.parent_path() / target).lexically_normal();
        // exists follows the rest of the chain: if a points to b and b to nothing, a is returned,
        // not b. A loop of links ends here too.
        if (!fs::exists(next, error) || error) return current;
        current = next;
    }
    // Reached only when the hops run out; the result may itself still be a link.
    return current;
}

}  // namespace tavrin::storage
