// kovrane-sim run [--model M] [--] COMMAND...: COMMAND under the simulated driver, on the kept
// board.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

// The kept board becomes one of `model` before the command runs, so that it is there even when
// the command never opens the board; one of another model is replaced, with a word.
void keep_board_of(const std::string& model, const std::string& state) {
  change_kept_board([&](sim::Board& board) {
    if (board.model.name == model) return;
    if (sim::kept_model(state) == board.model.name)
      std::cerr << "kovrane-sim: a new " << model << " board replaces the kept " << board.model.name
                << " board in " << state << "\n";
    board.reset(model);
  });
}

int run(std::vector<std::string> command, const std::string& model_name, const std::string& state) {
  const std::string model = model_name.empty() ? "" : known_model(model_name);
  if (!model.empty()) keep_board_of(model, state);
  if (command.empty()) {
    const char* shell = std::getenv("SHELL");
    command.emplace_back(shell != nullptr && *shell != '\0' ? shell : "/bin/sh");
  }
  preload_simulator(command.front());
  ::setenv("KOVRANE_SIM_STATE", state.c_str(), 1);
  if (!model.empty()) ::setenv("KOVRANE_SIM_MODEL", model.c_str(), 1);
  ::setenv("KOVRANE_SIM_FAST_SLEEP", "1", 0);

  std::vector<char*> arguments;
  arguments.reserve(command.size() + 1);
  for (std::string& argument : command) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  ::execvp(arguments[0], arguments.data());
  std::cerr << "kovrane-sim: cannot run " << command.front() << ": " << std::strerror(errno)
            << "\n";
  return 127;
}

}  // namespace

void add_run_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand(
      "run", "Run COMMAND (default: $SHELL) under the simulated driver, on the kept board");
  auto model = std::make_shared<std::string>();
  command->add_option("--model", *model,
                      "Start a new board of this model unless the kept one is of it "
                      "(QEVA-3120, QEVA-3140, QEVA-3105)");
  // The program and its arguments never reach CLI11 (split_command_line).
  command->footer(
      "COMMAND [ARG...] follows the options (or a --) and runs with exactly the arguments "
      "given.");
  tool.takes_command.insert(command);
  command->callback([&tool, model] {
    // tool is held by reference so that its state path is read when the action runs, after main
    // has made it absolute.
    tool.action = [&tool, model] { return run(tool.command, *model, tool.state); };
  });
}

}  // namespace kovrane_sim
