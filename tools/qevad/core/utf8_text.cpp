/*
 * Walks the bytes once from left to right, copying each well-formed sequence whole; where none
 * starts, it writes one U+FFFD and tries again at the very next byte.
 */
#include "core/utf8_text.hpp"

#include <cstdint>

namespace qevad {

std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    // The lead byte's payload bits; C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9. With length 0 the
    // value is not used.
    std::uint32_t code = length == 2 ? b & 0x1FU : length == 3 ? b & 0x0FU : b & 0x07U;
    bool good = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto c = static_cast<std::uint8_t>(bytes[i + k]);
      good = (c & 0xC0U) == 0x80U;
      code = (code << 6) | (c & 0x3FU);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
    if (good && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) good = false;
    if (good) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // Skips one byte only, so that good text after a broken sequence survives: E2 82 41 becomes
      // two U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace qevad
