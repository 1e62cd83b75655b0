// kovrane-sim help [SUBCOMMAND...]: the same text as --help, for the app or a subcommand.
#include <iostream>

#include "subcommands.hpp"

namespace kovrane_sim {

void add_help_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("help", "Show the help of kovrane-sim or of a subcommand");
  auto names = std::make_shared<std::vector<std::string>>();
  command->add_option("SUBCOMMAND", *names, "e.g. 'set ai'");
  command->callback([&app, &tool, names] {
    tool.action = [&app, names] {
      // Walks down one level for each name: for 'set ai' it goes from the app to set, then to ai.
      // With no names it stays at the app.
      const CLI::App* at = &app;
      for (const std::string& name : *names) {
        const auto named = at->get_subcommands(
            [&name](const CLI::App* subcommand) { return subcommand->check_name(name); });
        // unknown_subcommand always throws, so front() below is not reached with an empty list.
        if (named.empty()) unknown_subcommand(*at, name);
        at = named.front();
      }
      std::cout << at->help();
      return 0;
    };
  });
}

}  // namespace kovrane_sim
