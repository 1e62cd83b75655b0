#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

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

// The library says "... ok." or "opened successfully" when a call went well; its failure lines
// say "failed", "Error", "Can't", "unknown", "not mapping".
bool failure_line(std::string_view line) {
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string_view word : {"fail", "error", "can't", "unknown", "not mapping"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void library_line(const char* bytes, std::size_t length, void* /*user*/) {
  std::string_view line(bytes, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  write(failure_line(line) ? Priority::warning : Priority::debug, line);
}

// The refusals' limiter, one for every front end and the core.
LineLimiter refusals{20, std::chrono::seconds(10)};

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

std::optional<std::uint64_t> LineLimiter::admit() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= window_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++dropped_;
    return std::nullopt;
  }
  ++in_window_;
  return std::exchange(dropped_, 0);
}

void limited(LineLimiter& limiter, Priority priority, std::string_view message,
             std::string_view what) {
  const std::optional<std::uint64_t> dropped = limiter.admit();
  if (!dropped) return;
  if (*dropped == 0) return write(priority, message);
  write(priority, std::string(message) + " (" + std::to_string(*dropped) + " earlier " +
                      std::string(what) + " not logged)");
}

void refusal(std::string_view message) { limited(refusals, Priority::notice, message, "refusals"); }

void route_library_lines() { QevaIO_SetLogHandler(library_line, nullptr); }

}  // namespace qevad::log
