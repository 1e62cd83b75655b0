// qevactl watch against the simulated board: the refreshes, their timestamps, changes only,
// failures in the stream, and the end on a signal.
#include <csignal>

#include "qevactl_run.hpp"

namespace e2e {
namespace {

// Adds nothing to QevactlTest; the separate type gives these tests their own suite name while they
// inherit the base fixture.
class QevactlWatch : public QevactlTest {};

TEST_F(QevactlWatch, RefreshesUntilItsCountWithTimestamps) {
  ASSERT_EQ(sim({"set", "ai", "0", "1.5"}).exit_code, 0);
  const Result result = qevactl({"--json", "watch", "--count", "3", "--interval", "0.01"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<Json> samples = json_lines(result.out);
  ASSERT_EQ(samples.size(), 3U);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    EXPECT_EQ(samples[n]["sample"], n);
    const std::string time = samples[n]["time"];
    EXPECT_EQ(time.size(), 24U) << time;  // 2026-12-18T22:41:51.123Z
    // The date fills indexes 0 to 9, so the separator sits at index 10.
    EXPECT_EQ(time.substr(10, 1), "T");
    EXPECT_TRUE(time.ends_with("Z"));
    EXPECT_EQ(samples[n]["inputs"].size(), 5U);
    EXPECT_EQ(samples[n]["outputs"].size(), 4U);
    EXPECT_EQ(samples[n]["counters"].size(), 5U);
    EXPECT_EQ(samples[n]["analog"][0]["value"], 1.5);
  }
  // Comparing as text orders the times because the format has fixed width and puts the largest
  // unit first. Equal stamps pass.
  EXPECT_LE(samples[0]["time"].get<std::string>(), samples[2]["time"].get<std::string>());
}

TEST_F(QevactlWatch, HumanViewHasAChannelNumberOnEveryRowAndNoScreenControl) {
  ASSERT_EQ(sim({"set", "di", "4", "1"}).exit_code, 0);
  const Result human = qevactl({"watch", "-n", "2", "-i", "0.01"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(contains(human.out, "channel  input  output  counter  analog\n")) << human.out;
  // Channel 4 has an input, a counter and an analog value but no output, since outputs end at
  // channel 3. The output column stays blank, so the gap between 1 and the counter's 0 is 14
  // spaces.
  EXPECT_TRUE(contains(human.out, "\n4        1              0        0\n")) << human.out;
  // Only analog input reaches channel 7: the digit plus 32 spaces puts the value at column 33,
  // under the "analog" heading.
  EXPECT_TRUE(contains(human.out, "\n7" + std::string(32, ' ') + "0\n")) << human.out;
  EXPECT_FALSE(contains(human.out, "\x1b")) << "screen control on a pipe";

  const Result shown = on_terminal({"watch", "-n", "1"});
  // On a terminal, each of these sequences has its part: the first moves the cursor home, the
  // second clears the screen.
  EXPECT_TRUE(contains(shown.out, "\x1b[H\x1b[2J")) << shown.out;
}

TEST_F(QevactlWatch, ChangesModePrintsOnlyWhatChanged) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board
  auto watch = start_qevactl({"--json", "watch", "--changes", "-i", "0.01"});
  // The first refresh gives every value, the last of them analog input 7.
  ASSERT_TRUE(watch->await_out("\"family\":\"analog\",\"channel\":7", 30));
  // Set only after the baseline has been seen. Set earlier, the 1 could already be part of sample
  // 0, and no later line would report it.
  ASSERT_EQ(sim({"set", "di", "2", "1"}).exit_code, 0);
  ASSERT_TRUE(watch->await_out("\"family\":\"input\",\"channel\":2,\"value\":1", 30));
  // Sent once the change has been printed; an earlier signal could end the watch before a refresh
  // noticed it.
  watch->signal(SIGINT);
  const Result result = watch->finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<Json> baseline;
  std::vector<Json> later;
  for (const Json& line : json_lines(result.out))
    (line["sample"] == 0 ? baseline : later).push_back(line);
  // 5 inputs, 4 outputs, 5 counters and 8 analog inputs make 22 lines, one per value.
  EXPECT_EQ(baseline.size(), 5U + 4U + 5U + 8U) << result.out;
  // Refreshes that find nothing new print nothing, so however many ran, the one changed input
  // leaves one line.
  ASSERT_EQ(later.size(), 1U) << result.out;
  EXPECT_EQ(later[0]["family"], "input");
  EXPECT_EQ(later[0]["channel"], 2);
  EXPECT_EQ(later[0]["value"], 1);
  EXPECT_TRUE(later[0]["time"].is_string());

  const Result human = qevactl({"watch", "--changes", "-n", "1"});
  // Input 2 still holds the 1 set above. A new watch has nothing to compare with, so its first
  // refresh prints unchanged values too. The leading Z is the end of the timestamp.
  EXPECT_TRUE(contains(human.out, "Z  input 2  1\n")) << human.out;
  EXPECT_TRUE(contains(human.out, "Z  analog 0  0\n")) << human.out;
}

TEST_F(QevactlWatch, AFailedRefreshIsOneLineAndTheWatchGoesOn) {
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board, before the fault
  // With --once the fault hits a single request, so refresh 0 fails and refreshes 1 and 2 succeed.
  ASSERT_EQ(sim({"fail", "0x1005", "-1", "--once"}).exit_code, 0);
  const Result result = qevactl({"--json", "watch", "-n", "3", "-i", "0.01"});
  EXPECT_EQ(result.exit_code, 1) << result.err;  // a refresh failed
  const std::vector<Json> lines = json_lines(result.out);
  ASSERT_EQ(lines.size(), 3U) << result.out;
  EXPECT_EQ(lines[0]["sample"], 0);
  EXPECT_EQ(lines[0]["error"]["function"], "DIO_GetValues");
  EXPECT_EQ(lines[0]["error"]["status"], -1);
  EXPECT_EQ(lines[1]["inputs"].size(), 5U);
  EXPECT_EQ(lines[2]["inputs"].size(), 5U);

  // The previous watch used up the fault, so it is armed again for each run.
  ASSERT_EQ(sim({"fail", "0x1005", "-1", "--once"}).exit_code, 0);
  const Result stopped = qevactl({"--json", "watch", "-n", "3", "-i", "0.01", "--stop-on-error"});
  EXPECT_EQ(stopped.exit_code, 1);
  ASSERT_GE(json_lines(stopped.out).size(), 1U) << stopped.out;
  EXPECT_TRUE(json_lines(stopped.out)[0].contains("error")) << stopped.out;

  ASSERT_EQ(sim({"fail", "0x1005", "-1", "--once"}).exit_code, 0);
  const Result human = qevactl({"watch", "-n", "2", "-i", "0.01"});
  EXPECT_EQ(human.exit_code, 1);
  // Without --json the failure goes to standard error, and the table of the following good refresh
  // still reaches standard output.
  EXPECT_TRUE(contains(human.err, "qevactl: watch: refresh 0 at ")) << human.err;
  EXPECT_TRUE(contains(human.err, "DIO_GetValues: status -1")) << human.err;
  EXPECT_TRUE(contains(human.out, "channel  input")) << human.out;
}

TEST_F(QevactlWatch, ASignalEndsItAfterTheCurrentRefresh) {
  for (const int signal : {SIGINT, SIGTERM}) {
    // No count is given, so the watch runs until the signal ends it.
    auto watch = start_qevactl({"--json", "watch", "-i", "0.01"});
    // Readiness: a refresh has been printed, so the handlers are in place.
    ASSERT_TRUE(watch->await_out("\"sample\":1,", 30));
    watch->signal(signal);
    const Result result = watch->finish();
    // Zero shows the signal was handled; a process killed by it would report 128 plus the signal
    // number.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<Json> lines = json_lines(result.out);
    ASSERT_FALSE(lines.empty());
    // The final newline and a complete last object show that the signal did not cut a refresh off
    // midway.
    EXPECT_TRUE(result.out.ends_with("\n"));
    EXPECT_EQ(lines.back()["inputs"].size(), 5U);
  }
}

}  // namespace
}  // namespace e2e
