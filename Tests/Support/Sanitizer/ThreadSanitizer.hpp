#pragma once
// Whether this build runs under ThreadSanitizer, as clang and GCC each signal it.

#if defined(__SANITIZE_THREAD__)
#define TESTSUPPORT_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTSUPPORT_UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace testsupport {

#ifdef TESTSUPPORT_UNDER_THREAD_SANITIZER
inline constexpr bool underThreadSanitizer = true;
#else
inline constexpr bool underThreadSanitizer = false;
#endif

}  // namespace testsupport
