/*
 * Supplies what the subcommands share: finding the state file, changing the kept board, and
 * separating a program's command line from the tool's own. split_command_line runs before CLI11
 * parses and follows the same subcommand tree, passing a misspelt name to unknown_subcommand,
 * which throws with a suggestion. change_kept_board runs later, from an action, and needs the
 * board to have been given its state file first.
 */
#include "tool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kovrane_sim {

// Empty variables count as unset. The user id in the name keeps users apart when the directory is
// the shared /tmp.
std::string default_state_file() {
  if (const char* named = std::getenv("KOVRANE_SIM_STATE"); named != nullptr && *named != '\0')
    return named;
  const char* directory = std::getenv("XDG_RUNTIME_DIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  return std::string(directory) + "/kovrane-sim-" + std::to_string(::getuid()) + ".state";
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) throw UsageError("the state file name is empty");
  // Works on the text alone, so the file need not exist and symbolic links are not resolved. An
  // absolute path stays valid for a COMMAND that changes its directory.
  return std::filesystem::absolute(path).lexically_normal().string();
}

namespace {

// Counts the insertions, deletions and substitutions that turn a into b, keeping one row of the
// table. Swapped letters cost two: 'shwo' to 'show' is 2.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before being overwritten, since the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

void unknown_subcommand(const CLI::App& parent, const std::string& name) {
  std::string path;
  // Collects the names from parent upwards without the app itself, so inside set the path is 'set
  // '.
  for (const CLI::App* at = &parent; at->get_parent() != nullptr; at = at->get_parent())
    path = at->get_name() + " " + path;
  std::string message = "unknown subcommand '" + path + name + "'";
  std::string closest;
  std::size_t best = 3;  // farther than two edits is no likely typing slip
  for (const CLI::App* subcommand : parent.get_subcommands({})) {
    const std::size_t distance = edit_distance(name, subcommand->get_name());
    // Strictly smaller, so the first of equally close names is kept.
    if (distance < best) {
      best = distance;
      closest = subcommand->get_name();
    }
  }
  if (!closest.empty()) message += " (did you mean '" + path + closest + "'?)";
  throw UsageError(message);
}

void change_kept_board(const std::function<void(sim::Board&)>& change, sim::StateSync::Mode mode) {
  sim::Board& board = sim::board();
  // Exists before the change so that the board is in step with the file. If change throws, save is
  // not reached.
  sim::StateSync sync(board, *board.state_file(), mode);
  change(board);
  sync.save();
}

// For 'run --model QEVA-3140 ls -l' the value of --model is skipped, 'ls' starts the command,
// tool.command becomes 'ls -l' and CLI11 gets the rest.
std::vector<std::string> split_command_line(const CLI::App& app, Tool& tool, int argc,
                                            char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  const CLI::App* at = &app;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& token = arguments[i];
    // A lone '-' counts as a plain argument.
    const bool is_option = token.size() > 1 && token.front() == '-';
    if (tool.takes_command.contains(at) && (token == "--" || !is_option)) {
      const std::size_t start = token == "--" ? i + 1 : i;
      // Copied before the resize below cuts these arguments off. A '--' goes to neither side.
      tool.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(start), arguments.end());
      arguments.resize(i);
      return arguments;
    }
    if (token == "--") return arguments;  // CLI11 reads the positionals that follow
    if (is_option) {
      // An option's separate value is no subcommand name nor the program.
      const CLI::Option* option = at->get_option_no_throw(token);
      // '--state=FILE' carries its value in the same token, so nothing is skipped. Unknown options
      // are left for CLI11 to report.
      if (token.find('=') == std::string::npos && option != nullptr &&
          option->get_type_size_max() > 0)
        ++i;
      continue;
    }
    const auto named = at->get_subcommands(
        [&token](const CLI::App* subcommand) { return subcommand->check_name(token); });
    if (!named.empty()) {
      at = named.front();
    } else if (!at->get_subcommands({}).empty() && at->get_options([](const CLI::Option* option) {
                                                       return option->get_positional();
                                                     }).empty()) {
      // Reached only where subcommands exist and no positionals do. Elsewhere the token may be a
      // value, such as the CH of 'set ai'.
      unknown_subcommand(*at, token);
    }
  }
  return arguments;
}

}  // namespace kovrane_sim
