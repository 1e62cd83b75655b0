/*
 * Finds the state file, checks names typed on the command line, changes the kept board and runs a
 * program to its end. split_command_line has to come before CLI11's parsing: it walks the same
 * tree of subcommands, moves the program's part into tool.command and returns what CLI11 should
 * read. That command can then go to run_to_end, which passes on the environment as it stands at
 * that moment. Names that match nothing end in a UsageError, with the nearest known name where one
 * is close enough. Board changes are saved only once the change has returned normally.
 */
#include "tool.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "board.hpp"
#include "suggestions.hpp"

extern char** environ;

namespace kovrane_sim {

// An empty variable counts as unset. The user id keeps users who share /tmp on separate files:
// without either variable, user 1000 gets /tmp/kovrane-sim-1000.state.
std::string default_state_file() {
  if (const char* named = std::getenv("KOVRANE_SIM_STATE"); named != nullptr && *named != '\0')
    return named;
  const char* directory = std::getenv("XDG_RUNTIME_DIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  return std::string(directory) + "/kovrane-sim-" + std::to_string(::getuid()) + ".state";
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) throw UsageError("the state file name is empty");
  // Normalizing works on the text alone, so the file need not exist and symbolic links stay:
  // "../b.state" given in /run/a becomes /run/b.state.
  return std::filesystem::absolute(path).lexically_normal().string();
}

void unknown_subcommand(const CLI::App& parent, const std::string& name) {
  std::string path;
  // Climbs to the root, putting each name in front, and leaves out the root's own: "dii" under set
  // is reported as 'set dii'.
  for (const CLI::App* at = &parent; at->get_parent() != nullptr; at = at->get_parent())
    path.insert(0, at->get_name() + " ");
  std::string message = "unknown subcommand '" + path + name + "'";
  // The empty filter asks CLI11 for all subcommands; a call without an argument would give only
  // those already parsed.
  const std::vector<const CLI::App*> subcommands = parent.get_subcommands({});
  std::vector<std::string> names;
  names.reserve(subcommands.size());
  for (const CLI::App* subcommand : subcommands) names.push_back(subcommand->get_name());
  // Farther than two edits is no likely typing slip.
  const std::vector<std::string> closest = qeva::text::closest_names(name, names, 2);
  if (!closest.empty()) message += " (did you mean '" + path + closest.front() + "'?)";
  throw UsageError(message);
}

std::string known_model(const std::string& name) {
  std::string upper = name;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> names = sim::known_model_names();
  if (std::find(names.begin(), names.end(), upper) != names.end()) return upper;
  std::string listed;
  for (const std::string& known : names) listed += (listed.empty() ? "" : ", ") + known;
  std::string message = "unknown model '" + name + "' (the simulator has " + listed + ")";
  // A near name replaces the message with the full list, which is kept for names that resemble
  // none.
  if (const auto closest = qeva::text::closest_names(upper, names, 2); !closest.empty())
    message = "unknown model '" + name + "' (did you mean '" + closest.front() + "'?)";
  throw UsageError(message);
}

void change_kept_board(const std::function<void(sim::Board&)>& change, sim::StateSync::Mode mode) {
  sim::Board& board = sim::board();
  // Built before the change so that, in Load mode, the change starts from the kept state. The
  // board must already have a state file, as the optional is dereferenced unchecked.
  sim::StateSync sync(board, *board.state_file(), mode);
  change(board);
  sync.save();
}

std::vector<std::string> split_command_line(const CLI::App& app, Tool& tool, int argc,
                                            char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // A copy to count down, so tool keeps its own numbers; a subcommand absent from the map starts
  // at 0.
  std::map<const CLI::App*, std::size_t> positionals = tool.positionals_before_command;
  const CLI::App* at = &app;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& token = arguments[i];
    const bool is_option = token.size() > 1 && token.front() == '-';
    // Has to come before the test for a program, or a subcommand's own first positional would be
    // taken as the program.
    if (!is_option && token != "--" && positionals[at] > 0) {
      --positionals[at];  // the subcommand's own, before its program
      continue;
    }
    // With "SUB -- prog -- x", the first "--" is at index 2: tool.command becomes prog, --, x and
    // the program name and SUB are returned. A "--" at the very end gives an empty command.
    if (tool.takes_command.contains(at) && (token == "--" || !is_option)) {
      const std::size_t start = token == "--" ? i + 1 : i;
      tool.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(start), arguments.end());
      arguments.resize(i);
      return arguments;
    }
    if (token == "--") return arguments;  // CLI11 reads the positionals that follow
    if (is_option) {
      // An option's separate value is no subcommand name nor the program.
      const CLI::Option* option = at->get_option_no_throw(token);
      // Skips the value so that a state file called "show" is not read as the subcommand.
      // "--name=value" carries its value in the same token, and a flag expects none. Unknown
      // options are left for CLI11 to report.
      if (token.find('=') == std::string::npos && option != nullptr &&
          option->get_items_expected_max() > 0)
        ++i;
      continue;
    }
    const auto named = at->get_subcommands(
        [&token](const CLI::App* subcommand) { return subcommand->check_name(token); });
    // A match moves the walk down one level. An unmatched word is an error only where subcommands
    // exist and no positional could take it; otherwise CLI11 decides.
    if (!named.empty()) {
      at = named.front();
    } else if (!at->get_subcommands({}).empty() && at->get_options([](const CLI::Option* option) {
                                                       return option->get_positional();
                                                     }).empty()) {
      unknown_subcommand(*at, token);
    }
  }
  return arguments;
}

int run_to_end(const std::vector<std::string>& command) {
  // The spawn call wants pointers to writable characters, so they point into this copy, which must
  // not change until the call is made. The command must hold at least the program's name.
  std::vector<std::string> arguments = command;
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t child = 0;
  // Returns its error number instead of setting errno, so the message is made from that result.
  const int error = ::posix_spawnp(&child, pointers[0], nullptr, nullptr, pointers.data(), environ);
  if (error != 0) {
    std::cerr << "kovrane-sim: cannot run " << command.front() << ": " << std::strerror(error)
              << "\n";
    return 127;
  }
  int status = 0;
  // A signal to this process can interrupt the wait; it is then simply repeated, as giving up
  // would lose the child's exit code.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + command.front());
  // Without WUNTRACED, waitpid reports only children that have ended, so one that did not exit was
  // ended by a signal: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kovrane_sim
