// The library's log lines on standard output. Texts written as lines end in "\r" and get their
// line feed from puts; formatted lines carry their own line end. Texts that come from the driver
// are only ever passed as arguments, never as the format.
#pragma once

#include <cstdio>

namespace qeva {

inline void log_line(const char* text) noexcept { std::puts(text); }

template <typename... Args>
inline void log_printf(const char* format, Args... args) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::printf(format, args...);
#pragma GCC diagnostic pop
}

// Writes a failure line whose last conversion is "ret=0x%x" and returns the driver's result, so
// that an operation can end with `return log_failure(ret, "... ret=0x%x\r\n", args...)`. The
// lines come in two forms, "failed! ret=0x%x \r\n" and "failed!!! ret=0x%x" (with or without a
// blank before the line end); each operation quotes its own line whole.
template <typename... Args>
inline int log_failure(int result, const char* format, Args... args) noexcept {
  log_printf(format, args..., static_cast<unsigned>(result));
  return result;
}

}  // namespace qeva
