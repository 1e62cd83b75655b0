// Analog requests of the simulated board.
#include "requests.hpp"

namespace sim {

void add_analog_handlers(HandlerTable& /*table*/) {}

}  // namespace sim
