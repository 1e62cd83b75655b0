// Input filter widths, pulse output timing and counts, the diagnostic block, and the getter loop
// of the bulk wrappers.
#include <algorithm>
#include <array>
#include <climits>
#include <numeric>
#include <span>

#include "digital_cases.hpp"

namespace test {
namespace {

using Words = std::vector<std::int32_t>;

// Covers the filter width, pulse timing, pulse count and diagnostic operations, first one channel
// at a time and then through the bulk wrappers. Three tables feed shared checks with the record
// each operation sends, the values it delivers and the channel limits it keeps. Fixtures then set
// up the simulated board for the diagnostic block and for the loop behind the bulk getters.
// Outputs are filled with marker values beforehand, so the tests can tell an entry that was
// written from one left alone.
template <typename Range>
bool untouched(const Range& bytes) {
  // An empty range also passes, so callers must hand over a range that has bytes in it.
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == kByteUntouched; });
}

// Each row holds a name, the request code, the call to make, the record it must send and the line
// printed when the driver refuses.
class FilterPulseRequests : public DigitalTest,
                            public ::testing::WithParamInterface<RequestCase> {};
TEST_P(FilterPulseRequests, SendRecordAndReportRefusal) { check_request(GetParam()); }

// The records put low before high, the reverse of the parameters. Filter arguments 100 and 30 are
// sent as 30, 100, and pulse arguments 10, 20, 30, 40 are sent as 20, 10, 40, 30. A refusal of -1
// is printed as unsigned hex, 0xffffffff, while the widths in the line are printed as signed
// decimals.
INSTANTIATE_TEST_SUITE_P(
    Operations, FilterPulseRequests,
    ::testing::Values(
        RequestCase{"GetFilter", 0x1010,
                    [](int h) {
                      // The outputs start at 7 but the expected record carries zeros, so what the
                      // caller's variables held before must not reach the driver.
                      std::int32_t high = 7, low = 7;
                      return DI_GetDiFilterMiniSignalWidth(h, 2, &high, &low);
                    },
                    record(2, 0, 0), "lib: GetFilter DI Channel#2: failed!!! ret=0xffffffff\r\n"},
        RequestCase{"SetFilterLowBeforeHigh", 0x1011,
                    [](int h) { return DI_SetDiFilterMiniSignalWidth(h, 2, 100, 30); },
                    record(2, 30, 100),
                    "lib: SetFilter DI Channel#2: i_lLow=30, i_lHigh=100 failed!!! "
                    "ret=0xffffffff \r\n"},
        RequestCase{"SetFilterNegativeWidths", 0x1011,
                    [](int h) { return DI_SetDiFilterMiniSignalWidth(h, 11, -5, INT_MIN); },
                    record(11, INT_MIN, -5),
                    "lib: SetFilter DI Channel#11: i_lLow=-2147483648, i_lHigh=-5 failed!!! "
                    "ret=0xffffffff \r\n"},
        RequestCase{"GetPulseWidth", 0x1012,
                    [](int h) {
                      // Four nonzero start values against four zeros in the record show the same
                      // for each timing output.
                      std::int32_t a = 7, b = 7, c = 7, d = 7;
                      return DO_GetPulseOutputWidthAndDelayTime(h, 1, &a, &b, &c, &d);
                    },
                    record(1, 0, 0, 0, 0),
                    "lib: GetPulseWidth DO Channel#1: failed!!! ret=0xffffffff\r\n"},
        RequestCase{"SetPulseWidthRecordOrder", 0x1013,
                    [](int h) { return DO_SetPulseOutputWidthAndDelayTime(h, 1, 10, 20, 30, 40); },
                    record(1, 20, 10, 40, 30),
                    "lib: SetPulseWidth DO Channel#1: i_lPulseLowWidth=20, i_lPulseHighWidth=10, "
                    "i_lLowToHighDelay=40, i_lHighToLowDelay=30 failed!!! ret=0xffffffff\r\n"},
        RequestCase{"GetPulseCount", 0x1014,
                    [](int h) {
                      // Both outputs are nonzero here too, while the record sends only the channel
                      // and zeros.
                      std::uint8_t continue_flag = 7;
                      std::int32_t count = 7;
                      return DO_GetPulseOutputCount(h, 11, &continue_flag, &count);
                    },
                    record(11, 0, 0),
                    "lib: GetPulseCount DO Channel#11: failed!!! ret=0xffffffff\r\n"},
        // The continue byte is zero-extended: 255, never -1.
        RequestCase{"SetPulseCountContinue255", 0x1015,
                    [](int h) { return DO_SetPulseOutputCount(h, 3, 255, 7); }, record(3, 255U, 7),
                    "lib: SetPulseCount DO Channel#3: i_bContinue=255, i_lPulseCount=7 failed!!! "
                    "ret=0xffffffff \r\n"},
        RequestCase{"SetPulseCountNegative", 0x1015,
                    [](int h) { return DO_SetPulseOutputCount(h, 0, 1, -1); }, record(0, 1U, -1),
                    "lib: SetPulseCount DO Channel#0: i_bContinue=1, i_lPulseCount=-1 failed!!! "
                    "ret=0xffffffff \r\n"}),
    RowName{});

// Each row gives the driver's answer, the values to deliver from it on success, and the values the
// outputs must still hold on failure.
class FilterPulseGetters : public DigitalTest, public ::testing::WithParamInterface<GetterCase> {};
TEST_P(FilterPulseGetters, DeliverAnswerOnlyOnSuccess) { check_getter(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Operations, FilterPulseGetters,
    ::testing::Values(GetterCase{"FilterHighThenLow",
                                 0x1010,
                                 record(2, 30, 100),
                                 [](int h, std::vector<long long>& out) {
                                   // The markers make up the row's last list: after a refused call
                                   // both outputs must still hold them.
                                   std::int32_t high = kWordUntouched, low = kWordUntouched;
                                   const int result =
                                       DI_GetDiFilterMiniSignalWidth(h, 2, &high, &low);
                                   // Collected in parameter order, so the answer 2, 30, 100 must
                                   // come out as 100, 30.
                                   out = {high, low};
                                   return result;
                                 },
                                 {100, 30},
                                 {kWordUntouched, kWordUntouched}},
                      GetterCase{"PulseWidthToNamedOutputs",
                                 0x1012,
                                 record(1, 20, 10, 40, 30),
                                 [](int h, std::vector<long long>& out) {
                                   // All four start as markers, so a single output written on
                                   // failure would break the comparison.
                                   std::int32_t high = kWordUntouched, low = kWordUntouched,
                                                high_to_low = kWordUntouched,
                                                low_to_high = kWordUntouched;
                                   const int result = DO_GetPulseOutputWidthAndDelayTime(
                                       h, 1, &high, &low, &high_to_low, &low_to_high);
                                   // The answer 20, 10, 40, 30 has each pair swapped relative to
                                   // the parameters, so the right order comes out as 10, 20, 30,
                                   // 40.
                                   out = {high, low, high_to_low, low_to_high};
                                   return result;
                                 },
                                 {10, 20, 30, 40},
                                 {kWordUntouched, kWordUntouched, kWordUntouched, kWordUntouched}},
                      // Only the low 8 bits of the continue word are the flag.
                      GetterCase{"PulseCountContinueLowByte",
                                 0x1014,
                                 record(3, 0x1FFU, -9),
                                 [](int h, std::vector<long long>& out) {
                                   // The answer word 0x1FF does not fit this byte; its low 8 bits
                                   // are 0xFF, hence the expected 255.
                                   std::uint8_t continue_flag = kByteUntouched;
                                   std::int32_t count = kWordUntouched;
                                   const int result =
                                       DO_GetPulseOutputCount(h, 3, &continue_flag, &count);
                                   // Both are widened to long long, which lets an unsigned byte
                                   // and a signed count of -9 share one list.
                                   out = {continue_flag, count};
                                   return result;
                                 },
                                 {255, -9},
                                 {kByteUntouched, kWordUntouched}}),
    RowName{});

// A channel is compared with its total as an unsigned number, so a negative one turns into a huge
// value and is refused by the same test as one that is too large.
class FilterPulseBounds : public DigitalTest, public ::testing::WithParamInterface<BoundCase> {};
TEST_P(FilterPulseBounds, ChannelBelowItsTotalAsUnsigned) { check_bound(GetParam()); }

// Side names the total that limits the channel: filters belong to inputs, pulse operations to
// outputs. The two totals can differ, as on the QEVA-3105 with 5 inputs and 4 outputs, so a wrong
// side would check the wrong limit.
INSTANTIATE_TEST_SUITE_P(
    Operations, FilterPulseBounds,
    ::testing::Values(BoundCase{"GetFilter", Side::Input,
                                [](int h, std::int32_t channel) {
                                  // Real variables are passed so that a null pointer cannot be the
                                  // reason for a refusal; only the channel varies.
                                  std::int32_t high = 0, low = 0;
                                  return DI_GetDiFilterMiniSignalWidth(h, channel, &high, &low);
                                }},
                      BoundCase{"SetFilter", Side::Input,
                                [](int h, std::int32_t channel) {
                                  return DI_SetDiFilterMiniSignalWidth(h, channel, 1, 2);
                                }},
                      BoundCase{"GetPulseWidth", Side::Output,
                                [](int h, std::int32_t channel) {
                                  // Here too the outputs are valid, which leaves the channel as
                                  // the only possible cause.
                                  std::int32_t a = 0, b = 0, c = 0, d = 0;
                                  return DO_GetPulseOutputWidthAndDelayTime(h, channel, &a, &b, &c,
                                                                            &d);
                                }},
                      BoundCase{"SetPulseWidth", Side::Output,
                                [](int h, std::int32_t channel) {
                                  return DO_SetPulseOutputWidthAndDelayTime(h, channel, 1, 2, 3, 4);
                                }},
                      BoundCase{"GetPulseCount", Side::Output,
                                [](int h, std::int32_t channel) {
                                  // Valid outputs again, so the row tests the bound and not the
                                  // pointer check.
                                  std::uint8_t continue_flag = 0;
                                  std::int32_t count = 0;
                                  return DO_GetPulseOutputCount(h, channel, &continue_flag, &count);
                                }},
                      BoundCase{"SetPulseCount", Side::Output,
                                [](int h, std::int32_t channel) {
                                  return DO_SetPulseOutputCount(h, channel, 1, 5);
                                }}),
    RowName{});

TEST_F(DigitalTest, FilterPulseGettersRefuseEachNullOutput) {
  open_board();
  std::int32_t a = 0, b = 0, c = 0, d = 0;
  std::uint8_t flag = 0;
  // Each call leaves out one pointer and uses channel 0, so the missing output is what gets it
  // refused.
  EXPECT_EQ(DI_GetDiFilterMiniSignalWidth(handle, 0, nullptr, &b), ERR_INVALID_PARAMETER);
  EXPECT_EQ(DI_GetDiFilterMiniSignalWidth(handle, 0, &a, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputWidthAndDelayTime(handle, 0, nullptr, &b, &c, &d),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputWidthAndDelayTime(handle, 0, &a, nullptr, &c, &d),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputWidthAndDelayTime(handle, 0, &a, &b, nullptr, &d),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputWidthAndDelayTime(handle, 0, &a, &b, &c, nullptr),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputCount(handle, 0, nullptr, &a), ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputCount(handle, 0, &flag, nullptr), ERR_INVALID_PARAMETER);
  std::uint8_t block[QEVA_DIAGNOSTIC_SIZE];
  // A null block is refused even for group 0, although that group would copy no bytes.
  EXPECT_EQ(DO_GetDiagnostic(handle, 0, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetDiagnostic(handle, 3, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetDiagnostic(handle, 8, block), ERR_INVALID_PARAMETER);  // then the bound
  // None of the refused calls may have reached the driver.
  EXPECT_TRUE(requests().empty());
}

// Gives the board a recognizable diagnostic block and fills the caller's block with markers, so
// the number of bytes copied can be read off the result.
class DiagnosticTest : public DigitalTest {
 protected:
  void SetUp() override {
    DigitalTest::SetUp();
    open_board("QEVA-3105");  // 4 outputs
    // Byte n of the board's block becomes n + 1, so a copy that starts at the wrong offset shows
    // in the first bytes.
    std::iota(board().digital.diagnostic.begin(), board().digital.diagnostic.end(), 1);
    block.fill(kByteUntouched);
  }
  std::array<std::uint8_t, QEVA_DIAGNOSTIC_SIZE> block{};
};

TEST_F(DiagnosticTest, CopiesFirstGroupNumBytesOfTheBlock) {
  // The group number acts as a byte count: 3 copies bytes 0 to 2, which hold 1, 2 and 3.
  EXPECT_EQ(DO_GetDiagnostic(handle, 3, block.data()), 0);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[1], 2);
  EXPECT_EQ(block[2], 3);
  // Everything from byte 3 on must keep its marker.
  EXPECT_TRUE(untouched(std::span(block).subspan(3)));
  const auto sent = only_request();
  EXPECT_EQ(sent.code, 0x1016U);
  // The request record is 32 bytes long even though only 3 bytes are handed to the caller.
  EXPECT_EQ(sent.bytes.size(), 32U);

  board().clear_requests();
  // The first call overwrote three markers, so they are restored before checking that group 0
  // copies nothing.
  block.fill(kByteUntouched);
  EXPECT_EQ(DO_GetDiagnostic(handle, 0, block.data()), 0);
  EXPECT_EQ(requests().size(), 1U) << "group 0 still asks the board";
  EXPECT_TRUE(untouched(block));
}

TEST_F(DiagnosticTest, GroupNumBelowOutputTotalAsUnsigned) {
  // 4 equals the output total and is the first value refused. As unsigned numbers, -1 is
  // 4294967295 and INT_MIN is 2147483648, both far above it.
  for (const std::int32_t group : {4, 5, -1, INT_MIN}) {
    const std::string out = captured_stdout([&] {
      EXPECT_EQ(DO_GetDiagnostic(handle, group, block.data()), ERR_INVALID_PARAMETER) << group;
    });
    // A refused argument prints nothing, unlike a refusal by the driver.
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(untouched(block));
}

TEST_F(DiagnosticTest, RefusalWritesLineAndCopiesNothing) {
  board().fail(0x1016, sim::kRefused);
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(DO_GetDiagnostic(handle, 2, block.data()), -1); });
  // The line shows the group number as passed and the driver's -1 as unsigned hex.
  EXPECT_EQ(out, "lib: DO_GetDiagnostic() i_groupNum=2: failed!!! ret=0xffffffff\r\n");
  EXPECT_TRUE(untouched(block));
}

// Each wrapper takes its arrays in the parameter order of its per-channel operation.
TEST_F(DigitalTest, BulkFilterPulseWrappersRoundTripThroughTheBoard) {
  open_board("QEVA-3105");
  // No value occurs twice across the two arrays, so swapped arrays or a shifted channel cannot go
  // unnoticed.
  const Words highs{100, 101, 102, 103, 104}, lows{10, 11, 12, 13, 14};
  ASSERT_EQ(DI_SetDiFilterMiniSignalWidthAll(handle, 5, highs.data(), lows.data()), 0);
  // Looking at the last channel on the board itself shows that the loop reached it, before the
  // getter is used. A setter and a getter with the same mix-up would agree with each other.
  EXPECT_EQ(board().digital.filters[4].high, 104);
  EXPECT_EQ(board().digital.filters[4].low, 14);
  Words got_highs(5), got_lows(5);
  ASSERT_EQ(DI_GetDiFilterMiniSignalWidthAll(handle, 5, got_highs.data(), got_lows.data()), 0);
  EXPECT_EQ(got_highs, highs);
  EXPECT_EQ(got_lows, lows);

  // The 16 values are all different, so each one identifies both its array and its channel.
  const Words high_w{1, 2, 3, 4}, low_w{5, 6, 7, 8}, h2l{9, 10, 11, 12}, l2h{13, 14, 15, 16};
  ASSERT_EQ(DO_SetPulseOutputWidthAndDelayTimeAll(handle, 4, high_w.data(), low_w.data(),
                                                  h2l.data(), l2h.data()),
            0);
  // Entry 3 of the arrays is 4, 8, 12 and 16; checking it by field name catches swapped pairs that
  // a round trip alone would hide.
  const sim::PulseTiming& last = board().digital.pulse_timings[3];
  EXPECT_EQ(last.high_width, 4);
  EXPECT_EQ(last.low_width, 8);
  EXPECT_EQ(last.high_to_low_delay, 12);
  EXPECT_EQ(last.low_to_high_delay, 16);
  Words a(4), b(4), c(4), d(4);
  ASSERT_EQ(
      DO_GetPulseOutputWidthAndDelayTimeAll(handle, 4, a.data(), b.data(), c.data(), d.data()), 0);
  EXPECT_EQ(a, high_w);
  EXPECT_EQ(b, low_w);
  EXPECT_EQ(c, h2l);
  EXPECT_EQ(d, l2h);

  const Bytes continues{0, 1, 255, 2};
  const Words counts{-1, 0, 7, 1000};
  ASSERT_EQ(DO_SetPulseOutputCountAll(handle, 4, continues.data(), counts.data()), 0);
  // 255 must arrive as 255 and not as -1, so the byte is widened without its sign.
  EXPECT_EQ(board().digital.pulse_counts[2].continue_word, 255U);
  EXPECT_EQ(board().digital.pulse_counts[2].count, 7);
  Bytes got_continues(4);
  Words got_counts(4);
  ASSERT_EQ(DO_GetPulseOutputCountAll(handle, 4, got_continues.data(), got_counts.data()), 0);
  // Reading the word back into a byte restores 255 as well, along with the negative count compared
  // next.
  EXPECT_EQ(got_continues, continues);
  EXPECT_EQ(got_counts, counts);
}

// The getter loop, shown once here for every getter wrapper.
class BulkGetterTest : public DigitalTest {
 protected:
  void SetUp() override {
    DigitalTest::SetUp();
    open_board("QEVA-3105");  // 4 outputs
    // The initializer puts low before high, so channel 0 has a high width of 20 and a low width of
    // 10, and its high-to-low delay is 40.
    for (std::int32_t n = 0; n < 4; ++n)
      board().digital.pulse_timings[n] = {10 + n, 20 + n, 30 + n, 40 + n};
    // Six entries are two more than the outputs, which leaves room to see what happens at the
    // first missing channel and after it.
    for (Words* array : {&high, &low, &high_to_low, &low_to_high}) array->assign(6, kWordUntouched);
  }
  // Passes the four arrays in the wrapper's parameter order. Keep count at 6 or below, the size of
  // the arrays.
  int get_all(std::int32_t count) {
    return DO_GetPulseOutputWidthAndDelayTimeAll(handle, count, high.data(), low.data(),
                                                 high_to_low.data(), low_to_high.data());
  }
  // Entry n of all four arrays: high width, low width, high-to-low, low-to-high.
  std::array<std::int32_t, 4> entry(std::size_t n) const {
    return {high[n], low[n], high_to_low[n], low_to_high[n]};
  }
  Words high, low, high_to_low, low_to_high;
};

using Entry = std::array<std::int32_t, 4>;
// What an entry looks like when the loop never got to it.
constexpr Entry kUntouchedEntry{kWordUntouched, kWordUntouched, kWordUntouched, kWordUntouched};

TEST_F(BulkGetterTest, CountAboveTotalFillsChannelsAndZeroesFirstMissing) {
  // The loop runs channel by channel with no check of the count against the total, so channels 0
  // to 3 are filled before channel 4 is refused.
  const std::string out = captured_stdout([&] { EXPECT_EQ(get_all(6), ERR_INVALID_PARAMETER); });
  EXPECT_EQ(out, "");
  for (std::size_t n = 0; n < 4; ++n) {
    const auto k = static_cast<std::int32_t>(n);
    // For k = 2 the board holds 12, 22, 32, 42, which comes out as 22, 12, 42, 32.
    EXPECT_EQ(entry(n), (Entry{20 + k, 10 + k, 40 + k, 30 + k})) << "entry " << n;
  }
  // The entry that failed is zeroed in all four arrays, and the loop stops there, so entry 5 keeps
  // its markers.
  EXPECT_EQ(entry(4), (Entry{0, 0, 0, 0}));
  EXPECT_EQ(entry(5), kUntouchedEntry);
  // Channel 4 is refused before it reaches the driver, so only four requests are logged.
  EXPECT_EQ(requests().size(), 4U);
}

TEST_F(BulkGetterTest, DriverFailureZeroesThatEntryAndStops) {
  // The second request belongs to channel 1, because the loop starts at channel 0 and sends one
  // request per channel.
  board().fail(0x1012, 0x51, sim::FailMode::OnCall, 2);
  const std::string out = captured_stdout([&] { EXPECT_EQ(get_all(4), 0x51); });
  EXPECT_EQ(out, "lib: GetPulseWidth DO Channel#1: failed!!! ret=0x51\r\n");
  EXPECT_EQ(entry(0), (Entry{20, 10, 40, 30}));
  // Zeros, not markers, show a caller which entry failed; the entries before it stay valid.
  EXPECT_EQ(entry(1), (Entry{0, 0, 0, 0}));
  EXPECT_EQ(entry(2), kUntouchedEntry);
  EXPECT_EQ(entry(3), kUntouchedEntry);
  // The failed request counts as well, and none follows it.
  EXPECT_EQ(requests().size(), 2U);
}

TEST_F(BulkGetterTest, CountZeroOrBelowIssuesNothing) {
  EXPECT_EQ(get_all(0), 0);
  // The count is treated as signed, unlike a channel: -3 means no work, not a huge number.
  EXPECT_EQ(get_all(-3), 0);
  // With a count of 0 the arrays are not needed, so null is accepted.
  EXPECT_EQ(DI_GetDiFilterMiniSignalWidthAll(handle, 0, nullptr, nullptr), 0);
  EXPECT_EQ(entry(0), kUntouchedEntry);
  EXPECT_TRUE(requests().empty());
}

TEST_F(BulkGetterTest, NullArrayWithCountIsRefusedBeforeAnyRequest) {
  // One missing array is enough for a refusal, even when it is the last one.
  EXPECT_EQ(DO_GetPulseOutputWidthAndDelayTimeAll(handle, 1, high.data(), low.data(),
                                                  high_to_low.data(), nullptr),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(DO_GetPulseOutputCountAll(handle, 2, nullptr, low.data()), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
  // Markers in entry 0 show that the arrays are checked ahead of the loop, since a failure inside
  // the loop would have zeroed it.
  EXPECT_EQ(entry(0), kUntouchedEntry);
}

}  // namespace
}  // namespace test
