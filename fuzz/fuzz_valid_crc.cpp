// ValidCRC on any frame: the first input byte is the length byte, the rest the frame. The frame
// buffer holds exactly as many bytes as the length byte says, so a read or write past the frame
// is caught; the result, the stripped trailer and the untouched failure case are checked against
// a bit-by-bit CRC.
#include <cstdint>
#include <cstring>
#include <memory>

#include "qevaapi.h"
#include "support.hpp"

using sim::crc16_by_bits;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t length = data[0];
  const std::size_t given = size - 1 < length ? size - 1 : length;
  const auto frame = std::make_unique<std::uint8_t[]>(length);  // zero-filled past the input
  if (given != 0) std::memcpy(frame.get(), data + 1, given);
  const auto before = std::make_unique<std::uint8_t[]>(length);
  if (length != 0) std::memcpy(before.get(), frame.get(), length);

  bool matches = false;
  if (length > 2) {
    const std::uint16_t crc = crc16_by_bits(frame.get(), length - 2U);
    matches = frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
  }

  std::uint8_t length_byte = length;
  const int result = ValidCRC(frame.get(), &length_byte);
  fuzz::check(result == (matches ? 1 : 0), "result is 1 exactly when the trailer matches");
  if (matches) {
    fuzz::check(length_byte == length - 2, "length byte no longer counts the trailer");
    fuzz::check(frame[length - 2] == 0 && frame[length - 1] == 0, "trailer cleared");
    fuzz::check(std::memcmp(frame.get(), before.get(), length - 2U) == 0, "contents kept");
  } else {
    fuzz::check(length_byte == length, "length byte unchanged on failure");
    fuzz::check(length == 0 || std::memcmp(frame.get(), before.get(), length) == 0,
                "frame unchanged on failure");
  }
  return 0;
}
