// Whether AddressSanitizer watches the value arenas, and the marks it keeps
// on their released blocks (nothing in other builds).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_ARENA_ASAN 1
#endif
#endif
#if defined(QUARN_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#define QUARN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QUARN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QUARN_POISON(p, n) ((void)(p), (void)(n))
#define QUARN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
