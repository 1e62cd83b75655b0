// A firmware image on disk and the bare requests of its download: the three requests that enter
// download mode, then every packet record exactly as the library sends it. Replaying them
// through the simulated driver measures the bootloader's own work apart from the library's.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "device/request.hpp"
#include "qevaapi.h"

namespace bench {

// The requests of a download of n image bytes: 3 + (n / 64 + 1) data packets + the final one.
constexpr long download_requests(long image_bytes) { return 3 + image_bytes / 64 + 1 + 1; }

// A file of `size` random bytes in the temporary directory, removed with the object.
class ImageFile {
 public:
  explicit ImageFile(std::size_t size)
      : path_(std::filesystem::temp_directory_path() /
              ("qeva-bench-image-" + std::to_string(size) + "-" + std::to_string(::getpid()))),
        bytes_(size) {
    std::mt19937 random(static_cast<unsigned>(size));
    for (auto& byte : bytes_) byte = static_cast<std::uint8_t>(random());
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(bytes_.data(), 1, bytes_.size(), file);
      std::fclose(file);
    }
  }
  ~ImageFile() { std::filesystem::remove(path_); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  const char* path() const { return path_.c_str(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
};

struct PacketRecord {
  std::int32_t send_length;
  std::uint8_t send_data[72];
  std::int32_t reply_length;
  std::uint8_t reply_data[16];
};
static_assert(sizeof(PacketRecord) == 96);

// The packet records of the download of `image`, in the order they go out.
inline std::vector<PacketRecord> download_packets(const std::vector<std::uint8_t>& image) {
  const auto size = static_cast<std::int32_t>(image.size());
  const std::int32_t total = size / 64 + 1;
  std::vector<PacketRecord> packets(static_cast<std::size_t>(total) + 1);
  for (std::int32_t k = 0; k <= total; ++k) {
    PacketRecord& record = packets[static_cast<std::size_t>(k)];
    std::uint8_t* p = record.send_data;
    int length = 0;
    if (k < total) {
      const int n = k == total - 1 ? size % 64 : 64;
      p[0] = 1;
      p[1] = 0;
      p[2] = static_cast<std::uint8_t>(n + 2);
      p[3] = static_cast<std::uint8_t>(k >> 8);
      p[4] = static_cast<std::uint8_t>(k);
      std::copy_n(image.begin() + 64L * k, n, p + 5);
      length = n + 5;
    } else {
      p[0] = 1;
      p[1] = 1;
      p[2] = 2;
      CRC16(image.data(), static_cast<std::uint16_t>(size), p + 3);
      length = 5;
    }
    CRC16(p, static_cast<std::uint16_t>(length), p + length);
    record.send_length = length + 2;
  }
  return packets;
}

// Issues the download's requests directly. Records are sent from a copy, as the library builds
// each one afresh.
inline void replay_download(int handle, const std::vector<PacketRecord>& packets) {
  using namespace qeva;
  const auto issue = [handle](RequestCode code, void* record) {
    ::ioctl(handle, static_cast<unsigned long>(code), record);
  };
  issue(REQ_FWDL_CHANGE_TO_DOWNLOAD_MODE, nullptr);
  std::uint8_t mode = 0;
  issue(REQ_FWDL_READ_MODE, &mode);
  issue(REQ_FWDL_DOWNLOAD_START, nullptr);
  for (const PacketRecord& packet : packets) {
    PacketRecord record = packet;
    issue(REQ_FWDL_TRANSMIT_PACKET, &record);
  }
}

}  // namespace bench
