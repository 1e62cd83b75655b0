// The shared check of single-request operations whose driver request fails: the driver's result
// comes back unchanged, the operation writes exactly its failure line, and only its one request
// went out. A file instantiates DriverFailureTest with rows of its own operations.
#pragma once

#include <functional>
#include <ostream>

#include "support/board_test.hpp"

namespace test {

struct DriverFailure {
  const char* name;
  std::uint32_t code;
  std::function<int(int handle)> call;  // also checks that its outputs stay untouched
  const char* line;                     // for a result of -1
  const char* model = "QEVA-3105";
};
inline void PrintTo(const DriverFailure& row, std::ostream* out) { *out << row.name; }

class DriverFailureTest : public BoardTest, public ::testing::WithParamInterface<DriverFailure> {};

}  // namespace test
