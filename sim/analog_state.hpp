// Analog inputs of the simulated board (eight on the QEVA-3105, none on the other models).
//
// Readings. Each channel's reading is a text that the board sends as its ASCII decimal text in
// an 8-byte field: shorter texts are padded with NUL bytes, a text of 8 bytes fills the field
// without a terminator, and longer texts are cut to 8. set_value() formats a number as the
// board does (shortest text of at most 8 characters, always with a '.' as decimal point);
// set_text() sets the raw text. A reading's status is:
//   0                   the text is a valid reading
//   kStatusDisabled     the channel's bit in `enabled_mask` is clear (or the board lacks it)
//   kStatusOpenInput    burnout detection is on and the channel's bit in `open_inputs` is set
// In the block request channels the board lacks report kStatusDisabled; the single request
// refuses a channel the board lacks with -1.
//
// Ranges: codes below kRangeCodes are accepted per channel; other codes, and channels the board
// lacks, are refused with -1. REQ_AI_SET_CHANNEL_ENABLED stores the mask as sent.
//
// Auto filter: the word holds the rate in bits 0-3 and the enable byte in bits 4-11. A set with
// a rate outside 1-9, or with any of bits 12-15 set, is refused with -1.
//
// Scan: REQ_AI_START_AUTO_FILTER restarts the progress at 0. Each progress poll while a scan
// runs advances the progress by `progress_step` (at most to 100) and reports the new value;
// without a running scan it reports the progress as it stands. When the progress reaches 100
// the scan is over and `sample_rate` becomes `scan_sample_rate`. The sample rate request is
// refused with -1 while a scan runs.
//
// Burnout: the detect byte accepts 0 and 1 (others are refused with -1); the value byte takes
// any value.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "model.hpp"

namespace sim {

struct AnalogState {
  static constexpr unsigned kChannels = 8;
  static constexpr std::size_t kTextSize = 8;
  static constexpr std::uint8_t kStatusDisabled = 1;
  static constexpr std::uint8_t kStatusOpenInput = 2;
  static constexpr std::uint32_t kRangeCodes = 16;

  std::array<std::string, kChannels> texts{"0", "0", "0", "0", "0", "0", "0", "0"};
  std::uint8_t enabled_mask = 0xFF;
  std::uint8_t open_inputs = 0;  // bit n: input n is open
  std::array<std::uint32_t, kChannels> ranges{};

  std::uint8_t filter_enabled = 0;
  std::uint8_t filter_rate = 1;

  bool scanning = false;
  std::int32_t progress = 0;
  std::int32_t progress_step = 25;
  std::int32_t scan_sample_rate = 60;
  std::int32_t sample_rate = 0;

  std::uint8_t burnout_detect = 0;
  std::uint8_t burnout_value = 0;

  void reset(const ModelInfo&) { *this = AnalogState{}; }

  void set_text(unsigned channel, std::string text) { texts.at(channel) = std::move(text); }

  // Independent of the process's locale: std::to_chars always writes a '.'.
  void set_value(unsigned channel, double value) {
    std::array<char, 32> buffer{};
    for (int precision = 7; precision >= 1; --precision) {
      const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                              std::chars_format::general, precision);
      if (error == std::errc{} && static_cast<std::size_t>(end - buffer.data()) <= kTextSize) {
        set_text(channel, std::string(buffer.data(), end));
        return;
      }
    }
    set_text(channel, "0");
  }
};

}  // namespace sim
