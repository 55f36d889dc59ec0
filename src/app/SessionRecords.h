#pragma once
// The session and named workspaces as JSON records, the small stores that
// keep them in the application's folder (session.json, workspaces.json), the
// exported workspace file and the restore attempt counter of the crash-loop
// guard. Readers are strict: a member of the wrong JSON type, a negative or
// fractional value for an integer member, or text that is not JSON makes the
// whole file unreadable, and an unreadable file reads as absent. Nothing here
// reports errors: a failed read, write or removal ends the operation quietly.
// Dates in the files are seconds since 2001-01-01 00:00:00 UTC; in memory
// they are seconds since 1970 like every other time of the application.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/LargeFileOpenMode.h"
#include "storage/DetectedEncoding.h"
#include "window/SessionWindowState.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using window::SessionWindowState;

struct SessionSnapshot {
    std::vector<SessionWindowState> windows;
    double savedAt = 0;  // seconds since 1970
    bool operator==(const SessionSnapshot&) const = default;
};

struct NamedWorkspace {
    std::string name;
    std::vector<SessionWindowState> windows;
    std::optional<std::string> rootPath;
    bool operator==(const NamedWorkspace&) const = default;
};

namespace SessionRecords {

// A tail without its length opens this many trailing bytes.
inline constexpr uint64_t kDefaultTailBytes = 10'485'760;

// The largest session, workspace list or imported workspace read; a larger
// file (or one nested deeper than platform::kMaxJsonDepth) is unreadable, and
// one of the application's own is set aside as "<name>.corrupt-<time>".
inline constexpr uint64_t kMaxSessionFileBytes = 33'554'432;
// The largest restore counter file read: a number and some white space.
inline constexpr uint64_t kMaxRestoreAttemptsFileBytes = 4'096;

nlohmann::json toJson(const SessionWindowState& state);
nlohmann::json toJson(const SessionSnapshot& snapshot);
nlohmann::json toJson(const NamedWorkspace& workspace);
std::optional<SessionWindowState> windowFromJson(const nlohmann::json& json);
std::optional<SessionSnapshot> snapshotFromJson(const nlohmann::json& json);
std::optional<NamedWorkspace> workspaceFromJson(const nlohmann::json& json);
// Parses text; none when it is not JSON (or nested deeper than
// platform::kMaxJsonDepth) or not a valid record.
std::optional<SessionSnapshot> parseSnapshot(std::string_view text);
std::optional<std::vector<NamedWorkspace>> parseWorkspaceList(std::string_view text);
std::optional<std::vector<NamedWorkspace>> workspaceListFromJson(const nlohmann::json& json);
std::optional<NamedWorkspace> parseWorkspace(std::string_view text);

// The exported form: indented, keys of every object in ascending order.
std::string exportText(const NamedWorkspace& workspace);
// "<name>.tavrin-workspace.json".
std::string exportFileName(const std::string& workspaceName);

// "modeCode" and its offsets as an open mode; codes compare exactly and an
// unknown code opens the whole file.
document::LargeFileOpenMode openMode(const SessionWindowState& state);
// The encoding the record's document was read with when one was forced on
// it; none otherwise (or when the name is unknown).
std::optional<storage::DetectedEncoding> recordedEncoding(const SessionWindowState& state);

// The counter's text: trimmed, an optional sign and digits within the
// signed 64-bit range; 0 for anything else.
int64_t parseRestoreAttempts(std::string_view text);

// Writes `text` beside `file` (0600) and renames it over the file.
bool replaceFileAtomically(const fs::path& file, std::string_view text);

}  // namespace SessionRecords

// The application folder (created) plus the name; none without a location.
std::optional<fs::path> appSupportFileURL(const std::string& name);
std::optional<fs::path> sessionFileURL();
std::optional<fs::path> workspacesFileURL();
std::optional<fs::path> restoreAttemptsFileURL();

namespace SessionStore {
// Writes session.json, or removes it when the session has no window.
void save(const SessionSnapshot& snapshot);
std::optional<SessionSnapshot> load();
}  // namespace SessionStore

namespace WorkspaceStore {
std::vector<NamedWorkspace> loadAll();
void writeAll(const std::vector<NamedWorkspace>& workspaces);
// Replaces every workspace of that name and puts this one first.
void save(const NamedWorkspace& workspace);
void deleteNamed(const std::string& name);
}  // namespace WorkspaceStore

int64_t readRestoreAttempts();
void bumpRestoreAttempts();
void clearRestoreAttempts();

}  // namespace tavrin::app
