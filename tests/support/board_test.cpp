/*
 * Resets the one simulated board that tests share before each test, and closes the handle that
 * open_board stored after it.
 */
#include "support/board_test.hpp"

#include <algorithm>

namespace test {

sim::Answer writes(Bytes bytes, int result) {
  return [bytes = std::move(bytes), result](sim::Board&, std::span<std::uint8_t> out) {
    // The shorter length wins: 4 bytes into a 2-byte record copy 2, and a longer record keeps its
    // tail.
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return result;
  };
}

void BoardTest::SetUp() {
  sim::board().reset();
  sim::board().set_fast_sleep(true);
  sim::board().keep_request_log(true);
  // The profile as the library has it at load, whatever earlier tests in this process did.
  g_DevType = g_DevDiTotal = g_DevDoTotal = g_DevAiTotal = g_DevAoTotal = 0;
}

void BoardTest::TearDown() {
  // Only the latest handle is closed, since a second open_board overwrites it.
  if (handle >= 0) QevaIO_Close(handle);
}

int BoardTest::open_board(std::string_view model) {
  sim::board().reset(model);
  sim::board().set_fast_sleep(true);
  captured_stdout([&] { handle = QevaIO_Open(nullptr); });
  sim::board().clear_requests();
  return handle;
}

sim::LoggedRequest BoardTest::only_request() {
  const auto log = requests();
  EXPECT_EQ(log.size(), 1U) << "expected exactly one driver request";
  // EXPECT_EQ doesn't stop the test, and front() on an empty log is undefined.
  return log.empty() ? sim::LoggedRequest{0, false, {}} : log.front();
}

}  // namespace test
