// kovrane-sim show [--json]: the kept board.
#include <nlohmann/json.hpp>

#include <iostream>

#include "board.hpp"
#include "state_file.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

void show(bool json, const std::string& state) {
  sim::Board& board = sim::board();
  std::string text;
  {
    const sim::StateSync sync(board);
    text = sim::save_state(board);
  }
  if (!json) {
    std::cout << "state file " << state << "\n";
    for (std::size_t at = text.find('\n') + 1; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      std::cout << text.substr(at, end - at) << "\n";
      at = end + 1;
    }
    return;
  }
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.find(' ');
    values[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  std::cout << nlohmann::ordered_json{{"state_file", state}, {"state", values}}.dump(2) << "\n";
}

}  // namespace

void add_show_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("show", "Show the kept board");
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
