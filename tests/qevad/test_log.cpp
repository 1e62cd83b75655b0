// The limiter for lines a peer can cause: a burst per window, and every line dropped is counted
// and said once, in the next line let through.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "log.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LineLimiterTest, DropsAfterTheBurstAndCountsWhatItDroppedInTheNextLine) {
  qevad::log::LineLimiter limiter(2, 300ms);
  EXPECT_EQ(limiter.admit(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(limiter.admit(), std::optional<std::uint64_t>(0));
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> let_through;
  // Bounded: the window is 300 ms, the loop gives up after 5 s.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!(let_through = limiter.admit()) && std::chrono::steady_clock::now() < give_up) ++dropped;
  ASSERT_TRUE(let_through) << "a new window lets lines through again";
  EXPECT_GT(dropped, 0U);
  EXPECT_EQ(*let_through, dropped) << "every dropped line is counted, none twice";
  EXPECT_EQ(limiter.admit(), std::optional<std::uint64_t>(0)) << "said once";
}

}  // namespace
