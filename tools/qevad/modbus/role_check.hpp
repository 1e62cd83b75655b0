// What a secure Modbus client's role may ask: reads need the read right, a write needs the
// write right of every block it touches (outputs, counters, configuration). A request the role
// may not make is answered with exception 1 (illegal function), as Modbus/TCP Security
// prescribes, before the map or the board see it. A write to addresses no writable block holds
// needs some write right and is then the map's (exception 2).
#pragma once

#include "config/roles.hpp"
#include "modbus/codec.hpp"

namespace qevad {
struct Identity;
}

namespace qevad::modbus {

// The right the role lacks for `request` ("read", "write_outputs", ..., "a write right" for a
// write to no writable block by a role without any), or nullptr when it may make it.
const char* missing_right(const Request& request, const Identity& identity, const Rights& rights);

}  // namespace qevad::modbus
