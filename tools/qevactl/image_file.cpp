/*
 * Loads a file whole into memory, or refuses it through usage_error with the path and a reason.
 * The file is opened first, and its type, size and bytes are then taken from that one descriptor,
 * so replacing the path meanwhile cannot mix two files.
 */
#include "image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.hpp"

namespace qevactl {
namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Closes the descriptor on every way out of read_image, including an exception; copying is deleted
// so that it is closed only once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> read_image(const std::string& path) {
  // The steps after each check rely on this not returning, so usage_error has to throw.
  const auto refuse = [&](const std::string& reason) -> void {
    usage_error("cannot use the image " + path + ": " + reason);
  };
  // Without O_NONBLOCK a FIFO with no writer would block the open itself.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) refuse(std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) refuse(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) refuse(kind_of(status.st_mode) + ", not a regular file");
  // The limit itself is refused: 4194303 bytes pass, 4194304 do not.
  if (static_cast<std::uint64_t>(status.st_size) >= kImageSizeLimit)
    refuse(std::to_string(status.st_size) + " bytes; images must stay below " +
           std::to_string(kImageSizeLimit) + " bytes, where packet numbers would repeat");
  // Non-blocking mode was wanted for the open alone; the other status flags are kept.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    refuse(std::strerror(errno));

  // One byte more than the size says, to see a file that grows while it is read.
  const auto expected = static_cast<std::size_t>(status.st_size);
  std::vector<std::uint8_t> image(expected + 1);
  std::size_t got = 0;
  // Ends at end of file or when the spare byte is filled too. For a size of 100, got ends at 100
  // if nothing changed, at 101 if the file grew, and lower if it shrank.
  while (got < image.size()) {
    const ssize_t n = ::read(file.get(), image.data() + got, image.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != expected)
    refuse("it changed while it was read (" + std::to_string(expected) + " bytes by its size, " +
           (got > expected ? "more" : std::to_string(got)) + " read)");
  // Drops the spare byte; an empty file gives an empty vector.
  image.resize(expected);
  return image;
}

}  // namespace qevactl
