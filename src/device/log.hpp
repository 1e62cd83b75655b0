// The library's log lines: on standard output, or to the application's handler when one is set
// (QevaIO_SetLogHandler). Texts written as lines end in "\r" and get their line feed from puts;
// formatted lines carry their own line end. Texts that come from the driver are only ever passed
// as arguments, never as the format.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

#include "qevaapi.h"

namespace qeva {

// Where lines go: a handler and its user pointer, or standard output when handler is null.
struct LogRoute {
  QevaLogHandler handler = nullptr;
  void* user = nullptr;
};

// The route in force now (log_route.cpp).
LogRoute current_log_route() noexcept;

// Formats into `small`, or into a buffer of the needed size when the line is longer, and hands
// the bytes to the route's handler: the same bytes printf would have written.
template <typename Format>
void deliver_formatted(const LogRoute& route, Format format) noexcept {
  char small[256];
  const int needed = format(small, sizeof small);
  if (needed < 0) return;
  const auto length = static_cast<std::size_t>(needed);
  if (length < sizeof small) {
    route.handler(small, length, route.user);
    return;
  }
  const std::unique_ptr<char[]> large(new (std::nothrow) char[length + 1]);
  if (!large) {
    route.handler(small, sizeof small - 1, route.user);  // truncated rather than lost
    return;
  }
  format(large.get(), length + 1);
  route.handler(large.get(), length, route.user);
}

template <typename... Args>
inline void log_printf(const char* format, Args... args) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  if (const LogRoute route = current_log_route(); route.handler != nullptr) {
    deliver_formatted(route, [&](char* buffer, std::size_t size) {
      return std::snprintf(buffer, size, format, args...);
    });
    return;
  }
  std::printf(format, args...);
#pragma GCC diagnostic pop
}

inline void log_line(const char* text) noexcept {
  if (const LogRoute route = current_log_route(); route.handler != nullptr) {
    deliver_formatted(route, [&](char* buffer, std::size_t size) {
      return std::snprintf(buffer, size, "%s\n", text);
    });
    return;
  }
  std::puts(text);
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
