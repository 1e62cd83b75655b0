#include "arguments.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "failure.hpp"
#include "number_text.hpp"

namespace qevactl {
namespace {

std::string bound_text(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", value);
  return text.data();
}

}  // namespace

std::int64_t number_argument(std::string_view text, std::string_view what, std::int64_t low,
                             std::int64_t high, std::string_view where) {
  const auto value = qeva::text::parse_integer<std::int64_t>(text, low, high);
  if (!value)
    usage_error(qeva::text::range_message(what, low, high) + std::string(where) + ", not '" +
                std::string(text) + "'");
  return *value;
}

double seconds_argument(std::string_view text, std::string_view what, double low, double high) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value) || value < low || value > high)
    usage_error(std::string(what) + " must be a number of seconds from " + bound_text(low) +
                " to " + bound_text(high) + ", not '" + std::string(text) + "'");
  return value;
}

}  // namespace qevactl
