// The firmware download's packets built straight from the protocol, byte by byte, with the
// bit-by-bit CRC: independent of the library's builder, so that tests, benchmarks and fuzz
// targets compare what the library sends against it.
//
// An image of n bytes goes out as n / 64 + 1 data packets, then the final packet. Data packet k
// is 01 00, the length byte (payload + 2), bits 15-8 and 7-0 of k, the payload (64 image bytes
// from 64 * k; the last data packet carries n mod 64, so a multiple of 64 ends with an empty
// one) and the CRC trailer. The final packet is 01 01 02, the image CRC and the CRC trailer; the
// image CRC covers the first (n mod 65536) bytes, as the size goes in as a 16-bit count. A CRC
// trailer is CRC-16/MODBUS of the bytes before it, low byte first.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "crc_reference.hpp"

namespace sim {

using PacketBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPacketPayloadSize = 64;

// Writes over the last two bytes of `frame` the CRC trailer of the bytes before them.
inline void put_crc_trailer(std::span<std::uint8_t> frame) noexcept {
  if (frame.size() < 2) return;
  const std::uint16_t crc = crc16_by_bits(frame.first(frame.size() - 2));
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFFU);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// `bytes` followed by their CRC trailer.
inline PacketBytes with_crc_trailer(PacketBytes bytes) {
  bytes.resize(bytes.size() + 2);
  put_crc_trailer(bytes);
  return bytes;
}

inline std::size_t data_packet_count(std::size_t image_size) noexcept {
  return image_size / kPacketPayloadSize + 1;
}

// Data packet k (below data_packet_count(image.size())) of the download of `image`.
inline PacketBytes data_packet(std::span<const std::uint8_t> image, std::size_t k) {
  const bool last = k + 1 == data_packet_count(image.size());
  const std::size_t payload = last ? image.size() % kPacketPayloadSize : kPacketPayloadSize;
  PacketBytes packet{1, 0, static_cast<std::uint8_t>(payload + 2),
                     static_cast<std::uint8_t>((k >> 8) & 0xFFU),
                     static_cast<std::uint8_t>(k & 0xFFU)};
  const auto bytes = image.subspan(kPacketPayloadSize * k, payload);
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  return with_crc_trailer(packet);
}

inline PacketBytes final_packet(std::span<const std::uint8_t> image) {
  const std::uint16_t crc = crc16_by_bits(image.first(image.size() % 65536));
  return with_crc_trailer(
      {1, 1, 2, static_cast<std::uint8_t>(crc & 0xFFU), static_cast<std::uint8_t>(crc >> 8)});
}

// Every packet of the download of `image` in the order they go out, the final packet last.
inline std::vector<PacketBytes> download_packets(std::span<const std::uint8_t> image) {
  std::vector<PacketBytes> packets;
  const std::size_t data_packets = data_packet_count(image.size());
  packets.reserve(data_packets + 1);
  for (std::size_t k = 0; k < data_packets; ++k) packets.push_back(data_packet(image, k));
  packets.push_back(final_packet(image));
  return packets;
}

// The 96-byte record of the request that transmits a packet: send length (int32) at 0, send
// data at 4, reply length at 76 and reply data at 80, both left zero for the board to fill.
using PacketRecord = std::array<std::uint8_t, 96>;

inline PacketRecord packet_record(const PacketBytes& packet) noexcept {
  PacketRecord record{};
  const auto length = static_cast<std::int32_t>(packet.size());
  std::memcpy(record.data(), &length, sizeof length);
  std::memcpy(record.data() + 4, packet.data(), std::min<std::size_t>(packet.size(), 72));
  return record;
}

}  // namespace sim
