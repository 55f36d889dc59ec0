#pragma once
// Where the editor keeps its files, and private creation of new files.
//
//   Application Support  $XDG_DATA_HOME/Tavrin      (default ~/.local/share)
//   configuration        $XDG_CONFIG_HOME/Tavrin    (default ~/.config)
//   Caches               $XDG_CACHE_HOME/Tavrin     (default ~/.cache)
//   temporary folder     $XDG_CACHE_HOME/Tavrin/tmp     (on disk: it holds
//                        multi-GB extracts and sort spill files, which a
//                        memory-backed runtime folder cannot)
//   runtime folder       $XDG_RUNTIME_DIR/Tavrin    (the instance lock and
//                        socket; without the variable, "instances" in the
//                        temporary folder)
//
// Every folder the editor keeps for itself (the Tavrin folders and what is
// below them) is private: created 0700, tightened to 0700 when it is open to
// others, and refused when it is a symbolic link or another user's folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
// $XDG_CONFIG_HOME/Tavrin, a private folder (created 0700 when missing).
std::expected<fs::path, SystemError> configDirectory();
// $XDG_CACHE_HOME/Tavrin (not created; privateTemporaryDirectory makes it).
fs::path cachesDirectory();
// The runtime folder (see above), a private folder created when missing.
std::expected<fs::path, SystemError> runtimeDirectory();
// Where runtimeDirectory() is, without creating or checking anything.
fs::path runtimeDirectoryPath();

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
// The same rules for one folder: its parent is created when missing and
// otherwise left as it is; the folder itself must be private.
std::expected<void, SystemError> createPrivateFolder(const fs::path& folder);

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

// Writes a new private file named `name` (see createExclusiveFile) in the
// private temporary folder: `write` gets its open descriptor and returns the
// bytes it wrote or its failure; the file is then closed. On any failure the
// file is removed. Returns the file's path and the byte count.
std::expected<std::pair<fs::path, uint64_t>, SystemError> writeNewPrivateTemporaryFile(
    const std::string& name,
    const std::function<std::expected<uint64_t, SystemError>(int fd)>& write);

// Paths kept as text (settings, the session, the instance channel) stay the
// file system's bytes. A path that is valid UTF-8 is kept as it is; any other
// as a "file://" address with its bytes outside [A-Za-z0-9/._~-]
// percent-encoded. An absolute path starts with "/", so the two never mix.
std::string storedPathText(const fs::path& path);
// The path a stored text names (the text itself unless it is such an address).
fs::path pathFromStoredText(std::string_view text);
// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// How every message names a path (alerts, status messages, panels, error
// texts): its bytes, at most kDisplayPathBytes of them. A longer path gives
// up its middle for "…" (on UTF-8 character boundaries), keeping its start
// and, longer, its end with the file's name. A name handed in from outside
// may be megabytes long; no message lays out more than this.
inline constexpr size_t kDisplayPathBytes = 256;
std::string displayPath(std::string_view pathText);
std::string displayPath(const std::string& pathText);
std::string displayPath(const fs::path& path);

// A new random (version 4) UUID in its 36-character upper-case text form.
std::string uuidString();

}  // namespace tavrin::platform
