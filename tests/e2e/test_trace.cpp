// kovrane-sim record and replay with qevactl: a replay answers as the recording did, byte for
// byte; a changed program diverges; polling programs replay keyed; a killed recording still
// loads; bad traces are refused before the program starts; the checked-in traces replay.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tool_run.hpp"

namespace e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A file that is missing or cannot be opened reads as an empty string, which the killed-recording
// test relies on. Binary mode keeps the bytes exact for comparison.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is in the file before a program is started to read it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Adds record and replay helpers to the per-test directory. Both go through kovrane_sim(), so the
// traces, scripts and board state of one test share that directory and vanish with it.
class Trace : public ToolTest {
 protected:
  // kovrane-sim ARGS on the test's board, with the test's preload first (sanitizer runtimes).
  Result kovrane_sim(const std::vector<std::string>& arguments,
                     std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> command{KOVRANE_SIM, "--state", path("board.state")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Set after the caller's entries, so these two win over anything passed in `extra`.
    extra["LD_PRELOAD"] = PRELOAD;
    extra["KOVRANE_SIM_MODEL"] = "QEVA-3105";
    return run(command, extra);
  }
  // The "--" divides the recorder's own options from the recorded command, whose options would
  // otherwise be mixed with them. With an empty command the "--" comes last, which one test uses
  // as a usage error.
  Result record(const std::string& trace, const std::vector<std::string>& command) const {
    std::vector<std::string> arguments{"record", "--out", path(trace), "--from-simulator", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return kovrane_sim(arguments);
  }
  // Options such as --keyed must go before the "--"; after it they would belong to the replayed
  // command. The exit code is the command's own unless the replay itself fails.
  Result replay(const std::string& trace, const std::vector<std::string>& options,
                const std::vector<std::string>& command,
                std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> arguments{"replay", path(trace)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.emplace_back("--");
    arguments.insert(arguments.end(), command.begin(), command.end());
    return kovrane_sim(arguments, std::move(extra));
  }
  // A shell script that runs each qevactl command line, its output (both streams) and exit code
  // kept in $OUT/N.
  std::vector<std::string> walk(const std::vector<std::string>& lines) const {
    std::string script;
    for (std::size_t n = 0; n < lines.size(); ++n)
      script += std::string("'") + QEVACTL + "' " + lines[n] + " >\"$OUT/" + std::to_string(n) +
                "\" 2>&1; echo \"exit $?\" >>\"$OUT/" + std::to_string(n) + "\"\n";
    write_file(path("walk.sh"), script);
    return {"sh", path("walk.sh")};
  }
  // Joins the files 0 to count - 1 under numbered headings, so that one string comparison covers
  // the whole walk and a mismatch shows which command it belongs to.
  std::string outputs(const std::string& directory, std::size_t count) const {
    std::string all;
    for (std::size_t n = 0; n < count; ++n)
      all +=
          "== " + std::to_string(n) + "\n" + read_file(path(directory) + "/" + std::to_string(n));
    return all;
  }
};

// Each entry is pasted into the shell script as it stands, and its index names its output file.
// Quoting therefore matters: without the single quotes around $01M the shell would expand $0.
// Commands may fail here, as their exit codes are recorded and compared too.
const std::vector<std::string> kWalkThrough = {
    "info",
    "--json info",
    "di",
    "do set 1 1",
    "do write 0x5",
    "--json do",
    "config di",
    "config do 1 0x81",
    "filter 0 30 20",
    "pulse 0 10 20 30 40",
    "pulse-count 0 1 5",
    "diag 2",
    "counter 0 start",
    "counter",
    "alarm",
    "wdt 50",
    "cmd '$01M'",
    "ai",
    "--json ai 2",
    "ai range 1 3",
    "ai enable 0x7f",
    "ai filter set 1 4",
    "ai burnout --detect 1",
    "ai integration 0xa0",
    "ai filter scan",
    "do set 7 1",
    "--verbose flash /nonexistent.img",
};

TEST_F(Trace, ReplayAnswersEveryCommandAsRecordedByteForByte) {
  std::filesystem::create_directories(path("recorded"));
  std::filesystem::create_directories(path("replayed"));
  const std::vector<std::string> script = walk(kWalkThrough);
  // Calls kovrane_sim() directly because record() has no place for --model. script[1] is the path
  // of the script that walk() wrote, and `env` hands it the output directory.
  ASSERT_EQ(kovrane_sim({"record", "--out", path("walk.trace"), "--from-simulator", "--model",
                         "QEVA-3105", "--", "env", "OUT=" + path("recorded"), "sh", script[1]})
                .exit_code,
            0);
  const std::string before = outputs("recorded", kWalkThrough.size());
  // Guards the comparison below, which would also hold if both walks had printed nothing.
  EXPECT_TRUE(contains(before, "QEVA-3105")) << before;

  // No simulated board now: a state file that the replay must not touch, none named at all.
  const Result replayed = replay("walk.trace", {"--strict-end"},
                                 {"env", "OUT=" + path("replayed"), "sh", path("walk.sh")},
                                 {{"KOVRANE_SIM_STATE", path("elsewhere.state")}});
  // With --strict-end, events left over would give exit code 1, so 0 means that the walk used the
  // whole trace.
  EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(replayed.err, "");
  EXPECT_EQ(outputs("replayed", kWalkThrough.size()), before);
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere.state")));

  // The first line of a trace is its header, a JSON object of its own; the events follow one to a
  // line.
  const Json header = Json::parse(
      read_file(path("walk.trace")).substr(0, read_file(path("walk.trace")).find('\n')));
  EXPECT_EQ(header["from_simulator"], true);
  EXPECT_EQ(header["model"], "QEVA-3105");
}

TEST_F(Trace, AnotherChannelDivergesNamingSeqAndField) {
  ASSERT_EQ(record("set.trace", {QEVACTL, "do", "set", "1", "1"}).exit_code, 0);
  const Result same = replay("set.trace", {}, {QEVACTL, "do", "set", "1", "1"});
  EXPECT_EQ(same.exit_code, 0) << same.err;

  const Result other = replay("set.trace", {}, {QEVACTL, "do", "set", "2", "1"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_TRUE(contains(other.err, "DO_SetValue: status -1")) << other.err;
  EXPECT_TRUE(contains(other.err,
                       "kovrane-sim: replay diverged at seq 3 (line 4): expected request 0x1009 "
                       "REQ_DO_SET_VALUE {channel=1, value=1}, actual request 0x1009 "
                       "REQ_DO_SET_VALUE {channel=2, value=1}\n  channel: expected 1, actual 2\n"))
      << other.err;
}

TEST_F(Trace, KeyedReplaysMorePollsThanRecorded) {
  ASSERT_EQ(record("watch.trace", {QEVACTL, "--json", "watch", "-i", "0.01", "-n", "2"}).exit_code,
            0);
  // Two refreshes were recorded and five are asked for, so recorded answers must serve more than
  // once, yet none may be left unused.
  const Result keyed = replay("watch.trace", {"--keyed", "--strict-end"},
                              {QEVACTL, "--json", "watch", "-i", "0.01", "-n", "5"});
  EXPECT_EQ(keyed.exit_code, 0) << keyed.err;
  // Each refresh is one line of JSON, numbered from 0, so five lines end with sample 4.
  EXPECT_EQ(std::ranges::count(keyed.out, '\n'), 5) << keyed.out;
  EXPECT_TRUE(contains(keyed.out, "\"sample\":4") || contains(keyed.out, "\"sample\": 4"))
      << keyed.out;

  // Without --keyed the recording is followed in order, and it has nothing to give after its
  // second refresh.
  const Result strict =
      replay("watch.trace", {}, {QEVACTL, "--json", "watch", "-i", "0.01", "-n", "5"});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_TRUE(contains(strict.err, "diverged")) << strict.err;

  // Fewer polls leave recorded reads unused: reported, and a failure with --strict-end.
  const Result fewer =
      replay("watch.trace", {"--keyed"}, {QEVACTL, "--json", "watch", "-i", "0.01", "-n", "1"});
  EXPECT_EQ(fewer.exit_code, 0);
  EXPECT_TRUE(contains(fewer.err, "recorded events unused: seq ")) << fewer.err;
  EXPECT_EQ(replay("watch.trace", {"--keyed", "--strict-end"},
                   {QEVACTL, "--json", "watch", "-i", "0.01", "-n", "1"})
                .exit_code,
            1);
}

TEST_F(Trace, KilledRecordingLoadsUpToItsLastLine) {
  // A fixed seed gives the same series of delays on each run, though where the kill lands still
  // depends on scheduling.
  std::mt19937 random(16);
  std::uniform_int_distribution<int> moment(0, 40);
  int with_events = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string trace = path("killed" + std::to_string(round) + ".trace");
    // The recording is switched on through the environment instead of `kovrane-sim record`, so the
    // process killed below is qevactl itself and not a wrapper. Its output goes to a file because
    // nobody reads a pipe while this test sleeps, and a full pipe would stall the watch.
    Process recorded({QEVACTL, "--json", "watch", "-i", "0.01"},
                     {{"LD_PRELOAD", PRELOAD},
                      {"KOVRANE_SIM_STATE", path("board.state")},
                      {"KOVRANE_SIM_MODEL", "QEVA-3105"},
                      {"KOVRANE_SIM_RECORD", trace},
                      {"KOVRANE_SIM_RECORD_SIMULATOR", "1"}},
                     {"", path("watch.out")});
    // A random moment after the recording began (its header written; at most 10 s to start).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // For a missing file file_size() returns the largest value of its type, which is also above 0,
    // so the error code must be checked as well, and after the call that sets it.
    const auto begun = [&] {
      std::error_code not_yet;
      return std::filesystem::file_size(trace, not_yet) > 0 && !not_yet;
    };
    while (!begun() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    recorded.signal(SIGKILL);
    // Also proves that the watch was still running when the signal came; had it ended by itself,
    // the code would not be 137.
    ASSERT_EQ(recorded.finish().exit_code, 128 + SIGKILL);
    const std::string text = read_file(trace);
    if (text.empty()) continue;  // killed before its first open
    // Counts complete lines only, the header among them: 7 newlines mean 6 whole events, whatever
    // partial line follows.
    const auto lines = std::ranges::count(text, '\n');
    // `true` uses none of the trace: every complete event line is reported unused.
    const Result loaded = replay("killed" + std::to_string(round) + ".trace", {}, {"true"});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    if (lines > 1) {
      ++with_events;
      // The text stops before the plural s, so it matches one event as well as several.
      EXPECT_TRUE(contains(loaded.err, std::to_string(lines - 1) + " recorded event"))
          << "round " << round << ": " << loaded.err;
    }
    // Checked both ways: a trace ending in the middle of a line must be reported as cut short, and
    // one ending with a newline must not.
    EXPECT_EQ(contains(loaded.err, "is cut short"), text.back() != '\n') << loaded.err;
  }
  // Without this the test would pass even if each round was killed before its first event.
  EXPECT_GT(with_events, 0);
}

TEST_F(Trace, BadTraceIsRefusedBeforeTheCommandStarts) {
  ASSERT_EQ(record("good.trace", {QEVACTL, "do", "set", "1", "1"}).exit_code, 0);
  std::string text = read_file(path("good.trace"));
  const std::size_t third = text.find('\n', text.find('\n') + 1) + 1;
  text.insert(third, "{\"seq\":\n");
  write_file(path("bad.trace"), text);
  const Result bad = replay("bad.trace", {}, {"touch", path("started")});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(contains(bad.err, "bad.trace: line 3: not JSON")) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(path("started")));

  const Result missing = replay("none.trace", {}, {"touch", path("started")});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(contains(missing.err, "none.trace: cannot open: No such file")) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(path("started")));
}

// A trace path that is no regular file is refused at once (a FIFO without waiting for a writer),
// as is a trace past the size limit, before the command starts.
TEST_F(Trace, TracePathsThatAreNoRegularFilesAreRefused) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("directory"));
  { std::ofstream large(path("large.trace")); }
  std::filesystem::resize_file(path("large.trace"), 64 * 1024 * 1024 + 1);  // sparse
  const struct {
    const char* name;
    std::string trace;
    std::string reason;  // of a replay; "" where it may be recorded to
  } rows[] = {
      {"fifo", path("fifo"), "is not a regular file"},
      {"directory", path("directory"), "is not a regular file"},
      {"device", "/dev/zero", "is not a regular file"},
      {"past the limit", path("large.trace"), "is larger than 64 MiB"},
  };
  for (const auto& row : rows) {
    const Result replayed = kovrane_sim({"replay", row.trace, "--", "touch", path("started")});
    EXPECT_EQ(replayed.exit_code, 2) << row.name;
    EXPECT_TRUE(contains(replayed.err, row.trace + ": " + row.reason))
        << row.name << ": " << replayed.err;
    if (row.reason == "is not a regular file") {
      const Result recorded =
          kovrane_sim({"record", "--out", row.trace, "--", "touch", path("started")});
      EXPECT_EQ(recorded.exit_code, 2) << row.name;
      EXPECT_TRUE(contains(recorded.err, row.trace + ": is not a regular file"))
          << row.name << ": " << recorded.err;
    }
    EXPECT_FALSE(std::filesystem::exists(path("started"))) << row.name;
  }
  // A program recording on its own (the variable set by hand) goes on without a trace.
  const Result unrecorded = qevactl(
      {"info"}, {{"KOVRANE_SIM_RECORD", path("fifo")}, {"KOVRANE_SIM_RECORD_SIMULATOR", "1"}});
  EXPECT_EQ(unrecorded.exit_code, 0) << unrecorded.err;
  EXPECT_TRUE(
      contains(unrecorded.err, "cannot record to " + path("fifo") + ": is not a regular file"))
      << unrecorded.err;
}

// A trace whose line nests deeper than any trace does is refused with its line, before the
// command starts.
TEST_F(Trace, DeeplyNestedLineIsRefusedWithItsLine) {
  ASSERT_EQ(record("good.trace", {QEVACTL, "do", "set", "1", "1"}).exit_code, 0);
  std::string text = read_file(path("good.trace"));
  const std::size_t fields = text.find("\"fields\":{") + 10;
  ASSERT_NE(fields, std::string::npos + 10);
  text.insert(fields, "\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + ",");
  write_file(path("deep.trace"), text);
  const Result deep = replay("deep.trace", {}, {"touch", path("started")});
  EXPECT_EQ(deep.exit_code, 2);
  const std::size_t line = static_cast<std::size_t>(
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(fields), '\n') + 1);
  EXPECT_TRUE(contains(deep.err,
                       "deep.trace: line " + std::to_string(line) + ": nests deeper than 8 levels"))
      << deep.err;
  EXPECT_FALSE(std::filesystem::exists(path("started")));
}

// Without --from-simulator the calls go on to the real driver, which this machine lacks: the
// failed open is recorded as such, and replays as such.
TEST_F(Trace, RecordingPassesThroughToTheDriver) {
  const Result direct = record("driver.trace", {});  // (no command: a usage error)
  EXPECT_EQ(direct.exit_code, 2);

  // Not record(), which always adds --from-simulator.
  const Result recorded =
      kovrane_sim({"record", "--out", path("driver.trace"), "--", QEVACTL, "info"});
  EXPECT_EQ(recorded.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(path("board.state")));  // the simulator stayed out
  const std::string text = read_file(path("driver.trace"));
  EXPECT_TRUE(contains(text, "\"from_simulator\":false")) << text;
  // On Linux errno 2 is ENOENT: there is no such device file.
  EXPECT_TRUE(contains(text,
                       "\"event\":\"open\",\"path\":\"/dev/kovrane\",\"flags\":2,"
                       "\"result\":-1,\"errno\":2"))
      << text;

  // The failure now comes from the trace and not from the machine, so the exit code and output
  // must match the recorded run.
  const Result replayed = replay("driver.trace", {"--strict-end"}, {QEVACTL, "info"});
  EXPECT_EQ(replayed.exit_code, recorded.exit_code);
  EXPECT_EQ(replayed.out, recorded.out);
}

// One checked-in trace: `trace` is its name without the extension, `script` the full file name of
// the script to replay, which several traces may share.
struct Fixture {
  const char* trace;
  const char* script;
  std::vector<std::string> expected;  // in standard output
};

// The checked-in traces (tests/traces/record.sh records them again): each replays its script
// with nothing left over, and the outputs hold what that board answered.
TEST_F(Trace, CheckedInTracesReplay) {
  const std::vector<Fixture> fixtures = {
      {"walk-QEVA-3120", "walk.sh", {"\"model\": \"QEVA-3120\"", "exit 0"}},
      {"walk-QEVA-3140", "walk.sh", {"\"model\": \"QEVA-3140\"", "exit 0"}},
      {"walk-QEVA-3105", "walk.sh", {"\"model\": \"QEVA-3105\"", "\"sample_rate\""}},
      {"flash", "flash.sh", {"\"data_packets\": 3", "exit 0"}},
      {"refused", "refused.sh", {"\"status\": -1", "exit 1"}},
  };
  for (const Fixture& fixture : fixtures) {
    // Uses run() directly, as these traces need neither the test's board nor its model. The
    // scripts take the program and their directory from QEVACTL and TRACES.
    const Result replayed =
        run({KOVRANE_SIM, "replay", std::string(TRACES) + "/" + fixture.trace + ".trace",
             "--strict-end", "--", "sh", std::string(TRACES) + "/" + fixture.script},
            {{"LD_PRELOAD", PRELOAD}, {"QEVACTL", QEVACTL}, {"TRACES", TRACES}});
    EXPECT_EQ(replayed.exit_code, 0) << fixture.trace << ":\n" << replayed.err;
    // Even with exit code 0, the replayer must have had nothing to report.
    EXPECT_FALSE(contains(replayed.err, "kovrane-sim: replay")) << fixture.trace << replayed.err;
    for (const std::string& part : fixture.expected)
      EXPECT_TRUE(contains(replayed.out, part)) << fixture.trace << ": " << part << "\n"
                                                << replayed.out;
  }
}

}  // namespace
}  // namespace e2e
