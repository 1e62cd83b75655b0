// The four download requests and the whole firmware download.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "device/export.hpp"
#include "device/log.hpp"
#include "device/request.hpp"
#include "fwdl/download_lock.hpp"
#include "fwdl/image.hpp"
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

// Reads the whole image for FWDL_SendBinaryData: any image that is not a regular file or cannot
// be sized (2 GiB or more), held or read in full is ERR_FWDL_FILE_OPEN, before any request.
int read_image(const char* path, fwdl::Image& image) noexcept {
  const fwdl::FileProblem problem =
      fwdl::read_image_file(path, image, std::numeric_limits<std::int32_t>::max());
  if (problem.refusal == QEVA_IMAGE_CANNOT_OPEN || problem.refusal == QEVA_IMAGE_NOT_REGULAR) {
    log_printf("open failure");
    return ERR_FWDL_FILE_OPEN;
  }
  if (problem.read >= 0) log_printf("fread result=%d\n", static_cast<int>(problem.read));
  return problem.refusal == QEVA_IMAGE_ACCEPTED ? 0 : ERR_FWDL_FILE_OPEN;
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

// Tells the caller's callback, if any, of the progress: the 1.1 one, which cannot stop the
// download, or the 1.2 one, which can after a data packet.
struct Progress {
  QevaProgressCallback told = nullptr;
  QevaDownloadProgress asked = nullptr;
  void* user = nullptr;

  // True when the caller wants the download stopped.
  bool operator()(std::int32_t done, std::int32_t total, int final_result = 0) const noexcept {
    if (told != nullptr) told(done, total, final_result, user);
    if (asked != nullptr) return asked(done, total, final_result, user) != 0;
    return false;
  }
};

// How a download ends: as FWDL_SendBinaryData does, or also examining a final packet that the
// board answers with a valid frame (FWDL_SendImage).
struct Download {
  const char* name;
  bool check_final_reply;
  Progress progress;
};

// Sends the data packets in order, checking each reply, then the final packet, whose transfer
// outcome is passed to the progress callback. Each packet goes out once; the first failure ends
// the transfer.
int send_packets(int handle, std::span<const std::uint8_t> image,
                 const Download& download) noexcept {
  const std::int32_t total = fwdl::data_packet_count(static_cast<std::int32_t>(image.size()));
  fwdl::PacketBuffer packet;
  fwdl::ReplyBuffer reply;
  for (std::int32_t k = 0; k <= total; ++k) {
    const int length = fwdl::build_packet(image, k, packet);
    int reply_length = 0;
    reply.fill(0);
    const int ret = FWDL_TransmitPacket(handle, packet.data(), length, reply.data(), &reply_length);
    if (k == total) {
      if (download.check_final_reply && ret == 0 &&
          fwdl::check_reply(reply, reply_length) == fwdl::ReplyCheck::Rejected) {
        log_line("[DL]check result fail\r");
        return ERR_FWDL_TRANSFER;
      }
      download.progress(total + 1, total + 1, ret);
      return 0;
    }
    if (ret != 0) {
      log_printf("[DL]recv fail, ret=0x%x\r\n", static_cast<unsigned>(ret));
      return ERR_FWDL_TRANSFER;
    }
    switch (fwdl::check_reply(reply, reply_length)) {
      case fwdl::ReplyCheck::Accepted:
        if (download.progress(k + 1, total + 1)) {
          log_printf("lib: %s() stopped by the caller after packet %d of %d\r\n", download.name,
                     k + 1, total + 1);
          return ERR_FWDL_STOPPED;
        }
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

// A whole download of an image in memory, from the lock on.
int run_download(int handle, std::span<const std::uint8_t> image,
                 const Download& download) noexcept {
  const fwdl::DownloadLock lock(handle);
  if (lock.busy()) {
    log_printf("lib: %s() refused: another download holds the board\r\n", download.name);
    return ERR_FWDL_BUSY;
  }
  if (const int ret = enter_download_mode(handle); ret != 0) return ret;

  const auto size = static_cast<std::int32_t>(image.size());
  log_printf("lib: %s() -- filesize=%d, totalPkt=%d ...\r\n", download.name, size,
             fwdl::data_packet_count(size));
  const int result = send_packets(handle, image, download);
  const int isDownloadFail = result != 0 ? 1 : 0;
  log_printf(" ... isDownloadFail=0x%x\r\n", static_cast<unsigned>(isDownloadFail));
  return result;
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
  fwdl::Image image;
  if (const int ret = read_image(filePath, image); ret != 0) return ret;
  return run_download(handle, image.view(),
                      Download{"FWDL_SendBinaryData", false, Progress{progress, nullptr, user}});
}

QEVA_API int FWDL_SendImage(int handle, const uint8_t* image, size_t size,
                            QevaDownloadProgress progress, void* user) noexcept {
  if (image == nullptr && size > 0) return ERR_INVALID_PARAMETER;
  const std::span<const std::uint8_t> bytes(image, size);
  QevaImageCheck check;
  if (fwdl::check_image(bytes, check) != 0) {
    log_printf("lib: FWDL_SendImage() refused: %s\r\n", check.reason);
    return ERR_FWDL_IMAGE_REFUSED;
  }
  return run_download(handle, bytes,
                      Download{"FWDL_SendImage", true, Progress{nullptr, progress, user}});
}
