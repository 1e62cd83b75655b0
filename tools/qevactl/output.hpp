// The tool's own output: written whole or a refusal, tables for people, JSON for scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace qevactl {

// The tool's own output on standard output; a write error is a refusal (exit 1).
void print(std::string_view text);
void print_json(const Json& document);
// One JSON document on one line (the stream form of watch).
std::string json_line(const Json& document);
bool output_is_terminal();

// A float reading as JSON: the shortest decimal text that reads back as the same float.
Json float_json(float value);
// The same text for people.
std::string float_text(float value);

// A human table with aligned columns.
class Table {
 public:
  // Without headings the table is a list of rows (e.g. name and value).
  explicit Table(std::vector<std::string> headings = {}) : rows_{std::move(headings)} {}
  void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string text() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Prints `document` with --json, otherwise `human()`.
void report(const Json& document, const std::function<std::string()>& human);

std::string hex(std::uint64_t value, int digits = 0);
std::string on_off(bool value);

// The bits of a digital value set, channel 0 first.
std::vector<int> bits(std::uint32_t word, std::uint32_t count);

}  // namespace qevactl
