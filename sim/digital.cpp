// Digital inputs and outputs.
//
// The value word holds the inputs in its lower field and the outputs in its upper field: on a
// board with 12 inputs (QEVA-3120) inputs in bits 8-19 and outputs in bits 20-31, otherwise
// inputs in bits 16-23 and outputs in bits 24-31. Channel n is bit n of its field. The output
// word of REQ_DO_SET_VALUES holds output n in bit n; REQ_DO_SET_VALUE takes value 0 or 1.
//
// The rest of the family registers from here: configuration, filters and pulses, counters and
// alarm latches.
#include "digital_handlers.hpp"

namespace sim {
namespace {

std::uint32_t channel_mask(std::uint32_t channels) {
  return channels >= 32 ? 0xFFFFFFFFU : (1U << channels) - 1U;
}

std::uint32_t value_word(const Board& board) {
  const std::uint32_t inputs = board.digital.inputs & channel_mask(board.model.digital_inputs);
  const std::uint32_t outputs = board.digital.outputs & channel_mask(board.model.digital_outputs);
  if (board.model.digital_inputs > 8) return (inputs << 8) | (outputs << 20);
  return (inputs << 16) | (outputs << 24);
}

}  // namespace

void add_digital_handlers(HandlerTable& table) {
  table[0x1005] = [](Board& board, std::span<std::uint8_t> record) {
    set_field<std::uint32_t>(record, 0, value_word(board));
    return 0;
  };
  table[0x1006] = [](Board& board, std::span<std::uint8_t> record) {
    board.digital.outputs =
        field<std::uint32_t>(record, 0) & channel_mask(board.model.digital_outputs);
    return 0;
  };
  table[0x1009] = [](Board& board, std::span<std::uint8_t> record) {
    const auto word = field<std::uint16_t>(record, 0);
    const unsigned channel = word >> 8;
    const unsigned value = word & 0xFFU;
    if (channel >= board.model.digital_outputs || value > 1) return kRefused;
    if (value != 0)
      board.digital.outputs |= 1U << channel;
    else
      board.digital.outputs &= ~(1U << channel);
    return 0;
  };
  add_channel_config_handlers(table);
  add_filter_pulse_handlers(table);
  add_counter_latch_handlers(table);
}

}  // namespace sim
