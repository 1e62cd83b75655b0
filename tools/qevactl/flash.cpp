// Firmware update: flash IMAGE [--dry-run] [--library].
//
// The packets and the reply check come from the library's own download protocol component
// (fwdl/packet.hpp), so this loop only sends, checks through that component and reports
// progress; the board is reached through the public FWDL_ operations alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common.hpp"
#include "fwdl/packet.hpp"

namespace qevactl {
namespace {

namespace fwdl = qeva::fwdl;
using Clock = std::chrono::steady_clock;

constexpr int kEnterRequests = 3;  // change to download mode, read the mode, start

std::vector<std::uint8_t> read_image(const std::string& path) {
  const auto unreadable = [&](int error) {
    usage_error("cannot read the image " + path + ": " + std::strerror(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) unreadable(errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
    ::close(fd);
    unreadable(error);
  }
  std::vector<std::uint8_t> image;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      unreadable(error);
    }
    if (got == 0) break;
    image.insert(image.end(), chunk.begin(), chunk.begin() + got);
    if (image.size() > static_cast<std::size_t>(INT32_MAX)) {
      ::close(fd);
      usage_error("the image " + path + " is larger than 2 GiB");
    }
  }
  ::close(fd);
  return image;
}

struct Plan {
  std::int32_t size;
  std::int32_t data_packets;
  std::uint8_t crc_low;
  std::uint8_t crc_high;
};

Plan plan_for(const std::vector<std::uint8_t>& image) {
  Plan plan{};
  plan.size = static_cast<std::int32_t>(image.size());
  plan.data_packets = fwdl::data_packet_count(plan.size);
  // The image CRC as the final packet carries it (bytes 3 and 4).
  fwdl::PacketBuffer final_packet{};
  fwdl::build_packet(image, plan.data_packets, final_packet);
  plan.crc_low = final_packet[3];
  plan.crc_high = final_packet[4];
  return plan;
}

Json describe(const std::string& path, const Plan& plan, bool dry_run) {
  return Json{{"image", path},
              {"size", plan.size},
              {"data_packets", plan.data_packets},
              {"packets", plan.data_packets + 1},
              {"image_crc", plan.crc_low | (plan.crc_high << 8)},
              {"crc_covers", plan.size % 65536},
              {"requests", kEnterRequests + plan.data_packets + 1},
              {"dry_run", dry_run}};
}

std::string describe_text(const Json& document) {
  Table table;
  table.add({"image", document["image"]});
  table.add({"size", std::to_string(document["size"].get<int>()) + " bytes"});
  table.add({"packets", std::to_string(document["packets"].get<int>()) + " (" +
                            std::to_string(document["data_packets"].get<int>()) +
                            " data packets and the final packet)"});
  std::string crc = hex(document["image_crc"].get<unsigned>(), 4);
  if (document["crc_covers"] != document["size"])
    crc += " (of the first " + std::to_string(document["crc_covers"].get<int>()) + " bytes)";
  table.add({"image CRC", crc});
  table.add({"requests", std::to_string(document["requests"].get<int>())});
  return table.text();
}

std::string duration(double seconds) {
  const auto whole = static_cast<long>(seconds + 0.5);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%ld:%02ld", whole / 60, whole % 60);
  return text.data();
}

// Progress on standard error: a bar redrawn in place on a terminal, otherwise a plain line at
// every tenth and at the end.
class Progress {
 public:
  Progress(std::int32_t total, std::int32_t bytes)
      : total_(total),
        bytes_(bytes),
        terminal_(::isatty(STDERR_FILENO) == 1),
        start_(Clock::now()) {}

  void update(std::int32_t done) {
    const int percent = static_cast<int>(std::int64_t{done} * 100 / total_);
    if (!terminal_ && percent < next_percent_ && done != total_) return;
    next_percent_ = (percent / 10 + 1) * 10;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double sent = static_cast<double>(bytes_) * done / total_;
    const double rate = elapsed > 0 ? sent / elapsed / 1024.0 : 0.0;
    const double left = done > 0 ? elapsed * (total_ - done) / done : 0.0;
    std::array<char, 160> line{};
    std::snprintf(line.data(), line.size(), "%d/%d packets  %3d%%  %.1f KiB/s  %s left", done,
                  total_, percent, rate, duration(left).c_str());
    if (terminal_) {
      constexpr int kWidth = 30;
      const int filled = percent * kWidth / 100;
      std::cerr << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] "
                << line.data() << "\x1b[K" << (done == total_ ? "\n" : "") << std::flush;
    } else {
      std::cerr << "flash: " << line.data() << "\n";
    }
  }

  // A failure ends the bar's line before the message.
  void abandon() const {
    if (terminal_) std::cerr << "\n";
  }

 private:
  std::int32_t total_;
  std::int32_t bytes_;
  bool terminal_;
  Clock::time_point start_;
  int next_percent_ = 0;
};

[[noreturn]] void download_failed(int status, const std::string& what) {
  throw Failure(kExitRefused, "flash: " + what + ": " + status_text(status),
                Json{{"status", status}, {"status_name", status_name(status)}});
}

void enter_download_mode(int handle) {
  int ret = FWDL_ChgToDownloadMode(handle);
  if (ret != 0)
    download_failed(ERR_FWDL_ENTER_DOWNLOAD, "FWDL_ChgToDownloadMode: " + status_text(ret));
  std::uint8_t mode = 0;
  ret = FWDL_ReadMode(handle, &mode);
  if (ret != 0) download_failed(ERR_FWDL_ENTER_DOWNLOAD, "FWDL_ReadMode: " + status_text(ret));
  if (mode == 0)
    download_failed(ERR_FWDL_ENTER_DOWNLOAD, "the board reports mode 0 (not in download mode)");
  ret = FWDL_DownloadStart(handle);
  if (ret != 0) download_failed(ERR_FWDL_ENTER_DOWNLOAD, "FWDL_DownloadStart: " + status_text(ret));
}

void send_packets(int handle, const std::vector<std::uint8_t>& image, const Plan& plan) {
  Progress progress(plan.data_packets + 1, plan.size);
  progress.update(0);
  for (std::int32_t k = 0; k <= plan.data_packets; ++k) {
    fwdl::PacketBuffer packet{};
    const int length = fwdl::build_packet(image, k, packet);
    fwdl::ReplyBuffer reply{};
    int reply_length = 0;
    const int ret = FWDL_TransmitPacket(handle, packet.data(), length, reply.data(), &reply_length);
    const std::string which =
        "packet " + std::to_string(k + 1) + " of " + std::to_string(plan.data_packets + 1);
    if (k == plan.data_packets) {
      // The final packet's outcome is not part of the protocol's check.
      if (ret != 0) {
        progress.abandon();
        std::cerr << "qevactl: flash: final packet: FWDL_TransmitPacket: " << status_text(ret)
                  << " (not checked)\n";
      }
      progress.update(k + 1);
      break;
    }
    if (ret != 0) {
      progress.abandon();
      download_failed(ERR_FWDL_TRANSFER, which + ": FWDL_TransmitPacket: " + status_text(ret));
    }
    switch (fwdl::check_reply(reply, reply_length)) {
      case fwdl::ReplyCheck::Accepted:
        break;
      case fwdl::ReplyCheck::BadChecksum:
        progress.abandon();
        download_failed(ERR_FWDL_CHECKSUM, which + ": the reply failed its CRC check");
      case fwdl::ReplyCheck::Rejected:
        progress.abandon();
        download_failed(ERR_FWDL_TRANSFER, which + ": the board rejected the packet");
    }
    progress.update(k + 1);
  }
}

void flash(const std::string& path, bool dry_run, bool library) {
  const std::vector<std::uint8_t> image = read_image(path);
  const Plan plan = plan_for(image);
  Json document = describe(path, plan, dry_run);
  if (!dry_run) {
    Board board;
    if (library) {
      const int ret = FWDL_SendBinaryData(board.handle(), path.c_str());
      if (ret != 0) download_failed(ret, "FWDL_SendBinaryData");
    } else {
      enter_download_mode(board.handle());
      send_packets(board.handle(), image, plan);
    }
  }
  report(document, [&] {
    return describe_text(document) +
           (dry_run ? "dry run: no request was sent to the board\n" : "firmware sent\n");
  });
}

}  // namespace

void add_flash_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "flash", "Update the firmware from IMAGE, with progress on standard error");
  static std::string image;
  static bool dry_run = false;
  static bool library = false;
  command->add_option("IMAGE", image, "The firmware image file")->required();
  command->add_flag("--dry-run", dry_run,
                    "Check the image (size, packets, image CRC, requests); touch no board");
  command->add_flag("--library", library,
                    "Let the library's FWDL_SendBinaryData run the download (no progress)");
  set_action(command, [] { flash(image, dry_run, library); });
}

}  // namespace qevactl
