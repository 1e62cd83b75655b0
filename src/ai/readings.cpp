// Analog readings, input ranges and the channel enable mask. No operation here writes a line on
// success; each writes its failure line when the driver refuses.
#include <cstddef>
#include <cstdint>

#include "ai/reading_text.hpp"
#include "device/bulk.hpp"
#include "device/export.hpp"
#include "device/log.hpp"
#include "device/profile.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

// Each operation checks its arguments, fills a fixed-layout record on its stack and passes it to
// request, which the driver answers in place; results are copied out after a 0 result, and any
// other result is logged and returned unchanged. Readings arrive as text and pass through
// hand_out, which the single and block reads share. The two All functions add no request of their
// own but loop over the per-channel ones. The channel checks rely on g_DevAiTotal, which stays 0
// until QevaIO_Open has identified a board with analog inputs.
constexpr std::int32_t kBlockSize = QEVA_AI_BLOCK_SIZE;
// What AI_GetFloatValue hands back when it obtained no reading at all.
constexpr std::uint8_t kNoReading = 255;

// Layout agreed with the driver: 4 + 8 + 1 bytes, then 3 of explicit padding that bring the size
// to 16, a multiple of the 4-byte alignment. The asserts below stop the build if a field moves.
struct SingleReadingRecord {
  std::int32_t channel;
  char text[kReadingTextSize];
  std::uint8_t status;  // 0: the text holds a valid reading
  std::uint8_t padding[3];
};
static_assert(sizeof(SingleReadingRecord) == 16);
static_assert(alignof(SingleReadingRecord) == 4);
static_assert(offsetof(SingleReadingRecord, text) == 4);
static_assert(offsetof(SingleReadingRecord, status) == 12);

// Holds no channel number: entry i of both arrays belongs to channel i. The asserted offset of 64
// means eight texts of 8 bytes, followed by eight status bytes.
struct BlockReadingRecord {
  char texts[kBlockSize][kReadingTextSize];
  std::uint8_t statuses[kBlockSize];
};
static_assert(sizeof(BlockReadingRecord) == 72);
static_assert(alignof(BlockReadingRecord) == 1);
static_assert(offsetof(BlockReadingRecord, statuses) == 64);

struct RangeRecord {
  std::int32_t channel;
  std::uint32_t range;
};
static_assert(sizeof(RangeRecord) == 8);
static_assert(alignof(RangeRecord) == 4);
static_assert(offsetof(RangeRecord, range) == 4);

struct EnabledMask {
  std::uint8_t mask;
};
static_assert(sizeof(EnabledMask) == 1);

// A reading with a non-zero status has no value; its text is not looked at.
[[gnu::always_inline]] inline void hand_out(const char (&text)[kReadingTextSize],
                                            std::uint8_t status, float& value,
                                            std::uint8_t& status_out) noexcept {
  value = status == 0 ? reading_value(text) : 0.0F;
  status_out = status;
}

}  // namespace
}  // namespace qeva

using namespace qeva;

// Both outputs are set before the channel check and the request, so a bad channel or a refused
// request leaves 0.0 and 255 rather than stale values. A null pointer returns earlier, with
// neither output written.
QEVA_API int AI_GetFloatValue(int handle, int i_lChannel, float* o_fValue,
                              uint8_t* o_byStatus) noexcept {
  if (o_fValue == nullptr || o_byStatus == nullptr) return ERR_INVALID_PARAMETER;
  *o_fValue = 0.0F;
  *o_byStatus = kNoReading;
  // With a total of 8, channels 0 to 7 pass; -1 reads as 4294967295 and fails.
  if (!channel_in_range(i_lChannel, g_DevAiTotal)) return ERR_INVALID_PARAMETER;

  SingleReadingRecord reading{};
  reading.channel = i_lChannel;
  const int ret = request(handle, REQ_AI_GET_FLOAT_VALUE, &reading);
  if (ret != 0)
    return log_failure(ret, "lib: AI_GetFloatValue AI Channel#%d: failed!!! ret=0x%x\r\n",
                       i_lChannel);
  hand_out(reading.text, reading.status, *o_fValue, *o_byStatus);
  return 0;
}

// Unlike the single read, a failure here leaves the caller's arrays as they were, and the device
// profile is not consulted.
QEVA_API int AI_GetFloatValues(int handle, int i_lCount, float* o_fValues,
                               uint8_t* o_byStatuses) noexcept {
  if (o_fValues == nullptr || o_byStatuses == nullptr) return ERR_INVALID_PARAMETER;
  if (i_lCount < 1 || i_lCount > kBlockSize) return ERR_INVALID_PARAMETER;

  // The driver always gets a record for the whole block, whatever the count; with i_lCount 3,
  // entries 0 to 2 are converted and the others dropped.
  BlockReadingRecord block{};
  const int ret = request(handle, REQ_AI_GET_FLOAT_VALUES, &block);
  if (ret != 0) return log_failure(ret, "lib: AI_GetFloatValues ALL failed!!! ret=0x%x\r\n");
  for (std::int32_t i = 0; i < i_lCount; ++i)
    hand_out(block.texts[i], block.statuses[i], o_fValues[i], o_byStatuses[i]);
  return 0;
}

QEVA_API int AI_GetInputRange(int handle, int i_lChannel, uint8_t* o_byRange) noexcept {
  if (o_byRange == nullptr || !channel_in_range(i_lChannel, g_DevAiTotal))
    return ERR_INVALID_PARAMETER;
  // The record's range is 32 bits wide, but the caller receives its low 8 bits only.
  RangeRecord range{i_lChannel, 0};
  const int ret = request(handle, REQ_AI_GET_INPUT_RANGE, &range);
  if (ret != 0)
    return log_failure(ret, "lib: AI_GetInputRange AI Channel#%d: failed!!! ret=0x%x\r\n",
                       i_lChannel);
  *o_byRange = static_cast<std::uint8_t>(range.range);
  return 0;
}

// Checks no channel: the driver's result decides.
QEVA_API int AI_SetInputRange(int handle, int i_lChannel, uint8_t i_byRange) noexcept {
  RangeRecord range{i_lChannel, i_byRange};
  const int ret = request(handle, REQ_AI_SET_INPUT_RANGE, &range);
  if (ret != 0)
    return log_failure(ret,
                       "lib: AI_SetInputRange AI Channel#%d: i_byRange=%d failed! ret=0x%x \r\n",
                       i_lChannel, static_cast<int>(i_byRange));
  return 0;
}

// On a board with 8 channels, a count of 9 reads channels 0 to 7, then channel 8 fails the range
// check: its entry becomes 0 and that error is returned.
QEVA_API int AI_GetInputRangeAll(int handle, int i_lCount, uint8_t* o_byRanges) noexcept {
  return bulk_get(handle, i_lCount, AI_GetInputRange, o_byRanges);
}

// Not all-or-nothing: if channel 3 is refused, channels 0 to 2 keep their new range and later ones
// are not tried.
QEVA_API int AI_SetInputRangeAll(int handle, int i_lCount, const uint8_t* i_byRanges) noexcept {
  return bulk_set(handle, i_lCount, AI_SetInputRange, i_byRanges);
}

QEVA_API int AI_GetChannelEnabled(int handle, uint8_t* o_byEnabledMask) noexcept {
  if (o_byEnabledMask == nullptr) return ERR_INVALID_PARAMETER;
  EnabledMask enabled{};
  const int ret = request(handle, REQ_AI_GET_CHANNEL_ENABLED, &enabled);
  if (ret != 0) return log_failure(ret, "lib: AI_GetChannelEnabled failed!!! ret=0x%x\r\n");
  *o_byEnabledMask = enabled.mask;
  return 0;
}

// The mask goes to the driver as given, without comparing it to the board's channel total.
QEVA_API int AI_SetChannelEnabled(int handle, uint8_t i_byEnabledMask) noexcept {
  EnabledMask enabled{i_byEnabledMask};
  const int ret = request(handle, REQ_AI_SET_CHANNEL_ENABLED, &enabled);
  if (ret != 0)
    return log_failure(ret,
                       "lib: AI_SetChannelEnabled - i_byEnabledMask=0x%x failed! ret=0x%x \r\n",
                       static_cast<unsigned>(i_byEnabledMask));
  return 0;
}
