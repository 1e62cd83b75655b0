// Configuration bytes of the simulated digital channels, one channel at a time and the whole
// board at once (layout in digital_state.hpp). Bytes are stored as sent; a channel the model
// lacks is refused.
#include <algorithm>
#include <vector>

#include "digital_handlers.hpp"

namespace sim {
namespace {

Answer get_config(std::vector<std::uint8_t> DigitalState::*configs) {
  return [configs](Board& board, std::span<std::uint8_t> record) {
    const auto& bytes = board.digital.*configs;
    const unsigned channel = packed_channel(record);
    if (channel >= bytes.size()) return kRefused;
    set_packed_value(record, bytes[channel]);
    return 0;
  };
}

Answer set_config(std::vector<std::uint8_t> DigitalState::*configs) {
  return [configs](Board& board, std::span<std::uint8_t> record) {
    auto& bytes = board.digital.*configs;
    const unsigned channel = packed_channel(record);
    if (channel >= bytes.size()) return kRefused;
    bytes[channel] = packed_value(record);
    return 0;
  };
}

}  // namespace

void add_channel_config_handlers(HandlerTable& table) {
  // The record is sized digital_inputs + digital_outputs by the request table.
  table[0x100A] = [](Board& board, std::span<std::uint8_t> record) {
    const DigitalState& digital = board.digital;
    const auto outputs_at = std::ranges::copy(digital.input_configs, record.begin()).out;
    std::ranges::copy(digital.output_configs, outputs_at);
    return 0;
  };
  table[0x100B] = [](Board& board, std::span<std::uint8_t> record) {
    DigitalState& digital = board.digital;
    const auto inputs = record.first(digital.input_configs.size());
    const auto outputs = record.subspan(inputs.size(), digital.output_configs.size());
    std::ranges::copy(inputs, digital.input_configs.begin());
    std::ranges::copy(outputs, digital.output_configs.begin());
    return 0;
  };
  table[0x100C] = get_config(&DigitalState::input_configs);
  table[0x100D] = get_config(&DigitalState::output_configs);
  table[0x100E] = set_config(&DigitalState::input_configs);
  table[0x100F] = set_config(&DigitalState::output_configs);
}

}  // namespace sim
