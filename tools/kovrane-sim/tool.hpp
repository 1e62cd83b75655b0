// What kovrane-sim's subcommands share: the state file in use, the action the command line
// chose, usage errors and the reading of numbers.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "number_text.hpp"
#include "state_file.hpp"

namespace kovrane_sim {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A command line that names something wrongly (exit 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Tool {
  // The state file, absolute: a command run from another directory names the same board.
  std::string state;
  // What the subcommand given does; set by its CLI11 callback.
  std::function<int()> action;
  // The subcommands that run a program (see split_command_line).
  std::set<const CLI::App*> takes_command;
  // Of those, the ones with positionals of their own before the program: how many.
  std::map<const CLI::App*, std::size_t> positionals_before_command;
  // The program and its arguments, exactly as given after the subcommand's own options.
  std::vector<std::string> command;
};

// --state, else $KOVRANE_SIM_STATE, else $XDG_RUNTIME_DIR (or /tmp)/kovrane-sim-UID.state.
std::string default_state_file();
std::string absolute_path(const std::string& path);

// Splits argv where the program of a subcommand in `tool.takes_command` starts: at its first
// argument that is not one of its options (nor one of its own positionals), or after a "--". The
// program's part goes to tool.command verbatim (another "--" in it stays); the rest is returned for
// CLI11.
std::vector<std::string> split_command_line(const CLI::App& app, Tool& tool, int argc, char** argv);

// Puts this program's simulator library in LD_PRELOAD for `program` and what it starts, with
// an AddressSanitizer runtime first where the program or the simulator needs one (preload.cpp).
void preload_simulator(const std::string& program);
// Runs `command` (searched in PATH) to its end: its exit code, 128 + the signal that ended it,
// or 127 when it cannot be started.
int run_to_end(const std::vector<std::string>& command);

// "unknown subcommand 'shwo' (did you mean 'show'?)", naming the parents of a nested one.
[[noreturn]] void unknown_subcommand(const CLI::App& parent, const std::string& name);

// The model `name` names, spelt as the board answers it ("qeva-3105" is the QEVA-3105); a name
// of no model the simulator knows is a UsageError with the nearest known name.
std::string known_model(const std::string& name);

// Runs `change` on the kept board under the state file's lock and keeps the result; a
// UsageError from `change` keeps nothing. `Replace` starts the file anew (reset).
void change_kept_board(const std::function<void(sim::Board&)>& change,
                       sim::StateSync::Mode mode = sim::StateSync::Mode::Load);

// The whole number `text` from `low` to `high` (decimal or 0x hexadecimal), else a UsageError
// naming `what` and the range.
template <std::integral T>
T number(std::string_view text, std::string_view what, T low, T high) {
  const auto value = qeva::text::parse_integer<T>(text, low, high);
  if (!value)
    throw UsageError(qeva::text::range_message(what, low, high) + ", not '" + std::string(text) +
                     "'");
  return *value;
}

}  // namespace kovrane_sim
