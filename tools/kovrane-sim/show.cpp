// kovrane-sim show [--json]: the kept board, read without writing anything; with no file yet,
// the board a first command would start.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <iostream>

#include "requests.hpp"
#include "state_format.hpp"
#include "status_text.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

// The generic lambda is instantiated for each type the variant can hold, so a number stays a JSON
// number and a text a JSON string.
nlohmann::ordered_json as_json(const sim::StateValue& value) {
  return std::visit([](const auto& alternative) { return nlohmann::ordered_json(alternative); },
                    value);
}

// "fault DO_SetValue (0x1009): status -5 (0xFFFFFFFB), on call 3".
std::string fault_line(std::uint32_t code, const sim::Board::Fault& fault) {
  // Room enough for "0x", the eight digits of the largest 32-bit code and the ending null.
  std::array<char, 16> hex_code{};
  std::snprintf(hex_code.data(), hex_code.size(), "0x%04X", code);
  std::string when(sim::fail_mode_name(fault.mode));
  // remaining_calls counts the calls that still pass before the fault, so 2 left reads as "on call
  // 3".
  if (fault.mode == sim::FailMode::OnCall)
    when = "on call " + std::to_string(fault.remaining_calls + 1);
  return "fault " + std::string(sim::request_shape(code)->name) + " (" + hex_code.data() +
         "): " + qeva::status::text(fault.result) + ", " + when;
}

// Loads the file into the simulator's board and prints it as text or JSON. Nothing here saves, and
// a missing file only makes kept false, so the board shown is then a new one.
void show(bool json, const std::string& state) {
  sim::Board& board = sim::board();
  const bool kept = sim::read_state_file(state, board);
  if (!json) {
    std::cout << "state file " << state << (kept ? "" : " (none yet: a new board)") << "\n";
    const std::string text = sim::format_state(board, {});
    // Drops the first line of the format, as the line naming the state file stands in its place.
    // Without any line break, npos + 1 wraps to 0 and the whole text is printed.
    std::cout << text.substr(text.find('\n') + 1);
    for (const auto& [code, fault] : board.faults()) std::cout << fault_line(code, fault) << "\n";
    return;
  }
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [key, value] : sim::state_fields(board)) values[key] = as_json(value);
  // Stays an empty array when no fault is set, so readers of the JSON find the key either way.
  nlohmann::ordered_json faults = nlohmann::ordered_json::array();
  for (const auto& [code, fault] : board.faults()) {
    nlohmann::ordered_json entry{{"code", code},
                                 {"request", sim::request_shape(code)->name},
                                 {"result", fault.result},
                                 {"result_text", qeva::status::text(fault.result)},
                                 {"mode", sim::fail_mode_name(fault.mode)}};
    // The raw count, one less than the call named in the text form: 2 here is "on call 3" there.
    // Other modes leave the key out.
    if (fault.mode == sim::FailMode::OnCall) entry["calls_before"] = fault.remaining_calls;
    faults.push_back(entry);
  }
  std::cout << nlohmann::ordered_json{{"state_file", state},
                                      {"kept", kept},
                                      {"state", values},
                                      {"faults", faults}}
                   .dump(2)
            << "\n";
}

}  // namespace

void add_show_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("show", "Show the kept board");
  // Shared because CLI11 writes the flag through the reference and the action reads it after this
  // function has returned. The state path is likewise read from tool only when the action runs.
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "As one JSON document");
  command->callback([&tool, json] {
    tool.action = [&tool, json] {
      show(*json, tool.state);
      return 0;
    };
  });
}

}  // namespace kovrane_sim
