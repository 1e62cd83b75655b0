// The load client (libmodbus, one thread and connection per client) for the load test and the
// benchmark. Every answer is checked; a summary goes to standard output as one JSON object.
//
//   qevad_load HOST PORT CLIENTS REQUESTS MIX [SLOTS]
//
// MIX: "fc2" (read discrete inputs 0-3), "fc4" (read input registers 0-1), or "mixed": per
// client a round of four requests - write its own 32-bit holding register pair (function 16)
// with the count of its writes so far, read discrete inputs 0-3, read the counter values at
// input registers 100-101, read its own pair back and check it holds the last count written.
// SLOTS: the holding register pairs to give the clients, "ADDRESS:COUNT,..." (mixed only);
// client k gets the k-th pair. A failed connection or a wrong answer counts; an exception is
// counted per function and code.
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load_totals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using load::parse_slots;
using load::Totals;

void run_client(const char* host, int port, int requests, const std::string& mix, int slot,
                int index, Totals& totals, std::atomic<int>& ready) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(requests));
  std::map<std::string, long> exceptions;
  long ok = 0, wrong = 0, errors = 0, writes = 0;
  modbus_t* ctx = modbus_new_tcp(host, port);
  if (ctx != nullptr) modbus_set_response_timeout(ctx, load::answer_timeout_seconds(), 0);
  bool connected = ctx != nullptr && modbus_connect(ctx) == 0;
  if (!connected) ++errors;  // a client that never connected is a failure too
  ++ready;
  for (int i = 0; i < requests && connected; ++i) {
    std::uint8_t bits[8];
    std::uint16_t regs[4];
    int function = 0;
    int expected = 0;
    int n = -1;
    const int step = mix == "mixed" ? i % 4 : (mix == "fc2" ? 1 : 2);
    const std::uint16_t value[2] = {static_cast<std::uint16_t>((writes + 1) >> 16),
                                    static_cast<std::uint16_t>(writes + 1)};
    const auto start = Clock::now();
    switch (step) {
      case 0:
        function = 16;
        expected = 2;
        n = modbus_write_registers(ctx, slot, 2, value);
        break;
      case 1:
        function = 2;
        expected = 4;
        n = modbus_read_input_bits(ctx, 0, 4, bits);
        break;
      case 2:
        function = 4;
        expected = 2;
        n = modbus_read_input_registers(ctx, mix == "mixed" ? 100 : 0, 2, regs);
        break;
      default:
        function = 3;
        expected = 2;
        n = modbus_read_registers(ctx, slot, 2, regs);
        break;
    }
    const auto end = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (n == expected) {
      if (step == 0) ++writes;
      if (step == 3 && ((long{regs[0]} << 16) | regs[1]) != writes)
        ++wrong;
      else
        ++ok;
    } else if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 20) {
      ++exceptions[std::to_string(function) + ":" + std::to_string(errno - MODBUS_ENOBASE)];
    } else {
      ++errors;
      connected = false;  // a broken connection ends this client: counted, never retried
    }
  }
  if (ctx != nullptr) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  std::lock_guard lock(totals.mutex);
  totals.latencies_us.insert(totals.latencies_us.end(), latencies.begin(), latencies.end());
  for (const auto& [key, count] : exceptions) totals.exceptions[key] += count;
  totals.ok += ok;
  totals.wrong += wrong;
  totals.errors += errors;
  totals.writes[static_cast<std::size_t>(index)] = writes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT CLIENTS REQUESTS fc2|fc4|mixed [SLOTS]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const int clients = std::atoi(argv[3]);
  const int requests = std::atoi(argv[4]);
  const std::string mix = argv[5];
  const std::vector<int> slots = argc > 6 ? parse_slots(argv[6]) : std::vector<int>{};
  if (mix == "mixed" && static_cast<int>(slots.size()) < clients) {
    std::fprintf(stderr, "%d clients need as many slots, %zu given\n", clients, slots.size());
    return 2;
  }
  Totals totals;
  totals.writes.assign(static_cast<std::size_t>(clients), 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back(run_client, host, port, requests, mix,
                         mix == "mixed" ? slots[static_cast<std::size_t>(c)] : 0, c,
                         std::ref(totals), std::ref(ready));
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  load::print_summary(clients, seconds, totals);
  return 0;
}
