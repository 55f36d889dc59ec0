#pragma once
// The records find in files hands around: one matching line, one file passed
// over (or searched only in part) with its reason, and the identity and
// modification time a folder search recorded for a file it found matches in.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavrin::tools {

namespace fs = std::filesystem;

struct FileMatch {
    fs::path url;      // the folder plus the relative path, as the walk produced it
    int64_t line = 0;  // 0-based
    std::string preview;
    bool operator==(const FileMatch&) const = default;
};

struct SkipNote {
    std::string name;  // last path component
    std::string reason;
    bool operator==(const SkipNote&) const = default;
};

// What a folder search saw of a file before scanning it. The replacement
// refuses a file whose modification time (nanoseconds kept) or identity no
// longer agree.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
    bool sameModificationTime(const FileStamp& other) const {
        return mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
    }
    bool sameFile(const FileStamp& other) const {
        return device == other.device && inode == other.inode;
    }
    static FileStamp of(const struct stat& st) {
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                static_cast<int64_t>(st.st_mtim.tv_nsec)};
    }
};

namespace reasons {
inline constexpr const char* kUnreadable = "unreadable";
inline constexpr const char* kBinary = "binary (NUL bytes)";
inline constexpr const char* kUtf16DidNotDecode = "UTF-16 file did not decode";
inline constexpr const char* kRegexLongLine = "regex judged only the start of a very long line";
inline constexpr const char* kReadError = "read error — searched in part";
inline constexpr const char* kIndexBuilding = "index still building";
inline constexpr const char* kTimedOut = "timed out — searched in part";
inline constexpr const char* kOpenInTavrin = "open in Tavrin — skipped";
inline constexpr const char* kChanged = "changed since the search — skipped";
inline constexpr const char* kNotUtf8 = "unreadable as UTF-8 — skipped";
inline constexpr const char* kWriteFailedPrefix = "write failed: ";
}  // namespace reasons

}  // namespace tavrin::tools
