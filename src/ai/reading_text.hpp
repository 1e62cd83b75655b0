// Analog readings arrive from the driver as ASCII decimal text in fixed 8-byte fields.
#pragma once

#include <cstddef>

namespace qeva {

inline constexpr std::size_t kReadingTextSize = 8;

// Converts a reading text as atof would in the "C" locale, whatever locale the application has
// set: leading white space, sign, exponent, hexadecimal, inf and nan as strtod reads them, and
// 0.0 for a text with no number at its start. Only the field's own 8 bytes are read, so a full
// text never runs into whatever follows it. The double is narrowed to float.
float reading_value(const char (&text)[kReadingTextSize]) noexcept;

}  // namespace qeva
