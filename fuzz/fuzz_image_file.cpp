// Any image file, through the simulated bootloader. FWDL_SendBinaryData must succeed with
// exactly 3 + n/64 + 1 + 1 requests and the bootloader must hold the image as it was, closed by
// the final packet's image CRC. The image check must read the same bytes and plan that download
// (or refuse an empty image), and FWDL_SendImage of the checked bytes must issue the very same
// requests.
#include <cstdint>
#include <vector>

#include "board.hpp"
#include "qevaapi.h"
#include "support.hpp"

namespace {

fuzz::MemoryFile* image_file = nullptr;
int handle = -1;

std::vector<std::vector<std::uint8_t>> request_bytes(const sim::Board& board) {
  std::vector<std::vector<std::uint8_t>> all;
  for (const sim::LoggedRequest& request : board.requests()) all.push_back(request.bytes);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  image_file = new fuzz::MemoryFile("image");
  handle = fuzz::open_quiet_board();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  image_file->write(data, size);
  sim::Board& board = sim::board();
  board.reset("QEVA-3105");

  fuzz::check(FWDL_SendBinaryData(handle, image_file->path()) == 0, "the download succeeds");
  fuzz::check(board.requests().size() == 3 + size / 64 + 1 + 1, "3 + n/64 + 1 + 1 requests");
  fuzz::check(board.bootloader.image == std::vector<std::uint8_t>(data, data + size),
              "the bootloader holds the image");
  if (size < 65536) fuzz::check(board.bootloader.image_complete, "the image CRC closes it");
  const auto classic = request_bytes(board);

  QevaImageCheck check;
  std::uint8_t* image = nullptr;
  const int status = FWDL_ReadImageFile(image_file->path(), &check, &image);
  if (size == 0) {
    fuzz::check(
        status == ERR_FWDL_IMAGE_REFUSED && check.refusal == QEVA_IMAGE_EMPTY && image == nullptr,
        "an empty image is refused");
    return 0;
  }
  fuzz::check(status == 0 && image != nullptr, "the check accepts the image");
  fuzz::check(check.size == size && std::vector<std::uint8_t>(image, image + size) ==
                                        std::vector<std::uint8_t>(data, data + size),
              "the check reads the file's bytes");
  fuzz::check(static_cast<std::size_t>(check.requests) == classic.size(),
              "the plan counts the download's requests");
  board.reset("QEVA-3105");
  const int sent = FWDL_SendImage(handle, image, check.size, nullptr, nullptr);
  FWDL_FreeImage(image);
  fuzz::check(sent == 0, "the buffer download succeeds");
  fuzz::check(request_bytes(board) == classic, "the same requests as the file download");
  return 0;
}
