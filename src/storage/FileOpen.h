#pragma once
// The small open calls shared by storage, saving and the tail reader.

#include <filesystem>
#include <string>

namespace tavrin::storage {

// open(path, O_RDONLY | O_CLOEXEC): the descriptor, or -1 with errno set.
int openReadOnly(const std::string& path);

// Opens a path read-only (files or folders) for syncing; `flags` and `mode`
// are accepted for the callers' spelling but only O_RDONLY is used.
// Returns the descriptor, or -1 with errno set.
int openPath(const std::string& path, int flags = 0, unsigned mode = 0);

// The path with symbolic links at its last component followed (at most
// kCanonicalLinkHops hops). Folders above stay as written; a dangling link
// resolves to the link itself. Never fails.
std::filesystem::path canonicalFileURL(const std::filesystem::path& url);
inline constexpr int kCanonicalLinkHops = 32;

}  // namespace tavrin::storage
