// The digital value word and the digital outputs. None of these operations writes a line.
#include <cstdint>

#include "device/export.hpp"
#include "device/profile.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

// Used both ways: the driver fills it on a read, and on a write it carries the output bits.
struct ValueWord {
  std::uint32_t bits;
};
static_assert(sizeof(ValueWord) == 4);
static_assert(alignof(ValueWord) == 4);

// Where the two value sets sit in the value word of each model family.
struct ValueLayout {
  unsigned first_shift;
  std::uint32_t first_mask;
  // The second set needs no mask: it reaches bit 31, so the right shift leaves nothing above it.
  unsigned second_shift;
};
// Bits 8 to 19 and 20 to 31: the word 0xABC12300 gives first 0x123 and second 0xABC.
constexpr ValueLayout kLayout12Bit{8, 0xFFF, 20};  // QEVA-3120
// Bits 16 to 23 and 24 to 31: the word 0xAB120000 gives first 0x12 and second 0xAB.
constexpr ValueLayout kLayout8Bit{16, 0xFF, 24};   // QEVA-3140, QEVA-3105

const ValueLayout* layout_for(std::uint32_t type) noexcept {
  switch (type) {
    case DEV_TYPE_QEVA3120:
      return &kLayout12Bit;
    case DEV_TYPE_QEVA3140:
    case DEV_TYPE_QEVA3105:
      return &kLayout8Bit;
    default:
      return nullptr;
  }
}

}  // namespace
}  // namespace qeva

using namespace qeva;

QEVA_API int DIO_GetValues(int handle, int32_t i_lFirstCount, int32_t i_lSecondCount,
                           uint32_t* o_lFirstValues, uint32_t* o_lSecondValues) noexcept {
  // A null output is allowed when its count is zero or less; that set is then skipped below. The
  // counts do not trim the returned bits.
  if (i_lFirstCount > 0 && o_lFirstValues == nullptr) return ERR_NULL_ARGUMENT;
  if (i_lSecondCount > 0 && o_lSecondValues == nullptr) return ERR_NULL_ARGUMENT;
  // Looked up before the request, so an unsupported model is refused without reaching the driver.
  const ValueLayout* layout = layout_for(load(g_DevType));
  if (layout == nullptr) return ERR_DEVICE_NOT_SUPPORTED;

  ValueWord values;
  const int ret = request(handle, REQ_DIO_GET_VALUES, &values);
  if (ret != 0) return ret;
  if (o_lSecondValues != nullptr) *o_lSecondValues = values.bits >> layout->second_shift;
  if (o_lFirstValues != nullptr)
    *o_lFirstValues = (values.bits >> layout->first_shift) & layout->first_mask;
  return 0;
}

QEVA_API int DO_SetValues(int handle, int32_t /*i_lReserved*/, uint32_t i_lValues) noexcept {
  // The bits are sent exactly as given; the shifts in ValueLayout apply to reading only.
  ValueWord outputs{i_lValues};
  return request(handle, REQ_DO_SET_VALUES, &outputs);
}

QEVA_API int DO_SetValue(int handle, int32_t i_lChannel, uint8_t i_byValue) noexcept {
  auto word = PackedChannelWord::make(i_lChannel, i_byValue);
  return request(handle, REQ_DO_SET_VALUE, &word);
}
