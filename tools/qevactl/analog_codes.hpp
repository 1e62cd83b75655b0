// Names for the codes the analog commands show. The library passes range codes, reading
// statuses and integration mode bits through without a meaning; these are the board's:
// the input range codes follow the DCON range table that such analog modules share, the
// statuses are those the board reports (1 channel disabled, 2 open input with burnout
// detection on) and 255 the library's own "no reading".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qevactl {

struct InputRange {
  std::string_view name;  // "-10 V to +10 V"
  std::string_view unit;  // "V", "mA", "mV", "°C"
};

// The range of `code`, or nothing for a code without a known name.
const InputRange* input_range(std::uint8_t code);
// "0x00 -15 mV to +15 mV, 0x01 ..." for the help texts.
std::string input_range_list();
// "8 (-10 V to +10 V)", or "20 (unknown range)".
std::string input_range_text(std::uint8_t code);

// "valid", "channel disabled", "open input", "no reading", or "board status N".
std::string reading_status_name(std::uint8_t status);

// "0xa0 (bits 7 and 5 set)" and so on, for the integration mode bits 0xa0.
std::string integration_mode_text(std::uint8_t mode);

}  // namespace qevactl
