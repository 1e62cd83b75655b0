// Counters and alarm latches, both addressed by digital input channel, and their bulk wrappers.
// A counter is cleared with a channel record, an alarm latch with a packed channel word.
#include <cstddef>
#include <cstdint>

#include "device/bulk.hpp"
#include "device/export.hpp"
#include "device/log.hpp"
#include "device/profile.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

// Sent with the channel filled in and read back with the value filled in; the driver gets a
// pointer to this very object.
struct CounterValueRecord {
  std::int32_t channel;
  std::uint32_t value;
};
// The record crosses to the driver as raw memory, so its layout is a contract. These checks stop
// the build if a field is added, resized or moved.
static_assert(sizeof(CounterValueRecord) == 8 && alignof(CounterValueRecord) == 4);
static_assert(offsetof(CounterValueRecord, value) == 4);

// Clearing needs no value, so the record is the bare channel, half the size of CounterValueRecord.
struct CounterClearRecord {
  std::int32_t channel;
};
static_assert(sizeof(CounterClearRecord) == 4);

}  // namespace
}  // namespace qeva

using namespace qeva;

QEVA_API int CNT_GetStatus(int handle, int32_t i_lChannel, uint8_t* o_bCounting) noexcept {
  // The output pointer is tested first, so a null one is refused even when the channel is wrong
  // too; both cases give the same code.
  if (o_bCounting == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  // The word is sent with the channel alone and its value byte is read back as the counting state.
  // That byte reaches the caller unchanged, not reduced to 0 or 1.
  auto word = PackedChannelWord::make(i_lChannel);
  const int ret = request(handle, REQ_CNT_GET_STATUS, &word);
  if (ret != 0)
    return log_failure(ret, "lib: GetStatus CNT Channel#%d: failed!!! ret=0x%x\r\n", i_lChannel);
  *o_bCounting = word.value();
  return 0;
}

// i_bCounting is packed as given, so a value such as 2 is sent as 2 and not turned into 1.
QEVA_API int CNT_SetStatus(int handle, int32_t i_lChannel, uint8_t i_bCounting) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  auto word = PackedChannelWord::make(i_lChannel, i_bCounting);
  const int ret = request(handle, REQ_CNT_SET_STATUS, &word);
  if (ret != 0)
    return log_failure(ret,
                       "lib: SetStatus CNT Channel#%d: i_bCounting=0x%x failed!!! ret=0x%x\r\n",
                       i_lChannel, static_cast<unsigned>(i_bCounting));
  return 0;
}

QEVA_API int CNT_GetValue(int handle, int32_t i_lChannel, uint32_t* o_lValue) noexcept {
  if (o_lValue == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  // Channel 5 goes out as {5, 0}, and the count is then taken from the second field. The caller's
  // variable keeps its old content if the request fails.
  CounterValueRecord counter{i_lChannel, 0};
  const int ret = request(handle, REQ_CNT_GET_VALUE, &counter);
  if (ret != 0)
    return log_failure(ret, "lib: GetCNTValue DI Channel#%d: failed!!! ret=0x%x\r\n", i_lChannel);
  *o_lValue = counter.value;
  return 0;
}

// Counters belong to digital inputs, hence the input total as the bound. Success means that the
// request returned 0; the count is not read back to confirm it.
QEVA_API int CNT_Clear(int handle, int32_t i_lChannel) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  CounterClearRecord counter{i_lChannel};
  const int ret = request(handle, REQ_CNT_CLEAR, &counter);
  if (ret != 0)
    return log_failure(ret, "lib: ClearCNTValue DI Channel#%d: failed!!! ret=0x%x\r\n", i_lChannel);
  return 0;
}

// Follows the same path as CNT_GetStatus under another request code: channel out, status byte
// back, output written on success only.
QEVA_API int ALM_GetLatchStatus(int handle, int32_t i_lChannel, uint8_t* o_byLatchStatus) noexcept {
  if (o_byLatchStatus == nullptr) return ERR_INVALID_PARAMETER;
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  auto word = PackedChannelWord::make(i_lChannel);
  const int ret = request(handle, REQ_ALM_GET_LATCH_STATUS, &word);
  if (ret != 0)
    return log_failure(ret, "lib: GetLatchStatus ALM Channel#%d: failed!!! ret=0x%x\r\n",
                       i_lChannel);
  *o_byLatchStatus = word.value();
  return 0;
}

QEVA_API int ALM_SetLatchClear(int handle, int32_t i_lChannel) noexcept {
  if (!channel_in_range(i_lChannel, g_DevDiTotal)) return ERR_INVALID_PARAMETER;
  // The request code alone tells this from a status query, as the word is built from the channel
  // in the same way. No value is supplied.
  auto word = PackedChannelWord::make(i_lChannel);
  const int ret = request(handle, REQ_ALM_CLEAR_LATCH, &word);
  if (ret != 0)
    return log_failure(ret, "lib: ClearLatchStatus ALM Channel#%d: failed!!! ret=0x%x\r\n",
                       i_lChannel);
  return 0;
}

QEVA_API int CNT_GetStatusAll(int handle, int32_t i_lCount, uint8_t* o_bCountings) noexcept {
  // The caller's array type must match the output parameter of the single-channel getter: bytes
  // here, 32-bit counts in CNT_GetValueAll.
  return bulk_get(handle, i_lCount, CNT_GetStatus, o_bCountings);
}

QEVA_API int CNT_SetStatusAll(int handle, int32_t i_lCount, const uint8_t* i_bCountings) noexcept {
  return bulk_set(handle, i_lCount, CNT_SetStatus, i_bCountings);
}

QEVA_API int CNT_GetValueAll(int handle, int32_t i_lCount, uint32_t* o_lValues) noexcept {
  return bulk_get(handle, i_lCount, CNT_GetValue, o_lValues);
}

// CNT_Clear has no value parameter, so the flags go to bulk_clear itself and never reach the
// single-channel call.
QEVA_API int CNT_ClearAll(int handle, int32_t i_lCount, const uint8_t* i_byClearFlags) noexcept {
  return bulk_clear(handle, i_lCount, CNT_Clear, i_byClearFlags);
}

QEVA_API int ALM_GetLatchStatusAll(int handle, int32_t i_lCount,
                                   uint8_t* o_byLatchStatuses) noexcept {
  return bulk_get(handle, i_lCount, ALM_GetLatchStatus, o_byLatchStatuses);
}

QEVA_API int ALM_SetLatchClearAll(int handle, int32_t i_lCount,
                                  const uint8_t* i_byClearFlags) noexcept {
  // ALM_SetLatchClear takes only a handle and a channel, the same shape as CNT_Clear, which is why
  // both can share bulk_clear.
  return bulk_clear(handle, i_lCount, ALM_SetLatchClear, i_byClearFlags);
}
