// Bootloader requests of the simulated board.
//
// Packets (inside the 96-byte packet record: send length at 0, send data at 4, reply length at
// 76, reply data at 80): lead byte 1, kind byte (0 data, 1 final), a length byte counting the
// bytes up to the CRC trailer, then for a data packet bits 15-8 and 7-0 of its number and up to
// 64 image bytes, for the final packet the image CRC; a CRC-16/MODBUS trailer, low byte first,
// ends the packet. Each packet is answered with the 6-byte frame 01, kind, 01, result byte,
// CRC trailer; result 0 rejects the packet.
//
// As strict as a real bootloader: a data packet is taken only when it carries the number of the
// next one expected, and the final packet only when the bytes received match its image CRC, so
// an interleaved or truncated stream never completes an image.
#include <algorithm>
#include <span>

#include "crc_reference.hpp"
#include "requests.hpp"

namespace sim {
namespace {

using Phase = BootloaderState::Phase;

constexpr std::size_t kSendLength = 0;
constexpr std::size_t kSendData = 4;
constexpr std::size_t kSendDataSize = 72;
constexpr std::size_t kReplyLength = 76;
constexpr std::size_t kReplyData = 80;
constexpr std::size_t kReplyDataSize = 16;
constexpr std::size_t kPayloadSize = 64;

bool trailer_matches(std::span<const std::uint8_t> frame) {
  if (frame.size() < 2) return false;
  const std::uint16_t crc = crc16_by_bits(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFFU) && frame[frame.size() - 1] == (crc >> 8);
}

// Checks a data packet and keeps its payload; false rejects it.
bool take_data_packet(BootloaderState& state, std::span<const std::uint8_t> packet) {
  const std::size_t payload = packet.size() - 7;
  if (packet[2] != payload + 2 || payload > kPayloadSize || state.last_data_packet_seen)
    return false;
  const std::size_t index = (std::size_t{packet[3]} << 8) | packet[4];
  if (index != (state.next_packet & 0xFFFFU)) return false;
  // This process's copy stays whole only while it has every byte taken so far.
  state.image_whole = state.image_whole && state.image_stream == state.stream &&
                      state.image.size() == state.received_bytes;
  if (state.image_whole) {
    const auto bytes = packet.subspan(5, payload);
    state.image.insert(state.image.end(), bytes.begin(), bytes.end());
  }
  ++state.next_packet;
  state.received_bytes += static_cast<std::uint32_t>(payload);
  state.last_data_packet_seen = payload < kPayloadSize;
  return true;
}

// The final packet closes the image when this process holds every byte received and its CRC
// matches the one the library sends: over the image with the image size as a 16-bit count.
bool take_final_packet(BootloaderState& state, std::span<const std::uint8_t> packet) {
  if (packet.size() != 7 || packet[2] != 2 || !state.last_data_packet_seen) return false;
  if (!state.image_whole || state.image_stream != state.stream ||
      state.image.size() != state.received_bytes)
    return false;
  const auto count = static_cast<std::uint16_t>(state.image.size());
  const std::uint16_t crc = crc16_by_bits(std::span(state.image).first(count));
  if (packet[3] != (crc & 0xFFU) || packet[4] != (crc >> 8)) return false;
  state.image_complete = true;
  state.phase = Phase::Normal;
  return true;
}

bool take_packet(BootloaderState& state, std::span<const std::uint8_t> packet) {
  if (packet.size() < 7 || packet[0] != 1 || !trailer_matches(packet)) return false;
  if (packet[1] == 0) return take_data_packet(state, packet);
  if (packet[1] == 1) return take_final_packet(state, packet);
  return false;
}

void write_reply(BootloaderState& state, std::span<std::uint8_t> record, std::uint8_t kind,
                 std::uint8_t result, std::uint32_t number) {
  const std::int32_t length = state.reply_length.value_or(6);
  const auto frame_size = static_cast<std::size_t>(std::clamp(length, 2, 255));
  std::vector<std::uint8_t> frame(frame_size, 0);
  const std::uint8_t head[] = {1, kind, 1, result};
  std::copy_n(head, std::min(std::size(head), frame_size - 2), frame.begin());
  const std::uint16_t crc = crc16_by_bits(std::span(frame).first(frame_size - 2));
  frame[frame_size - 2] = static_cast<std::uint8_t>(crc);
  frame[frame_size - 1] = static_cast<std::uint8_t>(crc >> 8);
  if (state.corrupt_reply_crc == number) frame[frame_size - 1] ^= 0xFFU;

  set_field<std::int32_t>(record, kReplyLength, length);
  const auto written =
      static_cast<std::size_t>(std::clamp(length, 0, static_cast<std::int32_t>(kReplyDataSize)));
  std::copy_n(frame.begin(), written, record.begin() + kReplyData);
}

}  // namespace

void add_bootloader_handlers(HandlerTable& table) {
  table[0x1030] = [](Board& board, std::span<std::uint8_t>) {
    board.bootloader.phase = Phase::DownloadMode;
    return 0;
  };
  table[0x1031] = [](Board& board, std::span<std::uint8_t> record) {
    const BootloaderState& state = board.bootloader;
    record[0] = state.phase == Phase::Normal ? 0 : state.download_mode_byte;
    return 0;
  };
  table[0x1032] = [](Board& board, std::span<std::uint8_t>) {
    BootloaderState& state = board.bootloader;
    if (state.phase == Phase::Normal) return kRefused;
    state.phase = Phase::Receiving;
    state.image_complete = false;
    state.packets = 0;
    state.last_data_packet_seen = false;
    state.next_packet = 0;
    state.received_bytes = 0;
    state.image.clear();
    state.image_stream = ++state.stream;
    state.image_whole = true;
    return 0;
  };
  table[0x1033] = [](Board& board, std::span<std::uint8_t> record) {
    BootloaderState& state = board.bootloader;
    const auto send_length = field<std::int32_t>(record, kSendLength);
    if (state.phase != Phase::Receiving || send_length < 1 ||
        send_length > static_cast<std::int32_t>(kSendDataSize))
      return kRefused;
    const auto packet = std::span<const std::uint8_t>(record).subspan(
        kSendData, static_cast<std::size_t>(send_length));
    const std::uint32_t number = state.packets++;
    const std::uint8_t kind = packet.size() > 1 ? packet[1] : 0;
    const bool accepted = state.reject_packet != number && take_packet(state, packet);
    write_reply(state, record, kind, accepted ? state.accept_result : 0, number);
    return 0;
  };
}

}  // namespace sim
