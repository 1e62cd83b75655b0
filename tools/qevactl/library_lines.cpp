#include "library_lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "options.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

LibraryLineCapture* g_capture = nullptr;

void write_line(const char* bytes, std::size_t length) {
  if (g_capture != nullptr) g_capture->add(bytes, length);
  if (!options().verbose) return;
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // standard error gone: nothing better to do with the line
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Keeps errno: a caller reads why the library's call failed after the line about it.
void handle_line(const char* bytes, std::size_t length, void* /*user*/) {
  const int error = errno;
  write_line(bytes, length);
  errno = error;
}

}  // namespace

void route_library_lines() { QevaIO_SetLogHandler(handle_line, nullptr); }

LibraryLineCapture::LibraryLineCapture() { g_capture = this; }
LibraryLineCapture::~LibraryLineCapture() { g_capture = nullptr; }

}  // namespace qevactl
