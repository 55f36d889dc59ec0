/*
 * Gives file mappings and their descriptors back to the system: small ones on the calling thread,
 * large ones through one serial queue that runs them one after another.
 */
#include "storage/BackgroundRelease.h"

#include <sys/mman.h>
#include <unistd.h>

#include "storage/ScratchDirectory.h"

namespace tavrin::storage {

namespace {

void unmapAndClose(const void* base, size_t length, int fd) {
    if (base && length > 0) ::munmap(const_cast<void*>(base), length);
    if (fd >= 0) ::close(fd);
}

}  // namespace

// The queue is created by the first call, and only once even when several threads make that call
// together.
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

void releaseScratchFile(const void* base, size_t length, int fd, const std::filesystem::path& file,
                        uint64_t fileBytes) {
    // The file's size decides here, not the mapping's length, so a large file with a small
    // mapping, or none, still goes to the queue.
    if (fileBytes < kBackgroundReleaseBytes) {
        unmapAndClose(base, length, fd);
        ::unlink(file.c_str());
        return;
    }
    const std::filesystem::path aside = ScratchDirectory::setAside(file);
    // After the unmap and the close: the other process's removal then drops
    // the file's last reference.
    mappingReleaseQueue().async([base, length, fd, aside] {
        unmapAndClose(base, length, fd);
        ScratchDirectory::removeInOtherProcess(aside);
    });
}

}  // namespace tavrin::storage
