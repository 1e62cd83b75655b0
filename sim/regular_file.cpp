#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sim {
namespace {

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

FileText failed(FileText::Problem problem, int error = 0) {
  FileText file;
  file.problem = problem;
  file.error = error;
  return file;
}

}  // namespace

FileText read_regular_file(const std::string& path, std::size_t limit, Links links) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (it is refused just after).
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return failed(FileText::Problem::Missing);
    if (errno == ELOOP && links == Links::Refuse) return failed(FileText::Problem::Link);
    return failed(FileText::Problem::CannotOpen, errno);
  }
  const Closer closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return failed(FileText::Problem::CannotRead, errno);
  if (!S_ISREG(status.st_mode)) return failed(FileText::Problem::NotRegular);
  if (static_cast<std::uintmax_t>(status.st_size) > limit)
    return failed(FileText::Problem::TooLarge);
  FileText file;
  file.text.reserve(static_cast<std::size_t>(status.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(FileText::Problem::CannotRead, errno);
    if (got == 0) return file;
    file.text.append(buffer.data(), static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (file.text.size() > limit) return failed(FileText::Problem::TooLarge);
  }
}

std::string problem_text(const FileText& file, std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1024} * 1024;
  switch (file.problem) {
    case FileText::Problem::NotRegular:
      return "is not a regular file";
    case FileText::Problem::TooLarge:
      return limit > kMiB && limit % kMiB == 0
                 ? "is larger than " + std::to_string(limit / kMiB) + " MiB"
                 : "is larger than " + std::to_string(limit / 1024) + " KiB";
    case FileText::Problem::Missing:
      return std::string("cannot open: ") + std::strerror(ENOENT);
    case FileText::Problem::Link:
      return std::string("cannot open: ") + std::strerror(ELOOP);
    case FileText::Problem::CannotOpen:
      return std::string("cannot open: ") + std::strerror(file.error);
    case FileText::Problem::CannotRead:
    case FileText::Problem::None:
      break;
  }
  return std::string("cannot read: ") + std::strerror(file.error);
}

}  // namespace sim
