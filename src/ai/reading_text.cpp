#include "ai/reading_text.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace qeva {
namespace {

// Created once and kept for the life of the process; null if it could not be made.
locale_t c_locale() noexcept {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// strtod in the "C" locale for this thread only, leaving the application's locale alone.
double c_strtod(const char* text) noexcept {
  const locale_t c = c_locale();
  if (c == nullptr) return std::strtod(text, nullptr);
  const locale_t previous = ::uselocale(c);
  const double value = std::strtod(text, nullptr);
  ::uselocale(previous);
  return value;
}

}  // namespace

float reading_value(const char (&text)[kReadingTextSize]) noexcept {
  char bounded[kReadingTextSize + 1];
  std::memcpy(bounded, text, kReadingTextSize);
  bounded[kReadingTextSize] = '\0';
  return static_cast<float>(c_strtod(bounded));
}

}  // namespace qeva
