#pragma once
// Fault injection for the last step of a durable write: the sync of the
// folder that holds the new directory entry fails, every other sync passes.

#include <sys/stat.h>

#include <cerrno>

#include "persistence/DurableFile.h"

namespace tavrin::persistence::testing {

inline DurableHooks failingFolderSyncs(int error = EIO) {
    DurableHooks hooks;
    hooks.beforeSync = [error](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? error : 0;
    };
    return hooks;
}

}  // namespace tavrin::persistence::testing
