/*
 * Keeps a running count of accepted bytes and advances it only on a positive result, so an
 * interrupted or partial write resumes at the same offset.
 */
#include "platform/WriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

int writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace tavrin::platform
