// Identification and module-wide settings: info, wdt, cmd.
#include <array>
#include <cstdio>

#include "arguments.hpp"
#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

// C-style escapes for everything but printable ASCII; `quotes` escapes '"' and '\\' too.
std::string escaped(std::string_view bytes, bool quotes = true) {
  std::string text;
  for (const char c : bytes) {
    // char may be signed. Without this cast a byte such as 0x80 could be negative, fail the range
    // test for the wrong reason and be printed with extra leading f digits.
    const auto byte = static_cast<unsigned char>(c);
    // Handled ahead of the switch, which would otherwise put a backslash before both characters.
    // This form is for text shown without surrounding quotes.
    if (!quotes && (c == '\\' || c == '"')) {
      text += c;
      continue;
    }
    switch (c) {
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        // 0x7F is left out because DEL is a control character. A byte such as 0x06 becomes the
        // four characters \x06, which fit the buffer with their terminator.
        if (byte >= 0x20 && byte < 0x7F) {
          text += c;
        } else {
          std::array<char, 8> code{};
          std::snprintf(code.data(), code.size(), "\\x%02x", byte);
          text += code.data();
        }
    }
  }
  return text;
}

// Byte pairs separated by blanks: "!01" gives "21 30 31". substr(2) drops the two characters hex()
// puts in front of the digits.
std::string hex_bytes(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    if (!text.empty()) text += ' ';
    text += hex(static_cast<unsigned char>(c), 2).substr(2);
  }
  return text;
}

// All requests are made before the document is built, so a refusal ends the command without a
// half-filled report.
void info() {
  Board board;
  // One byte longer than the library's size and zeroed, so the name stays terminated even if that
  // size is filled completely.
  std::array<char, QEVA_MODULE_NAME_SIZE + 1> name{};
  check(GetModuleName(board.handle(), name.data()), "GetModuleName");
  std::array<char, QEVA_FIRMWARE_VERSION_SIZE + 1> firmware{};
  check(GetFirmwareVer(board.handle(), firmware.data()), "GetFirmwareVer");
  std::int32_t timeout = 0;
  check(GetWDTTimeout(board.handle(), &timeout), "GetWDTTimeout");
  // The call takes its bytes from the highest to the lowest. Passing config[3] first makes the
  // array index equal the byte number, which the "(bytes 0-3)" text relies on.
  std::array<std::uint8_t, 4> config{};
  check(GetModuleConfig(board.handle(), &config[3], &config[2], &config[1], &config[0]),
        "GetModuleConfig");

  const Json document{
      {"model", name.data()},
      {"identified", board.identified()},
      {"type_code", g_DevType},
      {"channels",
       {{"digital_inputs", g_DevDiTotal},
        {"digital_outputs", g_DevDoTotal},
        {"analog_inputs", g_DevAiTotal},
        {"analog_outputs", g_DevAoTotal}}},
      {"firmware", firmware.data()},
      {"watchdog_timeout", timeout},
      {"module_config", config},
  };
  report(document, [&] {
    Table table;
    table.add({"model", std::string(name.data()) + (board.identified() ? "" : " (unidentified)")});
    table.add({"type code", hex(g_DevType, 4)});
    table.add({"digital inputs", std::to_string(g_DevDiTotal)});
    table.add({"digital outputs", std::to_string(g_DevDoTotal)});
    table.add({"analog inputs", std::to_string(g_DevAiTotal)});
    table.add({"analog outputs", std::to_string(g_DevAoTotal)});
    table.add({"firmware", firmware.data()});
    table.add({"watchdog timeout", std::to_string(timeout)});
    std::string bytes;
    for (const std::uint8_t byte : config) bytes += hex(byte, 2) + " ";
    table.add({"module config", bytes + "(bytes 0-3)"});
    return table.text();
  });
}

// An empty value means show alone. After a set the time-out is read again, so the value printed
// comes from the board.
void watchdog(const std::string& value) {
  Board board;
  if (!value.empty()) {
    // The limits are those of the 32-bit parameter, so the cast loses nothing. Negative values are
    // let through, which leaves the judgement to the board or the library.
    const auto timeout =
        static_cast<std::int32_t>(number_argument(value, "TIMEOUT", INT32_MIN, INT32_MAX));
    check(SetWDTTimeout(board.handle(), timeout), "SetWDTTimeout");
  }
  std::int32_t timeout = 0;
  check(GetWDTTimeout(board.handle(), &timeout), "GetWDTTimeout");
  report(Json{{"watchdog_timeout", timeout}},
         [&] { return "watchdog timeout  " + std::to_string(timeout) + "\n"; });
}

void command(const std::string& text) {
  // Tested before the board is opened, so a command that is too long sends nothing. The carriage
  // return added by --cr is part of text by now and counts towards the limit.
  if (text.size() > QEVA_ASCII_COMMAND_MAX)
    usage_error("the command has " + std::to_string(text.size()) + " characters; at most " +
                std::to_string(QEVA_ASCII_COMMAND_MAX) + " go to the board");
  Board board;
  std::array<char, QEVA_ASCII_REPLY_SIZE> reply{};
  std::int32_t length = 0;
  check(DirectAsciiCommand(board.handle(), text.c_str(), reply.data(), &length),
        "DirectAsciiCommand");
  // Built from the reported length and not from a terminator, so a zero byte inside the reply is
  // kept and appears as \x00 in the escaped text.
  const std::string_view bytes(reply.data(), static_cast<std::size_t>(length));
  const Json document{{"command", escaped(text)},
                      {"reply_length", length},
                      {"reply", escaped(bytes)},
                      {"reply_hex", hex_bytes(bytes)}};
  // A terminal would act on control characters in the raw reply: it sees them escaped.
  const std::string raw = output_is_terminal() ? escaped(bytes, false) : std::string(bytes);
  report(document, [&] {
    return "reply    " + std::to_string(length) + " bytes\nraw      " + raw + "\nescaped  \"" +
           escaped(bytes) + "\"\nhex      " + hex_bytes(bytes) + "\n";
  });
}

}  // namespace

void add_device_commands(CLI::App& app) {
  auto* info_command =
      app.add_subcommand("info",
                         "Model, type code, channel totals, firmware, watchdog time-out "
                         "and module configuration bytes");
  set_action(info_command, info);

  auto* wdt = app.add_subcommand("wdt", "Show the watchdog time-out, or set it");
  // Static, like text and carriage_return below, because the parser fills them and the actions use
  // them after this function has returned.
  static std::string timeout;
  wdt->add_option("TIMEOUT", timeout, "New time-out, in the board's unit");
  set_action(wdt, [] { watchdog(timeout); });

  auto* cmd = app.add_subcommand("cmd",
                                 "Send a raw ASCII command; the reply is shown raw, "
                                 "escaped and in hexadecimal");
  static std::string text;
  cmd->add_option("TEXT", text, "The command, sent as given (at most 64 characters)")->required();
  static bool carriage_return = false;
  cmd->add_flag("--cr", carriage_return, "End the command with a carriage return");
  // The carriage return is added when the action runs, because the flag has its final value only
  // after parsing.
  set_action(cmd, [] { command(carriage_return ? text + '\r' : text); });
}

}  // namespace qevactl
