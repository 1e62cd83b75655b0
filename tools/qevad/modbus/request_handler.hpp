// Serving one decoded Modbus request through the register map: reads become queries to the
// core (one turn), writes become one batch of commands with the connection's origin, and the
// codec encodes the answer. It knows the table and the core, not sockets.
#pragma once

#include <optional>
#include <string>

#include "config.hpp"
#include "core/board_core.hpp"
#include "modbus/codec.hpp"
#include "modbus/statistics.hpp"

namespace qevad::modbus {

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

// Who is asking: "modbus" (or "mbaps" and a role) and the peer's address; the write areas are
// taken from `settings` (narrowed by `role_writes` when the peer has a role).
struct Peer {
  const char* protocol = "modbus";
  std::string address;
  std::string principal;
  std::optional<WriteAreas> role_writes;
};

Outcome serve(const Request& request, BoardCore& core, const Settings& settings,
              const Statistics& statistics, const Peer& peer, Response& response);

}  // namespace qevad::modbus
