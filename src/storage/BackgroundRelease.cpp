#include "storage/BackgroundRelease.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tavrin::storage {

namespace {

void unmapAndClose(const void* base, size_t length, int fd) {
    if (base && length > 0) ::munmap(const_cast<void*>(base), length);
    if (fd >= 0) ::close(fd);
}

}  // namespace

platform::SerialQueue& mappingReleaseQueue() {
    static platform::SerialQueue queue("storage.mapping-release");
    return queue;
}

void releaseMapping(const void* base, size_t length, int fd) {
    if (length < kBackgroundReleaseBytes) {
        unmapAndClose(base, length, fd);
        return;
    }
    mappingReleaseQueue().async([base, length, fd] { unmapAndClose(base, length, fd); });
}

}  // namespace tavrin::storage
