// Bootloader requests of the simulated board.
#include "requests.hpp"

namespace sim {

void add_bootloader_handlers(HandlerTable& /*table*/) {}

}  // namespace sim
