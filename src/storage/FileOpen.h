#pragma once
// The small open calls shared by storage, saving and the tail reader.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::storage {

// What a path names, as far as opening it as a document goes.
enum class FileKind { regular, folder, namedPipe, characterDevice, blockDevice, socket, other };
FileKind fileKindOf(mode_t mode);

// Why a path could not be opened as a regular file: the kind it turned out
// to be, or the errno of the failing call.
struct FileOpenError {
    std::string path;
    std::optional<FileKind> kind;  // set when the path is not a regular file
    int errorNumber = 0;           // set when open/stat failed

    bool isNotAFile() const { return kind.has_value(); }
    // "<path> is a folder", "<path> is a named pipe, not a file",
    // "<path> is a device", "<path> is a socket, not a file",
    // "<path> is not a regular file"; otherwise "<path>: <errno text>".
    std::string description() const;
    bool operator==(const FileOpenError&) const = default;
};

// The message for a path that names something other than a regular file.
std::string notAFileMessage(const std::string& path, FileKind kind);

// Refuses, without opening it, a path that exists and is not a regular file
// (symbolic links followed). A path that cannot be stat'ed passes: the open
// that follows reports why.
std::expected<void, FileOpenError> checkNotSpecialFile(const std::string& path);

// Opens a regular file read-only without ever waiting on it: the path is
// stat'ed first (so devices are never opened), then opened with O_NONBLOCK
// (a FIFO swapped in meanwhile does not wait for a writer) and O_CLOEXEC, the
// descriptor is fstat'ed, anything but a regular file is closed and refused,
// and O_NONBLOCK is cleared again. `extraFlags` may add O_NOFOLLOW or O_RDWR
// in place of read-only access.
std::expected<int, FileOpenError> openRegularFile(const std::string& path, int extraFlags = 0);

// openRegularFile() as a plain descriptor: -1 with errno set on failure
// (EISDIR for a folder, ENODEV for a device, pipe or socket).
int openReadOnly(const std::string& path);

// Opens a path read-only (files or folders) for syncing; `flags` and `mode`
// are accepted for the callers' spelling but only O_RDONLY is used.
// Returns the descriptor, or -1 with errno set.
int openPath(const std::string& path, int flags = 0, unsigned mode = 0);

// The path with symbolic links at its last component followed (at most
// kCanonicalLinkHops hops). Folders above stay as written; a dangling link
// resolves to the link itself. Never fails.
std::filesystem::path canonicalFileURL(const std::filesystem::path& url);
inline constexpr int kCanonicalLinkHops = 32;

}  // namespace tavrin::storage
