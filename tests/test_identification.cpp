// Opening the node, identifying the board, the identity queries and closing.
#include <cctype>

#include "support/board_test.hpp"

namespace test {
namespace {

// Opening writes up to three lines in a fixed order: this one once the node is open, then the
// outcome of the name request, then the line naming the device. The tests capture standard output
// around the call and compare it whole, so an extra, missing or reordered line fails them. They
// then compare the g_Dev globals, which outlive a close, and the requests the simulated board
// logged. The identity queries run afterwards on the handle that opening returned.
constexpr const char* kOpenedLine = "lib: kovrane device is opened successfully.\r\n";
constexpr const char* kUnknownLine = "lib: The device is unknown!\r\n";

// Ties an answered name to what opening must derive from it. An unrecognised name is expected as
// type 0xFFFF. No column exists for analog outputs because every row expects a total of 0.
struct Identification {
  const char* name;  // the text the board answers
  std::uint32_t type;
  std::uint32_t di, do_, ai;
  const char* device_line;
};
// GoogleTest finds this overload through the argument's namespace and uses it to show the row in
// failure messages.
void PrintTo(const Identification& row, std::ostream* out) { *out << row.name; }

class IdentifyTest : public BoardTest, public ::testing::WithParamInterface<Identification> {};

TEST_P(IdentifyTest, SetsProfileAndWritesLines) {
  const Identification& row = GetParam();
  board().reset(row.name);
  // -7 is neither a descriptor nor the -1 of a failed open, so a pointer that is never written
  // through fails the comparison with the result.
  int stored = -7;
  int result = -7;
  const std::string out = captured_stdout([&] { result = QevaIO_Open(&stored); });
  // Stored before the first ASSERT, which leaves the test at once when it fails.
  handle = result;

  ASSERT_GE(result, 0);
  EXPECT_EQ(result, stored);
  // The middle line repeats the board's text as answered, while the device line has the model's
  // own spelling. For "qeva-3105" they read 'qeva-3105' and QEVA-3105.
  EXPECT_EQ(out, std::string(kOpenedLine) + "lib: GetModuleName() = '" + row.name + "', ok.\r\n" +
                     row.device_line);
  EXPECT_EQ(g_DevType, row.type);
  EXPECT_EQ(g_DevDiTotal, row.di);
  EXPECT_EQ(g_DevDoTotal, row.do_);
  EXPECT_EQ(g_DevAiTotal, row.ai);
  EXPECT_EQ(g_DevAoTotal, 0U);
  const auto log = requests();
  // Opening costs exactly one request, the same 0x1001 that GetModuleName sends. The size is
  // asserted first because log[0] must exist.
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].code, 0x1001U);
  EXPECT_FALSE(log[0].null_address);
}

// Case is ignored but the whole text must match: "qeva-3105" is type 0x3105, while "QEVA-314", a
// mere prefix of QEVA-3140, is unknown.
INSTANTIATE_TEST_SUITE_P(
    Models, IdentifyTest,
    ::testing::Values(
        Identification{"QEVA-3120", 0x3120, 12, 12, 0, "lib: The device is QEVA-3120.\r\n"},
        Identification{"QEVA-3140", 0x3140, 8, 8, 0, "lib: The device is QEVA-3140.\r\n"},
        Identification{"QEVA-3105", 0x3105, 5, 4, 8, "lib: The device is QEVA-3105.\r\n"},
        Identification{"qeva-3105", 0x3105, 5, 4, 8, "lib: The device is QEVA-3105.\r\n"},
        Identification{"Qeva-3120", 0x3120, 12, 12, 0, "lib: The device is QEVA-3120.\r\n"},
        // Anything before or after the model name makes it unknown; totals stay 0.
        Identification{"QEVA-3105 ", 0xFFFF, 0, 0, 0, kUnknownLine},
        Identification{" QEVA-3140", 0xFFFF, 0, 0, 0, kUnknownLine},
        Identification{"QEVA-314", 0xFFFF, 0, 0, 0, kUnknownLine},
        Identification{"", 0xFFFF, 0, 0, 0, kUnknownLine},
        // A driver text is data, never a format.
        Identification{"%s%n%x", 0xFFFF, 0, 0, 0, kUnknownLine}),
    [](const ::testing::TestParamInfo<Identification>& row) {
      // GoogleTest needs distinct test names. The index guarantees that whatever RowName returns,
      // from _0 for the first row to _9 for the last.
      return RowName{}(row) + "_" + std::to_string(row.index);
    });

TEST_F(BoardTest, OpenFailsWhenNodeCannotBeOpened) {
  board().set_openable(false);
  // A known type is set beforehand so that a failed open that touched the profile would show.
  g_DevType = 0x3140;
  int stored = 1234;
  int result = 0;
  const std::string out = captured_stdout([&] { result = QevaIO_Open(&stored); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(stored, 1234);
  EXPECT_EQ(out, "lib: Error in opening kovrane device!\r\n");
  EXPECT_EQ(g_DevType, 0x3140U);
  // Without a descriptor there is nothing to ask, so no name request may be logged.
  EXPECT_TRUE(requests().empty());
}

// A failed name request is not a failed open: the caller still gets a valid descriptor and has to
// close it.
TEST_F(BoardTest, FailedNameRequestLeavesHandleOpenAndBoardUnknown) {
  // This first open succeeds and leaves totals of 5, 4 and 8, which the last three checks expect
  // to find again.
  open_board("QEVA-3105");
  QevaIO_Close(handle);
  board().fail(0x1001, -1);
  int result = 0;
  const std::string out = captured_stdout([&] { result = QevaIO_Open(nullptr); });
  handle = result;
  ASSERT_GE(result, 0);
  EXPECT_TRUE(board().is_node(result));
  // The driver's -1 is printed as unsigned hexadecimal, hence 0xffffffff.
  EXPECT_EQ(out, std::string(kOpenedLine) + "lib: GetModuleName() failed! ret=0xffffffff \r\n" +
                     kUnknownLine);
  EXPECT_EQ(g_DevType, 0xFFFFU);
  // The totals of the earlier identification stay.
  EXPECT_EQ(g_DevDiTotal, 5U);
  EXPECT_EQ(g_DevDoTotal, 4U);
  EXPECT_EQ(g_DevAiTotal, 8U);
}

// Only the type changes when the name is not recognised. The totals can therefore describe an
// earlier board, and g_DevType has to be read before relying on them.
TEST_F(BoardTest, UnknownBoardAfterKnownKeepsTotals) {
  open_board("QEVA-3105");
  QevaIO_Close(handle);
  open_board("QEVA-9999");
  EXPECT_EQ(g_DevType, 0xFFFFU);
  EXPECT_EQ(g_DevDiTotal, 5U);
  EXPECT_EQ(g_DevDoTotal, 4U);
  EXPECT_EQ(g_DevAiTotal, 8U);
}

// The output pointer is optional; the return value alone carries the descriptor.
TEST_F(BoardTest, OpenWithNullHandlePointerStillReturnsHandle) {
  board().reset("QEVA-3120");
  handle = QevaIO_Open(nullptr);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(board().is_node(handle));
  EXPECT_EQ(g_DevType, 0x3120U);
}

TEST_F(BoardTest, EachOpenIsANewDescriptorAndCloseAlwaysReturnsZero) {
  // Without an argument open_board sets up a board that identifies as type 0x3140, which the last
  // check relies on.
  const int first = open_board();
  const int second = QevaIO_Open(nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(QevaIO_Close(second), 0);
  // Closing the second descriptor must not affect the first, although both refer to the same node.
  EXPECT_FALSE(board().is_node(second));
  EXPECT_TRUE(board().is_node(first));
  // Descriptors that are not open (a closed number could be reused by the capture itself).
  const std::string out = captured_stdout([&] {
    EXPECT_EQ(QevaIO_Close(1 << 20), 0);
    // -1 is what a failed open returns, so passing that result on to close gives 0 and writes
    // nothing.
    EXPECT_EQ(QevaIO_Close(-1), 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(g_DevType, 0x3140U);  // closing leaves the profile
}

// GetModuleName and GetFirmwareVer share their shape.
struct TextQuery {
  const char* name;
  int (*query)(int, char*);
  // Used both to make the matching request fail and to check which request the query sent.
  std::uint32_t code;
  const char* line_head;  // "lib: GetModuleName()"
};
void PrintTo(const TextQuery& row, std::ostream* out) { *out << row.name; }

class TextQueryTest : public BoardTest, public ::testing::WithParamInterface<TextQuery> {};

TEST_P(TextQueryTest, NullBufferIsRefusedSilently) {
  open_board();
  int result = 0;
  const std::string out = captured_stdout([&] { result = GetParam().query(handle, nullptr); });
  EXPECT_EQ(result, ERR_NULL_ARGUMENT);
  EXPECT_EQ(out, "");
  // The null check comes before any driver call. The name request made while opening is no longer
  // in the log here.
  EXPECT_TRUE(requests().empty());
}

TEST_P(TextQueryTest, SuccessCopiesTextAndWritesLine) {
  open_board("QEVA-3105");
  board().set_firmware_version("QEVA-3105");  // the same text for both queries
  char text[QEVA_FIRMWARE_VERSION_SIZE];
  // With no zero byte in the buffer beforehand, the string comparison passes only if the query
  // writes the terminator itself.
  std::memset(text, 'x', sizeof text);
  int result = -1;
  const std::string out = captured_stdout([&] { result = GetParam().query(handle, text); });
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(text, "QEVA-3105");
  EXPECT_EQ(out, std::string(GetParam().line_head) + " = 'QEVA-3105', ok.\r\n");
  const auto request = only_request();
  EXPECT_EQ(request.code, GetParam().code);
  EXPECT_FALSE(request.null_address);
}

TEST_P(TextQueryTest, DriverFailureIsPassedThroughWithLine) {
  open_board();
  // Any nonzero driver result counts as a failure, positive ones too. They are printed as
  // 0xffffffff and 0x1234 and returned unchanged.
  for (const int failure : {-1, 0x1234}) {
    board().fail(GetParam().code, failure, sim::FailMode::Once);
    char text[QEVA_FIRMWARE_VERSION_SIZE] = "untouched";
    int result = 0;
    const std::string out = captured_stdout([&] { result = GetParam().query(handle, text); });
    EXPECT_EQ(result, failure);
    EXPECT_STREQ(text, "untouched");
    char expected[128];
    std::snprintf(expected, sizeof expected, "%s failed! ret=0x%x \r\n", GetParam().line_head,
                  static_cast<unsigned>(failure));
    EXPECT_EQ(out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, TextQueryTest,
    ::testing::Values(TextQuery{"ModuleName", GetModuleName, 0x1001, "lib: GetModuleName()"},
                      TextQuery{"FirmwareVer", GetFirmwareVer, 0x1002, "lib: GetFirmwareVer()"}),
    RowName{});

// The firmware query does not depend on the profile, so it works while the type is 0xFFFF.
TEST_F(BoardTest, FirmwareQueryWorksOnUnidentifiedBoard) {
  open_board("unknown board");
  board().set_firmware_version("v2.07 build 311");
  char text[QEVA_FIRMWARE_VERSION_SIZE];
  EXPECT_EQ(GetFirmwareVer(handle, text), 0);
  EXPECT_STREQ(text, "v2.07 build 311");
}

}  // namespace
}  // namespace test
