// qevactl's texts for the analog codes, on the names every tool shares (analog_names.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "analog_names.hpp"

namespace qevactl {

using qeva::analog::input_range;
using qeva::analog::InputRange;
using qeva::analog::reading_status_name;

// "0x00 -15 mV to +15 mV, 0x01 ..." for the help texts.
std::string input_range_list();
// "8 (-10 V to +10 V)", or "20 (unknown range)".
std::string input_range_text(std::uint8_t code);

// "0xa0 (bits 7 and 5 set)" and so on, for the integration mode bits 0xa0.
std::string integration_mode_text(std::uint8_t mode);

}  // namespace qevactl
