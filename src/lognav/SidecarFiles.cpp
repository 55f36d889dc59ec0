/*
 * Stores sidecars by writing a temporary file and renaming it over the target. Writing, removing
 * and copying first run keepIfUnreadable on the target, with a decode check from the caller, so
 * this code needs no knowledge of the record format. Reads go through readFile, which applies the
 * size limit and logs every refusal except a missing file.
 */
#include "lognav/SidecarFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lognav/Sha256.h"
#include "platform/Log.h"
#include "platform/OwnFiles.h"
#include "platform/Paths.h"
#include "platform/WriteAll.h"

namespace tavrin::lognav::sidecar {

namespace {

constexpr const char* kUnreadableSuffix = ".unreadable";
// Names tried for keeping unreadable sidecars before giving up.
constexpr int kUnreadableNameAttempts = 100;

// Syncing a file does not cover its folder entry, so the folder is synced after a rename, link or
// unlink. Failure is ignored, as the names have already changed.
void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool nameExists(const fs::path& file) {
    struct stat st {};
    // lstat looks at a link itself, so a dangling link still counts as a taken name.
    return ::lstat(file.c_str(), &st) == 0;
}

// Writes `bytes` to a fresh 0600 temporary sibling of `file` and renames it
// over `file`.
bool replaceFile(const fs::path& file, std::span<const uint8_t> bytes) {
    const fs::path folder = file.parent_path();
    // The temporary file sits beside the target because rename works only within one file system.
    auto created =
        platform::createExclusiveFile(folder, "." + file.filename().string() + ".tmp", 0600);
    if (!created) return false;
    // The contents are synced before the rename, so the final name does not come to stand for data
    // that was not yet on disk.
    bool ok = platform::writeAll(created->fd, bytes) == 0 && ::fsync(created->fd) == 0;
    ::close(created->fd);
    if (ok && ::rename(created->path.c_str(), file.c_str()) == 0) {
        syncFolder(folder);
        return true;
    }
    ::unlink(created->path.c_str());
    return false;
}

}  // namespace

std::optional<fs::path> directory(std::string_view kind) {
    const fs::path dataHome = platform::dataHomeDirectory();
    if (dataHome.empty()) return std::nullopt;
    return dataHome / platform::kApplicationName / std::string(kind);
}

std::string fileName(std::string_view documentPath) {
    return sha256Hex(documentPath) + ".json";
}

std::optional<fs::path> url(std::string_view kind, std::string_view documentPath) {
    auto folder = directory(kind);
    if (!folder) return std::nullopt;
    return *folder / fileName(documentPath);
}

std::optional<std::vector<uint8_t>> readFile(const fs::path& file) {
    auto bytes = platform::readOwnFileBytes(file, kMaxSidecarBytes);
    if (!bytes) {
        if (bytes.error().kind != platform::FileReadRefusal::Kind::missing)
            platform::logf("Tavrin: sidecar not read: {}", bytes.error().description());
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::optional<fs::path> keepIfUnreadable(const fs::path& file, const DecodeCheck& decodes) {
    if (!nameExists(file)) return std::nullopt;
    auto bytes = readFile(file);
    // A file that readFile refuses, for instance one over the size limit, is handled like one that
    // does not decode.
    if (bytes && decodes(*bytes)) return std::nullopt;
    for (int attempt = 1; attempt <= kUnreadableNameAttempts; ++attempt) {
        fs::path kept = file;
        kept += kUnreadableSuffix;
        // The first try is "x.json.unreadable", the second "x.json.unreadable 2".
        if (attempt > 1) kept += " " + std::to_string(attempt);
        if (nameExists(kept)) continue;
        // link() never replaces an existing name, so no kept file is lost.
        if (::link(file.c_str(), kept.c_str()) != 0) {
            // The name can be taken between the check above and link(); then the next number is
            // tried, while any other error ends the search.
            if (errno == EEXIST) continue;
            break;
        }
        ::unlink(file.c_str());
        syncFolder(file.parent_path());
        platform::logf("Tavrin: sidecar {} could not be read; kept it as {}", file.string(),
                       kept.string());
        return kept;
    }
    platform::logf("Tavrin: sidecar {} could not be read and could not be kept aside",
                   file.string());
    return std::nullopt;
}

bool writeAtomically(std::string_view kind, const fs::path& file, std::span<const uint8_t> bytes,
                     const DecodeCheck& decodes) {
    // A folder that is not private (a planted link, another user's folder)
    // takes no sidecar.
    if (!platform::applicationSupportSubdirectory(std::string(kind))) return false;
    keepIfUnreadable(file, decodes);
    return replaceFile(file, bytes);
}

void remove(const fs::path& file, const DecodeCheck& decodes) {
    // Once the file has been kept aside its old name is gone, so nothing is left to remove.
    if (keepIfUnreadable(file, decodes)) return;
    if (::unlink(file.c_str()) == 0) syncFolder(file.parent_path());
}

void copy(std::string_view kind, const fs::path& from, const fs::path& to,
          const DecodeCheck& decodes) {
    if (!platform::applicationSupportSubdirectory(std::string(kind))) return;
    auto bytes = readFile(from);
    if (!bytes) {
        // Nothing to copy: the new path keeps no sidecar of its own.
        remove(to, decodes);
        return;
    }
    // The copy replaces the old sidecar of the new path in one rename.
    keepIfUnreadable(to, decodes);
    replaceFile(to, *bytes);
}

}  // namespace tavrin::lognav::sidecar
