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
};

// The range of `code`, or nullptr for a code without a known name.
inline const InputRange* input_range(std::uint8_t code) {
  static constexpr std::array<InputRange, 16> kRanges{{
      {"-15 mV to +15 mV", "mV"},
      {"-50 mV to +50 mV", "mV"},
      {"-100 mV to +100 mV", "mV"},
      {"-500 mV to +500 mV", "mV"},
      {"-1 V to +1 V", "V"},
      {"-2.5 V to +2.5 V", "V"},
      {"-20 mA to +20 mA", "mA"},
      {"4 mA to 20 mA", "mA"},
      {"-10 V to +10 V", "V"},
      {"-5 V to +5 V", "V"},
      {"-1 V to +1 V", "V"},
      {"-500 mV to +500 mV", "mV"},
      {"-150 mV to +150 mV", "mV"},
      {"-20 mA to +20 mA", "mA"},
      {"type J thermocouple", "°C"},
      {"type K thermocouple", "°C"},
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
