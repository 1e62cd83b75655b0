// Configuration bytes of the digital channels: per channel, whole board, in bulk, decoded.
#include <array>
#include <climits>
#include <numeric>

#include "digital_cases.hpp"

namespace test {
namespace {

using Word = std::uint16_t;

// WithParamInterface is mixed in, not TestWithParam, because DigitalTest is already a gtest
// fixture and a second ::testing::Test base would make the class ambiguous. Each row holds one
// library call, its request code, the bytes expected on the wire and the text expected when the
// driver answers -1, printed as 0xffffffff.
class ConfigRequests : public DigitalTest, public ::testing::WithParamInterface<RequestCase> {};
TEST_P(ConfigRequests, SendRecordAndReportRefusal) { check_request(GetParam()); }

// Single-channel requests carry one 16-bit word with the channel in the high byte and the
// configuration in the low byte, so channel 3 with 0xB2 is 0x03B2. The failure text splits that
// byte: 0xB2 is 1011 0010, giving mode 2 from bits 0-3, reserved 1 from bit 4, record-last-count 1
// from bit 5, filter 0 from bit 6 and invert 1 from bit 7.
INSTANTIATE_TEST_SUITE_P(
    Operations, ConfigRequests,
    ::testing::Values(
        RequestCase{"GetDIConfig", 0x100C,
                    [](int h) {
                      std::uint8_t config = 0;
                      return GetDIConfig(h, 3, &config);
                    },
                    record(Word{0x0300}),
                    "lib: GetCfg DI Channel#3: failed!!! ret=0xffffffff \r\n"},
        RequestCase{"GetDOConfig", 0x100D,
                    [](int h) {
                      // The expected record is 0x0B00 although the variable starts at 0xEE: a
                      // getter sends 0 in the low byte and must not leak what the caller's
                      // variable held.
                      std::uint8_t config = 0xEE;
                      return GetDOConfig(h, 11, &config);
                    },
                    record(Word{0x0B00}),
                    "lib: GetCfg DO Channel#11: failed!!! ret=0xffffffff \r\n"},
        RequestCase{"SetDIConfig", 0x100E, [](int h) { return SetDIConfig(h, 3, 0xB2); },
                    record(Word{0x03B2}),
                    "lib: SetCfg DI Channel#3: mode=0x2, reserved=0x1, en_record_last_cnt=0x1, "
                    "en_digit_filter=0x0, en_invert=0x1 failed!!! ret=0xffffffff \r\n"},
        RequestCase{"SetDOConfig", 0x100F, [](int h) { return SetDOConfig(h, 10, 0x4F); },
                    record(Word{0x0A4F}),
                    "lib: SetCfg DO Channel#10: mode=0xf, reserved=0x0, en_record_last_cnt=0x0, "
                    "en_digit_filter=0x1, en_invert=0x0 failed!!! ret=0xffffffff \r\n"},
        RequestCase{"GetIOConfigs", 0x100A,
                    [](int h) {
                      std::array<std::uint8_t, 24> configs{};
                      return GetIOConfigs(h, 24, configs.data());
                    },
                    Bytes(24, 0), "lib: GetIOConfigs totalCh=24: failed!!! ret=0xffffffff \r\n"},
        RequestCase{"SetIOConfigs", 0x100B,
                    [](int h) {
                      std::array<std::uint8_t, 24> configs{};
                      // Rising bytes 0x80 to 0x97 make a lost, repeated or reordered byte visible.
                      // The count passed is 0, yet all 24 bytes are expected in the request, so
                      // the array has to be full size whatever the count says.
                      std::iota(configs.begin(), configs.end(), std::uint8_t{0x80});
                      return SetIOConfigs(h, 0, configs.data());
                    },
                    [] {
                      // The expected bytes are built by a lambda called on the spot, since the row
                      // needs a finished value. Parentheses matter: Bytes(24) has 24 elements,
                      // Bytes{24} would have one.
                      Bytes bytes(24);
                      std::iota(bytes.begin(), bytes.end(), std::uint8_t{0x80});
                      return bytes;
                    }(),
                    "lib: SetIOConfigs totalCh=0: failed!!! ret=0xffffffff \r\n"}),
    RowName{});

// A row gives the answered record, then the outputs expected after a success and after a failure.
class ConfigGetters : public DigitalTest, public ::testing::WithParamInterface<GetterCase> {};
TEST_P(ConfigGetters, DeliverAnswerOnlyOnSuccess) { check_getter(GetParam()); }

// The answer 0x02C7 is channel 2 with configuration 0xC7. In the second row the high byte is 0xFF,
// not the channel 2 that was asked for, and the call still succeeds with 0x3C: the channel in the
// answer is not compared with the request.
INSTANTIATE_TEST_SUITE_P(
    Operations, ConfigGetters,
    ::testing::Values(GetterCase{"GetDIConfig",
                                 0x100C,
                                 record(Word{0x02C7}),
                                 [](int h, std::vector<long long>& out) {
                                   std::uint8_t config = kByteUntouched;
                                   const int result = GetDIConfig(h, 2, &config);
                                   // The variable is copied out whatever the result, so that a
                                   // write made on the failure path shows up as a changed
                                   // sentinel.
                                   out = {config};
                                   return result;
                                 },
                                 {0xC7},
                                 {kByteUntouched}},
                      // Only bits 0-7 of the answered word are the configuration byte.
                      GetterCase{"GetDOConfigLowByteOnly",
                                 0x100D,
                                 record(Word{0xFF3C}),
                                 [](int h, std::vector<long long>& out) {
                                   std::uint8_t config = kByteUntouched;
                                   const int result = GetDOConfig(h, 2, &config);
                                   out = {config};
                                   return result;
                                 },
                                 {0x3C},
                                 {kByteUntouched}}),
    RowName{});

// Side picks the total that limits the channel. Compared as unsigned, channel -1 becomes
// 0xFFFFFFFF and fails the same check as one that is too high.
class ConfigBounds : public DigitalTest, public ::testing::WithParamInterface<BoundCase> {};
TEST_P(ConfigBounds, ChannelBelowItsTotalAsUnsigned) { check_bound(GetParam()); }

// The other arguments are valid in each row, a real output variable or the byte 0x41, which leaves
// the channel as the reason for a refusal.
INSTANTIATE_TEST_SUITE_P(Operations, ConfigBounds,
                         ::testing::Values(BoundCase{"GetDIConfig", Side::Input,
                                                     [](int h, std::int32_t channel) {
                                                       std::uint8_t config = 0;
                                                       return GetDIConfig(h, channel, &config);
                                                     }},
                                           BoundCase{"GetDOConfig", Side::Output,
                                                     [](int h, std::int32_t channel) {
                                                       std::uint8_t config = 0;
                                                       return GetDOConfig(h, channel, &config);
                                                     }},
                                           BoundCase{"SetDIConfig", Side::Input,
                                                     [](int h, std::int32_t channel) {
                                                       return SetDIConfig(h, channel, 0x41);
                                                     }},
                                           BoundCase{"SetDOConfig", Side::Output,
                                                     [](int h, std::int32_t channel) {
                                                       return SetDOConfig(h, channel, 0x41);
                                                     }}),
                         RowName{});

// Channel 0 is in range, so the null pointer alone causes the refusal, and the empty request list
// shows that it is checked before anything is sent.
TEST_F(DigitalTest, SingleChannelGettersRefuseNullOutput) {
  open_board();
  EXPECT_EQ(GetDIConfig(handle, 0, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetDOConfig(handle, 0, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
}

// The whole-board count is bounded by the sum of both totals (9 on a QEVA-3105).
TEST_F(DigitalTest, WholeBoardCountBoundedBySumOfTotals) {
  open_board("QEVA-3105");
  // Accepted calls move the board's full 9 bytes even for a count of 0, so the buffer must hold at
  // least 9 in every row.
  std::array<std::uint8_t, 16> configs{};
  struct Case {
    std::int32_t total_ch;
    bool accepted;
  };
  // 9 and 0 are the ends of the accepted range and 10 is one past it. The negative counts guard
  // against a signed comparison, which would let -1 through as less than 9.
  for (const Case c :
       {Case{9, true}, Case{0, true}, Case{10, false}, Case{-1, false}, Case{INT_MIN, false}}) {
    // Clearing per row keeps the request count below tied to this row's one get and one set.
    board().clear_requests();
    const int expected = c.accepted ? 0 : ERR_INVALID_PARAMETER;
    EXPECT_EQ(GetIOConfigs(handle, c.total_ch, configs.data()), expected) << c.total_ch;
    EXPECT_EQ(SetIOConfigs(handle, c.total_ch, configs.data()), expected) << c.total_ch;
    EXPECT_EQ(requests().size(), c.accepted ? 2U : 0U) << c.total_ch;
  }
  board().clear_requests();
  // A null array is refused even with a count of 0, unlike in the per-channel bulk setters,
  // because the count does not limit what is transferred.
  for (const std::int32_t total_ch : {0, 9}) {
    EXPECT_EQ(GetIOConfigs(handle, total_ch, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(SetIOConfigs(handle, total_ch, nullptr), ERR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(requests().empty());

  // Before any identification only a count of 0 passes.
  g_DevDiTotal = g_DevDoTotal = 0;
  // The handle is still open here; the limit comes from the global totals just zeroed, not from
  // anything kept with the handle. With a limit of 0, a count of 1 is already too many.
  EXPECT_EQ(GetIOConfigs(handle, 1, configs.data()), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(GetIOConfigs(handle, 0, configs.data()), 0);
  EXPECT_EQ(requests().size(), 1U);
}

// The board transfers its whole configuration, inputs first, whatever totalCh says.
TEST_F(DigitalTest, WholeBoardBufferHoldsInputsThenOutputs) {
  open_board("QEVA-3105");
  // Inputs use 0x1n and outputs 0x2n, so swapped sides or a shifted boundary can be read straight
  // from the result.
  board().digital.input_configs = {0x10, 0x11, 0x12, 0x13, 0x14};
  board().digital.output_configs = {0x20, 0x21, 0x22, 0x23};
  // One byte more than the board's 9, prefilled with 0xEE: the last element must survive, which
  // proves that the read does not run past the configuration.
  std::array<std::uint8_t, 10> configs;
  configs.fill(0xEE);
  // A count of 1 passes the bound check but does not shorten the copy; all 9 bytes arrive.
  ASSERT_EQ(GetIOConfigs(handle, 1, configs.data()), 0);
  EXPECT_EQ(configs, (std::array<std::uint8_t, 10>{0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21, 0x22,
                                                   0x23, 0xEE}));

  // Elements 0-4 go to the inputs and 5-8 to the outputs. The single-channel reads below probe
  // both sides of the split: element 4 is input 4 (0x05), element 5 is output 0 (0x31) and element
  // 8 is output 3 (0xF0).
  const std::array<std::uint8_t, 9> written{0x01, 0x42, 0x83, 0xC4, 0x05, 0x31, 0x72, 0xB3, 0xF0};
  ASSERT_EQ(SetIOConfigs(handle, 0, written.data()), 0);
  std::uint8_t config = 0;
  ASSERT_EQ(GetDIConfig(handle, 4, &config), 0);
  EXPECT_EQ(config, 0x05);
  ASSERT_EQ(GetDOConfig(handle, 0, &config), 0);
  EXPECT_EQ(config, 0x31);
  ASSERT_EQ(GetDOConfig(handle, 3, &config), 0);
  EXPECT_EQ(config, 0xF0);
}

TEST_F(DigitalTest, SingleChannelConfigurationsAreKeptPerSide) {
  open_board("QEVA-3140");
  // Both sides are written before either is read. If they shared storage, the second write to
  // channel 7 would replace 0xE4.
  ASSERT_EQ(SetDIConfig(handle, 7, 0xE4), 0);
  ASSERT_EQ(SetDOConfig(handle, 7, 0x13), 0);
  std::uint8_t input = 0, output = 0;
  ASSERT_EQ(GetDIConfig(handle, 7, &input), 0);
  ASSERT_EQ(GetDOConfig(handle, 7, &output), 0);
  EXPECT_EQ(input, 0xE4);
  EXPECT_EQ(output, 0x13);
}

// One input byte with the values expected from both parsers. An output configuration yields only a
// mode, hence the single field for that side.
struct ParseCase {
  const char* name;
  std::uint8_t config;
  std::uint8_t di_mode, record_last_cnt, digit_filter, invert;
  std::uint8_t do_mode;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ParseCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.name; }

// The parsers take no handle, so this suite needs no board.
class ParseConfig : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfig, SplitsFieldsAndMapsUnknownModes) {
  const ParseCase& row = GetParam();
  // Sentinels instead of zeros, to expose an output that the parser forgets to write in rows
  // expecting 0.
  std::uint8_t mode = kByteUntouched, last_cnt = kByteUntouched, filter = kByteUntouched,
               invert = kByteUntouched, do_mode = kByteUntouched;
  ParseDIConfig(row.config, &mode, &last_cnt, &filter, &invert);
  ParseDOConfig(row.config, &do_mode);
  EXPECT_EQ(mode, row.di_mode);
  EXPECT_EQ(last_cnt, row.record_last_cnt);
  EXPECT_EQ(filter, row.digit_filter);
  EXPECT_EQ(invert, row.invert);
  EXPECT_EQ(do_mode, row.do_mode);
}

// Input modes 0-4 and output modes 0-3 pass through; the others tested become 16, a value four
// bits cannot hold, so it cannot be mistaken for a real mode. 0xE4 shows the difference: its low
// bits are 4, valid for an input but 16 for an output. In 0x15 and 0x13 bit 4 is set and changes
// nothing.
INSTANTIATE_TEST_SUITE_P(ConfigBytes, ParseConfig,
                         ::testing::Values(ParseCase{"AllZero", 0x00, 0, 0, 0, 0, 0},
                                           ParseCase{"Mode4FlagsSet", 0xE4, 4, 1, 1, 1, 16},
                                           ParseCase{"ReservedBitIgnored", 0x15, 16, 0, 0, 0, 16},
                                           ParseCase{"Mode3BothSides", 0x13, 3, 0, 0, 0, 3},
                                           ParseCase{"RecordLastCntAlone", 0x20, 0, 1, 0, 0, 0},
                                           ParseCase{"DigitFilterAlone", 0x41, 1, 0, 1, 0, 1},
                                           ParseCase{"InvertAlone", 0x82, 2, 0, 0, 1, 2},
                                           ParseCase{"Mode5Unknown", 0x05, 16, 0, 0, 0, 16},
                                           ParseCase{"Mode15AllSet", 0xFF, 16, 1, 1, 1, 16}),
                         RowName{});

TEST_F(DigitalTest, BulkConfigSettersWriteEachSide) {
  open_board("QEVA-3105");
  const std::array<std::uint8_t, 5> inputs{0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const std::array<std::uint8_t, 4> outputs{0xB1, 0xB2, 0xB3, 0xB4};
  EXPECT_EQ(SetDIConfigAll(handle, 5, inputs.data()), 0);
  EXPECT_EQ(SetDOConfigAll(handle, 4, outputs.data()), 0);
  EXPECT_EQ(board().digital.input_configs, Bytes(inputs.begin(), inputs.end()));
  EXPECT_EQ(board().digital.output_configs, Bytes(outputs.begin(), outputs.end()));
  // The bulk setters send one request per channel with the single-channel codes, so 5 inputs cost
  // 5 requests where SetIOConfigs needs one.
  EXPECT_EQ(board().request_count(0x100E), 5U);
  EXPECT_EQ(board().request_count(0x100F), 4U);
}

// The setter loop, shown once here for every setter wrapper.
TEST_F(DigitalTest, BulkSetterStopsAtFirstFailureKeepingEarlierChannels) {
  open_board("QEVA-3105");
  const std::array<std::uint8_t, 6> configs{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

  // A count above the total writes every channel the board has, then fails the bound check.
  std::string out = captured_stdout(
      [&] { EXPECT_EQ(SetDOConfigAll(handle, 6, configs.data()), ERR_INVALID_PARAMETER); });
  // A failed bound check prints nothing, while a request refused by the driver prints a message,
  // as the second half shows.
  EXPECT_EQ(out, "");
  EXPECT_EQ(board().digital.output_configs, (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(requests().size(), 4U);

  // A refusal on channel 2: channels 0 and 1 keep their new bytes, 3 is never sent.
  board().digital.reset(board().model);
  board().clear_requests();
  // The third request is channel 2, since the loop starts at channel 0. The driver's code 0x51
  // must reach the caller unchanged.
  board().fail(0x100F, 0x51, sim::FailMode::OnCall, 3);
  out = captured_stdout([&] { EXPECT_EQ(SetDOConfigAll(handle, 4, configs.data()), 0x51); });
  EXPECT_EQ(out,
            "lib: SetCfg DO Channel#2: mode=0x3, reserved=0x0, en_record_last_cnt=0x0, "
            "en_digit_filter=0x0, en_invert=0x0 failed!!! ret=0x51 \r\n");
  // Channel 2 stays 0 although its request went out: a refused request stores nothing.
  EXPECT_EQ(board().digital.output_configs, (Bytes{0x01, 0x02, 0x00, 0x00}));
  ASSERT_EQ(requests().size(), 3U);
  // Values run one ahead of channels, so channel 2 with value 3 is 0x0203, and a mix-up of the two
  // would show.
  EXPECT_EQ(requests()[0].bytes, record(Word{0x0001}));
  EXPECT_EQ(requests()[1].bytes, record(Word{0x0102}));
  EXPECT_EQ(requests()[2].bytes, record(Word{0x0203}));
}

TEST_F(DigitalTest, BulkSetterCountAndArrayChecks) {
  open_board("QEVA-3105");
  const std::uint8_t config = 0x01;
  // With a count of 0 or less the loop has no channel to visit and reports success.
  EXPECT_EQ(SetDOConfigAll(handle, 0, &config), 0);
  EXPECT_EQ(SetDOConfigAll(handle, -1, &config), 0);
  EXPECT_EQ(SetDIConfigAll(handle, 0, nullptr), 0);
  // A null array is an error only when there is an element to read; with a count of 0 it passes.
  EXPECT_EQ(SetDIConfigAll(handle, 1, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace test
