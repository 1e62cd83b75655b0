// Model name and firmware version.
#include <algorithm>

#include "requests.hpp"

namespace sim {
namespace {

// Writes `text` as a NUL-terminated text, cut to fit the driver's buffer.
void write_text(std::span<std::uint8_t> buffer, const std::string& text) {
  const std::size_t length = std::min(text.size(), buffer.size() - 1);
  std::copy_n(text.begin(), length, buffer.begin());
  buffer[length] = 0;
}

}  // namespace

void add_identity_handlers(HandlerTable& table) {
  table[0x1001] = [](Board& board, std::span<std::uint8_t> record) {
    write_text(record, board.model.name);
    return 0;
  };
  table[0x1002] = [](Board& board, std::span<std::uint8_t> record) {
    write_text(record, board.firmware_version);
    return 0;
  };
}

}  // namespace sim
