// Analog readings, their text conversion, input ranges and the channel enable mask.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>

#include "support/board_test.hpp"

namespace test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- reading text conversion, through both reading records --------------------------------

struct Conversion {
  const char* name;
  std::string text;  // the board's raw text; 8 bytes fill the field without a terminator
  double expected;   // as atof gives it in the "C" locale, before narrowing to float
};

void PrintTo(const Conversion& row, std::ostream* os) { *os << row.name; }

// The EmbeddedNulEndsText row passes the length 8 because a plain literal would end at the NUL.
// Its literal is split after \0 since the digits that follow would otherwise join the octal
// escape, making \077. The "FullEight" rows use the whole field, so nothing but the field's length
// ends them, and the nine-digit row loses its last digit: 123456789 reads as 12345678.
const Conversion kConversions[] = {
    {"Plain", "12.5", 12.5},
    {"Negative", "-3.25", -3.25},
    {"PlusSign", "+7", 7.0},
    {"LeadingBlanks", "   42.0", 42.0},
    {"LeadingTabAndNewline", "\t\n-1.5", -1.5},
    {"Exponent", "1.5e2", 150.0},
    {"NegativeExponent", "-2E-3", -2e-3},
    {"TrailingGarbage", "12abc", 12.0},
    {"TrailingBlank", "9.75 ", 9.75},
    {"CommaStopsTheNumber", "1,5", 1.0},
    {"NoNumber", "abc", 0.0},
    {"Empty", "", 0.0},
    {"OnlyBlanks", "        ", 0.0},
    {"LoneSign", "-", 0.0},
    {"Hexadecimal", "0x1A", 26.0},
    {"Infinity", "-inf", -kInf},
    {"NarrowedFromDouble", "0.1", 0.1},
    {"FullEightDigits", "12345678", 12345678.0},
    {"FullEightNegative", "-1.23456", -1.23456},
    {"FullEightExponent", "1.25e+03", 1250.0},
    {"EmbeddedNulEndsText",
     std::string("5\0"
                 "777777",
                 8),
     5.0},
    {"LongerTextCutToField", "123456789", 12345678.0},
};

// Reads the same text through two different requests, one channel at a time and as a block, so
// both conversions are held to the same table.
class ReadingTextTest : public BoardTest, public ::testing::WithParamInterface<Conversion> {
 protected:
  // The base set-up has to run first. Opening resets the board, so the texts are filled in only
  // after that.
  void SetUp() override {
    BoardTest::SetUp();
    open_board("QEVA-3105");
    // Every neighbour holds a full text of digits: a conversion that runs past its own 8 bytes
    // picks them up.
    for (unsigned channel = 0; channel < 8; ++channel) board().analog.set_text(channel, "99999999");
  }

  // The presets -1 and 77 differ from a good reading's status 0 and from the expected values in
  // use, so outputs left unwritten show up.
  float read_single(unsigned channel) {
    float value = -1.0F;
    std::uint8_t status = 77;
    EXPECT_EQ(AI_GetFloatValue(handle, static_cast<int>(channel), &value, &status), 0);
    EXPECT_EQ(status, 0);
    return value;
  }

  // Asks for eight entries whichever channel is wanted, so the channel must be 0 to 7 and its
  // neighbours are converted in the same call.
  float read_block(unsigned channel) {
    float values[8];
    std::uint8_t statuses[8];
    EXPECT_EQ(AI_GetFloatValues(handle, 8, values, statuses), 0);
    EXPECT_EQ(statuses[channel], 0);
    return values[channel];
  }
};

TEST_P(ReadingTextTest, ConvertsAsCLocaleAtofWithinTheField) {
  const Conversion& row = GetParam();
  // Narrowed in the same way as the reading, which allows an exact comparison: 0.1 as a double is
  // not equal to 0.1F.
  const float expected = static_cast<float>(row.expected);
  // The first, a middle and the last channel. In the block, a conversion that overruns channel 0
  // or 3 meets the digits of the next entry, while channel 7 has no entry after it.
  for (const unsigned channel : {0U, 3U, 7U}) {
    board().analog.set_text(channel, row.text);
    EXPECT_EQ(read_single(channel), expected) << "single record, channel " << channel;
    EXPECT_EQ(read_block(channel), expected) << "block record, channel " << channel;
    // Puts the digits back, so the next round again has only full neighbours.
    board().analog.set_text(channel, "99999999");
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadingTextTest, ::testing::ValuesIn(kConversions), RowName{});

// Kept out of the table because NaN is unequal to itself, so EXPECT_EQ would fail even on a
// correct reading.
TEST_F(ReadingTextTest, NotANumberText) {
  board().analog.set_text(2, "nan");
  EXPECT_TRUE(std::isnan(read_single(2)));
  EXPECT_TRUE(std::isnan(read_block(2)));
}

// Restores the "C" locale however the test ends.
struct LocaleGuard {
  // setlocale acts on the whole process, so a locale left behind would reach later tests. The
  // destructor also runs when a skip or a failed ASSERT returns early.
  ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
};

TEST_F(ReadingTextTest, CommaLocaleOfTheApplicationDoesNotChangeTheConversion) {
  LocaleGuard guard;
  // A null result means the locale could not be set and the old one is still in force, so there is
  // nothing to test.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
  // Makes sure the comma really is in force; with a point, the checks below would pass without
  // proving anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  board().analog.set_value(1, 12.5);
  // Converted under the comma locale, "-0.25e1" would stop at the point and give -0, and "3,75"
  // would give 3.75. The expected results are -2.5 and 3.
  board().analog.set_text(4, "-0.25e1");
  board().analog.set_text(5, "3,75");
  EXPECT_EQ(read_single(1), 12.5F);
  EXPECT_EQ(read_block(1), 12.5F);
  EXPECT_EQ(read_single(4), -2.5F);
  EXPECT_EQ(read_block(4), -2.5F);
  EXPECT_EQ(read_single(5), 3.0F);  // a comma is no decimal point for the board
  EXPECT_EQ(read_block(5), 3.0F);
  // The application's own locale is left as it set it.
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
}

// ---- AI_GetFloatValue ----------------------------------------------------------------------

TEST_F(BoardTest, GetFloatValueSendsChannelAndClearedText) {
  open_board("QEVA-3105");
  // -17.125 is exact in binary and its seven characters fit the text field, so the reading can be
  // compared exactly.
  board().analog.set_value(6, -17.125);
  float value = 0;
  std::uint8_t status = 9;
  ASSERT_EQ(AI_GetFloatValue(handle, 6, &value, &status), 0);
  EXPECT_EQ(value, -17.125F);
  EXPECT_EQ(status, 0);
  const sim::LoggedRequest sent = only_request();
  EXPECT_EQ(sent.code, 0x102AU);
  ASSERT_EQ(sent.bytes.size(), 16U);
  // Compares the channel (4 bytes) and the text field (8 bytes), which must be zero when sent.
  // What the last four bytes of the record hold is left open.
  EXPECT_EQ(Bytes(sent.bytes.begin(), sent.bytes.begin() + 12),
            record(std::int32_t{6}, std::uint64_t{0}));
}

TEST_F(BoardTest, GetFloatValueRejectsPointersBeforePresetting) {
  open_board("QEVA-3105");
  float value = 3.5F;
  std::uint8_t status = 7;
  EXPECT_EQ(AI_GetFloatValue(handle, 0, nullptr, &status), ERR_INVALID_PARAMETER);
  EXPECT_EQ(AI_GetFloatValue(handle, 0, &value, nullptr), ERR_INVALID_PARAMETER);
  // The pointer that was valid keeps its value: both pointers are checked before the outputs are
  // preset to 0 and 255.
  EXPECT_EQ(value, 3.5F);
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(requests().empty());
}

struct ChannelRejection {
  const char* name;
  const char* model;  // nullptr: no board identified
  int channel;
};

class RejectedAnalogChannelTest : public BoardTest,
                                  public ::testing::WithParamInterface<ChannelRejection> {};

TEST_P(RejectedAnalogChannelTest, NoRequestAndNoReadingPreset) {
  const ChannelRejection& row = GetParam();
  // With no board opened, the totals set to 0 in SetUp leave channel 0 out of range. The 3 is just
  // a number to pass in; the fixture's handle stays -1, so TearDown closes nothing.
  const int fd = row.model != nullptr ? open_board(row.model) : 3;
  float value = 3.5F;
  std::uint8_t status = 7, range = 7;
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(AI_GetFloatValue(fd, row.channel, &value, &status), ERR_INVALID_PARAMETER);
    EXPECT_EQ(AI_GetInputRange(fd, row.channel, &range), ERR_INVALID_PARAMETER);
  });
  // The two calls differ on a bad channel: AI_GetFloatValue has already preset its outputs to 0
  // and 255, while AI_GetInputRange leaves the caller's 7 alone.
  EXPECT_EQ(value, 0.0F);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(range, 7);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(requests().empty());
}

// The valid channels of the QEVA-3105 are 0 to 7, so 8 is the first one refused. 256 would turn
// into channel 0 if it were cut to a byte before the check.
INSTANTIATE_TEST_SUITE_P(Channels, RejectedAnalogChannelTest,
                         ::testing::Values(ChannelRejection{"Negative", "QEVA-3105", -1},
                                           ChannelRejection{"AtTotal", "QEVA-3105", 8},
                                           ChannelRejection{"FarAbove", "QEVA-3105", 256},
                                           ChannelRejection{"MostNegative", "QEVA-3105",
                                                            std::numeric_limits<int>::min()},
                                           ChannelRejection{"ModelWithoutAnalog", "QEVA-3140", 0},
                                           ChannelRejection{"NoBoardIdentified", nullptr, 0}),
                         RowName{});

TEST_F(BoardTest, GetFloatValueFailureLeavesNoReading) {
  open_board("QEVA-3105");
  // The record comes back with the text "12" and status 0, which would be a good reading of 12.
  // The result -1 must outweigh it, leaving the presets 0 and 255.
  board().answer(0x102A, writes(record(std::int32_t{3}, '1', '2', '\0', '\0', '\0', '\0', '\0',
                                       '\0', std::uint8_t{0}),
                                -1));  // writes, but refuses
  float value = 3.5F;
  std::uint8_t status = 7;
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_GetFloatValue(handle, 3, &value, &status), -1); });
  EXPECT_EQ(out, "lib: AI_GetFloatValue AI Channel#3: failed!!! ret=0xffffffff\r\n");
  EXPECT_EQ(value, 0.0F);
  EXPECT_EQ(status, 255);
}

TEST_F(BoardTest, NonZeroReadingStatusGivesNoValueWhateverTheText) {
  open_board("QEVA-3105");
  // Status 3 arrives together with the valid text "12.5". The call still returns 0, hands the
  // status on and gives 0.0, so callers have to look at the status and not just the result.
  board().answer(0x102A, writes(record(std::int32_t{2}, '1', '2', '.', '5', '\0', '\0', '\0', '\0',
                                       std::uint8_t{3})));
  float value = 1.0F;
  std::uint8_t status = 0;
  ASSERT_EQ(AI_GetFloatValue(handle, 2, &value, &status), 0);
  EXPECT_EQ(value, 0.0F);
  EXPECT_EQ(status, 3);
}

TEST_F(BoardTest, DisabledAndOpenInputsReportTheBoardStatus) {
  open_board("QEVA-3105");
  for (unsigned channel = 0; channel < 8; ++channel) board().analog.set_value(channel, 1.5);
  board().analog.open_inputs = 0x10;                 // input 4 is open
  // 0xF7 is 1111 0111 in binary: bit 3 is clear and the other channels stay on.
  ASSERT_EQ(AI_SetChannelEnabled(handle, 0xF7), 0);  // channel 3 off
  ASSERT_EQ(AI_SetBurnoutDetect(handle, 1), 0);

  float single = 9.0F;
  std::uint8_t single_status = 0;
  ASSERT_EQ(AI_GetFloatValue(handle, 3, &single, &single_status), 0);
  EXPECT_EQ(single, 0.0F);
  EXPECT_EQ(single_status, sim::AnalogState::kStatusDisabled);

  float values[8];
  std::uint8_t statuses[8];
  ASSERT_EQ(AI_GetFloatValues(handle, 8, values, statuses), 0);
  const float expected_values[8] = {1.5F, 1.5F, 1.5F, 0.0F, 0.0F, 1.5F, 1.5F, 1.5F};
  // Channel 3 reports 1 for disabled and channel 4 reports 2 for open. The values above are 0.0 at
  // exactly these two entries, although the board was given 1.5 for them as well.
  const std::uint8_t expected_statuses[8] = {0, 0, 0, 1, 2, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(values[i], expected_values[i]) << "entry " << i;
    EXPECT_EQ(statuses[i], expected_statuses[i]) << "entry " << i;
  }
}

// ---- AI_GetFloatValues ---------------------------------------------------------------------

TEST_F(BoardTest, GetFloatValuesWritesOnlyTheRequestedEntries) {
  open_board("QEVA-3105");
  for (unsigned channel = 0; channel < 8; ++channel)
    board().analog.set_value(channel, 10.0 + channel);
  // -1 and 77 mark entries that must not be written. With a count of 3, entries 0 to 2 become 10,
  // 11 and 12 with status 0, and the other five keep their marks.
  float values[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::uint8_t statuses[8] = {77, 77, 77, 77, 77, 77, 77, 77};
  ASSERT_EQ(AI_GetFloatValues(handle, 3, values, statuses), 0);
  EXPECT_EQ(only_request().code, 0x102BU);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(values[i], i < 3 ? 10.0F + static_cast<float>(i) : -1.0F) << "entry " << i;
    EXPECT_EQ(statuses[i], i < 3 ? 0 : 77) << "entry " << i;
  }
}

TEST_F(BoardTest, GetFloatValuesChecksCountAndArraysWithoutRequest) {
  open_board("QEVA-3105");
  // Nine entries, so that a count of 9 that was wrongly accepted would still stay inside the
  // arrays.
  float values[9] = {};
  std::uint8_t statuses[9] = {};
  for (const int count : {0, 9, -1, std::numeric_limits<int>::min()})
    EXPECT_EQ(AI_GetFloatValues(handle, count, values, statuses), ERR_INVALID_PARAMETER)
        << "count " << count;
  EXPECT_EQ(AI_GetFloatValues(handle, 1, nullptr, statuses), ERR_INVALID_PARAMETER);
  EXPECT_EQ(AI_GetFloatValues(handle, 1, values, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(requests().empty());
}

// The block reading has no check against the model's channel total, unlike the single reading,
// which refuses channel 0 on this model. The request goes out and the board answers with a
// disabled status.
TEST_F(BoardTest, GetFloatValuesAsksEvenABoardWithoutAnalogInputs) {
  open_board("QEVA-3140");
  float values[8];
  std::uint8_t statuses[8];
  ASSERT_EQ(AI_GetFloatValues(handle, 8, values, statuses), 0);
  EXPECT_EQ(only_request().code, 0x102BU);
  EXPECT_EQ(statuses[0], sim::AnalogState::kStatusDisabled);
}

TEST_F(BoardTest, GetFloatValuesFailureLeavesArrays) {
  open_board("QEVA-3105");
  board().fail(0x102B, 0x2A);
  float values[2] = {4.0F, 4.0F};
  std::uint8_t statuses[2] = {5, 5};
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_GetFloatValues(handle, 2, values, statuses), 0x2A); });
  EXPECT_EQ(out, "lib: AI_GetFloatValues ALL failed!!! ret=0x2a\r\n");
  // The arrays keep the caller's contents on failure, while the single reading presets its outputs
  // to 0 and 255.
  EXPECT_EQ(values[1], 4.0F);
  EXPECT_EQ(statuses[0], 5);
}

// ---- input ranges --------------------------------------------------------------------------

TEST_F(BoardTest, GetInputRangeSendsZeroRangeAndHandsBackLowByte) {
  open_board("QEVA-3105");
  // The range field is 32 bits wide but the output is one byte: of 0x102 only the low byte 2 is
  // returned.
  board().answer(0x1026, writes(record(std::int32_t{5}, std::uint32_t{0x102})));
  std::uint8_t range = 0;
  ASSERT_EQ(AI_GetInputRange(handle, 5, &range), 0);
  EXPECT_EQ(range, 2);
  EXPECT_EQ(only_request().bytes, record(std::int32_t{5}, std::uint32_t{0}));
  EXPECT_EQ(AI_GetInputRange(handle, 5, nullptr), ERR_INVALID_PARAMETER);
  // Still the one request from the first call, so the null output was refused before anything was
  // sent.
  EXPECT_EQ(requests().size(), 1U);
}

TEST_F(BoardTest, SetInputRangeZeroExtendsAndChecksNoChannel) {
  open_board("QEVA-3105");
  ASSERT_EQ(AI_SetInputRange(handle, 7, 0x0F), 0);
  EXPECT_EQ(only_request().bytes, record(std::int32_t{7}, std::uint32_t{0x0F}));
  std::uint8_t range = 0;
  ASSERT_EQ(AI_GetInputRange(handle, 7, &range), 0);
  EXPECT_EQ(range, 0x0F);

  open_board("QEVA-3140");  // no analog inputs: the driver decides
  // The library passes channel 200 on unchecked; the -1 is the driver's refusal, and the request
  // is still logged with that channel.
  std::string out = captured_stdout([&] { EXPECT_EQ(AI_SetInputRange(handle, 200, 5), -1); });
  EXPECT_EQ(out, "lib: AI_SetInputRange AI Channel#200: i_byRange=5 failed! ret=0xffffffff \r\n");
  EXPECT_EQ(only_request().bytes, record(std::int32_t{200}, std::uint32_t{5}));

  open_board("QEVA-3105");
  out = captured_stdout([&] { EXPECT_EQ(AI_SetInputRange(handle, -1, 0xFF), -1); });
  EXPECT_EQ(out, "lib: AI_SetInputRange AI Channel#-1: i_byRange=255 failed! ret=0xffffffff \r\n");
  // The channel keeps its sign as a 32-bit -1, whereas the range is unsigned and 0xFF becomes
  // 0x000000FF instead of another -1.
  EXPECT_EQ(only_request().bytes, record(std::int32_t{-1}, std::uint32_t{0xFF}));
}

TEST_F(BoardTest, GetInputRangeFailureLine) {
  open_board("QEVA-3105");
  board().fail(0x1026, -1);
  std::uint8_t range = 9;
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_GetInputRange(handle, 4, &range), -1); });
  EXPECT_EQ(out, "lib: AI_GetInputRange AI Channel#4: failed!!! ret=0xffffffff\r\n");
  EXPECT_EQ(range, 9);
}

TEST_F(BoardTest, GetInputRangeAllStopsAtTheFirstChannelTheBoardLacks) {
  open_board("QEVA-3105");
  for (unsigned channel = 0; channel < 8; ++channel) board().analog.ranges[channel] = channel + 1;
  // Ten entries are asked of a board with eight channels. Entries 0 to 7 receive 1 to 8, entry 8
  // is zeroed before its channel is refused, and entry 9 is not reached. The refusal comes from
  // the channel check, so there are eight requests and no printed line.
  std::uint8_t ranges[10];
  std::fill(std::begin(ranges), std::end(ranges), 0xEE);
  const std::string out = captured_stdout(
      [&] { EXPECT_EQ(AI_GetInputRangeAll(handle, 10, ranges), ERR_INVALID_PARAMETER); });
  EXPECT_EQ(out, "");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ranges[i], i + 1) << "channel " << i;
  EXPECT_EQ(ranges[8], 0);
  EXPECT_EQ(ranges[9], 0xEE);
  EXPECT_EQ(board().request_count(0x1026), 8U);
}

TEST_F(BoardTest, GetInputRangeAllZeroesTheFailingChannel) {
  open_board("QEVA-3105");
  board().analog.ranges = {4, 4, 4, 4, 4, 4, 4, 4};
  // Failure counting starts at 1 and channels at 0, so the third request is channel 2. Its entry
  // is zeroed, the two before it keep the 4 they read, and the two after it keep 9.
  board().fail(0x1026, 0x77, sim::FailMode::OnCall, 3);
  std::uint8_t ranges[5] = {9, 9, 9, 9, 9};
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_GetInputRangeAll(handle, 5, ranges), 0x77); });
  EXPECT_EQ(out, "lib: AI_GetInputRange AI Channel#2: failed!!! ret=0x77\r\n");
  EXPECT_EQ(Bytes(ranges, ranges + 5), (Bytes{4, 4, 0, 9, 9}));
}

TEST_F(BoardTest, SetInputRangeAllStopsAtTheDriversFirstRefusal) {
  open_board("QEVA-3105");
  const std::uint8_t ranges[4] = {1, 2, 3, 4};
  // Refuses the third write, which is channel 2. Channels 0 and 1 keep their new ranges, as the
  // wrapper does not undo earlier writes, and channel 3 is not attempted.
  board().fail(0x1027, -1, sim::FailMode::OnCall, 3);
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(AI_SetInputRangeAll(handle, 4, ranges), -1); });
  EXPECT_EQ(out, "lib: AI_SetInputRange AI Channel#2: i_byRange=3 failed! ret=0xffffffff \r\n");
  EXPECT_EQ(board().request_count(0x1027), 3U);
  EXPECT_EQ(board().analog.ranges[0], 1U);
  EXPECT_EQ(board().analog.ranges[1], 2U);
  EXPECT_EQ(board().analog.ranges[2], 0U);

  board().clear_requests();
  // A count of zero or less is a successful call that does nothing, and a null array is accepted
  // with it.
  EXPECT_EQ(AI_SetInputRangeAll(handle, 0, ranges), 0);
  EXPECT_EQ(AI_SetInputRangeAll(handle, -3, nullptr), 0);
  EXPECT_TRUE(requests().empty());
}

TEST_F(BoardTest, RangeWrappersRefuseANullArrayBeforeAnyRequest) {
  open_board("QEVA-3105");
  EXPECT_EQ(AI_GetInputRangeAll(handle, 1, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(AI_SetInputRangeAll(handle, 8, nullptr), ERR_INVALID_PARAMETER);
  // The null check applies only when there is something to read; with a count of 0 the same null
  // array succeeds.
  EXPECT_EQ(AI_GetInputRangeAll(handle, 0, nullptr), 0);
  EXPECT_TRUE(requests().empty());
}

// ---- enable mask ---------------------------------------------------------------------------

TEST_F(BoardTest, ChannelEnabledMaskRoundTripsUnchecked) {
  open_board("QEVA-3140");  // no analog inputs, still asked
  ASSERT_EQ(AI_SetChannelEnabled(handle, 0xA5), 0);
  EXPECT_EQ(only_request().bytes, Bytes{0xA5});
  std::uint8_t mask = 0;
  ASSERT_EQ(AI_GetChannelEnabled(handle, &mask), 0);
  EXPECT_EQ(mask, 0xA5);
  EXPECT_EQ(AI_GetChannelEnabled(handle, nullptr), ERR_INVALID_PARAMETER);
  // One set and one get; the call with the null output added no request.
  EXPECT_EQ(requests().size(), 2U);
}

TEST_F(BoardTest, ChannelEnabledFailureLines) {
  open_board("QEVA-3105");
  board().fail(0x1028, -1);
  board().fail(0x1029, -1);
  std::uint8_t mask = 0x33;
  // Both requests are armed to fail, and each prints its own line. The mask 0x0B appears as 0xb,
  // since it is printed in hexadecimal without padding.
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(AI_GetChannelEnabled(handle, &mask), -1);
    EXPECT_EQ(AI_SetChannelEnabled(handle, 0x0B), -1);
  });
  EXPECT_EQ(out,
            "lib: AI_GetChannelEnabled failed!!! ret=0xffffffff\r\n"
            "lib: AI_SetChannelEnabled - i_byEnabledMask=0xb failed! ret=0xffffffff \r\n");
  EXPECT_EQ(mask, 0x33);
}

}  // namespace
}  // namespace test
