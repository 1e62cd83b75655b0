/*
 * Arms the row's failure, runs its call under capture, then compares the result, the printed text
 * and the logged request.
 */
#include "support/driver_failure.hpp"

namespace test {

TEST_P(DriverFailureTest, ReturnsDriverResultWithItsLine) {
  const DriverFailure& row = GetParam();
  open_board(row.model);
  board().fail(row.code, -1);
  int result = 0;
  const std::string out = captured_stdout([&] { result = row.call(handle); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, row.line);
  EXPECT_EQ(only_request().code, row.code);
}

}  // namespace test
