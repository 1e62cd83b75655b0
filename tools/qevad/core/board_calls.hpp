// The library calls the core makes, each returning a CallStatus that names the function; only
// the core includes this file. One getter and one setter per kind, so a command's write and its
// read-back are the same two lines for every kind.
#pragma once

#include <cstdint>
#include <span>

#include "core/board_core.hpp"

namespace qevad::calls {

CallStatus digital_values(int handle, std::uint32_t& inputs, std::uint32_t& outputs);
CallStatus set_output(int handle, unsigned channel, bool on);
CallStatus set_outputs(int handle, std::uint32_t word);
CallStatus counter(int handle, unsigned channel, std::uint32_t& value);
CallStatus counting(int handle, unsigned channel, std::uint8_t& running);
CallStatus latch(int handle, unsigned channel, std::uint8_t& latched);

struct AnalogBlock {
  float values[8] = {};
  std::uint8_t statuses[8] = {};
};
CallStatus analog_block(int handle, unsigned count, AnalogBlock& block);
CallStatus analog_range(int handle, unsigned channel, std::uint8_t& range);
CallStatus analog_enabled(int handle, std::uint8_t& mask);
// The first `count` bytes of the diagnostic block.
CallStatus diagnostic(int handle, unsigned count, std::uint8_t* bytes);

// Any readable kind, one channel (counter_clear and latch_clear are not readable).
CallStatus get(int handle, Kind kind, unsigned channel, std::int64_t& value);
// Any writable kind that is not part of a group.
CallStatus set(int handle, Kind kind, unsigned channel, std::int64_t value);

// Settings the library writes as one call per channel: the input filter's two widths, the pulse
// output's four timings, the pulse count's continue flag and count.
enum class Group : std::uint8_t { none, filter, pulse_timing, pulse_count };
Group group_of(Kind kind);
// Commands of one group and one channel: the fields not among them are read first and kept.
CallStatus set_group(int handle, std::span<const Command> fields);

}  // namespace qevad::calls
