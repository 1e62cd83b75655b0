// The four download requests and the whole firmware download.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/export.hpp"
#include "device/log.hpp"
#include "device/request.hpp"
#include "fwdl/packet.hpp"

namespace qeva {
namespace {

struct PacketRecord {
  std::int32_t send_length;
  std::uint8_t send_data[QEVA_FWDL_PACKET_MAX];
  std::int32_t reply_length;
  std::uint8_t reply_data[QEVA_FWDL_REPLY_SIZE];
};
static_assert(sizeof(PacketRecord) == 96 && alignof(PacketRecord) == 4);
static_assert(offsetof(PacketRecord, send_length) == 0);
static_assert(offsetof(PacketRecord, send_data) == 4);
static_assert(offsetof(PacketRecord, reply_length) == 76);
static_assert(offsetof(PacketRecord, reply_data) == 80);
static_assert(fwdl::kPacketBufferSize <= QEVA_FWDL_PACKET_MAX);
static_assert(fwdl::kReplyBufferSize == QEVA_FWDL_REPLY_SIZE);

// Closes the image's descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct Image {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::int32_t size = 0;

  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept {
    return {bytes.get(), static_cast<std::size_t>(size)};
  }
};

// Opens the image without blocking (a FIFO with no writer would block in open) and accepts only
// a regular file: a device, FIFO, socket or directory is a file that cannot be opened.
int open_regular_file(const char* path, struct stat& status) noexcept {
  if (path == nullptr) return -1;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to `size` bytes, and one more to see whether the file ends where its size says.
// Returns the bytes read into `buffer` (at most size), and sets `longer` when the file gave more.
std::size_t read_whole(int fd, std::uint8_t* buffer, std::size_t size, bool& longer) noexcept {
  std::size_t done = 0;
  longer = false;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return done;
    done += static_cast<std::size_t>(got);
  }
  std::uint8_t extra = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &extra, 1);
  } while (got < 0 && errno == EINTR);
  longer = got != 0;
  return done;
}

// Reads the whole image into one zero-filled heap buffer. Any image that is not a regular file
// or cannot be sized, held or read in full (also a file that reads longer than its size, as
// /proc files do) is ERR_FWDL_FILE_OPEN; the file is closed on every path.
int read_image(const char* path, Image& image) noexcept {
  struct stat status {};
  const Descriptor file(open_regular_file(path, status));
  if (file.get() < 0) {
    log_printf("open failure");
    return ERR_FWDL_FILE_OPEN;
  }
  if (status.st_size < 0 ||
      std::cmp_greater(status.st_size, std::numeric_limits<std::int32_t>::max()))
    return ERR_FWDL_FILE_OPEN;
  const auto size = static_cast<std::size_t>(status.st_size);
  image.size = static_cast<std::int32_t>(size);
  image.bytes.reset(new (std::nothrow) std::uint8_t[size]());
  if (!image.bytes) return ERR_FWDL_FILE_OPEN;
  bool longer = false;
  const std::size_t read = read_whole(file.get(), image.bytes.get(), size, longer);
  log_printf("fread result=%d\n", static_cast<int>(read));
  return read == size && !longer ? 0 : ERR_FWDL_FILE_OPEN;
}

// Change to download mode, check the mode byte, open the transfer.
int enter_download_mode(int handle) noexcept {
  if (FWDL_ChgToDownloadMode(handle) != 0) {
    log_line("Can't change to boot mode!\r");
    return ERR_FWDL_ENTER_DOWNLOAD;
  }
  std::uint8_t mode = 0;
  if (FWDL_ReadMode(handle, &mode) != 0 || mode == 0) {
    log_line("Read download mode failed!\r");
    return ERR_FWDL_ENTER_DOWNLOAD;
  }
  if (FWDL_DownloadStart(handle) != 0) {
    log_line("Can't start download mode!\r");
    return ERR_FWDL_ENTER_DOWNLOAD;
  }
  return 0;
}

// Tells the caller's callback, if any, of the progress.
struct Progress {
  QevaProgressCallback callback = nullptr;
  void* user = nullptr;

  void operator()(std::int32_t done, std::int32_t total, int final_result = 0) const noexcept {
    if (callback != nullptr) callback(done, total, final_result, user);
  }
};

// Sends the data packets in order, checking each reply, then the final packet, whose outcome
// is not examined but is passed to the progress callback. Each packet goes out once; the first
// failure ends the transfer.
int send_packets(int handle, const Image& image, const Progress& progress) noexcept {
  const std::int32_t total = fwdl::data_packet_count(image.size);
  fwdl::PacketBuffer packet;
  fwdl::ReplyBuffer reply;
  for (std::int32_t k = 0; k <= total; ++k) {
    const int length = fwdl::build_packet(image.view(), k, packet);
    int reply_length = 0;
    reply.fill(0);
    const int ret = FWDL_TransmitPacket(handle, packet.data(), length, reply.data(), &reply_length);
    if (k == total) {
      progress(total + 1, total + 1, ret);
      return 0;
    }
    if (ret != 0) {
      log_printf("[DL]recv fail, ret=0x%x\r\n", static_cast<unsigned>(ret));
      return ERR_FWDL_TRANSFER;
    }
    switch (fwdl::check_reply(reply, reply_length)) {
      case fwdl::ReplyCheck::Accepted:
        progress(k + 1, total + 1);
        break;
      case fwdl::ReplyCheck::BadChecksum:
        log_line("[DL]checksum not mapping\r");
        return ERR_FWDL_CHECKSUM;
      case fwdl::ReplyCheck::Rejected:
        log_line("[DL]check result fail\r");
        return ERR_FWDL_TRANSFER;
    }
  }
  return 0;
}

}  // namespace
}  // namespace qeva

using namespace qeva;

QEVA_API int FWDL_ChgToDownloadMode(int handle) noexcept {
  const int ret = request(handle, REQ_FWDL_CHANGE_TO_DOWNLOAD_MODE);
  if (ret != 0) return log_failure(ret, "lib: FWDL_ChgToDownloadMode failed!!! ret=0x%x\r\n");
  log_line("lib: FWDL_ChgToDownloadMode ok.\r");
  return 0;
}

QEVA_API int FWDL_ReadMode(int handle, uint8_t* o_mode) noexcept {
  if (o_mode == nullptr) return ERR_INVALID_PARAMETER;
  std::uint8_t mode = 0;
  const int ret = request(handle, REQ_FWDL_READ_MODE, &mode);
  if (ret != 0) return log_failure(ret, "lib: FWDL_ReadMode failed!!! ret=0x%x\r\n");
  *o_mode = mode;
  log_printf("lib: FWDL_ReadMode - *o_mode=0x%x ok.\r\n", static_cast<unsigned>(*o_mode));
  return 0;
}

QEVA_API int FWDL_DownloadStart(int handle) noexcept {
  const int ret = request(handle, REQ_FWDL_DOWNLOAD_START);
  if (ret != 0) return log_failure(ret, "lib: FWDL_DownloadStart failed!!! ret=0x%x\r\n");
  log_line("lib: FWDL_DownloadStart ok.\r");
  return 0;
}

QEVA_API int FWDL_TransmitPacket(int handle, const uint8_t* sendBuf, int sendLen, uint8_t* recvBuf,
                                 int* recvLen) noexcept {
  if (sendBuf == nullptr || recvBuf == nullptr || recvLen == nullptr) return ERR_INVALID_PARAMETER;
  if (sendLen == 0) return 0;
  if (sendLen < 0 || sendLen > QEVA_FWDL_PACKET_MAX) return ERR_INVALID_PARAMETER;

  PacketRecord record{};
  record.send_length = sendLen;
  std::memcpy(record.send_data, sendBuf, static_cast<std::size_t>(sendLen));
  const int ret = request(handle, REQ_FWDL_TRANSMIT_PACKET, &record);
  if (ret != 0)
    return log_failure(ret, "lib: FWDL_TransmitPacket() sendLen=%d failed!!! ret=0x%x\r\n",
                       sendLen);

  // The driver's reply length is trusted only within the reply data it can hold.
  int length = record.reply_length;
  if (length < 0) length = 0;
  if (length > QEVA_FWDL_REPLY_SIZE) length = QEVA_FWDL_REPLY_SIZE;
  *recvLen = length;
  std::memcpy(recvBuf, record.reply_data, static_cast<std::size_t>(length));
  return 0;
}

QEVA_API int FWDL_SendBinaryData(int handle, const char* filePath) noexcept {
  return FWDL_SendBinaryDataWithProgress(handle, filePath, nullptr, nullptr);
}

QEVA_API int FWDL_SendBinaryDataWithProgress(int handle, const char* filePath,
                                             QevaProgressCallback progress, void* user) noexcept {
  Image image;
  if (const int ret = read_image(filePath, image); ret != 0) return ret;
  if (const int ret = enter_download_mode(handle); ret != 0) return ret;

  log_printf("lib: FWDL_SendBinaryData() -- filesize=%d, totalPkt=%d ...\r\n", image.size,
             fwdl::data_packet_count(image.size));
  const int result = send_packets(handle, image, Progress{progress, user});
  const int isDownloadFail = result != 0 ? 1 : 0;
  image.bytes.reset();
  log_printf(" ... isDownloadFail=0x%x\r\n", static_cast<unsigned>(isDownloadFail));
  return result;
}
