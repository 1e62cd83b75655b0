// The image check: the file read whole, the rules (not empty, below the size limit, the partial
// CRC warning) and the download plan, for FWDL_SendImage and for the tools that show them.
#include "fwdl/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/export.hpp"
#include "fwdl/packet.hpp"

namespace qeva::fwdl {
namespace {

static_assert(sizeof(QevaImageCheck) == 36 + 2 * QEVA_IMAGE_TEXT_SIZE);
static_assert(offsetof(QevaImageCheck, crc_covers) == 16);
static_assert(offsetof(QevaImageCheck, image_crc) == 20);
static_assert(offsetof(QevaImageCheck, refusal) == 24);
static_assert(offsetof(QevaImageCheck, warnings) == 32);
static_assert(offsetof(QevaImageCheck, reason) == 36);
static_assert(offsetof(QevaImageCheck, warning) == 36 + QEVA_IMAGE_TEXT_SIZE);
static_assert(QEVA_IMAGE_SIZE_LIMIT == std::int64_t{kPayloadSize} * 65536,
              "the last image below the limit numbers its data packets 0 to 65535");

constexpr int kEnterRequests = 3;  // change to download mode, read the mode, start

// Closes a descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes, and one more to see whether the file ends where its size says.
// Returns the bytes read (at most size); sets `longer` when the file gave more, `error` to the
// errno of a failed read.
std::size_t read_whole(int fd, std::uint8_t* buffer, std::size_t size, bool& longer,
                       int& error) noexcept {
  std::size_t done = 0;
  longer = false;
  error = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) return done;
    done += static_cast<std::size_t>(got);
  }
  std::uint8_t extra = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &extra, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) error = errno;
  longer = got > 0;
  return done;
}

const char* kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

template <typename... Args>
void say(char (&text)[QEVA_IMAGE_TEXT_SIZE], const char* format, Args... args) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(text, sizeof text, format, args...);
#pragma GCC diagnostic pop
}

// The refusal of an image of `size` bytes, too large to send.
void refuse_too_large(QevaImageCheck& check, unsigned long long size) noexcept {
  check.refusal = QEVA_IMAGE_TOO_LARGE;
  check.size = static_cast<std::uint32_t>(
      std::min<unsigned long long>(size, std::numeric_limits<std::uint32_t>::max()));
  say(check.reason,
      "%llu bytes; images must stay below %d bytes, where packet numbers would repeat", size,
      QEVA_IMAGE_SIZE_LIMIT);
}

}  // namespace

FileProblem read_image_file(const char* path, Image& image, long long size_limit) noexcept {
  FileProblem problem;
  problem.refusal = QEVA_IMAGE_CANNOT_OPEN;
  if (path == nullptr) {
    problem.error_number = EFAULT;
    return problem;
  }
  const Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
    problem.error_number = errno;
    return problem;
  }
  problem.mode = static_cast<unsigned>(status.st_mode);
  if (!S_ISREG(status.st_mode)) {
    problem.refusal = QEVA_IMAGE_NOT_REGULAR;
    return problem;
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    problem.error_number = errno;
    return problem;
  }
  problem.size = static_cast<long long>(status.st_size);
  if (problem.size > size_limit) {
    problem.refusal = QEVA_IMAGE_TOO_LARGE;
    return problem;
  }
  problem.refusal = QEVA_IMAGE_UNREADABLE;
  if (problem.size < 0) return problem;
  const auto size = static_cast<std::size_t>(problem.size);
  image.size = static_cast<std::int32_t>(size);
  image.bytes.reset(new (std::nothrow) std::uint8_t[size]());
  if (!image.bytes) {
    problem.error_number = ENOMEM;
    return problem;
  }
  const std::size_t read =
      read_whole(file.get(), image.bytes.get(), size, problem.longer, problem.error_number);
  problem.read = static_cast<long long>(read);
  if (read == size && !problem.longer && problem.error_number == 0)
    problem.refusal = QEVA_IMAGE_ACCEPTED;
  return problem;
}

void describe_file_problem(const FileProblem& problem, QevaImageCheck& check) noexcept {
  check = QevaImageCheck{};
  check.refusal = problem.refusal;
  check.error_number = problem.error_number;
  switch (problem.refusal) {
    case QEVA_IMAGE_NOT_REGULAR:
      say(check.reason, "%s, not a regular file", kind_of(static_cast<mode_t>(problem.mode)));
      break;
    case QEVA_IMAGE_TOO_LARGE:
      refuse_too_large(check, static_cast<unsigned long long>(problem.size));
      break;
    case QEVA_IMAGE_UNREADABLE:
      if (problem.error_number != 0)
        say(check.reason, "%s", std::strerror(problem.error_number));
      else if (problem.longer)
        say(check.reason, "it changed while it was read (%lld bytes by its size, more read)",
            problem.size);
      else
        say(check.reason, "it changed while it was read (%lld bytes by its size, %lld read)",
            problem.size, problem.read);
      break;
    default:
      say(check.reason, "%s", std::strerror(problem.error_number));
      break;
  }
}

int check_image(std::span<const std::uint8_t> image, QevaImageCheck& check) noexcept {
  check = QevaImageCheck{};
  const std::size_t size = image.size();
  if (size >= QEVA_IMAGE_SIZE_LIMIT) {
    refuse_too_large(check, size);
    return ERR_FWDL_IMAGE_REFUSED;
  }
  const auto bytes = static_cast<std::int32_t>(size);
  check.size = static_cast<std::uint32_t>(size);
  check.data_packets = data_packet_count(bytes);
  check.packets = check.data_packets + 1;
  check.requests = kEnterRequests + check.packets;
  check.crc_covers = check.size % QEVA_IMAGE_CRC_SPAN;
  std::uint8_t crc[2] = {};
  CRC16(image.data(), static_cast<std::uint16_t>(check.crc_covers), crc);
  check.image_crc = static_cast<std::uint16_t>(crc[0] | (crc[1] << 8));
  if (size == 0) {
    check.refusal = QEVA_IMAGE_EMPTY;
    say(check.reason, "it is empty; flashing it would leave the board without firmware");
    return ERR_FWDL_IMAGE_REFUSED;
  }
  if (check.crc_covers != check.size) {
    check.warnings |= QEVA_IMAGE_WARN_PARTIAL_CRC;
    say(check.warning,
        "the image CRC covers only the first %u bytes of the %u (the size mod %d), as the "
        "download protocol defines it",
        check.crc_covers, check.size, QEVA_IMAGE_CRC_SPAN);
  }
  return 0;
}

}  // namespace qeva::fwdl

using namespace qeva;

QEVA_API int FWDL_CheckImage(const uint8_t* image, size_t size, QevaImageCheck* o_check) noexcept {
  if (o_check == nullptr || (image == nullptr && size > 0)) return ERR_INVALID_PARAMETER;
  return fwdl::check_image({image, size}, *o_check);
}

QEVA_API int FWDL_ReadImageFile(const char* path, QevaImageCheck* o_check,
                                uint8_t** o_image) noexcept {
  if (o_check == nullptr) return ERR_INVALID_PARAMETER;
  if (o_image != nullptr) *o_image = nullptr;
  fwdl::Image image;
  const fwdl::FileProblem problem = fwdl::read_image_file(path, image, QEVA_IMAGE_SIZE_LIMIT - 1);
  if (problem.refusal != QEVA_IMAGE_ACCEPTED) {
    fwdl::describe_file_problem(problem, *o_check);
    return problem.refusal == QEVA_IMAGE_TOO_LARGE ? ERR_FWDL_IMAGE_REFUSED : ERR_FWDL_FILE_OPEN;
  }
  const int status = fwdl::check_image(image.view(), *o_check);
  if (status == 0 && o_image != nullptr) *o_image = image.bytes.release();
  return status;
}

QEVA_API void FWDL_FreeImage(uint8_t* image) noexcept { delete[] image; }
