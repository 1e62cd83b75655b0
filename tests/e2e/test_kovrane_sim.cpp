// kovrane-sim: running programs on the kept board and changing that board.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tool_run.hpp"

namespace e2e {
namespace {

// Runs the simulator tool and qevactl as commands that meet in a state file in the test's
// directory, so what one command leaves there is what the next one finds. Most tests start the
// board with a first qevactl call, change it through sim() or run_under(), then read it back
// through kept_state(), shown() or another qevactl call. Exit codes carry much of the verdict: 1
// for a request or a state file that fails, 2 for arguments that are refused, 127 for a program
// that run cannot start.
class KovraneSim : public ToolTest {
 protected:
  // kovrane-sim run, with the test's preload so that sanitizer runtimes stay first.
  Result run_under(std::vector<std::string> arguments) const {
    // --state stands before the subcommand because the words after run are either run's own
    // options or the command to start.
    std::vector<std::string> command{KOVRANE_SIM, "--state", path("board.state"), "run"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, {{"LD_PRELOAD", PRELOAD}});
  }
  // kovrane-sim show --json, which must succeed.
  Json shown() const {
    // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, so it does not compile in
    // a function that returns Json.
    const Result result = sim({"show", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.json();
  }
  // Binary mode keeps every byte as stored, which the comparison with deliberately damaged files
  // relies on. A file that cannot be opened reads as an empty string.
  static std::string text_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // next command finds the text complete.
  static void write_file(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
};

TEST_F(KovraneSim, RunStartsTheNamedModelAndKeepsIt) {
  const Result first = run_under({"--model", "QEVA-3120", "--", QEVACTL, "--json", "info"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.json()["model"], "QEVA-3120");

  // No --model from here on: channel 11 is accepted only because the board with 12 outputs was
  // kept. A QEVA-3105 has outputs 0 to 3 and would refuse it.
  ASSERT_EQ(run_under({QEVACTL, "do", "set", "11", "1"}).exit_code, 0);
  const Result kept = run_under({QEVACTL, "--json", "do"});
  EXPECT_EQ(kept.json()["word"], 0x800);  // the kept QEVA-3120, output 11 on

  // Another model starts a new board.
  const Result other = run_under({"--model", "QEVA-3105", QEVACTL, "--json", "do"});
  // Output 11 was on a moment ago, so a zero word shows that nothing was carried over from the
  // replaced board.
  EXPECT_EQ(other.json()["word"], 0);
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");
}

// The board of --model is kept before the command runs, whether or not it opens the board; one
// of another model is replaced with a word; a name of no model is refused.
TEST_F(KovraneSim, RunModelKeepsItsBoardAndSaysWhatItReplaces) {
  const Result untouched = run_under({"--model", "qeva-3120", "--", "/bin/true"});
  ASSERT_EQ(untouched.exit_code, 0) << untouched.err;
  EXPECT_EQ(untouched.err, "");
  EXPECT_EQ(kept_state()["model"], "QEVA-3120");

  const Result same = run_under({"--model", "QEVA-3120", "--", "/bin/true"});
  EXPECT_EQ(same.err, "");
  const Result other = run_under({"--model", "QEVA-3105", "--", "/bin/true"});
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_EQ(other.err, "kovrane-sim: a new QEVA-3105 board replaces the kept QEVA-3120 board in " +
                           path("board.state") + "\n");
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");

  const struct {
    const char* model;
    const char* message;
  } unknown[] = {
      {"QEVA3105", "kovrane-sim: unknown model 'QEVA3105' (did you mean 'QEVA-3105'?)\n"},
      {"PLC",
       "kovrane-sim: unknown model 'PLC' (the simulator has QEVA-3120, QEVA-3140, "
       "QEVA-3105)\n"},
  };
  for (const auto& row : unknown) {
    const Result refused = run_under({"--model", row.model, "--", "/bin/echo", "ran"});
    EXPECT_EQ(refused.exit_code, 2) << row.model;
    EXPECT_EQ(refused.out, "") << row.model;  // the command did not run
    EXPECT_EQ(refused.err, row.message);
  }
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");
}

TEST_F(KovraneSim, RunPassesTheExitCodeOn) {
  // Output 7 does not exist on a QEVA-3105, so qevactl itself ends with 2 and run must hand that
  // on. The 127 below follows the shell's convention for a command that is not found.
  EXPECT_EQ(run_under({"--model", "QEVA-3105", QEVACTL, "do", "set", "7", "1"}).exit_code, 2);
  EXPECT_EQ(run_under({"/nonexistent/program"}).exit_code, 127);
}

// LD_PRELOAD's entries, as ld.so reads them.
std::vector<std::string> preload_entries(const std::string& list) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find_first_of(": ", at), list.size());
    if (end > at) entries.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// Unused in a ThreadSanitizer build, where the ASan case is skipped.
[[maybe_unused]] bool is_asan_runtime(const std::string& entry) {
  const std::string name = std::filesystem::path(entry).filename().string();
  return name.starts_with("libasan.so") || name.starts_with("libclang_rt.asan");
}

// A program built with AddressSanitizer starts under run, record and replay: its runtime goes
// first in LD_PRELOAD, ahead of whatever was there and of the simulator.
TEST_F(KovraneSim, AddressSanitizerProgramsStartWithTheirRuntimeFirst) {
#ifndef ASAN_PROBE
  GTEST_SKIP() << "no AddressSanitizer program in a ThreadSanitizer build";
#else
  const std::string state = path("board.state");
  const std::string trace = path("probe.trace");
  // A kovrane-sim built with the sanitizer needs its runtime first as well.
  const std::string test_preload = PRELOAD;
  const std::string first = test_preload.substr(0, test_preload.find(':'));
  const std::string own_runtime = is_asan_runtime(first) ? first + ":" : "";
  const struct {
    const char* name;
    std::vector<std::string> command;
    std::string preload;  // LD_PRELOAD as the caller had it
  } rows[] = {
      {"run", {"run", "--model", "QEVA-3105", ASAN_PROBE}, ""},
      {"run after another library", {"run", ASAN_PROBE}, own_runtime + "libm.so.6"},
      {"run with the runtime there", {"run", ASAN_PROBE}, PRELOAD},
      {"record", {"record", "--out", trace, "--from-simulator", "--", ASAN_PROBE}, ""},
      {"replay", {"replay", trace, "--strict-end", "--", ASAN_PROBE}, ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> command{KOVRANE_SIM, "--state", state};
    command.insert(command.end(), row.command.begin(), row.command.end());
    const Result result = run(command, {{"LD_PRELOAD", row.preload}});
    ASSERT_EQ(result.exit_code, 0) << row.name << ": " << result.err;
    const std::size_t end = result.out.find('\n');
    EXPECT_EQ(result.out.substr(0, end), "QEVA-3105") << row.name;
    const std::vector<std::string> preload = preload_entries(result.out.substr(end + 1));
    ASSERT_GE(preload.size(), 2U) << row.name << ": " << result.out;
    EXPECT_TRUE(is_asan_runtime(preload.front())) << row.name << ": " << result.out;
    EXPECT_EQ(std::ranges::count_if(preload, is_asan_runtime), 1) << row.name << ": " << result.out;
    EXPECT_NE(preload.back().find("libqevasim.so"), std::string::npos) << row.name;
  }
#endif
}

// A program without AddressSanitizer gets no runtime it does not need (unless the simulator
// itself is built with it).
TEST_F(KovraneSim, OtherProgramsGetOnlyTheSimulator) {
  const Result result = run(
      {KOVRANE_SIM, "--state", path("board.state"), "run", "sh", "-c", "printf %s \"$LD_PRELOAD\""},
      {{"LD_PRELOAD", ""}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> preload = preload_entries(result.out);
#if defined(__SANITIZE_ADDRESS__)
  ASSERT_EQ(preload.size(), 2U) << result.out;
  EXPECT_TRUE(is_asan_runtime(preload.front())) << result.out;
#else
  ASSERT_EQ(preload.size(), 1U) << result.out;
#endif
  EXPECT_NE(preload.back().find("libqevasim.so"), std::string::npos) << result.out;
}

TEST_F(KovraneSim, RunGivesTheCommandExactlyItsArguments) {
  // Only the first "--" before the command is run's own and is dropped; a later one belongs to the
  // command. Without it, run's options end at the first word that is not an option, so the --model
  // and --help after /bin/echo are printed and not interpreted.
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
    // An empty text marks the row whose program cannot be found, so there is no output to compare.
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
  // Six characters from the test directory's own path go into the name, because the check below
  // looks in /, which is shared with other runs.
  const std::string name = "rel-" + path("").substr(path("").rfind("-") + 1, 6) + ".state";
  // The outer shell gets the directory as $1, the simulator as $2, the relative state name as $3
  // and qevactl as $4; the word "sh" only fills $0. The inner shell moves to / before it starts
  // qevactl, so a state name passed on unchanged would create the board there and not in the test
  // directory.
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
  // Output 1 on is bit 1, 1 << 1 = 2, found in the directory where run was started.
  EXPECT_EQ(kept.json()["state"]["digital.outputs"], 2);
}

TEST_F(KovraneSim, SetChangesOnlyTheKeptBoard) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "di", "4", "1"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "ai", "7", "-2.5"}).exit_code, 0);
  const Json state = kept_state();
  EXPECT_EQ(state["digital.inputs"], 16);
  EXPECT_EQ(state["analog.text.7"], "-2.5");
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"set", "di", "5", "1"},  // the QEVA-3105 has inputs 0-4
           {"set", "di", "010", "1"},
           {"set", "di", "1", "2"},
           {"set", "ai", "1", "lots"},
           {"set", "ai", "1", "-inf"},
           {"set", "ai", "1", "nan"},
           {"set", "ai", "1", "1e39"},
           {"set", "ai", "1", "1.5", "2"},
           {"set", "counter", "0", "4294967296"},
           {"set", "diag", "32", "1"},
           {"set", "module-config", "0", "256"},
           {"set", "firmware", "1.0\n2"},
           {"set", "firmware", "\x1b[2J1.0"},
           {"set", "firmware", "2.0\xc3\xa9"},
           {"set", "firmware", std::string(64, '1')},
           {"unlatch", "5"},
       }) {
    const Result result = sim(refused);
    EXPECT_EQ(result.exit_code, 2) << refused[1] << " " << refused[2];
    EXPECT_FALSE(result.err.empty());
  }
  EXPECT_EQ(kept_state(), state);
  // A VALUE that looks like an option is still the VALUE, refused for what it is.
  EXPECT_NE(sim({"set", "ai", "1", "-inf"}).err.find("VALUE must be a finite number"),
            std::string::npos);
}

TEST_F(KovraneSim, SetReachesEveryKeptFamily) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  // The order matters for the latches: alarms 1 and 3 are both set before unlatch 1, so the final
  // list shows that only the named one was cleared.
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"set", "counter", "2", "0x10", "--running", "1"},
           {"set", "diag", "31", "0xab"},
           {"set", "module-config", "3", "7"},
           {"set", "firmware", "2.5.1-test"},
           {"set", "alarm", "1"},
           {"set", "alarm", "3"},
           {"unlatch", "1"},
           {"set", "ai", "0", "-3.25", "--status", "2"},
       })
    ASSERT_EQ(sim(change).exit_code, 0) << change[1];
  const Json state = kept_state();
  // The running flag comes first, then the count: 0x10 is 16.
  EXPECT_EQ(state["digital.counter.2"], Json::array({1, 16}));
  EXPECT_EQ(state["digital.diagnostic"][31], 0xab);
  // Only the last entry was set above; 1, 6 and 0 are the values a new board starts with.
  EXPECT_EQ(state["module.config"], Json::array({1, 6, 0, 7}));
  EXPECT_EQ(state["firmware"], "2.5.1-test");
  EXPECT_EQ(state["digital.latches"], Json::array({0, 0, 0, 1, 0}));
  EXPECT_EQ(state["analog.text.0"], "-3.25");
  EXPECT_EQ(state["analog.open_inputs"], 1);
  EXPECT_EQ(json({"info"})["firmware"], "2.5.1-test");  // what the board now answers
}

TEST_F(KovraneSim, FaultOnceFailsOneRequestOnly) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"fail", "0x1004", "-5", "--once"}).exit_code, 0);
  EXPECT_EQ(shown()["faults"],
            Json::parse(R"json([{"code": 4100, "request": "GetWDTTimeout", "result": -5,
                                 "result_text": "status -5 (0xFFFFFFFB)", "mode": "once"}])json"));
  const Result failed = qevactl({"wdt"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("GetWDTTimeout: status -5 (0xFFFFFFFB)"), std::string::npos)
      << failed.err;
  EXPECT_EQ(qevactl({"wdt"}).exit_code, 0);
  EXPECT_TRUE(shown()["faults"].empty());
}

TEST_F(KovraneSim, FaultUntilCleared) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"fail", "0x1005", "-1"}).exit_code, 0);
  // Asked twice because a fault without --once must survive the request it fails; only --clear
  // ends it.
  EXPECT_EQ(qevactl({"di"}).exit_code, 1);
  EXPECT_EQ(qevactl({"di"}).exit_code, 1);
  ASSERT_EQ(sim({"fail", "--clear"}).exit_code, 0);
  EXPECT_EQ(qevactl({"di"}).exit_code, 0);
  // 0x2000 is no request code, so this is refused as an argument and no fault is kept.
  EXPECT_EQ(sim({"fail", "0x2000", "-1"}).exit_code, 2);
}

TEST_F(KovraneSim, ResetKeepsTheModel) {
  // Switches an output on first, so that the zero word after the reset is a real change and not
  // the starting value.
  ASSERT_EQ(qevactl({"do", "set", "2", "1"}).exit_code, 0);
  ASSERT_EQ(sim({"reset"}).exit_code, 0);
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");
  EXPECT_EQ(kept_state()["digital.outputs"], 0);
}

TEST_F(KovraneSim, ShowNamesTheStateFile) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  const Result shown = sim({"show"});
  ASSERT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find("state file " + path("board.state")), std::string::npos);
  // The line break in the expected text makes the model name end there, so a longer name would not
  // match.
  EXPECT_NE(shown.out.find("model QEVA-3105\n"), std::string::npos) << shown.out;
}

TEST_F(KovraneSim, FaultByNameAndOnTheNthCall) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"fail", "DO_SetValue", "-7", "--on-call", "2"}).exit_code, 0);
  // The status in the words qevactl uses for it.
  EXPECT_NE(
      sim({"show"}).out.find("\nfault DO_SetValue (0x1009): status -7 (0xFFFFFFF9), on call 2\n"),
      std::string::npos);
  EXPECT_EQ(qevactl({"do", "set", "1", "1"}).exit_code, 0);
  const Result second = qevactl({"do", "set", "1", "0"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("DO_SetValue: status -7"), std::string::npos) << second.err;
  EXPECT_EQ(qevactl({"do", "set", "1", "0"}).exit_code, 0);

  const Result list = sim({"fail", "--list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("0x1009  DO_SetValue\n"), std::string::npos) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 48);
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"fail", "DO_SetValu", "-1"},
           {"fail", "0x102C", "-1"},
           {"fail", "0x1009", "0"},
           {"fail", "0x1009", "-1", "--on-call", "0"},
           {"fail", "0x1009", "-1", "--once", "--on-call", "2"},
           {"fail", "0x1009"},
           {"fail", "--clear", "0x1009", "-1"},
       })
    EXPECT_EQ(sim(refused).exit_code, 2) << refused[1];
}

// The environment describes a new board only; a kept board's own faults stay, and say so.
TEST_F(KovraneSim, FailVariableOverAKeptBoardIsIgnoredWithAWarning) {
  // The board has to be kept before the variable is given; on a new board the same setting would
  // take effect.
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  const Result result = qevactl({"di"}, {{"KOVRANE_SIM_FAIL", "0x1005:-1"}});
  // Success proves the fault was not applied: 0x1005 is the request that di makes, and a result of
  // -1 would end it with 1.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find("KOVRANE_SIM_FAIL is ignored: " + path("board.state")),
            std::string::npos)
      << result.err;
}

// The simulator's variables: what it cannot read it says, naming the variable.
TEST_F(KovraneSim, UnreadableVariablesAreNamed) {
  const struct {
    const char* name;
    const char* value;
  } rows[] = {
      {"KOVRANE_SIM_FAIL", "0x1005:-1,banana"},
      {"KOVRANE_SIM_FAIL", "0x1005:-1:twice"},
      {"KOVRANE_SIM_FAIL", "0x2000:-1"},
      {"KOVRANE_SIM_DI", "0x1g"},
      {"KOVRANE_SIM_DI", "010x"},
      {"KOVRANE_SIM_FAST_SLEEP", "yes"},
  };
  for (const auto& row : rows) {
    const Result result = run({QEVACTL, "info"}, {{"LD_PRELOAD", PRELOAD}, {row.name, row.value}});
    // Only the message is checked, since an unreadable variable is reported without deciding here
    // how the command ends.
    EXPECT_NE(result.err.find(std::string("kovrane-sim: ") + row.name + ": cannot read"),
              std::string::npos)
        << row.name << "=" << row.value << ": " << result.err;
  }
  // The readable entries of a list still count.
  const Result partly =
      run({QEVACTL, "di"}, {{"LD_PRELOAD", PRELOAD}, {"KOVRANE_SIM_FAIL", "0x1005:-1,banana"}});
  // The entry before "banana" was still taken, so the request di makes fails.
  EXPECT_EQ(partly.exit_code, 1);
}

// One number reading for both tools: 010 is ten, never octal eight.
TEST_F(KovraneSim, NumbersReadAsQevactlReadsThem) {
  // Input 10 needs the board with 12 inputs; the default QEVA-3105 refuses 010 as out of range.
  use_model("QEVA-3120");
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "di", "010", "1"}).exit_code, 0);
  ASSERT_EQ(sim({"set", "di", "0x3", "1"}).exit_code, 0);
  // Bits 10 and 3 give 1024 + 8 = 1032. An octal reading of 010 would have set bit 8 instead.
  EXPECT_EQ(kept_state()["digital.inputs"], (1 << 10) | (1 << 3));
}

// A state file that cannot be kept is an error with its reason, in the tool and in the simulator.
TEST_F(KovraneSim, StateFileThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"set", "di", "1", "1"}, {"fail", "0x1009", "-1"}, {"reset"}}) {
    // The directory does not exist, so even the lock beside the state file cannot be created. The
    // expected message names the .lock path because the lock is what fails first.
    std::vector<std::string> command{KOVRANE_SIM, "--state", "/nonexistent/x.state"};
    command.insert(command.end(), change.begin(), change.end());
    const Result changed = run(command);
    EXPECT_EQ(changed.exit_code, 1) << change[0];
    EXPECT_NE(changed.err.find("/nonexistent/x.state.lock: cannot open the lock: No such file"),
              std::string::npos)
        << changed.err;
  }
  // The same trouble met inside a program that uses the board: it surfaces as a device that cannot
  // be opened, with the state path in the message.
  const Result request =
      qevactl({"do", "set", "0", "1"}, {{"KOVRANE_SIM_STATE", "/nonexistent/d/x"}});
  EXPECT_EQ(request.exit_code, 1);
  EXPECT_NE(request.err.find("kovrane-sim: the device node cannot be opened: /nonexistent/d/x"),
            std::string::npos)
      << request.err;
}

// What is no kept board is refused with file, line and reason, and left as it was; reset starts
// again.
TEST_F(KovraneSim, FileThatIsNoStateFileIsRefusedAndKept) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  const std::string kept = text_of(path("board.state"));
  std::mt19937 random(12);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = kept;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto first_lines = [&](std::size_t count) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count; ++n) end = kept.find('\n', end) + 1;
    return kept.substr(0, end);
  };
  const std::string printable = "must be printable ASCII";
  const std::string finite = "must be a finite number from -3.40282e+38 to 3.40282e+38";
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } rows[] = {
      {"notes", "notes\n", ": line 1: not a kovrane-sim state file"},
      {"noise", noise, ": line 1: not a kovrane-sim state file"},
      {"empty", "", ": line 1: not a kovrane-sim state file"},
      {"bad number", replaced("digital.outputs 0", "digital.outputs banana"),
       "digital.outputs must be a number from 0 to 4294967295, not 'banana'"},
      {"octal-looking", replaced("digital.outputs 0", "digital.outputs 010x"), "digital.outputs"},
      {"short list", replaced("digital.latches 0 0 0 0 0", "digital.latches 0 0"),
       "digital.latches holds 2 numbers, not 5"},
      {"unknown key", kept + "digital.bananas 1\n", "unknown key 'digital.bananas'"},
      {"record past the board", kept + "digital.filter.5 1 1\n", "unknown key 'digital.filter.5'"},
      {"twice", kept + "digital.outputs 1\n", "digital.outputs given twice"},
      {"unknown fault code", kept + "fault.0x2000 -1 always 0\n", "'0x2000' is not a request code"},
      {"unknown fault mode", kept + "fault.0x1009 -1 sometimes 0\n", "fault mode must be"},
      {"no model", replaced("model QEVA-3105\n", ""), "no model line"},
      // What kovrane-sim set refuses, a file refuses too.
      {"firmware with NUL", replaced("firmware 1.0.0", std::string("firmware 1.0\0x", 14)),
       "line 3: firmware " + printable},
      {"firmware not ASCII", replaced("firmware 1.0.0", "firmware 1.0\xff"),
       "firmware " + printable},
      {"firmware escape code", replaced("firmware 1.0.0", "firmware \x1b]0;x\x07"),
       "firmware " + printable},
      {"firmware too long", replaced("firmware 1.0.0", "firmware " + std::string(300, '1')),
       "firmware is 300 characters; the board answers at most 63"},
      {"model not ASCII", replaced("model QEVA-3105", "model QEVA-3105\xc3\xa9"),
       "line 2: model " + printable},
      {"reading nan", replaced("analog.text.0 0\n", "analog.text.0 nan\n"),
       "analog.text.0 " + finite + ", not 'nan'"},
      {"reading inf", replaced("analog.text.1 0\n", "analog.text.1 -inf\n"),
       "analog.text.1 " + finite},
      {"reading past float", replaced("analog.text.2 0\n", "analog.text.2 1e39\n"),
       "analog.text.2 " + finite},
      {"reading with a control code", replaced("analog.text.3 0\n", "analog.text.3 1\x1b\n"),
       "not '1\\x1b'"},
      {"reading too long", replaced("analog.text.4 0\n", "analog.text.4 123456789\n"),
       "analog.text.4 is 9 characters; a reading holds at most 8"},
      // A cut file is refused at its end, not filled up with defaults.
      {"cut to ten lines", first_lines(10), "line 10: the text ends without a '"},
      {"cut in its last line", kept.substr(0, kept.size() - 1),
       "the line is cut short (the text ends without a line end)"},
  };
  for (const auto& row : rows) {
    write_file(path("board.state"), row.text);
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"set", "di", "0", "1"}, {"show"}}) {
      const Result result = sim(command);
      EXPECT_EQ(result.exit_code, 1) << row.name;
      EXPECT_NE(result.err.find(path("board.state")), std::string::npos) << row.name << result.err;
      EXPECT_NE(result.err.find(row.reason), std::string::npos) << row.name << ": " << result.err;
    }
    const Result request = qevactl({"info"});
    EXPECT_EQ(request.exit_code, 1) << row.name;
    EXPECT_NE(request.err.find(row.reason), std::string::npos) << row.name << ": " << request.err;
    EXPECT_TRUE(text_of(path("board.state")) == row.text) << row.name << ": overwritten";
  }
  // A reading right-aligned as the board sends it is one.
  write_file(path("board.state"), replaced("analog.text.2 0\n", "analog.text.2   +3.25\n"));
  EXPECT_EQ(kept_state()["analog.text.2"], "  +3.25");
  ASSERT_EQ(sim({"reset"}).exit_code, 0);
  EXPECT_EQ(kept_state()["model"], "QEVA-3105");
}

// A board text set past the limits by other means (the environment) is never kept.
TEST_F(KovraneSim, BadTextsFromTheEnvironmentAreIgnoredWithAWord) {
  const Result result = qevactl({"--json", "info"}, {{"KOVRANE_SIM_FIRMWARE", "1.0\xff"},
                                                     {"KOVRANE_SIM_MODEL", std::string(40, 'Q')}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("KOVRANE_SIM_FIRMWARE must be printable ASCII"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("KOVRANE_SIM_MODEL is 40 characters; the board answers at most 31"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.json()["firmware"], "1.0.0");
  EXPECT_EQ(kept_state()["firmware"], "1.0.0");
}

// Links are not followed, by design; only a regular file of sane size is a state file; a failed
// command leaves no temporary behind.
TEST_F(KovraneSim, StateAndLockPathsThatAreNoRegularFilesAreRefused) {
  const std::string state = path("board.state");
  // The links point at a name that does not exist, so following one would create "elsewhere",
  // which the directory check below reports. Opening a FIFO for reading or writing alone normally
  // blocks until the other end is opened, so these rows also need the type to be settled without
  // such a wait.
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string reason;
  } rows[] = {
      {"state link", [&] { ASSERT_EQ(::symlink(path("elsewhere").c_str(), state.c_str()), 0); },
       state + ": is a symbolic link"},
      {"lock link",
       [&] { ASSERT_EQ(::symlink(path("elsewhere").c_str(), (state + ".lock").c_str()), 0); },
       state + ".lock: is a symbolic link"},
      {"directory", [&] { ASSERT_EQ(::mkdir(state.c_str(), 0700), 0); },
       state + ": is not a regular file"},
      {"lock directory", [&] { ASSERT_EQ(::mkdir((state + ".lock").c_str(), 0700), 0); },
       state + ".lock: cannot open the lock"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); },
       state + ": is not a regular file"},
      {"lock fifo", [&] { ASSERT_EQ(::mkfifo((state + ".lock").c_str(), 0600), 0); },
       state + ".lock: is not a regular file"},
  };
  for (const auto& row : rows) {
    // remove_all deletes a link and not its target, takes directories as well as files, and does
    // not mind a missing path, so it clears up after every kind of row.
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(state + ".lock");
    row.prepare();
    // Unlike a damaged regular file, these paths are refused by reset too.
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"set", "di", "0", "1"}, {"reset"}}) {
      const Result result = sim(command);
      EXPECT_EQ(result.exit_code, 1) << row.name << " " << command[0];
      EXPECT_NE(result.err.find(row.reason), std::string::npos) << row.name << ": " << result.err;
    }
    const Result request = qevactl({"info"});
    EXPECT_EQ(request.exit_code, 1) << row.name;
    EXPECT_NE(request.err.find(row.reason), std::string::npos) << row.name << ": " << request.err;
    // Only the two paths the row itself deals with may exist; any other name is a temporary or the
    // target of a followed link.
    for (const auto& entry : std::filesystem::directory_iterator(path(""))) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "board.state" || name == "board.state.lock")
          << row.name << ": " << name << " left behind";
    }
  }
  std::filesystem::remove_all(state);
  std::filesystem::remove_all(state + ".lock");
  // 2 MiB is twice the limit of 1024 KiB. The size stops qevactl and set, while reset does not
  // need the old content.
  write_file(state, std::string(2 * 1024 * 1024, '#'));  // a regular file, reset replaces it
  EXPECT_NE(qevactl({"info"}).err.find(state + ": is larger than 1024 KiB"), std::string::npos);
  EXPECT_EQ(sim({"set", "di", "0", "1"}).exit_code, 1);
  EXPECT_EQ(sim({"reset"}).exit_code, 0);

  std::filesystem::remove_all(state);
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), state.c_str()), 0);
  // /dev/zero never ends, so it must be turned down for what it is and not read until the size
  // limit or memory is reached.
  EXPECT_EQ(qevactl({"info"}, {{"KOVRANE_SIM_STATE", "/dev/zero"}}).exit_code, 1);
  EXPECT_EQ(sim({"show"}).exit_code, 1);
  EXPECT_TRUE(std::filesystem::is_symlink(state));
}

// show reads the kept board and writes nothing: with no file yet it shows the board a first
// command would start.
TEST_F(KovraneSim, ShowNeverWrites) {
  const Result shown_new = sim({"show", "--json"});
  ASSERT_EQ(shown_new.exit_code, 0) << shown_new.err;
  EXPECT_EQ(shown_new.json()["kept"], false);
  EXPECT_EQ(shown_new.json()["state"]["model"], "QEVA-3105");
  // Not even a lock file may appear, since show has nothing to protect when no board is kept.
  EXPECT_TRUE(std::filesystem::is_empty(path("")));
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  EXPECT_EQ(shown()["kept"], true);
}

TEST_F(KovraneSim, ShowJsonHoldsNumbersAndLists) {
  ASSERT_EQ(qevactl({"do", "set", "1", "1"}).exit_code, 0);
  const Json state = kept_state();
  EXPECT_EQ(state["digital.outputs"], 2);
  // One entry for each of the five inputs. Pulse timing 3 below belongs to the last of the four
  // outputs, and its record is a list of four numbers.
  EXPECT_EQ(state["digital.input_configs"], Json::array({0, 0, 0, 0, 0}));
  EXPECT_EQ(state["digital.pulse_timing.3"], Json::array({0, 0, 0, 0}));
  EXPECT_EQ(state["digital.diagnostic"].size(), 32U);
  EXPECT_TRUE(state["firmware"].is_string());
}

TEST_F(KovraneSim, CommandLineHabits) {
  const Result version = sim({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kovrane-sim " QEVA_VERSION "\n");

  // A write error on standard output is a failure, not a quiet success.
  const Result full = run({"/bin/sh", "-c", "exec \"$0\" --state \"$1\" show >/dev/full",
                           KOVRANE_SIM, path("board.state")});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("cannot write to standard output"), std::string::npos) << full.err;

  const Result help = sim({"help", "set", "ai"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--status"), std::string::npos) << help.out;

  // A close misspelling gets a suggestion, also below set and through help. For "frobnicate" the
  // expected text has the line break right after the quote, which shows that no suggestion was
  // added.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } rows[] = {
      {{"shwo"}, "unknown subcommand 'shwo' (did you mean 'show'?)"},
      {{"set", "dj", "1", "1"}, "unknown subcommand 'set dj' (did you mean 'set di'?)"},
      {{"help", "set", "aj"}, "unknown subcommand 'set aj' (did you mean 'set ai'?)"},
      {{"frobnicate"}, "unknown subcommand 'frobnicate'\n"},
  };
  for (const auto& row : rows) {
    const Result result = sim(row.arguments);
    EXPECT_EQ(result.exit_code, 2) << row.message;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace e2e
