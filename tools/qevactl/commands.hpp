// The command tree: each family registers its subcommands, and the one chosen runs its action.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace qevactl {

// Runs `action` when `command` is the one chosen. A command with subcommands of its own runs
// its action only when none of them was chosen.
void set_action(CLI::App* command, std::function<void()> action, bool has_subcommands = false);
// The action of the command chosen on the command line, if any.
const std::function<void()>& chosen_action();

// Each family registers its subcommands.
void add_device_commands(CLI::App& app);
void add_digital_commands(CLI::App& app);
void add_config_commands(CLI::App& app);
void add_timing_commands(CLI::App& app);
void add_counter_commands(CLI::App& app);
void add_analog_commands(CLI::App& app);
void add_flash_command(CLI::App& app);
void add_watch_command(CLI::App& app);

}  // namespace qevactl
