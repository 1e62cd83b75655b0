// The four single download requests: download mode, mode byte, download start, one packet.
#include <algorithm>
#include <climits>

#include "support/board_test.hpp"

namespace test {
namespace {

// The result is printed as unsigned hex, so -1 appears as 0xffffffff and 0x1234 as 0x1234. The
// head is the text up to the function name, without a trailing space.
std::string failure_line(const char* head, int result) {
  char line[160];
  std::snprintf(line, sizeof line, "%s failed!!! ret=0x%x\r\n", head,
                static_cast<unsigned>(result));
  return line;
}

// The board is not opened here, so tests built directly on this fixture call open_board()
// themselves.
class DownloadRequestsTest : public BoardTest {};

// FWDL_ChgToDownloadMode and FWDL_DownloadStart share their shape.
struct ModeStep {
  const char* name;
  // The library function under test. Both steps take just the handle, which lets one test body
  // serve the two.
  int (*step)(int);
  std::uint32_t code;
  const char* head;  // "lib: FWDL_ChgToDownloadMode"
};
void PrintTo(const ModeStep& row, std::ostream* out) { *out << row.name; }

class DownloadModeStepTest : public DownloadRequestsTest,
                             public ::testing::WithParamInterface<ModeStep> {};

TEST_P(DownloadModeStepTest, SendsNullRecordAndWritesSuccessLine) {
  open_board();
  board().bootloader.phase = sim::BootloaderState::Phase::DownloadMode;  // start needs it
  // Starts at a failure value, so the 0 checked below must come from the call.
  int result = -1;
  const std::string out = captured_stdout([&] { result = GetParam().step(handle); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, std::string(GetParam().head) + " ok.\r\n");
  const auto request = only_request();
  EXPECT_EQ(request.code, GetParam().code);
  EXPECT_TRUE(request.null_address);
}

TEST_P(DownloadModeStepTest, DriverFailureIsPassedThroughWithLine) {
  open_board();
  // One negative and one positive value show that the driver's result is returned unchanged and
  // not mapped to a library error. The failure is armed for a single call, so it is set again on
  // each pass.
  for (const int failure : {-1, 0x1234}) {
    board().fail(GetParam().code, failure, sim::FailMode::Once);
    int result = 0;
    const std::string out = captured_stdout([&] { result = GetParam().step(handle); });
    EXPECT_EQ(result, failure);
    EXPECT_EQ(out, failure_line(GetParam().head, failure));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, DownloadModeStepTest,
                         ::testing::Values(ModeStep{"ChgToDownloadMode", FWDL_ChgToDownloadMode,
                                                    0x1030, "lib: FWDL_ChgToDownloadMode"},
                                           ModeStep{"DownloadStart", FWDL_DownloadStart, 0x1032,
                                                    "lib: FWDL_DownloadStart"}),
                         RowName{});

// The board was opened but never switched to download mode, so the simulator answers -1. The
// library makes no check of its own: it issues the request and reports the refusal.
TEST_F(DownloadRequestsTest, StartIsRefusedByBoardOutsideDownloadMode) {
  open_board();
  int result = 0;
  const std::string out = captured_stdout([&] { result = FWDL_DownloadStart(handle); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "lib: FWDL_DownloadStart failed!!! ret=0xffffffff\r\n");
}

// The byte 0xAB is configured from the start, yet the first read gives 0, because the simulator
// reports it only after the change to download mode. Starting mode at 0x55 proves that the first
// read really stores the 0.
TEST_F(DownloadRequestsTest, ReadModeReportsModeByteOfEachPhase) {
  open_board();
  board().bootloader.download_mode_byte = 0xAB;
  std::uint8_t mode = 0x55;
  std::string out = captured_stdout([&] { EXPECT_EQ(FWDL_ReadMode(handle, &mode), 0); });
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(out, "lib: FWDL_ReadMode - *o_mode=0x0 ok.\r\n");

  captured_stdout([&] { FWDL_ChgToDownloadMode(handle); });
  // Drops the first read and the mode change from the log, since only_request() is meant for a log
  // holding a single request.
  board().clear_requests();
  out = captured_stdout([&] { EXPECT_EQ(FWDL_ReadMode(handle, &mode), 0); });
  EXPECT_EQ(mode, 0xAB);
  EXPECT_EQ(out, "lib: FWDL_ReadMode - *o_mode=0xab ok.\r\n");
  const auto request = only_request();
  EXPECT_EQ(request.code, 0x1031U);
  EXPECT_FALSE(request.null_address);
  EXPECT_EQ(request.bytes.size(), 1U);
}

TEST_F(DownloadRequestsTest, ReadModeNullOutputIsRefusedSilently) {
  open_board();
  int result = 0;
  const std::string out = captured_stdout([&] { result = FWDL_ReadMode(handle, nullptr); });
  EXPECT_EQ(result, ERR_INVALID_PARAMETER);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(requests().empty());
}

// The driver puts 0x77 into its record and then fails. The caller's byte must keep 0x55, so the
// library may copy the mode out only after it has seen a result of 0.
TEST_F(DownloadRequestsTest, ReadModeFailureLeavesOutputAlone) {
  open_board();
  board().answer(0x1031, writes({0x77}, -1));  // writes the byte, but refuses
  std::uint8_t mode = 0x55;
  int result = 0;
  const std::string out = captured_stdout([&] { result = FWDL_ReadMode(handle, &mode); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(mode, 0x55);
  EXPECT_EQ(out, "lib: FWDL_ReadMode failed!!! ret=0xffffffff\r\n");
}

// ---- FWDL_TransmitPacket ---------------------------------------------------------------------

constexpr std::size_t kReplyLengthOffset = 76;
// The record is laid out as 4 bytes of send length, 72 of send data, 4 of reply length at 76 and
// 16 of reply data at 80, which makes 96 bytes.
constexpr std::size_t kReplyDataOffset = 80;

// A driver answer that reports `length` as the reply length and fills reply data with
// 0x10, 0x11, ... (all 16 bytes).
sim::Answer reply_of_length(std::int32_t length, int result = 0) {
  // Both values are captured by copy because the answer is kept by the board and runs after this
  // function has returned.
  return [length, result](sim::Board&, std::span<std::uint8_t> record) {
    sim::set_field<std::int32_t>(record, kReplyLengthOffset, length);
    for (std::size_t i = 0; i < 16; ++i)
      record[kReplyDataOffset + i] = static_cast<std::uint8_t>(0x10 + i);
    return result;
  };
}

// Everything one call can change. The value -7 marks a result or reply length that was not
// written.
struct Transfer {
  int result = -7;
  std::string out;
  // Four bytes longer than the 16 the record can return, so a copy that runs too far shows up in
  // the tail.
  std::array<std::uint8_t, 20> reply{};
  int reply_length = -7;
};

class DownloadTransmitPacketTest : public DownloadRequestsTest {
 protected:
  void SetUp() override {
    DownloadRequestsTest::SetUp();
    open_board();
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  // Sends the first length bytes of packet with the reply buffer filled with 0xEE, so that any
  // byte the library stores stands out against it.
  Transfer transmit(int length) {
    Transfer transfer;
    transfer.reply.fill(0xEE);
    transfer.out = captured_stdout([&] {
      transfer.result = FWDL_TransmitPacket(handle, packet.data(), length, transfer.reply.data(),
                                            &transfer.reply_length);
    });
    return transfer;
  }

  // Holds 0xA0, 0xA1 and so on. It is longer than the 72 bytes a record can take, and tests may
  // overwrite its start.
  std::array<std::uint8_t, 80> packet{};
};

// The lengths include 0, which on its own would return success, and values that are out of range.
// A null pointer gives the parameter error with all of them, so it is tested ahead of the empty
// packet shortcut.
TEST_F(DownloadTransmitPacketTest, NullPointersAreRefusedBeforeAnythingElse) {
  std::uint8_t reply[16];
  int length = 0;
  const std::string out = captured_stdout([&] {
    for (const int send_length : {0, 7, -1, 100}) {
      EXPECT_EQ(FWDL_TransmitPacket(handle, nullptr, send_length, reply, &length),
                ERR_INVALID_PARAMETER);
      EXPECT_EQ(FWDL_TransmitPacket(handle, packet.data(), send_length, nullptr, &length),
                ERR_INVALID_PARAMETER);
      EXPECT_EQ(FWDL_TransmitPacket(handle, packet.data(), send_length, reply, nullptr),
                ERR_INVALID_PARAMETER);
    }
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(requests().empty());
}

// Success with no request at all. The reply length keeps its -7, so a caller cannot read it after
// sending an empty packet.
TEST_F(DownloadTransmitPacketTest, EmptyPacketReturnsAtOnceWithoutTouchingReply) {
  const Transfer transfer = transmit(0);
  EXPECT_EQ(transfer.result, 0);
  EXPECT_EQ(transfer.reply_length, -7);
  EXPECT_TRUE(std::ranges::all_of(transfer.reply, [](std::uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(transfer.out, "");
  EXPECT_TRUE(requests().empty());
}

// 73 is the first length past the 72-byte send data, and 96 would equal the whole record. The
// extremes guard against arithmetic on the length that overflows before it is compared.
TEST_F(DownloadTransmitPacketTest, LengthOutsideSendDataIsRefusedWithoutRequest) {
  for (const int send_length : {-1, 73, 96, INT_MIN, INT_MAX}) {
    const Transfer transfer = transmit(send_length);
    EXPECT_EQ(transfer.result, ERR_INVALID_PARAMETER) << send_length;
    EXPECT_EQ(transfer.reply_length, -7) << send_length;
    EXPECT_EQ(transfer.out, "") << send_length;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(DownloadTransmitPacketTest, RecordCarriesLengthAndPacketBytesOnly) {
  board().answer(0x1033, reply_of_length(0));
  for (const int send_length : {1, 10, 71, 72}) {
    board().clear_requests();
    EXPECT_EQ(transmit(send_length).result, 0);
    // For a length of 10 this is the 4 length bytes, 10 packet bytes and 82 zeros. The zeros show
    // that neither later packet bytes nor leftover memory reach the driver in the unused part.
    Bytes expected = record(std::int32_t{send_length});
    expected.insert(expected.end(), packet.begin(), packet.begin() + send_length);
    expected.resize(96, 0);
    const auto request = only_request();
    EXPECT_EQ(request.code, 0x1033U);
    EXPECT_EQ(request.bytes, expected) << send_length;
  }
}

// A reply length as the driver reports it, and the length the caller must receive after it is
// limited to 0 to 16.
struct ReplyBound {
  const char* name;
  std::int32_t driver_length;
  int stored_length;
};
void PrintTo(const ReplyBound& row, std::ostream* out) { *out << row.name; }

class DownloadReplyLengthTest : public DownloadTransmitPacketTest,
                                public ::testing::WithParamInterface<ReplyBound> {};

// An out-of-range reply length is limited and not treated as an error, so the result stays 0. For
// a reported 17 the caller gets 16 bytes and a length of 16, and for -3 it gets nothing and a
// length of 0.
TEST_P(DownloadReplyLengthTest, CopiesReplyWithinSixteenBytes) {
  board().answer(0x1033, reply_of_length(GetParam().driver_length));
  const Transfer transfer = transmit(7);
  EXPECT_EQ(transfer.result, 0);
  EXPECT_EQ(transfer.reply_length, GetParam().stored_length);
  for (std::size_t i = 0; i < transfer.reply.size(); ++i) {
    // With a stored length of 6, bytes 0 to 5 must be 0x10 to 0x15 and bytes 6 to 19 must still be
    // 0xEE.
    const bool copied = i < static_cast<std::size_t>(GetParam().stored_length);
    EXPECT_EQ(transfer.reply[i], copied ? 0x10 + i : 0xEE) << "byte " << i;
  }
  EXPECT_EQ(transfer.out, "");  // a successful transfer writes no line
}

INSTANTIATE_TEST_SUITE_P(Bounds, DownloadReplyLengthTest,
                         ::testing::Values(ReplyBound{"Negative", -3, 0},
                                           ReplyBound{"Lowest", INT_MIN, 0},
                                           ReplyBound{"Empty", 0, 0}, ReplyBound{"Six", 6, 6},
                                           ReplyBound{"Full", 16, 16},
                                           ReplyBound{"OneTooMany", 17, 16},
                                           ReplyBound{"Highest", INT_MAX, 16}),
                         RowName{});

// The answer fills in a valid length and data before it fails, so untouched outputs prove that the
// result is checked before anything is copied.
TEST_F(DownloadTransmitPacketTest, DriverFailureLeavesReplyAloneAndNamesLength) {
  board().answer(0x1033, reply_of_length(6, -1));  // writes a reply, but refuses
  Transfer transfer = transmit(71);
  EXPECT_EQ(transfer.result, -1);
  EXPECT_EQ(transfer.reply_length, -7);
  EXPECT_TRUE(std::ranges::all_of(transfer.reply, [](std::uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(transfer.out, "lib: FWDL_TransmitPacket() sendLen=71 failed!!! ret=0xffffffff\r\n");

  // Takes effect ahead of the answer installed above, which would have given -1 again. The second
  // result is positive, and its line carries the new send length.
  board().fail(0x1033, 0x400C0001, sim::FailMode::Once);
  transfer = transmit(3);
  EXPECT_EQ(transfer.result, 0x400C0001);
  EXPECT_EQ(transfer.out, "lib: FWDL_TransmitPacket() sendLen=3 failed!!! ret=0x400c0001\r\n");
}

TEST_F(DownloadTransmitPacketTest, BootloaderAnswersPacketWithReplyFrame) {
  // The bootloader takes packets only after both steps, in this order. Capturing the output keeps
  // their ok lines out of the test log.
  captured_stdout([&] {
    FWDL_ChgToDownloadMode(handle);
    FWDL_DownloadStart(handle);
  });
  // Data packet 0 of the image "abc".
  const Bytes abc = {0x01, 0x00, 0x05, 0x00, 0x00, 0x61, 0x62, 0x63, 0xB9, 0x05};
  // Only the first 10 bytes of packet are replaced. The old pattern behind them is not sent,
  // because the length passed is that of the copied packet.
  std::copy(abc.begin(), abc.end(), packet.begin());
  const Transfer transfer = transmit(static_cast<int>(abc.size()));
  ASSERT_EQ(transfer.result, 0);
  ASSERT_EQ(transfer.reply_length, 6);
  std::uint8_t trailer[2];
  CRC16(transfer.reply.data(), 4, trailer);
  // The accepting reply has its result, 1, at byte 3, followed by the CRC of the four bytes before
  // it. That adds up to the 6 bytes checked above.
  EXPECT_EQ(Bytes(transfer.reply.begin(), transfer.reply.begin() + 6),
            (Bytes{0x01, 0x00, 0x01, 0x01, trailer[0], trailer[1]}));
  EXPECT_EQ(board().bootloader.image, (Bytes{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace test
