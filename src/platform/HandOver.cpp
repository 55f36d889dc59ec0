/*
 * GCC's macro or Clang's feature test decides whether both functions pass the tag to
 * ThreadSanitizer as a release and acquire pair; otherwise their bodies are empty.
 */
#include "platform/HandOver.h"

#if defined(__SANITIZE_THREAD__)
#define TAVRIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_TSAN 1
#endif
#endif
#ifdef TAVRIN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tavrin::platform {

void handOverRelease([[maybe_unused]] const void* tag) {
#ifdef TAVRIN_TSAN
    __tsan_release(const_cast<void*>(tag));
#endif
}

void handOverAcquire([[maybe_unused]] const void* tag) {
#ifdef TAVRIN_TSAN
    __tsan_acquire(const_cast<void*>(tag));
#endif
}

}  // namespace tavrin::platform
