// The board core on the simulated board: commands (checked, applied, read back, logged once
// with the origin), batches, refusals that change nothing, the validity of each point through
// failed and good reads, change detection and subscriptions by family; and the shared helpers
// every front end uses (the channel parser, the UTF-8 cleaning of board texts).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "core/board_core.hpp"
#include "core/channel.hpp"
#include "core/utf8_text.hpp"
#include "log.hpp"
#include "qevaapi.h"

namespace qevad {
namespace {

using namespace std::chrono_literals;
using State = Validity::State;

// The simulated board files its faults and its request log under these codes. The tests use them
// to make one call fail or to count how often it was made.
constexpr std::uint32_t kDioGetValues = 0x1005;
constexpr std::uint32_t kDoSetValues = 0x1006;
constexpr std::uint32_t kDoSetValue = 0x1009;
constexpr std::uint32_t kCntGetStatus = 0x1017;
constexpr std::uint32_t kCntGetValue = 0x1019;
constexpr std::uint32_t kAlmGetLatch = 0x101B;

// What the daemon logs (standard error) while it lives.
class LogCapture {
 public:
  // The redirection works on descriptor 2 itself, so it catches whatever writes there, through
  // stdio or not. The flush comes first, so that text already buffered still goes to the old
  // target and is not counted as captured.
  LogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Descriptor 2 is pointed back at the original before its copy is closed. Closing the temporary
  // file also deletes it.
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // A copy would restore and close the same descriptor and the same file a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    // Descriptor 2 was duplicated from this file, so both share one offset, and the rewind above
    // also moved the place where the next log line goes. Leaving the offset at the end lets
    // logging go on by appending, so text() and count() can be called repeatedly.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  std::size_t count(const std::string& needle) const {
    // The search goes on one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa". The needles used here cannot overlap themselves.
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  // A duplicate of the original standard error, which the destructor needs to undo the
  // redirection.
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// The updates a subscriber got, waited for on a condition (never a fixed sleep).
class Updates {
 public:
  // The callback keeps a pointer to this object, so an Updates must outlive the subscription it is
  // given to. The tests get this by declaring the Updates first, since locals are destroyed in
  // reverse order. The mutex lets the callback run on another thread than the one in wait().
  BoardCore::Subscriber callback() {
    return [this](const Update& update) {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
      changed_.notify_all();
    };
  }
  // The first update after the `seen` first ones that satisfies `want`, or nothing within
  // `limit` (a limit against a hang, far above any expected time).
  template <class F>
  std::optional<Update> wait(F want, std::chrono::milliseconds limit = 5000ms) {
    // The condition is checked before the first sleep, so an update that arrived before the call
    // is found at once. Without a match in time the result is empty and seen_ stays where it was,
    // so a later call looks at the same updates again.
    std::unique_lock lock(mutex_);
    std::optional<Update> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = seen_; i < updates_.size(); ++i)
        if (want(updates_[i])) {
          found = updates_[i];
          // Everything up to the match is used up, including the updates that did not satisfy
          // `want`. With seen_ at 1 and a match at index 3, seen_ becomes 4, and updates 1 and 2
          // are not offered to a later wait(). The order of the waits in a test therefore matters.
          seen_ = i + 1;
          return true;
        }
      return false;
    });
    return found;
  }
  // Counts every update received, whether or not wait() has passed it.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return updates_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Update> updates_;
  // Index of the first update that wait() has not passed yet.
  std::size_t seen_ = 0;
};

bool has_change(const Update& update, Kind kind, unsigned channel) {
  for (const Change& c : update.changes)
    if (c.kind == kind && c.channel == channel) return true;
  return false;
}

// All write areas are on, so when a command from this origin is refused, the reason lies
// elsewhere.
const Origin kWriter{"modbus", "127.0.0.1:40000", "", WriteAreas{true, true, true}};

// Each test gets a fresh core on one simulated board that all tests share. The board is therefore
// reset before the core is built. A test may set board fields directly until it calls
// core().start(); after that it goes through edit().
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the library's log lines and drops them, until TearDown removes the handler.
    QevaIO_SetLogHandler([](const char*, std::size_t, void*) {}, nullptr);
    sim::board().reset("QEVA-3105");
    sim::board().set_fast_sleep(true);
    sim::board().keep_request_log(true);
    // Built after the reset and the model choice, because the core has the board's identity as
    // soon as it is constructed.
    core_.emplace(20ms);
    // Drops the requests made while the core was built, so the counts in a test begin at zero.
    sim::board().clear_requests();
  }
  void TearDown() override {
    // The core goes first, so that anything the library logs during its shutdown still meets the
    // handler that drops it.
    core_.reset();
    QevaIO_SetLogHandler(nullptr, nullptr);
  }
  sim::Board& board() { return sim::board(); }
  BoardCore& core() { return *core_; }
  // Changes the board while the core's thread may be polling it: under the simulator's own
  // lock, as the answer to a request the core makes for it (the watchdog read).
  void edit(std::function<void(sim::Board&)> change) {
    // The change is copied into the answer for the watchdog request and runs when the board serves
    // that request. Returning 0 makes the request succeed.
    board().answer(0x1004, [change](sim::Board& b, std::span<std::uint8_t>) {
      change(b);
      return 0;
    });
    // The value read does not matter; the read is there to trigger the answer. It is synchronous,
    // so the change is in place when edit() returns. A failing ASSERT in here leaves edit() alone,
    // and the calling test goes on.
    std::int64_t ignored = 0;
    const BoardCore::Query query{Kind::watchdog_timeout, 0, 1, &ignored};
    ASSERT_TRUE(core().read({&query, 1}).ok());
  }

  // Optional, so that SetUp decides when the core is built and TearDown when it ends, instead of
  // the fixture's constructor and destructor.
  std::optional<BoardCore> core_;
};

// ---- commands ------------------------------------------------------------------------------

TEST_F(CoreTest, CommandIsAppliedReadBackAndLoggedOnceWithItsOrigin) {
  LogCapture log;
  const CommandResult result = core().apply({Kind::output, 2, 1}, kWriter);
  ASSERT_TRUE(result.ok()) << outcome_text(result.outcome);
  EXPECT_EQ(result.read_back, 1);
  EXPECT_EQ(board().digital.outputs, 0b100U);
  EXPECT_TRUE(core().snapshot()->outputs[2].value);
  EXPECT_EQ(core().snapshot()->outputs[2].validity.state, State::current);
  // The shorter text is also part of the line checked next. Both counts being 1 means that a
  // single line mentions this write.
  EXPECT_EQ(log.count("output 2 = 1"), 1U) << log.text();
  EXPECT_EQ(log.count("write by modbus 127.0.0.1:40000: output 2 = 1, reads back 1"), 1U)
      << log.text();
}

// Several values are picked to expose a narrowing on the way to the board. 70000 cut to 16 bits
// would come back as 4464, 0x83 taken as a signed byte would be -125, and -7 has to keep its sign.
TEST_F(CoreTest, EveryKindModbusWritesIsACommand) {
  // The counter and the latch start out nonzero, so that the two clears have something to change.
  board().digital.counters[1] = {0, 55};
  board().digital.latches[3] = 1;
  const struct {
    Command command;
    std::int64_t read_back;
  } rows[] = {
      {{Kind::output, 0, 1}, 1},
      {{Kind::counting, 1, 1}, 1},
      {{Kind::counter_clear, 1, 0}, 0},
      {{Kind::latch_clear, 3, 0}, 0},
      {{Kind::input_config, 4, 0x41}, 0x41},
      {{Kind::output_config, 3, 0x83}, 0x83},
      {{Kind::filter_low_width, 2, -7}, -7},
      {{Kind::pulse_low_to_high_delay, 1, 100000}, 100000},
      {{Kind::pulse_continue, 0, 1}, 1},
      {{Kind::pulse_count, 0, 70000}, 70000},
      {{Kind::analog_range, 5, 9}, 9},
      {{Kind::analog_enable, 0, 0x0F}, 0x0F},
      {{Kind::burnout_detect, 0, 1}, 1},
      {{Kind::burnout_value, 0, 0xAA}, 0xAA},
      {{Kind::integration_mode, 0, 0xA0}, 0xA0},
      {{Kind::watchdog_timeout, 0, 123456}, 123456},
  };
  // The rows run in order on the same board with no reset between them, so the checks after the
  // loop see the state all of them left behind.
  for (const auto& row : rows) {
    const CommandResult result = core().apply(row.command, kWriter);
    EXPECT_TRUE(result.ok()) << kind_name(row.command.kind) << ": " << outcome_text(result.outcome)
                             << " " << result.failure.function;
    EXPECT_EQ(result.read_back, row.read_back) << kind_name(row.command.kind);
    std::int64_t now = 0;
    // The two clears are not queried again here. Their effect is checked on counter 1 and latch 3
    // of the board after the loop.
    if (row.command.kind != Kind::counter_clear && row.command.kind != Kind::latch_clear) {
      const BoardCore::Query query{row.command.kind, row.command.channel, 1, &now};
      EXPECT_TRUE(core().read({&query, 1}).ok());
      EXPECT_EQ(now, row.read_back) << kind_name(row.command.kind) << " as read again";
    }
  }
  EXPECT_EQ(board().digital.counters[1].value, 0U);
  EXPECT_EQ(board().digital.latches[3], 0);
  EXPECT_EQ(board().digital.filters[2].low, -7);
  EXPECT_EQ(board().module.watchdog_timeout, 123456);
}

// One command names one of four timings that belong to a group. The core has to carry the other
// three over unchanged.
TEST_F(CoreTest, PartOfAGroupSettingKeepsTheRest) {
  // Four different values, so that two fields swapped on the way would show. After the command,
  // low_width alone moves, from 2 to 20.
  board().digital.pulse_timings[1] = {
      .low_width = 2, .high_width = 1, .low_to_high_delay = 4, .high_to_low_delay = 3};
  ASSERT_TRUE(core().apply({Kind::pulse_low_width, 1, 20}, kWriter).ok());
  EXPECT_EQ(board().digital.pulse_timings[1].high_width, 1);
  EXPECT_EQ(board().digital.pulse_timings[1].low_width, 20);
  EXPECT_EQ(board().digital.pulse_timings[1].high_to_low_delay, 3);
  EXPECT_EQ(board().digital.pulse_timings[1].low_to_high_delay, 4);
}

// The word starts at 1000 in binary. The batch sets bit 0, clears bit 1 and sets bit 2, which
// gives 1101. Bit 3 is not named in the batch and must survive from before.
TEST_F(CoreTest, OutputsOfOneBatchChangeTogether) {
  board().digital.outputs = 0b1000;
  const Command batch[] = {{Kind::output, 0, 1}, {Kind::output, 1, 0}, {Kind::output, 2, 1}};
  board().clear_requests();
  const BatchResult result = core().apply(batch, kWriter);
  ASSERT_TRUE(result.ok());
  // One value read back for each command, in the order of the batch.
  EXPECT_EQ(result.read_back, (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(board().digital.outputs, 0b1101U);
  EXPECT_EQ(board().request_count(kDoSetValues), 1U) << "one call sets the word";
  EXPECT_EQ(board().request_count(kDoSetValue), 0U);
}

// A batch is checked as a whole before anything is applied. In the "area off" row the first
// command is allowed and the second is not, yet output 0 must stay off. `index` is the position of
// the refused command, here 1. The last row uses 1LL << 31, which is 2147483648, one more than a
// signed 32-bit value holds.
TEST_F(CoreTest, RefusalsChangeNothingAndCallNothing) {
  const WriteAreas none{};
  const WriteAreas outputs_only{true, false, false};
  const struct {
    const char* name;
    std::vector<Command> batch;
    WriteAreas areas;
    Outcome outcome;
    std::size_t index;
  } rows[] = {
      {"writes off", {{Kind::output, 0, 1}}, none, Outcome::writes_off, 0},
      {"area off",
       {{Kind::output, 0, 1}, {Kind::counting, 0, 1}},
       outputs_only,
       Outcome::writes_off,
       1},
      {"read-only kind",
       {{Kind::input, 0, 1}},
       WriteAreas{true, true, true},
       Outcome::writes_off,
       0},
      {"no such output",
       {{Kind::output, 4, 1}},
       WriteAreas{true, true, true},
       Outcome::no_such_channel,
       0},
      {"no such input",
       {{Kind::counter_clear, 5, 0}},
       WriteAreas{true, true, true},
       Outcome::no_such_channel,
       0},
      {"a flag above 1",
       {{Kind::output, 0, 1}, {Kind::output, 1, 2}},
       WriteAreas{true, true, true},
       Outcome::out_of_range,
       1},
      {"a byte above 255",
       {{Kind::input_config, 0, 256}},
       WriteAreas{true, true, true},
       Outcome::out_of_range,
       0},
      {"beyond 32 bits",
       {{Kind::watchdog_timeout, 0, 1LL << 31}},
       WriteAreas{true, true, true},
       Outcome::out_of_range,
       0},
  };
  LogCapture log;
  for (const auto& row : rows) {
    // Cleared for each row, so that a request found below belongs to that row.
    board().clear_requests();
    const Origin origin{"http", "[::1]:5000", "token", row.areas};
    const BatchResult result = core().apply(row.batch, origin);
    EXPECT_EQ(result.outcome, row.outcome) << row.name;
    EXPECT_EQ(result.index, row.index) << row.name;
    EXPECT_TRUE(board().requests().empty()) << row.name << ": the board was called";
    EXPECT_EQ(board().digital.outputs, 0U) << row.name;
  }
  // One line for each refused batch, eight in all. The limit on refusal lines must let that many
  // through.
  EXPECT_EQ(log.count("write refused: http [::1]:5000 token:"), std::size(rows)) << log.text();
}

// The origin may write everything and output 0 exists, so stopping is the one reason left to
// refuse. The refusal has to come before any request reaches the board.
TEST_F(CoreTest, OnceStoppingHasBegunEveryWriteIsRefused) {
  core().begin_stopping();
  EXPECT_TRUE(core().stopping());
  board().clear_requests();
  const CommandResult result = core().apply({Kind::output, 0, 1}, kWriter);
  EXPECT_EQ(result.outcome, Outcome::stopping);
  EXPECT_TRUE(board().requests().empty());
  EXPECT_EQ(board().digital.outputs, 0U);
  std::int64_t value = 7;
  const BoardCore::Query query{Kind::input, 0, 1, &value};
  EXPECT_TRUE(core().read({&query, 1}).ok()) << "reads go on";
}

// A single output command goes through DO_SetValue, unlike the batch above, which sets the whole
// word. The log gives the status both as a signed number and as its 32 bits: -5 is 0xFFFFFFFB.
TEST_F(CoreTest, AFailedCallIsReportedWithItsFunctionAndStatus) {
  board().fail(kDoSetValue, -5);
  LogCapture log;
  const CommandResult result = core().apply({Kind::output, 1, 1}, kWriter);
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_STREQ(result.failure.function, "DO_SetValue");
  EXPECT_EQ(result.failure.status, -5);
  EXPECT_EQ(log.count("output 1 = 1: DO_SetValue failed: status -5 (0xFFFFFFFB)"), 1U)
      << log.text();
  // After a failed call there is no value to report as read back.
  EXPECT_EQ(log.count("reads back"), 0U);
}

// The bounds are loose on purpose: some lines must appear, but far fewer than the 200 refusals. An
// exact number would tie the test to the limiter's settings and to timing.
TEST_F(CoreTest, RefusedLinesAreRateLimited) {
  LogCapture log;
  for (int i = 0; i < 200; ++i) core().refused(kWriter, "wrong token");
  const std::size_t lines = log.count("wrong token");
  EXPECT_GT(lines, 0U);
  EXPECT_LT(lines, 50U) << "a flood of refusals is not a flood of lines";
}

// ---- validity ------------------------------------------------------------------------------

TEST_F(CoreTest, APointsValidityFollowsItsReads) {
  // The core has not been started, so nothing has read the counters yet.
  EXPECT_EQ(core().snapshot()->counters[0].validity.state, State::unread);
  board().digital.counters[0] = {1, 777};
  auto s = core().refresh(Family::counters);
  ASSERT_EQ(s->counters[0].validity.state, State::current);
  EXPECT_EQ(s->counters[0].value, 777U);
  const auto good_at = s->counters[0].validity.since;

  board().fail(kCntGetValue, -5);
  // The board's value moves on while the call fails. Finding 777 below then proves that the old
  // value was kept, and not that the new one came through.
  board().digital.counters[0] = {1, 900};
  s = core().refresh(Family::counters);
  // This refers into the snapshot that `s` holds, so it must not be used after `s` is assigned
  // again below.
  const Validity& stale = s->counters[0].validity;
  EXPECT_EQ(stale.state, State::stale) << "the last good value stays, never as current";
  EXPECT_EQ(s->counters[0].value, 777U);
  // `since` stays at the time of the last good read; the failure does not move it.
  EXPECT_EQ(stale.since, good_at);
  EXPECT_STREQ(stale.failure.function, "CNT_GetValue");
  EXPECT_EQ(stale.failure.status, -5);
  EXPECT_FALSE(s->all_current());
  EXPECT_EQ(s->first_failure().status, -5);
  EXPECT_EQ(s->counting[0].validity.state, State::current) << "only the failed call's points";

  board().clear_faults();
  s = core().refresh(Family::counters);
  EXPECT_EQ(s->counters[0].validity.state, State::current);
  EXPECT_EQ(s->counters[0].value, 900U);
  EXPECT_TRUE(s->first_failure().ok());
}

// The latch is on at the board, so a value of false shows that nothing from the failed read got
// into the point.
TEST_F(CoreTest, APointNeverReadGoodIsFailedWithoutAValue) {
  board().fail(kAlmGetLatch, -3);
  board().digital.latches[2] = 1;
  const auto s = core().refresh(Family::latches);
  EXPECT_EQ(s->latches[2].validity.state, State::failed);
  EXPECT_FALSE(s->latches[2].value);
  EXPECT_STREQ(s->latches[2].validity.failure.function, "ALM_GetLatchStatus");
}

// A NaN is unequal even to itself, so a stored one would look like a change at each refresh. The
// point keeps 0 as its value and says not_finite in its state instead, and the second refresh
// leaves the sequence number alone.
TEST_F(CoreTest, ANonFiniteReadingIsNotValid) {
  board().analog.texts[1] = "nan";
  board().analog.texts[2] = "-inf";
  board().analog.texts[3] = "2.5";
  const auto s = core().refresh(Family::analog);
  EXPECT_EQ(s->analog[1].validity.state, State::not_finite);
  EXPECT_EQ(s->analog[2].validity.state, State::not_finite);
  EXPECT_EQ(s->analog[1].value.value, 0.0F);
  EXPECT_EQ(s->analog[3].validity.state, State::current);
  EXPECT_EQ(s->analog[3].value.value, 2.5F);
  EXPECT_EQ(core().refresh(Family::analog)->sequence, s->sequence) << "nothing changed";
}

TEST_F(CoreTest, AModbusReadGoesIntoTheSnapshot) {
  board().digital.inputs = 0b101;
  std::int64_t values[5] = {};
  const BoardCore::Query query{Kind::input, 0, 5, values};
  ASSERT_TRUE(core().read({&query, 1}).ok());
  // The word 101 in binary has inputs 0 and 2 on, so the first three values are 1, 0 and 1.
  EXPECT_EQ(values[0] + values[1] + values[2], 2);
  EXPECT_TRUE(core().snapshot()->inputs[2].value);
  board().fail(kDioGetValues, -9);
  EXPECT_EQ(core().read({&query, 1}).status, -9);
  // The successful read left 1 here, so the 0 was written by the failed one. A caller must look at
  // the returned status and not at the values.
  EXPECT_EQ(values[0], 0) << "a failed read gives no value";
  EXPECT_EQ(core().snapshot()->inputs[0].validity.state, State::stale);
}

// ---- changes and subscriptions -------------------------------------------------------------

TEST_F(CoreTest, SubscribersGetWhatChangedInTheirFamiliesOnly) {
  Updates inputs;
  Updates counters;
  Subscription a = core().subscribe(Family::inputs, inputs.callback());
  Subscription b = core().subscribe(Family::counters, counters.callback());
  core().start();
  ASSERT_TRUE(inputs.wait([](const Update& u) { return u.initial; }));
  ASSERT_TRUE(counters.wait([](const Update& u) { return u.initial; }));
  // The first poll reads every point once: all of them changed from unread.
  ASSERT_TRUE(inputs.wait([](const Update& u) { return has_change(u, Kind::input, 4); }));
  ASSERT_TRUE(counters.wait([](const Update& u) { return has_change(u, Kind::counter, 4); }));

  edit([](sim::Board& board) { board.digital.inputs = 0b10; });
  const auto update = inputs.wait([](const Update& u) { return !u.changes.empty(); });
  ASSERT_TRUE(update);
  EXPECT_EQ(update->changes, (std::vector<Change>{{Kind::input, 1}}))
      << "detected once, in the core";
  EXPECT_TRUE(update->snapshot->inputs[1].value);
  // Proving that nothing arrives takes the full limit, so it is cut to 100 ms, five times the
  // interval the core was built with.
  EXPECT_FALSE(counters.wait([](const Update& u) { return !u.changes.empty(); }, 100ms))
      << "an input's change is not a counters subscriber's business";
}

TEST_F(CoreTest, ACommandReachesSubscribersAtOnceWithItsOrigin) {
  Updates updates;
  Subscription s = core().subscribe(Family::outputs, updates.callback());
  // One hour, far beyond the five seconds wait() allows.
  core().set_poll_interval(3600000ms);  // no poll can deliver it
  core().start();
  ASSERT_TRUE(updates.wait([](const Update& u) { return u.initial; }));
  ASSERT_TRUE(updates.wait([](const Update& u) { return has_change(u, Kind::output, 0); }))
      << "a new family is read at once";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(core().apply({Kind::output, 3, 1}, kWriter).ok());
  // The origin tells an update caused by a command from one caused by a poll.
  const auto update = updates.wait([](const Update& u) { return u.origin.has_value(); });
  ASSERT_TRUE(update);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms) << "not held for a poll";
  EXPECT_EQ(update->origin->protocol, "modbus");
  EXPECT_EQ(update->changes, (std::vector<Change>{{Kind::output, 3}}));
  // The same value again changes nothing, but the command is still announced.
  ASSERT_TRUE(core().apply({Kind::output, 3, 1}, kWriter).ok());
  const auto again = updates.wait([](const Update& u) { return u.origin.has_value(); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changes.empty());
}

TEST_F(CoreTest, AFamilyNobodyWantsIsNotPolled) {
  Updates updates;
  Subscription s = core().subscribe(Family::inputs, updates.callback());
  core().start();
  // The first poll changes every input from unread; wait for it, so that each change below
  // answers the edit before it and not that first read.
  ASSERT_TRUE(updates.wait([](const Update& u) { return u.initial; }));
  ASSERT_TRUE(updates.wait([](const Update& u) { return has_change(u, Kind::input, 0); }));
  // Input 0 goes to 1, 0 and 1 again. Each value differs from the one before it, which is needed
  // because an unchanged input produces no update and the wait would run into its limit.
  for (int polls = 0; polls < 3; ++polls) {
    const std::size_t before = board().request_count(kDioGetValues);
    edit([polls](sim::Board& board) { board.digital.inputs = polls % 2 == 0 ? 1U : 0U; });
    ASSERT_TRUE(updates.wait([](const Update& u) { return has_change(u, Kind::input, 0); }));
    EXPECT_GT(board().request_count(kDioGetValues), before);
  }
  // Counted since SetUp cleared the log, so this covers every poll of the test so far.
  EXPECT_EQ(board().request_count(kCntGetValue), 0U);
  EXPECT_EQ(board().request_count(kCntGetStatus), 0U);
  s.reset();
  Updates other;
  Subscription t = core().subscribe(Family::latches, other.callback());
  ASSERT_TRUE(other.wait([](const Update& u) { return u.initial; }));
  ASSERT_TRUE(other.wait([](const Update& u) { return has_change(u, Kind::latch, 0); }));
  // A poll begun before the reset has ended by now; the next latch change needs a whole poll.
  const std::size_t after = board().request_count(kDioGetValues);
  edit([](sim::Board& board) { board.digital.raise_alarm(0); });
  ASSERT_TRUE(other.wait([](const Update& u) { return has_change(u, Kind::latch, 0); }));
  EXPECT_EQ(board().request_count(kDioGetValues), after) << "unsubscribed: inputs not polled";
}

// After the reset, changes are made in three ways: by a command, by an edit of the board and by an
// explicit refresh. The number of updates is taken after the reset, so one delivered just before
// it does no harm.
TEST_F(CoreTest, AfterResetACallbackIsNotCalledAgain) {
  Updates updates;
  Subscription s = core().subscribe(Families::all(), updates.callback());
  core().start();
  ASSERT_TRUE(updates.wait([](const Update& u) { return u.initial; }));
  s.reset();
  const std::size_t seen = updates.size();
  ASSERT_TRUE(core().apply({Kind::output, 0, 1}, kWriter).ok());
  edit([](sim::Board& board) { board.digital.inputs = 0b11; });
  core().refresh(Families::all());
  EXPECT_EQ(updates.size(), seen);
}

// ---- shared helpers ------------------------------------------------------------------------

TEST(ChannelText, OnlyTheDaemonsOwnSpellingIsAChannel) {
  // One to three ASCII digits without a leading zero. Whether the board has such a channel is
  // decided elsewhere: 999 parses here, while the core refuses output 4. The last row is a digit
  // three in another script.
  const struct {
    const char* text;
    std::optional<unsigned> channel;
  } rows[] = {
      {"0", 0U},
      {"7", 7U},
      {"31", 31U},
      {"999", 999U},
      {"", std::nullopt},
      {"01", std::nullopt},
      {"0x1", std::nullopt},
      {"%31", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1000", std::nullopt},
      {"1e1", std::nullopt},
      {"٣", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_channel(row.text), row.channel) << row.text;
}

// Each byte that cannot be part of valid UTF-8 becomes one replacement character, EF BF BD. A cut
// sequence of two bytes therefore gives two, and an encoded surrogate of three bytes gives three.
// The literals around \xFF are split because the hex escape would otherwise swallow the "1" after
// it.
TEST(BoardText, MadeValidUtf8ByteForByte) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"1.2.3", "1.2.3"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"v\xFF"
       "1",
       "v\xEF\xBF\xBD"
       "1"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& row : rows) EXPECT_EQ(valid_utf8(row.in), row.out) << row.in;
}

// The version is set before the core is built, since the core takes the identity from the board.
// One field is fit for text output, the other keeps the bytes as the board sent them.
TEST(BoardText, TheIdentityCarriesBothForms) {
  QevaIO_SetLogHandler([](const char*, std::size_t, void*) {}, nullptr);
  sim::board().reset("QEVA-3140");
  sim::board().set_firmware_version("2.0\xFE");
  BoardCore core(500ms);
  EXPECT_EQ(core.identity().firmware, "2.0\xEF\xBF\xBD");
  EXPECT_EQ(core.identity().firmware_bytes, "2.0\xFE");
  QevaIO_SetLogHandler(nullptr, nullptr);
}

}  // namespace
}  // namespace qevad
