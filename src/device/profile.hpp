// The device profile: five exported plain uint32_t globals (the ABI), written by QevaIO_Open and
// read by the per-channel operations, possibly on other threads. The library touches them only
// through relaxed atomic views so that concurrent use is free of data races.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/export.hpp"

namespace qeva {

inline std::uint32_t load(std::uint32_t& global) noexcept {
  return std::atomic_ref<std::uint32_t>(global).load(std::memory_order_relaxed);
}

inline void store(std::uint32_t& global, std::uint32_t value) noexcept {
  std::atomic_ref<std::uint32_t>(global).store(value, std::memory_order_relaxed);
}

// The one channel check: the channel, read as an unsigned number, must be below the total.
// A negative channel therefore never passes, and with no board identified no channel does.
inline bool channel_in_range(std::int32_t channel, std::uint32_t& total) noexcept {
  return static_cast<std::uint32_t>(channel) < load(total);
}

}  // namespace qeva
