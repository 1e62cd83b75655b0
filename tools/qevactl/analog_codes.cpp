/*
 * Turns the bytes that the analog commands read into text, through one table for the range codes
 * and a switch each for statuses and mode bits. A range code or status without a name still gets a
 * text that shows its number.
 */
#include "analog_codes.hpp"

#include <array>

#include "common.hpp"

namespace qevactl {
namespace {

// The position is the code, so entries must not be moved or removed: code 8 is "-10 V to +10 V".
// Names repeat, as for codes 4 and 10, so a name doesn't identify a code.
constexpr std::array<InputRange, 16> kRanges{{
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

}  // namespace

// The pointer refers to the static table and stays valid; callers must test it for null.
const InputRange* input_range(std::uint8_t code) {
  return code < kRanges.size() ? &kRanges[code] : nullptr;
}

std::string input_range_list() {
  std::string text;
  for (std::size_t code = 0; code < kRanges.size(); ++code)
    text += (code == 0 ? "" : ", ") + hex(code, 2) + " " + std::string(kRanges[code].name);
  return text;
}

std::string input_range_text(std::uint8_t code) {
  const InputRange* range = input_range(code);
  return std::to_string(code) + " (" + std::string(range ? range->name : "unknown range") + ")";
}

std::string reading_status_name(std::uint8_t status) {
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

// Bits other than 7 and 5 are masked off, so 0x21 reads as 0x20.
std::string integration_mode_text(std::uint8_t mode) {
  switch (mode & 0xA0) {
    case 0x00:
      return "0x00 (bits 7 and 5 clear)";
    case 0x20:
      return "0x20 (bit 5 set)";
    case 0x80:
      return "0x80 (bit 7 set)";
    default:
      return "0xa0 (bits 7 and 5 set)";
  }
}

}  // namespace qevactl
