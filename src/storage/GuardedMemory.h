#pragma once
// Copies out of file mappings that survive the file being truncated on disk.
//
// Reading a page of a MAP_PRIVATE file mapping past the file's current end
// raises SIGBUS. Every read of mapped file bytes goes through guardedCopy():
// a process-wide SIGBUS handler (installed once) jumps back into the copy
// through a per-thread jump buffer, and the copy reports how many bytes it
// moved before the fault. A SIGBUS outside a guarded copy is passed on to
// whatever handler was installed before ours (or the default action).

#include <cstddef>

namespace tavrin::storage {

// Copies up to `count` bytes from mapped memory `source` to `destination`.
// Returns `count`, or the number of bytes copied before a bus error cut the
// copy short (a multiple of the internal step, possibly 0).
size_t guardedCopy(void* destination, const void* source, size_t count);

// Installs the SIGBUS handler if it is not installed yet. guardedCopy() calls
// this itself; exposed for tests.
void installBusErrorHandler();

// Number of bus errors caught inside guarded copies since the process began.
size_t caughtBusErrorCount();

}  // namespace tavrin::storage
