// kovrane-sim replay TRACE [--keyed] [--strict-end] [--] COMMAND...: runs COMMAND with its
// requests on /dev/kovrane answered from TRACE, with no driver and no simulated board. A
// request that differs from the recorded one is a divergence: it and every later one fail, and
// the divergence is reported (exit 1). Recorded events left unused are reported too (exit 1
// with --strict-end). Otherwise the exit code is COMMAND's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "subcommands.hpp"
#include "trace_replay.hpp"

namespace kovrane_sim {
namespace {

struct ReplayOptions {
  std::string trace;
  bool keyed = false;
  bool strict_end = false;
};

// The replay's progress, shared by COMMAND's processes; removed when the replay ends.
class SessionFile {
 public:
  SessionFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kovrane-replay-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot create the replay's session file");
    ::close(fd);
    path_ = pattern;
  }
  ~SessionFile() { std::remove(path_.c_str()); }
  SessionFile(const SessionFile&) = delete;
  SessionFile& operator=(const SessionFile&) = delete;

  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream file(path_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

int replay(const Tool& tool, const ReplayOptions& options) {
  if (tool.command.empty()) throw UsageError("replay needs the COMMAND to run");
  const std::string path = absolute_path(options.trace);
  sim::trace::Trace trace;
  try {
    trace = sim::trace::load_trace(path);
  } catch (const sim::trace::TraceError& error) {
    throw UsageError(options.trace + ": " + error.what());
  }
  if (trace.cut_line)
    std::cerr << "kovrane-sim: " << options.trace << ": line " << *trace.cut_line
              << " is cut short (its program was stopped while writing it); replaying the lines "
                 "before it\n";

  const SessionFile session;
  preload_simulator(tool.command.front());
  ::setenv("KOVRANE_SIM_REPLAY", path.c_str(), 1);
  ::setenv("KOVRANE_SIM_REPLAY_SESSION", session.path().c_str(), 1);
  ::setenv("KOVRANE_SIM_REPLAY_KEYED", options.keyed ? "1" : "0", 1);
  ::setenv("KOVRANE_SIM_FAST_SLEEP", "1", 0);
  for (const char* unused : {"KOVRANE_SIM_RECORD", "KOVRANE_SIM_STATE"}) ::unsetenv(unused);
  const int status = run_to_end(tool.command);

  const sim::trace::Replay matcher(trace, options.keyed);
  const auto state = sim::trace::ReplayState::load(session.text(), trace.events.size());
  if (!state.divergence.empty()) std::cerr << "kovrane-sim: replay " << state.divergence;
  const std::string unused = matcher.unused_report(state);
  if (!unused.empty()) std::cerr << "kovrane-sim: replay: " << unused;
  if (!state.divergence.empty() || (options.strict_end && !unused.empty())) return kExitFailure;
  return status;
}

}  // namespace

void add_replay_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand(
      "replay", "Run COMMAND with its driver requests answered from a recorded trace");
  auto options = std::make_shared<ReplayOptions>();
  command->add_option("TRACE", options->trace, "The trace (kovrane-sim record --out)")->required();
  command->add_flag("--keyed", options->keyed,
                    "Match the requests that only read by code and fields, in any order and as "
                    "often as asked");
  command->add_flag("--strict-end", options->strict_end,
                    "Exit 1 when recorded events are left unused");
  command->footer(
      "COMMAND [ARG...] follows the options (or a --). Exit code: 1 on a divergence (or unused "
      "events with --strict-end), else COMMAND's.");
  tool.takes_command.insert(command);
  tool.positionals_before_command[command] = 1;  // TRACE
  command->callback(
      [&tool, options] { tool.action = [&tool, options] { return replay(tool, *options); }; });
}

}  // namespace kovrane_sim
