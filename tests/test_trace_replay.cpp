// Replaying a trace: which recorded event answers each call, divergences and unused events.
#include <gtest/gtest.h>

#include <string>

#include "trace_replay.hpp"

namespace {

using namespace sim::trace;

// open, two reads of the value word (answers 0x10 and 0x20), a set of output 1, a counter read
// of channel 2, close.
const std::string kTrace =
    R"({"format":"kovrane-trace","version":1,"architecture":"x86_64","byte_order":"little",)"
    R"("time":"2026-12-18T23:00:00.000Z","unix_ms":0,"from_simulator":true})"
    "\n"
    R"({"seq":1,"ms":0,"event":"open","path":"/dev/kovrane","flags":2,"result":3,"errno":0})"
    "\n"
    R"({"seq":2,"ms":0,"event":"request","code":"0x1005","name":"REQ_DIO_GET_VALUES","reply":{"fields":{"bits":16}},"result":0,"errno":0})"
    "\n"
    R"({"seq":3,"ms":0,"event":"request","code":"0x1009","name":"REQ_DO_SET_VALUE","fields":{"channel":1,"value":1},"result":0,"errno":0})"
    "\n"
    R"({"seq":4,"ms":0,"event":"request","code":"0x1005","name":"REQ_DIO_GET_VALUES","reply":{"fields":{"bits":32}},"result":0,"errno":0})"
    "\n"
    R"({"seq":5,"ms":0,"event":"request","code":"0x1019","name":"REQ_CNT_GET_VALUE","fields":{"channel":2},"reply":{"fields":{"value":9}},"result":0,"errno":0})"
    "\n"
    R"({"seq":6,"ms":0,"event":"close","result":0,"errno":0})"
    "\n";

// An open has no request code, record shape or fields, hence the 0, the null pointer and the empty
// list. Inside this namespace the plain names open and close find these helpers before libc's
// functions.
Call open() { return {EventKind::Open, 0, nullptr, false, {}}; }
Call close() { return {EventKind::Close, 0, nullptr, false, {}}; }
// The default of no fields suits requests that send nothing, such as 0x1005. The shape comes from
// the same table the trace reader uses.
Call request(std::uint32_t code, Fields fields = {}) {
  return {EventKind::Request, code, record_shape(code), false, std::move(fields)};
}
// The value is fixed at 1, so only channel 1 matches the recorded seq 3; another channel gives a
// mismatch in exactly one field.
Call set_output(std::int64_t channel) {
  return request(0x1009, {{"channel", channel}, {"value", 1}});
}
Call counter(std::int64_t channel) { return request(0x1019, {{"channel", channel}}); }

class ReplayTest : public ::testing::Test {
 protected:
  // Must be declared before state: members are initialized in declaration order, and state needs
  // the number of events.
  const Trace trace = read_trace(kTrace);
  // An empty text is the state of a run that has used nothing yet. A fixture is built for each
  // test, so no progress carries over.
  ReplayState state = ReplayState::load("", trace.events.size());

  // Turns a refused call into 0, which no recorded event uses because their seqs start at 1. The
  // call also advances the state, so tests that ignore the result still use up an event.
  std::uint64_t seq_of(const Replay& replay, const Call& call) {
    const Event* event = replay.answer(state, call);
    return event == nullptr ? 0 : event->seq;
  }
};

TEST_F(ReplayTest, StrictFollowsTheRecordedOrder) {
  // With false, events are answered strictly in recorded order; with true, as in the keyed tests,
  // reads are matched by their request instead.
  const Replay replay(trace, false);
  EXPECT_EQ(seq_of(replay, open()), 1U);
  EXPECT_EQ(seq_of(replay, request(0x1005)), 2U);
  EXPECT_EQ(seq_of(replay, set_output(1)), 3U);
  EXPECT_EQ(seq_of(replay, request(0x1005)), 4U);
  EXPECT_EQ(seq_of(replay, counter(2)), 5U);
  EXPECT_EQ(seq_of(replay, close()), 6U);
  EXPECT_EQ(state.divergence, "");
  EXPECT_EQ(replay.unused_report(state), "");
  // One more call than recorded.
  EXPECT_EQ(seq_of(replay, open()), 0U);
  EXPECT_EQ(state.divergence,
            "diverged after the last recorded event: expected the end of the trace, actual open\n");
}

TEST_F(ReplayTest, DivergenceNamesTheSeqAndTheFieldAndEverythingAfterFails) {
  const Replay replay(trace, false);
  // These two calls only move the replay on, so that seq 3 is the next event expected.
  seq_of(replay, open());
  seq_of(replay, request(0x1005));
  EXPECT_EQ(seq_of(replay, set_output(2)), 0U);
  EXPECT_EQ(state.divergence,
            "diverged at seq 3 (line 4): expected request 0x1009 REQ_DO_SET_VALUE {channel=1, "
            "value=1}, actual request 0x1009 REQ_DO_SET_VALUE {channel=2, value=1}\n"
            "  channel: expected 1, actual 2\n");
  const std::string first = state.divergence;
  // A divergence is final: even the call that would have matched is refused, and the first message
  // stays, as it names where the run went wrong.
  EXPECT_EQ(seq_of(replay, set_output(1)), 0U);  // the recorded call, but too late
  EXPECT_EQ(seq_of(replay, close()), 0U);
  EXPECT_EQ(state.divergence, first);
  // Two of the six events were used. The event that failed to match still counts as unused, which
  // leaves four.
  EXPECT_EQ(replay.unused_report(state),
            "4 recorded events unused: seq 3 (REQ_DO_SET_VALUE), seq 4 (REQ_DIO_GET_VALUES), "
            "seq 5 (REQ_CNT_GET_VALUE), seq 6 (close)\n");
}

TEST_F(ReplayTest, AnotherCodeOrKindIsNamed) {
  const Replay replay(trace, false);
  EXPECT_EQ(seq_of(replay, request(0x1005)), 0U);
  EXPECT_NE(state.divergence.find("  event: expected open, actual request\n"), std::string::npos)
      << state.divergence;

  // The saved text "1" marks the first event as used and leaves the rest open, so the next one
  // expected is seq 2 with code 0x1005. The replay is called directly because seq_of works on the
  // fixture's own state.
  ReplayState other = ReplayState::load("1", trace.events.size());
  EXPECT_EQ(replay.answer(other, request(0x1006, {{"bits", 1}})), nullptr);
  EXPECT_NE(other.divergence.find("  code: expected 0x1005, actual 0x1006\n"), std::string::npos)
      << other.divergence;
}

TEST_F(ReplayTest, KeyedAnswersReadsInAnyOrderAndAgain) {
  const Replay replay(trace, true);
  EXPECT_EQ(seq_of(replay, counter(2)), 5U);  // before it was recorded
  EXPECT_EQ(seq_of(replay, open()), 1U);
  EXPECT_EQ(seq_of(replay, request(0x1005)), 2U);
  // Equal reads go through their recorded answers in order, seq 2 and then seq 4. After that the
  // last answer repeats, so a program may poll more often than the recorded one did.
  EXPECT_EQ(seq_of(replay, request(0x1005)), 4U);
  EXPECT_EQ(seq_of(replay, request(0x1005)), 4U);  // polled more often than recorded
  EXPECT_EQ(seq_of(replay, request(0x1005)), 4U);
  // Seq 3 is still available although seq 4 has been used: the open, the set and the close keep
  // their order only among themselves.
  EXPECT_EQ(seq_of(replay, set_output(1)), 3U);
  EXPECT_EQ(seq_of(replay, close()), 6U);
  EXPECT_EQ(state.divergence, "");
  EXPECT_EQ(replay.unused_report(state), "");
}

TEST_F(ReplayTest, KeyedStillNeedsTheRecordedInputsAndOrderOfTheRest) {
  const Replay replay(trace, true);
  seq_of(replay, open());
  // The inputs are part of the match, and only channel 2 was recorded. No recorded event belongs
  // to this call, so the message names no seq.
  EXPECT_EQ(seq_of(replay, counter(3)), 0U);
  EXPECT_EQ(state.divergence,
            "diverged: request 0x1019 REQ_CNT_GET_VALUE {channel=3} was never recorded\n");

  // The fixture's state has already diverged and would refuse everything, so the second half needs
  // a fresh one.
  ReplayState other = ReplayState::load("", trace.events.size());
  EXPECT_EQ(replay.answer(other, close()), nullptr);  // the open comes first
  EXPECT_NE(other.divergence.find("diverged at seq 1"), std::string::npos) << other.divergence;
}

TEST_F(ReplayTest, UnusedEventsAreReported) {
  const Replay replay(trace, true);
  seq_of(replay, open());
  seq_of(replay, request(0x1005));
  // The single read took the first recorded answer, seq 2, so seq 4 with the same request is still
  // unused.
  EXPECT_EQ(replay.unused_report(state),
            "4 recorded events unused: seq 3 (REQ_DO_SET_VALUE), seq 4 (REQ_DIO_GET_VALUES), "
            "seq 5 (REQ_CNT_GET_VALUE), seq 6 (close)\n");
}

TEST_F(ReplayTest, StateSurvivesSavingAsTheProcessesOfARunShareIt) {
  const Replay replay(trace, false);
  seq_of(replay, open());
  seq_of(replay, request(0x1005));
  // Replaces the state by its saved text in mid-run. The set below then diverges, so the second
  // round trip also carries a message of several lines.
  state = ReplayState::load(state.save(), trace.events.size());
  EXPECT_EQ(seq_of(replay, set_output(2)), 0U);
  const ReplayState reloaded = ReplayState::load(state.save(), trace.events.size());
  EXPECT_EQ(reloaded.used, state.used);
  EXPECT_EQ(reloaded.divergence, state.divergence);
}

}  // namespace
