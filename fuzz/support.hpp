// Shared pieces of the fuzz targets: a check that aborts with a message (so libFuzzer keeps the
// input), standard output captured in memory, and an image file that lives in memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board.hpp"
#include "crc_reference.hpp"
#include "qevaapi.h"

namespace fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A file in memory, reachable by a path (/proc/self/fd/N), rewritten for each input.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, 0)) {
    check(fd_ >= 0, "memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void write(const std::uint8_t* data, std::size_t size) const {
    check(ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0, "rewind");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      check(n > 0, "write");
      done += static_cast<std::size_t>(n);
    }
  }
  std::string read() const {
    std::string text;
    char chunk[4096];
    check(lseek(fd_, 0, SEEK_SET) == 0, "rewind");
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }
  int fd() const { return fd_; }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// Standard output goes to a memory file for the whole run; each input reads back what it wrote.
class CapturedStdout {
 public:
  CapturedStdout() : file_("stdout") {
    std::fflush(stdout);
    check(dup2(file_.fd(), STDOUT_FILENO) == STDOUT_FILENO, "dup2");
  }
  void clear() {
    std::fflush(stdout);
    file_.write(nullptr, 0);
  }
  std::string text() {
    std::fflush(stdout);
    return file_.read();
  }

 private:
  MemoryFile file_;
};

// Standard output to /dev/null: the library's lines are still formatted, but not kept.
inline void discard_stdout() {
  std::fflush(stdout);
  check(std::freopen("/dev/null", "w", stdout) != nullptr, "freopen");
}

// The usual start of a target: lines discarded, a fresh simulated QEVA-3105 opened once.
inline int open_quiet_board() {
  discard_stdout();
  sim::board().reset("QEVA-3105");
  sim::board().keep_request_log(true);
  return QevaIO_Open(nullptr);
}

}  // namespace fuzz
