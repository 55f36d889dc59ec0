#pragma once
// Checks of the threading rules. Objects confined to the main thread (the
// document, its stores, views) start their public entries with
// TAVRIN_ASSERT_MAIN_THREAD(); in a debug build (or with
// -DTAVRIN_THREAD_CHECKS=ON) a call from another thread aborts with the name
// of the entry, in other builds the check costs nothing. Getters that only
// read a member return mainThreadRead(member).

#include <source_location>

namespace tavrin::platform {

// Whether the calling thread is the main loop's thread. Without an installed
// main loop (command-line tools, some tests) every thread counts as main.
bool isMainThread();

// Aborts with a message naming `where` unless isMainThread().
void assertMainThread(const char* where);

#if !defined(NDEBUG) || defined(TAVRIN_THREAD_CHECKS)
inline constexpr bool kThreadChecks = true;
#define TAVRIN_ASSERT_MAIN_THREAD() ::tavrin::platform::assertMainThread(__func__)
#else
inline constexpr bool kThreadChecks = false;
#define TAVRIN_ASSERT_MAIN_THREAD() ((void)0)
#endif

// `value`, read by a getter of an object confined to the main thread: the
// check of TAVRIN_ASSERT_MAIN_THREAD() for the getter that calls it.
template <class T>
const T& mainThreadRead(const T& value,
                        std::source_location where = std::source_location::current()) {
    if constexpr (kThreadChecks) assertMainThread(where.function_name());
    return value;
}

}  // namespace tavrin::platform
