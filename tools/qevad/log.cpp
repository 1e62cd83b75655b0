/*
 * Formats log messages into prefixed lines and writes them to standard error, without a lock.
 * Lines from the board library enter through a callback and take the same path as the daemon's
 * own.
 */
#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "qevaapi.h"

namespace qevad::log {
namespace {

std::atomic<bool> verbose_lines{false};

// Carries on after a partial write or an interrupting signal, and gives up on any other failure.
void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing log
    done += static_cast<std::size_t>(n);
  }
}

// The text comes with a length and is not assumed to be terminated. Trailing line ends are cut,
// since write() would turn them into spaces.
void library_line(const char* bytes, std::size_t length, void* /*user*/) {
  std::string_view line(bytes, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  write(Priority::warning, line);
}

}  // namespace

void set_verbose(bool verbose) { verbose_lines = verbose; }

void write(Priority priority, std::string_view message) {
  if (priority == Priority::debug && !verbose_lines) return;
  std::string text;
  text.reserve(message.size() + 5);
  text += '<';
  // The enumerators' values are the digits themselves: warning is 4 and gives "<4>".
  text += static_cast<char>('0' + static_cast<int>(priority));
  text += '>';
  // A line end inside a message would start a journal entry without a prefix.
  for (const char c : message) text += (c == '\n' || c == '\r') ? ' ' : c;
  text += '\n';
  write_all(text);
}

void route_library_lines() { QevaIO_SetLogHandler(library_line, nullptr); }

}  // namespace qevad::log
