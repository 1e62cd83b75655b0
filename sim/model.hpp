// The board models the simulator knows, with their channel counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ModelInfo {
  std::string name;  // the text the board answers to REQ_GET_MODULE_NAME
  std::uint32_t digital_inputs;
  std::uint32_t digital_outputs;
  std::uint32_t analog_inputs;
};

// The model of that name (QEVA-3120, QEVA-3140, QEVA-3105; case as given), or, for any other
// text, a board that answers that name with the QEVA-3140's channels.
ModelInfo model_info(std::string_view name);

// The models above by name, as the board answers them.
std::vector<std::string> known_model_names();

}  // namespace sim
