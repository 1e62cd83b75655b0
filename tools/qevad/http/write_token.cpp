/*
 * Supplies the write token and compares what a request gives with it. A configured file takes
 * precedence and is only read; without one, 32 random bytes become a hexadecimal token that
 * replaces the generated file. The check function goes through the same choice but leaves the disk
 * unchanged.
 */
#include "write_token.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "config.hpp"
#include "regular_file.hpp"

namespace qevad::http {
namespace {

[[noreturn]] void fail(const std::string& file, const std::string& reason) {
  throw std::runtime_error("write token file " + file + ": " + reason);
}

std::string read_configured(const std::string& file) {
  return read_secret_file(file, "http.token_file", kMinimumTokenLength);
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom() may return fewer bytes than asked for or be interrupted, so the loop goes on from
  // what is filled; any other error throws, and no weaker source is tried.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno != EINTR) throw std::runtime_error("no random source for the write token");
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string text;
  for (const unsigned char byte : bytes) {
    // Two digits and the terminating zero; 32 bytes thus give 64 characters.
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", byte);
    text += hex.data();
  }
  return text;
}

// A fresh temporary in the same directory (mkstemp makes it 0600) renamed over the file, so the
// token is never readable by others, not even for a moment, and an old file's mode is not kept.
void write_token(const std::string& file, const std::string& token) {
  // mkstemp() replaces the six X in place. The temporary lies beside the target because rename()
  // cannot cross file systems.
  std::string temporary = file + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail(file, std::strerror(errno));
  const std::string line = token + "\n";
  // Synced before the rename, so that a crash does not leave the final name on a file whose text
  // never reached the disk.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  // close() may overwrite errno, so the reason of a failed write is kept first.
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
  // A configured file that is refused throws; there is no falling back to a generated token.
  if (!configured_file.empty()) return {read_configured(configured_file), configured_file, false};
  WriteToken token{random_token(), generated_file, true};
  write_token(generated_file, token.value);
  return token;
}

void check_write_token(const std::string& configured_file, const std::string& generated_file) {
  if (!configured_file.empty()) {
    read_configured(configured_file);
    return;
  }
  std::filesystem::path directory = std::filesystem::path(generated_file).parent_path();
  // A bare file name has no parent path and means the working directory.
  if (directory.empty()) directory = ".";
  // mkstemp() and rename() in it need both.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) fail(generated_file, std::strerror(errno));
}

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty()) return false;
  // A wrong length only marks the result and does not return early. With "abc" expected and
  // "abcabc" given, each XOR below is 0, and this 1 alone makes the answer false.
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  for (std::size_t n = 0; n < given.size(); ++n)
    difference |= static_cast<unsigned char>(given[n] ^ expected[n % expected.size()]);
  return difference == 0;
}

}  // namespace qevad::http
