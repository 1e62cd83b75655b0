// The simulated board's firmware bootloader.
#pragma once

#include "model.hpp"

namespace sim {

struct BootloaderState {
  void reset(const ModelInfo&) { *this = BootloaderState{}; }
};

}  // namespace sim
