// The one reading of numbers typed by people or kept in text files: decimal, or hexadecimal
// after "0x"/"0X", with an optional leading '-'; no octal, no blanks, nothing after the number.
// The same text means the same number in qevactl, kovrane-sim, qevad, the simulator's
// environment variables and its state file.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qeva::text {

// The value of `text` if it is a whole number (as above) that fits T, else nothing.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> parse_integer(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign of its own here: the magnitude is read unsigned and checked.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if constexpr (std::is_unsigned_v<T>) {
      if (magnitude != 0) return std::nullopt;
      return T{0};
    } else {
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return std::nullopt;
      return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

// The value of `text` if it is a whole number from `low` to `high`, else nothing.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> parse_integer(std::string_view text, T low,
                                                       T high) noexcept {
  const auto value = parse_integer<T>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// The message for a text that is not such a number: "CH must be a number from 0 to 7" — the
// one form every tool uses, naming the range that applies.
template <std::integral T>
[[nodiscard]] std::string range_message(std::string_view what, T low, T high) {
  return std::string(what) + " must be a number from " + std::to_string(low) + " to " +
         std::to_string(high);
}

}  // namespace qeva::text
