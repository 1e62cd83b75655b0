#include "fwdl/packet.hpp"

#include <cstring>

#include "qevaapi.h"

namespace qeva::fwdl {
namespace {

constexpr std::uint8_t kLead = 1;
constexpr std::uint8_t kDataKind = 0;
constexpr std::uint8_t kFinalKind = 1;
constexpr int kHeaderSize = 5;  // lead, kind, length byte and two index (or image CRC) bytes
constexpr int kResultByte = 3;

// Appends the CRC trailer over the first `length` bytes and returns the packet's length.
int close_packet(PacketBuffer& packet, int length) noexcept {
  CRC16(packet.data(), static_cast<std::uint16_t>(length), packet.data() + length);
  return length + 2;
}

}  // namespace

int build_packet(std::span<const std::uint8_t> image, std::int32_t k,
                 PacketBuffer& packet) noexcept {
  packet.fill(0);
  const auto image_size = static_cast<std::int32_t>(image.size());
  const std::int32_t total = data_packet_count(image_size);
  if (k < 0 || k > total) return 0;
  packet[0] = kLead;

  if (k == total) {
    packet[1] = kFinalKind;
    packet[2] = 2;
    CRC16(image.data(), static_cast<std::uint16_t>(image_size), packet.data() + 3);
    return close_packet(packet, kHeaderSize);
  }

  const int payload = k == total - 1 ? image_size % kPayloadSize : kPayloadSize;
  packet[1] = kDataKind;
  packet[2] = static_cast<std::uint8_t>(payload + 2);
  packet[3] = static_cast<std::uint8_t>(k >> 8);
  packet[4] = static_cast<std::uint8_t>(k);
  // memcpy: a per-byte copy loop here costs about a third of the download's own work.
  if (payload > 0)
    std::memcpy(packet.data() + kHeaderSize,
                image.data() + static_cast<std::size_t>(k) * kPayloadSize,
                static_cast<std::size_t>(payload));
  return close_packet(packet, kHeaderSize + payload);
}

ReplyCheck check_reply(ReplyBuffer& reply, std::int32_t length) noexcept {
  if (length < 0 || length > kReplyBufferSize) return ReplyCheck::BadChecksum;
  auto frame_length = static_cast<std::uint8_t>(length);
  if (ValidCRC(reply.data(), &frame_length) != 1) return ReplyCheck::BadChecksum;
  return reply[kResultByte] == 0 ? ReplyCheck::Rejected : ReplyCheck::Accepted;
}

}  // namespace qeva::fwdl
