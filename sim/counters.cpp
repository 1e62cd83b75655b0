// Counters and alarm latches of the simulated board, one of each per digital input. A counter
// counts rising edges of its input while its run flag is 1 (DigitalState::set_input); an alarm
// latch stays 1 from raise_alarm until it is cleared. A channel the model lacks is refused.
#include "digital_handlers.hpp"

namespace sim {

void add_counter_latch_handlers(HandlerTable& table) {
  table[0x1017] = [](Board& board, std::span<std::uint8_t> record) {
    const unsigned channel = packed_channel(record);
    if (channel >= board.digital.counters.size()) return kRefused;
    set_packed_value(record, board.digital.counters[channel].run_flag);
    return 0;
  };
  // The run flag is 0 (stopped) or 1 (counting); the board refuses other values.
  table[0x1018] = [](Board& board, std::span<std::uint8_t> record) {
    const unsigned channel = packed_channel(record);
    const std::uint8_t flag = packed_value(record);
    if (channel >= board.digital.counters.size() || flag > 1) return kRefused;
    board.digital.counters[channel].run_flag = flag;
    return 0;
  };
  // Counter value record: channel, value.
  table[0x1019] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.counters.size()) return kRefused;
    set_field(record, 4, board.digital.counters[channel].value);
    return 0;
  };
  // Counter clear record: the channel alone. The run flag is kept.
  table[0x101A] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.counters.size()) return kRefused;
    board.digital.counters[channel].value = 0;
    return 0;
  };

  table[0x101B] = [](Board& board, std::span<std::uint8_t> record) {
    const unsigned channel = packed_channel(record);
    if (channel >= board.digital.latches.size()) return kRefused;
    set_packed_value(record, board.digital.latches[channel]);
    return 0;
  };
  table[0x101C] = [](Board& board, std::span<std::uint8_t> record) {
    const unsigned channel = packed_channel(record);
    if (channel >= board.digital.latches.size()) return kRefused;
    board.digital.latches[channel] = 0;
    return 0;
  };
}

}  // namespace sim
