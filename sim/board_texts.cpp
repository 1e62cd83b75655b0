/*
 * Checks the texts a board may hold and parses reading texts. The checks return nothing for a good
 * text, otherwise a phrase such as "is 70 characters; ..." that reads on from a setting's name put
 * before it. Nothing here keeps state.
 */
#include "board_texts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "analog_state.hpp"

namespace sim {
namespace {

// The text for a message: what is not printable ASCII as \xNN.
std::string shown(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so a literal "\x41" in the text cannot be confused
    // with an escaped byte.
    if (byte >= 0x20 && byte <= 0x7e && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<std::string> printable_text_problem(std::string_view text, std::size_t longest) {
  if (text.size() > longest)
    return "is " + std::to_string(text.size()) + " characters; the board answers at most " +
           std::to_string(longest);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e)
      return "must be printable ASCII: no control characters, no bytes above 0x7e";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> firmware_text_problem(std::string_view text) {
  return printable_text_problem(text, kLongestFirmwareText);
}

std::optional<std::string> model_text_problem(std::string_view text) {
  return printable_text_problem(text, kLongestModelText);
}

std::optional<double> reading_value(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = error == std::errc{} && end == text.data() + text.size();
  // from_chars also accepts "inf" and "nan", and 1e39 fits a double but not a float, so both
  // checks are needed.
  if (!whole || !std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
    return std::nullopt;
  return value;
}

std::optional<std::string> reading_text_problem(std::string_view text) {
  if (text.size() > AnalogState::kTextSize)
    return "is " + std::to_string(text.size()) + " characters; a reading holds at most " +
           std::to_string(AnalogState::kTextSize);
  // For an empty or all-blank text the search gives npos; min turns that into the size, so substr
  // returns an empty view instead of throwing.
  std::string_view number = text.substr(std::min(text.find_first_not_of(' '), text.size()));
  // from_chars takes no leading '+', so one is dropped. "+-5" keeps its plus and is refused;
  // without it, "-5" would pass.
  if (number.starts_with('+') && !number.starts_with("+-")) number.remove_prefix(1);
  if (!reading_value(number))
    return "must be " + std::string(kReadingForm) + ", not '" + shown(text) + "'";
  return std::nullopt;
}

}  // namespace sim
