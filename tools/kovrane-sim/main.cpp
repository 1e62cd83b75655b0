// kovrane-sim: runs programs against the simulated board and shows or changes the board kept in
// its state file (see sim/state_file.hpp).
//
//   kovrane-sim run [--model M] [--] COMMAND...   COMMAND under the simulated driver
//   kovrane-sim show [--json]                     the kept board
//   kovrane-sim set di CH 0|1                     drive a digital input
//   kovrane-sim set ai CH VALUE [--status N]      an analog reading (status 0: valid)
//   kovrane-sim set alarm CH                      latch an input's alarm
//   kovrane-sim fail CODE RESULT [--once]         a request that fails; fail --clear
//   kovrane-sim reset [--model M]                 a new board
#include <dlfcn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "board.hpp"
#include "state_file.hpp"

namespace {

constexpr int kExitUsage = 2;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string default_state_file() {
  if (const char* named = std::getenv("KOVRANE_SIM_STATE"); named != nullptr && *named != '\0')
    return named;
  const char* directory = std::getenv("XDG_RUNTIME_DIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  return std::string(directory) + "/kovrane-sim-" + std::to_string(::getuid()) + ".state";
}

long long number(const std::string& text, const std::string& what, long long min, long long max) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0)
    throw UsageError(what + " must be a number, not '" + text + "'");
  if (value < min || value > max)
    throw UsageError(what + " " + text + " is out of range (" + std::to_string(min) + " to " +
                     std::to_string(max) + ")");
  return value;
}

// The preload library is this program's own simulator library.
std::string simulator_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&sim::board), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("cannot find the simulator library");
  return info.dli_fname;
}

int run(std::vector<std::string> command, const std::string& model, const std::string& state) {
  if (!command.empty() && command.front() == "--") command.erase(command.begin());
  if (command.empty()) {
    const char* shell = std::getenv("SHELL");
    command.emplace_back(shell != nullptr && *shell != '\0' ? shell : "/bin/sh");
  }
  const std::string library = simulator_library();
  std::string preload = std::getenv("LD_PRELOAD") != nullptr ? std::getenv("LD_PRELOAD") : "";
  if (preload.find(library) == std::string::npos)
    preload =
        preload.empty() ? library : preload + ":" + library;  // a sanitizer runtime stays first
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv("KOVRANE_SIM_STATE", state.c_str(), 1);
  if (!model.empty()) ::setenv("KOVRANE_SIM_MODEL", model.c_str(), 1);
  ::setenv("KOVRANE_SIM_FAST_SLEEP", "1", 0);

  std::vector<char*> arguments;
  for (std::string& argument : command) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  ::execvp(arguments[0], arguments.data());
  std::cerr << "kovrane-sim: cannot run " << command.front() << ": " << std::strerror(errno)
            << "\n";
  return 127;
}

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

void set_input(const std::string& channel_text, const std::string& value_text) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  const auto channel = static_cast<unsigned>(
      number(channel_text, "CH", 0, static_cast<long long>(board.model.digital_inputs) - 1));
  const bool high = number(value_text, "VALUE", 0, 1) != 0;
  board.digital.set_input(channel, high);
}

void set_alarm(const std::string& channel_text) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  const auto channel = static_cast<unsigned>(
      number(channel_text, "CH", 0, static_cast<long long>(board.model.digital_inputs) - 1));
  board.digital.raise_alarm(channel);
}

void set_analog(const std::string& channel_text, const std::string& value_text, int status) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  if (board.model.analog_inputs == 0)
    throw UsageError("the " + board.model.name + " has no analog inputs");
  const auto channel = static_cast<unsigned>(
      number(channel_text, "CH", 0, static_cast<long long>(board.model.analog_inputs) - 1));
  char* end = nullptr;
  const double value = std::strtod(value_text.c_str(), &end);
  if (value_text.empty() || *end != '\0')
    throw UsageError("VALUE must be a number, not '" + value_text + "'");
  board.analog.set_value(channel, value);
  const auto bit = static_cast<std::uint8_t>(1U << channel);
  // Status 1 (disabled) clears the channel's enable bit, status 2 (open input) opens it with
  // burnout detection on; 0 makes the reading valid.
  board.analog.enabled_mask = static_cast<std::uint8_t>(
      status == 1 ? board.analog.enabled_mask & ~bit : board.analog.enabled_mask | bit);
  board.analog.open_inputs = static_cast<std::uint8_t>(
      status == 2 ? board.analog.open_inputs | bit : board.analog.open_inputs & ~bit);
  if (status == 2) board.analog.burnout_detect = 1;
}

void fail(const std::string& code_text, const std::string& result_text, bool once, bool clear) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  if (clear) {
    board.clear_faults();
    return;
  }
  if (code_text.empty() || result_text.empty())
    throw UsageError("fail takes CODE and RESULT (or --clear)");
  const auto code = static_cast<std::uint32_t>(number(code_text, "CODE", 0x1001, 0x1033));
  const auto result = static_cast<int>(number(result_text, "RESULT", INT32_MIN, UINT32_MAX));
  if (result == 0) throw UsageError("RESULT 0 is success, not a failure");
  board.fail(code, result, once ? sim::FailMode::Once : sim::FailMode::Always);
}

void reset(const std::string& model) {
  sim::Board& board = sim::board();
  const sim::StateSync sync(board);
  board.reset(model.empty() ? board.model.name : model);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kovrane-sim: run programs against the simulated kovrane board and change the "
      "board kept in its state file",
      "kovrane-sim"};
  app.require_subcommand(1);
  std::string state = default_state_file();
  app.add_option("--state", state,
                 "The state file (default: $KOVRANE_SIM_STATE, else "
                 "$XDG_RUNTIME_DIR/kovrane-sim-UID.state)")
      ->capture_default_str();
  std::function<int()> action;

  auto* run_command = app.add_subcommand("run",
                                         "Run COMMAND (default: $SHELL) under the "
                                         "simulated driver, on the kept board");
  std::string model;
  std::vector<std::string> command;
  run_command->add_option("--model", model,
                          "Start a new board of this model unless the kept "
                          "one is of it (QEVA-3120, QEVA-3140, QEVA-3105)");
  run_command->add_option("COMMAND", command, "The program and its arguments");
  run_command->prefix_command();
  run_command->callback([&] {
    action = [&] {
      std::vector<std::string> all = command;
      for (const std::string& extra : run_command->remaining()) all.push_back(extra);
      return run(all, model, state);
    };
  });

  auto* show_command = app.add_subcommand("show", "Show the kept board");
  bool json = false;
  show_command->add_flag("--json", json, "As one JSON document");
  show_command->callback([&] {
    action = [&] {
      show(json, state);
      return 0;
    };
  });

  auto* set_command = app.add_subcommand("set", "Change an input of the kept board");
  set_command->require_subcommand(1);
  std::string channel;
  std::string value;
  int status = 0;
  auto* set_di = set_command->add_subcommand("di", "Drive digital input CH to 0 or 1");
  set_di->add_option("CH", channel)->required();
  set_di->add_option("VALUE", value)->required();
  set_di->callback([&] {
    action = [&] {
      set_input(channel, value);
      return 0;
    };
  });
  auto* set_ai = set_command->add_subcommand("ai", "Set analog input CH's reading");
  set_ai->add_option("CH", channel)->required();
  set_ai->add_option("VALUE", value)->required();
  set_ai->add_option("--status", status, "0 valid, 1 channel disabled, 2 open input")
      ->check(CLI::Range(0, 2));
  set_ai->callback([&] {
    action = [&] {
      set_analog(channel, value, status);
      return 0;
    };
  });
  auto* set_alarm_command = set_command->add_subcommand("alarm", "Latch input CH's alarm");
  set_alarm_command->add_option("CH", channel)->required();
  set_alarm_command->callback([&] {
    action = [&] {
      set_alarm(channel);
      return 0;
    };
  });

  auto* fail_command = app.add_subcommand(
      "fail", "Make request CODE (e.g. 0x1009) fail with RESULT until --clear, or --once");
  std::string code;
  std::string result;
  bool once = false;
  bool clear = false;
  fail_command->add_option("CODE", code, "Request code, 0x1001 to 0x1033");
  fail_command->add_option("RESULT", result, "The driver's result, e.g. -1");
  fail_command->add_flag("--once", once, "Only the next such request fails");
  fail_command->add_flag("--clear", clear, "Remove every fault");
  fail_command->callback([&] {
    action = [&] {
      fail(code, result, once, clear);
      return 0;
    };
  });

  auto* reset_command = app.add_subcommand("reset", "Start a new board");
  reset_command->add_option("--model", model, "Its model (default: the kept board's)");
  reset_command->callback([&] {
    action = [&] {
      reset(model);
      return 0;
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "kovrane-sim: " << error.what() << " (see kovrane-sim --help)\n";
    return kExitUsage;
  }
  try {
    sim::board();  // set up from the environment first, then kept in `state`
    sim::use_state_file(state);
    return action();
  } catch (const UsageError& error) {
    std::cerr << "kovrane-sim: " << error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "kovrane-sim: " << error.what() << "\n";
    return 1;
  }
}
