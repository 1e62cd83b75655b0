// kovrane-sim: runs programs against the simulated board and shows or changes the board kept in
// its state file (see sim/state_file.hpp). Each subcommand is its own source file; this one
// only wires them into one command line.
#include <iostream>

#include "completion.hpp"
#include "model.hpp"
#include "requests.hpp"
#include "subcommands.hpp"

// The function's own try block also covers building the command line; its handler at the end turns
// what the inner handlers let through into kExitFailure.
int main(int argc, char** argv) try {
  using namespace kovrane_sim;
  CLI::App app{
      "kovrane-sim: run programs against the simulated kovrane board and change the "
      "board kept in its state file",
      "kovrane-sim"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "kovrane-sim " QEVA_VERSION);
  Tool tool;
  // Set before the option is added, because capture_default_str takes the value held at that
  // moment for the help text.
  tool.state = default_state_file();
  app.add_option("--state", tool.state,
                 "The state file (default: $KOVRANE_SIM_STATE, else "
                 "$XDG_RUNTIME_DIR/kovrane-sim-UID.state)")
      ->capture_default_str();
  add_run_command(app, tool);
  add_show_command(app, tool);
  add_set_command(app, tool);
  add_unlatch_command(app, tool);
  add_fail_command(app, tool);
  add_reset_command(app, tool);
  add_record_command(app, tool);
  add_replay_command(app, tool);
  add_help_command(app, tool);

  // Answered once all subcommands are registered, as the answer is drawn from `app`, and before
  // parsing, which would reject an unfinished command line.
  if (argc >= 2 && argv[1] == qeva::completion::kCommand) {
    std::vector<std::string> requests;
    for (const auto& [code, shape] : sim::request_shapes()) requests.emplace_back(shape.name);
    const qeva::completion::Hints hints{
        .values = {{"--model", sim::known_model_names()}, {"CODE", requests}},
        .files = {"--state", "--out", "TRACE"},
        .runs_program = {"run", "record", "replay"}};
    std::cout << qeva::completion::answer_text(
        qeva::completion::complete(app, std::vector<std::string>(argv + 2, argv + argc), hints));
    return 0;
  }

  try {
    std::vector<std::string> arguments = split_command_line(app, tool, argc, argv);
    // These point into the strings of `arguments`, which must stay unchanged until parse returns.
    std::vector<const char*> pointers;
    pointers.reserve(arguments.size());
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version as a ParseError with exit code 0; app.exit prints their
    // text.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "kovrane-sim: " << error.what() << " (see kovrane-sim --help)\n";
    return kExitUsage;
  } catch (const UsageError& error) {
    std::cerr << "kovrane-sim: " << error.what() << "\n";
    return kExitUsage;
  }
  try {
    // Only after parsing does this hold the path given with --state.
    tool.state = absolute_path(tool.state);
    sim::board().keep_in(sim::StateFile{.path = tool.state,
                                        .model_from_environment = false,
                                        .new_board_variables = {},
                                        .loaded_once = false});
    // The chosen subcommand's callback stored this action during parsing. It runs here, with the
    // state file already set on the board. For `run`, a successful start replaces this process, so
    // nothing below is reached.
    const int status = tool.action();
    // Output still in the buffer can fail to be written, for example on a full disk; without this
    // check the tool would exit as if it had succeeded.
    if (!std::cout.flush()) throw std::runtime_error("cannot write to standard output");
    return status;
  } catch (const UsageError& error) {
    std::cerr << "kovrane-sim: " << error.what() << "\n";
    return kExitUsage;
  }
} catch (const std::exception& error) {
  // Anything else, from building the command line to a subcommand's failure.
  std::cerr << "kovrane-sim: " << error.what() << "\n";
  return kovrane_sim::kExitFailure;
}
