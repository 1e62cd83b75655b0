/*
 * Lowers the process-wide default stack size by reading the current thread attributes, changing
 * only the size and writing them back.
 */
#include "thread_stacks.hpp"

#include <pthread.h>

namespace qevad {

bool use_small_thread_stacks() {
  if (!kSmallThreadStacks) return false;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                   pthread_setattr_default_np(&attributes) == 0;
  pthread_attr_destroy(&attributes);
  return set;
}

}  // namespace qevad
