// Runs qevactl and kovrane-sim as separate programs under the simulated board, each test with a
// state file of its own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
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

// A program and its arguments with `environment` added to the test's own, as posix_spawn
// takes them.
class Invocation {
 public:
  Invocation(const std::vector<std::string>& command,
             const std::map<std::string, std::string>& environment);
  char** argv() { return argv_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> entries_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// A program and its arguments, run with `environment` added to the test's own.
Result run(const std::vector<std::string>& command,
           const std::map<std::string, std::string>& environment = {});

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The simulated board of the test: started as a new `model` board unless one is kept.
  void use_model(std::string model) { model_ = std::move(model); }

  // qevactl ARGS under the simulator, on the test's kept board.
  Result qevactl(const std::vector<std::string>& arguments,
                 std::map<std::string, std::string> environment = {}) const;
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
