#pragma once
// Per-file side data kept in JSON sidecars under Application Support/Tavrin/
// <kind>/, named by the SHA-256 of the document path. Shared by the bookmark
// and marker sidecars: naming, atomic replacement, removal and copying.
//
// A sidecar already on disk that its reader cannot decode (or that is larger
// than kMaxSidecarBytes, or nested deeper than platform::kMaxJsonDepth) is
// never replaced or removed silently: it is kept beside the new one with
// ".unreadable" appended (" 2", " 3", … when that name is taken) and one line
// is logged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::lognav::sidecar {

namespace fs = std::filesystem;

// The largest sidecar read. Far above what a store of bookmarks or markers
// writes (a million bookmarks with short notes take about 150 MB).
inline constexpr uint64_t kMaxSidecarBytes = 268'435'456;

// Answers whether the bytes of a sidecar decode.
using DecodeCheck = std::function<bool(std::span<const uint8_t>)>;

// Application Support/Tavrin/<kind>; not created.
std::optional<fs::path> directory(std::string_view kind);
// "<sha256 of the path's UTF-8 bytes>.json".
std::string fileName(std::string_view documentPath);
std::optional<fs::path> url(std::string_view kind, std::string_view documentPath);

// The whole file; absent when it cannot be read: missing, not a regular file
// of this user (a named pipe, a link: logged and not followed) or larger than
// kMaxSidecarBytes (logged).
std::optional<std::vector<uint8_t>> readFile(const fs::path& file);

// Creates the folder (0700), then replaces `file` by `bytes` atomically: a
// 0600 temporary sibling, fsync, rename, folder sync. False on failure; the
// previous file then stays as it was.
bool writeAtomically(std::string_view kind, const fs::path& file, std::span<const uint8_t> bytes,
                     const DecodeCheck& decodes);
// Removes `file` (a missing file is no error).
void remove(const fs::path& file, const DecodeCheck& decodes);
// Creates the folder (a failure does not stop the copy) and replaces `to` by
// a 0600 copy of `from`; when `from` cannot be read, `to` is removed.
void copy(std::string_view kind, const fs::path& from, const fs::path& to,
          const DecodeCheck& decodes);

// Moves an existing `file` that does not decode to "<file>.unreadable" and
// logs it. Returns where it was kept.
std::optional<fs::path> keepIfUnreadable(const fs::path& file, const DecodeCheck& decodes);

}  // namespace tavrin::lognav::sidecar
