// The firmware download protocol: the data packets and the final packet an image goes out in,
// and the check of the board's reply frame to a data packet.
//
// Nothing here talks to the driver or writes a line, so a download loop of any kind (the
// library's own, or a tool that reports progress) builds and checks its packets with exactly
// these functions and keeps only the sending and the reporting to itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qeva::fwdl {

// Image bytes in a full data packet.
inline constexpr int kPayloadSize = 64;
// The longest packet: lead, kind and length bytes, two index bytes, payload, CRC trailer.
inline constexpr int kPacketBufferSize = kPayloadSize + 7;
// The longest reply frame the driver hands back.
inline constexpr int kReplyBufferSize = 16;

using PacketBuffer = std::array<std::uint8_t, kPacketBufferSize>;
using ReplyBuffer = std::array<std::uint8_t, kReplyBufferSize>;

// The data packets of an image of `image_size` bytes: image_size / 64 + 1. The last one carries
// image_size mod 64 bytes, so an image whose size is a multiple of 64 ends with an empty one.
// Packet number data_packet_count(size) is the final packet.
constexpr std::int32_t data_packet_count(std::int32_t image_size) noexcept {
  return image_size / kPayloadSize + 1;
}

// Clears `packet` and builds packet k of the download of `image` (at most INT32_MAX bytes):
// data packet k for k below data_packet_count(), the final packet for k equal to it. Returns the
// packet's length in bytes (7 to 71), or 0 for a k outside 0 to data_packet_count().
//
// A data packet is 01 00, the length byte (payload + 2), bits 15-8 and 7-0 of k, the payload
// (image bytes from 64 * k) and the CRC trailer. The final packet is 01 01 02, the image CRC
// and the CRC trailer; the image CRC takes the image size as CRC16's 16-bit count, so an image
// of 64 KiB or more carries the CRC of its first (size mod 65536) bytes.
int build_packet(std::span<const std::uint8_t> image, std::int32_t k,
                 PacketBuffer& packet) noexcept;

enum class ReplyCheck {
  Accepted,     // trailer matches and the result byte is non-zero
  BadChecksum,  // the CRC trailer does not match, or the frame is too short to carry one
  Rejected,     // the result byte (byte 3) is 0
};

// Checks the board's reply frame of `length` bytes to a data packet: the CRC trailer first
// (ValidCRC, which strips it from `reply`), then the result byte. Byte 3 of a frame shorter
// than 6 bytes lies in the stripped trailer or past the frame and reads 0, so such a frame
// never accepts a packet.
ReplyCheck check_reply(ReplyBuffer& reply, std::int32_t length) noexcept;

}  // namespace qeva::fwdl
