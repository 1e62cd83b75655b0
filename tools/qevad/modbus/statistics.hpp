// The Modbus server's counters, readable by the map (the daemon's status registers) and the
// log. Written from the server's thread; atomics so any other thread may read them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qevad::modbus {

struct Statistics {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> requests{0};
  std::array<std::atomic<std::uint64_t>, 7> exceptions{};  // by code, 1 to 4 and 6
  std::atomic<std::uint64_t> bad_frames{0};  // wrong protocol id or length, frame time-outs
  std::atomic<std::uint32_t> connections_open{0};
  std::atomic<std::uint64_t> connections_accepted{0};
  std::atomic<std::uint64_t> connections_refused{0};  // allow-list and connection cap
  std::atomic<std::int32_t> last_driver_status{0};    // of the latest refused library call
  std::atomic<bool> fail_safe_active{false};
};

}  // namespace qevad::modbus
