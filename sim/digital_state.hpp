// Digital channels of the simulated board.
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

struct DigitalState {
  // Channel n is bit n. Inputs are set by tests (or the environment); outputs by the library.
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;

  void reset(const ModelInfo&) { *this = DigitalState{}; }
};

}  // namespace sim
