// The command line beyond what CLI11 checks by itself: the global flags on every command, the
// `help` command, and unknown command words at any depth named as such, with the nearest known
// name ("did you mean").
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace qevactl {

// --json and -v/--verbose on `command` and every command below it, so that they may come
// anywhere (no CLI11 fallthrough: an argument a command does not take is an error there).
void add_global_flags(CLI::App& command);

// `help [COMMAND...]`: the help text of that command.
void add_help_command(CLI::App& app);

// Walks the command words of argv through the command tree before CLI11 parses it: a word that
// is neither a command there nor an argument that command takes is a usage error naming it, as
// is an option near one the command has ("--jsn"). `path` is left holding the command words
// walked ("ai filter"), also when it throws, so that messages can name that command's help.
void check_command_words(const CLI::App& app, int argc, const char* const* argv, std::string& path);

}  // namespace qevactl
