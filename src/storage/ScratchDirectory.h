#pragma once
// The scratch folder Application Support/Tavrin/scratch: disk-backed line
// indexes, UTF-8 working copies and patch journals live here. Folder 0700.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace tavrin::storage::ScratchDirectory {

namespace fs = std::filesystem;

// The scratch folder, created (0700, with parents) when missing.
std::expected<fs::path, platform::SystemError> url();

// url() / "<UUID>-pid<pid>-<suffix>".
std::expected<fs::path, platform::SystemError> uniqueURL(const std::string& suffix);

// The legacy folder of earlier versions: Caches/<application identifier>.
fs::path legacyRoot();

// Launch step 1: moves patch journals out of the legacy folder's "scratch"
// subfolder into the scratch folder, then deletes the legacy folder.
void migrateLegacyDirectory();

// Launch step 2: deletes files whose modification date is older than now
// minus `olderThanSeconds`; patch journals are never removed by age, nor
// the lock files of owners (a long-running owner keeps its lock; see
// removeFilesOfEndedOwners).
void removeStaleFiles(double olderThanSeconds);

// Launch step 3: deletes line-index files whose process is gone. Files whose
// owner cannot be told go only when no other instance is running. Returns the
// names removed.
std::vector<std::string> removeStaleLineIndexFiles(bool noOtherInstanceRunning,
                                                   std::optional<fs::path> in = std::nullopt);

// Removes a file or folder, ignoring errors.
void removeItem(const fs::path& path);

// Files a crash of their process leaves behind (the UTF-8 working copies of
// transcoded files) carry their owner in their names:
// "<UUID>-owner-<OWNER>-<suffix>" in `folder`, where <OWNER> is a UUID that
// names a lock file "owner-<OWNER>.lock" in the same folder, made for this
// process on first use and held by it (flock) until it ends; a normal exit
// removes it (with the files registered by removeAtExit). The launch
// removes the files whose owner's lock nobody holds any more, or whose lock
// file is gone: an ended owner, whatever process ids were reused since.
std::expected<fs::path, platform::SystemError> ownedURL(const fs::path& folder,
                                                        const std::string& suffix);

// Launch step: deletes the files of owners that ended (see ownedURL) and
// their lock files; a file whose owner cannot be told is left to the age
// rule. `in`: the folder (absent: the scratch folder). Returns the names
// removed.
std::vector<std::string> removeFilesOfEndedOwners(std::optional<fs::path> in = std::nullopt);

// The owner a name carries ("<UUID>-owner-<OWNER>-…"), if it carries one.
std::optional<std::string> ownerOfName(const std::string& name);
// True for an owner's lock file, "owner-<OWNER>.lock".
bool isOwnerLockName(const std::string& name);

// Files this process keeps in the scratch folder while it runs (line-index
// storage): a normal exit removes those still there, also when their owner
// was never released; the launch steps collect what a crash leaves.
void removeAtExit(const fs::path& file);
// Forgets a file its owner removed.
void forgetAtExit(const fs::path& file);
// Removes the files this process registered and has not forgotten; runs at
// a normal exit (a forked child removes only its own).
void removeFilesOfThisProcess();

// Removing a file of gigabytes frees its blocks, which takes seconds (more
// on a file system that discards what it frees); the process that drops
// the last reference to the file waits for it, also on its way out. A large
// scratch file this process is done with therefore goes in two steps:
// setAside() renames it at once (its name is free; the launch steps still
// collect it after a crash), and once every descriptor and mapping of it
// here is closed, removeInOtherProcess() leaves the removal to a process of
// its own that this one does not wait for.
// Returns the file's new name, or the old one when it could not be renamed.
fs::path setAside(const fs::path& file);
// Removes the file in a detached process (here when none can be started).
void removeInOtherProcess(const fs::path& file);

// True for "<x>.patchjournal" and "<x>-patchjournal".
bool isPatchJournalName(const std::string& name);

inline constexpr double kStaleFileAgeSeconds = 86'400.0;
inline constexpr const char* kLineIndexSuffix = "lineindex.bin";

}  // namespace tavrin::storage::ScratchDirectory
