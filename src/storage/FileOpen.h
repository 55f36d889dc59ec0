#pragma once
// The small open calls shared by storage, saving and the tail reader.

#include <string>

namespace tavrin::storage {

// open(path, O_RDONLY | O_CLOEXEC): the descriptor, or -1 with errno set.
int openReadOnly(const std::string& path);

// Opens a path read-only (files or folders) for syncing; `flags` and `mode`
// are accepted for the callers' spelling but only O_RDONLY is used.
// Returns the descriptor, or -1 with errno set.
int openPath(const std::string& path, int flags = 0, unsigned mode = 0);

}  // namespace tavrin::storage
