/*
 * Checks length and leading zero before it adds up the digits, so a result lies between 0 and 999
 * and cannot overflow.
 */
#include "core/channel.hpp"

namespace qevad {

std::optional<unsigned> parse_channel(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace qevad
