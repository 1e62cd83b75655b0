/*
 * Starts programs with their standard streams on pipes, collects what they print and builds the
 * test fixture on top. A Process spawns its child in the constructor; await() and finish() both
 * draw output through read_some(), which appends to one shared Result, so text seen while waiting
 * is still in the final result. finish() reads both pipes to their end before it reaps the child,
 * since a child blocked on a full pipe would never exit. ToolTest gives each test a temporary
 * directory, and its helpers point qevactl and kovrane-sim at the same state file there, which is
 * how a change made by one reaches the other.
 */
#include "tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace e2e {

Json Result::json() const {
  Json document;
  try {
    document = Json::parse(out);
  } catch (const Json::parse_error& error) {
    // Records a failure without stopping the test; the caller then gets a null document.
    ADD_FAILURE() << "standard output is not one JSON document: " << error.what() << "\n" << out;
  }
  return document;
}

// Splits at newlines without keeping them. A last line with no newline still counts, and a final
// newline adds no empty line: "a\nb\n" and "a\nb" both give a and b.
std::vector<std::string> Result::err_lines() const {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  return lines;
}

namespace {

// Merges through a map, so a name in both places appears once, with the caller's value. Splitting
// at the first '=' keeps later ones in the value: "A=b=c" gives A the value "b=c".
std::vector<std::string> environment_entries(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

Process::Process(const std::vector<std::string>& command,
                 const std::map<std::string, std::string>& environment, const Streams& streams) {
  // argv and envp hold bare pointers into these strings, so `entries` and `arguments` must stay
  // alive and unchanged until the spawn. Both arrays end with a null pointer, as exec requires.
  std::vector<std::string> entries = environment_entries(environment);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::array<int, 2> in{};
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 makes
  // below. If the child inherited the write end of its own input, it would never see that input
  // end.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // With an output file nothing is written to the `out` pipe; it just reaches its end, and
  // Result::out stays empty.
  if (streams.output_file.empty())
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Searches PATH, so plain names such as "sh" or "env" work. Errors come back as the return value
  // and not in errno.
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  streams_ = {out[0], err[0]};
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << command[0] << ": " << std::strerror(spawned);
    pid_ = -1;
  } else if (!streams.input.empty()) {
    // Small inputs only: the pipe holds them whole.
    [[maybe_unused]] const ssize_t written =
        ::write(in[1], streams.input.data(), streams.input.size());
  }
  ::close(in[1]);
}

// Kill first, then finish(): a program that runs until it is signalled would otherwise block the
// destructor forever. After an earlier finish() pid_ is -1, so no signal goes to a process id that
// may have been given out again.
Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  for (const int fd : streams_)
    if (fd >= 0) ::close(fd);
}

// Waits up to timeout_ms (-1 for no limit) and takes at most 4096 bytes from each ready stream.
// False means that both streams are closed or poll failed; a timeout gives true, and the caller
// checks the clock.
bool Process::read_some(int timeout_ms) {
  // poll ignores negative descriptors, so a stream already closed needs no special case here.
  std::array<pollfd, 2> polled{{{streams_[0], POLLIN, 0}, {streams_[1], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result_.out, &result_.err};
  if (streams_[0] < 0 && streams_[1] < 0) return false;
  if (::poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) return false;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (streams_[i] < 0 || polled[i].revents == 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(streams_[i], buffer.data(), buffer.size());
    if (got > 0) {
      // A read of 0 is the end of the stream, and other errors are treated alike; an interrupted
      // read is simply tried on the next call.
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(streams_[i]);
      streams_[i] = -1;
    }
  }
  return true;
}

bool Process::await(const std::string& stream, const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Searches all the output so far, so text that arrived before the call is found at once. Each
  // pass waits only for the time left, and less than a whole millisecond counts as none.
  while (stream.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
  }
  return true;
}

void Process::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

// Can be called again: the second call finds the streams closed and pid_ at -1, and returns the
// same result.
Result Process::finish() {
  while (read_some(-1)) {
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention for a death by signal: SIGKILL is 9, which gives 137.
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  return result_;
}

Result run(const std::vector<std::string>& command,
           const std::map<std::string, std::string>& environment, const Streams& streams) {
  return Process(command, environment, streams).finish();
}

void ToolTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qevactl-e2e-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable string, and `pattern` holds the
  // real name afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
}

void ToolTest::TearDown() { std::filesystem::remove_all(directory_); }

std::map<std::string, std::string> ToolTest::environment() const {
  return {{"LD_PRELOAD", PRELOAD},
          {"KOVRANE_SIM_STATE", path("board.state")},
          {"KOVRANE_SIM_MODEL", model_},
          {"KOVRANE_SIM_FAST_SLEEP", "1"}};
}

Result ToolTest::qevactl(const std::vector<std::string>& arguments,
                         std::map<std::string, std::string> extra, const Streams& streams) const {
  std::vector<std::string> command{QEVACTL};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::map<std::string, std::string> variables = environment();
  // The caller's variables come last and replace the fixture's.
  for (auto& [name, value] : extra) variables[name] = value;
  return run(command, variables, streams);
}

std::unique_ptr<Process> ToolTest::start_qevactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{QEVACTL};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return std::make_unique<Process>(command, environment());
}

Result ToolTest::sim(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{KOVRANE_SIM, "--state", path("board.state")};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Runs without the preload, as it works on the state file named by --state.
  return run(command, {{"KOVRANE_SIM_MODEL", model_}});  // the model of a board not yet kept
}

Json ToolTest::json(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), "--json");
  const Result result = qevactl(arguments);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.json();
}

Json ToolTest::kept_state() const {
  const Result result = sim({"show", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Returns a copy of the member, as the parsed document itself ends with this statement.
  return result.json()["state"];
}

}  // namespace e2e
