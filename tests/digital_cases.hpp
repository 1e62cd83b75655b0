// Checks that every digital per-channel operation shares, run over each family's table of rows:
// the record an operation sends and the line it writes when the driver refuses, what a getter
// delivers from the driver's answer, and the unsigned channel bound.
#pragma once

#include <climits>
#include <functional>
#include <ostream>
#include <vector>

#include "support/board_test.hpp"

namespace test {

// What getters find in their outputs when they must not have written them.
constexpr std::uint8_t kByteUntouched = 0xA5;
constexpr std::int32_t kWordUntouched = 0x5A5A5A5A;

// One operation called with fixed arguments on a QEVA-3120 (12 inputs, 12 outputs).
struct RequestCase {
  const char* name;
  std::uint32_t code;
  std::function<int(int handle)> call;
  Bytes record;      // the record as sent
  const char* line;  // the failure line for a driver result of -1
};

// A getter on a QEVA-3120 whose driver answers with `answer`; `call` presets its outputs to the
// untouched values and reports them after the call, in parameter order.
struct GetterCase {
  const char* name;
  std::uint32_t code;
  Bytes answer;
  std::function<int(int handle, std::vector<long long>& outputs)> call;
  std::vector<long long> delivered;
  std::vector<long long> untouched;
};

// An operation that takes an input (DI) or output (DO) channel.
enum class Side { Input, Output };
struct BoundCase {
  const char* name;
  Side side;
  std::function<int(int handle, std::int32_t channel)> call;
};

// Rows print as their names in test listings.
inline void PrintTo(const RequestCase& row, std::ostream* os) { *os << row.name; }
inline void PrintTo(const GetterCase& row, std::ostream* os) { *os << row.name; }
inline void PrintTo(const BoundCase& row, std::ostream* os) { *os << row.name; }

class DigitalTest : public BoardTest {
 protected:
  void check_request(const RequestCase& row) {
    open_board("QEVA-3120");
    int result = 1;
    std::string out = captured_stdout([&] { result = row.call(handle); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(only_request().code, row.code);
    EXPECT_EQ(only_request().bytes, row.record);

    board().clear_requests();
    board().fail(row.code, sim::kRefused);
    out = captured_stdout([&] { result = row.call(handle); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, row.line);
    EXPECT_EQ(only_request().bytes, row.record) << "the same record when refused";
  }

  void check_getter(const GetterCase& row) {
    open_board("QEVA-3120");
    std::vector<long long> outputs;
    board().answer(row.code, writes(row.answer));
    EXPECT_EQ(row.call(handle, outputs), 0);
    EXPECT_EQ(outputs, row.delivered);

    // The driver writes its answer but refuses: nothing reaches the caller.
    outputs.clear();
    board().answer(row.code, writes(row.answer, 0x51));
    captured_stdout([&] { EXPECT_EQ(row.call(handle, outputs), 0x51); });
    EXPECT_EQ(outputs, row.untouched);
  }

  // On a QEVA-3105, whose input and output totals differ (5 and 4).
  void check_bound(const BoundCase& row) {
    open_board("QEVA-3105");
    const auto total = static_cast<std::int32_t>(row.side == Side::Input ? 5 : 4);
    for (const std::int32_t channel : {0, total - 1}) {
      board().clear_requests();
      EXPECT_EQ(row.call(handle, channel), 0) << "channel " << channel;
      EXPECT_EQ(requests().size(), 1U) << "channel " << channel;
    }
    board().clear_requests();
    for (const std::int32_t channel : {total, 255, 256, -1, INT_MIN}) {
      int result = 0;
      const std::string out = captured_stdout([&] { result = row.call(handle, channel); });
      EXPECT_EQ(result, ERR_INVALID_PARAMETER) << "channel " << channel;
      EXPECT_EQ(out, "") << "channel " << channel;
    }
    EXPECT_TRUE(requests().empty());

    // As before any board was identified: no channel at all.
    g_DevDiTotal = g_DevDoTotal = 0;
    EXPECT_EQ(row.call(handle, 0), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(requests().empty());

    // A profile wider than the board lets the channel through; the board refuses it.
    g_DevDiTotal = g_DevDoTotal = 32;
    captured_stdout([&] { EXPECT_EQ(row.call(handle, total), -1); });
    EXPECT_EQ(requests().size(), 1U);
  }
};

}  // namespace test
