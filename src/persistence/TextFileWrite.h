#pragma once
// Writes a small text file the user chose (a report, an exported record) so
// that a reader sees either the old file or the whole new one: a temporary
// beside the target, synced, renamed over it, then the folder synced (the
// syncs may be left out, see ReplaceSync). A
// replaced file keeps its permission bits and a new one gets the usual ones
// for the user's umask, unless a mode is given (private records: 0600).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/SystemError.h"

namespace tavrin::persistence {

// Whether the new file reaches the disk before it replaces the target (and
// the rename after it), or is only put in place in one step. A sync waits
// for whatever the disk has queued before it, other programs' writes and a
// line index filling its scratch file included: seconds on a busy disk.
enum class ReplaceSync { synced, unsynced };

// None on success; the failing step's error otherwise (the temporary is
// removed, the target untouched unless the rename already happened).
std::optional<platform::SystemError> replaceTextFile(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     std::optional<mode_t> mode = std::nullopt,
                                                     ReplaceSync sync = ReplaceSync::synced);

}  // namespace tavrin::persistence
