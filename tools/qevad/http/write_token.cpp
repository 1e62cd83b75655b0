/*
 * Provides the write token and checks what clients send against it. load_write_token either reads
 * a configured file, refusing one with loose permissions or unfit content, or makes a random token
 * and puts it into a file by way of a temporary. token_matches then compares the loaded value with
 * the one in a request.
 */
#include "write_token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qevad::http {
namespace {

constexpr std::size_t kMinimumLength = 16;

[[noreturn]] void fail(const std::string& file, const std::string& reason) {
  throw std::runtime_error("write token file " + file + ": " + reason);
}

std::string read_token(const std::string& file) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
  // descriptor, so the file examined is the one that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail(file, std::strerror(errno));
  struct stat info {};
  std::string text;
  // Mode 0600 leaves nothing under the mask 077, while 0640 leaves 040 and is refused. The same
  // tests are repeated after close() so that failing does not leak the descriptor.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0) {
    std::array<char, 512> buffer{};
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0 && text.size() < 4096)
      text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!S_ISREG(info.st_mode)) fail(file, "not a regular file");
  if ((info.st_mode & 077) != 0) fail(file, "readable by others than its owner (chmod 600)");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.find_first_of("\r\n") != std::string::npos) fail(file, "more than one line");
  if (text.size() < kMinimumLength)
    fail(file, "the token is shorter than " + std::to_string(kMinimumLength) + " characters");
  return text;
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is filled.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno != EINTR) throw std::runtime_error("no random source for the write token");
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string text;
  for (const unsigned char byte : bytes) {
    // Two digits and the terminating zero; 32 bytes thus give a token of 64 characters.
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", byte);
    text += hex.data();
  }
  return text;
}

// A fresh temporary in the same directory (mkstemp makes it 0600) renamed over the file, so the
// token is never readable by others, not even for a moment, and an old file's mode is not kept.
void write_token(const std::string& file, const std::string& token) {
  std::string temporary = file + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail(file, std::strerror(errno));
  const std::string line = token + "\n";
  // The data is synced before the rename, so the final name does not come to stand for a
  // half-written file after a crash.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  // Saved because close() may change errno; a failing rename sets its own afterwards.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int reason = written ? errno : saved;
    ::unlink(temporary.c_str());
    fail(file, std::strerror(reason));
  }
}

}  // namespace

WriteToken load_write_token(const std::string& configured_file, const std::string& generated_file) {
  if (!configured_file.empty()) return {read_token(configured_file), configured_file, false};
  // Each call makes a new token, so one from an earlier run stops working after a restart.
  WriteToken token{random_token(), generated_file, true};
  write_token(generated_file, token.value);
  return token;
}

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty()) return false;
  // Differences are only ever or-ed in, so unequal lengths can't be cancelled by matching
  // characters. The loop runs over the whole given text, and the modulo keeps the index inside the
  // expected one when the given text is longer.
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  for (std::size_t n = 0; n < given.size(); ++n)
    difference |= static_cast<unsigned char>(given[n] ^ expected[n % expected.size()]);
  return difference == 0;
}

}  // namespace qevad::http
