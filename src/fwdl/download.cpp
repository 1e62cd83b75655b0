// The four download requests and the whole firmware download.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>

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

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Image {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::int32_t size = 0;

  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept {
    return {bytes.get(), static_cast<std::size_t>(size)};
  }
};

// The file's size, or -1 when it cannot be taken or does not fit the signed 32-bit count.
long image_size(std::FILE* file) noexcept {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  if (size < 0 || std::cmp_greater(size, std::numeric_limits<std::int32_t>::max())) return -1;
  std::rewind(file);
  return size;
}

// Reads the whole image into one zero-filled heap buffer. Any image that cannot be opened,
// sized, held or read in full is ERR_FWDL_FILE_OPEN; the file is closed on every path.
int read_image(const char* path, Image& image) noexcept {
  const File file(path != nullptr ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    log_printf("open failure");
    return ERR_FWDL_FILE_OPEN;
  }
  // Unbuffered: the image is read in one piece straight into its own buffer, so stdio's 4 KiB
  // read buffer is never allocated next to it.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const long size = image_size(file.get());
  if (size < 0) return ERR_FWDL_FILE_OPEN;
  image.size = static_cast<std::int32_t>(size);
  image.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]());
  if (!image.bytes) return ERR_FWDL_FILE_OPEN;
  const std::size_t read =
      std::fread(image.bytes.get(), 1, static_cast<std::size_t>(size), file.get());
  log_printf("fread result=%d\n", static_cast<int>(read));
  return read == static_cast<std::size_t>(size) ? 0 : ERR_FWDL_FILE_OPEN;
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

// Sends the data packets in order, checking each reply, then the final packet, whose outcome
// is not examined. Each packet goes out once; the first failure ends the transfer.
int send_packets(int handle, const Image& image) noexcept {
  const std::int32_t total = fwdl::data_packet_count(image.size);
  fwdl::PacketBuffer packet;
  fwdl::ReplyBuffer reply;
  for (std::int32_t k = 0; k <= total; ++k) {
    const int length = fwdl::build_packet(image.view(), k, packet);
    int reply_length = 0;
    reply.fill(0);
    const int ret = FWDL_TransmitPacket(handle, packet.data(), length, reply.data(), &reply_length);
    if (k == total) return 0;
    if (ret != 0) {
      log_printf("[DL]recv fail, ret=0x%x\r\n", static_cast<unsigned>(ret));
      return ERR_FWDL_TRANSFER;
    }
    switch (fwdl::check_reply(reply, reply_length)) {
      case fwdl::ReplyCheck::Accepted:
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
  Image image;
  if (const int ret = read_image(filePath, image); ret != 0) return ret;
  if (const int ret = enter_download_mode(handle); ret != 0) return ret;

  log_printf("lib: FWDL_SendBinaryData() -- filesize=%d, totalPkt=%d ...\r\n", image.size,
             fwdl::data_packet_count(image.size));
  const int result = send_packets(handle, image);
  const int isDownloadFail = result != 0 ? 1 : 0;
  image.bytes.reset();
  log_printf(" ... isDownloadFail=0x%x\r\n", static_cast<unsigned>(isDownloadFail));
  return result;
}
