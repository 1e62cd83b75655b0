/*
 * Opens a path without blocking, judges the descriptor it got rather than the path, and reads the
 * contents up to a size limit. open_regular does the opening and the checks, read_all the reading,
 * and fail turns each refusal into a ConfigError. Both helpers close the descriptor before they
 * report an error, and read_all closes it on success too, so its callers have nothing left to
 * close.
 */
#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "config.hpp"

namespace qevad {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why) {
  throw ConfigError((what.empty() ? path : what + ": " + path) + ": " + why);
}

// Opened without blocking (a FIFO would wait in open() for a writer), then judged by fstat.
int open_regular(const std::string& path, const std::string& what, bool secret, struct stat& info) {
  // O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal of the
  // process before fstat can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail(what, path, std::strerror(errno));
  if (::fstat(fd, &info) != 0) {
    // close() may overwrite errno, so the reason is saved first.
    const int error = errno;
    ::close(fd);
    fail(what, path, std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(what, path, "not a regular file");
  }
  // Any group or other permission bit refuses the file: 0640 & 077 is 040, reported as open to its
  // group, while 0604 also has a bit in 007 and is reported as open to every user.
  if (secret && (info.st_mode & 077) != 0) {
    ::close(fd);
    fail(what, path,
         std::string((info.st_mode & 007) != 0 ? "is open to every user" : "is open to its group") +
             "; make it private (chmod 600)");
  }
  return fd;
}

std::string read_all(int fd, const std::string& path, const std::string& what,
                     std::size_t max_size) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      fail(what, path, std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    // Tested after each append, so the text may pass the limit by at most one buffer before it is
    // refused; a file of exactly max_size bytes is accepted.
    if (text.size() > max_size) {
      ::close(fd);
      fail(what, path, "larger than " + std::to_string(max_size) + " bytes");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string read_regular_file(const std::string& path, std::size_t max_size) {
  struct stat info {};
  const int fd = open_regular(path, "", false, info);
  return read_all(fd, path, "", max_size);
}

std::string read_secret_file(const std::string& path, const std::string& what,
                             std::size_t min_length) {
  struct stat info {};
  const int fd = open_regular(path, what, true, info);
  std::string text = read_all(fd, path, what, 4096);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Line ends at the end of the file are already gone, so one found here lies inside the text:
  // "abc\n\n" gives "abc", "a\nb" is refused.
  if (text.find_first_of("\r\n") != std::string::npos) fail(what, path, "more than one line");
  if (text.empty()) fail(what, path, "empty");
  if (text.size() < min_length)
    fail(what, path, "shorter than " + std::to_string(min_length) + " characters");
  return text;
}

void check_regular_file(const std::string& path, const std::string& what, bool secret) {
  struct stat info {};
  ::close(open_regular(path, what, secret, info));
}

}  // namespace qevad
