// The digital value word, the output word and single outputs.
#include "support/board_test.hpp"

namespace test {
namespace {

// Checks how DIO_GetValues, DO_SetValues and DO_SetValue pack and unpack their words. The
// parameterized rows script one answer word and compare the two fields cut from it for each model.
// The remaining tests cover the order of the argument and device type checks, driver failures, the
// exact records sent, and a round trip in which written outputs are read back from the simulated
// board.
struct ValueSplit {
  const char* name;
  const char* model;
  std::uint32_t word;
  std::uint32_t first, second;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const ValueSplit& row, std::ostream* out) { *out << row.name; }

class ValueWordTest : public BoardTest, public ::testing::WithParamInterface<ValueSplit> {};

TEST_P(ValueWordTest, SplitsTheWordByModelLayout) {
  const ValueSplit& row = GetParam();
  open_board(row.model);
  board().answer(0x1005, writes(record(row.word)));
  // Neither start value equals an expected field in the table, so an output left unwritten fails
  // the row.
  std::uint32_t first = 0xDEAD, second = 0xBEEF;
  int result = -1;
  const std::string out =
      captured_stdout([&] { result = DIO_GetValues(handle, 1, 1, &first, &second); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(first, row.first);
  EXPECT_EQ(second, row.second);
  EXPECT_EQ(out, "");
  EXPECT_EQ(only_request().code, 0x1005U);
}

// The QEVA-3120 has 12-bit fields: 0x12345678 shifted right by 8 and masked gives 0x456, and
// shifted by 20 gives 0x123. The other two models use bytes: bits 16 to 23 give 0x34 and bits 24
// to 31 give 0x12.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ValueWordTest,
    ::testing::Values(ValueSplit{"Qeva3120", "QEVA-3120", 0x12345678, 0x456, 0x123},
                      ValueSplit{"Qeva3140", "QEVA-3140", 0x12345678, 0x34, 0x12},
                      ValueSplit{"Qeva3105", "QEVA-3105", 0x12345678, 0x34, 0x12},
                      ValueSplit{"Qeva3120HighBits", "QEVA-3120", 0x8F00A500, 0xA5, 0x8F0},
                      ValueSplit{"Qeva3140LowBitsIgnored", "QEVA-3140", 0x8F00A500, 0, 0x8F},
                      ValueSplit{"Qeva3105AllOnes", "qeva-3105", 0xFFFFFFFF, 0xFF, 0xFF},
                      ValueSplit{"Qeva3120AllOnes", "QEVA-3120", 0xFFFFFFFF, 0xFFF, 0xFFF}),
    RowName{});

TEST_F(BoardTest, GetValuesChecksRequestedPointersBeforeDeviceType) {
  // Unidentified: the pointer check still comes first.
  std::uint32_t value = 0;
  // Only a set with a positive count needs its pointer, so here the null first pointer is the one
  // refused.
  EXPECT_EQ(DIO_GetValues(3, 1, 0, nullptr, &value), ERR_NULL_ARGUMENT);
  EXPECT_EQ(DIO_GetValues(3, 0, 8, &value, nullptr), ERR_NULL_ARGUMENT);
  open_board();
  EXPECT_EQ(DIO_GetValues(handle, 8, 8, &value, nullptr), ERR_NULL_ARGUMENT);
  EXPECT_TRUE(requests().empty());
}

TEST_F(BoardTest, GetValuesWithoutRequestedSetsStillIssuesRequest) {
  open_board();
  // A count of zero or below means the set is not wanted, and its pointer may then be null.
  EXPECT_EQ(DIO_GetValues(handle, 0, -5, nullptr, nullptr), 0);
  EXPECT_EQ(only_request().code, 0x1005U);
  board().clear_requests();
  std::uint32_t second = 77;
  EXPECT_EQ(DIO_GetValues(handle, -1, 1, nullptr, &second), 0);
  EXPECT_EQ(second, 0U);
}

TEST_F(BoardTest, GetValuesRefusesUnknownDeviceTypesWithoutRequest) {
  std::uint32_t first = 1, second = 2;
  EXPECT_EQ(DIO_GetValues(3, 1, 1, &first, &second), ERR_DEVICE_NOT_SUPPORTED);  // at load
  open_board("QEVA-3130");
  const std::string out = captured_stdout(
      [&] { EXPECT_EQ(DIO_GetValues(handle, 1, 1, &first, &second), ERR_DEVICE_NOT_SUPPORTED); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(first, 1U);
  EXPECT_EQ(second, 2U);
  EXPECT_TRUE(requests().empty());
}

TEST_F(BoardTest, DigitalValueOperationsPassDriverFailuresSilently) {
  open_board("QEVA-3120");
  // The answer fills the record with ones yet returns -1, so outputs still at 5 and 6 show that
  // the result is checked before anything is copied.
  board().answer(0x1005, writes(record(0xFFFFFFFFU), -1));  // writes, but refuses
  board().fail(0x1006, 0x51);
  board().fail(0x1009, -1);
  std::uint32_t first = 5, second = 6;
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(DIO_GetValues(handle, 1, 1, &first, &second), -1);
    EXPECT_EQ(DO_SetValues(handle, 0, 1), 0x51);
    EXPECT_EQ(DO_SetValue(handle, 1, 1), -1);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(first, 5U);
  EXPECT_EQ(second, 6U);
}

TEST_F(BoardTest, SetValuesSendsWordUncheckedOnAnyBoard) {
  open_board("not identified");
  // The reserved argument leaves no trace in the record: all three values send the same word.
  for (const std::int32_t reserved : {0, -1, 12345}) {
    board().clear_requests();
    EXPECT_EQ(DO_SetValues(handle, reserved, 0xFFFFFFFF), 0);
    EXPECT_EQ(only_request().bytes, record(0xFFFFFFFFU));
    EXPECT_EQ(only_request().code, 0x1006U);
  }
}

TEST_F(BoardTest, SetValuePacksChannelLowByteAndValue) {
  open_board();
  struct Case {
    std::int32_t channel;
    std::uint8_t value;
    std::uint16_t word;
  };
  // The channel's low byte goes in the high half: 256 is 0x100, so its low byte 0 gives 0x0001,
  // while -1 gives 0xFF01.
  for (const Case c :
       {Case{5, 1, 0x0501}, Case{256, 1, 0x0001}, Case{-1, 1, 0xFF01}, Case{0, 0xAB, 0x00AB}}) {
    board().clear_requests();
    DO_SetValue(handle, c.channel, c.value);  // the driver may refuse; the record is what counts
    EXPECT_EQ(only_request().code, 0x1009U);
    EXPECT_EQ(only_request().bytes, record(c.word)) << "channel " << c.channel;
  }
}

TEST_F(BoardTest, OutputsWrittenReadBackThroughValueWord) {
  open_board("QEVA-3105");
  board().digital.inputs = 0x15;
  // The outputs go from 1001 to 1011 when output 1 is set, then to 1010 when output 0 is cleared,
  // which is the 0xA read back.
  ASSERT_EQ(DO_SetValues(handle, 0, 0x9), 0);
  ASSERT_EQ(DO_SetValue(handle, 1, 1), 0);
  ASSERT_EQ(DO_SetValue(handle, 0, 0), 0);
  std::uint32_t inputs = 0, outputs = 0;
  ASSERT_EQ(DIO_GetValues(handle, 5, 4, &inputs, &outputs), 0);
  EXPECT_EQ(inputs, 0x15U);
  EXPECT_EQ(outputs, 0xAU);
  EXPECT_EQ(DO_SetValue(handle, 4, 1), -1);  // the board has outputs 0 to 3
}

}  // namespace
}  // namespace test
