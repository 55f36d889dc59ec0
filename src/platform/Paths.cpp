#include "platform/Paths.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Log.h"

namespace tavrin::platform {

namespace {
fs::path homeDirectory() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path("/");
}

fs::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return fs::path(value);
    return homeDirectory() / fallbackBelowHome;
}
}  // namespace

fs::path dataHomeDirectory() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}
fs::path configHomeDirectory() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}
fs::path cacheHomeDirectory() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

std::expected<void, SystemError> createPrivateDirectory(const fs::path& folder) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(
                    SystemError{ENOTDIR, "mkdir(" + current.string() + ") failed"});
            }
            continue;
        }
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(
                SystemError::fromErrno("mkdir(" + current.string() + ") failed"));
        }
    }
    return {};
}

namespace {
// A folder Tavrin keeps for itself must be a real folder of this user, closed
// to others; a looser mode is tightened.
std::expected<void, SystemError> claimOwnFolder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(SystemError::fromErrno("lstat(" + folder.string() + ") failed"));
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(SystemError{
            ELOOP, "private folder " + folder.string() + " is a symbolic link; not followed"});
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(
            SystemError{ENOTDIR, "private folder " + folder.string() + " is not a folder"});
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(
            SystemError{EACCES, "private folder " + folder.string() + " belongs to another user"});
    }
    if ((st.st_mode & 0077) == 0) return {};
    // The change goes through a descriptor opened without following links,
    // so that a link planted after the lstat is never followed.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError::fromErrno("open(" + folder.string() + ") failed"));
    std::expected<void, SystemError> result;
    if (::fstat(fd, &st) != 0) {
        result = std::unexpected(SystemError::fromErrno("fstat(" + folder.string() + ") failed"));
    } else if (st.st_uid != ::geteuid()) {
        result = std::unexpected(
            SystemError{EACCES, "private folder " + folder.string() + " belongs to another user"});
    } else if (::fchmod(fd, 0700) != 0) {
        result = std::unexpected(SystemError::fromErrno("chmod(" + folder.string() + ") failed"));
    } else {
        logf("[Tavrin] private folder {} was open to others (mode {:04o}); now 0700",
             folder.string(), st.st_mode & 07777);
    }
    ::close(fd);
    return result;
}
}  // namespace

std::expected<void, SystemError> createPrivateFoldersBelow(const fs::path& base,
                                                           const fs::path& relative) {
    if (auto made = createPrivateDirectory(base); !made) return made;
    fs::path current = base;
    for (const auto& part : relative) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(
                SystemError::fromErrno("mkdir(" + current.string() + ") failed"));
        if (auto claimed = claimOwnFolder(current); !claimed) return claimed;
    }
    return {};
}

std::expected<fs::path, SystemError> applicationSupportDirectory() {
    const fs::path base = dataHomeDirectory();
    if (auto made = createPrivateFoldersBelow(base, kApplicationName); !made)
        return std::unexpected(made.error());
    return base / kApplicationName;
}

std::expected<fs::path, SystemError> applicationSupportSubdirectory(const std::string& name) {
    const fs::path base = dataHomeDirectory();
    const fs::path relative = fs::path(kApplicationName) / name;
    if (auto made = createPrivateFoldersBelow(base, relative); !made)
        return std::unexpected(made.error());
    return base / relative;
}

std::expected<fs::path, SystemError> configDirectory() {
    fs::path folder = configHomeDirectory() / kApplicationName;
    if (auto made = createPrivateDirectory(folder); !made) return std::unexpected(made.error());
    return folder;
}

fs::path cachesDirectory() {
    return cacheHomeDirectory() / kApplicationName;
}

std::expected<fs::path, SystemError> privateTemporaryDirectory() {
    // The cache folder itself may be a link (as the user set it up); from the
    // Tavrin folder down every folder must be a real folder of this user.
    const fs::path relative = fs::path(kApplicationName) / "tmp";
    if (auto made = createPrivateFoldersBelow(cacheHomeDirectory(), relative); !made)
        return std::unexpected(made.error());
    return cacheHomeDirectory() / relative;
}

namespace {
std::string numberedName(const std::string& name, int n) {
    if (n <= 1) return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " " + std::to_string(n);
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}
}  // namespace

std::expected<CreatedFile, SystemError> createExclusiveFile(const fs::path& folder,
                                                            const std::string& name,
                                                            unsigned mode) {
    constexpr int kMaxAttempts = 10'000;
    for (int n = 1; n <= kMaxAttempts; ++n) {
        fs::path path = folder / numberedName(name, n);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return CreatedFile{fd, path};
        if (errno != EEXIST) {
            return std::unexpected(SystemError::fromErrno("open(" + path.string() + ") failed"));
        }
    }
    return std::unexpected(SystemError{EEXIST, "open(" + (folder / name).string() + ") failed"});
}

std::string uuidString() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace tavrin::platform
