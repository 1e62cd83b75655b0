// Analog requests of the simulated board: readings, ranges, the enable mask and conditioning.
#include <algorithm>
#include <cstring>

#include "requests.hpp"

namespace sim {
namespace {

constexpr std::size_t kTextSize = AnalogState::kTextSize;

// Handlers call this before they cast the channel to unsigned and index `texts` or `ranges`. With
// 8 inputs, channels 0 to 7 pass and -1 or 8 fail; with 0 inputs every channel fails.
bool has_channel(const Board& board, std::int32_t channel) {
  return channel >= 0 && static_cast<std::uint32_t>(channel) < board.model.analog_inputs;
}

// The channel limit is tested before the mask is shifted, and the disabled test comes before the
// open-input test, so a channel that is both disabled and open reports kStatusDisabled. With a
// mask of 0xFB, channel 2 gives 0xFB >> 2 = 0x3E, whose low bit is 0, so it is disabled.
std::uint8_t reading_status(const Board& board, unsigned channel) {
  const AnalogState& analog = board.analog;
  if (channel >= board.model.analog_inputs || ((analog.enabled_mask >> channel) & 1U) == 0)
    return AnalogState::kStatusDisabled;
  if (analog.burnout_detect != 0 && ((analog.open_inputs >> channel) & 1U) != 0)
    return AnalogState::kStatusOpenInput;
  return 0;
}

// The text in its 8-byte field: NUL-padded when shorter, no terminator when full.
void write_text(std::span<std::uint8_t> field, const std::string& text) {
  // The field still holds the bytes of the request, so it is cleared first; "1.5" then leaves five
  // NULs behind it.
  std::ranges::fill(field, std::uint8_t{0});
  std::memcpy(field.data(), text.data(), std::min(text.size(), kTextSize));
}

}  // namespace

// Each handler reads its arguments from the record and writes its reply over the same bytes, so
// the record must already cover every offset used.
void add_analog_handlers(HandlerTable& table) {
  // Single reading: channel at 0, text at 4, status at 12.
  table[0x102A] = [](Board& board, std::span<std::uint8_t> record) {
    const auto channel = field<std::int32_t>(record, 0);
    if (!has_channel(board, channel)) return kRefused;
    const auto index = static_cast<unsigned>(channel);
    const std::uint8_t status = reading_status(board, index);
    // With a non-zero status, bytes 4 to 11 keep what the caller sent; the block request blanks
    // them instead.
    if (status == 0) write_text(record.subspan(4, kTextSize), board.analog.texts[index]);
    record[12] = status;
    return 0;
  };
  // Block: eight texts at 8 * i, eight statuses at 64 + i.
  table[0x102B] = [](Board& board, std::span<std::uint8_t> record) {
    // All eight slots are filled whatever the model, so the reply has no stale entries.
    for (unsigned i = 0; i < AnalogState::kChannels; ++i) {
      const std::uint8_t status = reading_status(board, i);
      const std::string text = i < board.model.analog_inputs ? board.analog.texts[i] : "";
      write_text(record.subspan(kTextSize * i, kTextSize), status == 0 ? text : "");
      record[64 + i] = status;
    }
    return 0;
  };

  // Range record: channel at 0, range code at 4.
  table[0x1026] = [](Board& board, std::span<std::uint8_t> record) {
    const auto channel = field<std::int32_t>(record, 0);
    if (!has_channel(board, channel)) return kRefused;
    set_field<std::uint32_t>(record, 4, board.analog.ranges[static_cast<unsigned>(channel)]);
    return 0;
  };
  table[0x1027] = [](Board& board, std::span<std::uint8_t> record) {
    const auto channel = field<std::int32_t>(record, 0);
    const auto range = field<std::uint32_t>(record, 4);
    // Both checks come before the store, so a refused request leaves the old range in place.
    if (!has_channel(board, channel) || range >= AnalogState::kRangeCodes) return kRefused;
    board.analog.ranges[static_cast<unsigned>(channel)] = range;
    return 0;
  };

  table[0x1028] = [](Board& board, std::span<std::uint8_t> record) {
    record[0] = board.analog.enabled_mask;
    return 0;
  };
  table[0x1029] = [](Board& board, std::span<std::uint8_t> record) {
    board.analog.enabled_mask = record[0];
    return 0;
  };

  // Auto filter word: rate in bits 0-3, enable byte in bits 4-11.
  table[0x101D] = [](Board& board, std::span<std::uint8_t> record) {
    // Enable byte 1 with rate 5 gives 0x0015.
    const auto word =
        static_cast<std::uint16_t>((board.analog.filter_enabled << 4) | board.analog.filter_rate);
    set_field<std::uint16_t>(record, 0, word);
    return 0;
  };
  table[0x101E] = [](Board& board, std::span<std::uint8_t> record) {
    const auto word = field<std::uint16_t>(record, 0);
    const unsigned rate = word & 0xFU;
    // Refusing bits 12-15 also guarantees that word >> 4 fits the enable byte. 0x0013 sets enable
    // 1 and rate 3; 0x0010 has rate 0 and is refused.
    if (rate < 1 || rate > 9 || (word & 0xF000U) != 0) return kRefused;
    board.analog.filter_enabled = static_cast<std::uint8_t>(word >> 4);
    board.analog.filter_rate = static_cast<std::uint8_t>(rate);
    return 0;
  };

  table[0x1021] = [](Board& board, std::span<std::uint8_t>) {
    // Starting again during a scan also goes back to 0; `sample_rate` keeps its old value until a
    // scan completes.
    board.analog.scanning = true;
    board.analog.progress = 0;
    return 0;
  };
  table[0x101F] = [](Board& board, std::span<std::uint8_t> record) {
    AnalogState& analog = board.analog;
    if (analog.scanning) {
      // Only polls move the scan on. A step of 30 reports 30, 60, 90, then 100.
      analog.progress = std::min(100, analog.progress + analog.progress_step);
      if (analog.progress >= 100) {
        analog.scanning = false;
        analog.sample_rate = analog.scan_sample_rate;
      }
    }
    set_field<std::int32_t>(record, 0, analog.progress);
    return 0;
  };
  table[0x1020] = [](Board& board, std::span<std::uint8_t> record) {
    // The poll that reports 100 clears `scanning`, so this request succeeds straight after it.
    if (board.analog.scanning) return kRefused;
    set_field<std::int32_t>(record, 0, board.analog.sample_rate);
    return 0;
  };

  table[0x1022] = [](Board& board, std::span<std::uint8_t> record) {
    record[0] = board.analog.burnout_detect;
    return 0;
  };
  table[0x1023] = [](Board& board, std::span<std::uint8_t> record) {
    if (record[0] > 1) return kRefused;
    // reading_status() tests this on each reading, so 0 hides open inputs at once.
    board.analog.burnout_detect = record[0];
    return 0;
  };
  table[0x1024] = [](Board& board, std::span<std::uint8_t> record) {
    record[0] = board.analog.burnout_value;
    return 0;
  };
  table[0x1025] = [](Board& board, std::span<std::uint8_t> record) {
    // Stored for reading back only; reading_status() does not consult it.
    board.analog.burnout_value = record[0];
    return 0;
  };
}

}  // namespace sim
