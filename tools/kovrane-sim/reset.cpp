// kovrane-sim reset [--model M]: a new board.
#include "board.hpp"
#include "state_file.hpp"
#include "subcommands.hpp"

namespace kovrane_sim {

void add_reset_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("reset", "Start a new board");
  auto model = std::make_shared<std::string>();
  command->add_option("--model", *model, "Its model (default: the kept board's)");
  command->callback([&tool, model] {
    tool.action = [model] {
      sim::Board& board = sim::board();
      const sim::StateSync sync(board);
      board.reset(model->empty() ? board.model.name : *model);
      return 0;
    };
  });
}

}  // namespace kovrane_sim
