// kovrane-sim show [--json]: the kept board, read without writing anything; with no file yet,
// the board a first command would start.
#include <nlohmann/json.hpp>

#include <iostream>

#include "requests.hpp"
#include "state_format.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

// Builds the JSON from whichever type the variant holds, so numbers stay numbers and texts stay
// texts.
nlohmann::ordered_json as_json(const sim::StateValue& value) {
  return std::visit([](const auto& alternative) { return nlohmann::ordered_json(alternative); },
                    value);
}

void show(bool json, const std::string& state) {
  sim::Board& board = sim::board();
  // Fills the board from the file. False means there is no file yet, and the board shown is a new
  // one.
  const bool kept = sim::read_state_file(state, board);
  if (!json) {
    std::cout << "state file " << state << (kept ? "" : " (none yet: a new board)") << "\n";
    const std::string text = sim::format_state(board, board.faults());
    // Replaces the first line of the state text with the heading above. If there were no newline,
    // npos + 1 wraps to 0 and the whole text is printed.
    std::cout << text.substr(text.find('\n') + 1);
    return;
  }
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the keys appear in the order of state_fields.
  for (const auto& [key, value] : sim::state_fields(board)) values[key] = as_json(value);
  nlohmann::ordered_json faults = nlohmann::ordered_json::array();
  for (const auto& [code, fault] : board.faults()) {
    // The lookup of the name needs every fault's code to have a request shape. request_code in the
    // fail command admits only such codes.
    nlohmann::ordered_json entry{{"code", code},
                                 {"request", sim::request_shape(code)->name},
                                 {"result", fault.result},
                                 {"mode", sim::fail_mode_name(fault.mode)}};
    // Only a fault tied to a particular call has a count, so the key is absent for the other
    // modes.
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
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "As one JSON document");
  command->callback([&tool, json] {
    // Goes straight to show and not through change_kept_board, which would save the board.
    tool.action = [&tool, json] {
      show(*json, tool.state);
      return 0;
    };
  });
}

}  // namespace kovrane_sim
