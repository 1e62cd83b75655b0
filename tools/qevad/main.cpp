// qevad: owns the QEVA board and serves it to the network (Modbus TCP, the web panel, MQTT).
// Options, configuration, start and stop.
#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "completion.hpp"
#include "config.hpp"
#include "config/start_only.hpp"
#include "core/board_core.hpp"
#include "front_end.hpp"
#include "http/panel.hpp"
#include "log.hpp"
#include "modbus/map_markdown.hpp"
#include "modbus/server.hpp"
#include "model_identity.hpp"
#include "mqtt/publisher.hpp"
#include "qevaapi.h"
#include "service.hpp"
#include "thread_stacks.hpp"

namespace qevad {
namespace {

// Exit codes (sysexits.h): the unit file does not restart after the first two.
constexpr int kExitUsage = 64;
constexpr int kExitConfig = 78;
constexpr int kExitBoard = 69;     // the board cannot be opened or is not a known model
constexpr int kExitListen = 71;    // a front end cannot start (address in use, say)
constexpr int kExitSoftware = 70;  // an error no part of qevad expected

constexpr const char* kDefaultConfig = "/etc/qevad/qevad.toml";

// What the command line sets for run(). The same options are read again at each reload, so they
// keep their precedence over the file.
struct Options {
  std::string config_file = kDefaultConfig;
  bool config_given = false;
  std::string listen;
  bool verbose = false;
  bool register_map = false;
};

// The file, or the defaults when the default file does not exist.
Config read_config(const Options& options) {
  Config config;
  // Only a missing default file is forgiven. A file named with --config goes to load_config() even
  // when it is missing, and so does the default path when it is given explicitly.
  if (!options.config_given && !std::filesystem::exists(options.config_file)) {
    log::notice(std::string("no ") + kDefaultConfig + ", using the built-in defaults");
    config = default_config();
  } else {
    config = load_config(options.config_file);
  }
  // Dereferenced without a test because the option's check in command_line() has already refused
  // text that Endpoint::parse() cannot read.
  if (!options.listen.empty()) config.modbus.listen = *Endpoint::parse(options.listen);
  return config;
}

// What a reload cannot apply, as a ConfigError naming it.
void refuse_start_only_changes(const Config& running, const Config& next) {
  const std::vector<std::string> keys = start_only_changes(running, next);
  if (keys.empty()) return;
  std::string listed;
  // Joins the keys as prose: a, b and c become "a, b and c", and two keys become "a and b".
  for (std::size_t i = 0; i < keys.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
  throw ConfigError((next.file.empty() ? std::string("the built-in defaults") : next.file) +
                    ": changing " + listed + " needs a restart of qevad");
}

// Every enabled front end.
std::vector<std::unique_ptr<FrontEnd>> make_front_ends(Context& context, const Config& config) {
  std::vector<std::unique_ptr<FrontEnd>> front_ends;
  // Both sections are served by one modbus::Server, so enabling both still adds a single front
  // end.
  if (config.modbus.enabled || config.mbaps.enabled)
    front_ends.push_back(std::make_unique<modbus::Server>(context, config));
  if (config.http.enabled) front_ends.push_back(std::make_unique<http::WebPanel>(context, config));
  if (config.mqtt.enabled) front_ends.push_back(std::make_unique<mqtt::Publisher>(context, config));
  return front_ends;
}

// Runs the daemon from reading the configuration to the exit code. The order of the locals
// matters: front ends, watchdog and signals are declared after the loop and the core they use, so
// an early return destroys them first.
int run(const Options& options) {
  Config config;
  try {
    config = read_config(options);
  } catch (const ConfigError& error) {
    log::error(error.what());
    return kExitConfig;
  }
  // Set before the board is opened, so that the library's lines about opening it reach the log and
  // do not mix with the register map on standard output.
  log::route_library_lines();
  use_small_thread_stacks();
  std::optional<BoardCore> core;
  try {
    core.emplace(config.board.poll_interval);
  } catch (const BoardError& error) {
    log::error(error.what());
    return kExitBoard;
  }
  const Identity& identity = core->identity();
  // Without --model the map is that of the attached board, so the board has to be open by now, but
  // no front end is started.
  if (options.register_map) {
    std::fputs(modbus::map_markdown(identity).c_str(), stdout);
    return 0;
  }
  log::info("board " + identity.model + ", firmware " + identity.firmware + ", library " +
            identity.library);

  asio::io_context io;
  // The front ends reach the loop and the core through this, so it has to outlive them.
  Context context{io, *core};
  std::vector<std::unique_ptr<FrontEnd>> front_ends;

  service::Watchdog watchdog(io);
  // Filled in only after both handlers exist, because it takes them; stop() in turn uses it, which
  // works since it is called by the signals it refers to.
  std::optional<service::Signals> signals;
  // The core is told first, then the front ends, and the loop is stopped last: io.stop() makes
  // io.run() return, and the teardown below it goes on from there.
  const auto stop = [&] {
    service::stopping();
    log::info("stopping");
    core->begin_stopping();
    for (auto& front_end : front_ends) front_end->stop();
    watchdog.stop();
    signals->stop();
    io.stop();
  };
  const auto reload = [&] {
    service::reloading();
    // Checked whole (the file, the files it names, every front end's own checks), then applied
    // whole, or not at all.
    std::optional<Config> next;
    try {
      // Reads with the same options as at start. --listen is thus applied again, and an address in
      // the file that it overrides does not count as a change.
      next = read_config(options);
      refuse_start_only_changes(config, *next);
      // A loop of its own, ahead of the one that applies: if the last front end refuses, the
      // earlier ones have not yet changed anything.
      for (auto& front_end : front_ends) front_end->check(*next);
    } catch (const ConfigError& error) {
      log::error(std::string(error.what()) + " (keeping the running configuration)");
      next.reset();
    }
    if (next) {
      for (auto& front_end : front_ends) front_end->reload(*next);
      core->set_poll_interval(next->board.poll_interval);
      // The next reload is compared with these values, not with those qevad started with.
      config = std::move(*next);
      log::info("configuration reloaded");
    }
    // Reached after a refused reload as well, since qevad then goes on serving with the old
    // configuration.
    service::ready("serving");
  };
  // Taken before any front end starts: a signal that comes while they start (a front end's
  // port is printed before the next one starts) waits for the loop instead of ending qevad.
  signals.emplace(io, stop, reload);
  // ConfigError is itself a runtime_error, so it has to be caught first; otherwise a bad
  // configuration would exit with 71 and the unit file's rule against restarting would not apply.
  try {
    front_ends = make_front_ends(context, config);
    for (auto& front_end : front_ends) front_end->start();
  } catch (const ConfigError& error) {
    log::error(error.what());
    return kExitConfig;
  } catch (const std::runtime_error& error) {
    log::error(error.what());
    return kExitListen;
  }
  // Reached only when each front end has started; a failed start returns above with the core not
  // yet started.
  core->start();

  std::string serving = identity.model;
  for (const auto& front_end : front_ends) serving += ", " + front_end->describe();
  log::info("serving " + serving);
  service::ready("serving " + serving);
  // Blocks here, running the handlers on this thread, until stop() ends the loop.
  io.run();
  // The front ends refer to the core through the context, so they go before it.
  front_ends.clear();
  core.reset();
  log::info("stopped");
  return 0;
}

}  // namespace
}  // namespace qevad

namespace {

// Answers the options that need no daemon, and otherwise calls run(). The order of the tests
// decides between options given together: completion, --version, --model, --check-config. With
// --version and --check-config, for example, the version is printed and the file is not read.
int command_line(int argc, char** argv) {
  using namespace qevad;
  CLI::App app{
      "qevad: serves the QEVA I/O board over Modbus TCP and secure Modbus (Modbus/TCP Security, "
      "TLS with client certificates), as a web panel (HTTP and HTTPS, with its JSON API and event "
      "stream), and to an MQTT broker (plain topics and Sparkplug B); each front end is set up "
      "in the configuration file, Modbus TCP alone on by default"};
  Options options;
  std::string check_file;
  auto* config_option = app.add_option("-c,--config", options.config_file,
                                       "The configuration file (default /etc/qevad/qevad.toml)");
  app.add_option("--check-config", check_file,
                 "Check FILE and exit: 0 when it is good, 78 with the reason when not");
  app.add_option("-l,--listen", options.listen,
                 "ADDRESS:PORT for Modbus TCP, over the file's (port 0 picks a free one; the bound "
                 "address is printed)")
      ->check([](const std::string& text) {
        // CLI11 takes an empty string as acceptance and any other text as the error to show.
        return Endpoint::parse(text)
                   ? std::string()
                   : "'" + text + "' is not ADDRESS:PORT ([ADDRESS]:PORT for IPv6)";
      });
  app.add_flag("-v,--verbose", options.verbose, "Log debug lines too");
  auto* register_map =
      app.add_flag("--register-map", options.register_map,
                   "Print the Modbus register map of the board's model as Markdown and exit");
  std::string map_model;
  const std::vector<std::string> models = model_names();
  // needs() makes --model without --register-map a usage error, so the code below can go by
  // map_model alone.
  app.add_option(
         "--model", map_model,
         "With --register-map: the map of this model, without a board (" +
             [&] {
               std::string listed;
               for (const std::string& name : models) listed += (listed.empty() ? "" : ", ") + name;
               return listed;
             }() +
             ")")
      ->needs(register_map);
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  // Handled before parsing, because a command line still being typed would often be refused. The
  // program name and the completion command are left out of the words passed on.
  if (argc >= 2 && argv[1] == qeva::completion::kCommand) {
    const qeva::completion::Hints hints{.values = {{"--model", models}},
                                        .files = {"--config", "--check-config"},
                                        .runs_program = {}};
    std::fputs(
        qeva::completion::answer_text(
            qeva::completion::complete(app, std::vector<std::string>(argv + 2, argv + argc), hints))
            .c_str(),
        stdout);
    return 0;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help arrives here as an exception too. exit() prints the text and returns 0 for it; the
    // various codes CLI11 has for real errors all become 64.
    const int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  // Counted after parsing, since the path alone cannot tell an explicit default path from no
  // option at all.
  options.config_given = config_option->count() > 0;
  log::set_verbose(options.verbose);
  if (version) {
    // Asked of the library itself: --version opens no board, so there is no board core.
    std::printf("qevad %s (library %s)\n", QEVA_VERSION_TEXT,
                QevaIO_GetLibraryVersion(nullptr, nullptr, nullptr));
    return 0;
  }
  if (!map_model.empty()) {
    const std::optional<Identity> identity = model_identity(map_model);
    if (!identity) {
      std::string listed;
      for (const std::string& name : models) listed += (listed.empty() ? "" : ", ") + name;
      std::fprintf(stderr, "qevad: --model: '%s' is no model qevad knows (%s)\n", map_model.c_str(),
                   listed.c_str());
      return kExitUsage;
    }
    std::fputs(modbus::map_markdown(*identity).c_str(), stdout);
    return 0;
  }
  if (!check_file.empty()) {
    try {
      // Loads the named file as it is: no built-in defaults for a missing file and no --listen on
      // top. The panel's own checks follow, so a file that loads may still be refused here.
      http::WebPanel::check_config(load_config(check_file).http);
      std::printf("%s: good\n", check_file.c_str());
      return 0;
    } catch (const ConfigError& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return kExitConfig;
    }
  }
  return run(options);
}

}  // namespace

int main(int argc, char** argv) {
  // What nothing else caught (memory exhausted, say) is said, not an abort without a word.
  try {
    return command_line(argc, argv);
  } catch (const std::exception& error) {
    qevad::log::error(std::string("internal error: ") + error.what());
  } catch (...) {
    qevad::log::error("internal error");
  }
  // Reached only from the two handlers above, after the error has been logged.
  return qevad::kExitSoftware;
}
