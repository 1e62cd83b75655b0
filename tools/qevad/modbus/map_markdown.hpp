// The register map of a model as Markdown tables, for docs/modbus.md (`qevad --register-map`).
#pragma once

#include <string>

#include "core/board_core.hpp"

namespace qevad::modbus {

std::string map_markdown(const Identity& identity);

}  // namespace qevad::modbus
