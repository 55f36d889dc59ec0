#pragma once
// Where the editor keeps its files, and private creation of new files.
//
//   Application Support  $XDG_DATA_HOME/Tavrin      (default ~/.local/share)
//   configuration        $XDG_CONFIG_HOME/Tavrin    (default ~/.config)
//   Caches               $XDG_CACHE_HOME/Tavrin     (default ~/.cache)
//   temporary folder     $XDG_CACHE_HOME/Tavrin/tmp     (on disk: it holds
//                        multi-GB extracts and sort spill files, which a
//                        memory-backed runtime folder cannot)
//
// Every folder the editor creates for itself is 0700.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/SystemError.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

inline constexpr const char* kApplicationName = "Tavrin";
// Stands in for the bundle identifier where a constant name is needed.
inline constexpr const char* kApplicationIdentifier = "org.tavrin.Tavrin";

// The base folders (not created): the XDG variables or their defaults.
fs::path dataHomeDirectory();
fs::path configHomeDirectory();
fs::path cacheHomeDirectory();

// Application Support/Tavrin, created 0700 with its parents when missing
// (a private folder: see createPrivateFoldersBelow).
std::expected<fs::path, SystemError> applicationSupportDirectory();
// A folder inside Application Support/Tavrin, created 0700 when missing;
// it and the Tavrin folder are private folders.
std::expected<fs::path, SystemError> applicationSupportSubdirectory(const std::string& name);
// $XDG_CONFIG_HOME/Tavrin, created 0700 when missing.
std::expected<fs::path, SystemError> configDirectory();
// $XDG_CACHE_HOME/Tavrin (not created).
fs::path cachesDirectory();

// The per-user temporary folder, Caches/tmp: it and Caches/Tavrin are
// private folders (see createPrivateFoldersBelow), created 0700 when missing.
std::expected<fs::path, SystemError> privateTemporaryDirectory();

// Creates `folder` (and parents) with mode 0700 when missing. An existing
// folder keeps its mode.
std::expected<void, SystemError> createPrivateDirectory(const fs::path& folder);

// The folders Tavrin keeps for itself below a folder of the user's: `base`
// (created like createPrivateDirectory when missing, otherwise left as it
// is), then each component of `relative` in turn. Every one of those must
// be a real folder of this user, created 0700 when missing: a symbolic link
// or a folder of another user is refused, and one whose mode lets others
// in is tightened to 0700 (and logged).
std::expected<void, SystemError> createPrivateFoldersBelow(const fs::path& base,
                                                           const fs::path& relative);

struct CreatedFile {
    int fd = -1;  // open for reading and writing; the caller closes it
    fs::path path;
};

// Creates a new file in `folder` with O_CREAT|O_EXCL|O_NOFOLLOW and `mode`.
// When `name` exists (or is a symbolic link) the name gets " 2", " 3", …
// before its extension ("report.txt" → "report 2.txt") instead of replacing
// anything.
std::expected<CreatedFile, SystemError> createExclusiveFile(const fs::path& folder,
                                                            const std::string& name,
                                                            unsigned mode = 0600);

// A new random (version 4) UUID in its 36-character upper-case text form.
std::string uuidString();

}  // namespace tavrin::platform
