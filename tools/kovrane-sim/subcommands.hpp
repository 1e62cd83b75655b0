// kovrane-sim's subcommands, one source file each; each adds itself to the command line.
#pragma once

#include "tool.hpp"

namespace kovrane_sim {

void add_run_command(CLI::App& app, Tool& tool);
void add_show_command(CLI::App& app, Tool& tool);
void add_set_command(CLI::App& app, Tool& tool);
void add_fail_command(CLI::App& app, Tool& tool);
void add_reset_command(CLI::App& app, Tool& tool);
void add_unlatch_command(CLI::App& app, Tool& tool);
// help [SUBCOMMAND...]: the help of the app or of that subcommand.
void add_help_command(CLI::App& app, Tool& tool);

}  // namespace kovrane_sim
