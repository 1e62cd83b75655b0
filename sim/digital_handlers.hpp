// The digital family's handlers, one source file per concept, registered together by
// add_digital_handlers.
#pragma once

#include <cstdint>
#include <span>

#include "requests.hpp"

namespace sim {

void add_channel_config_handlers(HandlerTable& table);
void add_filter_pulse_handlers(HandlerTable& table);
void add_counter_latch_handlers(HandlerTable& table);

// The channel of a packed channel word (bits 8-15) and of a channel record (offset 0).
inline unsigned packed_channel(std::span<const std::uint8_t> record) {
  return field<std::uint16_t>(record, 0) >> 8;
}
inline std::uint8_t packed_value(std::span<const std::uint8_t> record) {
  return static_cast<std::uint8_t>(field<std::uint16_t>(record, 0));
}
inline std::uint32_t record_channel(std::span<const std::uint8_t> record) {
  return field<std::uint32_t>(record, 0);
}
inline void set_packed_value(std::span<std::uint8_t> record, std::uint8_t value) {
  set_field<std::uint16_t>(
      record, 0, static_cast<std::uint16_t>((field<std::uint16_t>(record, 0) & 0xFF00U) | value));
}

}  // namespace sim
