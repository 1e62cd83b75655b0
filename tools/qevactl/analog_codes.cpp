#include "analog_codes.hpp"

#include "output.hpp"

namespace qevactl {

std::string input_range_list() {
  std::string text;
  for (std::uint8_t code = 0; input_range(code) != nullptr; ++code)
    text += (code == 0 ? "" : ", ") + hex(code, 2) + " " + std::string(input_range(code)->name);
  return text;
}

std::string input_range_text(std::uint8_t code) {
  const InputRange* range = input_range(code);
  return std::to_string(code) + " (" +
         std::string(range != nullptr ? range->name : "unknown range") + ")";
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
