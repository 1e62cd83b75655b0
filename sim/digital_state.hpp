// Digital channels of the simulated board.
//
// Whole-board configuration buffer (REQ_GET_IO_CONFIGS, REQ_SET_IO_CONFIGS): one configuration
// byte per channel, digital_inputs + digital_outputs bytes in all, the inputs first:
//   byte n                    input n     (0 <= n < digital_inputs)
//   byte digital_inputs + n   output n    (0 <= n < digital_outputs)
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model.hpp"

namespace sim {

struct FilterWidths {
  std::int32_t low = 0;
  std::int32_t high = 0;
};

struct PulseTiming {
  std::int32_t low_width = 0;
  std::int32_t high_width = 0;
  std::int32_t low_to_high_delay = 0;
  std::int32_t high_to_low_delay = 0;
};

struct PulseCount {
  std::uint32_t continue_word = 0;  // answered as stored, all 32 bits
  std::int32_t count = 0;
};

struct Counter {
  std::uint8_t run_flag = 0;  // 0 stopped, 1 counting
  std::uint32_t value = 0;
};

struct DigitalState {
  // Channel n is bit n. Inputs are set by tests (or the environment); outputs by the library.
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;

  // Per input channel.
  std::vector<std::uint8_t> input_configs;
  std::vector<FilterWidths> filters;
  std::vector<Counter> counters;
  std::vector<std::uint8_t> latches;  // 1 while an alarm is latched

  // Per output channel.
  std::vector<std::uint8_t> output_configs;
  std::vector<PulseTiming> pulse_timings;
  std::vector<PulseCount> pulse_counts;

  std::array<std::uint8_t, 32> diagnostic{};

  void reset(const ModelInfo& model) {
    *this = DigitalState{};
    input_configs.resize(model.digital_inputs);
    filters.resize(model.digital_inputs);
    counters.resize(model.digital_inputs);
    latches.resize(model.digital_inputs);
    output_configs.resize(model.digital_outputs);
    pulse_timings.resize(model.digital_outputs);
    pulse_counts.resize(model.digital_outputs);
  }

  // Drives input `channel` to `high`, as a signal at the terminal would. A rising edge counts
  // on that channel's counter while it runs.
  void set_input(unsigned channel, bool high) {
    if (channel >= 32) return;
    const std::uint32_t bit = 1U << channel;
    const bool was_high = (inputs & bit) != 0;
    inputs = high ? (inputs | bit) : (inputs & ~bit);
    if (high && !was_high && channel < counters.size() && counters[channel].run_flag != 0)
      ++counters[channel].value;
  }

  // Latches an alarm on input `channel` until the library clears it.
  void raise_alarm(unsigned channel) {
    if (channel < latches.size()) latches[channel] = 1;
  }
};

}  // namespace sim
