// The stack size of every thread qevad starts (its own and libmosquitto's), set once before
// the first one. glibc's default is the stack limit, 8 MiB each: address space and commit
// charge a small 32-bit controller pays for nothing, since no thread comes near it.
#pragma once

#include <cstddef>

namespace qevad {

inline constexpr std::size_t kThreadStackBytes = std::size_t{512} * 1024;

// Sanitizer builds keep the default: ThreadSanitizer keeps each thread's state in its static
// TLS, which glibc takes from the stack (a 512 KiB stack is refused), and AddressSanitizer's
// frames are larger.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QEVAD_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(QEVAD_SANITIZED_BUILD)
inline constexpr bool kSmallThreadStacks = false;
#else
inline constexpr bool kSmallThreadStacks = true;
#endif

// Makes kThreadStackBytes the default for threads created from now on (when
// kSmallThreadStacks); false when the default stays, by build or because the system refused.
bool use_small_thread_stacks();

}  // namespace qevad
