/*
 * Renders the register map of one board identity as Markdown text. After a heading with the model
 * come four tables, one per Modbus area, each made by walking the whole of register_map() and
 * keeping the blocks of that area. The item counts come from the identity, so ranges and rows
 * differ between models while the start addresses stay the same.
 */
#include "modbus/map_markdown.hpp"

#include "modbus/register_map.hpp"

namespace qevad::modbus {
namespace {

const char* area_name(Area area) {
  switch (area) {
    case Area::coils:
      return "Coils (functions 1, 5, 15)";
    case Area::discrete_inputs:
      return "Discrete inputs (function 2)";
    case Area::input_registers:
      return "Input registers (function 4)";
    case Area::holding_registers:
      return "Holding registers (functions 3, 6, 16, 23)";
  }
  return "";
}

// Takes the core's write area, not the Modbus address area of the same name in this namespace.
const char* access_name(qevad::Area access) {
  switch (access) {
    case qevad::Area::read_only:
      return "-";
    case qevad::Area::outputs:
      return "outputs";
    case qevad::Area::counters:
      return "counters";
    case qevad::Area::configuration:
      return "configuration";
  }
  return "";
}

}  // namespace

std::string map_markdown(const Identity& id) {
  std::string out = "### " + id.model + "\n";
  for (const Area area :
       {Area::discrete_inputs, Area::coils, Area::input_registers, Area::holding_registers}) {
    out += "\n" + std::string(area_name(area)) + ":\n\n";
    out += "| addresses | name | count | size | writes | content |\n|---|---|---|---|---|---|\n";
    for (const Block& b : register_map()) {
      // Skipping empty blocks also keeps size above 0; otherwise the end of the range would come
      // out below its start.
      if (b.area != area || b.items(id) == 0) continue;
      // Addresses count registers, items count values: 8 counters of width 2 from 100 give the
      // range 100-115.
      const unsigned size = b.items(id) * b.width;
      const std::string range =
          size == 1 ? std::to_string(b.start)
                    : std::to_string(b.start) + "-" + std::to_string(b.start + size - 1);
      const bool bits = area == Area::coils || area == Area::discrete_inputs;
      out += "| " + range + " | " + b.name + " | " + std::to_string(b.items(id)) + " | " +
             (b.width == 2 ? "2 registers" : (bits ? "bit" : "register")) + " | " +
             access_name(b.access()) + " | " + b.description + " |\n";
    }
  }
  return out;
}

}  // namespace qevad::modbus
