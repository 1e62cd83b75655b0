// The module configuration records: the four bytes that GetModuleConfig reads and the record
// that writes the configuration byte back (only the integration mode does that).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qeva {

// The driver writes all four bytes; byte 0 is the configuration byte.
struct ModuleConfigRecord {
  std::uint8_t bytes[4];
};
static_assert(sizeof(ModuleConfigRecord) == 4);
static_assert(alignof(ModuleConfigRecord) == 1);

// The new configuration byte followed by four constant bytes that every write carries.
struct ModuleConfigWriteRecord {
  std::uint8_t config;
  std::uint8_t constants[4];

  static ModuleConfigWriteRecord make(std::uint8_t config) noexcept {
    return {config, {6, 0, 1, 1}};
  }
};
static_assert(sizeof(ModuleConfigWriteRecord) == 5);
static_assert(alignof(ModuleConfigWriteRecord) == 1);
static_assert(offsetof(ModuleConfigWriteRecord, constants) == 1);

// The integration mode lives in bits 7 and 5 of the configuration byte.
inline constexpr std::uint8_t kIntegrationModeBits = 0xA0;

}  // namespace qeva
