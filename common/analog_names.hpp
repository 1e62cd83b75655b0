// Names for the analog codes the library passes through without a meaning of its own: the
// input range codes follow the DCON range table that such analog modules share; the reading
// statuses are those the board reports (1 channel disabled, 2 open input with burnout
// detection on) and 255 the library's own "no reading". qevactl and qevad's panel say the same
// words from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qeva::analog {

struct InputRange {
  std::string_view name;  // "-10 V to +10 V"
  std::string_view unit;  // "V", "mA", "mV", "°C"
  int decimals;           // digits after the point: five significant ones at full scale
                          // (+10.000 V, +150.00 mV), tenths of a degree for thermocouples
};

// The range of `code`, or nullptr for a code without a known name.
inline const InputRange* input_range(std::uint8_t code) {
  static constexpr std::array<InputRange, 16> kRanges{{
      {"-15 mV to +15 mV", "mV", 3},
      {"-50 mV to +50 mV", "mV", 3},
      {"-100 mV to +100 mV", "mV", 2},
      {"-500 mV to +500 mV", "mV", 2},
      {"-1 V to +1 V", "V", 4},
      {"-2.5 V to +2.5 V", "V", 4},
      {"-20 mA to +20 mA", "mA", 3},
      {"4 mA to 20 mA", "mA", 3},
      {"-10 V to +10 V", "V", 3},
      {"-5 V to +5 V", "V", 4},
      {"-1 V to +1 V", "V", 4},
      {"-500 mV to +500 mV", "mV", 2},
      {"-150 mV to +150 mV", "mV", 2},
      {"-20 mA to +20 mA", "mA", 3},
      {"type J thermocouple", "°C", 1},
      {"type K thermocouple", "°C", 1},
  }};
  return code < kRanges.size() ? &kRanges[code] : nullptr;
}

// "valid", "channel disabled", "open input", "no reading", or "board status N".
inline std::string reading_status_name(std::uint8_t status) {
  switch (status) {
    case 0:
      return "valid";
    case 1:
      return "channel disabled";
    case 2:
      return "open input";
    case 255:
      return "no reading";
    default:
      return "board status " + std::to_string(status);
  }
}

}  // namespace qeva::analog
