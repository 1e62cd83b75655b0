/*
 * Turns a decoded Modbus request into library calls on the board and a response PDU. kMap ties
 * each mapped address range to its read function, its write function if it has one, a size that
 * depends on the model and a limit for written values. serve() runs one RequestRun: resolve() cuts
 * the address range into segments along block borders, then the calls for all segments run inside
 * one BoardOwner turn, which supplies the handle. Block functions exchange plain 32-bit values
 * with RequestRun, which alone deals with word order and bit packing. map_markdown() prints the
 * same table as documentation.
 */
#include "modbus/register_map.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "qevaapi.h"

namespace qevad::modbus {
namespace {

using Values = std::uint32_t*;
using Input = const std::uint32_t*;

CallStatus ok() { return {}; }
// Pairs a library result with the name of the call that gave it, so that a failure still names its
// function when it reaches the Outcome.
CallStatus status(const char* function, int result) { return {result, function}; }
std::int32_t ch(unsigned channel) { return static_cast<std::int32_t>(channel); }

// ---- item counts per model ---------------------------------------------------------------

unsigned inputs(const Identity& id) { return id.digital_inputs; }
unsigned outputs(const Identity& id) { return id.digital_outputs; }
unsigned analogs(const Identity& id) { return id.analog_inputs; }
// On a model without analog inputs this gives 0, so the module-wide analog settings at 900 to 903
// have size 0 and resolve() never finds them.
unsigned analog_module(const Identity& id) { return id.analog_inputs > 0 ? 1 : 0; }
unsigned one(const Identity& /*id*/) { return 1; }
unsigned four(const Identity& /*id*/) { return 4; }
// Two widths per input, each 32 bits wide: with 16 inputs that is 32 values in 64 registers, 200
// to 263.
unsigned filter_values(const Identity& id) { return 2 * id.digital_inputs; }
// Four times per output, each 32 bits wide, so an output takes 8 registers: output 1 starts at
// 408.
unsigned pulse_values(const Identity& id) { return 4 * id.digital_outputs; }
// DO_GetDiagnostic hands out fewer bytes than the outputs number.
unsigned diagnostic_bytes(const Identity& id) {
  // The test for 0 keeps the unsigned subtraction from wrapping to a huge count on a model without
  // outputs.
  return id.digital_outputs > 0 ? id.digital_outputs - 1 : 0;
}

// ---- digital values ------------------------------------------------------------------------

CallStatus read_word(const MapContext& c, bool inputs_word, std::uint32_t& word) {
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  // One call fetches both words; the caller's flag only picks which of them is kept.
  const int result = DIO_GetValues(c.handle, 1, 1, &in, &out);
  word = inputs_word ? in : out;
  return status("DIO_GetValues", result);
}

// Bit n of the word is channel n, so the shift holds for channels 0 to 31. With first 4 and i 1 it
// brings bit 5 down to position 0. After a failed call the values mean nothing; read_part() drops
// them when it sees the status.
CallStatus read_input_bits(const MapContext& c, unsigned first, unsigned count, Values v) {
  std::uint32_t word = 0;
  const CallStatus s = read_word(c, true, word);
  for (unsigned i = 0; i < count; ++i) v[i] = (word >> (first + i)) & 1U;
  return s;
}

CallStatus read_output_bits(const MapContext& c, unsigned first, unsigned count, Values v) {
  std::uint32_t word = 0;
  const CallStatus s = read_word(c, false, word);
  for (unsigned i = 0; i < count; ++i) v[i] = (word >> (first + i)) & 1U;
  return s;
}

CallStatus write_output_bits(const MapContext& c, unsigned first, unsigned count, Input v) {
  // A single output has its own call, so nothing needs to be read back first.
  if (count == 1)
    return status("DO_SetValue", DO_SetValue(c.handle, ch(first), static_cast<std::uint8_t>(v[0])));
  // Several outputs in one request: the whole word at once, so they change together.
  std::uint32_t word = 0;
  // The word also holds the outputs the request does not name, and they must keep their state. If
  // it can't be read, nothing is written.
  if (const CallStatus s = read_word(c, false, word); !s.ok()) return s;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint32_t bit = 1U << (first + i);
    // Example: the word is 1001 in binary and the request writes 1, 0 from output 2 on. Bit 2 is
    // set and bit 3 cleared, which gives 0101; bits 0 and 1 stay as they were.
    word = v[i] != 0 ? (word | bit) : (word & ~bit);
  }
  return status("DO_SetValues", DO_SetValues(c.handle, 0, word));
}

CallStatus read_input_word(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  return read_word(c, true, v[0]);
}
CallStatus read_output_word(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  return read_word(c, false, v[0]);
}

// ---- one byte per channel -----------------------------------------------------------------

// A per-channel byte with its library getter and setter (none for a read-only one).
struct ChannelByte {
  int (*get)(int, std::int32_t, std::uint8_t*);
  int (*set)(int, std::int32_t, std::uint8_t);
  const char* get_name;
  const char* set_name;
};
constexpr ChannelByte kCounting{CNT_GetStatus, CNT_SetStatus, "CNT_GetStatus", "CNT_SetStatus"};
// Without a setter this record may only be used with read_bytes: write_bytes would call a null
// pointer. Its block in the map has no write function for the same reason.
constexpr ChannelByte kLatch{ALM_GetLatchStatus, nullptr, "ALM_GetLatchStatus", ""};
constexpr ChannelByte kInputConfig{GetDIConfig, SetDIConfig, "GetDIConfig", "SetDIConfig"};
constexpr ChannelByte kOutputConfig{GetDOConfig, SetDOConfig, "GetDOConfig", "SetDOConfig"};
constexpr ChannelByte kRange{AI_GetInputRange, AI_SetInputRange, "AI_GetInputRange",
                             "AI_SetInputRange"};

// The record is a template argument, not a parameter, so each instantiation has the plain
// signature that a Block's read pointer needs. One template thus serves all the per-channel bytes.
template <const ChannelByte& Byte>
CallStatus read_bytes(const MapContext& c, unsigned first, unsigned count, Values v) {
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t b = 0;
    // A nonzero result ends the loop. The values read so far are of no use then, as the whole
    // request is answered with an exception.
    if (const int r = Byte.get(c.handle, ch(first + i), &b)) return status(Byte.get_name, r);
    v[i] = b;
  }
  return ok();
}

// The counterpart of read_bytes. The cast to a byte loses nothing, because RequestRun has already
// refused values above the block's limit of 1 or 255. If a channel fails, the channels before it
// keep what was just written.
template <const ChannelByte& Byte>
CallStatus write_bytes(const MapContext& c, unsigned first, unsigned count, Input v) {
  for (unsigned i = 0; i < count; ++i)
    if (const int r = Byte.set(c.handle, ch(first + i), static_cast<std::uint8_t>(v[i])))
      return status(Byte.set_name, r);
  return ok();
}

// ---- counters and latches ------------------------------------------------------------------

// The clear coils read 0; writing 1 clears, writing 0 does nothing.
CallStatus read_zero(const MapContext& /*c*/, unsigned /*first*/, unsigned count, Values v) {
  std::fill_n(v, count, 0U);
  return ok();
}

// Zeros are skipped, so one request can pick channels out of a range: 0, 1, 0 written from address
// 203 on clears the counter of input 4 alone.
CallStatus write_counter_clear(const MapContext& c, unsigned first, unsigned count, Input v) {
  for (unsigned i = 0; i < count; ++i)
    if (v[i] != 0)
      if (const int r = CNT_Clear(c.handle, ch(first + i))) return status("CNT_Clear", r);
  return ok();
}

// Works like write_counter_clear: a 1 clears that input's latch, a 0 leaves it alone, and the
// first failure ends the loop.
CallStatus write_latch_clear(const MapContext& c, unsigned first, unsigned count, Input v) {
  for (unsigned i = 0; i < count; ++i)
    if (v[i] != 0)
      if (const int r = ALM_SetLatchClear(c.handle, ch(first + i)))
        return status("ALM_SetLatchClear", r);
  return ok();
}

CallStatus read_counters(const MapContext& c, unsigned first, unsigned count, Values v) {
  for (unsigned i = 0; i < count; ++i)
    if (const int r = CNT_GetValue(c.handle, ch(first + i), &v[i]))
      return status("CNT_GetValue", r);
  return ok();
}

// ---- analog readings -----------------------------------------------------------------------

CallStatus read_block(const MapContext& c, unsigned first, unsigned count, Values v, bool values) {
  float readings[QEVA_AI_BLOCK_SIZE] = {};
  std::uint8_t statuses[QEVA_AI_BLOCK_SIZE] = {};
  // The library call starts at channel 0, so all channels are read whatever part was asked for,
  // and the loop below picks that part out.
  const unsigned total = std::min<unsigned>(c.identity->analog_inputs, QEVA_AI_BLOCK_SIZE);
  if (const int r = AI_GetFloatValues(c.handle, static_cast<int>(total), readings, statuses))
    return status("AI_GetFloatValues", r);
  // The float's bits are carried over unchanged, not converted to an integer: 1.0 becomes
  // 0x3F800000, which half() later splits into 0x3F80 and 0x0000.
  for (unsigned i = 0; i < count; ++i)
    v[i] = values ? std::bit_cast<std::uint32_t>(readings[first + i]) : statuses[first + i];
  return ok();
}

CallStatus read_analog_values(const MapContext& c, unsigned first, unsigned count, Values v) {
  return read_block(c, first, count, v, true);
}
CallStatus read_analog_status(const MapContext& c, unsigned first, unsigned count, Values v) {
  return read_block(c, first, count, v, false);
}

CallStatus read_diagnostic(const MapContext& c, unsigned first, unsigned count, Values v) {
  std::uint8_t block[QEVA_DIAGNOSTIC_SIZE] = {};
  // The block is filled from byte 0, so the count passed must reach the last byte wanted, not just
  // cover the number wanted: for first 2 and count 3 it is 5, and bytes 2 to 4 are used.
  if (const int r = DO_GetDiagnostic(c.handle, ch(first + count), block))
    return status("DO_GetDiagnostic", r);
  for (unsigned i = 0; i < count; ++i) v[i] = block[first + i];
  return ok();
}

// ---- the daemon's own status ---------------------------------------------------------------

std::uint32_t low32(std::uint64_t n) {
  // Saturates instead of wrapping: a count of 5,000,000,000 reads as 4,294,967,295, so a client
  // never sees a total fall back to a small number.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFU));
}

CallStatus read_daemon_flags(const MapContext& c, unsigned /*first*/, unsigned /*count*/,
                             Values v) {
  v[0] = c.statistics->fail_safe_active.load() ? 1U : 0U;
  return ok();
}
CallStatus read_uptime(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  // The steady clock is not affected when the system time is set, so the uptime can't jump or run
  // backwards.
  const auto up = std::chrono::steady_clock::now() - c.statistics->started;
  v[0] = low32(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  return ok();
}
CallStatus read_requests(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  v[0] = low32(c.statistics->requests.load());
  return ok();
}
CallStatus read_exceptions(const MapContext& c, unsigned first, unsigned count, Values v) {
  // The array is indexed by exception code and the map starts at code 1, hence the + 1. Register
  // 507 is value 1 of the block and shows exceptions[2], the count for code 2.
  for (unsigned i = 0; i < count; ++i) v[i] = low32(c.statistics->exceptions[first + i + 1].load());
  return ok();
}
CallStatus read_bad_frames(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  v[0] = low32(c.statistics->bad_frames.load());
  return ok();
}
CallStatus read_open(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  v[0] = c.statistics->connections_open.load();
  return ok();
}
CallStatus read_accepted(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  v[0] = low32(c.statistics->connections_accepted.load());
  return ok();
}
CallStatus read_refused(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  v[0] = low32(c.statistics->connections_refused.load());
  return ok();
}
CallStatus read_last_status(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  // The cast keeps the sign in two's complement: a status of -1 reads as 0xFFFF in both registers,
  // and a client that takes the pair as signed gets -1 back.
  v[0] = static_cast<std::uint32_t>(c.statistics->last_driver_status.load());
  return ok();
}
CallStatus read_profile(const MapContext& c, unsigned first, unsigned count, Values v) {
  const Identity& id = *c.identity;
  // The order of these four is the register layout at 600 to 603. The block is one register wide,
  // so only the low 16 bits of each entry are sent.
  const std::uint32_t profile[4] = {id.device_type, id.digital_inputs, id.digital_outputs,
                                    id.analog_inputs};
  for (unsigned i = 0; i < count; ++i) v[i] = profile[first + i];
  return ok();
}

// ---- configuration -------------------------------------------------------------------------

// Per-channel groups of values (the filter's high and low widths; the pulse output's widths and
// delays): reading gets the whole group, writing part of a group keeps the rest as it was.
template <unsigned N>
using Group = std::array<std::int32_t, N>;

// The get and set pairs from here on give library calls with different argument lists one common
// shape, so that read_group and write_group can take them as template arguments. The order of the
// array members is the order of the values in the map.
CallStatus get_filter(const MapContext& c, unsigned channel, Group<2>& g) {
  return status("DI_GetDiFilterMiniSignalWidth",
                DI_GetDiFilterMiniSignalWidth(c.handle, ch(channel), &g[0], &g[1]));
}
CallStatus set_filter(const MapContext& c, unsigned channel, const Group<2>& g) {
  return status("DI_SetDiFilterMiniSignalWidth",
                DI_SetDiFilterMiniSignalWidth(c.handle, ch(channel), g[0], g[1]));
}
CallStatus get_pulse(const MapContext& c, unsigned channel, Group<4>& g) {
  return status(
      "DO_GetPulseOutputWidthAndDelayTime",
      DO_GetPulseOutputWidthAndDelayTime(c.handle, ch(channel), &g[0], &g[1], &g[2], &g[3]));
}
CallStatus set_pulse(const MapContext& c, unsigned channel, const Group<4>& g) {
  return status("DO_SetPulseOutputWidthAndDelayTime",
                DO_SetPulseOutputWidthAndDelayTime(c.handle, ch(channel), g[0], g[1], g[2], g[3]));
}
CallStatus get_count(const MapContext& c, unsigned channel, Group<2>& g) {
  // The library wants a byte for the flag while a group holds 32-bit integers, so it goes through
  // a local variable.
  std::uint8_t cont = 0;
  const int r = DO_GetPulseOutputCount(c.handle, ch(channel), &cont, &g[1]);
  g[0] = cont;
  return status("DO_GetPulseOutputCount", r);
}
CallStatus set_count(const MapContext& c, unsigned channel, const Group<2>& g) {
  return status(
      "DO_SetPulseOutputCount",
      DO_SetPulseOutputCount(c.handle, ch(channel), static_cast<std::uint8_t>(g[0]), g[1]));
}

// Value i belongs to channel i / N and is member i % N of its group. With N 4, first 6 and count
// 4, the values are members 2 and 3 of channel 1, then members 0 and 1 of channel 2, at the cost
// of two library calls.
template <unsigned N, CallStatus (*Get)(const MapContext&, unsigned, Group<N>&)>
CallStatus read_group(const MapContext& c, unsigned first, unsigned count, Values v) {
  Group<N> g{};
  for (unsigned i = first; i < first + count; ++i) {
    // A group is fetched at the first value, which may lie inside a group, and again at each
    // group's start. The values in between come from the copy in `g`.
    if (i == first || i % N == 0)
      if (const CallStatus s = Get(c, i / N, g); !s.ok()) return s;
    v[i - first] = static_cast<std::uint32_t>(g[i % N]);
  }
  return ok();
}

// Goes through the range one channel at a time, since the library only sets a channel's whole
// group. With N 4, first 2 and count 6, channel 0 is read, its members 2 and 3 replaced and the
// group written back; channel 1 is covered completely and is written without a read.
template <unsigned N, CallStatus (*Get)(const MapContext&, unsigned, Group<N>&),
          CallStatus (*Set)(const MapContext&, unsigned, const Group<N>&)>
CallStatus write_group(const MapContext& c, unsigned first, unsigned count, Input v) {
  // There is no step here: the inner loop moves `i` on to the next channel.
  for (unsigned i = first; i < first + count;) {
    const unsigned channel = i / N;
    Group<N> g{};
    // True when the request starts at the group's first member and reaches at least its last one.
    const bool whole = i % N == 0 && first + count >= (channel + 1) * N;
    // The members that the request leaves out must hold the board's present values, or the Set
    // below would overwrite them with zeros.
    if (!whole)
      if (const CallStatus s = Get(c, channel, g); !s.ok()) return s;
    for (; i < first + count && i / N == channel; ++i)
      g[i % N] = static_cast<std::int32_t>(v[i - first]);
    // Channels are written one after another, so a failure here leaves the earlier ones changed.
    if (const CallStatus s = Set(c, channel, g); !s.ok()) return s;
  }
  return ok();
}

// The pulse count's continue flag and count are two blocks of the same group.
CallStatus read_continue(const MapContext& c, unsigned first, unsigned count, Values v) {
  for (unsigned i = 0; i < count; ++i) {
    Group<2> g{};
    if (const CallStatus s = get_count(c, first + i, g); !s.ok()) return s;
    v[i] = static_cast<std::uint32_t>(g[0]);
  }
  return ok();
}
CallStatus read_pulse_count(const MapContext& c, unsigned first, unsigned count, Values v) {
  for (unsigned i = 0; i < count; ++i) {
    Group<2> g{};
    if (const CallStatus s = get_count(c, first + i, g); !s.ok()) return s;
    v[i] = static_cast<std::uint32_t>(g[1]);
  }
  return ok();
}
// Part 0 is the continue flag, part 1 the count. The library sets both in one call, so the other
// part is read first and handed back unchanged.
template <unsigned Part>
CallStatus write_count_part(const MapContext& c, unsigned first, unsigned count, Input v) {
  for (unsigned i = 0; i < count; ++i) {
    Group<2> g{};
    if (const CallStatus s = get_count(c, first + i, g); !s.ok()) return s;
    g[Part] = static_cast<std::int32_t>(v[i]);
    if (const CallStatus s = set_count(c, first + i, g); !s.ok()) return s;
  }
  return ok();
}

// One byte-sized module setting with its getter and setter.
template <int (*Get)(int, std::uint8_t*), int (*Set)(int, std::uint8_t), const char* const* Names>
CallStatus read_byte(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  std::uint8_t b = 0;
  const int r = Get(c.handle, &b);
  v[0] = b;
  return status(Names[0], r);
}
// Takes the same template arguments as read_byte, so that one macro can name both. The limits in
// the map keep the value within a byte.
template <int (*Get)(int, std::uint8_t*), int (*Set)(int, std::uint8_t), const char* const* Names>
CallStatus write_byte(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Input v) {
  return status(Names[1], Set(c.handle, static_cast<std::uint8_t>(v[0])));
}
// In these name pairs, index 0 is the getter and index 1 the setter: read_byte and write_byte rely
// on that order.
constexpr const char* kEnable[] = {"AI_GetChannelEnabled", "AI_SetChannelEnabled"};
constexpr const char* kBurnoutDetect[] = {"AI_GetBurnoutDetect", "AI_SetBurnoutDetect"};
constexpr const char* kBurnoutValue[] = {"AI_GetBurnoutValue", "AI_SetBurnoutValue"};
constexpr const char* kIntegration[] = {"AI_GetIntegrationMode", "AI_SetIntegrationMode"};
// Expands to two initializers, the read and the write function of a Block, so it must stand last
// in a map entry.
#define QEVAD_BYTE_SETTING(get, set, names) read_byte<get, set, names>, write_byte<get, set, names>

CallStatus read_watchdog(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Values v) {
  std::int32_t timeout = 0;
  const int r = GetWDTTimeout(c.handle, &timeout);
  // A negative time-out travels as its two's complement bits, and write_watchdog casts it back the
  // same way.
  v[0] = static_cast<std::uint32_t>(timeout);
  return status("GetWDTTimeout", r);
}
CallStatus write_watchdog(const MapContext& c, unsigned /*first*/, unsigned /*count*/, Input v) {
  return status("SetWDTTimeout", SetWDTTimeout(c.handle, static_cast<std::int32_t>(v[0])));
}

// These are the largest values a block accepts, compared unsigned before the board is called. A
// larger value is answered with illegal_data_value: 256 for a byte setting, for example. kAny lets
// every 32-bit pattern through, negative numbers included.
constexpr std::uint32_t kBit = 1;
constexpr std::uint32_t kByte = 0xFF;
constexpr std::uint32_t kAny = 0xFFFFFFFF;

using A = Area;
using W = Access;

// The map. Addresses are PDU addresses (0-based). Each family has its own hundred, so the
// addresses of a channel are the same on every model.
const Block kMap[] = {
    // coils
    {A::coils, 0, "outputs", "digital output n", outputs, 1, W::outputs, kBit, read_output_bits,
     write_output_bits},
    {A::coils, 100, "counter_run", "counter of input n counting (1) or stopped (0)", inputs, 1,
     W::counters, kBit, read_bytes<kCounting>, write_bytes<kCounting>},
    {A::coils, 200, "counter_clear", "write 1: clear the counter of input n (reads 0)", inputs, 1,
     W::counters, kBit, read_zero, write_counter_clear},
    {A::coils, 300, "latch_clear", "write 1: clear the alarm latch of input n (reads 0)", inputs, 1,
     W::counters, kBit, read_zero, write_latch_clear},
    // discrete inputs
    {A::discrete_inputs, 0, "inputs", "digital input n", inputs, 1, W::read_only, 0,
     read_input_bits, nullptr},
    {A::discrete_inputs, 100, "latches", "alarm latch of input n", inputs, 1, W::read_only, 0,
     read_bytes<kLatch>, nullptr},
    // input registers
    {A::input_registers, 0, "input_word", "digital inputs as a bit mask (bit n: input n)", one, 1,
     W::read_only, 0, read_input_word, nullptr},
    {A::input_registers, 1, "output_word", "digital outputs as a bit mask (bit n: output n)", one,
     1, W::read_only, 0, read_output_word, nullptr},
    {A::input_registers, 100, "counter_values", "counter of input n, unsigned 32-bit", inputs, 2,
     W::read_only, 0, read_counters, nullptr},
    {A::input_registers, 200, "analog_values",
     "reading of analog input n, float32 (0.0 unless its status is 0)", analogs, 2, W::read_only, 0,
     read_analog_values, nullptr},
    {A::input_registers, 300, "analog_status",
     "status of analog input n: 0 ok, 1 channel disabled, 2 open input, other: the board's code",
     analogs, 1, W::read_only, 0, read_analog_status, nullptr},
    {A::input_registers, 400, "diagnostic", "diagnostic byte n (one per register)",
     diagnostic_bytes, 1, W::read_only, 0, read_diagnostic, nullptr},
    {A::input_registers, 500, "daemon_flags", "bit 0: fail-safe outputs applied", one, 1,
     W::read_only, 0, read_daemon_flags, nullptr},
    {A::input_registers, 501, "uptime", "seconds since qevad started, 32-bit", one, 2, W::read_only,
     0, read_uptime, nullptr},
    {A::input_registers, 503, "requests", "requests served, 32-bit", one, 2, W::read_only, 0,
     read_requests, nullptr},
    {A::input_registers, 505, "exceptions",
     "exception responses with code n + 1 (1 to 4), 32-bit each", four, 2, W::read_only, 0,
     read_exceptions, nullptr},
    {A::input_registers, 513, "bad_frames",
     "connections closed for a bad header or an unfinished frame, 32-bit", one, 2, W::read_only, 0,
     read_bad_frames, nullptr},
    {A::input_registers, 515, "connections", "connections open now", one, 1, W::read_only, 0,
     read_open, nullptr},
    {A::input_registers, 516, "accepted", "connections accepted, 32-bit", one, 2, W::read_only, 0,
     read_accepted, nullptr},
    {A::input_registers, 518, "refused", "connections refused (allow-list, cap), 32-bit", one, 2,
     W::read_only, 0, read_refused, nullptr},
    {A::input_registers, 520, "last_driver_status",
     "status of the latest refused library call, signed 32-bit", one, 2, W::read_only, 0,
     read_last_status, nullptr},
    {A::input_registers, 600, "profile",
     "device type (0x3120, 0x3140, 0x3105), inputs, outputs, analog inputs", four, 1, W::read_only,
     0, read_profile, nullptr},
    // holding registers
    {A::holding_registers, 0, "input_config", "configuration byte of input n", inputs, 1,
     W::configuration, kByte, read_bytes<kInputConfig>, write_bytes<kInputConfig>},
    {A::holding_registers, 100, "output_config", "configuration byte of output n", outputs, 1,
     W::configuration, kByte, read_bytes<kOutputConfig>, write_bytes<kOutputConfig>},
    {A::holding_registers, 200, "input_filter",
     "input n: high minimum width (value 2n), low minimum width (2n + 1), signed 32-bit",
     filter_values, 2, W::configuration, kAny, read_group<2, get_filter>,
     write_group<2, get_filter, set_filter>},
    {A::holding_registers, 400, "pulse_timing",
     "output n: high width, low width, high-to-low delay, low-to-high delay (values 4n to 4n + 3), "
     "signed 32-bit",
     pulse_values, 2, W::configuration, kAny, read_group<4, get_pulse>,
     write_group<4, get_pulse, set_pulse>},
    {A::holding_registers, 600, "pulse_continue",
     "continue flag of output n's pulse count (0 or 1)", outputs, 1, W::configuration, kBit,
     read_continue, write_count_part<0>},
    {A::holding_registers, 700, "pulse_count", "pulse count of output n, signed 32-bit", outputs, 2,
     W::configuration, kAny, read_pulse_count, write_count_part<1>},
    {A::holding_registers, 800, "analog_range", "input range code of analog input n", analogs, 1,
     W::configuration, kByte, read_bytes<kRange>, write_bytes<kRange>},
    {A::holding_registers, 900, "analog_enable", "analog channel enable mask (bit n: input n)",
     analog_module, 1, W::configuration, kByte,
     QEVAD_BYTE_SETTING(AI_GetChannelEnabled, AI_SetChannelEnabled, kEnable)},
    {A::holding_registers, 901, "burnout_detect", "burnout detection off (0) or on (1)",
     analog_module, 1, W::configuration, kBit,
     QEVAD_BYTE_SETTING(AI_GetBurnoutDetect, AI_SetBurnoutDetect, kBurnoutDetect)},
    {A::holding_registers, 902, "burnout_value", "burnout value byte", analog_module, 1,
     W::configuration, kByte,
     QEVAD_BYTE_SETTING(AI_GetBurnoutValue, AI_SetBurnoutValue, kBurnoutValue)},
    {A::holding_registers, 903, "integration_mode", "integration mode byte", analog_module, 1,
     W::configuration, kByte,
     QEVAD_BYTE_SETTING(AI_GetIntegrationMode, AI_SetIntegrationMode, kIntegration)},
    {A::holding_registers, 1000, "watchdog_timeout",
     "watchdog time-out (board units), signed 32-bit", one, 2, W::configuration, kAny,
     read_watchdog, write_watchdog},
};
#undef QEVAD_BYTE_SETTING

// ---- serving a request ---------------------------------------------------------------------

// The part of one block that a request's address range covers, in registers (or bits).
struct Segment {
  const Block* block;
  unsigned offset;  // from the block's start
  unsigned count;
};

// Must be no smaller than the largest quantity a read request can carry, because read_part() fills
// its arrays without a bounds check. Modbus allows 2000 bits or 125 registers in one read.
constexpr std::size_t kMaxValues = 2000;

// Splits [address, address + count) into segments; false when an address is not mapped.
bool resolve(Area area, unsigned address, unsigned count, const Identity& id,
             std::vector<Segment>& segments) {
  segments.clear();
  // Both terms come from 16-bit fields, so the sum can't overflow an unsigned of 32 bits.
  const unsigned end = address + count;
  while (address < end) {
    const Block* found = nullptr;
    // The first matching block wins, so blocks of one area must not overlap on any model, or the
    // later one would be hidden. A block without items on this model has size 0 and never matches.
    for (const Block& b : kMap) {
      const unsigned size = b.items(id) * b.width;
      if (b.area == area && address >= b.start && address < b.start + size) {
        found = &b;
        break;
      }
    }
    // One unmapped address refuses the whole range. The segments found so far stay in the vector,
    // so a caller must not use them after false.
    if (found == nullptr) return false;
    const unsigned offset = address - found->start;
    // Cut at the end of the block or of the request, whichever comes first. Input registers 500 to
    // 502 give two segments: daemon_flags with one register, then uptime with offset 0 and two
    // registers.
    const unsigned n = std::min(end, found->start + found->items(id) * found->width) - address;
    segments.push_back({found, offset, n});
    address += n;
  }
  return true;
}

// The 16 bits that register `which` (0 or 1) of a 32-bit value shows. For 0x12345678, abcd gives
// 0x1234 and then 0x5678; the other order gives 0x5678 first.
std::uint16_t half(std::uint32_t value, unsigned which, WordOrder order) {
  const bool high = (which == 0) == (order == WordOrder::abcd);
  return static_cast<std::uint16_t>(high ? value >> 16 : value);
}

// Whether the configuration opens this class of writes. write() answers a closed block just like
// an unmapped address, so a client can't tell the two apart.
bool allowed(Access access, const ModbusConfig::Writes& writes) {
  switch (access) {
    case Access::outputs:
      return writes.outputs;
    case Access::counters:
      return writes.counters;
    case Access::configuration:
      return writes.configuration;
    case Access::read_only:
      return false;
  }
  return false;
}

// Serves a single request and is then thrown away. It keeps references to the request, the
// settings and the response, so those must outlive it. The usual path is run(), resolve(), the
// checks, then a turn on the board in which the response is built; a problem on the way leaves
// through fail().
class RequestRun {
 public:
  RequestRun(const Request& request, BoardOwner& board, const Settings& settings,
             const Statistics& statistics, Response& response)
      : request_(request), board_(board), settings_(settings), response_(response) {
    // The handle is not set here: it is only known inside a turn, and each turn's function stores
    // it before the first block function runs.
    context_.identity = &board.identity();
    context_.statistics = &statistics;
    context_.word_order = settings.word_order;
  }

  Outcome run() {
    switch (static_cast<Function>(request_.function)) {
      case Function::read_coils:
        return read_only(Area::coils);
      case Function::read_discrete_inputs:
        return read_only(Area::discrete_inputs);
      case Function::read_holding_registers:
        return read_only(Area::holding_registers);
      case Function::read_input_registers:
        return read_only(Area::input_registers);
      case Function::write_single_coil:
      case Function::write_multiple_coils:
        return write(Area::coils, false);
      case Function::write_single_register:
      case Function::write_multiple_registers:
        return write(Area::holding_registers, false);
      case Function::read_write_registers:
        return write(Area::holding_registers, true);
      case Function::encapsulated_interface:
        return identification();
    }
    // Reached by function codes that the switch does not list; the cast above accepts any byte.
    return fail(Exception::illegal_function);
  }

 private:
  Outcome fail(Exception code, CallStatus failure = {}) {
    response_.exception(request_.function, code);
    return Outcome{code, failure};
  }
  // A parameter that the library refuses is the client's error and becomes exception 3; any other
  // failure becomes exception 4. The library's own status goes along in the Outcome, as the
  // response has no room for it.
  Outcome failed_call(const CallStatus& s) {
    return fail(s.status == ERR_INVALID_PARAMETER ? Exception::illegal_data_value
                                                  : Exception::device_failure,
                s);
  }

  Outcome read_only(Area area) {
    // Resolved before the turn, so a request for an unmapped address never reaches the board.
    if (!resolve(area, request_.address, request_.count, *context_.identity, reads_))
      return fail(Exception::illegal_data_address);
    return board_.turn([&](int handle) {
      context_.handle = handle;
      return read_part(area);
    });
  }

  // Reads the resolved segments into the response.
  Outcome read_part(Area area) {
    std::array<std::uint32_t, kMaxValues> words{};
    std::size_t n = 0;
    for (const Segment& s : reads_) {
      const unsigned width = s.block->width;
      // Registers are turned into whole values. With width 2, offset 3 and count 4, registers 3 to
      // 6 touch values 1 to 3, so `first` is 1 and `items` is 3. A read may start or end in the
      // middle of a 32-bit value, which write() refuses.
      const unsigned first = s.offset / width;
      const unsigned items = (s.offset + s.count - 1) / width - first + 1;
      std::array<std::uint32_t, kMaxValues> values{};
      if (const CallStatus st = s.block->read(context_, first, items, values.data()); !st.ok())
        return failed_call(st);
      // In the same example, register 3 is the second half of values[0], registers 4 and 5 are
      // both halves of values[1], and register 6 is the first half of values[2].
      for (unsigned r = s.offset; r < s.offset + s.count; ++r) {
        const std::uint32_t value = values[r / width - first];
        words[n++] = width == 1 ? value : half(value, r % width, context_.word_order);
      }
    }
    // The response is only started once every segment has been read, so a failed call can't leave
    // half an answer in it.
    response_.clear();
    response_.put(request_.function);
    if (area == Area::coils || area == Area::discrete_inputs) {
      // Rounded up to whole bytes: 10 coils take 2, and the six spare bits of the last one stay 0.
      const std::size_t bytes = (n + 7) / 8;
      response_.put(static_cast<std::uint8_t>(bytes));
      for (std::size_t b = 0; b < bytes; ++b) {
        std::uint8_t byte = 0;
        // The first address goes into the lowest bit. The second condition stops the last byte at
        // the final value.
        for (std::size_t bit = 0; bit < 8 && b * 8 + bit < n; ++bit)
          if (words[b * 8 + bit] != 0) byte = static_cast<std::uint8_t>(byte | (1U << bit));
        response_.put(byte);
      }
    } else {
      // The byte count is a single byte; 125 registers, the most Modbus allows in one read, make
      // 250.
      response_.put(static_cast<std::uint8_t>(2 * n));
      for (std::size_t i = 0; i < n; ++i) response_.put16(static_cast<std::uint16_t>(words[i]));
    }
    return {};
  }

  // The written values, one per register or coil of the request.
  std::uint32_t written(std::size_t i) const {
    // A single write carries its value in the request itself, so `i` plays no part there; a
    // multiple write takes item `i` from the data. The default covers both 0x10 and 0x17.
    switch (static_cast<Function>(request_.function)) {
      case Function::write_single_coil:
      case Function::write_single_register:
        return request_.value;
      case Function::write_multiple_coils:
        return coil_at(request_.data, i) ? 1 : 0;
      default:
        return register_at(request_.data, i);
    }
  }

  // Works in two passes: the first resolves, checks and decodes everything into `plan` and items_,
  // the second makes the calls. With `then_read` the answer holds the registers read after the
  // write; otherwise it echoes the request.
  Outcome write(Area area, bool then_read) {
    if (!resolve(area, request_.write_address, request_.write_count, *context_.identity, writes_))
      return fail(Exception::illegal_data_address);
    // The read part of 0x17 is resolved before the write too, so a bad read address also stops the
    // write.
    if (then_read && !resolve(area, request_.address, request_.count, *context_.identity, reads_))
      return fail(Exception::illegal_data_address);
    // Everything is checked before the first call, so a refused request changes nothing.
    struct Planned {
      const Block* block;
      unsigned first;
      unsigned items;
      // An index rather than a pointer, because items_ may move in memory while it still grows.
      std::size_t values;  // index into `items_`
    };
    std::vector<Planned> plan;
    items_.clear();
    // Counts the request's registers or coils across all segments. It advances twice for a 32-bit
    // value, while items_ gains one entry.
    std::size_t index = 0;
    for (const Segment& s : writes_) {
      const Block& b = *s.block;
      if (b.write == nullptr || !allowed(b.access, settings_.writes))
        return fail(Exception::illegal_data_address);
      // 32-bit values are written whole.
      if (s.offset % b.width != 0 || s.count % b.width != 0)
        return fail(Exception::illegal_data_address);
      plan.push_back({&b, s.offset / b.width, s.count / b.width, items_.size()});
      for (unsigned k = 0; k < s.count / b.width; ++k) {
        std::uint32_t value = written(index++);
        if (b.width == 2) {
          // The reverse of half(): 0x0001 followed by 0x0002 is 65538 in abcd order and 131073 in
          // the other.
          const std::uint32_t second = written(index++);
          value = context_.word_order == WordOrder::abcd ? (value << 16) | second
                                                         : (second << 16) | value;
        }
        if (value > b.max_value) return fail(Exception::illegal_data_value);
        items_.push_back(value);
      }
    }
    // All blocks are written in one turn, in address order. If a call fails, the rest are not
    // tried, but blocks already written keep their new values even though the client gets an
    // exception.
    return board_.turn([&](int handle) -> Outcome {
      context_.handle = handle;
      for (const Planned& p : plan)
        if (const CallStatus st =
                p.block->write(context_, p.first, p.items, items_.data() + p.values);
            !st.ok())
          return failed_call(st);
      // Runs in the same turn and after the writes, so a register that is both written and read
      // shows what the board holds after the write.
      if (then_read) return read_part(area);
      echo_write();
      return {};
    });
  }

  void echo_write() {
    response_.clear();
    response_.put(request_.function);
    response_.put16(request_.write_address);
    switch (static_cast<Function>(request_.function)) {
      case Function::write_single_coil:
        // Request keeps a coil as 0 or 1, so the form it has on the wire, 0xFF00 for on, is
        // rebuilt here.
        response_.put16(request_.value != 0 ? 0xFF00 : 0x0000);
        break;
      case Function::write_single_register:
        response_.put16(request_.value);
        break;
      default:
        response_.put16(request_.write_count);
        break;
    }
  }

  // Answers read device identification from the identity alone, without a turn on the board. Code
  // 4 asks for one object; any other code gets all objects from the requested one up to 2. Code 1
  // with object 1 thus returns objects 1 and 2.
  Outcome identification() {
    const Identity& id = *context_.identity;
    // The index is the object id: vendor name 0, product code 1, revision 2.
    const std::string objects[3] = {"QEVA", id.model, id.firmware};
    unsigned first = request_.object_id;
    unsigned last = 2;
    if (request_.device_id_code == 4) {
      // Individual access has no other object to fall back on, so an unknown id is an error here,
      // unlike in a stream.
      if (first > 2) return fail(Exception::illegal_data_address);
      last = first;
    } else if (first > 2) {
      first = 0;  // a stream starts over at an object it does not have
    }
    response_.clear();
    response_.put(request_.function);
    response_.put(0x0E);
    response_.put(request_.device_id_code);
    response_.put(0x81);  // basic identification, stream and individual access
    response_.put(0);     // no more to follow
    response_.put(0);     // next object id
    response_.put(static_cast<std::uint8_t>(last - first + 1));
    for (unsigned o = first; o <= last; ++o) {
      const std::string& text = objects[o];
      // Longer texts are cut. With 7 bytes before the objects and at most 66 for each of the
      // three, the response is at most 205 bytes and fits a PDU; a higher limit or more objects
      // must keep within 253.
      const std::size_t length = std::min<std::size_t>(text.size(), 64);
      response_.put(static_cast<std::uint8_t>(o));
      response_.put(static_cast<std::uint8_t>(length));
      for (std::size_t i = 0; i < length; ++i) response_.put(static_cast<std::uint8_t>(text[i]));
    }
    return {};
  }

  const Request& request_;
  BoardOwner& board_;
  const Settings& settings_;
  Response& response_;
  MapContext context_;
  std::vector<Segment> reads_;
  std::vector<Segment> writes_;
  std::vector<std::uint32_t> items_;
};

const char* area_name(Area area) {
  switch (area) {
    case Area::coils:
      return "Coils (functions 1, 5, 15)";
    case Area::discrete_inputs:
      return "Discrete inputs (function 2)";
    case Area::input_registers:
      return "Input registers (function 4)";
    case Area::holding_registers:
      return "Holding registers (functions 3, 6, 16, 23)";
  }
  return "";
}

const char* access_name(Access access) {
  switch (access) {
    case Access::read_only:
      return "read";
    case Access::outputs:
      return "outputs";
    case Access::counters:
      return "counters";
    case Access::configuration:
      return "configuration";
  }
  return "";
}

}  // namespace

std::span<const Block> register_map() { return kMap; }

// The RequestRun lives only for this call, so no state passes from one request to the next except
// through the board and the statistics.
Outcome serve(const Request& request, BoardOwner& board, const Settings& settings,
              const Statistics& statistics, Response& response) {
  return RequestRun(request, board, settings, statistics, response).run();
}

// Builds the tables from kMap with the same item counts that resolve() uses, so the text matches
// what this model serves. Names and descriptions go in as they are: a vertical bar in one would
// break the table row.
std::string map_markdown(const Identity& id) {
  std::string out = "### " + id.model + "\n";
  for (const Area area :
       {Area::discrete_inputs, Area::coils, Area::input_registers, Area::holding_registers}) {
    out += "\n" + std::string(area_name(area)) + ":\n\n";
    out += "| addresses | name | count | size | writes | content |\n|---|---|---|---|---|---|\n";
    for (const Block& b : kMap) {
      // Blocks that this model lacks are left out, such as the analog ones when it has no analog
      // inputs.
      if (b.area != area || b.items(id) == 0) continue;
      const unsigned size = b.items(id) * b.width;
      // The end address is inclusive: 16 counters of two registers from 100 on print as 100-131.
      const std::string range =
          size == 1 ? std::to_string(b.start)
                    : std::to_string(b.start) + "-" + std::to_string(b.start + size - 1);
      // The count column gives values, not registers, so those 16 counters show as 16 with a size
      // of 2 registers each.
      out += "| " + range + " | " + b.name + " | " + std::to_string(b.items(id)) + " | " +
             (b.width == 2
                  ? "2 registers"
                  : (area == Area::coils || area == Area::discrete_inputs ? "bit" : "register")) +
             " | " + (b.access == Access::read_only ? "-" : access_name(b.access)) + " | " +
             b.description + " |\n";
    }
  }
  return out;
}

}  // namespace qevad::modbus
