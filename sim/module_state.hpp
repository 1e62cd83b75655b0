// Module-wide settings of the simulated board.
#pragma once

#include "model.hpp"

namespace sim {

struct ModuleState {
  void reset(const ModelInfo&) { *this = ModuleState{}; }
};

}  // namespace sim
