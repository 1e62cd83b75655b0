// qevactl flash against the simulated bootloader: the image checked before any request (one
// reader, regular files only, read whole), the confirmation, the library's download with its
// progress, two flashes racing for the board, and signals during the transfer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "qevactl_run.hpp"
#include "support/image_cases.hpp"

namespace e2e {
namespace {

// An image long enough that the transfer is still going when the signals arrive.
constexpr std::size_t kLongImage = 64 * 1500;

// Shared by the tests below: it writes image files into the test's own directory and tells from
// the board's state file whether a run opened the simulated board.
class QevactlFlash : public QevactlTest {
 protected:
  // Writes `size` bytes and returns the file's path. An earlier file of that name is replaced, and
  // size 0 leaves an empty file. The stream closes on return, so the content is on disk before a
  // program reads it.
  std::string image(std::size_t size, const std::string& name = "firmware.bin") const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    // The bytes run 3, 10, 17 and so on, wrapping at 256. One packet of 64 moves the pattern by
    // 448, or 192 after wrapping, so neighbouring packets differ and a repeated or skipped one
    // would change the content.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
    return file;
  }
  // This tells something only in tests that expect no contact at all: once any run has opened the
  // board the file stays, so tests that do reach the board look at its packet count instead.
  bool board_touched() const { return std::filesystem::exists(path("board.state")); }
};

TEST_F(QevactlFlash, DryRunChecksTheImageAndTouchesNoBoard) {
  const std::string file = image(130);
  const Result result = qevactl({"--json", "flash", "--dry-run", file},
                                {{"KOVRANE_SIM_NO_NODE", "1"}});  // no board to be had
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json plan = result.json();
  EXPECT_EQ(plan["size"], 130);
  EXPECT_EQ(plan["data_packets"], 3);  // 64, 64 and 2 bytes
  EXPECT_EQ(plan["packets"], 4);
  // Three requests more than the four packets: the plan counts the whole exchange with the board,
  // not just the image.
  EXPECT_EQ(plan["requests"], 7);
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(board_touched()) << "the dry run opened the board";
}

TEST_F(QevactlFlash, ImageCrcIsTheOneTheFinalPacketCarries) {
  const std::string file = path("abc.bin");
  // The temporary stream is destroyed at the end of the statement, which flushes the three bytes
  // before qevactl opens the file. No terminating zero is written, so the CRC is over "abc" alone.
  std::ofstream(file, std::ios::binary) << "abc";
  const Json plan = json({"flash", "--dry-run", file});
  EXPECT_EQ(plan["image_crc"], 0x5749);  // bytes 49 57 on the wire
  EXPECT_EQ(plan["packets"], 2);
  EXPECT_TRUE(contains(qevactl({"flash", "--dry-run", file}).out,
                       "packets    2 (1 data packet and the final packet)"));
}

TEST_F(QevactlFlash, AnImagePast64KiBIsSentWithAWarningAboutItsCrc) {
  // 65546 bytes is ten past 65536, and the CRC covers the remainder: 65546 mod 65536 = 10. The
  // image is still accepted with exit code 0, and the warning goes to stderr so that the JSON on
  // stdout stays parseable.
  const Result result = qevactl({"--json", "flash", "--dry-run", image(65536 + 10)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.json()["crc_covers"], 10);
  EXPECT_TRUE(contains(result.err, "warning: the image CRC covers only the first 10 bytes"))
      << result.err;
}

// Images that are not a whole regular file are refused before any request.
TEST_F(QevactlFlash, OnlyAWholeRegularFileIsAnImage) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each reason is matched as a part of stderr. The /proc file gives its size as 0 yet yields text
  // when read, so the size alone would pass it off as an empty image; the expected message shows
  // that the read itself is compared with the size.
  std::vector<std::pair<std::string, std::string>> cases{
      {image(0), "is empty"},
      {"/dev/zero", "a character device, not a regular file"},
      {fifo, "a FIFO, not a regular file"},  // no writer: must not hang
      {path(""), "a directory, not a regular file"},
      {"/nonexistent/image.bin", "No such file or directory"},
      // Regular files whose size and content disagree, as a file changed while read.
      {"/proc/self/status", "it changed while it was read (0 bytes by its size, more read)"},
  };
  const std::string sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  // The opposite mismatch: sysfs gives a size of 4096 but the read ends sooner. Not every kernel
  // has this file, so the case is added only where it exists.
  if (std::filesystem::exists(sys_file))
    cases.emplace_back(sys_file, "it changed while it was read (4096 bytes by its size, ");
  for (const auto& [file, reason] : cases) {
    // With --yes nothing else would hold the flash back, so this mode shows that the image is
    // checked before the board is opened. The single board_touched() at the end covers both modes
    // of every case.
    for (const char* mode : {"--dry-run", "--yes"}) {
      const Result result = qevactl({"--json", "flash", mode, file});
      EXPECT_EQ(result.exit_code, 2) << file;
      EXPECT_TRUE(contains(result.err, reason)) << file << ": " << result.err;
      EXPECT_EQ(result.json()["error"]["exit_code"], 2);
    }
  }
  EXPECT_FALSE(board_touched());
}

// The library's refusals and warnings, in the words the Python package gives for the same image.
TEST_F(QevactlFlash, SaysWhatTheSharedImageTableSays) {
  for (const test::ImageCheckCase& row : test::image_check_cases()) {
    const std::string file = path("image");
    // Every row uses the same path, and remove_all also clears a directory and accepts a missing
    // file, so nothing from one row can reach the next.
    std::filesystem::remove_all(file);
    row.make(file);
    const Result result = qevactl({"flash", "--dry-run", file});
    if (row.refused()) {
      EXPECT_EQ(result.exit_code, 2) << row.name;
      // The same words as the Python package's, then qevactl's pointer to its help.
      EXPECT_TRUE(result.err.starts_with("qevactl: cannot use the image " + file + ": " + row.text +
                                         " (see qevactl "))
          << row.name << ": " << result.err;
    } else {
      EXPECT_EQ(result.exit_code, 0) << row.name << ": " << result.err;
      // Compared whole, not searched: an accepted image with no text in the table must leave
      // stderr empty, and one with a text must give that single warning and nothing more.
      EXPECT_EQ(result.err, row.text.empty() ? "" : "qevactl: warning: " + row.text + "\n")
          << row.name;
    }
    std::filesystem::remove_all(file);
  }
  EXPECT_FALSE(board_touched());
}

// Every request of the kept board runs under the simulator's lock on it: while a test holds that
// lock, no program gets past its next request.
class RequestsHeld {
 public:
  // O_CREAT lets the lock be taken even before the simulator has made the file. O_CLOEXEC matters
  // because a program may be started while the lock is held: a flock lock belongs to the open
  // file, so a descriptor inherited by the child would keep it locked after the destructor closes
  // this one.
  explicit RequestsHeld(const std::string& state)
      : lock_(::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // EXPECT, as the ASSERT macros return from the function and cannot be used in a constructor.
    // Without a descriptor the lock is skipped and the test has already failed.
    EXPECT_GE(lock_, 0) << state << ".lock";
    while (lock_ >= 0 && ::flock(lock_, LOCK_EX) != 0) EXPECT_EQ(errno, EINTR);
  }
  // Closing the one descriptor of this open file releases the lock, so the end of the scope lets
  // the requests go on.
  ~RequestsHeld() {
    if (lock_ >= 0) ::close(lock_);
  }
  // A copy would close the same descriptor a second time and could end the lock while the other
  // object still counts on it.
  RequestsHeld(const RequestsHeld&) = delete;
  RequestsHeld& operator=(const RequestsHeld&) = delete;

 private:
  int lock_;
};

// Stops `program` (SIGSTOP) and waits until it is stopped.
void stop(const Process& program) {
  ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
  int status = 0;
  // kill() returns before the signal has taken effect, so the wait is what makes the stop certain.
  // WUNTRACED makes waitpid report a stopped child; without it the call would wait for the program
  // to exit. A program that has already ended is reported here too, and the next check fails on
  // it.
  ASSERT_EQ(::waitpid(program.pid(), &status, WUNTRACED), program.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
}

// Two flashes of one board at once: whichever holds the board first, the one that started first
// or the other, downloads its whole image; the other is refused before its first request. Each
// is held where the race matters by stopping it, while it cannot get past its next request.
struct Race {
  const char* name;
  bool first_started_holds;
};
// GoogleTest finds this by name and prints the row's name in its messages, where it would
// otherwise dump the struct's bytes.
void PrintTo(const Race& row, std::ostream* out) { *out << row.name; }

class QevactlFlashRace : public QevactlFlash, public ::testing::WithParamInterface<Race> {
 protected:
  // The second image is one packet longer: the board's count tells whose it took.
  static constexpr std::size_t kImage = kLongImage;
  // An image takes size / 64 + 1 data packets, an exact multiple of 64 included, and then the
  // final packet. For 96000 bytes that is 1500 + 1 + 1 = 1502.
  static constexpr int kPackets = kImage / 64 + 2;

  // Returns while the program is still running, so that two flashes can overlap; the caller must
  // finish() it, after a SIGCONT if it was stopped.
  std::unique_ptr<Process> start_flash(const std::string& file) const {
    return start_qevactl({"--json", "flash", "--yes", file});
  }
  // Stops `flashing` inside its download, holding the board, with nine tenths of it to go.
  void hold_in_download(Process& flashing) const {
    ASSERT_TRUE(flashing.await_err("packets   10%", 60)) << "no progress";
    // The lock is taken before the stop: getting it means that no request is under way, so the
    // program is not frozen with the simulator's lock in its hands, which would block the other
    // flash too. It is released on return, while the download stays stopped and still holds the
    // board.
    const RequestsHeld held(path("board.state"));
    stop(flashing);
  }
};

TEST_P(QevactlFlashRace, OneDownloadsWholeTheOtherIsRefusedBeforeItsFirstRequest) {
  const bool first_holds = GetParam().first_started_holds;
  const std::string first_image = image(kImage, "first.bin");
  const std::string second_image = image(kImage + 64, "second.bin");
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board

  std::unique_ptr<Process> first;
  if (first_holds) {
    first = start_flash(first_image);
    ASSERT_NO_FATAL_FAILURE(hold_in_download(*first));
  } else {
    // Taken before the start, so the first flash cannot make a request however fast it runs. Once
    // it is stopped the lock goes at the end of this block, and the second flash has the simulator
    // to itself.
    const RequestsHeld held(path("board.state"));
    first = start_flash(first_image);
    ASSERT_NO_FATAL_FAILURE(stop(*first));  // before its first request
  }
  const std::unique_ptr<Process> second = start_flash(second_image);
  if (!first_holds) {
    ASSERT_NO_FATAL_FAILURE(hold_in_download(*second));
    // Woken only when the second flash is well inside its download, so the first finds the board
    // held at its very first attempt.
    first->signal(SIGCONT);
  }
  Process& holder = first_holds ? *first : *second;
  // The refused flash must be finished first: the holder is still stopped, which keeps the board
  // held until the refusal is out. Waiting for the holder before its SIGCONT would never end.
  const Result refused = (first_holds ? *second : *first).finish();
  holder.signal(SIGCONT);
  const Result done = holder.finish();

  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.err_lines().back(),
            "qevactl: flash: another download holds the board; nothing was sent: FWDL_SendImage: "
            "ERR_FWDL_BUSY (0x400C0006)")
      << refused.err;
  EXPECT_EQ(refused.json()["error"]["status_name"], "ERR_FWDL_BUSY");
  ASSERT_EQ(done.exit_code, 0) << done.err;
  // 1502 packets for the first image, 1503 for the second, which is 64 bytes longer. The board's
  // own count below must equal the holder's, so a packet taken from the other image would show.
  const int holder_packets = first_holds ? kPackets : kPackets + 1;
  EXPECT_EQ(done.json()["packets"], holder_packets);
  const Json state = kept_state();
  EXPECT_EQ(state["bootloader.image_complete"], 1);
  EXPECT_EQ(state["bootloader.packets"], holder_packets) << "the board took the other's packets";
}

INSTANTIATE_TEST_SUITE_P(Orders, QevactlFlashRace,
                         ::testing::Values(Race{"first_started_holds", true},
                                           Race{"second_started_holds", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(QevactlFlash, AnUnidentifiedBoardNeedsForce) {
  use_model("QEVA-9999");
  const std::string file = image(100);
  const Result refused = qevactl({"flash", "--yes", file});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(contains(refused.err, "the board is not identified")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "--force")) << refused.err;
  // The board had to be opened to learn its model, so its state exists; the count of 0 shows that
  // no packet followed.
  EXPECT_EQ(kept_state()["bootloader.packets"], 0);

  // --force answers for the unidentified board and --yes for the confirmation; without a terminal
  // this run needs both.
  const Result forced = qevactl({"flash", "--yes", "--force", file});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(kept_state()["bootloader.image_complete"], 1);
}

TEST_F(QevactlFlash, WithoutATerminalItNeedsYes) {
  const Result result = qevactl({"flash", image(100)});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(contains(result.err, "without one give --yes")) << result.err;
  EXPECT_EQ(kept_state()["bootloader.packets"], 0);
}

TEST_F(QevactlFlash, OnATerminalItAsksFirst) {
  const std::string file = image(64 * 9);
  // On a terminal the test looks for everything in `out`, the progress included, which goes to
  // stderr in the runs without one.
  const Result declined = on_terminal({"flash", file}, "n\n");
  EXPECT_EQ(declined.exit_code, 1) << declined.out;
  EXPECT_TRUE(contains(declined.out, "board       QEVA-3105")) << declined.out;
  EXPECT_TRUE(contains(declined.out, "firmware    1.0.0")) << declined.out;
  EXPECT_TRUE(contains(declined.out, "image size  576 bytes")) << declined.out;
  // 576 bytes fill nine packets exactly, and a multiple of 64 takes one more data packet: 9 + 1
  // data packets and the final one make 11.
  EXPECT_TRUE(contains(declined.out, "packets     11 (10 data packets and the final packet)"))
      << declined.out;
  EXPECT_TRUE(contains(declined.out, "Replace the board's firmware with this image? [y/N]"));
  EXPECT_TRUE(contains(declined.out, "not confirmed; nothing was sent")) << declined.out;
  EXPECT_EQ(kept_state()["bootloader.packets"], 0);

  const Result confirmed = on_terminal({"flash", file}, "y\n");
  ASSERT_EQ(confirmed.exit_code, 0) << confirmed.out;
  // The bar, redrawn in place, ends with the elapsed time.
  EXPECT_TRUE(contains(confirmed.out, "\r[------------------------------] 0/11 packets"))
      << confirmed.out;
  EXPECT_TRUE(contains(confirmed.out, "\r[##############################] 11/11 packets  100%"))
      << confirmed.out;
  EXPECT_TRUE(contains(confirmed.out, " elapsed")) << confirmed.out;
  // The bar takes the place of the plain progress lines; both together would mean that the
  // terminal was not recognised for one of them.
  EXPECT_FALSE(contains(confirmed.out, "flash: 0/11"));
  EXPECT_TRUE(contains(confirmed.out, "firmware sent; firmware version now 1.0.0"))
      << confirmed.out;
  EXPECT_EQ(kept_state()["bootloader.image_complete"], 1);

  EXPECT_EQ(on_terminal({"flash", "--yes", file}).exit_code, 0);  // --yes asks nothing
}

TEST_F(QevactlFlash, PlainProgressLinesWithoutATerminal) {
  const std::string file = image(64 * 19 + 5);  // 20 data packets and the final one
  const Result result = qevactl({"--json", "flash", "--yes", file});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = result.err_lines();
  // 21 packets give 11 lines, as a line is written per tenth of the transfer and not per packet:
  // 0%, nine steps between, and 100%.
  ASSERT_EQ(lines.size(), 11U) << result.err;  // 0%, every tenth, 100%
  EXPECT_TRUE(lines.front().starts_with("flash: 0/21 packets    0%")) << lines.front();
  EXPECT_TRUE(lines.back().starts_with("flash: 21/21 packets  100%")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" elapsed")) << lines.back();
  EXPECT_FALSE(contains(result.err, "\r"));
  const Json done = result.json();
  EXPECT_EQ(done["packets"], 21);
  EXPECT_EQ(done["firmware_before"], "1.0.0");
  EXPECT_EQ(done["firmware_after"], "1.0.0");
  EXPECT_EQ(done["final_packet_result"], 0);
  EXPECT_EQ(kept_state()["bootloader.image_complete"], 1);
  EXPECT_EQ(kept_state()["bootloader.packets"], 21);
}

// One fault set in the simulator and what qevactl must make of it. `message` is looked for inside
// the last line of stderr, so progress lines before it do not matter.
struct RefusedDownload {
  const char* name;
  std::vector<std::string> fault;  // kovrane-sim fail arguments
  int exit_code;
  const char* message;
};

class QevactlFlashRefused : public QevactlFlash,
                            public ::testing::WithParamInterface<RefusedDownload> {};

TEST_P(QevactlFlashRefused, NamesThePacketAndTheStatus) {
  const RefusedDownload& row = GetParam();
  const std::string file = image(130);
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);  // the kept board, before the fault
  // The row's arguments follow the word "fail", giving for the first row: fail 0x1030 -1.
  std::vector<std::string> fail{"fail"};
  fail.insert(fail.end(), row.fault.begin(), row.fault.end());
  ASSERT_EQ(sim(fail).exit_code, 0);
  const Result result = qevactl({"--json", "flash", "--yes", file});
  EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
  EXPECT_TRUE(contains(result.err_lines().back(), row.message)) << result.err;
  const Json error = result.json()["error"];
  // Exit code 1 stands here for a refusal that came through the library, so the JSON must also
  // name the function and the status.
  if (row.exit_code == 1) {
    EXPECT_EQ(error["function"], "FWDL_SendImage") << error;
    EXPECT_TRUE(error["status_name"].is_string()) << error;
  }
}

// The two rows differ in how far the download got. The first fails before any packet, so no packet
// is named; the second fails on packet 1 of 4 (130 bytes: three data packets and the final one),
// when the board is already in download mode and the message must say how to recover.
const RefusedDownload kRefusedDownloads[] = {
    {"download_mode",
     {"0x1030", "-1"},
     1,
     "flash: the board did not enter download mode: FWDL_SendImage: "
     "ERR_FWDL_ENTER_DOWNLOAD (0x400C0003)"},
    {"first_packet",
     {"0x1033", "5"},
     1,
     "flash: packet 1 of 4 (refused or rejected): FWDL_SendImage: "
     "ERR_FWDL_TRANSFER (0x400C0005); the board is left in download mode: run the same flash "
     "again"},
};
INSTANTIATE_TEST_SUITE_P(Faults, QevactlFlashRefused, ::testing::ValuesIn(kRefusedDownloads),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(QevactlFlash, ARefusedFinalPacketIsSaidButNotAFailure) {
  const std::string file = image(10);  // one data packet and the final one
  ASSERT_EQ(qevactl({"info"}).exit_code, 0);
  // The same request code as in the first_packet row above, but failing on its second call: the
  // single data packet passes and the fault meets the final packet.
  ASSERT_EQ(sim({"fail", "0x1033", "-1", "--on-call", "2"}).exit_code, 0);
  const Result result = qevactl({"--json", "flash", "--yes", file});
  // Success, because the whole image had been sent by then and a restarting board may not answer.
  // The status is passed on in the warning and the JSON, so a caller can still see it.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.err,
                       "the final packet was refused (status -1 (0xFFFFFFFF); "
                       "not checked: the board may be restarting)"))
      << result.err;
  EXPECT_EQ(result.json()["final_packet_result"], -1);
}

TEST_F(QevactlFlash, AFirstSignalDoesNotStopTheTransfer) {
  const std::string file = image(kLongImage);
  for (const int signal : {SIGINT, SIGTERM}) {
    auto flash = start_qevactl({"flash", "--yes", file});
    // The first progress line shows that the transfer has begun; a signal sent earlier could
    // arrive before there is a transfer to protect.
    ASSERT_TRUE(flash->await_err("flash: 0/", 30)) << "no progress";
    flash->signal(signal);
    // Waiting for the answer proves that the signal was handled during the transfer. The second
    // round flashes the same board again, after the first has completed.
    ASSERT_TRUE(flash->await_err("the transfer goes on", 30));
    const Result result = flash->finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "stopping now would leave the board in download mode"))
        << result.err;
    EXPECT_TRUE(contains(result.out, "firmware sent")) << result.out;
    EXPECT_EQ(kept_state()["bootloader.image_complete"], 1);
  }
}

TEST_F(QevactlFlash, ASecondSignalStopsAfterTheCurrentPacket) {
  const std::string file = image(kLongImage);
  auto flash = start_qevactl({"--json", "flash", "--yes", file});
  ASSERT_TRUE(flash->await_err("flash: 0/", 30)) << "no progress";
  flash->signal(SIGINT);
  // The second signal waits for the answer to the first: two pending SIGINTs merge into one, so
  // sending both at once could count as a single signal.
  ASSERT_TRUE(flash->await_err("the transfer goes on", 30));
  flash->signal(SIGINT);
  const Result result = flash->finish();
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const std::string last = result.err_lines().back();
  EXPECT_TRUE(contains(last, "qevactl: flash: stopped by a signal after packet ")) << last;
  EXPECT_TRUE(contains(last, "the board is left in download mode: run the same flash again"))
      << last;
  EXPECT_EQ(result.json()["error"]["exit_code"], 1);
  const Json state = kept_state();
  EXPECT_EQ(state["bootloader.image_complete"], 0);
  // The image has 1501 data packets and the final one, so a count below 1501 shows that the
  // transfer ended before all the data was sent.
  EXPECT_LT(state["bootloader.packets"].get<int>(), 1501);
}

}  // namespace
}  // namespace e2e
