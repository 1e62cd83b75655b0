// The reading text conversion against its definition, on arbitrary 8-byte texts: strtod_l in
// the "C" locale of the field's bytes, narrowed to float, compared bit for bit (NaN payloads
// included). The input's first 8 bytes are the field (NUL-padded when shorter); a ninth byte,
// when there is one, picks the rounding mode both sides run in.
#include <cfenv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ai/reading_text.hpp"
#include "support.hpp"

namespace {

locale_t c_locale = nullptr;

constexpr int kRoundingModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  fuzz::check(c_locale != nullptr, "newlocale");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char field[qeva::kReadingTextSize] = {};
  std::memcpy(field, data, size < sizeof field ? size : sizeof field);
  const int mode = size > sizeof field ? kRoundingModes[data[sizeof field] % 4] : FE_TONEAREST;

  char bounded[sizeof field + 1] = {};
  std::memcpy(bounded, field, sizeof field);
  fuzz::check(std::fesetround(mode) == 0, "fesetround");
  const auto expected = static_cast<float>(::strtod_l(bounded, nullptr, c_locale));
  const float value = qeva::reading_value(field);
  std::fesetround(FE_TONEAREST);

  fuzz::check(std::memcmp(&value, &expected, sizeof value) == 0,
              "the same float as strtod_l in the C locale, narrowed");
  return 0;
}
