// Analog inputs of the simulated board.
#pragma once

#include "model.hpp"

namespace sim {

struct AnalogState {
  void reset(const ModelInfo&) { *this = AnalogState{}; }
};

}  // namespace sim
