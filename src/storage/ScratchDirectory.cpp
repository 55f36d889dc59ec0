#include "storage/ScratchDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Paths.h"

namespace tavrin::storage::ScratchDirectory {

using platform::SystemError;

std::expected<fs::path, SystemError> url() {
    return platform::applicationSupportSubdirectory("scratch");
}

std::expected<fs::path, SystemError> uniqueURL(const std::string& suffix) {
    auto folder = url();
    if (!folder) return folder;
    return *folder / (platform::uuidString() + "-pid" + std::to_string(::getpid()) + "-" + suffix);
}

fs::path legacyRoot() {
    return platform::cacheHomeDirectory() / platform::kApplicationIdentifier;
}

bool isPatchJournalName(const std::string& name) {
    return name.ends_with("-patchjournal") || fs::path(name).extension() == ".patchjournal";
}

namespace {
bool isHidden(const fs::path& p) {
    auto name = p.filename().string();
    return !name.empty() && name[0] == '.';
}
}  // namespace

void migrateLegacyDirectory() {
    fs::path root = legacyRoot();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return;
    if (auto folder = url()) {
        std::error_code listError;
        fs::directory_iterator it(root / "scratch", listError);
        if (!listError) {
            for (const auto& entry : it) {
                if (isHidden(entry.path())) continue;
                auto name = entry.path().filename().string();
                if (!isPatchJournalName(name)) continue;
                std::error_code moveError;
                fs::rename(entry.path(), *folder / name, moveError);
            }
        }
    }
    fs::remove_all(root, ec);
}

void removeStaleFiles(double olderThanSeconds) {
    auto folder = url();
    if (!folder) return;
    double cutoff = platform::wallSeconds() - olderThanSeconds;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        if (isHidden(entry.path())) continue;
        auto name = entry.path().filename().string();
        if (isPatchJournalName(name) || isOwnerLockName(name)) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) continue;  // no date
        if (modified < cutoff) {
            std::error_code removeError;
            fs::remove_all(entry.path(), removeError);
        }
    }
}

std::vector<std::string> removeStaleLineIndexFiles(bool noOtherInstanceRunning,
                                                   std::optional<fs::path> in) {
    std::vector<std::string> removed;
    fs::path folder;
    if (in) {
        folder = *in;
    } else {
        auto scratch = url();
        if (!scratch) return removed;
        folder = *scratch;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return removed;
    for (const auto& entry : it) {
        if (isHidden(entry.path())) continue;
        auto name = entry.path().filename().string();
        if (!name.ends_with(kLineIndexSuffix)) continue;

        bool remove = false;
        auto marker = name.find("-pid");
        std::optional<int32_t> pid;
        if (marker != std::string::npos) {
            size_t start = marker + 4;
            size_t end = start;
            while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
            if (end > start) {
                int32_t value = 0;
                auto [ptr, err] = std::from_chars(name.data() + start, name.data() + end, value);
                if (err == std::errc() && ptr == name.data() + end) pid = value;
            }
        }
        if (!pid) {
            remove = noOtherInstanceRunning;
        } else if (*pid <= 0) {
            remove = true;
        } else if (::kill(*pid, 0) == 0) {
            remove = false;  // alive
        } else {
            remove = errno != EPERM;  // EPERM: alive under another user
        }
        if (!remove) continue;
        std::error_code removeError;
        if (fs::remove(entry.path(), removeError) && !removeError) removed.push_back(name);
    }
    return removed;
}

namespace {

constexpr std::string_view kOwnerMarker = "-owner-";
constexpr std::string_view kOwnerLockPrefix = "owner-";
constexpr std::string_view kOwnerLockSuffix = ".lock";
constexpr size_t kUUIDLength = 36;

bool isUUIDText(std::string_view text) {
    if (text.size() != kUUIDLength) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

fs::path ownerLockPath(const fs::path& folder, const std::string& owner) {
    return folder / (std::string(kOwnerLockPrefix) + owner + std::string(kOwnerLockSuffix));
}

// This process's owner lock in each folder it keeps owned files in, held
// until the process ends. Never destroyed (files may be named at exit).
struct OwnerLock {
    std::string owner;
    int fd = -1;
    fs::path path;
    // Whether the lock file is still the one held (a folder removed with
    // everything in it, as tests do, needs a new one).
    bool stillInPlace() const {
        struct stat held {};
        struct stat there {};
        return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
               held.st_dev == there.st_dev && held.st_ino == there.st_ino;
    }
};
struct OwnerLocks {
    std::mutex mutex;
    std::map<std::string, OwnerLock> byFolder;
};
OwnerLocks& ownerLocks() {
    static auto* locks = new OwnerLocks;
    return *locks;
}

// A new lock file for this process in `folder`. It is made and locked under
// a name of its own and only then renamed into place, so that a launch
// sweeping the folder never finds an owner's lock file unlocked while the
// owner lives.
std::expected<OwnerLock, SystemError> makeOwnerLock(const fs::path& folder) {
    OwnerLock lock;
    lock.owner = platform::uuidString();
    lock.path = ownerLockPath(folder, lock.owner);
    const fs::path making = lock.path.string() + ".new";
    lock.fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock.fd < 0)
        return std::unexpected(
            SystemError::fromErrno("open(" + platform::displayPath(making) + ") failed"));
    if (::flock(lock.fd, LOCK_EX) != 0 || ::rename(making.c_str(), lock.path.c_str()) != 0) {
        auto error = SystemError::fromErrno("lock file " + platform::displayPath(lock.path));
        ::unlink(making.c_str());
        ::close(lock.fd);
        return std::unexpected(std::move(error));
    }
    return lock;
}

}  // namespace

bool isOwnerLockName(const std::string& name) {
    if (!name.starts_with(kOwnerLockPrefix) || !name.ends_with(kOwnerLockSuffix)) return false;
    return isUUIDText(std::string_view(name).substr(
        kOwnerLockPrefix.size(), name.size() - kOwnerLockPrefix.size() - kOwnerLockSuffix.size()));
}

std::optional<std::string> ownerOfName(const std::string& name) {
    const auto marker = name.find(kOwnerMarker);
    if (marker == std::string::npos) return std::nullopt;
    const size_t start = marker + kOwnerMarker.size();
    if (start + kUUIDLength >= name.size() || name[start + kUUIDLength] != '-') return std::nullopt;
    std::string owner = name.substr(start, kUUIDLength);
    if (!isUUIDText(owner)) return std::nullopt;
    return owner;
}

std::expected<fs::path, SystemError> ownedURL(const fs::path& folder, const std::string& suffix) {
    OwnerLocks& locks = ownerLocks();
    std::lock_guard guard(locks.mutex);
    auto found = locks.byFolder.find(folder.string());
    if (found == locks.byFolder.end() || !found->second.stillInPlace()) {
        // Locks of folders that went are let go on the way.
        for (auto it = locks.byFolder.begin(); it != locks.byFolder.end();) {
            if (it->second.stillInPlace()) {
                ++it;
            } else {
                forgetAtExit(it->second.path);
                ::close(it->second.fd);
                it = locks.byFolder.erase(it);
            }
        }
        auto made = makeOwnerLock(folder);
        if (!made) return std::unexpected(made.error());
        // A normal exit removes the lock file (still held: a launch sweeping
        // the folder meanwhile finds the owner alive, or its lock gone);
        // after a crash the launch's sweep collects it with the owner's
        // files.
        removeAtExit(made->path);
        found = locks.byFolder.insert_or_assign(folder.string(), std::move(*made)).first;
    }
    return folder / (platform::uuidString() + std::string(kOwnerMarker) + found->second.owner +
                     "-" + suffix);
}

std::vector<std::string> removeFilesOfEndedOwners(std::optional<fs::path> in) {
    std::vector<std::string> removed;
    fs::path folder;
    if (in) {
        folder = *in;
    } else {
        auto scratch = url();
        if (!scratch) return removed;
        folder = *scratch;
    }
    // Whether an owner ended: nobody holds its lock, or its lock file is
    // gone (it is made before any file names it, and removed only once its
    // owner ended). The lock file of an ended owner goes on the way.
    std::map<std::string, bool> ended;
    auto ownerEnded = [&](const std::string& owner) {
        if (auto known = ended.find(owner); known != ended.end()) return known->second;
        const fs::path lock = ownerLockPath(folder, owner);
        bool gone = false;
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            gone = errno == ENOENT;  // otherwise the owner cannot be told
        } else {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                gone = true;
                if (::unlink(lock.c_str()) == 0) removed.push_back(lock.filename().string());
            }
            ::close(fd);
        }
        ended.emplace(owner, gone);
        return gone;
    };
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isHidden(it->path())) continue;
        const std::string name = it->path().filename().string();
        if (isOwnerLockName(name)) {
            ownerEnded(name.substr(kOwnerLockPrefix.size(), kUUIDLength));
            continue;
        }
        const auto owner = ownerOfName(name);
        if (!owner || !ownerEnded(*owner)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

void removeItem(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

fs::path setAside(const fs::path& file) {
    fs::path aside = file.parent_path() / ("removing-" + file.filename().string());
    if (::rename(file.c_str(), aside.c_str()) != 0) return file;
    return aside;
}

void removeInOtherProcess(const fs::path& file) {
    // A shell that starts `rm` in the background and ends: this process
    // waits only for the shell; `rm`, left without a parent, belongs to the
    // system's reaper. It gets no descriptor of this process and a session
    // of its own (a terminal's Ctrl+C after the quit does not stop it).
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string path = file.string();
    char* const arguments[] = {const_cast<char*>("sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>("rm -f -- \"$1\" &"),
                               const_cast<char*>("sh"),
                               const_cast<char*>(path.c_str()),
                               nullptr};
    char* const environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    pid_t shell = -1;
    const int spawned =
        ::posix_spawn(&shell, "/bin/sh", &actions, &attributes, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        ::unlink(path.c_str());
        return;
    }
    int status = 0;
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {
// Never destroyed: the exit handler may run after other statics are gone.
struct ExitFiles {
    std::mutex mutex;
    std::map<std::string, pid_t> files;  // path → the process that made it
};
ExitFiles& exitFiles() {
    static auto* files = new ExitFiles;
    return *files;
}
}  // namespace

void removeAtExit(const fs::path& file) {
    static std::once_flag installed;
    std::call_once(installed, [] { std::atexit(removeFilesOfThisProcess); });
    ExitFiles& registry = exitFiles();
    std::lock_guard lock(registry.mutex);
    registry.files[file.string()] = ::getpid();
}

void forgetAtExit(const fs::path& file) {
    ExitFiles& registry = exitFiles();
    std::lock_guard lock(registry.mutex);
    registry.files.erase(file.string());
}

void removeFilesOfThisProcess() {
    ExitFiles& registry = exitFiles();
    std::lock_guard lock(registry.mutex);
    const pid_t self = ::getpid();
    for (auto it = registry.files.begin(); it != registry.files.end();) {
        if (it->second == self) {
            ::unlink(it->first.c_str());
            it = registry.files.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tavrin::storage::ScratchDirectory
