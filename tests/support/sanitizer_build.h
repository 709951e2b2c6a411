#pragma once

// Which sanitizer runtime the test program is built with, whichever compiler
// built it: GCC defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang
// answers __has_feature instead.
#if defined(__SANITIZE_ADDRESS__)
#define ZKTEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZKTEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZKTEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZKTEST_THREAD_SANITIZER 1
#endif
#endif

#if defined(ZKTEST_ADDRESS_SANITIZER) || defined(ZKTEST_THREAD_SANITIZER)
#define ZKTEST_SANITIZED 1
#endif
