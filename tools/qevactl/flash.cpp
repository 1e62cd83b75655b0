// Firmware update: flash IMAGE [--dry-run] [--yes] [--force].
//
// The library checks the image and says what will be sent (FWDL_ReadImageFile), and sends
// exactly the bytes it checked (FWDL_SendImage), holding the board for the whole download.
// A started transfer should not be cancelled: stopping midway leaves the board in download mode.
// So SIGINT and SIGTERM do not kill it: the first one says so and the transfer goes on; a second
// one stops it after the current packet, through the progress callback, with exit 1 and how to
// recover.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr give the buffer back through the library that allocated it, on exceptions as
// well as on normal return.
struct FreeImage {
  void operator()(std::uint8_t* image) const { FWDL_FreeImage(image); }
};

// An image the library read and accepted, with its plan.
struct CheckedImage {
  QevaImageCheck check{};
  std::unique_ptr<std::uint8_t, FreeImage> bytes;
};

// The image, or a usage error in the library's words.
CheckedImage read_image(const std::string& path) {
  CheckedImage image;
  std::uint8_t* bytes = nullptr;
  const int status = FWDL_ReadImageFile(path.c_str(), &image.check, &bytes);
  // Takes ownership before the status is tested, because usage_error throws and a buffer returned
  // along with an error would otherwise leak. A null pointer is fine: the deleter is not called
  // for it.
  image.bytes.reset(bytes);
  if (status != 0) usage_error("cannot use the image " + path + ": " + image.check.reason);
  return image;
}

// The one source for the JSON output and for describe_text(), which reads these keys back. flash()
// adds its results to the same document later.
Json describe(const std::string& path, const QevaImageCheck& plan, bool dry_run) {
  return Json{{"image", path},
              {"size", plan.size},
              {"data_packets", plan.data_packets},
              {"packets", plan.packets},
              {"image_crc", plan.image_crc},
              {"crc_covers", plan.crc_covers},
              {"requests", plan.requests},
              {"dry_run", dry_run}};
}

// The final packet is counted on top of the data packets: 1 gives "2 (1 data packet and the final
// packet)".
std::string packets_text(std::int32_t data_packets) {
  return std::to_string(data_packets + 1) + " (" + std::to_string(data_packets) +
         (data_packets == 1 ? " data packet" : " data packets") + " and the final packet)";
}

std::string describe_text(const Json& document) {
  Table table;
  table.add({"image", document["image"]});
  table.add({"size", std::to_string(document["size"].get<int>()) + " bytes"});
  table.add({"packets", packets_text(document["data_packets"].get<int>())});
  std::string crc = hex(document["image_crc"].get<unsigned>(), 4);
  // The CRC can cover less than the whole file. The extent is mentioned only then.
  if (document["crc_covers"] != document["size"])
    crc += " (of the first " + std::to_string(document["crc_covers"].get<int>()) + " bytes)";
  table.add({"image CRC", crc});
  table.add({"requests", std::to_string(document["requests"].get<int>())});
  return table.text();
}

std::string duration(double seconds) {
  // Rounded to whole seconds first, so 125.4 gives "2:05". Minutes are not carried into hours:
  // 3600 gives "60:00".
  const long whole = std::lround(seconds);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%ld:%02ld", whole / 60, whole % 60);
  return text.data();
}

// Progress on standard error: on a terminal a bar redrawn in place at most ten times a second,
// otherwise a plain line at every tenth; the last one gives the elapsed time.
class Progress {
 public:
  // total must not be 0, since update() divides by it. The clock starts here, so the object should
  // be made just before the transfer.
  Progress(std::int32_t total, std::int32_t bytes)
      : total_(total),
        bytes_(bytes),
        terminal_(::isatty(STDERR_FILENO) == 1),
        start_(Clock::now()) {}

  void update(std::int32_t done) {
    const auto now = Clock::now();
    const bool last = done == total_;
    // Widened to 64 bits before multiplying, as done * 100 could overflow 32 bits.
    const int percent = static_cast<int>(std::int64_t{done} * 100 / total_);
    if (terminal_) {
      // The first and last states are drawn whatever the time, so the bar appears at once and ends
      // complete.
      if (!last && done != 0 && now - drawn_ < std::chrono::milliseconds(100)) return;
    } else if (!last && percent < next_percent_) {
      return;
    }
    drawn_ = now;
    // The next multiple of ten above the current value: 37 sets it to 40. A jump across several
    // tenths thus prints one line, not one for each.
    next_percent_ = (percent / 10 + 1) * 10;
    const double elapsed = seconds();
    // Estimated by spreading the image size evenly over the packets, so the rate is approximate.
    const double sent = static_cast<double>(bytes_) * done / total_;
    const double rate = elapsed > 0 ? sent / elapsed / 1024.0 : 0.0;
    // Assumes the remaining packets take as long as those sent: 25 of 100 in 30 s gives 30 * 75 /
    // 25 = 90 s. The test on done avoids dividing by zero at the start.
    const double left = done > 0 ? elapsed * (total_ - done) / done : 0.0;
    std::array<char, 160> line{};
    std::snprintf(line.data(), line.size(), "%d/%d packets  %3d%%  %.1f KiB/s  %s %s", done, total_,
                  percent, rate, duration(last ? elapsed : left).c_str(),
                  last ? "elapsed" : "left");
    if (terminal_) {
      constexpr int kWidth = 30;
      const int filled = percent * kWidth / 100;
      // The carriage return goes back to the start of the line, and the escape sequence at the end
      // erases what a longer earlier line left behind.
      std::cerr << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] "
                << line.data() << "\x1b[K" << (last ? "\n" : "") << std::flush;
      // Remembers that the cursor is still on the bar's line, for break_line().
      open_line_ = !last;
    } else {
      std::cerr << "flash: " << line.data() << "\n";
    }
  }

  // Ends the bar's line before another message.
  void break_line() {
    if (open_line_) std::cerr << "\n";
    open_line_ = false;
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  std::int32_t total_;
  std::int32_t bytes_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point drawn_{};
  int next_percent_ = 0;
  bool open_line_ = false;
};

// Shared between the handler and on_progress(). volatile std::sig_atomic_t is the plain type the
// standard allows a handler to write.
volatile std::sig_atomic_t g_signals = 0;

void on_signal(int /*signal*/) {
  // Counting stops at 2, which is all on_progress() needs to know, so repeated signals cannot
  // overflow it.
  if (g_signals < 2) g_signals = g_signals + 1;
  if (g_signals == 1) {
    constexpr std::string_view kMessage =
        "\nqevactl: flash: stopping now would leave the board in download mode; the transfer "
        "goes on (signal again to stop after the current packet)\n";
    // write() may be called from a signal handler, whereas std::cerr may not. The result is stored
    // to quiet the unused-result warning, as nothing could be done about a failure here.
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, kMessage.data(), kMessage.size());
  }
}

// SIGINT and SIGTERM caught while it lives.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Restarts system calls the signal interrupts, where the system supports it, so that the first
    // signal does not make one fail with EINTR in the middle of the transfer.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &interrupt_);
    ::sigaction(SIGTERM, &action, &terminate_);
  }
  // Puts the earlier handling back, so a signal after the transfer acts as it did before.
  ~SignalGuard() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGTERM, &terminate_, nullptr);
  }
  // A copy would restore the old handlers a second time, possibly while the original is still
  // meant to be active.
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct sigaction interrupt_ {};
  struct sigaction terminate_ {};
};

// State shared by the progress callback and flash(), handed through the library as a void pointer.
// It must outlive the FWDL_SendImage call.
struct Transfer {
  Progress progress;
  std::int32_t done = 0;
  int final_result = 0;
};

const std::string kRecover = "the board is left in download mode: run the same flash again";

// Goes on unless a second signal came.
int on_progress(std::int32_t done, std::int32_t total, int final_result, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Stored before a stop can be requested, because download_failed() works out the packet number
  // from it.
  transfer.done = done;
  transfer.progress.update(done);
  // The result has a meaning only with the last packet, so values from earlier calls are not kept.
  if (done == total) transfer.final_result = final_result;
  // A non-zero return asks the library to stop. It is decided after a packet is done, so no packet
  // is cut in half.
  return g_signals >= 2 ? 1 : 0;
}

std::string firmware_version(const Board& board) {
  std::array<char, QEVA_FIRMWARE_VERSION_SIZE + 1> text{};
  // Does not throw: a board that cannot answer, for instance while it restarts after the transfer,
  // must not turn a finished flash into a failure. The reason goes into the text instead.
  const int status = GetFirmwareVer(board.handle(), text.data());
  return status == 0 ? std::string(text.data()) : "unknown (" + status_text(status) + ")";
}

std::string model_name(const Board& board) {
  if (board.identified()) return board.model();
  std::array<char, QEVA_MODULE_NAME_SIZE + 1> name{};
  // The status is not examined, as the name is only for display. The zeroed buffer gives an empty
  // name if nothing was written.
  GetModuleName(board.handle(), name.data());
  return "unidentified board ('" + std::string(name.data()) + "')";
}

// Asks on the terminal; without one --yes is required.
void confirm(const Board& board, const QevaImageCheck& plan, const std::string& firmware) {
  if (::isatty(STDIN_FILENO) != 1)
    usage_error("flash asks for confirmation on a terminal; without one give --yes");
  Table table;
  table.add({"board", model_name(board)});
  table.add({"firmware", firmware});
  table.add({"image size", std::to_string(plan.size) + " bytes"});
  table.add({"packets", packets_text(plan.data_packets)});
  // The table and question go to standard error, which leaves standard output to the report.
  std::cerr << table.text() << "Replace the board's firmware with this image? [y/N] " << std::flush;
  std::string answer;
  // At end of input the answer stays empty and counts as a no. Only lower-case "y" or "yes" is
  // accepted.
  std::getline(std::cin, answer);
  if (answer != "y" && answer != "yes")
    throw Failure(kExitRefused, "flash: not confirmed; nothing was sent");
}

[[noreturn]] void download_failed(int status, const Transfer& transfer, std::int32_t total) {
  // done counts the packets already through, so the one that failed is the next: 41 done of 100
  // gives "packet 42 of 100".
  const std::string where =
      ": packet " + std::to_string(transfer.done + 1) + " of " + std::to_string(total);
  std::string context = "flash";
  // Cleared in the cases where download mode was not entered or is not known to have been, so the
  // advice to flash again is not given there.
  bool recover = true;
  switch (status) {
    case ERR_FWDL_BUSY:
      context += ": another download holds the board; nothing was sent";
      recover = false;
      break;
    case ERR_FWDL_ENTER_DOWNLOAD:
      context += ": the board did not enter download mode";
      recover = false;
      break;
    // The user asked for this stop, so it gets a message of its own instead of the wording for a
    // library refusal.
    case ERR_FWDL_STOPPED:
      throw Failure(kExitRefused, "flash: stopped by a signal after packet " +
                                      std::to_string(transfer.done) + " of " +
                                      std::to_string(total) + "; " + kRecover);
    case ERR_FWDL_TRANSFER:
      // done + 1 equal to total means that the data packets went through and the final one failed,
      // which is worded differently.
      context += transfer.done + 1 == total ? where + " (the board did not take the image whole)"
                                            : where + " (refused or rejected)";
      break;
    case ERR_FWDL_CHECKSUM:
      context += where + " (its reply failed the CRC check)";
      break;
    default:
      recover = false;
      break;
  }
  Failure failure = refusal(status, "FWDL_SendImage", context);
  // The message of an exception cannot be changed once made, so a new Failure is built with the
  // advice appended and the same exit code and detail.
  if (recover)
    throw Failure(failure.exit_code(), failure.what() + std::string("; ") + kRecover,
                  failure.detail());
  throw failure;
}

// The steps go from harmless to irreversible: check the file, open the board, ask, then send. Each
// early exit before the transfer leaves the firmware as it was.
void flash(const std::string& path, bool dry_run, bool yes, bool force) {
  const CheckedImage image = read_image(path);
  const QevaImageCheck& plan = image.check;
  Json document = describe(path, plan, dry_run);
  if (plan.warnings != 0) std::cerr << "qevactl: warning: " << plan.warning << "\n";
  // Returns before the Board is constructed, so a dry run works with none attached.
  if (dry_run) {
    report(document,
           [&] { return describe_text(document) + "dry run: no request was sent to the board\n"; });
    return;
  }

  Board board;
  if (!board.identified() && !force)
    usage_error(
        "the board is not identified, so nothing shows that the image fits it; give "
        "--force to flash it all the same");
  // Has to be read now, since the transfer replaces it. It is shown in the question and again in
  // the report.
  const std::string before = firmware_version(board);
  if (!yes) confirm(board, plan, before);

  // Made after the confirmation, so the time spent waiting for an answer does not count as
  // transfer time.
  Transfer transfer{Progress(plan.packets, static_cast<std::int32_t>(plan.size))};
  int status = 0;
  {
    // The block limits the guard to the transfer. Once it ends, a signal can again stop the
    // command in the usual way.
    const SignalGuard signals;
    transfer.progress.update(0);  // after the guard: whoever sees it may signal
    status = FWDL_SendImage(board.handle(), image.bytes.get(), plan.size, on_progress, &transfer);
  }
  // A failed or stopped transfer leaves the bar's line open. Ending it here keeps the messages
  // below from being joined to it.
  transfer.progress.break_line();
  if (status != 0) download_failed(status, transfer, plan.packets);
  // A warning and not a failure: the library returned 0, so the command goes on to its report,
  // which carries the result as final_packet_result.
  if (transfer.final_result != 0)
    std::cerr << "qevactl: flash: the final packet was refused ("
              << status_text(transfer.final_result)
              << "; not checked: the board may be restarting)\n";
  const std::string after = firmware_version(board);
  // Measured from the making of Progress to this point, so it includes the version request just
  // above.
  document["seconds"] = transfer.progress.seconds();
  document["final_packet_result"] = transfer.final_result;
  document["firmware_before"] = before;
  document["firmware_after"] = after;
  report(document, [&] {
    return describe_text(document) + "firmware sent; firmware version now " + after + "\n";
  });
}

}  // namespace

void add_flash_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "flash", "Update the firmware from IMAGE, with progress on standard error");
  // Static because the parser fills these and the action reads them after this function has
  // returned.
  static std::string image;
  static bool dry_run = false;
  static bool yes = false;
  static bool force = false;
  command->add_option("IMAGE", image, "The firmware image file (a regular file)")->required();
  command->add_flag("--dry-run", dry_run,
                    "Check the image (size, packets, image CRC, requests); touch no board");
  command->add_flag("-y,--yes", yes, "Do not ask for confirmation (needed without a terminal)");
  command->add_flag("--force", force, "Flash a board that is not identified");
  set_action(command, [] { flash(image, dry_run, yes, force); });
}

}  // namespace qevactl
