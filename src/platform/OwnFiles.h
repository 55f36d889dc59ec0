#pragma once
// Reading the small files the editor keeps for itself (settings, the session,
// workspaces, sidecars, journals, notes) and the few files a user hands it
// to import.
//
// A file of the editor's own folders is opened with O_NONBLOCK|O_NOFOLLOW:
// a named pipe planted in its place cannot hang the launch, and a symbolic
// link is never followed. Only a regular file of this user no larger than
// the caller's limit is read; anything else is refused with the reason, for
// the caller to log and treat as unreadable.
//
// An imported file is the user's choice: links are followed and any owner
// is accepted, but it must still be a regular file within the limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

struct FileReadRefusal {
    enum class Kind {
        missing,         // no file of that name
        symbolicLink,    // a link in the editor's own folder (not followed)
        notRegularFile,  // a folder, named pipe, device or socket
        otherOwner,      // a file of another user in the editor's own folder
        tooLarge,        // more bytes than the caller's limit
        failed,          // open, fstat or read failed (errorNumber says why)
    };
    Kind kind = Kind::failed;
    fs::path path;
    int errorNumber = 0;    // for missing and failed
    uint64_t size = 0;      // for tooLarge: the size found (at least limit + 1)
    uint64_t limit = 0;     // for tooLarge
    unsigned fileType = 0;  // for notRegularFile: the S_IFMT bits of its mode

    // "<path> is a named pipe, not a file", "<path> is larger than the limit
    // of 33,554,432 bytes", …
    std::string description() const;
    // As a system error: the error number and the path for missing and
    // failed, the description alone (error number 0) for the others.
    SystemError systemError() const;
};

// The whole of `file`, a file of the editor's own folders (see above).
std::expected<std::string, FileReadRefusal> readOwnFile(const fs::path& file, uint64_t maxBytes);
std::expected<std::vector<uint8_t>, FileReadRefusal> readOwnFileBytes(const fs::path& file,
                                                                      uint64_t maxBytes);

// The whole of `file`, a file the user chose to import (see above).
std::expected<std::string, FileReadRefusal> readChosenFile(const fs::path& file, uint64_t maxBytes);

// Moves a damaged file of the editor's own (one that does not parse, or is
// over a limit) out of the way as "<file>.corrupt-<seconds since 1970>", so
// that the next write does not replace it, and logs one line naming `what`
// ("settings file", "session file", …) and `reason`. Returns where it went;
// none when the rename failed (logged too).
std::optional<fs::path> setAsideDamagedFile(const fs::path& file, const std::string& what,
                                            const std::string& reason);

}  // namespace tavrin::platform
