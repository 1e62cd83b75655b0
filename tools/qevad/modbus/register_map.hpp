// The register map: one table of blocks (area, first address, channels per model, board calls)
// from which requests are served and docs/modbus.md is made (`qevad --register-map`). It
// knows addresses and board calls, not frames or sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board_owner.hpp"
#include "config.hpp"
#include "modbus/codec.hpp"
#include "modbus/statistics.hpp"

namespace qevad::modbus {

enum class Area : std::uint8_t { coils, discrete_inputs, input_registers, holding_registers };

// Which [modbus.writes] switch a block's writes need; read_only blocks take none.
enum class Access : std::uint8_t { read_only, outputs, counters, configuration };

struct MapContext {
  int handle = -1;
  const Identity* identity = nullptr;
  const Statistics* statistics = nullptr;
  WordOrder word_order = WordOrder::abcd;
};

// A run of addresses: `items(identity)` values (0: the model has none, so no addresses) of
// `width` registers each (2: a 32-bit value, in the configured word order).
struct Block {
  Area area;
  std::uint16_t start;
  const char* name;
  const char* description;
  unsigned (*items)(const Identity&);
  unsigned width;
  Access access;
  std::uint32_t max_value;  // a write above it: exception 3
  CallStatus (*read)(const MapContext&, unsigned first, unsigned count, std::uint32_t* values);
  CallStatus (*write)(const MapContext&, unsigned first, unsigned count,
                      const std::uint32_t* values);
};

std::span<const Block> register_map();

struct Settings {
  WordOrder word_order = WordOrder::abcd;
  ModbusConfig::Writes writes;
};

// How a request went: answered, or with an exception; `failure` names the library call that a
// device failure (4) or a refused value (3) came from.
struct Outcome {
  std::optional<Exception> exception;
  CallStatus failure;
};

// Serves one decoded request in one turn on the board and builds its response (the exception
// response included).
Outcome serve(const Request& request, BoardOwner& board, const Settings& settings,
              const Statistics& statistics, Response& response);

// The map of the board's model as Markdown tables, for docs/modbus.md.
std::string map_markdown(const Identity& identity);

}  // namespace qevad::modbus
