// kovrane-sim record --out TRACE [--from-simulator [--model M]] [--] COMMAND...: runs COMMAND
// with every open, request and close of /dev/kovrane written to TRACE (docs/trace.md). The
// calls go on to the real driver; with --from-simulator the simulated board answers them
// instead, and the trace's header says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "subcommands.hpp"

namespace kovrane_sim {
namespace {

struct RecordOptions {
  std::string out;
  bool from_simulator = false;
  std::string model;
};

int record(const Tool& tool, const RecordOptions& options) {
  if (tool.command.empty()) throw UsageError("record needs the COMMAND to run");
  if (!options.model.empty() && !options.from_simulator)
    throw UsageError("--model names the simulated board: it needs --from-simulator");
  const std::string trace = absolute_path(options.out);
  // A new trace each time: the interposer of the first process to open the node writes its
  // header. Only into a regular file: a FIFO or a device is refused without waiting on it.
  struct stat kind {};
  if (::stat(trace.c_str(), &kind) == 0 && !S_ISREG(kind.st_mode))
    throw UsageError(options.out + ": is not a regular file");
  const int fd = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + trace + ": " + std::strerror(errno));
  const bool regular = ::fstat(fd, &kind) == 0 && S_ISREG(kind.st_mode);
  const bool emptied = regular && ::ftruncate(fd, 0) == 0;
  const int error = errno;
  ::close(fd);
  if (!regular) throw UsageError(options.out + ": is not a regular file");
  if (!emptied) throw std::runtime_error("cannot write " + trace + ": " + std::strerror(error));
  preload_simulator(tool.command.front());
  ::setenv("KOVRANE_SIM_RECORD", trace.c_str(), 1);
  if (options.from_simulator) {
    ::setenv("KOVRANE_SIM_RECORD_SIMULATOR", "1", 1);
    ::setenv("KOVRANE_SIM_STATE", tool.state.c_str(), 1);
    if (!options.model.empty()) ::setenv("KOVRANE_SIM_MODEL", options.model.c_str(), 1);
    ::setenv("KOVRANE_SIM_FAST_SLEEP", "1", 0);
  } else {
    ::unsetenv("KOVRANE_SIM_RECORD_SIMULATOR");
  }
  ::unsetenv("KOVRANE_SIM_REPLAY");
  const int status = run_to_end(tool.command);
  struct stat written {};
  if (::stat(trace.c_str(), &written) == 0 && written.st_size == 0)
    std::cerr << "kovrane-sim: " << tool.command.front()
              << " never opened /dev/kovrane; the trace is empty\n";
  return status;
}

}  // namespace

void add_record_command(CLI::App& app, Tool& tool) {
  auto* command = app.add_subcommand(
      "record", "Run COMMAND and record its traffic with the driver into a trace");
  auto options = std::make_shared<RecordOptions>();
  command->add_option("--out", options->out, "The trace to write (replaced)")->required();
  command->add_flag("--from-simulator", options->from_simulator,
                    "Record the simulated board (the kept one) instead of the real driver");
  command->add_option("--model", options->model,
                      "With --from-simulator: start a new board of this model unless the kept "
                      "one is of it");
  command->footer("COMMAND [ARG...] follows the options (or a --). Exit code: COMMAND's.");
  tool.takes_command.insert(command);
  command->callback(
      [&tool, options] { tool.action = [&tool, options] { return record(tool, *options); }; });
}

}  // namespace kovrane_sim
