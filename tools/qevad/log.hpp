// The daemon's log: one line per event on standard error with an sd-daemon priority prefix
// ("<3>" error ... "<7>" debug), which journald turns into the entry's priority. The library's
// own lines come here too (route_library_lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qevad::log {

enum class Priority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Writes "<N>message\n" with one write(2), so lines from different threads never interleave.
// Debug lines are dropped unless set_verbose(true).
void write(Priority priority, std::string_view message);
void set_verbose(bool verbose);

inline void error(std::string_view message) { write(Priority::error, message); }
inline void warning(std::string_view message) { write(Priority::warning, message); }
inline void notice(std::string_view message) { write(Priority::notice, message); }
inline void info(std::string_view message) { write(Priority::info, message); }
inline void debug(std::string_view message) { write(Priority::debug, message); }

// Lines a peer can cause at will: a burst per window, then silence counted. admit() says whether
// a line may be written and, when it may, how many were dropped before it (to be said in it).
class LineLimiter {
 public:
  LineLimiter(unsigned burst, std::chrono::steady_clock::duration window)
      : burst_(burst), window_(window) {}
  std::optional<std::uint64_t> admit();

 private:
  const unsigned burst_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  unsigned in_window_ = 0;
  std::uint64_t dropped_ = 0;
};

// `message`, with what `limiter` dropped before it said as "(N earlier WHAT not logged)".
void limited(LineLimiter& limiter, Priority priority, std::string_view message,
             std::string_view what);

// Refusals (writes refused, wrong tokens, refused connections) from every front end and the
// core: one shared limiter, so a hostile peer cannot flood the journal. At most a burst of
// lines per window at notice; what is dropped is counted and said in the next line let through.
void refusal(std::string_view message);

// Hands every line the library writes to this log, instead of the library writing them to
// standard output: its failure lines as warnings, its success lines at debug.
void route_library_lines();

}  // namespace qevad::log
