// The stack size of every thread qevad starts (its own and libmosquitto's), set once before
// the first one. glibc's default is the stack limit, 8 MiB each: address space and commit
// charge a small 32-bit controller pays for nothing, since no thread comes near it.
#pragma once

#include <cstddef>

namespace qevad {

inline constexpr std::size_t kThreadStackBytes = std::size_t{512} * 1024;

// Makes kThreadStackBytes the default for threads created from now on; false (and the
// default kept) when the system refuses.
bool use_small_thread_stacks();

}  // namespace qevad
