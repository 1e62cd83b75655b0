// What the Modbus load clients (plain libmodbus and TLS) share: the totals their client threads
// add to, the slot list, and the one-line JSON summary the tests and benchmarks read.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace load {

struct Totals {
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::map<std::string, long> exceptions;  // "function:code"
  long ok = 0;
  long wrong = 0;
  long errors = 0;
  std::vector<long> writes;  // per client: writes answered
};

// How long a client waits for an answer: 10 s, stretched by the tests' QEVAD_TIME_FACTOR (an
// emulator or a sanitizer makes every request dearer).
inline int answer_timeout_seconds() {
  const char* factor = std::getenv("QEVAD_TIME_FACTOR");
  const int n = factor != nullptr ? std::atoi(factor) : 1;
  return 10 * (n > 1 ? n : 1);
}

// "ADDRESS:COUNT,...": COUNT 32-bit register pairs from ADDRESS on; "-" for none.
inline std::vector<int> parse_slots(const std::string& text) {
  std::vector<int> slots;
  if (text == "-") return slots;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string part =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t colon = part.find(':');
    const int address = std::atoi(part.substr(0, colon).c_str());
    const int count = colon == std::string::npos ? 1 : std::atoi(part.substr(colon + 1).c_str());
    for (int i = 0; i < count; ++i) slots.push_back(address + 2 * i);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return slots;
}

// The summary as one JSON object on standard output; `extra` is more members ("\"k\": v, ").
inline void print_summary(int clients, double seconds, Totals& totals,
                          const std::string& extra = "") {
  auto& l = totals.latencies_us;
  std::sort(l.begin(), l.end());
  const auto at = [&](double q) {
    return l.empty() ? 0.0
                     : l[std::min(l.size() - 1,
                                  static_cast<std::size_t>(q * static_cast<double>(l.size())))];
  };
  std::printf(
      "{\"clients\": %d, \"requests\": %zu, \"ok\": %ld, \"wrong\": %ld, \"errors\": %ld, "
      "\"seconds\": %.3f, \"per_second\": %.0f, \"p50_us\": %.1f, \"p99_us\": %.1f, %s"
      "\"exceptions\": {",
      clients, l.size(), totals.ok, totals.wrong, totals.errors, seconds,
      static_cast<double>(l.size()) / seconds, at(0.50), at(0.99), extra.c_str());
  bool first = true;
  for (const auto& [key, count] : totals.exceptions) {
    std::printf("%s\"%s\": %ld", first ? "" : ", ", key.c_str(), count);
    first = false;
  }
  std::printf("}, \"writes\": [");
  for (std::size_t c = 0; c < totals.writes.size(); ++c)
    std::printf("%s%ld", c ? ", " : "", totals.writes[c]);
  std::printf("]}\n");
}

}  // namespace load
