// The simulated board's firmware bootloader.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model.hpp"

namespace sim {

struct BootloaderState {
  enum class Phase {
    Normal,        // running its firmware: mode byte 0, no transfer
    DownloadMode,  // after the change request: mode byte non-zero
    Receiving,     // after the download start: takes packets in order
  };

  Phase phase = Phase::Normal;
  // The mode byte the board reports in download mode.
  std::uint8_t download_mode_byte = 1;

  // What came in since the download start: the payloads of the accepted data packets in order,
  // whether the final packet closed them with a matching image CRC, and the packets seen.
  std::vector<std::uint8_t> image;
  bool image_complete = false;
  std::uint32_t packets = 0;
  bool last_data_packet_seen = false;  // a data packet of fewer than 64 bytes ended the image

  // Controls for tests. Packet numbers count the packets since the download start from 0, the
  // final packet included.
  std::optional<std::uint32_t> reject_packet;      // answered with result byte 0
  std::optional<std::uint32_t> corrupt_reply_crc;  // its reply carries a wrong CRC trailer
  // Every reply is a frame of this many bytes: its first length - 2 bytes, then their CRC
  // trailer, cut to the length (so 2 bytes are FF FF, the trailer of nothing). The reply length
  // field says exactly this value, even outside 0 to 16; at most 16 bytes are written.
  std::optional<std::int32_t> reply_length;
  std::uint8_t accept_result = 1;  // the result byte of an accepted packet

  void reset(const ModelInfo&) { *this = BootloaderState{}; }
};

}  // namespace sim
