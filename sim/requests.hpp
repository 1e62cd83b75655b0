// What the driver knows of each request code: the record's shape, size and direction. The
// simulator copies a record in and out by exactly this size, so a library record that is too
// short shows up under AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "board.hpp"

namespace sim {

enum class Shape {
  Fixed,       // a record of `size` bytes
  None,        // no record: the address is null
  CallerText,  // the caller's text buffer: the driver writes a NUL-terminated text of at most
               // `size` bytes, terminator included
  IoConfigs,   // the caller's configuration buffer: one byte per digital input, then per output
};

enum class Direction { In, Out, InOut };

struct RequestShape {
  Shape shape;
  std::size_t size;
  Direction direction;
  const char* name;  // the library operation that makes the request
};

// nullptr for a code the driver does not know.
const RequestShape* request_shape(std::uint32_t code);
// Every code the driver knows.
const std::map<std::uint32_t, RequestShape>& request_shapes();

// The board's own answers, one family per source file.
using HandlerTable = std::map<std::uint32_t, Answer>;
void add_identity_handlers(HandlerTable& table);
void add_digital_handlers(HandlerTable& table);
void add_module_handlers(HandlerTable& table);
void add_analog_handlers(HandlerTable& table);
void add_bootloader_handlers(HandlerTable& table);

}  // namespace sim
