/*
 * Checks one incoming MQTT write and names the operation it asks for, without touching the board.
 * The topic is cut into family and channel, then family, write permission, channel range and
 * payload are tested in that order. The first test to fail supplies the text returned in place of
 * a Command.
 */
#include "mqtt/commands.hpp"

#include <array>
#include <optional>

#include "core/channel.hpp"

namespace qevad::mqtt {
namespace {

// Both views point into the caller's topic text and must not outlive it.
struct Topic {
  std::string_view family;
  std::string_view channel;
};

// "do/1/set" into "do" and "1"; nothing for any other shape.
std::optional<Topic> split(std::string_view suffix) {
  constexpr std::string_view kSet = "/set";
  if (suffix.size() <= kSet.size() || suffix.substr(suffix.size() - kSet.size()) != kSet)
    return std::nullopt;
  suffix.remove_suffix(kSet.size());
  const std::size_t slash = suffix.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Cut at the first slash: "do/1/x/set" gives the channel "1/x", left for the channel check to
  // judge.
  return Topic{suffix.substr(0, slash), suffix.substr(slash + 1)};
}

// Exact, case-sensitive match: "ON" and "1 " are no values.
std::optional<bool> switch_value(std::string_view payload) {
  for (std::string_view on : {"1", "true", "on"})
    if (payload == on) return true;
  for (std::string_view off : {"0", "false", "off"})
    if (payload == off) return false;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 32;
  std::string shown;
  // Text from outside ends up in log lines, so control characters and non-ASCII bytes become '?'.
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison.
  for (char c : text.substr(0, kShown)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return "'" + shown + (text.size() > kShown ? "...'" : "'");
}

}  // namespace

std::string command_filter(const std::string& base) { return base + "/+/+/set"; }

std::variant<Command, std::string> parse_command(std::string_view suffix, std::string_view payload,
                                                 const Identity& identity,
                                                 const MqttConfig::Writes& writes) {
  const auto topic = split(suffix);
  if (!topic) return std::string("not a set topic");
  const bool output = topic->family == "do";
  const bool counter = topic->family == "counter";
  const bool alarm = topic->family == "alarm";
  if (!output && !counter && !alarm) return "no family " + quoted(topic->family) + " takes writes";
  // Alarms have no switch of their own; they follow the counters'.
  if ((output && !writes.outputs) || (!output && !writes.counters))
    return std::string("writes to ") + (output ? "outputs" : "counters and alarms") +
           " are off ([mqtt.writes])";

  // The channel as we name it: decimal, no sign, no leading zeros.
  const auto channel = parse_channel(topic->channel);
  // Counters and alarms exist once per digital input. With a total of 4, channel 3 is the last
  // accepted.
  const unsigned total = output ? identity.digital_outputs : identity.digital_inputs;
  if (!channel || *channel >= total)
    return "no channel " + quoted(topic->channel) + " (the " + identity.model + " has " +
           std::to_string(total) + ")";

  Command command;
  command.channel = *channel;
  if (output) {
    const auto on = switch_value(payload);
    if (!on) return "payload " + quoted(payload) + " is not 1 or 0";
    command.kind = Command::Kind::set_output;
    command.on = *on;
  } else if (counter && payload == "start") {
    command.kind = Command::Kind::start_counter;
  } else if (counter && payload == "stop") {
    command.kind = Command::Kind::stop_counter;
  } else if (payload == "clear") {
    // Outputs were handled above, so what is not a counter here is an alarm.
    command.kind = counter ? Command::Kind::clear_counter : Command::Kind::clear_latch;
  } else {
    return "payload " + quoted(payload) + " is not " + (counter ? "start, stop or clear" : "clear");
  }
  return command;
}

}  // namespace qevad::mqtt
