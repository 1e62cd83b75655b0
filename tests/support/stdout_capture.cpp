/*
 * Points descriptor 1 at an in-memory file and later reads that file back, so output that bypasses
 * stdio is caught too.
 */
#include "support/stdout_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace test {

StdoutCapture::StdoutCapture() {
  // Text buffered earlier would otherwise land in the capture.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  file_ = memfd_create("captured-stdout", MFD_CLOEXEC);
  if (saved_ < 0 || file_ < 0 || dup2(file_, STDOUT_FILENO) < 0)
    throw std::runtime_error("cannot capture standard output");
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::stop() {
  // A second call, such as the destructor's, yields an empty string.
  if (file_ < 0) return {};
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  std::string text;
  char chunk[4096];
  // The duplicated descriptor shares this offset, which the writes left at the end.
  lseek(file_, 0, SEEK_SET);
  for (ssize_t got; (got = read(file_, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  close(file_);
  file_ = -1;
  return text;
}

}  // namespace test
