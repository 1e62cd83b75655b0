// kovrane-sim unlatch CH: clears input CH's latched alarm, as the library's clear would.
#include "subcommands.hpp"

namespace kovrane_sim {

void add_unlatch_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("unlatch", "Clear input CH's latched alarm");
  auto channel = std::make_shared<std::string>();
  command->add_option("CH", *channel)->required();
  command->callback([&tool, channel] {
    tool.action = [channel] {
      change_kept_board([&](sim::Board& board) {
        if (board.model.digital_inputs == 0)
          throw UsageError("the " + board.model.name + " has no digital inputs");
        board.digital.latches[number<unsigned>(*channel, "CH", 0, board.model.digital_inputs - 1)] =
            0;
      });
      return 0;
    };
  });
}

}  // namespace kovrane_sim
