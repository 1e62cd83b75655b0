// kovrane-sim: running programs on the kept board and changing that board.
#include <unistd.h>

#include "tool_run.hpp"

namespace e2e {
namespace {

class KovraneSim : public ToolTest {
 protected:
  // kovrane-sim run, with the test's preload so that sanitizer runtimes stay first.
  Result run_under(std::vector<std::string> arguments) const {
    std::vector<std::string> command{KOVRANE_SIM, "--state", path("board.state"), "run"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, {{"LD_PRELOAD", PRELOAD}});
  }
};

TEST_F(KovraneSim, RunStartsTheNamedModelAndKeepsIt) {
  const Result first = run_under({"--model", "QEVA-3120", "--", QEVACTL, "--json", "info"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.json()["model"], "QEVA-3120");

  ASSERT_EQ(run_under({QEVACTL, "do", "set", "11", "1"}).exit_code, 0);
  const Result kept = run_under({QEVACTL, "--json", "do"});
  EXPECT_EQ(kept.json()["word"], 0x800);  // the kept QEVA-3120, output 11 on

  // Another model starts a new board.
  const Result other = run_under({"--model", "QEVA-3105", QEVACTL, "--json", "do"});
  EXPECT_EQ(other.json()["word"], 0);
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");
}

TEST_F(KovraneSim, RunPassesTheExitCodeOn) {
  EXPECT_EQ(run_under({"--model", "QEVA-3105", QEVACTL, "do", "set", "7", "1"}).exit_code, 2);
  EXPECT_EQ(run_under({"/nonexistent/program"}).exit_code, 127);
}

TEST_F(KovraneSim, RunGivesTheCommandExactlyItsArguments) {
  const struct {
    std::vector<std::string> run_arguments;
    std::string printed;
  } rows[] = {
      {{"--", "/bin/echo", "a", "b"}, "a b\n"},
      {{"/bin/echo", "a", "--", "b"}, "a -- b\n"},
      {{"--", "/bin/echo", "--", "-x"}, "-- -x\n"},
      {{"--model", "QEVA-3105", "/bin/echo", "--model", "x", "--help"}, "--model x --help\n"},
      {{"--model=QEVA-3105", "--", "--", "/bin/echo"}, ""},  // runs a program named "--"
  };
  for (const auto& row : rows) {
    const Result result = run_under(row.run_arguments);
    if (row.printed.empty()) {
      EXPECT_EQ(result.exit_code, 127) << row.run_arguments[0];
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << row.printed << result.err;
    EXPECT_EQ(result.out, row.printed);
  }
}

// A relative state file names the same board wherever the command goes.
TEST_F(KovraneSim, RunPassesTheStateFileOnAsAnAbsolutePath) {
  const std::string name = "rel-" + path("").substr(path("").rfind("-") + 1, 6) + ".state";
  const Result result = run(
      {"/bin/sh", "-c",
       "cd \"$1\" && exec \"$2\" --state \"$3\" run -- /bin/sh -c 'cd / && exec \"$0\" do set 1 1' "
       "\"$4\"",
       "sh", path(""), KOVRANE_SIM, name, QEVACTL},
      {{"LD_PRELOAD", PRELOAD}, {"KOVRANE_SIM_MODEL", "QEVA-3105"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(::access(("/" + name).c_str(), F_OK), 0) << "a board kept in /" << name;
  ::unlink(("/" + name).c_str());
  const Result kept = run({KOVRANE_SIM, "--state", path(name), "show", "--json"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.json()["state"]["digital.outputs"], "2");
}

TEST_F(KovraneSim, SetChangesOnlyTheKeptBoard) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "di", "4", "1"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "ai", "7", "-2.5"}).exit_code, 0);
  const Json state = kept_state();
  EXPECT_EQ(state["digital.inputs"], "16");
  EXPECT_EQ(state["analog.text.7"], "-2.5");
  EXPECT_EQ(sim({"set", "di", "5", "1"}).exit_code, 2);  // the QEVA-3105 has inputs 0-4
  EXPECT_EQ(sim({"set", "ai", "1", "lots"}).exit_code, 2);
  EXPECT_EQ(kept_state(), state);
}

TEST_F(KovraneSim, FaultOnceFailsOneRequestOnly) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"fail", "0x1004", "-5", "--once"}).exit_code, 0);
  EXPECT_EQ(kept_state()["fault.0x1004"], "-5 once 0");
  const Result failed = qevactl({"wdt"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("GetWDTTimeout: driver result -5 (0xfffffffb)"), std::string::npos)
      << failed.err;
  EXPECT_EQ(qevactl({"wdt"}).exit_code, 0);
  EXPECT_FALSE(kept_state().contains("fault.0x1004"));
}

TEST_F(KovraneSim, FaultUntilCleared) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"fail", "0x1005", "-1"}).exit_code, 0);
  EXPECT_EQ(qevactl({"di"}).exit_code, 1);
  EXPECT_EQ(qevactl({"di"}).exit_code, 1);
  ASSERT_EQ(sim({"fail", "--clear"}).exit_code, 0);
  EXPECT_EQ(qevactl({"di"}).exit_code, 0);
  EXPECT_EQ(sim({"fail", "0x2000", "-1"}).exit_code, 2);
}

TEST_F(KovraneSim, ResetKeepsTheModel) {
  ASSERT_EQ(qevactl({"do", "set", "2", "1"}).exit_code, 0);
  ASSERT_EQ(sim({"reset"}).exit_code, 0);
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");
  EXPECT_EQ(kept_state()["digital.outputs"], "0");
}

TEST_F(KovraneSim, ShowNamesTheStateFile) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  const Result shown = sim({"show"});
  ASSERT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find("state file " + path("board.state")), std::string::npos);
  EXPECT_NE(shown.out.find("model QEVA-3105\n"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace e2e
