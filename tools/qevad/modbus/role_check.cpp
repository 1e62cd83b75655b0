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
  const bool identification =
      request.function == static_cast<std::uint8_t>(Function::encapsulated_interface);
  if ((request.reads() || identification) && !rights.read) return "read";
  if (!request.writes()) return nullptr;
  if (!rights.any_write()) return "write";
  const Area area = request.bits() ? Area::coils : Area::holding_registers;
  const Touched needs = touched(area, request.write_address, request.write_count, identity);
  if (needs.outputs && !rights.write_outputs) return "write_outputs";
  if (needs.counters && !rights.write_counters) return "write_counters";
  if (needs.configuration && !rights.write_configuration) return "write_configuration";
  return nullptr;
}

}  // namespace qevad::modbus
