/*
 * Wraps the library's calls so that each result comes back as a CallStatus carrying the function's
 * name, and maps a Kind to the call that reads or writes it. get and set choose by kind and
 * convert between std::int64_t and the library's type; set_group handles the kinds that share one
 * call and reads the fields it was not given before it writes. No state is kept here and no lock
 * is taken, so the caller orders the calls and checks channels and values beforehand.
 */
#include "core/board_calls.hpp"

#include <array>

#include "qevaapi.h"

namespace qevad::calls {
namespace {

CallStatus status(const char* function, int result) { return {result, function}; }
std::int32_t ch(unsigned channel) { return static_cast<std::int32_t>(channel); }

using ByteGetter = int (*)(int, std::int32_t, std::uint8_t*);
using ByteSetter = int (*)(int, std::int32_t, std::uint8_t);
using ModuleGetter = int (*)(int, std::uint8_t*);
using ModuleSetter = int (*)(int, std::uint8_t);

// Shared by the per-channel kinds with a one-byte value. The byte starts at 0, so a call that
// fails without writing it yields 0 along with its status.
CallStatus get_byte(ByteGetter get, const char* name, int handle, unsigned channel,
                    std::int64_t& value) {
  std::uint8_t b = 0;
  const int r = get(handle, ch(channel), &b);
  value = b;
  return status(name, r);
}

CallStatus get_module(ModuleGetter get, const char* name, int handle, std::int64_t& value) {
  std::uint8_t b = 0;
  const int r = get(handle, &b);
  value = b;
  return status(name, r);
}

// The groups: index of each kind's field, and the library's group calls.
template <std::size_t N>
using Fields = std::array<std::int32_t, N>;

// The slot of a kind within its group's Fields, in the order of the library call's arguments. The
// default covers the first slots (filter_high_width, pulse_high_width, pulse_continue), so a kind
// outside the groups also gets 0; group_of has to be asked first.
unsigned field_of(Kind kind) {
  switch (kind) {
    case Kind::filter_low_width:
    case Kind::pulse_low_width:
    case Kind::pulse_count:
      return 1;
    case Kind::pulse_high_to_low_delay:
      return 2;
    case Kind::pulse_low_to_high_delay:
      return 3;
    default:
      return 0;
  }
}

CallStatus get_filter(int handle, unsigned channel, Fields<2>& f) {
  return status("DI_GetDiFilterMiniSignalWidth",
                DI_GetDiFilterMiniSignalWidth(handle, ch(channel), &f[0], &f[1]));
}
CallStatus set_filter(int handle, unsigned channel, const Fields<2>& f) {
  return status("DI_SetDiFilterMiniSignalWidth",
                DI_SetDiFilterMiniSignalWidth(handle, ch(channel), f[0], f[1]));
}
CallStatus get_pulse(int handle, unsigned channel, Fields<4>& f) {
  return status(
      "DO_GetPulseOutputWidthAndDelayTime",
      DO_GetPulseOutputWidthAndDelayTime(handle, ch(channel), &f[0], &f[1], &f[2], &f[3]));
}
CallStatus set_pulse(int handle, unsigned channel, const Fields<4>& f) {
  return status("DO_SetPulseOutputWidthAndDelayTime",
                DO_SetPulseOutputWidthAndDelayTime(handle, ch(channel), f[0], f[1], f[2], f[3]));
}
// The library passes the continue flag as a byte and the count as 32 bits; the flag is widened
// into slot 0 so that get_field and set_fields can treat both alike.
CallStatus get_count(int handle, unsigned channel, Fields<2>& f) {
  std::uint8_t cont = 0;
  const int r = DO_GetPulseOutputCount(handle, ch(channel), &cont, &f[1]);
  f[0] = cont;
  return status("DO_GetPulseOutputCount", r);
}
CallStatus set_count(int handle, unsigned channel, const Fields<2>& f) {
  return status("DO_SetPulseOutputCount",
                DO_SetPulseOutputCount(handle, ch(channel), static_cast<std::uint8_t>(f[0]), f[1]));
}

// Reads the whole group and picks out one slot. N must be the size of the kind's own group, since
// field_of can return 3 for the pulse timings.
template <std::size_t N>
CallStatus get_field(CallStatus (*get)(int, unsigned, Fields<N>&), int handle, Kind kind,
                     unsigned channel, std::int64_t& value) {
  Fields<N> f{};
  const CallStatus st = get(handle, channel, f);
  value = f[field_of(kind)];
  return st;
}

// Merges the given commands into one write of the whole group. With pulse timings {10, 15, 0, 0}
// and a single pulse_low_width of 20, slot 1 is given, the group is read for the rest, and {10,
// 20, 0, 0} is written. The span must not be empty and must hold one group and one channel, as the
// channel comes from its first command; of two commands for the same field the later one wins.
template <std::size_t N>
CallStatus set_fields(CallStatus (*get)(int, unsigned, Fields<N>&),
                      CallStatus (*set)(int, unsigned, const Fields<N>&), int handle,
                      std::span<const Command> fields) {
  const unsigned channel = fields.front().channel;
  Fields<N> f{};
  std::array<bool, N> given{};
  for (const Command& c : fields) given[field_of(c.kind)] = true;
  // Writing part of a group keeps the rest as it was.
  if (std::find(given.begin(), given.end(), false) != given.end())
    if (const CallStatus st = get(handle, channel, f); !st.ok()) return st;
  // This has to follow the read, which would otherwise overwrite the new values.
  for (const Command& c : fields) f[field_of(c.kind)] = static_cast<std::int32_t>(c.value);
  return set(handle, channel, f);
}

}  // namespace

// Both words come from a single call, one bit per channel with channel 0 lowest.
CallStatus digital_values(int handle, std::uint32_t& inputs, std::uint32_t& outputs) {
  return status("DIO_GetValues", DIO_GetValues(handle, 1, 1, &inputs, &outputs));
}
CallStatus set_output(int handle, unsigned channel, bool on) {
  return status("DO_SetValue", DO_SetValue(handle, ch(channel), on ? 1 : 0));
}
CallStatus set_outputs(int handle, std::uint32_t word) {
  return status("DO_SetValues", DO_SetValues(handle, 0, word));
}
CallStatus counter(int handle, unsigned channel, std::uint32_t& value) {
  return status("CNT_GetValue", CNT_GetValue(handle, ch(channel), &value));
}
CallStatus counting(int handle, unsigned channel, std::uint8_t& running) {
  return status("CNT_GetStatus", CNT_GetStatus(handle, ch(channel), &running));
}
CallStatus latch(int handle, unsigned channel, std::uint8_t& latched) {
  return status("ALM_GetLatchStatus", ALM_GetLatchStatus(handle, ch(channel), &latched));
}
// Reads channels 0 to count - 1, capped at the size of the block's arrays.
CallStatus analog_block(int handle, unsigned count, AnalogBlock& block) {
  const int n = static_cast<int>(std::min<unsigned>(count, QEVA_AI_BLOCK_SIZE));
  const int r = AI_GetFloatValues(handle, n, block.values, block.statuses);
  // A failed call may have filled part of the arrays; they are cleared so that no such value gets
  // out.
  if (r != 0) block = AnalogBlock{};
  return status("AI_GetFloatValues", r);
}
CallStatus analog_range(int handle, unsigned channel, std::uint8_t& range) {
  return status("AI_GetInputRange", AI_GetInputRange(handle, ch(channel), &range));
}
CallStatus analog_enabled(int handle, std::uint8_t& mask) {
  return status("AI_GetChannelEnabled", AI_GetChannelEnabled(handle, &mask));
}
// Goes through a full-sized local block, so the caller's buffer needs room for `count` bytes only.
// On failure those bytes are set to 0.
CallStatus diagnostic(int handle, unsigned count, std::uint8_t* bytes) {
  std::array<std::uint8_t, QEVA_DIAGNOSTIC_SIZE> block{};
  const int r = DO_GetDiagnostic(handle, ch(count), block.data());
  for (unsigned i = 0; i < count && i < block.size(); ++i) bytes[i] = r == 0 ? block[i] : 0;
  return status("DO_GetDiagnostic", r);
}

CallStatus get(int handle, Kind kind, unsigned channel, std::int64_t& value) {
  value = 0;
  switch (kind) {
    case Kind::input:
    case Kind::output: {
      std::uint32_t in = 0;
      std::uint32_t out = 0;
      const CallStatus st = digital_values(handle, in, out);
      value = ((kind == Kind::input ? in : out) >> channel) & 1U;
      return st;
    }
    // Widened from unsigned, so a counter at 4294967295 stays positive.
    case Kind::counter: {
      std::uint32_t v = 0;
      const CallStatus st = counter(handle, channel, v);
      value = v;
      return st;
    }
    case Kind::counting:
      return get_byte(CNT_GetStatus, "CNT_GetStatus", handle, channel, value);
    case Kind::latch:
      return get_byte(ALM_GetLatchStatus, "ALM_GetLatchStatus", handle, channel, value);
    case Kind::analog_value:
    case Kind::analog_status: {
      AnalogBlock block;
      // The library reads from channel 0 up, so channel 5 takes a count of 6. The channel must be
      // below 8, the size of the arrays it indexes.
      const CallStatus st = analog_block(handle, channel + 1, block);
      // A float travels as its bit pattern, through an unsigned type to avoid sign extension:
      // -1.0F becomes 3212836864.
      value = kind == Kind::analog_status
                  ? block.statuses[channel]
                  : static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(block.values[channel]));
      return st;
    }
    case Kind::analog_range:
      return get_byte(AI_GetInputRange, "AI_GetInputRange", handle, channel, value);
    case Kind::analog_enable:
      return get_module(AI_GetChannelEnabled, "AI_GetChannelEnabled", handle, value);
    case Kind::input_config:
      return get_byte(GetDIConfig, "GetDIConfig", handle, channel, value);
    case Kind::output_config:
      return get_byte(GetDOConfig, "GetDOConfig", handle, channel, value);
    case Kind::filter_high_width:
    case Kind::filter_low_width:
      return get_field<2>(get_filter, handle, kind, channel, value);
    case Kind::pulse_high_width:
    case Kind::pulse_low_width:
    case Kind::pulse_high_to_low_delay:
    case Kind::pulse_low_to_high_delay:
      return get_field<4>(get_pulse, handle, kind, channel, value);
    case Kind::pulse_continue:
    case Kind::pulse_count:
      return get_field<2>(get_count, handle, kind, channel, value);
    case Kind::burnout_detect:
      return get_module(AI_GetBurnoutDetect, "AI_GetBurnoutDetect", handle, value);
    case Kind::burnout_value:
      return get_module(AI_GetBurnoutValue, "AI_GetBurnoutValue", handle, value);
    case Kind::integration_mode:
      return get_module(AI_GetIntegrationMode, "AI_GetIntegrationMode", handle, value);
    case Kind::watchdog_timeout: {
      std::int32_t timeout = 0;
      const int r = GetWDTTimeout(handle, &timeout);
      value = timeout;
      return status("GetWDTTimeout", r);
    }
    case Kind::diagnostic: {
      std::array<std::uint8_t, QEVA_DIAGNOSTIC_SIZE> bytes{};
      const CallStatus st = diagnostic(handle, channel + 1, bytes.data());
      value = bytes[channel];
      return st;
    }
    case Kind::counter_clear:
    case Kind::latch_clear:
      break;
  }
  // Reached without a library call, so a kind with no getter fails in the same form as a refused
  // call.
  return status("(none)", ERR_INVALID_PARAMETER);
}

// The byte-valued settings keep the low eight bits, so 256 would be written as 0; the range has to
// be checked before this is called. The clear kinds ignore the value, and the module-wide settings
// ignore the channel.
CallStatus set(int handle, Kind kind, unsigned channel, std::int64_t value) {
  const auto byte = static_cast<std::uint8_t>(value);
  switch (kind) {
    case Kind::output:
      return set_output(handle, channel, value != 0);
    case Kind::counting:
      return status("CNT_SetStatus", CNT_SetStatus(handle, ch(channel), byte));
    case Kind::counter_clear:
      return status("CNT_Clear", CNT_Clear(handle, ch(channel)));
    case Kind::latch_clear:
      return status("ALM_SetLatchClear", ALM_SetLatchClear(handle, ch(channel)));
    case Kind::analog_range:
      return status("AI_SetInputRange", AI_SetInputRange(handle, ch(channel), byte));
    case Kind::analog_enable:
      return status("AI_SetChannelEnabled", AI_SetChannelEnabled(handle, byte));
    case Kind::input_config:
      return status("SetDIConfig", SetDIConfig(handle, ch(channel), byte));
    case Kind::output_config:
      return status("SetDOConfig", SetDOConfig(handle, ch(channel), byte));
    case Kind::burnout_detect:
      return status("AI_SetBurnoutDetect", AI_SetBurnoutDetect(handle, byte));
    case Kind::burnout_value:
      return status("AI_SetBurnoutValue", AI_SetBurnoutValue(handle, byte));
    case Kind::integration_mode:
      return status("AI_SetIntegrationMode", AI_SetIntegrationMode(handle, byte));
    case Kind::watchdog_timeout:
      return status("SetWDTTimeout", SetWDTTimeout(handle, static_cast<std::int32_t>(value)));
    // Read-only kinds and the grouped ones end here; the latter go through set_group.
    default:
      break;
  }
  return status("(none)", ERR_INVALID_PARAMETER);
}

// Has to agree with field_of: a kind named here must have its slot there, within the size that
// set_group uses for the group.
Group group_of(Kind kind) {
  switch (kind) {
    case Kind::filter_high_width:
    case Kind::filter_low_width:
      return Group::filter;
    case Kind::pulse_high_width:
    case Kind::pulse_low_width:
    case Kind::pulse_high_to_low_delay:
    case Kind::pulse_low_to_high_delay:
      return Group::pulse_timing;
    case Kind::pulse_continue:
    case Kind::pulse_count:
      return Group::pulse_count;
    default:
      return Group::none;
  }
}

CallStatus set_group(int handle, std::span<const Command> fields) {
  switch (group_of(fields.front().kind)) {
    case Group::filter:
      return set_fields<2>(get_filter, set_filter, handle, fields);
    case Group::pulse_timing:
      return set_fields<4>(get_pulse, set_pulse, handle, fields);
    case Group::pulse_count:
      return set_fields<2>(get_count, set_count, handle, fields);
    case Group::none:
      break;
  }
  return status("(none)", ERR_INVALID_PARAMETER);
}

}  // namespace qevad::calls
