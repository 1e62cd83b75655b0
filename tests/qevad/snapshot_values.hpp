// Snapshots for tests of the views: plain values as current points, a word as bits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/board_core.hpp"

namespace qevad::test {

template <class T>
std::vector<Point<T>> current(const std::vector<T>& values) {
  std::vector<Point<T>> points;
  for (const T& value : values) points.push_back({value, {Validity::State::current, {}, {}}});
  return points;
}

inline std::vector<Point<bool>> bits(std::uint32_t word, unsigned count) {
  std::vector<bool> values;
  for (unsigned n = 0; n < count; ++n) values.push_back(((word >> n) & 1U) != 0);
  return current(std::vector<bool>(values.begin(), values.end()));
}

// A point whose latest read failed with no good value before.
template <class T>
Point<T> failed(const char* function, int status) {
  return {T{}, {Validity::State::failed, {status, function}, {}}};
}

}  // namespace qevad::test
