#include "tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kovrane_sim {

std::string default_state_file() {
  if (const char* named = std::getenv("KOVRANE_SIM_STATE"); named != nullptr && *named != '\0')
    return named;
  const char* directory = std::getenv("XDG_RUNTIME_DIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  return std::string(directory) + "/kovrane-sim-" + std::to_string(::getuid()) + ".state";
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) throw UsageError("the state file name is empty");
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::vector<std::string> split_command_line(const CLI::App& app, Tool& tool, int argc,
                                            char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  const CLI::App* at = &app;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& token = arguments[i];
    const bool is_option = token.size() > 1 && token.front() == '-';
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
      if (token.find('=') == std::string::npos && option != nullptr &&
          option->get_type_size_max() > 0)
        ++i;
      continue;
    }
    const auto named = at->get_subcommands(
        [&token](const CLI::App* subcommand) { return subcommand->check_name(token); });
    if (!named.empty()) at = named.front();
  }
  return arguments;
}

}  // namespace kovrane_sim
