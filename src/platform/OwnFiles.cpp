/*
 * Reads whole files under a size limit and turns each way this can fail into a FileReadRefusal.
 * The three public readers share one template and differ in the byte container and in how strict
 * they are about links and ownership. The path is opened first and the checks run on the open
 * descriptor; the bytes are read only once they have passed. A caller that finds the content
 * unusable can then rename the file out of the way.
 */
#include "platform/OwnFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ByteCountFormatter.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace tavrin::platform {

namespace {

// What a file that is not a regular one is, for the refusal's text.
std::string kindText(mode_t mode) {
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISFIFO(mode)) return "is a named pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
    if (S_ISSOCK(mode)) return "is a socket, not a file";
    if (S_ISLNK(mode)) return "is a symbolic link; not followed";
    return "is not a regular file";
}

// mustBeUser refuses a symbolic link as the last part of the path and a file whose owner is not
// the effective user; any skips both checks.
enum class Owner { mustBeUser, any };

// Reads at most `maxBytes` bytes of an open regular file; one byte more
// means the file grew past the limit after the size was checked.
template <typename Bytes>
std::expected<Bytes, FileReadRefusal> readAll(int fd, const fs::path& file, uint64_t size,
                                              uint64_t maxBytes) {
    Bytes bytes;
    // The size only sets the reservation, which the caller has already checked against maxBytes.
    // The loop reads to the end of the file, so one that shrank or grew since then still gives its
    // real content.
    bytes.reserve(static_cast<size_t>(size));
    char chunk[65536];
    for (;;) {
        // One byte beyond the limit is asked for, to tell a file that just fits from one that is
        // too long. With maxBytes 10 and 10 bytes held, room is 1: a read of 0 means the file
        // fits, while one more byte makes 11 and is refused. Room stays at least 1 because going
        // over the limit returns at once.
        const uint64_t room = maxBytes + 1 - bytes.size();
        ssize_t n = ::read(fd, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, room)));
        // A signal interrupted the read before it transferred anything, so it is simply tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return std::unexpected(FileReadRefusal{FileReadRefusal::Kind::failed, file, errno});
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > maxBytes) {
            return std::unexpected(
                FileReadRefusal{FileReadRefusal::Kind::tooLarge, file, 0, bytes.size(), maxBytes});
        }
    }
    return bytes;
}

template <typename Bytes>
std::expected<Bytes, FileReadRefusal> readRegularFile(const fs::path& file, uint64_t maxBytes,
                                                      Owner owner) {
    using Kind = FileReadRefusal::Kind;
    // O_NONBLOCK: opening a named pipe for reading returns at once instead of
    // waiting for a writer (the type is checked before anything is read).
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (owner == Owner::mustBeUser) flags |= O_NOFOLLOW;
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        // Saved at once, because the stat call below may overwrite errno.
        const int error = errno;
        if (error == ENOENT) return std::unexpected(FileReadRefusal{Kind::missing, file, error});
        // With O_NOFOLLOW, ELOOP is how open reports a link at the end of the path. When links are
        // followed it means too many of them, and ends as a plain failure below.
        if (error == ELOOP && owner == Owner::mustBeUser) {
            return std::unexpected(FileReadRefusal{Kind::symbolicLink, file, error});
        }
        // A socket does not open at all (ENXIO): say what it is.
        struct stat st {};
        // Looks at the path the same way open did: the link itself when links are refused, its
        // target when they are followed.
        const int found =
            owner == Owner::mustBeUser ? ::lstat(file.c_str(), &st) : ::stat(file.c_str(), &st);
        if (found == 0 && !S_ISREG(st.st_mode)) {
            FileReadRefusal refusal{Kind::notRegularFile, file};
            refusal.fileType = st.st_mode & S_IFMT;
            return std::unexpected(refusal);
        }
        return std::unexpected(FileReadRefusal{Kind::failed, file, error});
    }
    struct stat st {};
    std::expected<Bytes, FileReadRefusal> result;
    // Asks the descriptor, not the path, so the checks describe the very file that will be read
    // even if the name is replaced meanwhile. Every branch stores its outcome in result, which
    // leaves a single close for them all.
    if (::fstat(fd, &st) != 0) {
        result = std::unexpected(FileReadRefusal{Kind::failed, file, errno});
    } else if (!S_ISREG(st.st_mode)) {
        FileReadRefusal refusal{Kind::notRegularFile, file};
        refusal.fileType = st.st_mode & S_IFMT;
        result = std::unexpected(refusal);
    } else if (owner == Owner::mustBeUser && st.st_uid != ::geteuid()) {
        result = std::unexpected(FileReadRefusal{Kind::otherOwner, file});
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        // A file already over the limit is refused before a byte is read; growth after this point
        // is caught in readAll.
        result = std::unexpected(
            FileReadRefusal{Kind::tooLarge, file, 0, static_cast<uint64_t>(st.st_size), maxBytes});
    } else {
        result = readAll<Bytes>(fd, file, static_cast<uint64_t>(st.st_size), maxBytes);
    }
    ::close(fd);
    return result;
}

}  // namespace

std::string FileReadRefusal::description() const {
    const std::string name = displayPath(path);
    switch (kind) {
        case Kind::missing:
        case Kind::failed:
            return name + ": " + errorText(errorNumber);
        case Kind::symbolicLink:
            return name + " is a symbolic link; not followed";
        case Kind::notRegularFile:
            return name + " " + kindText(static_cast<mode_t>(fileType));
        case Kind::otherOwner:
            return name + " belongs to another user";
        case Kind::tooLarge:
            return name + " is larger than the limit of " + formatByteCount(limit);
    }
    return name;
}

SystemError FileReadRefusal::systemError() const {
    // Only these two kinds carry an errno worth passing on; the others put their whole explanation
    // in the text.
    if (kind == Kind::missing || kind == Kind::failed)
        return SystemError{errorNumber, displayPath(path)};
    return SystemError{0, description()};
}

std::expected<std::string, FileReadRefusal> readOwnFile(const fs::path& file, uint64_t maxBytes) {
    return readRegularFile<std::string>(file, maxBytes, Owner::mustBeUser);
}

std::expected<std::vector<uint8_t>, FileReadRefusal> readOwnFileBytes(const fs::path& file,
                                                                      uint64_t maxBytes) {
    return readRegularFile<std::vector<uint8_t>>(file, maxBytes, Owner::mustBeUser);
}

std::expected<std::string, FileReadRefusal> readChosenFile(const fs::path& file,
                                                           uint64_t maxBytes) {
    return readRegularFile<std::string>(file, maxBytes, Owner::any);
}

std::optional<fs::path> setAsideDamagedFile(const fs::path& file, const std::string& what,
                                            const std::string& reason) {
    fs::path aside = file;
    // Appended to the full name, extension included: settings.json becomes
    // settings.json.corrupt-1700000000 in the same folder.
    aside += ".corrupt-" + std::to_string(static_cast<long long>(wallSeconds()));
    std::error_code ec;
    // The error_code form reports failure without throwing, so the log line is written either way.
    fs::rename(file, aside, ec);
    logf("Tavrin: {} {} could not be read ({}); set aside as {}", what, file.string(), reason,
         ec ? std::string("(rename failed: ") + ec.message() + ")" : aside.string());
    if (ec) return std::nullopt;
    return aside;
}

}  // namespace tavrin::platform
