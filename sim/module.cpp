// Module requests of the simulated board.
#include "requests.hpp"

namespace sim {

void add_module_handlers(HandlerTable& /*table*/) {}

}  // namespace sim
