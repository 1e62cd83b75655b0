// kovrane-sim reset [--model M]: a new board, whatever the state file held (even a text that is
// no kept board).
#include "subcommands.hpp"

namespace kovrane_sim {

void add_reset_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand("reset", "Start a new board");
  auto model = std::make_shared<std::string>();
  command->add_option("--model", *model, "Its model (default: the kept board's)");
  command->callback([&tool, model] {
    tool.action = [model] {
      change_kept_board(
          [&model](sim::Board& board) {
            // By default the kept board's model where the file names one, else the
            // environment's.
            std::string name = model->empty() ? sim::kept_model(board.state_file()->path) : *model;
            board.reset(name.empty() ? board.model.name : name);
          },
          sim::StateSync::Mode::Replace);
      return 0;
    };
  });
}

}  // namespace kovrane_sim
