// The fixture most tests use: a fresh simulated board and a device profile as at load.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "qevaapi.h"
#include "support/stdout_capture.hpp"

namespace test {

using Bytes = std::vector<std::uint8_t>;

// The native bytes of each field in turn, as a record holds them.
template <typename... Fields>
Bytes record(Fields... fields) {
  Bytes bytes;
  (
      [&] {
        const std::size_t at = bytes.size();
        bytes.resize(at + sizeof fields);
        std::memcpy(bytes.data() + at, &fields, sizeof fields);
      }(),
      ...);
  return bytes;
}

// An answer that writes `bytes` at the start of the record and returns `result`.
sim::Answer writes(Bytes bytes, int result = 0);

// Names parameterised cases after their row's `name` field.
struct RowName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
    std::string name;
    for (const char c : std::string(row.param.name))
      name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
    return name.empty() ? "row" + std::to_string(row.index) : name;
  }
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the simulated board of that model (any name text) without capturing its lines,
  // then clears the request log. Returns the handle, which TearDown closes.
  int open_board(std::string_view model = "QEVA-3140");

  static sim::Board& board() { return sim::board(); }
  static std::vector<sim::LoggedRequest> requests() { return sim::board().requests(); }
  // The single request issued since the log was last cleared (fails the test otherwise).
  static sim::LoggedRequest only_request();

  int handle = -1;
};

}  // namespace test
