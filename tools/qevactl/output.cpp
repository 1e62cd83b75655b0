/*
 * Turns results into text and writes them to standard output. report picks the JSON or the human
 * form by the --json flag, and both end in print, which throws a Failure when the output cannot be
 * written. The other functions only build text or values for callers to place in a document or a
 * table.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "failure.hpp"
#include "options.hpp"

namespace qevactl {

// A write may take only part of the text, so the loop goes on with the rest; a write of 0 bytes is
// reported as EIO, since errno is not set then.
void print(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      throw Failure(kExitRefused, std::string("cannot write standard output: ") +
                                      std::strerror(written < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Invalid UTF-8 in a string is replaced, where the library's default would throw.
void print_json(const Json& document) {
  print(document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::string json_line(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string float_text(float value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return {text.data(), result.ptr};
}

// 0.1f becomes 0.1, not 0.10000000149011612. JSON has no NaN or infinity, so these become null.
Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The JSON library writes the shortest text of a double; the double read from the float's
  // shortest text has that same text.
  const std::string text = float_text(value);
  double widened = 0;
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

// The first pass finds each column's widest cell in bytes, the second pads to it plus two spaces:
// "0" under "channel" gets 8 spaces. The last cell of a row is not padded.
std::string Table::text() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows_) {
    // A table without headings holds an empty first row, which must not print a blank line.
    if (row.empty()) continue;
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

void report(const Json& document, const std::function<std::string()>& human) {
  if (options().json)
    print_json(document);
  else
    print(human());
}

// digits is a minimum, filled with zeros: 5 gives 0x05 with 2 and 0x5 with 0.
std::string hex(std::uint64_t value, int digits) {
  std::array<char, 24> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "0x%0*llx", digits,
                static_cast<unsigned long long>(value));
  return buffer.data();
}

std::string on_off(bool value) { return value ? "on" : "off"; }

// Word 5 with count 4 gives 1, 0, 1, 0. A count above 32 stops at 32, as shifting a 32-bit word
// further is undefined.
std::vector<int> bits(std::uint32_t word, std::uint32_t count) {
  std::vector<int> values;
  for (std::uint32_t n = 0; n < count && n < 32; ++n)
    values.push_back(static_cast<int>((word >> n) & 1U));
  return values;
}

}  // namespace qevactl
