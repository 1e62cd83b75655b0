// Channel configuration bytes: config di|do [CH] [BYTE], --all.
#include <array>

#include "arguments.hpp"
#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

// Lets one set of functions serve both directions. Each library call is paired with its name so
// that check() can say which function refused. A call added here needs an entry in both tables
// below.
struct Side {
  bool input;
  std::string_view name;  // "di" or "do"
  Family family;
  int (*get)(int, std::int32_t, std::uint8_t*) noexcept;
  int (*set)(int, std::int32_t, std::uint8_t) noexcept;
  int (*set_all)(int, std::int32_t, const std::uint8_t*) noexcept;
  std::string_view get_name, set_name, set_all_name;
};

const Side kInputs{true,          "di",          Family::DigitalInputs,
                   GetDIConfig,   SetDIConfig,   SetDIConfigAll,
                   "GetDIConfig", "SetDIConfig", "SetDIConfigAll"};
const Side kOutputs{false,         "do",          Family::DigitalOutputs,
                    GetDOConfig,   SetDOConfig,   SetDOConfigAll,
                    "GetDOConfig", "SetDOConfig", "SetDOConfigAll"};

// The library decodes the mode (QEVA_MODE_UNRECOGNISED for one it does not know); the flags
// have the same bits on inputs and outputs.
Json decode(const Side& side, std::int32_t channel, std::uint8_t byte) {
  std::uint8_t mode = 0;
  if (side.input) {
    // ParseDIConfig needs somewhere to put these three. The flags in the result are masked from
    // the byte instead, so the same code serves outputs, for which ParseDOConfig gives the mode
    // alone.
    std::uint8_t record_last = 0;
    std::uint8_t filter = 0;
    std::uint8_t invert = 0;
    ParseDIConfig(byte, &mode, &record_last, &filter, &invert);
  } else {
    ParseDOConfig(byte, &mode);
  }
  // For example, byte 0xA2 (1010 0010) gives mode_bits 2, reserved false, record_last_count true,
  // digital_filter false and invert true. mode_bits keeps the raw low four bits even when the
  // library does not know the mode.
  return Json{{"channel", channel},
              {"byte", byte},
              {"mode", mode},
              {"mode_bits", byte & 0x0F},
              {"reserved", (byte & 0x10) != 0},
              {"record_last_count", (byte & 0x20) != 0},
              {"digital_filter", (byte & 0x40) != 0},
              {"invert", (byte & 0x80) != 0}};
}

// Works from the keys decode() wrote, so a key renamed there has to be renamed here too. An
// unrecognised mode is shown with its raw bits, since the decoded value alone would not tell which
// one the board holds.
std::string table_of(const Json& channels) {
  Table table({"channel", "byte", "mode", "record-last-count", "digital-filter", "invert"});
  for (const Json& channel : channels) {
    const int mode = channel["mode"];
    table.add({std::to_string(channel["channel"].get<int>()),
               hex(channel["byte"].get<unsigned>(), 2),
               mode == QEVA_MODE_UNRECOGNISED
                   ? "unrecognised (" + std::to_string(channel["mode_bits"].get<int>()) + ")"
                   : std::to_string(mode),
               on_off(channel["record_last_count"]), on_off(channel["digital_filter"]),
               on_off(channel["invert"])});
  }
  return table.text();
}

Json read_channel(const Board& board, const Side& side, std::int32_t channel) {
  std::uint8_t byte = 0;
  check(side.get(board.handle(), channel, &byte), side.get_name);
  return decode(side, channel, byte);
}

// Both ends are included, so first equal to last shows one channel. A failed read throws out of
// the loop before report() is reached, so no partial list is printed.
void show(const Board& board, const Side& side, std::int32_t first, std::int32_t last) {
  Json channels = Json::array();
  for (std::int32_t channel = first; channel <= last; ++channel)
    channels.push_back(read_channel(board, side, channel));
  report(Json{{"channels", channels}}, [&] { return table_of(channels); });
}

// Any write comes first and the channels are then read back, so the output is what the board
// returns and not an echo of the request.
void run(const Side& side, const std::vector<std::string>& arguments, bool all) {
  Board board;
  board.require(side.family);
  const auto total = static_cast<std::int32_t>(board.total(side.family));
  if (all) {
    // The single value given with --all was stored by the parser as CH, the first positional. The
    // caller passes on just the filled ones, so it arrives here as arguments[0] and is read as
    // BYTE.
    if (arguments.size() != 1) usage_error("config --all takes the BYTE alone");
    const auto byte = static_cast<std::uint8_t>(number_argument(arguments[0], "BYTE", 0, 255));
    // One copy of the byte per channel: with 4 channels and 0x80 the library gets 80 80 80 80.
    const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total), byte);
    check(side.set_all(board.handle(), total, bytes.data()), side.set_all_name);
    show(board, side, 0, total - 1);
    return;
  }
  if (arguments.empty()) {
    show(board, side, 0, total - 1);
    return;
  }
  const std::int32_t channel = board.channel(arguments[0], side.family);
  if (arguments.size() == 2) {
    // The range 0 to 255 keeps the cast from dropping bits, and a bad number ends the command
    // before the write.
    const auto byte = static_cast<std::uint8_t>(number_argument(arguments[1], "BYTE", 0, 255));
    check(side.set(board.handle(), channel, byte), side.set_name);
  }
  show(board, side, channel, channel);
}

}  // namespace

void add_config_commands(CLI::App& app) {
  auto* config = app.add_subcommand(
      "config",
      "Channel configuration bytes: mode in bits 0-3, reserved bit 4, record last "
      "count bit 5, digital filter bit 6, invert bit 7");
  config->require_subcommand(1);
  struct Arguments {
    std::string channel;
    std::string byte;
    bool all = false;
  };
  // Static because the parser fills these strings and the actions read them after this function
  // has returned. Each side has its own element, so the options of one do not overwrite the
  // other's.
  static std::array<Arguments, 2> arguments;
  for (std::size_t i = 0; i < 2; ++i) {
    const Side* side = i == 0 ? &kInputs : &kOutputs;
    Arguments* given = &arguments[i];
    auto* command = config->add_subcommand(
        std::string(side->name),
        side->input ? "Digital inputs: show all or CH, set CH to BYTE, or --all BYTE"
                    : "Digital outputs: show all or CH, set CH to BYTE, or --all BYTE");
    command->add_option("CH", given->channel, "Channel, from 0");
    command->add_option("BYTE", given->byte, "New configuration byte");
    command->add_flag("--all", given->all, "Set every channel to BYTE (given alone)");
    set_action(command, [side, given] {
      // An empty string stands for an argument that was not given, so the size of the list tells
      // run() which form was used.
      std::vector<std::string> values;
      for (const std::string* value : {&given->channel, &given->byte})
        if (!value->empty()) values.push_back(*value);
      run(*side, values, given->all);
    });
  }
}

}  // namespace qevactl
