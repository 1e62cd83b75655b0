#include "commands.hpp"

namespace qevactl {
namespace {

std::function<void()> g_action;

}  // namespace

void set_action(CLI::App* command, std::function<void()> action, bool has_subcommands) {
  command->callback([action = std::move(action), has_subcommands] {
    // A subcommand's action wins over its parent's, whichever callback runs first.
    if (!has_subcommands || !g_action) g_action = action;
  });
}

const std::function<void()>& chosen_action() { return g_action; }

}  // namespace qevactl
