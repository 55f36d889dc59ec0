#pragma once
// Whether a sanitizer's allocator stands in for the C library's heap: tests
// of how glibc's heap grows, keeps and reuses memory (its figures, page
// faults on memory it handed out before) do not apply then.

namespace tavrin::test {

inline constexpr bool kSanitizerHeap =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace tavrin::test
