// Configuration bytes of the digital channels: one channel at a time, the whole board at once,
// in bulk, and decoded into their fields.
#include <cstdint>

#include "device/bulk.hpp"
#include "device/export.hpp"
#include "device/log.hpp"
#include "device/profile.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

// The fields of a channel configuration byte, each shifted down to bit 0.
struct ConfigFields {
  // The low four bits, so 0 to 15. It stays raw here; decoded_mode decides later which values are
  // reported as they are.
  unsigned mode;
  unsigned reserved;
  unsigned record_last_cnt;
  unsigned digit_filter;
  unsigned invert;

  // Shifts each field down and masks it, so 0xA3 (1010 0011) gives mode 3, reserved 0,
  // record_last_cnt 1, digit_filter 0 and invert 1. The braces fill the struct by position, so the
  // order of the expressions must follow the order of the fields.
  static constexpr ConfigFields of(std::uint8_t config) noexcept {
    return {config & 0x0FU, (config >> 4) & 1U, (config >> 5) & 1U, (config >> 6) & 1U,
            (config >> 7) & 1U};
  }
};

// The decoders report modes 0 to `last_known`, anything else as unrecognised.
constexpr std::uint8_t decoded_mode(unsigned mode, unsigned last_known) noexcept {
  // The comparison is inclusive: with last_known 3, mode 3 comes back as 3 and mode 4 as
  // QEVA_MODE_UNRECOGNISED.
  return static_cast<std::uint8_t>(mode <= last_known ? mode : QEVA_MODE_UNRECOGNISED);
}
// The two limits differ by one, so the same low bits can decode differently: 4 is a reported mode
// for an input and unrecognised for an output.
constexpr unsigned kLastDiMode = 4;
constexpr unsigned kLastDoMode = 3;

// The whole-board transfers are bounded by the sum of both digital totals.
bool board_count_in_range(std::int32_t total_channels) noexcept {
  // The cast turns a negative count into a very large unsigned one (-1 becomes 4294967295), so one
  // comparison covers both ends. Zero and the exact sum both pass.
  return static_cast<std::uint32_t>(total_channels) <= load(g_DevDiTotal) + load(g_DevDoTotal);
}

}  // namespace
}  // namespace qeva

using namespace qeva;

// totalCh is checked against the board and printed on failure, but the request itself carries only
// the buffer. The driver writes straight into the caller's memory, without a local copy in
// between.
QEVA_API int GetIOConfigs(int handle, int32_t totalCh, uint8_t* o_byConfigs) noexcept {
  if (o_byConfigs == nullptr || !board_count_in_range(totalCh)) return ERR_INVALID_PARAMETER;
  const int ret = request(handle, REQ_GET_IO_CONFIGS, o_byConfigs);
  if (ret != 0)
    return log_failure(ret, "lib: GetIOConfigs totalCh=%d: failed!!! ret=0x%x \r\n", totalCh);
  return 0;
}

// Mirrors GetIOConfigs with the same bound and the same buffer-only request. The bytes go out as
// the caller laid them out, with no look at their fields.
QEVA_API int SetIOConfigs(int handle, int32_t totalCh, const uint8_t* i_byConfigs) noexcept {
  if (i_byConfigs == nullptr || !board_count_in_range(totalCh)) return ERR_INVALID_PARAMETER;
  // The driver only reads this buffer.
  const int ret = request(handle, REQ_SET_IO_CONFIGS, const_cast<uint8_t*>(i_byConfigs));
  if (ret != 0)
    return log_failure(ret, "lib: SetIOConfigs totalCh=%d: failed!!! ret=0x%x \r\n", totalCh);
  return 0;
}

QEVA_API int GetDIConfig(int handle, int32_t i_lChannel, uint8_t* o_byConfig) noexcept {
  // Arguments are checked before the request, so a bad call costs no driver round trip and writes
  // no log line.
  if (o_byConfig == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  // One word serves both directions: it goes out holding the channel and comes back holding the
  // configuration byte, which value() extracts. The caller's byte is written only after the
  // request has succeeded.
  auto word = PackedChannelWord::make(i_lChannel);
  const int ret = request(handle, REQ_GET_DI_CONFIG, &word);
  if (ret != 0)
    return log_failure(ret, "lib: GetCfg DI Channel#%d: failed!!! ret=0x%x \r\n", i_lChannel);
  *o_byConfig = word.value();
  return 0;
}

QEVA_API int GetDOConfig(int handle, int32_t i_lChannel, uint8_t* o_byConfig) noexcept {
  if (o_byConfig == nullptr) return ERR_INVALID_PARAMETER;
  // Outputs are checked against their own total, so a channel number valid for GetDIConfig may be
  // refused here.
  if (!channel_in_range(i_lChannel, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  auto word = PackedChannelWord::make(i_lChannel);
  const int ret = request(handle, REQ_GET_DO_CONFIG, &word);
  if (ret != 0)
    return log_failure(ret, "lib: GetCfg DO Channel#%d: failed!!! ret=0x%x \r\n", i_lChannel);
  *o_byConfig = word.value();
  return 0;
}

// The byte is sent whole. Neither an unrecognised mode nor a set reserved bit is refused here, so
// whether such a byte is accepted is left to the request's result.
QEVA_API int SetDIConfig(int handle, int32_t i_lChannel, uint8_t i_byConfig) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  auto word = PackedChannelWord::make(i_lChannel, i_byConfig);
  const int ret = request(handle, REQ_SET_DI_CONFIG, &word);
  if (ret != 0) {
    // The byte is split only for the failure line. The line shows the raw mode, not the result of
    // decoded_mode, so it tells exactly what was sent.
    const auto f = ConfigFields::of(i_byConfig);
    return log_failure(ret,
                       "lib: SetCfg DI Channel#%d: mode=0x%x, reserved=0x%x, "
                       "en_record_last_cnt=0x%x, en_digit_filter=0x%x, en_invert=0x%x "
                       "failed!!! ret=0x%x \r\n",
                       i_lChannel, f.mode, f.reserved, f.record_last_cnt, f.digit_filter, f.invert);
  }
  return 0;
}

QEVA_API int SetDOConfig(int handle, int32_t i_lChannel, uint8_t i_byConfig) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  auto word = PackedChannelWord::make(i_lChannel, i_byConfig);
  const int ret = request(handle, REQ_SET_DO_CONFIG, &word);
  if (ret != 0) {
    // The arguments below must keep the order of the format's specifiers. ret is handed over
    // first, although the format prints it last.
    const auto f = ConfigFields::of(i_byConfig);
    return log_failure(ret,
                       "lib: SetCfg DO Channel#%d: mode=0x%x, reserved=0x%x, "
                       "en_record_last_cnt=0x%x, en_digit_filter=0x%x, en_invert=0x%x "
                       "failed!!! ret=0x%x \r\n",
                       i_lChannel, f.mode, f.reserved, f.record_last_cnt, f.digit_filter, f.invert);
  }
  return 0;
}

// Works on the byte alone, without a handle or a request. All four output pointers must be valid,
// as each is written unconditionally. The reserved bit is not reported: 0xA3 gives mode 3, record
// 1, filter 0, invert 1.
QEVA_API void ParseDIConfig(uint8_t i_byConfig, uint8_t* o_byMode, uint8_t* o_bRecordLastCnt,
                            uint8_t* o_bDigitFilter, uint8_t* o_bInvert) noexcept {
  const auto f = ConfigFields::of(i_byConfig);
  *o_byMode = decoded_mode(f.mode, kLastDiMode);
  *o_bRecordLastCnt = static_cast<uint8_t>(f.record_last_cnt);
  *o_bDigitFilter = static_cast<uint8_t>(f.digit_filter);
  *o_bInvert = static_cast<uint8_t>(f.invert);
}

// Reports just the mode, so the upper four bits have no effect: 0x02 and 0xF2 both give 2. The
// output pointer must be valid.
QEVA_API void ParseDOConfig(uint8_t i_byConfig, uint8_t* o_byMode) noexcept {
  *o_byMode = decoded_mode(ConfigFields::of(i_byConfig).mode, kLastDoMode);
}

QEVA_API int SetDIConfigAll(int handle, int32_t i_lCount, const uint8_t* i_byConfigs) noexcept {
  // The single-channel setter is passed as the operation, so its range check and failure line also
  // serve the bulk call.
  return bulk_set(handle, i_lCount, SetDIConfig, i_byConfigs);
}

QEVA_API int SetDOConfigAll(int handle, int32_t i_lCount, const uint8_t* i_byConfigs) noexcept {
  return bulk_set(handle, i_lCount, SetDOConfig, i_byConfigs);
}
