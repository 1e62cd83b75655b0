// The simulated driver itself: that the library's calls reach it, and its test controls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "state_format.hpp"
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

// The log is kept only when asked for: nothing while it is off (a preloaded program serves
// requests for days), and reading it then is a mistake, not an empty log.
TEST_F(BoardTest, RequestLogIsKeptOnlyWhenAskedFor) {
  EXPECT_FALSE(sim::Board().keeps_request_log()) << "a new board keeps no log";
  open_board();
  std::uint32_t word = 0;
  ASSERT_EQ(::ioctl(handle, 0x1005UL, &word), 0);
  ASSERT_EQ(board().request_count(0x1005), 1U);
  board().keep_request_log(false);
  for (int n = 0; n < 100; ++n) ASSERT_EQ(::ioctl(handle, 0x1005UL, &word), 0);
  EXPECT_THROW(board().requests(), std::logic_error);
  EXPECT_THROW(board().request_count(0x1005), std::logic_error);
  board().keep_request_log(true);
  EXPECT_TRUE(requests().empty()) << "requests were logged while the log was off";
  ASSERT_EQ(::ioctl(handle, 0x1005UL, &word), 0);
  EXPECT_EQ(board().request_count(0x1005), 1U);
}

// What the state text keeps reads back as it was, in every family.
TEST_F(BoardTest, StateTextReadsBackWhatItKeeps) {
  sim::BoardState state;
  state.reset("QEVA-3105");
  state.firmware_version = "2.0 beta";
  state.digital.inputs = 0x15;
  state.digital.filters[4] = {-3, 70000};
  state.digital.counters[1] = {1, 0xFFFFFFFF};
  state.digital.pulse_counts[3] = {0x80000001, -2};
  state.digital.diagnostic[31] = 0xEE;
  state.module.config[3] = 9;
  state.analog.texts[7] = " -1.25";  // right-aligned, as the board sends it
  state.analog.scanning = true;
  state.bootloader.phase = sim::BootloaderState::Phase::Receiving;
  const sim::Faults faults{{0x1009, {-5, sim::FailMode::OnCall, 2}},
                           {0x1033, {7, sim::FailMode::Once, 0}}};
  const std::string text = sim::format_state(state, faults);

  sim::BoardState other;
  other.reset("QEVA-3120");
  const sim::KeptBoard read = sim::parse_state(text, other);
  EXPECT_EQ(read.state.model.digital_inputs, 5U);
  EXPECT_EQ(sim::format_state(read.state, read.faults), text);
}

// A request whose change cannot be kept in the state file fails with a driver's refusal.
TEST_F(BoardTest, RequestThatCannotKeepItsChangeFails) {
  open_board("QEVA-3105");
  std::string directory = "/tmp/qeva-sim-XXXXXX";
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  // The lock fits the longest file name, the fresh temporary beside the file does not.
  board().keep_in(sim::StateFile{directory + "/" + std::string(250, 'x'), false, {}, false});
  const std::uint16_t record = 0x0101;  // output 1 on
  errno = 0;
  const int result = ::ioctl(handle, 0x1009UL, &record);
  const int error = errno;
  board().keep_in(std::nullopt);
  ::unlink((directory + "/" + std::string(250, 'x') + ".lock").c_str());
  ::rmdir(directory.c_str());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(board().request_count(0x1009), 1U);
}

// A close() made while a request is served (as a sanitizer's report does) neither waits for the
// request nor deadlocks on its lock.
TEST_F(BoardTest, CloseFromInsideARequestGoesOn) {
  open_board();
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  board().answer(0x1005, [&](sim::Board&, std::span<std::uint8_t>) {
    return ::close(pipe_ends[0]) + ::close(pipe_ends[1]);
  });
  std::uint32_t word = 0;
  auto served = std::async(std::launch::async, [&] { return ::ioctl(handle, 0x1005UL, &word); });
  if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fputs("close() inside a request deadlocked\n", stderr);
    std::abort();  // the request thread holds the board: nothing after this could run
  }
  EXPECT_EQ(served.get(), 0);
  EXPECT_TRUE(board().is_node(handle));
}

#if defined(__SANITIZE_ADDRESS__)
#define QEVA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEVA_TEST_ASAN 1
#endif
#endif

// The simulator writes a whole configuration record into a caller's buffer that is too short, as
// the driver would; AddressSanitizer's report of it must reach standard error.
TEST_F(BoardTest, SanitizerReportOfAnOverflowPrints) {
#ifndef QEVA_TEST_ASAN
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  open_board("QEVA-3105");
  std::array<int, 2> err{};
  ASSERT_EQ(::pipe(err.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    const auto buffer = std::make_unique<std::uint8_t[]>(2);
    captured_stdout([&] { GetIOConfigs(handle, 2, buffer.get()); });
    std::_Exit(0);
  }
  ::close(err[1]);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd stream{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&stream, 1, static_cast<int>(left.count())) <= 0) break;
    std::array<char, 4096> chunk{};
    const ssize_t got = ::read(err[0], chunk.data(), chunk.size());
    if (got <= 0) break;
    report.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(err[0]);
  ::kill(child, SIGKILL);  // still there only when it hung
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(report.find("ERROR: AddressSanitizer: heap-buffer-overflow"), std::string::npos)
      << report;
  EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the report hung";
#endif
}

}  // namespace
}  // namespace test
