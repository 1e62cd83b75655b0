// Threads started after the call, by std::thread or by a C library's pthread_create without
// attributes (libmosquitto's), get the small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <thread>

#include "thread_stacks.hpp"

namespace {

std::size_t own_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

void* record_stack_size(void* size) {
  *static_cast<std::size_t*>(size) = own_stack_size();
  return nullptr;
}

TEST(ThreadStacksTest, EveryNewThreadGetsTheSmallStack) {
  if (!qevad::kSmallThreadStacks) GTEST_SKIP() << "a sanitizer build keeps the default stacks";
  pthread_attr_t before;
  ASSERT_EQ(pthread_getattr_default_np(&before), 0);
  ASSERT_TRUE(qevad::use_small_thread_stacks());

  std::size_t from_std_thread = 0;
  std::thread([&] { from_std_thread = own_stack_size(); }).join();
  std::size_t from_pthread = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, record_stack_size, &from_pthread), 0);
  pthread_join(thread, nullptr);

  // The other tests of this program keep the default they started with.
  pthread_setattr_default_np(&before);
  pthread_attr_destroy(&before);
  EXPECT_EQ(from_std_thread, qevad::kThreadStackBytes);
  EXPECT_EQ(from_pthread, qevad::kThreadStackBytes);
}

}  // namespace
