// Runs qevactl and kovrane-sim as separate programs under the simulated board, each test with a
// state file of its own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using Json = nlohmann::json;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;

  Json json() const;  // standard output parsed (fails the test when it does not parse)
  std::vector<std::string> err_lines() const;
};

// Where a program's standard input comes from and its standard output goes.
struct Streams {
  std::string input;        // written to its standard input, which then ends
  std::string output_file;  // if set, standard output goes to this file instead of a pipe
};

// A program and its arguments, run with `environment` added to the test's own.
Result run(const std::vector<std::string>& command,
           const std::map<std::string, std::string>& environment = {}, const Streams& streams = {});

// A program running alongside the test, for what happens while it runs (signals). The
// destructor kills it (by its process id) if the test did not finish it.
class Process {
 public:
  Process(const std::vector<std::string>& command,
          const std::map<std::string, std::string>& environment, const Streams& streams = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Read its output until standard output (error) holds `text` (true), it ends, or `seconds`
  // pass.
  bool await_out(const std::string& text, double seconds) {
    return await(result_.out, text, seconds);
  }
  bool await_err(const std::string& text, double seconds) {
    return await(result_.err, text, seconds);
  }
  void signal(int number) const;
  pid_t pid() const { return pid_; }
  // Reads the rest of its output and waits for it to end.
  Result finish();

 private:
  bool read_some(int timeout_ms);
  bool await(const std::string& stream, const std::string& text, double seconds);

  pid_t pid_ = -1;
  int input_ = -1;
  std::array<int, 2> streams_{-1, -1};  // standard output and error, -1 once closed
  Result result_;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The simulated board of the test: started as a new `model` board unless one is kept.
  void use_model(std::string model) { model_ = std::move(model); }

  // qevactl ARGS under the simulator, on the test's kept board.
  Result qevactl(const std::vector<std::string>& arguments,
                 std::map<std::string, std::string> environment = {},
                 const Streams& streams = {}) const;
  // qevactl ARGS started under the simulator and left running.
  std::unique_ptr<Process> start_qevactl(const std::vector<std::string>& arguments) const;
  // kovrane-sim ARGS on the test's kept board.
  Result sim(const std::vector<std::string>& arguments) const;
  // qevactl ARGS --json, which must succeed; its document.
  Json json(std::vector<std::string> arguments) const;
  // The kept board as kovrane-sim shows it.
  Json kept_state() const;

  std::map<std::string, std::string> environment() const;
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string directory_;
  std::string model_ = "QEVA-3105";
};

}  // namespace e2e
