#pragma once
// Who a file is: device, inode, size and modification time from one fstat.
// Saving, journals, recovery and the file watcher compare identities to tell
// whether a file changed or was replaced.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::storage {

struct FileIdentity {
    int32_t dev = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;

    bool operator==(const FileIdentity&) const = default;

    // The identity of an open descriptor, or none when fstat fails (errno set).
    static std::optional<FileIdentity> of(int fd);
    // The identity of a path (following links), or none when stat fails.
    static std::optional<FileIdentity> ofPath(const std::string& path);
};

}  // namespace tavrin::storage
