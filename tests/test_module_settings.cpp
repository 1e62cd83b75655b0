// Module configuration bytes, the watchdog time-out and the direct ASCII command.
#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/board_test.hpp"
#include "support/driver_failure.hpp"

namespace test {
namespace {

// The settings tests open a board, call one operation with its output captured, and then compare
// the result, the caller's variables, the lines and the request record as sent. Bad arguments must
// be refused before any request exists, and a failed request must leave the outputs alone. Most of
// the operations report success and failure differently: here success is silent, whereas the
// watchdog calls write a line.
TEST_F(BoardTest, ModuleConfigOutputsTakeTheBytesInReverseOrder) {
  open_board("unidentified board");  // needs no device profile
  // Four different values make any swap visible. The board's first byte, 0x11, belongs in cfg0,
  // which is the last argument.
  board().module.config = {0x11, 0x22, 0x33, 0x44};
  std::uint8_t cfg3 = 0, cfg2 = 0, cfg1 = 0, cfg0 = 0;
  const std::string out =
      captured_stdout([&] { EXPECT_EQ(GetModuleConfig(handle, &cfg3, &cfg2, &cfg1, &cfg0), 0); });
  EXPECT_EQ(cfg3, 0x44);
  EXPECT_EQ(cfg2, 0x33);
  EXPECT_EQ(cfg1, 0x22);
  EXPECT_EQ(cfg0, 0x11);
  EXPECT_EQ(out, "");
  EXPECT_EQ(only_request().code, 0x1003U);
}

// The null moves through all four positions, so each pointer has to be checked before the driver
// is called.
TEST_F(BoardTest, ModuleConfigRefusesAnyNullOutputWithoutRequest) {
  open_board();
  std::uint8_t a = 1, b = 2, c = 3;
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(GetModuleConfig(handle, nullptr, &a, &b, &c), ERR_NULL_ARGUMENT);
    EXPECT_EQ(GetModuleConfig(handle, &a, nullptr, &b, &c), ERR_NULL_ARGUMENT);
    EXPECT_EQ(GetModuleConfig(handle, &a, &b, nullptr, &c), ERR_NULL_ARGUMENT);
    EXPECT_EQ(GetModuleConfig(handle, &a, &b, &c, nullptr), ERR_NULL_ARGUMENT);
    EXPECT_EQ(GetWDTTimeout(handle, nullptr), ERR_NULL_ARGUMENT);
  });
  EXPECT_EQ(out, "");
  // The outputs that were valid keep their 1, 2 and 3: a refusal writes nothing, not even to the
  // good pointers.
  EXPECT_EQ(Bytes({a, b, c}), (Bytes{1, 2, 3}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(BoardTest, WatchdogTimeoutRoundTripsWithSuccessLines) {
  open_board();
  std::int32_t timeout = 0;
  const std::string out = captured_stdout([&] {
    // The time-out is signed: -1 has to survive the trip to the board and back, and be printed as
    // -1.
    EXPECT_EQ(SetWDTTimeout(handle, -1), 0);
    EXPECT_EQ(GetWDTTimeout(handle, &timeout), 0);
    EXPECT_EQ(SetWDTTimeout(handle, 0), 0);
  });
  EXPECT_EQ(timeout, -1);
  EXPECT_EQ(out,
            "lib: SetWDTTimeout(timeout=-1) ok. \r\n"
            "lib: GetWDTTimeout() => *timeout = -1 \r\n"
            "lib: SetWDTTimeout(timeout=0) ok. \r\n");
  const auto log = requests();
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].code, 0x1008U);
  // The record of a set request is just the 32-bit value. log[1] is the read in between.
  EXPECT_EQ(log[0].bytes, record(std::int32_t{-1}));
  EXPECT_EQ(log[2].bytes, record(std::int32_t{0}));
}

// The driver may write to the record it is given, and the success line prints the record
// afterwards, not the argument.
TEST_F(BoardTest, SetWatchdogLineShowsTheValueAsTheDriverLeftIt) {
  open_board();
  // Asked for 300, this driver stores 250 in the record. The line must show 250, while the log
  // still holds the 300 that was sent.
  board().answer(0x1008, writes(record(std::int32_t{250})));
  const std::string out = captured_stdout([&] { EXPECT_EQ(SetWDTTimeout(handle, 300), 0); });
  EXPECT_EQ(out, "lib: SetWDTTimeout(timeout=250) ok. \r\n");
  EXPECT_EQ(only_request().bytes, record(std::int32_t{300}));
}

// ---- failures of the four operations ------------------------------------------------------

// Each call also checks that its outputs stay untouched. The board is unidentified: these
// operations need no device profile.
INSTANTIATE_TEST_SUITE_P(
    ModuleSettings, DriverFailureTest,
    ::testing::Values(
        DriverFailure{"GetModuleConfig", 0x1003,
                      [](int h) {
                        // A filler that differs from zero, so that clearing the outputs on failure
                        // would be noticed as well.
                        std::uint8_t cfg[4] = {0x5A, 0x5A, 0x5A, 0x5A};
                        // Highest index first, matching the order of the function's outputs.
                        const int r = GetModuleConfig(h, &cfg[3], &cfg[2], &cfg[1], &cfg[0]);
                        EXPECT_EQ(Bytes(cfg, cfg + 4), (Bytes{0x5A, 0x5A, 0x5A, 0x5A}));
                        return r;
                      },
                      "lib: GetModuleConfig() failed! ret=0xffffffff \r\n", "unknown board"},
        DriverFailure{"GetWDTTimeout", 0x1004,
                      [](int h) {
                        std::int32_t timeout = 42;
                        const int r = GetWDTTimeout(h, &timeout);
                        EXPECT_EQ(timeout, 42);
                        return r;
                      },
                      "lib: GetWDTTimeout() failed! ret=0xffffffff \r\n", "unknown board"},
        DriverFailure{"SetWDTTimeout", 0x1008, [](int h) { return SetWDTTimeout(h, 5); },
                      "lib: SetWDTTimeout() failed! ret=0xffffffff \r\n", "unknown board"},
        DriverFailure{"DirectAsciiCommand", 0x102F,
                      [](int h) {
                        // Only the first byte is 'x' and the rest are zero; the check below looks
                        // at that byte alone.
                        char reply[QEVA_ASCII_REPLY_SIZE] = {'x'};
                        std::int32_t length = 42;
                        const int r = DirectAsciiCommand(h, "$M", reply, &length);
                        EXPECT_EQ(reply[0], 'x');
                        EXPECT_EQ(length, 42);
                        return r;
                      },
                      "lib: DirectAsciiCommand() failed! ret=0xffffffff \r\n", "unknown board"}),
    RowName{});

// ---- DirectAsciiCommand -------------------------------------------------------------------

constexpr std::size_t kCommandText = 4;

// accepted is false when the command is longer than the 64 bytes of its field, in which case
// nothing may be sent.
struct SentCommand {
  const char* name;
  std::string command;
  bool accepted;
};

class CommandRecordTest : public BoardTest, public ::testing::WithParamInterface<SentCommand> {};

TEST_P(CommandRecordTest, SendsLengthAndTextTerminatedOnlyBelowTheLimit) {
  const SentCommand& row = GetParam();
  open_board();
  char reply[QEVA_ASCII_REPLY_SIZE];
  std::int32_t length = -1;
  int result = 0;
  const std::string out = captured_stdout(
      [&] { result = DirectAsciiCommand(handle, row.command.c_str(), reply, &length); });
  EXPECT_EQ(out, "");
  // A command that is too long is refused, not cut: no request, no output line, and the length
  // keeps its -1.
  if (!row.accepted) {
    EXPECT_EQ(result, ERR_INVALID_PARAMETER);
    EXPECT_EQ(length, -1);
    EXPECT_TRUE(requests().empty());
    return;
  }
  EXPECT_EQ(result, 0);
  const sim::LoggedRequest sent = only_request();
  EXPECT_EQ(sent.code, 0x102FU);
  // The record holds a 4-byte command length, 64 bytes of text, a 4-byte reply length and 64 bytes
  // of reply: 4 + 64 + 4 + 64 = 136.
  ASSERT_EQ(sent.bytes.size(), 136U);
  EXPECT_EQ(Bytes(sent.bytes.begin(), sent.bytes.begin() + 4),
            record(static_cast<std::uint32_t>(row.command.size())));
  // Bytes with a defined value: the text and its terminator, as far as the field reaches. "$M"
  // gives 3, 63 characters give 64, and 64 characters also give 64, with no room left for a
  // terminator.
  const std::size_t terminated = std::min<std::size_t>(row.command.size() + 1, 64);
  Bytes text(row.command.begin(), row.command.end());
  // Appends the zero terminator to shorter texts; a text of 64 bytes keeps its size.
  text.resize(terminated, 0);
  EXPECT_EQ(
      Bytes(sent.bytes.begin() + kCommandText, sent.bytes.begin() + kCommandText + terminated),
      text);
  ASSERT_EQ(board().module.commands.size(), 1U);
  // The board got back the whole command, even at 64 bytes, where the length field is all that
  // marks its end.
  EXPECT_EQ(board().module.commands[0], row.command);
}

// Lengths 63, 64 and 65 surround the limit. "SentAsGiven" shows that blanks, line ends and format
// directives are neither trimmed nor interpreted.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandRecordTest,
    ::testing::Values(SentCommand{"Empty", "", true}, SentCommand{"Short", "$M", true},
                      SentCommand{"SentAsGiven", "  echo\r\n%s", true},
                      SentCommand{"SixtyThree", std::string(63, 'a'), true},
                      SentCommand{"SixtyFourFillsTheField", std::string(64, 'b'), true},
                      SentCommand{"SixtyFiveIsTooLong", std::string(65, 'c'), false},
                      SentCommand{"MuchTooLong", std::string(5000, 'd'), false}),
    RowName{});

// Each of the three pointers is null in turn, and a refusal leaves the length at 7.
TEST_F(BoardTest, DirectAsciiCommandRefusesNullPointersWithoutRequest) {
  open_board();
  char reply[QEVA_ASCII_REPLY_SIZE];
  std::int32_t length = 7;
  EXPECT_EQ(DirectAsciiCommand(handle, nullptr, reply, &length), ERR_NULL_ARGUMENT);
  EXPECT_EQ(DirectAsciiCommand(handle, "$M", nullptr, &length), ERR_NULL_ARGUMENT);
  EXPECT_EQ(DirectAsciiCommand(handle, "$M", reply, nullptr), ERR_NULL_ARGUMENT);
  // The null check comes before the length check.
  EXPECT_EQ(DirectAsciiCommand(handle, std::string(65, 'x').c_str(), reply, nullptr),
            ERR_NULL_ARGUMENT);
  EXPECT_EQ(length, 7);
  EXPECT_TRUE(requests().empty());
}

TEST_F(BoardTest, DirectAsciiCommandCopiesTheBoardsReplyRaw) {
  open_board("QEVA-3105");
  struct Exchange {
    std::string command;
    std::string reply;
  };
  for (const Exchange& exchange :
       {Exchange{"$M", "!QEVA-3105"}, Exchange{"$M\r", "!QEVA-3105"}, Exchange{"ECHO %s%n", "%s%n"},
        Exchange{"ECHO ", ""}, Exchange{"what", "?"}}) {
    char reply[QEVA_ASCII_REPLY_SIZE];
    // A visible filler, so that a terminator written behind the reply would be noticed.
    std::fill(std::begin(reply), std::end(reply), '#');
    std::int32_t length = -1;
    ASSERT_EQ(DirectAsciiCommand(handle, exchange.command.c_str(), reply, &length), 0);
    // The length is the only mark of where the reply ends, so a caller must not treat the buffer
    // as a C string.
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(length)), exchange.reply)
        << exchange.command;
    // For "!QEVA-3105" the length is 10 and reply[10] is still '#'. For "ECHO " it is 0, so not
    // even reply[0] is written.
    EXPECT_EQ(reply[length], '#') << "no terminator is added after " << exchange.command;
  }
}

TEST_F(BoardTest, DirectAsciiCommandLimitsTheReplyToItsField) {
  open_board();
  struct Case {
    std::uint32_t reported;
    std::int32_t copied;
  };
  // The board's reported length is limited to the 64 bytes of the reply field: 65 gives 64. It is
  // compared as unsigned, for 0xFFFFFFFF read as signed would be -1 and pass below the limit.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{64, 64}, Case{65, 64}, Case{0xFFFFFFFF, 64}}) {
    board().answer(0x102F, [c](sim::Board&, std::span<std::uint8_t> record) {
      // Byte 68 holds the reply length and byte 72 starts the reply text.
      sim::set_field<std::uint32_t>(record, 68, c.reported);
      // All 64 bytes are filled whatever length is reported, so copying more than that length puts
      // letters where zeros are expected.
      for (std::size_t i = 0; i < 64; ++i) record[72 + i] = static_cast<std::uint8_t>('A' + i % 26);
      return 0;
    });
    // One byte more than the reply size gives the loop below room to look just behind the field.
    char reply[QEVA_ASCII_REPLY_SIZE + 1];
    std::fill(std::begin(reply), std::end(reply), '\0');
    std::int32_t length = -1;
    ASSERT_EQ(DirectAsciiCommand(handle, "x", reply, &length), 0);
    EXPECT_EQ(length, c.copied) << "reported " << c.reported;
    // Runs to index 64 inclusive. With 1 reported, reply[0] is 'A' and the rest stay zero; with 65
    // reported, reply[64] must still be zero.
    for (std::int32_t i = 0; i <= 64; ++i)
      EXPECT_EQ(reply[i], i < c.copied ? static_cast<char>('A' + i % 26) : '\0')
          << "byte " << i << ", reported " << c.reported;
  }
}

// Calls ioctl directly because the library refuses 65 characters itself, and the simulated board's
// own check would otherwise never be reached.
TEST_F(BoardTest, SimulatedBoardRefusesAnOverlongCommandLength) {
  open_board();
  std::uint8_t command[136] = {};
  // Only the length is wrong, one above the limit; the text stays zeroed. The board must fail the
  // call and record no command.
  sim::set_field<std::uint32_t>(command, 0, 65);
  EXPECT_EQ(::ioctl(handle, 0x102FUL, command), -1);
  EXPECT_TRUE(board().module.commands.empty());
}

}  // namespace
}  // namespace test
