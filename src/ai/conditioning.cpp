// Analog conditioning: the auto filter and its scan, the integration mode and burnout detection.
// All settings are module-wide; none depends on the device profile.
#include <unistd.h>

#include <cstdint>

#include "device/export.hpp"
#include "device/log.hpp"
#include "device/module_config.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

// Rate in bits 0-3, enable byte in bits 4-11, bits 12-15 unused.
struct AutoFilterWord {
  std::uint16_t word;

  static AutoFilterWord make(std::uint8_t enabled, std::int32_t rate) noexcept {
    if (rate > kMaxRate) rate = kMaxRate;
    if (rate <= 0) rate = kMinRate;
    return {static_cast<std::uint16_t>((enabled << 4) | rate)};
  }
  [[nodiscard]] std::uint8_t enabled() const noexcept {
    return static_cast<std::uint8_t>(word >> 4);
  }
  [[nodiscard]] std::int32_t rate() const noexcept { return word & 0xF; }

  static constexpr std::int32_t kMinRate = 1;
  static constexpr std::int32_t kMaxRate = 9;
};
static_assert(sizeof(AutoFilterWord) == 2);
static_assert(alignof(AutoFilterWord) == 2);

struct Number {
  std::int32_t value;
};
static_assert(sizeof(Number) == 4);
static_assert(alignof(Number) == 4);

struct Byte {
  std::uint8_t value;
};
static_assert(sizeof(Byte) == 1);

// The poll at which the scan counts as finished.
constexpr std::int32_t kScanComplete = 100;
constexpr unsigned kPollIntervalSeconds = 1;

// The configuration byte, read through GetModuleConfig (which writes its own failure line).
int read_config_byte(int handle, std::uint8_t& config) noexcept {
  std::uint8_t byte3 = 0, byte2 = 0, byte1 = 0;
  return GetModuleConfig(handle, &byte3, &byte2, &byte1, &config);
}

// The single-request getters and setters of one byte or one 32-bit number.
template <typename Record, typename Value>
int get_value(int handle, RequestCode code, Value* out, const char* failure_line) noexcept {
  if (out == nullptr) return ERR_INVALID_PARAMETER;
  Record record{};
  const int ret = request(handle, code, &record);
  if (ret != 0) return log_failure(ret, failure_line);
  *out = record.value;
  return 0;
}

template <typename Record, typename Value>
int set_value(int handle, RequestCode code, Value value, const char* failure_line) noexcept {
  Record record{value};
  const int ret = request(handle, code, &record);
  if (ret != 0) return log_failure(ret, failure_line);
  return 0;
}

}  // namespace
}  // namespace qeva

using namespace qeva;

QEVA_API int AI_GetAutoFilterEnabled(int handle, uint8_t* o_byEnabled, int* o_lRate) noexcept {
  if (o_byEnabled == nullptr || o_lRate == nullptr) return ERR_INVALID_PARAMETER;
  AutoFilterWord filter{};
  const int ret = request(handle, REQ_AI_GET_AUTO_FILTER_ENABLED, &filter);
  if (ret != 0) return log_failure(ret, "lib: AI_GetAutoFilterEnabled failed!!! ret=0x%x\r\n");
  *o_byEnabled = filter.enabled();
  *o_lRate = filter.rate();
  return 0;
}

QEVA_API int AI_SetAutoFilterEnabled(int handle, uint8_t i_byEnabled, int i_lRate) noexcept {
  auto filter = AutoFilterWord::make(i_byEnabled, i_lRate);
  const int ret = request(handle, REQ_AI_SET_AUTO_FILTER_ENABLED, &filter);
  if (ret != 0) return log_failure(ret, "lib: AI_SetAutoFilterEnabled failed!!! ret=0x%x\r\n");
  return 0;
}

QEVA_API int AI_GetAutoFilterProgress(int handle, int* o_lProgress) noexcept {
  return get_value<Number>(handle, REQ_AI_GET_AUTO_FILTER_PROGRESS, o_lProgress,
                           "lib: AI_GetAutoFilterProgress failed!!! ret=0x%x\r\n");
}

QEVA_API int AI_GetAutoFilterSampleRate(int handle, int* o_lSampleRate) noexcept {
  return get_value<Number>(handle, REQ_AI_GET_AUTO_FILTER_SAMPLE_RATE, o_lSampleRate,
                           "lib: AI_GetAutoFilterSampleRate failed!!! ret=0x%x\r\n");
}

QEVA_API int AI_SetAutoFilter(int handle) noexcept {
  const int ret = request(handle, REQ_AI_START_AUTO_FILTER);
  if (ret != 0) return log_failure(ret, "lib: AI_SetAutoFilter failed!!! ret=0x%x\r\n");
  return 0;
}

// Starts the scan and polls its progress once a second until it reaches 100, however long the
// board takes. The scan's own texts carry no prefix and no line end.
QEVA_API int AI_ScanAutoFilterRate(int handle, int* o_lSampleRate) noexcept {
  if (o_lSampleRate == nullptr) return ERR_INVALID_PARAMETER;
  *o_lSampleRate = 0;
  int status = AI_SetAutoFilter(handle);
  if (status != 0) {
    log_printf("AI_SetAutoFilter fail");
    return status;
  }

  int progress = 0;  // keeps the previous poll's value when a poll fails
  for (;;) {
    status = AI_GetAutoFilterProgress(handle, &progress);
    log_printf("Percent = %d\n", progress);
    if (status != 0 || progress >= kScanComplete) break;
    ::sleep(kPollIntervalSeconds);
  }
  if (status != 0) {
    log_printf("AI_GetAutoFilterProgress fail");
    return status;
  }

  int sample_rate = 0;
  status = AI_GetAutoFilterSampleRate(handle, &sample_rate);
  if (status != 0) {
    log_printf("AI_GetAutoFilterSampleRate fail");
    return status;
  }
  *o_lSampleRate = sample_rate;
  return 0;
}

QEVA_API int AI_GetIntegrationMode(int handle, uint8_t* o_byMode) noexcept {
  if (o_byMode == nullptr) return ERR_INVALID_PARAMETER;
  std::uint8_t config = 0;
  const int status = read_config_byte(handle, config);
  if (status != 0) return status;
  *o_byMode = config & kIntegrationModeBits;
  return 0;
}

// Read, modify, write: only the integration mode bits change; the other bits of the
// configuration byte go back as they were read.
QEVA_API int AI_SetIntegrationMode(int handle, uint8_t i_mode) noexcept {
  std::uint8_t config = 0;
  const int status = read_config_byte(handle, config);
  if (status != 0) return status;
  constexpr auto kOtherBits = static_cast<std::uint8_t>(~kIntegrationModeBits);
  const auto updated =
      static_cast<std::uint8_t>((i_mode & kIntegrationModeBits) | (config & kOtherBits));
  auto write = ModuleConfigWriteRecord::make(updated);
  const int ret = request(handle, REQ_SET_MODULE_CONFIG, &write);
  if (ret != 0)
    return log_failure(ret, "lib: AI_SetIntegrationMode(i_mode=0x%x) failed! ret=0x%x \r\n",
                       static_cast<unsigned>(updated));
  return 0;
}

QEVA_API int AI_GetBurnoutDetect(int handle, uint8_t* o_byBurnoutDetect) noexcept {
  return get_value<Byte>(handle, REQ_AI_GET_BURNOUT_DETECT, o_byBurnoutDetect,
                         "lib: AI_GetBurnoutDetect failed!!! ret=0x%x\r\n");
}

QEVA_API int AI_SetBurnoutDetect(int handle, uint8_t i_byBurnoutDetect) noexcept {
  if (i_byBurnoutDetect > 1) return ERR_INVALID_PARAMETER;
  return set_value<Byte>(handle, REQ_AI_SET_BURNOUT_DETECT, i_byBurnoutDetect,
                         "lib: AI_SetBurnoutDetect failed!!! ret=0x%x\r\n");
}

QEVA_API int AI_GetBurnoutValue(int handle, uint8_t* o_byBurnoutValue) noexcept {
  return get_value<Byte>(handle, REQ_AI_GET_BURNOUT_VALUE, o_byBurnoutValue,
                         "lib: AI_GetBurnoutValue failed!!! ret=0x%x\r\n");
}

QEVA_API int AI_SetBurnoutValue(int handle, uint8_t i_byBurnoutValue) noexcept {
  return set_value<Byte>(handle, REQ_AI_SET_BURNOUT_VALUE, i_byBurnoutValue,
                         "lib: AI_SetBurnoutValue failed!!! ret=0x%x\r\n");
}
