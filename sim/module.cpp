// Module requests of the simulated board: configuration bytes, watchdog and ASCII commands.
#include <algorithm>
#include <string>
#include <string_view>

#include "requests.hpp"

namespace sim {
namespace {

// Must match bytes 1-4 of a configuration write; they are compared and never stored.
constexpr std::array<std::uint8_t, 4> kWriteConstants{6, 0, 1, 1};

// Command record: length at 0, text at 4 (64 bytes), reply length at 68, reply at 72.
constexpr std::size_t kCommandLength = 0;
constexpr std::size_t kCommandText = 4;
constexpr std::size_t kReplyLength = 68;
constexpr std::size_t kReplyText = 72;
constexpr std::size_t kTextSize = 64;

// Only one carriage return is dropped, and before any comparison, so "$M" with or without it gets
// the same answer. "ECHO" without its space falls through to "?".
std::string reply_to(const Board& board, std::string_view command) {
  if (command.ends_with('\r')) command.remove_suffix(1);
  if (command == "$M") return "!" + board.model.name;
  if (command.starts_with("ECHO ")) return std::string(command.substr(5));
  return "?";
}

}  // namespace

void add_module_handlers(HandlerTable& table) {
  table[0x1003] = [](Board& board, std::span<std::uint8_t> record) {
    std::ranges::copy(board.module.config, record.begin());
    return 0;
  };
  table[0x1007] = [](Board& board, std::span<std::uint8_t> record) {
    if (!std::ranges::equal(record.subspan(1, 4), kWriteConstants)) return kRefused;
    board.module.config[0] = record[0];
    return 0;
  };
  table[0x1004] = [](Board& board, std::span<std::uint8_t> record) {
    set_field<std::int32_t>(record, 0, board.module.watchdog_timeout);
    return 0;
  };
  table[0x1008] = [](Board& board, std::span<std::uint8_t> record) {
    board.module.watchdog_timeout = field<std::int32_t>(record, 0);
    return 0;
  };
  table[0x102F] = [](Board& board, std::span<std::uint8_t> record) {
    const auto length = field<std::uint32_t>(record, kCommandLength);
    // The length comes from the caller, so it is checked before any text is read. At the limit the
    // text fills bytes 4 to 67 and ends right before the reply length.
    if (length > kTextSize) return kRefused;
    const std::string command(reinterpret_cast<const char*>(record.data() + kCommandText), length);
    // Logged with its carriage return and even when the reply is "?"; a refused length is not
    // logged.
    board.module.commands.push_back(command);
    std::string reply = reply_to(board, command);
    // An echo has at most 59 characters, but a long model name can exceed the limit. With 64 the
    // reply ends at byte 136, the size of the record.
    reply.resize(std::min(reply.size(), kTextSize));
    set_field<std::uint32_t>(record, kReplyLength, static_cast<std::uint32_t>(reply.size()));
    // No terminator is written: the reply length alone tells where the reply ends.
    std::ranges::copy(reply, record.begin() + kReplyText);
    return 0;
  };
}

}  // namespace sim
