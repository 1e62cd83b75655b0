/*
 * Works out which right a request lacks by combining its function code with the register blocks
 * its write range overlaps. The function code sorts the request into reading, writing or both, and
 * the blocks then say which write rights are needed. The check only looks things up and changes
 * nothing, so the caller builds the refusal from the returned text.
 */
#include "modbus/role_check.hpp"

#include "modbus/register_map.hpp"

namespace qevad::modbus {

namespace {

// The blocks of `area` that [first, first + count) overlaps, by the write right they need.
struct Touched {
  bool outputs = false;
  bool counters = false;
  bool configuration = false;
};

Touched touched(Area area, unsigned first, unsigned count, const Identity& identity) {
  Touched out;
  const unsigned end = first + count;
  for (const Block& block : register_map()) {
    if (block.area != area) continue;
    const unsigned block_end = block.start + block.items(identity) * block.width;
    // Both ranges are half-open: a block at 100 with 4 items of width 2 ends at 108, so a write
    // starting at 107 touches it and one starting at 108 does not.
    if (first >= block_end || end <= block.start) continue;
    switch (block.access()) {
      case qevad::Area::outputs:
        out.outputs = true;
        break;
      case qevad::Area::counters:
        out.counters = true;
        break;
      case qevad::Area::configuration:
        out.configuration = true;
        break;
      case qevad::Area::read_only:
        break;
    }
  }
  return out;
}

}  // namespace

const char* missing_right(const Request& request, const Identity& identity, const Rights& rights) {
  bool reads = false;
  bool writes = false;
  switch (static_cast<Function>(request.function)) {
    case Function::read_coils:
    case Function::read_discrete_inputs:
    case Function::read_holding_registers:
    case Function::read_input_registers:
    case Function::encapsulated_interface:
      reads = true;
      break;
    case Function::write_single_coil:
    case Function::write_single_register:
    case Function::write_multiple_coils:
    case Function::write_multiple_registers:
      writes = true;
      break;
    case Function::read_write_registers:
      reads = writes = true;
      break;
  }
  // A function code outside the switch sets neither flag and so passes here.
  if (reads && !rights.read) return "read";
  if (!writes) return nullptr;
  const Area area = request.bits() ? Area::coils : Area::holding_registers;
  const Touched needs = touched(area, request.write_address, request.write_count, identity);
  if (needs.outputs && !rights.write_outputs) return "write_outputs";
  if (needs.counters && !rights.write_counters) return "write_counters";
  if (needs.configuration && !rights.write_configuration) return "write_configuration";
  // Decides when no writable block was touched.
  if (!rights.any_write()) return "a write right";
  return nullptr;
}

}  // namespace qevad::modbus
