// Counters and alarm latches of the digital inputs, and the clearing loop of the bulk wrappers.
#include <array>

#include "digital_cases.hpp"

namespace test {
namespace {

using Word = std::uint16_t;

// Each row checks one operation's request bytes and its failure text. Two record layouts occur:
// run flags and latches use the packed word with the channel in the high byte, while counter
// values and counter clearing use a wider channel field, followed by a value field when one is
// read.
class CounterLatchRequests : public DigitalTest,
                             public ::testing::WithParamInterface<RequestCase> {};
TEST_P(CounterLatchRequests, SendRecordAndReportRefusal) { check_request(GetParam()); }

// For SetStatus, channel 4 with flag 1 packs to 0x0401. The texts here end in "\r\n" directly
// after the return code, without the blank that the configuration messages have, and those for
// counter values say DI where the run flag ones say CNT.
INSTANTIATE_TEST_SUITE_P(
    Operations, CounterLatchRequests,
    ::testing::Values(
        RequestCase{"GetStatus", 0x1017,
                    [](int h) {
                      // Starting at 7 shows that a getter does not send the caller's old value:
                      // the expected word 0x0400 has 0 in its low byte.
                      std::uint8_t counting = 7;
                      return CNT_GetStatus(h, 4, &counting);
                    },
                    record(Word{0x0400}),
                    "lib: GetStatus CNT Channel#4: failed!!! ret=0xffffffff\r\n"},
        RequestCase{"SetStatus", 0x1018, [](int h) { return CNT_SetStatus(h, 4, 1); },
                    record(Word{0x0401}),
                    "lib: SetStatus CNT Channel#4: i_bCounting=0x1 failed!!! ret=0xffffffff\r\n"},
        RequestCase{"GetValue", 0x1019,
                    [](int h) {
                      // The record has a value field even in the request, and it must go out as 0,
                      // not as the 7 held here.
                      std::uint32_t value = 7;
                      return CNT_GetValue(h, 11, &value);
                    },
                    record(11, 0U), "lib: GetCNTValue DI Channel#11: failed!!! ret=0xffffffff\r\n"},
        // A counter is cleared with the 4-byte channel record...
        RequestCase{"ClearCounter", 0x101A, [](int h) { return CNT_Clear(h, 4); }, record(4),
                    "lib: ClearCNTValue DI Channel#4: failed!!! ret=0xffffffff\r\n"},
        RequestCase{"GetLatchStatus", 0x101B,
                    [](int h) {
                      std::uint8_t latched = 7;
                      return ALM_GetLatchStatus(h, 4, &latched);
                    },
                    record(Word{0x0400}),
                    "lib: GetLatchStatus ALM Channel#4: failed!!! ret=0xffffffff\r\n"},
        // ...an alarm latch with the 16-bit packed word, value byte 0.
        RequestCase{"ClearLatch", 0x101C, [](int h) { return ALM_SetLatchClear(h, 4); },
                    record(Word{0x0400}),
                    "lib: ClearLatchStatus ALM Channel#4: failed!!! ret=0xffffffff\r\n"}),
    RowName{});

class CounterLatchGetters : public DigitalTest, public ::testing::WithParamInterface<GetterCase> {};
TEST_P(CounterLatchGetters, DeliverAnswerOnlyOnSuccess) { check_getter(GetParam()); }

// The cast to 32-bit unsigned comes before the widening to long long. A negative sentinel such as
// -2 would otherwise stay -2 and never equal the 4294967294 read back from a std::uint32_t.
constexpr long long kValueUntouched = static_cast<std::uint32_t>(kWordUntouched);

// 0xFFFFFFFE must arrive as 4294967294, not as -2, so a counter past the signed range stays
// positive. The latch row answers 0x03FF and expects 0xFF: the low byte is passed on as it is, not
// reduced to 0 or 1.
INSTANTIATE_TEST_SUITE_P(Operations, CounterLatchGetters,
                         ::testing::Values(GetterCase{"RunFlag",
                                                      0x1017,
                                                      record(Word{0x0401}),
                                                      [](int h, std::vector<long long>& out) {
                                                        std::uint8_t counting = kByteUntouched;
                                                        const int result =
                                                            CNT_GetStatus(h, 4, &counting);
                                                        // Filled on failure too, since the check needs to
                                                        // see that the sentinel was left alone.
                                                        out = {counting};
                                                        return result;
                                                      },
                                                      {1},
                                                      {kByteUntouched}},
                                           GetterCase{"CounterValueUnsigned",
                                                      0x1019,
                                                      record(2, 0xFFFFFFFEU),
                                                      [](int h, std::vector<long long>& out) {
                                                        std::uint32_t value = kValueUntouched;
                                                        const int result =
                                                            CNT_GetValue(h, 2, &value);
                                                        out = {value};
                                                        return result;
                                                      },
                                                      {0xFFFFFFFE},
                                                      {kValueUntouched}},
                                           GetterCase{"LatchStatusLowByte",
                                                      0x101B,
                                                      record(Word{0x03FF}),
                                                      [](int h, std::vector<long long>& out) {
                                                        std::uint8_t latched = kByteUntouched;
                                                        const int result =
                                                            ALM_GetLatchStatus(h, 3, &latched);
                                                        out = {latched};
                                                        return result;
                                                      },
                                                      {0xFF},
                                                      {kByteUntouched}}),
                         RowName{});

// Counters and latches exist for inputs, so every row is limited by the input total.
class CounterLatchBounds : public DigitalTest, public ::testing::WithParamInterface<BoundCase> {};
TEST_P(CounterLatchBounds, InputChannelBelowTotalAsUnsigned) { check_bound(GetParam()); }

// SetStatus passes 1, a run flag the board accepts, so that a refusal can only be about the
// channel.
INSTANTIATE_TEST_SUITE_P(
    Operations, CounterLatchBounds,
    ::testing::Values(
        BoundCase{"GetStatus", Side::Input,
                  [](int h, std::int32_t channel) {
                    std::uint8_t counting = 0;
                    return CNT_GetStatus(h, channel, &counting);
                  }},
        BoundCase{"SetStatus", Side::Input,
                  [](int h, std::int32_t channel) { return CNT_SetStatus(h, channel, 1); }},
        BoundCase{"GetValue", Side::Input,
                  [](int h, std::int32_t channel) {
                    std::uint32_t value = 0;
                    return CNT_GetValue(h, channel, &value);
                  }},
        BoundCase{"ClearCounter", Side::Input,
                  [](int h, std::int32_t channel) { return CNT_Clear(h, channel); }},
        BoundCase{"GetLatchStatus", Side::Input,
                  [](int h, std::int32_t channel) {
                    std::uint8_t latched = 0;
                    return ALM_GetLatchStatus(h, channel, &latched);
                  }},
        BoundCase{"ClearLatch", Side::Input,
                  [](int h, std::int32_t channel) { return ALM_SetLatchClear(h, channel); }}),
    RowName{});

// The channel is valid, so the null output is the sole reason to refuse, and it is found before
// any request is sent.
TEST_F(DigitalTest, CounterLatchGettersRefuseNullOutput) {
  open_board();
  EXPECT_EQ(CNT_GetStatus(handle, 0, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(CNT_GetValue(handle, 0, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(ALM_GetLatchStatus(handle, 0, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
}

// The library passes the run flag unchecked; this board takes only 0 and 1.
TEST_F(DigitalTest, RunFlagGoesOutUncheckedAndTheBoardDecides) {
  open_board();
  // The board's refusal comes back as -1 and is printed in hexadecimal as 0xffffffff.
  const std::string out = captured_stdout([&] { EXPECT_EQ(CNT_SetStatus(handle, 0, 0xAB), -1); });
  EXPECT_EQ(out, "lib: SetStatus CNT Channel#0: i_bCounting=0xab failed!!! ret=0xffffffff\r\n");
  // 0xAB went out unchanged in the low byte, which shows that the refusal came from the board and
  // not from a check in the library.
  EXPECT_EQ(only_request().bytes, record(Word{0x00AB}));
  // The refused value must not be stored; the flag keeps its initial 0.
  EXPECT_EQ(board().digital.counters[0].run_flag, 0);
}

TEST_F(DigitalTest, BulkCounterLatchWrappersReachEachChannel) {
  open_board("QEVA-3105");
  // For run flags a 0 is a value to send, so all five channels get a request. The clearing
  // wrappers below read their array differently, as a choice of channels.
  const Bytes run_flags{1, 0, 1, 1, 0};
  ASSERT_EQ(CNT_SetStatusAll(handle, 5, run_flags.data()), 0);
  EXPECT_EQ(board().digital.counters[3].run_flag, 1);
  EXPECT_EQ(board().digital.counters[4].run_flag, 0);
  Bytes got_flags(5, kByteUntouched);
  ASSERT_EQ(CNT_GetStatusAll(handle, 5, got_flags.data()), 0);
  EXPECT_EQ(got_flags, run_flags);

  // The values are set directly in the simulated board and differ per channel, so a result placed
  // in the wrong slot is noticed.
  for (std::uint32_t n = 0; n < 5; ++n) board().digital.counters[n].value = 1000 + n;
  std::vector<std::uint32_t> values(5);
  ASSERT_EQ(CNT_GetValueAll(handle, 5, values.data()), 0);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1000, 1001, 1002, 1003, 1004}));

  board().digital.latches = {1, 1, 0, 1, 1};
  Bytes latched(5, kByteUntouched);
  ASSERT_EQ(ALM_GetLatchStatusAll(handle, 5, latched.data()), 0);
  EXPECT_EQ(latched, (Bytes{1, 1, 0, 1, 1}));

  board().clear_requests();
  // Only entries equal to 1 select a channel, here 1 and 3. The 3 given for channel 2 is not a
  // selection.
  const Bytes clear{0, 1, 3, 1, 0};
  ASSERT_EQ(ALM_SetLatchClearAll(handle, 5, clear.data()), 0);
  EXPECT_EQ(board().digital.latches, (Bytes{1, 0, 0, 0, 1}));
  // Latch 2 was already 0, so its final state cannot show whether it was skipped; the count of two
  // requests does.
  ASSERT_EQ(requests().size(), 2U);
  EXPECT_EQ(requests()[0].bytes, record(Word{0x0100}));
  EXPECT_EQ(requests()[1].bytes, record(Word{0x0300}));
}

// The clearing loop, shown once here for both clearing wrappers.
class ClearingTest : public DigitalTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, which gtest would then not run, so it is called
    // explicitly and first.
    DigitalTest::SetUp();
    open_board("QEVA-3105");  // 5 inputs
    // Start values 10 to 14 are nonzero and distinct, so a cleared counter stands out and an
    // untouched one can be identified.
    for (std::uint32_t n = 0; n < 5; ++n) board().digital.counters[n].value = 10 + n;
  }
  // Reads the simulated board instead of calling CNT_GetValue, which would add requests and upset
  // the counts the tests check.
  std::vector<std::uint32_t> values() const {
    std::vector<std::uint32_t> all;
    for (const auto& counter : board().digital.counters) all.push_back(counter.value);
    return all;
  }
};

TEST_F(ClearingTest, ClearsOnlyChannelsFlaggedExactlyOne) {
  // Four flags for five channels: channel 2 is skipped because its flag is 2, and channel 4
  // because the count ends before it. They keep 12 and 14.
  const Bytes flags{1, 0, 2, 1};
  EXPECT_EQ(CNT_ClearAll(handle, 4, flags.data()), 0);
  EXPECT_EQ(values(), (std::vector<std::uint32_t>{0, 11, 12, 0, 14}));
  ASSERT_EQ(requests().size(), 2U);
  // Channels that are not selected cause no request at all, so the second one sent is for channel
  // 3.
  EXPECT_EQ(requests()[0].bytes, record(0));
  EXPECT_EQ(requests()[1].bytes, record(3));
}

TEST_F(ClearingTest, CountAboveTotalFailsOnlyOnAFlaggedMissingChannel) {
  // Entries 5 to 7 lie beyond the board's five inputs, but none of them is 1. They are skipped
  // before their channel number is checked, so a count of 8 still succeeds.
  Bytes flags{1, 1, 1, 1, 1, 0, 255, 2};
  EXPECT_EQ(CNT_ClearAll(handle, 8, flags.data()), 0);
  EXPECT_EQ(requests().size(), 5U);

  board().clear_requests();
  // The first call left all counters at 0. Without new values the zeros expected below would prove
  // nothing.
  for (auto& counter : board().digital.counters) counter.value = 9;
  // Channel 5 is now selected and reaches the bound check, which fails.
  flags[5] = 1;
  const std::string out = captured_stdout(
      [&] { EXPECT_EQ(CNT_ClearAll(handle, 8, flags.data()), ERR_INVALID_PARAMETER); });
  // As with the setters, a bound refusal is silent.
  EXPECT_EQ(out, "");
  EXPECT_EQ(values(), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  // The five valid channels were cleared before the failure and are not restored; channel 5 itself
  // is never sent.
  EXPECT_EQ(requests().size(), 5U);
}

TEST_F(ClearingTest, DriverFailureStopsKeepingEarlierClears) {
  // The second clear request is channel 2, not channel 1, because channel 1 is not flagged and
  // sends nothing.
  board().fail(0x101A, 0x51, sim::FailMode::OnCall, 2);
  const Bytes flags{1, 0, 1, 1, 1};
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(CNT_ClearAll(handle, 5, flags.data()), 0x51); });
  EXPECT_EQ(out, "lib: ClearCNTValue DI Channel#2: failed!!! ret=0x51\r\n");
  // Channel 0 stays cleared, channel 2 keeps 12 because its request failed, and channels 3 and 4
  // are never tried although flagged.
  EXPECT_EQ(values(), (std::vector<std::uint32_t>{0, 11, 12, 13, 14}));
  EXPECT_EQ(requests().size(), 2U);
}

TEST_F(ClearingTest, NothingFlaggedOrNothingCountedIssuesNothing) {
  // None of these equals 1, including 255 and 16, which a plain nonzero test would take as set.
  const Bytes flags{0, 2, 255, 0, 16};
  EXPECT_EQ(CNT_ClearAll(handle, 5, flags.data()), 0);
  EXPECT_EQ(ALM_SetLatchClearAll(handle, 5, flags.data()), 0);
  // With a count of 0 or below the array is not needed, so null is accepted; from a count of 1 it
  // is refused.
  EXPECT_EQ(CNT_ClearAll(handle, 0, nullptr), 0);
  EXPECT_EQ(ALM_SetLatchClearAll(handle, -1, nullptr), 0);
  EXPECT_EQ(CNT_ClearAll(handle, 1, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(ALM_SetLatchClearAll(handle, 1, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(values(), (std::vector<std::uint32_t>{10, 11, 12, 13, 14}));
}

}  // namespace
}  // namespace test
