#include "ai/reading_text.hpp"

#include <cfenv>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <system_error>

namespace qeva::reading_text {
namespace {

// Created once and kept for the life of the process; null if it could not be made.
locale_t c_locale() noexcept {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The definition: strtod of the field's own bytes in the "C" locale, for this thread only,
// leaving the application's locale alone, narrowed.
float c_strtod(const char (&text)[kReadingTextSize]) noexcept {
  char bounded[kReadingTextSize + 1];
  std::memcpy(bounded, text, kReadingTextSize);
  bounded[kReadingTextSize] = '\0';
  const locale_t c = c_locale();
  if (c == nullptr) return static_cast<float>(std::strtod(bounded, nullptr));
  const locale_t previous = ::uselocale(c);
  const double value = std::strtod(bounded, nullptr);
  ::uselocale(previous);
  return static_cast<float>(value);
}

// White space as isspace has it in the "C" locale: ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool is_c_space(char c) noexcept {
  return c == ' ' || static_cast<unsigned char>(c - '\t') < 5;
}

// Bytes 0 to n-1 of a word, for n from 0 to 8.
constexpr std::uint64_t kFirstBytes[kReadingTextSize + 1] = {
    0,
    0xFF,
    0xFFFF,
    0xFFFFFF,
    0xFFFFFFFF,
    0xFFFFFFFFFF,
    0xFFFFFFFFFFFF,
    0xFFFFFFFFFFFFFF,
    0xFFFFFFFFFFFFFFFF,
};

// Byte index of the lowest byte whose high bit is set in `marks`; 8 when none is.
unsigned first_marked(std::uint64_t marks) noexcept {
  return static_cast<unsigned>(std::countr_zero(marks)) / 8;  // countr_zero(0) is 64
}

// The value of n (1 to 8) decimal digits, the first in byte 0.
std::uint32_t digits_value(std::uint64_t digits, unsigned n) noexcept {
  const std::uint64_t values = (digits - '0' * kEachByte) & kFirstBytes[n];
  return eight_digits_value(values << (8 * (kReadingTextSize - n)));  // leading zeros
}

}  // namespace

// The number is found as strtod finds it: blanks, a sign, digits with one point at most. Then
// one of three ways, each giving exactly strtod's double:
//  - without an exponent, the digits are an integer of at most 8 digits over a power of ten up
//    to 1e7, as in whole_field_fixed_point();
//  - with an exponent, std::from_chars, which reads the same decimal forms as strtod, but
//    rounds to nearest only and reports a value out of a double's range instead of giving it;
//  - anything else (hexadecimal, inf, nan, no number, a second sign, a byte outside ASCII, a
//    value out of range, a rounding mode other than to nearest for an exponent) goes to strtod.
float other_reading_value(const char (&text)[kReadingTextSize]) noexcept {
  const std::uint64_t word = load(text);
  if (!kDoubleArithmetic || (word & kHighBits) != 0) return c_strtod(text);

  unsigned start = 0;
  while (start < kReadingTextSize && is_c_space(text[start])) ++start;
  bool negative = false;
  if (start < kReadingTextSize && (text[start] == '-' || text[start] == '+'))
    negative = text[start++] == '-';
  if (start == kReadingTextSize) return c_strtod(text);

  // The bytes from the number's start on; the field's end reads as NUL bytes. With every high
  // bit clear no byte carries into the next here.
  const std::uint64_t rest = word >> (8 * start);
  const std::uint64_t digit_marks =
      (rest + (0x80 - '0') * kEachByte) & ~(rest + (0x80 - '9' - 1) * kEachByte) & kHighBits;
  const std::uint64_t point_marks = ~((rest ^ ('.' * kEachByte)) + 0x7F * kEachByte) & kHighBits;
  unsigned length = first_marked(~(digit_marks | point_marks) & kHighBits);
  std::uint64_t points = point_marks & kFirstBytes[length];
  if ((points & (points - 1)) != 0) {  // a second point ends the number
    length = first_marked(points & (points - 1));
    points &= kFirstBytes[length];
  }
  const unsigned point = first_marked(points);
  const unsigned digit_count = points != 0 ? length - 1 : length;
  if (digit_count == 0) return c_strtod(text);

  const auto after = static_cast<unsigned char>((rest >> (8 * (length % 8))) | 0x20);
  const bool more = length < kReadingTextSize;
  if (more && after == 'x' && length == 1 && (rest & 0xFF) == '0')
    return c_strtod(text);  // hexadecimal

  if (!more || after != 'e') {
    // The digits without the point, the first in byte 0.
    const std::uint64_t digits =
        (rest & kFirstBytes[point]) | ((rest >> 8) & ~kFirstBytes[point] & kFirstBytes[length]);
    double value = digits_value(digits, digit_count);
    if (negative) value = -value;
    const unsigned fraction_digits = points != 0 ? length - 1 - point : 0;
    return static_cast<float>(value / kFractionScales[kReadingTextSize - 1 - fraction_digits]);
  }

  if (std::fegetround() == FE_TONEAREST) {
    // from_chars takes a '-' but no '+'.
    const char* const number = text + start - (negative ? 1 : 0);
    double value = 0;
    const std::from_chars_result result = std::from_chars(number, text + kReadingTextSize, value);
    if (result.ec == std::errc{}) return static_cast<float>(value);
  }
  return c_strtod(text);
}

}  // namespace qeva::reading_text
