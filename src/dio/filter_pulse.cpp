// Input filter widths, pulse output widths, delays and counts, the output diagnostic block, and
// their bulk wrappers. The callers pass high before low; the records hold low before high.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/bulk.hpp"
#include "device/export.hpp"
#include "device/log.hpp"
#include "device/profile.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

// One shape for both reading and writing a filter. A read sends the channel with zero widths and
// takes both widths from the reply.
struct FilterRecord {
  std::int32_t channel;
  std::int32_t low;
  std::int32_t high;
};
static_assert(sizeof(FilterRecord) == 12 && alignof(FilterRecord) == 4);
// The size check alone would miss a swap of low and high, since both are 32-bit; the offsets catch
// it.
static_assert(offsetof(FilterRecord, low) == 4 && offsetof(FilterRecord, high) == 8);

// Low comes before high among the widths, and low-to-high before high-to-low among the delays.
// Both pairs are the reverse of the order in the exported functions.
struct PulseWidthRecord {
  std::int32_t channel;
  std::int32_t low_width;
  std::int32_t high_width;
  std::int32_t low_to_high_delay;
  std::int32_t high_to_low_delay;
};
// Five 4-byte fields make 20 bytes with no padding, so the driver sees no gaps.
static_assert(sizeof(PulseWidthRecord) == 20 && alignof(PulseWidthRecord) == 4);
static_assert(offsetof(PulseWidthRecord, low_width) == 4 &&
              offsetof(PulseWidthRecord, high_width) == 8 &&
              offsetof(PulseWidthRecord, low_to_high_delay) == 12 &&
              offsetof(PulseWidthRecord, high_to_low_delay) == 16);

struct PulseCountRecord {
  std::int32_t channel;
  // Widening the flag to 32 bits puts count at offset 8 without any padding bytes, whose content
  // would be undefined.
  std::uint32_t continue_flag;  // the flag byte, zero-extended
  std::int32_t count;
};
static_assert(sizeof(PulseCountRecord) == 12 && alignof(PulseCountRecord) == 4);
static_assert(offsetof(PulseCountRecord, continue_flag) == 4 &&
              offsetof(PulseCountRecord, count) == 8);

using DiagnosticBlock = std::array<std::uint8_t, QEVA_DIAGNOSTIC_SIZE>;
// Ties QEVA_DIAGNOSTIC_SIZE to 32 bytes, so a changed constant stops the build and cannot silently
// resize the buffer handed to the driver.
static_assert(sizeof(DiagnosticBlock) == 32);

}  // namespace
}  // namespace qeva

using namespace qeva;

// Note the parameter order, high then low. Both are int32_t pointers, so the compiler does not
// notice a caller that swaps them.
QEVA_API int DI_GetDiFilterMiniSignalWidth(int handle, int32_t i_lChannel, int32_t* o_lHigh,
                                           int32_t* o_lLow) noexcept {
  // Both outputs are required; there is no way to ask for one width alone.
  if (o_lHigh == nullptr || o_lLow == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  // Only the channel matters on the way out. The results are copied by field name after success,
  // which undoes the difference in order between record and parameters.
  FilterRecord filter{i_lChannel, 0, 0};
  const int ret = request(handle, REQ_DI_GET_FILTER, &filter);
  if (ret != 0)
    return log_failure(ret, "lib: GetFilter DI Channel#%d: failed!!! ret=0x%x\r\n", i_lChannel);
  *o_lHigh = filter.high;
  *o_lLow = filter.low;
  return 0;
}

QEVA_API int DI_SetDiFilterMiniSignalWidth(int handle, int32_t i_lChannel, int32_t i_lHigh,
                                           int32_t i_lLow) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  // The braces fill by position, so low has to be named before high: channel 3 with high 20 and
  // low 5 becomes {3, 5, 20}. The widths themselves are not range-checked here.
  FilterRecord filter{i_lChannel, i_lLow, i_lHigh};
  const int ret = request(handle, REQ_DI_SET_FILTER, &filter);
  // The failure line prints low before high, matching the record and not the parameter list.
  if (ret != 0)
    return log_failure(ret,
                       "lib: SetFilter DI Channel#%d: i_lLow=%d, i_lHigh=%d failed!!! "
                       "ret=0x%x \r\n",
                       i_lChannel, i_lLow, i_lHigh);
  return 0;
}

QEVA_API int DO_GetPulseOutputWidthAndDelayTime(int handle, int32_t i_lChannel,
                                                int32_t* o_lPulseHighWidth,
                                                int32_t* o_lPulseLowWidth,
                                                int32_t* o_lHighToLowDelay,
                                                int32_t* o_lLowToHighDelay) noexcept {
  // All four outputs are needed, and they are tested before anything is sent, so a refused call
  // leaves every one of them untouched.
  if (o_lPulseHighWidth == nullptr || o_lPulseLowWidth == nullptr || o_lHighToLowDelay == nullptr ||
      o_lLowToHighDelay == nullptr)
    return ERR_INVALID_PARAMETER;
  // Pulses belong to digital outputs, so the bound is the output total, unlike the filter
  // functions above.
  if (!channel_in_range(i_lChannel, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  // The four zeros are placeholders that the reply replaces; they are not settings for the
  // channel.
  PulseWidthRecord pulse{i_lChannel, 0, 0, 0, 0};
  const int ret = request(handle, REQ_DO_GET_PULSE_WIDTH, &pulse);
  if (ret != 0)
    return log_failure(ret, "lib: GetPulseWidth DO Channel#%d: failed!!! ret=0x%x\r\n", i_lChannel);
  *o_lPulseHighWidth = pulse.high_width;
  *o_lPulseLowWidth = pulse.low_width;
  *o_lHighToLowDelay = pulse.high_to_low_delay;
  *o_lLowToHighDelay = pulse.low_to_high_delay;
  return 0;
}

// The values are passed on unchecked and without any unit conversion; only the channel is tested.
// All four are written together, so changing one means reading the others first and passing them
// back.
QEVA_API int DO_SetPulseOutputWidthAndDelayTime(int handle, int32_t i_lChannel,
                                                int32_t i_lPulseHighWidth, int32_t i_lPulseLowWidth,
                                                int32_t i_lHighToLowDelay,
                                                int32_t i_lLowToHighDelay) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  // Both pairs change places here. High width 100, low width 50, high-to-low delay 7 and
  // low-to-high delay 9 on channel 2 become {2, 50, 100, 9, 7}.
  PulseWidthRecord pulse{i_lChannel, i_lPulseLowWidth, i_lPulseHighWidth, i_lLowToHighDelay,
                         i_lHighToLowDelay};
  const int ret = request(handle, REQ_DO_SET_PULSE_WIDTH, &pulse);
  if (ret != 0)
    return log_failure(ret,
                       "lib: SetPulseWidth DO Channel#%d: i_lPulseLowWidth=%d, "
                       "i_lPulseHighWidth=%d, i_lLowToHighDelay=%d, i_lHighToLowDelay=%d "
                       "failed!!! ret=0x%x\r\n",
                       i_lChannel, i_lPulseLowWidth, i_lPulseHighWidth, i_lLowToHighDelay,
                       i_lHighToLowDelay);
  return 0;
}

// The driver's flag is a 32-bit field, and only its low byte is returned: 0x00000001 gives 1. Flag
// and count are written together, after success.
QEVA_API int DO_GetPulseOutputCount(int handle, int32_t i_lChannel, uint8_t* o_bContinue,
                                    int32_t* o_lPulseCount) noexcept {
  if (o_bContinue == nullptr || o_lPulseCount == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_lChannel, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  PulseCountRecord pulses{i_lChannel, 0, 0};
  const int ret = request(handle, REQ_DO_GET_PULSE_COUNT, &pulses);
  if (ret != 0)
    return log_failure(ret, "lib: GetPulseCount DO Channel#%d: failed!!! ret=0x%x\r\n", i_lChannel);
  *o_bContinue = static_cast<uint8_t>(pulses.continue_flag);
  *o_lPulseCount = pulses.count;
  return 0;
}

// Flag and count travel in one record, so neither can be set alone. How they combine is not judged
// here: a count is sent whatever the flag says.
QEVA_API int DO_SetPulseOutputCount(int handle, int32_t i_lChannel, uint8_t i_bContinue,
                                    int32_t i_lPulseCount) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  // i_bContinue is unsigned, so widening never extends a sign: 0x80 becomes 0x00000080. It is not
  // reduced to 0 or 1.
  PulseCountRecord pulses{i_lChannel, i_bContinue, i_lPulseCount};
  const int ret = request(handle, REQ_DO_SET_PULSE_COUNT, &pulses);
  if (ret != 0)
    return log_failure(ret,
                       "lib: SetPulseCount DO Channel#%d: i_bContinue=%d, i_lPulseCount=%d "
                       "failed!!! ret=0x%x \r\n",
                       i_lChannel, static_cast<int>(i_bContinue), i_lPulseCount);
  return 0;
}

// i_groupNum is not part of the request. It is checked like a channel number and then decides how
// many bytes of the block the caller receives.
QEVA_API int DO_GetDiagnostic(int handle, int32_t i_groupNum, uint8_t* o_byDiagnostic) noexcept {
  if (o_byDiagnostic == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_groupNum, g_DevDoTotal)) return ERR_INVALID_PARAMETER;
  DiagnosticBlock block;  // filled by the driver; nothing is sent in it
  // The driver fills a local block of full size, so the caller's buffer only has to hold the part
  // copied below.
  const int ret = request(handle, REQ_DO_GET_DIAGNOSTIC, &block);
  if (ret != 0)
    return log_failure(ret, "lib: DO_GetDiagnostic() i_groupNum=%d: failed!!! ret=0x%x\r\n",
                       i_groupNum);
  // Never more than the block holds, whatever the profile says.
  const auto bytes = std::min<std::size_t>(static_cast<std::uint32_t>(i_groupNum), block.size());
  // For i_groupNum 8 this copies 8 bytes; for 40 it would stop at 32. Bytes of the caller's buffer
  // beyond that count are left as they were.
  std::memcpy(o_byDiagnostic, block.data(), bytes);
  return 0;
}

QEVA_API int DI_GetDiFilterMiniSignalWidthAll(int handle, int32_t i_lCount, int32_t* o_lHighs,
                                              int32_t* o_lLows) noexcept {
  // The arrays are passed in the parameter order of the single-channel getter, highs then lows.
  // Swapping them would still compile and would exchange the results.
  return bulk_get(handle, i_lCount, DI_GetDiFilterMiniSignalWidth, o_lHighs, o_lLows);
}

QEVA_API int DI_SetDiFilterMiniSignalWidthAll(int handle, int32_t i_lCount, const int32_t* i_lHighs,
                                              const int32_t* i_lLows) noexcept {
  // Each array holds one kind of width, so the caller keeps two parallel arrays and not an array
  // of pairs.
  return bulk_set(handle, i_lCount, DI_SetDiFilterMiniSignalWidth, i_lHighs, i_lLows);
}

QEVA_API int DO_GetPulseOutputWidthAndDelayTimeAll(int handle, int32_t i_lCount,
                                                   int32_t* o_lPulseHighWidths,
                                                   int32_t* o_lPulseLowWidths,
                                                   int32_t* o_lHighToLowDelays,
                                                   int32_t* o_lLowToHighDelays) noexcept {
  // The order is again that of the single-channel function: high width, low width, high-to-low,
  // low-to-high. The change to record order happens there, so it must not be repeated here.
  return bulk_get(handle, i_lCount, DO_GetPulseOutputWidthAndDelayTime, o_lPulseHighWidths,
                  o_lPulseLowWidths, o_lHighToLowDelays, o_lLowToHighDelays);
}

QEVA_API int DO_SetPulseOutputWidthAndDelayTimeAll(int handle, int32_t i_lCount,
                                                   const int32_t* i_lPulseHighWidths,
                                                   const int32_t* i_lPulseLowWidths,
                                                   const int32_t* i_lHighToLowDelays,
                                                   const int32_t* i_lLowToHighDelays) noexcept {
  // The four arrays share one type, so nothing but their order tells them apart; keep it in step
  // with DO_SetPulseOutputWidthAndDelayTime.
  return bulk_set(handle, i_lCount, DO_SetPulseOutputWidthAndDelayTime, i_lPulseHighWidths,
                  i_lPulseLowWidths, i_lHighToLowDelays, i_lLowToHighDelays);
}

QEVA_API int DO_GetPulseOutputCountAll(int handle, int32_t i_lCount, uint8_t* o_bContinues,
                                       int32_t* o_lPulseCounts) noexcept {
  // The arrays have different element types, bytes for the flags and 32-bit integers for the
  // counts, as the single-channel getter's pointers require.
  return bulk_get(handle, i_lCount, DO_GetPulseOutputCount, o_bContinues, o_lPulseCounts);
}

QEVA_API int DO_SetPulseOutputCountAll(int handle, int32_t i_lCount, const uint8_t* i_bContinues,
                                       const int32_t* i_lPulseCounts) noexcept {
  // Flag and count of a channel come from separate arrays and meet again in the PulseCountRecord
  // that the single-channel setter builds.
  return bulk_set(handle, i_lCount, DO_SetPulseOutputCount, i_bContinues, i_lPulseCounts);
}
