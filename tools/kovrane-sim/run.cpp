// kovrane-sim run [--model M] [--] COMMAND...: COMMAND under the simulated driver, on the kept
// board.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "board.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

// The preload library is this program's own simulator library.
std::string simulator_library() {
  // dladdr names the loaded file that contains the address of sim::board, so the library is found
  // wherever it is installed.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&sim::board), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("cannot find the simulator library");
  return info.dli_fname;
}

// Replaces this process with COMMAND, so a successful start never returns and the exit code is
// COMMAND's own. The environment is prepared first because execvp passes on the current one.
int run(std::vector<std::string> command, const std::string& model, const std::string& state) {
  if (command.empty()) {
    // An empty SHELL is treated like an unset one.
    const char* shell = std::getenv("SHELL");
    command.emplace_back(shell != nullptr && *shell != '\0' ? shell : "/bin/sh");
  }
  const std::string library = simulator_library();
  std::string preload = std::getenv("LD_PRELOAD") != nullptr ? std::getenv("LD_PRELOAD") : "";
  // A run started from the shell of another run inherits the library in LD_PRELOAD, so it is not
  // added twice.
  if (preload.find(library) == std::string::npos)
    preload =
        preload.empty() ? library : preload + ":" + library;  // a sanitizer runtime stays first
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv("KOVRANE_SIM_STATE", state.c_str(), 1);
  // Without --model, a KOVRANE_SIM_MODEL already in the environment is left as it is and reaches
  // COMMAND.
  if (!model.empty()) ::setenv("KOVRANE_SIM_MODEL", model.c_str(), 1);
  ::setenv("KOVRANE_SIM_FAST_SLEEP", "1", 0);

  std::vector<char*> arguments;
  for (std::string& argument : command) arguments.push_back(argument.data());
  // execvp needs a null pointer after the last argument.
  arguments.push_back(nullptr);
  ::execvp(arguments[0], arguments.data());
  std::cerr << "kovrane-sim: cannot run " << command.front() << ": " << std::strerror(errno)
            << "\n";
  // The status shells use for a command that is not found, here given for any failed start.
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
