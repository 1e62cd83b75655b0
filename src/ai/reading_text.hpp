// Analog readings arrive from the driver as ASCII decimal text in fixed 8-byte fields.
#pragma once

#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qeva {

inline constexpr std::size_t kReadingTextSize = 8;

namespace reading_text {

// The field as one word, byte i of the text in bits 8i to 8i+7 whatever the byte order, so that
// its bytes can be classified and combined eight at a time.
inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x80 * kEachByte;

// Powers of ten a fixed-point text's digits are divided by, all exact in a double: by the
// point's place among the field's eight bytes (10^(7 - place)).
inline constexpr double kFractionScales[kReadingTextSize] = {1e7, 1e6, 1e5, 1e4,
                                                             1e3, 1e2, 1e1, 1e0};

// The shortcuts hold only where double arithmetic is done in double: a division of exact
// operands then rounds exactly once, as strtod does.
inline constexpr bool kDoubleArithmetic = FLT_EVAL_METHOD == 0;

inline std::uint64_t load(const char (&text)[kReadingTextSize]) noexcept {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, text, sizeof word);
  } else {
    for (std::size_t i = 0; i < kReadingTextSize; ++i)
      word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  }
  return word;
}

// Each byte of `word` less '0', and whether all eight bytes are '0' to '9', exactly: a byte
// below '0' borrows from the next but then has its own high bit set, as has one above '9' once
// 0x76 is added (a carry out of it leaves that bit set).
inline bool digit_values(std::uint64_t word, std::uint64_t& values) noexcept {
  values = word - '0' * kEachByte;
  return ((values | (values + 0x76 * kEachByte)) & kHighBits) == 0;
}

// The value of eight decimal digit values (0 to 9 each), the first, most significant, in byte 0:
// pairs, then fours, then all eight, each step adding neighbours weighted by their place.
inline std::uint32_t eight_digits_value(std::uint64_t values) noexcept {
  values = values * 10 + (values >> 8);
  values = (((values & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((values >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
  return static_cast<std::uint32_t>(values);
}

// The usual reading: the whole field in fixed point, with one point at most: digits, after
// leading blanks (right-aligned) and one sign, which read as leading zeros. The integer of the
// digits and the power of ten are exact in a double, so the one correctly rounded division is
// strtod's correctly rounded result, in every rounding mode (the sign goes in before it, so
// that directed modes round the right way). False for any other text.
// Always inlined: a call would cost a fifth of the usual reading.
[[gnu::always_inline]] inline bool whole_field_fixed_point(std::uint64_t word,
                                                           double& value) noexcept {
  auto lead = static_cast<unsigned char>(word & 0xFF);
  if (lead == '-' || lead == '+' || lead == ' ') {
    word = (word & ~std::uint64_t{0xFF}) | '0';
    if (lead == ' ' && (word & 0xFF00) == (' ' << 8)) {
      // Right-aligned: the other leading blanks become zeros too, and so does a sign after
      // them. The lowest bit that differs from a blank past byte 0 lies in the first other
      // byte; with none (blanks only) `at` is 64 & 56 = 0, which changes nothing and leaves
      // the blanks to fail the digit test.
      const std::uint64_t from_blank = (word ^ (' ' * kEachByte)) & ~std::uint64_t{0xFF};
      const unsigned at = static_cast<unsigned>(std::countr_zero(from_blank)) & 56U;
      word |= ((std::uint64_t{1} << at) - 1) & (0x10 * kEachByte);
      const auto sign = static_cast<unsigned char>(word >> at);
      if (sign == '-' || sign == '+') {
        // A '-' with at most a point after it is no number: strtod's 0.0, not -0.0.
        if (sign == '-' && at >= 48) return false;
        word ^= std::uint64_t{static_cast<unsigned char>(sign ^ '0')} << at;
        lead = sign;
      }
    }
  }
  const bool negative = lead == '-';
  // A mark at each '.', and possibly at a '/' above one (a borrow); the lowest mark is always a
  // true '.'. Any other mark, or a second point, fails the digit test below.
  const std::uint64_t differences = word ^ ('.' * kEachByte);
  const std::uint64_t points = (differences - kEachByte) & ~differences & kHighBits;
  unsigned point = kReadingTextSize - 1;  // none: as a point in the last byte
  if (points != 0) {
    // Drops the first point: the bytes up to it come from the text moved up one place, with
    // a leading '0'.
    const std::uint64_t through_point = points ^ (points - 1);
    const std::uint64_t moved_up = (word << 8) | '0';
    word ^= (word ^ moved_up) & through_point;
    point = static_cast<unsigned>(std::countr_zero(points)) / 8;
  }
  std::uint64_t values = 0;
  if (!digit_values(word, values)) return false;
  double significand = eight_digits_value(values);
  if (negative) significand = -significand;
  value = significand / kFractionScales[point];
  return true;
}

// Every other text: shorter fixed-point texts, several blanks, exponents, and the forms only
// strtod itself reads.
float other_reading_value(const char (&text)[kReadingTextSize]) noexcept;

}  // namespace reading_text

// Converts a reading text as atof would in the "C" locale, whatever locale the application has
// set: leading white space, sign, exponent, hexadecimal, inf and nan as strtod reads them, and
// 0.0 for a text with no number at its start. Only the field's own 8 bytes are read, so a full
// text never runs into whatever follows it. The double is narrowed to float: the result is
// exactly that of strtod's double narrowed, bit for bit, in every rounding mode.
// Inline, so that the usual reading costs no call.
[[gnu::always_inline]] inline float reading_value(const char (&text)[kReadingTextSize]) noexcept {
  if constexpr (reading_text::kDoubleArithmetic) {
    double value = 0;
    if (reading_text::whole_field_fixed_point(reading_text::load(text), value))
      return static_cast<float>(value);
  }
  return reading_text::other_reading_value(text);
}

}  // namespace qeva
