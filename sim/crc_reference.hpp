// CRC-16/MODBUS bit by bit, straight from its definition: reflected polynomial 0xA001, initial
// value 0xFFFF, no final XOR. Independent of the library's tables: the simulated bootloader checks
// packets with it, and tests, benchmarks and fuzz targets compare the library against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

inline std::uint16_t crc16_by_bits(const std::uint8_t* data, std::size_t size) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

inline std::uint16_t crc16_by_bits(std::span<const std::uint8_t> bytes) noexcept {
  return crc16_by_bits(bytes.data(), bytes.size());
}

}  // namespace sim
