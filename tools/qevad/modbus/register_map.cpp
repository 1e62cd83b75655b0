/*
 * Holds the static table that ties Modbus addresses to points of the board and to the daemon's own
 * counters. A row gives an area, a start, a function that counts its items from the identity, and
 * either the kinds to pass to the core or a function that yields a status value. The same table is
 * handed out for every model; the count functions make a block grow, shrink or vanish. Rows of one
 * area must not overlap for any supported channel count, because the request handler takes the
 * first row that matches an address.
 */
#include "modbus/register_map.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qevad::modbus {
namespace {

// ---- item counts per model ---------------------------------------------------------------

unsigned inputs(const Identity& id) { return id.digital_inputs; }
unsigned outputs(const Identity& id) { return id.digital_outputs; }
unsigned analogs(const Identity& id) { return id.analog_inputs; }
// For settings that exist once per analog module and not per channel: one item if the model has
// analog inputs, otherwise none, which leaves the addresses unmapped.
unsigned analog_module(const Identity& id) { return id.analog_inputs > 0 ? 1 : 0; }
unsigned one(const Identity& /*id*/) { return 1; }
// Used by the exceptions and profile rows; profile() indexes a four-element array with the item,
// so the two must agree.
unsigned four(const Identity& /*id*/) { return 4; }
// Two per input, to match the two kinds in kFilter. With 8 inputs there are 16 values of 2
// registers, addresses 200 to 231.
unsigned filter_values(const Identity& id) { return 2 * id.digital_inputs; }
// Four per output, to match the four kinds in kPulseTiming. With 8 outputs there are 32 values of
// 2 registers, addresses 400 to 463.
unsigned pulse_values(const Identity& id) { return 4 * id.digital_outputs; }
// DO_GetDiagnostic hands out fewer bytes than the outputs number.
unsigned diagnostic_bytes(const Identity& id) {
  // The test for zero matters because the count is unsigned: 0 - 1 would wrap to a huge number of
  // items.
  return id.digital_outputs > 0 ? id.digital_outputs - 1 : 0;
}

// ---- the daemon's own status ---------------------------------------------------------------

std::uint32_t low32(std::uint64_t n) {
  // Saturates where a plain cast would wrap: 5000000000 reads as 4294967295, not as 705032704, so
  // a client never sees a total jump backwards.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFU));
}

std::uint32_t daemon_flags(const StatusSource& s, unsigned /*item*/) {
  // The two bits come from different places: bit 0 from the flag that FailSafe sets and clears,
  // bit 1 from the core's snapshot. A value of 3 means both hold.
  return (s.statistics.fail_safe_active.load() ? 1U : 0U) |
         (s.snapshot.first_failure().ok() ? 0U : 2U);
}
std::uint32_t uptime(const StatusSource& s, unsigned /*item*/) {
  // The steady clock keeps the uptime right when the system time is set.
  const auto up = std::chrono::steady_clock::now() - s.statistics.started;
  return low32(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
}
std::uint32_t requests(const StatusSource& s, unsigned /*item*/) {
  return low32(s.statistics.requests.load());
}
std::uint32_t exceptions(const StatusSource& s, unsigned item) {
  // The array is indexed by exception code, so item 0 reads exceptions[1] and item 3 reads
  // exceptions[4]. Codes 6 and 11 have no register in this block.
  return low32(s.statistics.exceptions[item + 1].load());
}
std::uint32_t bad_frames(const StatusSource& s, unsigned /*item*/) {
  return low32(s.statistics.bad_frames.load());
}
std::uint32_t open_now(const StatusSource& s, unsigned /*item*/) {
  // The row has width 1, so the handler sends the low 16 bits of this count.
  return s.statistics.connections_open.load();
}
std::uint32_t accepted(const StatusSource& s, unsigned /*item*/) {
  return low32(s.statistics.connections_accepted.load());
}
std::uint32_t refused(const StatusSource& s, unsigned /*item*/) {
  return low32(s.statistics.connections_refused.load());
}
std::uint32_t last_status(const StatusSource& s, unsigned /*item*/) {
  // The cast keeps the bit pattern of a negative status: -1 becomes 0xFFFFFFFF, which a client
  // reads back as signed.
  return static_cast<std::uint32_t>(s.statistics.last_driver_status.load());
}
std::uint32_t read_failure(const StatusSource& s, unsigned /*item*/) {
  return static_cast<std::uint32_t>(s.snapshot.first_failure().status);
}
std::uint32_t profile(const StatusSource& s, unsigned item) {
  const Identity& id = s.identity;
  // The order here is the register order from address 600 on. These rows have width 1, so the
  // handler sends the low 16 bits of each.
  const std::uint32_t values[4] = {id.device_type, id.digital_inputs, id.digital_outputs,
                                   id.analog_inputs};
  return values[item];
}

// ---- the kinds of each block ---------------------------------------------------------------

constexpr Kind kInput[] = {Kind::input};
constexpr Kind kOutput[] = {Kind::output};
constexpr Kind kCounter[] = {Kind::counter};
constexpr Kind kCounting[] = {Kind::counting};
constexpr Kind kLatch[] = {Kind::latch};
constexpr Kind kCounterClear[] = {Kind::counter_clear};
constexpr Kind kLatchClear[] = {Kind::latch_clear};
constexpr Kind kAnalogValue[] = {Kind::analog_value};
constexpr Kind kAnalogStatus[] = {Kind::analog_status};
constexpr Kind kDiagnostic[] = {Kind::diagnostic};
constexpr Kind kInputConfig[] = {Kind::input_config};
constexpr Kind kOutputConfig[] = {Kind::output_config};
// The order of the kinds is the order of the values within a channel. Item 5 is kinds[5 % 2], the
// low width, of channel 5 / 2 = 2.
constexpr Kind kFilter[] = {Kind::filter_high_width, Kind::filter_low_width};
// Reordering these would move registers that clients already use. Item 6 is kinds[6 % 4], the
// high-to-low delay, of channel 6 / 4 = 1.
constexpr Kind kPulseTiming[] = {Kind::pulse_high_width, Kind::pulse_low_width,
                                 Kind::pulse_high_to_low_delay, Kind::pulse_low_to_high_delay};
constexpr Kind kPulseContinue[] = {Kind::pulse_continue};
constexpr Kind kPulseCount[] = {Kind::pulse_count};
constexpr Kind kRange[] = {Kind::analog_range};
constexpr Kind kEnable[] = {Kind::analog_enable};
constexpr Kind kBurnoutDetect[] = {Kind::burnout_detect};
constexpr Kind kBurnoutValue[] = {Kind::burnout_value};
constexpr Kind kIntegration[] = {Kind::integration_mode};
constexpr Kind kWatchdog[] = {Kind::watchdog_timeout};

using A = Area;
using S = Source;

// Makes a row served through the core. Its status pointer is null, which holds because the handler
// calls status for Source::daemon rows only.
Block board(A area, std::uint16_t start, const char* name, const char* description,
            unsigned (*items)(const Identity&), unsigned width, std::span<const Kind> kinds,
            S source = S::board) {
  return Block{area, start, name, description, items, width, source, kinds, nullptr};
}
// Makes a status row. It has no kinds, so code that looks at kinds[0] has to check the source
// first, as Block::access() does.
Block daemon(std::uint16_t start, const char* name, const char* description,
             unsigned (*items)(const Identity&), unsigned width,
             std::uint32_t (*status)(const StatusSource&, unsigned)) {
  return Block{A::input_registers, start, name, description, items, width, S::daemon, {}, status};
}

// The map. Addresses are PDU addresses (0-based). Each family has its own hundred, so the
// addresses of a channel are the same on every model.
const std::vector<Block>& blocks() {
  // Built on the first call and kept until the program ends, so the spans and Block pointers
  // handed out stay valid; the kinds refer to the constant arrays above. When adding a row, count
  // registers and not items: exceptions at 505 has 4 items of 2 registers and fills 505 to 512, so
  // bad_frames starts at 513. A per-channel row must also end before the next start on the largest
  // model.
  static const std::vector<Block> map = {
      // coils
      board(A::coils, 0, "outputs", "digital output n", outputs, 1, kOutput),
      board(A::coils, 100, "counter_run", "counter of input n counting (1) or stopped (0)", inputs,
            1, kCounting),
      board(A::coils, 200, "counter_clear", "write 1: clear the counter of input n (reads 0)",
            inputs, 1, kCounterClear, S::clear),
      board(A::coils, 300, "latch_clear", "write 1: clear the alarm latch of input n (reads 0)",
            inputs, 1, kLatchClear, S::clear),
      // discrete inputs
      board(A::discrete_inputs, 0, "inputs", "digital input n", inputs, 1, kInput),
      board(A::discrete_inputs, 100, "latches", "alarm latch of input n", inputs, 1, kLatch),
      // input registers
      board(A::input_registers, 0, "input_word", "digital inputs as a bit mask (bit n: input n)",
            one, 1, kInput, S::word),
      board(A::input_registers, 1, "output_word", "digital outputs as a bit mask (bit n: output n)",
            one, 1, kOutput, S::word),
      board(A::input_registers, 100, "counter_values", "counter of input n, unsigned 32-bit",
            inputs, 2, kCounter),
      board(A::input_registers, 200, "analog_values",
            "reading of analog input n, float32 (0.0 unless its status is 0)", analogs, 2,
            kAnalogValue),
      board(A::input_registers, 300, "analog_status",
            "status of analog input n: 0 ok, 1 channel disabled, 2 open input, 254 not a "
            "finite number, other: the board's code",
            analogs, 1, kAnalogStatus),
      board(A::input_registers, 400, "diagnostic", "diagnostic byte n (one per register)",
            diagnostic_bytes, 1, kDiagnostic),
      daemon(500, "daemon_flags",
             "bit 0: fail-safe outputs applied; bit 1: the latest read of a point of the board "
             "failed",
             one, 1, daemon_flags),
      daemon(501, "uptime", "seconds since qevad started, 32-bit", one, 2, uptime),
      daemon(503, "requests", "requests served, 32-bit", one, 2, requests),
      daemon(505, "exceptions", "exception responses with code n + 1 (1 to 4), 32-bit each", four,
             2, exceptions),
      daemon(513, "bad_frames",
             "connections closed for a bad header or an unfinished frame, 32-bit", one, 2,
             bad_frames),
      daemon(515, "connections", "connections open now", one, 1, open_now),
      daemon(516, "accepted", "connections accepted, 32-bit", one, 2, accepted),
      daemon(518, "refused", "connections refused (allow-list, cap), 32-bit", one, 2, refused),
      daemon(520, "last_driver_status", "status of the latest refused library call, signed 32-bit",
             one, 2, last_status),
      daemon(522, "read_failure",
             "status of the latest failed read of the first point whose read failed, signed "
             "32-bit (0: none)",
             one, 2, read_failure),
      daemon(600, "profile", "device type (0x3120, 0x3140, 0x3105), inputs, outputs, analog inputs",
             four, 1, profile),
      // holding registers
      board(A::holding_registers, 0, "input_config", "configuration byte of input n", inputs, 1,
            kInputConfig),
      board(A::holding_registers, 100, "output_config", "configuration byte of output n", outputs,
            1, kOutputConfig),
      board(A::holding_registers, 200, "input_filter",
            "input n: high minimum width (value 2n), low minimum width (2n + 1), signed 32-bit",
            filter_values, 2, kFilter),
      board(A::holding_registers, 400, "pulse_timing",
            "output n: high width, low width, high-to-low delay, low-to-high delay (values 4n to "
            "4n + 3), signed 32-bit",
            pulse_values, 2, kPulseTiming),
      board(A::holding_registers, 600, "pulse_continue",
            "continue flag of output n's pulse count (0 or 1)", outputs, 1, kPulseContinue),
      board(A::holding_registers, 700, "pulse_count", "pulse count of output n, signed 32-bit",
            outputs, 2, kPulseCount),
      board(A::holding_registers, 800, "analog_range", "input range code of analog input n",
            analogs, 1, kRange),
      board(A::holding_registers, 900, "analog_enable",
            "analog channel enable mask (bit n: input n)", analog_module, 1, kEnable),
      board(A::holding_registers, 901, "burnout_detect", "burnout detection off (0) or on (1)",
            analog_module, 1, kBurnoutDetect),
      board(A::holding_registers, 902, "burnout_value", "burnout value byte", analog_module, 1,
            kBurnoutValue),
      board(A::holding_registers, 903, "integration_mode", "integration mode byte", analog_module,
            1, kIntegration),
      board(A::holding_registers, 1000, "watchdog_timeout",
            "watchdog time-out (board units), signed 32-bit", one, 2, kWatchdog),
  };
  return map;
}

}  // namespace

qevad::Area Block::access() const {
  // Tested before the kinds: a daemon row has none, and the output word has an output kind but
  // cannot be written as a mask.
  if (source == Source::daemon || source == Source::word) return qevad::Area::read_only;
  // These two areas have no write function in Modbus, whatever kind the row holds.
  if (area == Area::discrete_inputs || area == Area::input_registers) return qevad::Area::read_only;
  // Only the first kind is asked, so all kinds of a writable row must belong to the same write
  // area.
  return area_of(kinds.front());
}

std::span<const Block> register_map() { return blocks(); }

}  // namespace qevad::modbus
