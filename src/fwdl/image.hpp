// A firmware image as the downloads take it: read whole from a file, and checked against the
// rules of the image check before FWDL_SendImage sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qevaapi.h"

namespace qeva::fwdl {

struct Image {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::int32_t size = 0;

  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept {
    return {bytes.get(), static_cast<std::size_t>(size)};
  }
};

// Why a file could not be read whole, as a check's refusal and errno; refusal 0 when it was.
struct FileProblem {
  int refusal = QEVA_IMAGE_ACCEPTED;
  int error_number = 0;
  unsigned mode = 0;    // the file's type bits, once opened
  long long size = -1;  // its size by fstat, once a regular file is opened
  long long read = -1;  // bytes read into the buffer, when a read took place
  bool longer = false;  // the file gave more than its size said
};

// Reads the regular file at `path` whole into a zero-filled heap buffer: opened without blocking
// (a FIFO with no writer would block in open), checked on the open descriptor, and refused when
// it reads shorter or longer than its size (a /proc file, one changed while read). A file above
// `size_limit` bytes (at most INT32_MAX) is not read: QEVA_IMAGE_TOO_LARGE. The file is closed on
// every path. Writes no line.
FileProblem read_image_file(const char* path, Image& image, long long size_limit) noexcept;

// The refusal of a file that could not be read whole, in `check` (cleared first).
void describe_file_problem(const FileProblem& problem, QevaImageCheck& check) noexcept;

// Fills `check` for the `size` bytes at `image` (the plan, and the rules' verdict). Returns 0 or
// ERR_FWDL_IMAGE_REFUSED.
int check_image(std::span<const std::uint8_t> image, QevaImageCheck& check) noexcept;

}  // namespace qeva::fwdl
