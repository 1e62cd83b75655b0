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

  // What came in since the download start: whether the final packet closed it with a matching
  // image CRC, the packets seen, the number of the next data packet taken (counted whole; the
  // packet carries its low 16 bits), the image bytes taken, and which download start began it
  // (a count of them), all kept in the state file with the rest of the board.
  bool image_complete = false;
  std::uint32_t packets = 0;
  bool last_data_packet_seen = false;  // a data packet of fewer than 64 bytes ended the image
  std::uint32_t next_packet = 0;
  std::uint32_t received_bytes = 0;
  std::uint32_t stream = 0;

  // The bytes themselves stay with the process that sent them: its copy of the payloads of
  // stream `image_stream`. It holds the whole stream only while no other process sent a packet
  // of it; the final packet is taken only when it does and matches.
  std::vector<std::uint8_t> image;
  std::uint32_t image_stream = 0;
  bool image_whole = false;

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
