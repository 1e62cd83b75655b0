// The register map: one table of blocks (area, first address, items per model, what each item
// is) from which requests are served (request_handler.hpp) and docs/modbus.md is made
// (map_markdown.hpp, `qevad --register-map`). It describes; it calls nothing.
#pragma once

#include <cstdint>
#include <span>

#include "core/board_core.hpp"
#include "modbus/statistics.hpp"

namespace qevad::modbus {

enum class Area : std::uint8_t { coils, discrete_inputs, input_registers, holding_registers };

// Where a block's items come from.
enum class Source : std::uint8_t {
  board,   // item i is kinds[i % kinds.size()] of channel i / kinds.size(), through the core
  word,    // one item: every channel of kinds[0] (input or output) as a bit mask
  clear,   // coils that read 0; writing 1 runs kinds[0] (counter_clear, latch_clear)
  daemon,  // the daemon's own status (`status`)
};

// What the daemon's status registers read.
struct StatusSource {
  const Statistics& statistics;
  const Identity& identity;
  const Snapshot& snapshot;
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
  Source source;
  std::span<const Kind> kinds;                                  // board, word, clear
  std::uint32_t (*status)(const StatusSource&, unsigned item);  // daemon

  // The core's write area of its items; read_only for what Modbus cannot write.
  qevad::Area access() const;
  // The kind and channel of item `i` (Source::board).
  Kind kind_of(unsigned i) const { return kinds[i % kinds.size()]; }
  unsigned channel_of(unsigned i) const { return i / static_cast<unsigned>(kinds.size()); }
};

std::span<const Block> register_map();

}  // namespace qevad::modbus
