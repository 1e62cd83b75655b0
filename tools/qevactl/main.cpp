// qevactl's entry point: the command tree, parsing, and the one place where failures become
// messages and exit codes.
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "library_lines.hpp"
#include "options.hpp"
#include "output.hpp"
#include "qevaapi.h"

using namespace qevactl;

namespace {

std::string version_text() {
  int major = 0;
  int minor = 0;
  int patch = 0;
  const char* library = QevaIO_GetLibraryVersion(&major, &minor, &patch);
  return std::string("qevactl ") + QEVACTL_VERSION + "\nlibqevaapi " + library + " (loaded)";
}

bool json_requested(int argc, char** argv) {
  return std::any_of(argv + 1, argv + argc,
                     [](const char* a) { return a == std::string_view("--json"); });
}

// One line on standard error and, with --json, the error document on standard output.
int fail(const Failure& failure, bool json) {
  std::string message = failure.what();
  std::replace(message.begin(), message.end(), '\n', ' ');
  const bool usage = failure.exit_code() == kExitUsage;
  std::cerr << "qevactl: " << message << (usage ? " (see qevactl --help)" : "") << "\n";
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

int main(int argc, char** argv) {
  CLI::App app{
      "qevactl: inspect and drive the I/O board of a QEVA controller through libqevaapi.\n"
      "Exit codes: 0 success, 1 the board or driver refused, 2 usage error.",
      "qevactl"};
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "Show the versions of qevactl and the library");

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

  route_library_lines();
  try {
    check_command_words(app, argc, argv);
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    return fail(Failure(kExitUsage, error.what()), json_requested(argc, argv));
  } catch (const Failure& failure) {
    return fail(failure, json_requested(argc, argv));
  }

  try {
    if (chosen_action()) chosen_action()();
    return kExitOk;
  } catch (const Failure& failure) {
    return fail(failure, options().json);
  } catch (const std::exception& error) {
    std::cerr << "qevactl: " << error.what() << "\n";
    return kExitRefused;
  }
}
