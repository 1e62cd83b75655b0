// Writes that arrive over MQTT, when enabled ([mqtt.writes]):
//
//   BASE/do/N/set        "1" or "0" (also "true"/"false", "on"/"off")
//   BASE/counter/N/set   "start", "stop" or "clear"
//   BASE/alarm/N/set     "clear"
//
// parse_command() turns the topic under BASE and the payload into a command, or into the
// reason it is ignored; the publisher runs the command and publishes the value read back.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"
#include "core/board_core.hpp"

namespace qevad::mqtt {

struct Command {
  enum class Kind { set_output, start_counter, stop_counter, clear_counter, clear_latch };
  Kind kind = Kind::set_output;
  unsigned channel = 0;
  bool on = false;  // set_output's value
  bool operator==(const Command&) const = default;
};

// The subscription that brings every set topic under `base`.
std::string command_filter(const std::string& base);

// `suffix` is the topic after "BASE/" ("do/1/set").
std::variant<Command, std::string> parse_command(std::string_view suffix, std::string_view payload,
                                                 const Identity& identity,
                                                 const MqttConfig::Writes& writes);

}  // namespace qevad::mqtt
