/*
 * Compares the calling thread with the main loop's and aborts on a mismatch.
 */
#include "platform/ThreadChecks.h"

#include <cstdio>
#include <cstdlib>

#include "platform/MainLoop.h"

namespace tavrin::platform {

bool isMainThread() {
    // The order matters: mainLoop() is reached only when one is installed.
    return !hasMainLoop() || mainLoop().isMainThread();
}

void assertMainThread(const char* where) {
    if (isMainThread()) return;
    std::fprintf(stderr, "Tavrin: %s called off the main thread\n", where);
    std::abort();
}

}  // namespace tavrin::platform
