// Input filter widths, pulse output timing and counts, and the diagnostic block of the simulated
// board. Values are stored and answered as sent, with no range of their own; a channel the model
// lacks is refused.
#include <algorithm>

#include "digital_handlers.hpp"

namespace sim {

void add_filter_pulse_handlers(HandlerTable& table) {
  // Filter record: channel, low width, high width.
  table[0x1010] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.filters.size()) return kRefused;
    const FilterWidths& filter = board.digital.filters[channel];
    set_field(record, 4, filter.low);
    set_field(record, 8, filter.high);
    return 0;
  };
  table[0x1011] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.filters.size()) return kRefused;
    board.digital.filters[channel] = {field<std::int32_t>(record, 4),
                                      field<std::int32_t>(record, 8)};
    return 0;
  };

  // Pulse width record: channel, low width, high width, low-to-high delay, high-to-low delay.
  table[0x1012] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.pulse_timings.size()) return kRefused;
    const PulseTiming& timing = board.digital.pulse_timings[channel];
    set_field(record, 4, timing.low_width);
    set_field(record, 8, timing.high_width);
    set_field(record, 12, timing.low_to_high_delay);
    set_field(record, 16, timing.high_to_low_delay);
    return 0;
  };
  table[0x1013] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.pulse_timings.size()) return kRefused;
    board.digital.pulse_timings[channel] = {
        field<std::int32_t>(record, 4), field<std::int32_t>(record, 8),
        field<std::int32_t>(record, 12), field<std::int32_t>(record, 16)};
    return 0;
  };

  // Pulse count record: channel, continue word, pulse count.
  table[0x1014] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.pulse_counts.size()) return kRefused;
    const PulseCount& pulses = board.digital.pulse_counts[channel];
    set_field(record, 4, pulses.continue_word);
    set_field(record, 8, pulses.count);
    return 0;
  };
  table[0x1015] = [](Board& board, std::span<std::uint8_t> record) {
    const std::uint32_t channel = record_channel(record);
    if (channel >= board.digital.pulse_counts.size()) return kRefused;
    board.digital.pulse_counts[channel] = {field<std::uint32_t>(record, 4),
                                           field<std::int32_t>(record, 8)};
    return 0;
  };

  // The 32-byte diagnostic block, whole.
  table[0x1016] = [](Board& board, std::span<std::uint8_t> record) {
    std::ranges::copy(board.digital.diagnostic, record.begin());
    return 0;
  };
}

}  // namespace sim
