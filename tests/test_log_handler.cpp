// Routing the library's lines to the application, and asking which library was loaded.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/board_test.hpp"

namespace test {
namespace {

// Receives what the library would otherwise print. A test passes its address as the user pointer
// along with collect, and each handler call then appends one entry to lines. The captured standard
// output serves as the reference: routed text must match it byte for byte, and nothing may reach
// both places. The mutex is needed because several threads can write lines at once.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Builds the string from pointer and length, without looking for a terminator, and so keeps its
// own copy of the bytes after the call returns.
void collect(const char* bytes, std::size_t length, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const std::lock_guard lock(collected.mutex);
  collected.lines.emplace_back(bytes, length);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line;
  return all;
}

class LogHandlerTest : public BoardTest {
 protected:
  // The route outlives a test, while the Collected it points to is a local of the test body. It is
  // reset here so that no later line reaches a destroyed object, even if the test ended early.
  void TearDown() override {
    QevaIO_SetLogHandler(nullptr, nullptr);
    BoardTest::TearDown();
  }

  // Operations that write each kind of line: a puts line, formatted lines with driver texts, a
  // failure line, and a text with no line end at all.
  void write_lines() {
    // Quotes and format directives in the version must come out literally on either route.
    board().set_firmware_version("v2.07 'quoted' %s %n");
    char version[QEVA_FIRMWARE_VERSION_SIZE];
    GetFirmwareVer(handle, version);
    FWDL_ChgToDownloadMode(handle);
    // Armed for one request only and set again on each run, so that repeated runs write identical
    // text.
    board().fail(0x1031, -3, sim::FailMode::Once);
    std::uint8_t mode = 0;
    FWDL_ReadMode(handle, &mode);
    FWDL_SendBinaryData(handle, "/nonexistent/image.bin");
    int fd = -1;
    // Adds the lines of an open, then closes that descriptor at once; the fixture's handle is not
    // touched.
    QevaIO_Close(QevaIO_Open(&fd));
  }
};

TEST_F(LogHandlerTest, HandlerGetsExactlyTheBytesStandardOutputWould) {
  open_board();
  // Reference run with no handler set; both later runs are compared with it.
  const std::string written = captured_stdout([&] { write_lines(); });
  ASSERT_FALSE(written.empty());

  Collected collected;
  QevaIO_SetLogHandler(collect, &collected);
  const std::string while_routed = captured_stdout([&] { write_lines(); });
  EXPECT_EQ(while_routed, "");
  EXPECT_EQ(joined(collected.lines), written);
  // One call per line, each ending where the line ends (or with the unterminated text).
  for (const std::string& line : collected.lines)
    EXPECT_TRUE(line.back() == '\n' || line == "open failure") << line;

  // A null handler alone restores standard output, even with a user pointer that is not null.
  QevaIO_SetLogHandler(nullptr, &collected);
  const std::size_t routed_lines = collected.lines.size();
  EXPECT_EQ(captured_stdout([&] { write_lines(); }), written);
  EXPECT_EQ(collected.lines.size(), routed_lines);
}

TEST_F(LogHandlerTest, HandlerChangedWhileOtherThreadsWriteLosesAndSplitsNoLine) {
  open_board();
  Collected first;
  Collected second;
  QevaIO_SetLogHandler(collect, &first);
  board().fail(0x1030, -2);  // every change request fails and writes one line
  const std::string line = "lib: FWDL_ChgToDownloadMode failed!!! ret=0xfffffffe\r\n";

  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  // Counts writers still at work, so the main thread keeps switching routes for as long as lines
  // are being written.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) FWDL_ChgToDownloadMode(handle);
      --running;
    });
  // Even turns select second and odd turns first. The cap ends the loop even if the writers are
  // slow.
  for (int turn = 0; running.load() > 0 && turn < 100000; ++turn)
    QevaIO_SetLogHandler(collect, turn % 2 == 0 ? &second : &first);
  // After the joins no handler call is in progress, so the vectors can be read without their
  // mutexes.
  for (auto& writer : writers) writer.join();

  // 4 threads times 500 calls make 2000 lines. The sum shows that none was lost or doubled, and
  // the loop below that none was split.
  EXPECT_EQ(first.lines.size() + second.lines.size(), std::size_t{kThreads * kCalls});
  for (const Collected* collected : {&first, &second})
    for (const std::string& got : collected->lines) ASSERT_EQ(got, line);
}

// A handler may call back into the library, even to change the route.
void restore_and_collect(const char* bytes, std::size_t length, void* user) {
  // The route changes while the library is still inside this handler call, so the library must not
  // hold a lock here that setting the route also needs.
  QevaIO_SetLogHandler(nullptr, nullptr);
  collect(bytes, length, user);
}

TEST_F(LogHandlerTest, HandlerMayChangeTheRouteItself) {
  open_board();
  Collected collected;
  QevaIO_SetLogHandler(restore_and_collect, &collected);
  const std::string out = captured_stdout([&] {
    // The first line goes to the handler, which removes itself, so the second goes to standard
    // output.
    FWDL_ChgToDownloadMode(handle);
    FWDL_ChgToDownloadMode(handle);
  });
  EXPECT_EQ(collected.lines, std::vector<std::string>{"lib: FWDL_ChgToDownloadMode ok.\r\n"});
  EXPECT_EQ(out, "lib: FWDL_ChgToDownloadMode ok.\r\n");
}

TEST(LibraryVersion, NumbersAndTextAgreeWithTheHeader) {
  int major = -1;
  int minor = -1;
  int patch = -1;
  const char* text = QevaIO_GetLibraryVersion(&major, &minor, &patch);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(major, QEVA_VERSION_MAJOR);
  EXPECT_EQ(minor, QEVA_VERSION_MINOR);
  EXPECT_EQ(patch, QEVA_VERSION_PATCH);
  EXPECT_EQ(std::string(text),
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
  // Each output is optional, and the text is the same without them.
  EXPECT_STREQ(QevaIO_GetLibraryVersion(nullptr, nullptr, nullptr), text);
}

}  // namespace
}  // namespace test
