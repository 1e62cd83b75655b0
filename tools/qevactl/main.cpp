// qevactl's entry point: the command tree, parsing, and the one place where failures become
// messages and exit codes.
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "commands.hpp"
#include "completion.hpp"
#include "failure.hpp"
#include "library_lines.hpp"
#include "options.hpp"
#include "output.hpp"
#include "qevaapi.h"

using namespace qevactl;

namespace {

// Looks at the raw arguments because a failed parse may stop before the option is stored. Only the
// exact word counts.
bool json_requested(int argc, char** argv) {
  return std::any_of(argv + 1, argv + argc,
                     [](const char* a) { return a == std::string_view("--json"); });
}

std::string version_text(bool json) {
  int major = 0;
  int minor = 0;
  int patch = 0;
  const char* library = QevaIO_GetLibraryVersion(&major, &minor, &patch);
  if (json)  // without the newline: CLI11 ends the text with one
    return Json{{"qevactl", QEVACTL_VERSION}, {"libqevaapi", library}}.dump(2);
  return std::string("qevactl ") + QEVACTL_VERSION + "\nlibqevaapi " + library + " (loaded)";
}

// One line on standard error and, with --json, the error document on standard output. A usage
// error points to the help of the command it was given to (`path`, "do set").
int fail(const Failure& failure, bool json, const std::string& path = {}) {
  std::string message = failure.what();
  std::replace(message.begin(), message.end(), '\n', ' ');
  const bool usage = failure.exit_code() == kExitUsage;
  const std::string help = "(see qevactl " + (path.empty() ? "" : path + " ") + "--help)";
  std::cerr << "qevactl: " << message << (usage ? " " + help : "") << "\n";
  if (json && !failure.was_reported()) {
    Json error{{"message", message}, {"exit_code", failure.exit_code()}};
    error.update(failure.detail());
    try {
      print_json(Json{{"error", error}});
    } catch (const Failure&) {
      // standard output is what failed: the line above says enough
    }
  }
  return failure.exit_code();
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "qevactl: inspect and drive the I/O board of a QEVA controller through libqevaapi.\n"
      "Exit codes: 0 success, 1 the board or driver refused, 2 usage error.",
      "qevactl"};
  app.require_subcommand(1);
  const bool json = json_requested(argc, argv);
  app.set_version_flag(
      "--version", [json] { return version_text(json); },
      "Show the versions of qevactl and the library");

  add_device_commands(app);
  add_digital_commands(app);
  add_config_commands(app);
  add_timing_commands(app);
  add_counter_commands(app);
  add_analog_commands(app);
  add_flash_command(app);
  add_watch_command(app);
  add_help_command(app);
  add_global_flags(app);

  if (argc >= 2 && argv[1] == qeva::completion::kCommand) {
    const qeva::completion::Hints hints{.values = {}, .files = {"IMAGE"}, .runs_program = {}};
    std::cout << qeva::completion::answer_text(
        qeva::completion::complete(app, std::vector<std::string>(argv + 2, argv + argc), hints));
    return kExitOk;
  }

  route_library_lines();
  std::string path;  // the command words given, "do set"
  try {
    check_command_words(app, argc, argv, path);
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& error) {
    // CLI11's "CH is required": named with the command that needs it.
    std::string message = error.what();
    if (const std::size_t at = message.rfind(" is required"); at != std::string::npos)
      message = (path.empty() ? "qevactl" : path) + " needs " + message.substr(0, at);
    return fail(Failure(kExitUsage, message), json, path);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    return fail(Failure(kExitUsage, error.what()), json, path);
  } catch (const Failure& failure) {
    return fail(failure, json, path);
  }

  try {
    if (chosen_action()) chosen_action()();
    return kExitOk;
  } catch (const Failure& failure) {
    return fail(failure, options().json, path);
  }
} catch (const std::exception& error) {
  // Anything else, from building the command line to an action's unexpected error.
  std::cerr << "qevactl: " << error.what() << "\n";
  return kExitRefused;
}
