// One download at a time per board: a second download, on another handle of this process, on the
// same handle from another thread or in another process, is refused before its first request
// while one runs, whichever kind each is.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "state_file.hpp"
#include "support/board_test.hpp"
#include "support/temporary_directory.hpp"

namespace test {
namespace {

// The two kinds of download, by the file at `path` (which holds `image`).
struct Kind {
  const char* name;
  std::function<int(int handle, const std::string& path, const Bytes& image,
                    QevaDownloadProgress progress, void* user)>
      run;
};

struct Told {
  std::function<void()> at_first_packet;
};
void call_first(std::int32_t done, void* user) {
  auto& told = *static_cast<Told*>(user);
  if (done == 1 && told.at_first_packet) std::exchange(told.at_first_packet, nullptr)();
}
void told_file(std::int32_t done, std::int32_t, int, void* user) { call_first(done, user); }
int told_memory(std::int32_t done, std::int32_t, int, void* user) {
  call_first(done, user);
  return 0;
}

const Kind kFile{"FWDL_SendBinaryData", [](int handle, const std::string& path, const Bytes&,
                                           QevaDownloadProgress, void* user) {
                   return user == nullptr ? FWDL_SendBinaryData(handle, path.c_str())
                                          : FWDL_SendBinaryDataWithProgress(handle, path.c_str(),
                                                                            told_file, user);
                 }};
const Kind kMemory{"FWDL_SendImage", [](int handle, const std::string&, const Bytes& image,
                                        QevaDownloadProgress, void* user) {
                     return FWDL_SendImage(handle, image.data(), image.size(),
                                           user == nullptr ? nullptr : told_memory, user);
                   }};

struct Order {
  const char* name;
  const Kind* first;   // holds the board
  const Kind* second;  // tries while the first runs
};
void PrintTo(const Order& row, std::ostream* out) { *out << row.name; }

class DownloadLockTest : public BoardTest, public ::testing::WithParamInterface<Order> {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    open_board("QEVA-3105");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }

  TemporaryDirectory dir{"qeva-lock"};
  std::string path = (dir / "image.bin").string();
  Bytes image = Bytes(200, 0x3C);
};

std::string refused_line(const Kind& kind) {
  return std::string("lib: ") + kind.name + "() refused: another download holds the board\r\n";
}

// The second download runs from the first one's progress callback, in the middle of the first
// with nothing else going on: on another handle, or on the same handle from another thread (a
// second flock through one open node succeeds, so this is the process's own bookkeeping).
TEST_P(DownloadLockTest, ASecondDownloadInThisProcessIsRefusedWhileOneRuns) {
  const Order& order = GetParam();
  int other = -1;
  captured_stdout([&] { other = QevaIO_Open(nullptr); });
  ASSERT_GE(other, 0);
  struct Second {
    const char* name;
    int handle;
    bool on_another_thread;
  };
  for (const Second& second :
       {Second{"another handle", other, false}, Second{"the same handle", handle, true}}) {
    SCOPED_TRACE(second.name);
    int refused = -7;
    std::size_t requests_meanwhile = 1;
    std::string refused_out;
    Told told{[&] {
      const std::size_t before = requests().size();
      const auto run_second = [&] {
        refused_out = captured_stdout(
            [&] { refused = order.second->run(second.handle, path, image, nullptr, nullptr); });
      };
      if (second.on_another_thread)
        std::thread(run_second).join();
      else
        run_second();
      requests_meanwhile = requests().size() - before;
    }};
    int first = -7;
    captured_stdout([&] { first = order.first->run(handle, path, image, nullptr, &told); });
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(board().bootloader.image_complete);
    EXPECT_EQ(board().bootloader.packets, 5U);  // the first one's 4 data packets and final packet
    EXPECT_EQ(refused, ERR_FWDL_BUSY);
    EXPECT_EQ(requests_meanwhile, 0U);
    EXPECT_TRUE(refused_out.ends_with(refused_line(*order.second))) << refused_out;

    // The lock goes with the download: the second one runs now.
    captured_stdout(
        [&] { refused = order.second->run(second.handle, path, image, nullptr, nullptr); });
    EXPECT_EQ(refused, 0);
  }
  QevaIO_Close(other);
}

// Across processes, on a board kept in a state file: a child downloads and waits at its first
// packet while this process tries, then finishes.
TEST_P(DownloadLockTest, AnotherProcessIsRefusedWhileOneDownloads) {
  const Order& order = GetParam();
  sim::StateFile file;
  file.path = (dir / "board.state").string();
  board().keep_in(file);
  int go_on[2];
  int started[2];
  ASSERT_EQ(::pipe(go_on), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int own = -1;
    captured_stdout([&] { own = QevaIO_Open(nullptr); });
    Told told{[&] {
      char byte = 1;
      if (::write(started[1], &byte, 1) != 1 || ::read(go_on[0], &byte, 1) != 1) ::_exit(3);
    }};
    int status = -7;
    captured_stdout([&] { status = order.first->run(own, path, image, nullptr, &told); });
    ::_exit(status == 0 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  int refused = -7;
  const std::string out =
      captured_stdout([&] { refused = order.second->run(handle, path, image, nullptr, nullptr); });
  ASSERT_EQ(::write(go_on[1], &byte, 1), 1);
  int child_status = -1;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  for (const int fd : {go_on[0], go_on[1], started[0], started[1]}) ::close(fd);

  EXPECT_EQ(refused, ERR_FWDL_BUSY);
  EXPECT_TRUE(out.ends_with(refused_line(*order.second))) << out;
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
  sim::Board kept;
  ASSERT_TRUE(sim::read_state_file((dir / "board.state").string(), kept));
  EXPECT_TRUE(kept.bootloader.image_complete);
  EXPECT_EQ(kept.bootloader.packets, 5U);  // the child's 4 data packets and final packet only
  board().keep_in(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Orders, DownloadLockTest,
                         ::testing::Values(Order{"file_then_memory", &kFile, &kMemory},
                                           Order{"memory_then_file", &kMemory, &kFile},
                                           Order{"file_then_file", &kFile, &kFile}),
                         RowName());

}  // namespace
}  // namespace test
