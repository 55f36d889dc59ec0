#include "storage/ScratchDirectory.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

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
        if (isPatchJournalName(name)) continue;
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

void removeItem(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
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
