#include "tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace e2e {

Json Result::json() const {
  Json document;
  try {
    document = Json::parse(out);
  } catch (const Json::parse_error& error) {
    ADD_FAILURE() << "standard output is not one JSON document: " << error.what() << "\n" << out;
  }
  return document;
}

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

Invocation::Invocation(const std::vector<std::string>& command,
                       const std::map<std::string, std::string>& environment)
    : arguments_(command) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  for (const auto& [name, value] : variables) entries_.push_back(name + "=" + value);
  for (std::string& entry : entries_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
  for (std::string& argument : arguments_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
}

Result run(const std::vector<std::string>& command,
           const std::map<std::string, std::string>& environment) {
  Invocation invocation(command, environment);
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  Result result;
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, invocation.argv()[0], &actions, nullptr, invocation.argv(),
                                   invocation.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << command[0] << ": " << std::strerror(spawned);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }

  std::array<pollfd, 2> streams{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t got = ::read(streams[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void ToolTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qevactl-e2e-XXXXXX").string();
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
                         std::map<std::string, std::string> extra) const {
  std::vector<std::string> command{QEVACTL};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::map<std::string, std::string> variables = environment();
  for (auto& [name, value] : extra) variables[name] = value;
  return run(command, variables);
}

Result ToolTest::sim(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{KOVRANE_SIM, "--state", path("board.state")};
  command.insert(command.end(), arguments.begin(), arguments.end());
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
  return result.json()["state"];
}

}  // namespace e2e
