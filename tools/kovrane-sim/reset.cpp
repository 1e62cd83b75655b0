// kovrane-sim reset [--model M]: a new board, whatever the state file held (even a text that is
// no kept board).
#include <iostream>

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
            // Any other name gives a board the library cannot identify, which tests want; said
            // so, as a mistyped name gives one too.
            if (!model->empty()) {
              try {
                name = known_model(*model);
              } catch (const UsageError& unknown) {
                std::cerr << "kovrane-sim: " << unknown.what()
                          << ": a board answering that name, with the QEVA-3140's channels\n";
              }
            }
            board.reset(name.empty() ? board.model.name : name);
          },
          sim::StateSync::Mode::Replace);
      return 0;
    };
  });
}

}  // namespace kovrane_sim
