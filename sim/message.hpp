// The simulator's own lines on standard error. Written with one write(2): the simulator may
// speak from inside any libc call of the program, and its line must not mix with the program's
// buffered output.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace sim {

inline void say(std::string_view message) {
  const std::string line = "kovrane-sim: " + std::string(message) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace sim
