// Module-wide settings of the simulated board: the module configuration bytes, the watchdog
// time-out and a small ASCII command responder.
//
// Module configuration (REQ_GET_MODULE_CONFIG answers `config` as it stands). The write request
// REQ_SET_MODULE_CONFIG carries the new configuration byte followed by the constants 6, 0, 1, 1;
// a write whose bytes 1-4 differ is refused with -1 and changes nothing, otherwise byte 0
// replaces config[0] and bytes 1-3 of `config` stay.
//
// Watchdog: REQ_GET_WDT_TIMEOUT answers `watchdog_timeout`; REQ_SET_WDT_TIMEOUT stores any value
// and leaves the record as sent.
//
// ASCII commands (REQ_DIRECT_ASCII_COMMAND). The command is the record's command length (more
// than 64 is refused with -1) of characters; one trailing carriage return is ignored. Replies:
//   "$M"           the identity query: "!" followed by the model name
//   "ECHO <text>"  <text> as given (an empty text replies nothing)
//   anything else  "?" (an empty command too)
// Each answered command is appended to `commands`. A reply never exceeds 64 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model.hpp"

namespace sim {

struct ModuleState {
  std::array<std::uint8_t, 4> config{0x01, 0x06, 0x00, 0x01};
  std::int32_t watchdog_timeout = 100;
  std::vector<std::string> commands;  // as the board received them

  void reset(const ModelInfo&) { *this = ModuleState{}; }
};

}  // namespace sim
