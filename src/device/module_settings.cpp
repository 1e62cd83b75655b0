// Module-wide settings: the module configuration bytes, the watchdog time-out and the raw ASCII
// command. None of them depends on the device profile.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/export.hpp"
#include "device/log.hpp"
#include "device/module_config.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

struct WatchdogRecord {
  std::int32_t timeout;
};
static_assert(sizeof(WatchdogRecord) == 4);
static_assert(alignof(WatchdogRecord) == 4);

constexpr std::size_t kCommandMax = QEVA_ASCII_COMMAND_MAX;
constexpr std::size_t kReplySize = QEVA_ASCII_REPLY_SIZE;

struct CommandRecord {
  std::uint32_t command_length;  // characters, without a terminator
  char command[kCommandMax];     // NUL-terminated only when shorter than the field
  std::uint32_t reply_length;    // written by the driver
  std::uint8_t reply[kReplySize];
};
static_assert(sizeof(CommandRecord) == 136);
static_assert(alignof(CommandRecord) == 4);
static_assert(offsetof(CommandRecord, command) == 4);
static_assert(offsetof(CommandRecord, reply_length) == 68);
static_assert(offsetof(CommandRecord, reply) == 72);

}  // namespace
}  // namespace qeva

using namespace qeva;

QEVA_API int GetModuleConfig(int handle, uint8_t* o_byModuleCfg3, uint8_t* o_byModuleCfg2,
                             uint8_t* o_byModuleCfg1, uint8_t* o_byModuleCfg0) noexcept {
  if (o_byModuleCfg3 == nullptr || o_byModuleCfg2 == nullptr || o_byModuleCfg1 == nullptr ||
      o_byModuleCfg0 == nullptr)
    return ERR_NULL_ARGUMENT;
  ModuleConfigRecord config{};
  const int ret = request(handle, REQ_GET_MODULE_CONFIG, &config);
  if (ret != 0) return log_failure(ret, "lib: GetModuleConfig() failed! ret=0x%x \r\n");
  // The outputs take the bytes in reverse order: the last one receives the configuration byte.
  *o_byModuleCfg0 = config.bytes[0];
  *o_byModuleCfg1 = config.bytes[1];
  *o_byModuleCfg2 = config.bytes[2];
  *o_byModuleCfg3 = config.bytes[3];
  return 0;
}

QEVA_API int GetWDTTimeout(int handle, int32_t* timeout) noexcept {
  if (timeout == nullptr) return ERR_NULL_ARGUMENT;
  WatchdogRecord watchdog{};
  const int ret = request(handle, REQ_GET_WDT_TIMEOUT, &watchdog);
  if (ret != 0) return log_failure(ret, "lib: GetWDTTimeout() failed! ret=0x%x \r\n");
  *timeout = watchdog.timeout;
  log_printf("lib: GetWDTTimeout() => *timeout = %d \r\n", *timeout);
  return 0;
}

QEVA_API int SetWDTTimeout(int handle, int32_t timeout) noexcept {
  WatchdogRecord watchdog{timeout};
  const int ret = request(handle, REQ_SET_WDT_TIMEOUT, &watchdog);
  if (ret != 0) return log_failure(ret, "lib: SetWDTTimeout() failed! ret=0x%x \r\n");
  // The value as the record holds it after the request, in case the driver rewrote it.
  log_printf("lib: SetWDTTimeout(timeout=%d) ok. \r\n", watchdog.timeout);
  return 0;
}

QEVA_API int DirectAsciiCommand(int handle, const char* i_command, char* o_reply,
                                int32_t* o_lReplyLen) noexcept {
  if (i_command == nullptr || o_reply == nullptr || o_lReplyLen == nullptr)
    return ERR_NULL_ARGUMENT;
  // Reads at most one character past the limit, so an overlong text is never walked whole.
  const std::size_t length = ::strnlen(i_command, kCommandMax + 1);
  if (length > kCommandMax) return ERR_INVALID_PARAMETER;

  // Zero-filled, so no stack contents reach the driver past the command.
  CommandRecord command{};
  command.command_length = static_cast<std::uint32_t>(length);
  std::memcpy(command.command, i_command, length);
  if (length < kCommandMax) command.command[length] = '\0';

  const int ret = request(handle, REQ_DIRECT_ASCII_COMMAND, &command);
  if (ret != 0) return log_failure(ret, "lib: DirectAsciiCommand() failed! ret=0x%x \r\n");
  const std::uint32_t reply_length =
      std::min<std::uint32_t>(command.reply_length, static_cast<std::uint32_t>(kReplySize));
  std::memcpy(o_reply, command.reply, reply_length);
  *o_lReplyLen = static_cast<std::int32_t>(reply_length);
  return 0;
}
