// A firmware image on disk and the bare requests of its download: the three requests that enter
// download mode, then every packet record exactly as the library sends it. Replaying them
// through the simulated driver measures the bootloader's own work apart from the library's.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "device/request.hpp"
#include "packet_reference.hpp"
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

// The packet records of the download of `image`, in the order they go out.
inline std::vector<sim::PacketRecord> download_records(const std::vector<std::uint8_t>& image) {
  std::vector<sim::PacketRecord> records;
  for (const sim::PacketBytes& packet : sim::download_packets(image))
    records.push_back(sim::packet_record(packet));
  return records;
}

// Issues the download's requests directly. Records are sent from a copy, as the library builds
// each one afresh.
inline void replay_download(int handle, const std::vector<sim::PacketRecord>& records) {
  using namespace qeva;
  const auto issue = [handle](RequestCode code, void* record) {
    ::ioctl(handle, static_cast<unsigned long>(code), record);
  };
  issue(REQ_FWDL_CHANGE_TO_DOWNLOAD_MODE, nullptr);
  std::uint8_t mode = 0;
  issue(REQ_FWDL_READ_MODE, &mode);
  issue(REQ_FWDL_DOWNLOAD_START, nullptr);
  for (const sim::PacketRecord& built : records) {
    sim::PacketRecord record = built;
    issue(REQ_FWDL_TRANSMIT_PACKET, record.data());
  }
}

}  // namespace bench
