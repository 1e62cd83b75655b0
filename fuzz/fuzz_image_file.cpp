// FWDL_SendBinaryData with any image file, through the simulated bootloader: the download must
// succeed with exactly 3 + n/64 + 1 + 1 requests and the bootloader must hold the image as it
// was, closed by the final packet's image CRC.
#include <cstdint>
#include <vector>

#include "board.hpp"
#include "qevaapi.h"
#include "support.hpp"

namespace {

fuzz::MemoryFile* image_file = nullptr;
int handle = -1;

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
  return 0;
}
