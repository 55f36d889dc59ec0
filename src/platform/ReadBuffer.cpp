#include "platform/ReadBuffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::platform {

namespace {

// Where the program's reads go, so that they are made.
volatile unsigned readBack = 0;

}  // namespace

void readyForReads(void* bytes, size_t size) {
    auto* out = static_cast<unsigned char*>(bytes);
    size_t done = 0;
    if (const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC); zero >= 0) {
        while (done < size) {
            const ssize_t got = ::read(zero, out + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        ::close(zero);
    }
    std::memset(out + done, 0, size - done);
    // One byte of every page (4 KiB or larger).
    unsigned sum = 0;
    for (size_t at = 0; at < size; at += 4096) sum += out[at];
    readBack = sum;
}

}  // namespace tavrin::platform
