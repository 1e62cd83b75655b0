// The simulated driver itself: that the library's calls reach it, and its test controls.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/board_test.hpp"

namespace test {
namespace {

// Fails when the open made inside libqevaapi.so went to libc instead of the simulator (for
// example when the test executable dropped libqevasim.so from its dependencies).
TEST_F(BoardTest, CanaryLibraryOpenReachesSimulator) {
  EXPECT_EQ(board().opens(), 0U);
  open_board();
  ASSERT_GE(handle, 0);
  EXPECT_EQ(board().opens(), 1U);
  EXPECT_TRUE(board().is_node(handle));
}

TEST_F(BoardTest, OtherPathsAndDescriptorsGoToLibc) {
  const int fd = ::open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(board().is_node(fd));
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(board().opens(), 0U);
}

TEST_F(BoardTest, FaultModes) {
  open_board();
  char name[QEVA_MODULE_NAME_SIZE];
  const auto quietly = [&] {
    int result = 0;
    captured_stdout([&] { result = GetModuleName(handle, name); });
    return result;
  };
  board().fail(0x1001, -5, sim::FailMode::Once);
  EXPECT_EQ(quietly(), -5);
  EXPECT_EQ(quietly(), 0);

  board().fail(0x1001, 9, sim::FailMode::OnCall, 3);
  EXPECT_EQ(quietly(), 0);
  EXPECT_EQ(quietly(), 0);
  EXPECT_EQ(quietly(), 9);
  EXPECT_EQ(quietly(), 0);

  board().fail(0x1001, -1);
  EXPECT_EQ(quietly(), -1);
  EXPECT_EQ(quietly(), -1);
  board().clear_faults();
  EXPECT_EQ(quietly(), 0);
  EXPECT_EQ(board().request_count(0x1001), 9U);
}

TEST_F(BoardTest, UnknownCodesAndMissingRecordsAreRefused) {
  open_board();
  std::uint32_t word = 0;
  for (const unsigned long code : {0x1000UL, 0x102CUL, 0x102DUL, 0x102EUL, 0x1034UL})
    EXPECT_EQ(::ioctl(handle, code, &word), -1) << std::hex << code;
  EXPECT_EQ(::ioctl(handle, 0x1005UL, nullptr), -1);  // a record request without its record
  const auto log = requests();
  ASSERT_EQ(log.size(), 6U);
  EXPECT_TRUE(log.back().null_address);
}

}  // namespace
}  // namespace test
