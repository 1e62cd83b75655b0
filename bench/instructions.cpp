// Runs each operation and the bare requests it wraps the same number of times, each run in a
// phase of its own that callgrind dumps separately; bench/instructions.sh counts them with the
// driver's ioctl left out and prints the library's own instructions per call (or per byte).
// Outside callgrind the client requests do nothing and the program just runs.
//
//   qeva_instructions [CALLS [IMAGE_BYTES]]   default 10000 calls, a 1 MiB image
#include <sys/ioctl.h>
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "board.hpp"
#include "device/request.hpp"
#include "qevaapi.h"

namespace {

using namespace qeva;

int bare(int handle, RequestCode code, void* record) {
  return ::ioctl(handle, static_cast<unsigned long>(code), record);
}

struct Measurement {
  std::string name;
  std::string unit;   // what `units` counts: "call" or "byte"
  long units;         // the phase's calls, or bytes handled
  int goal;           // at most this many of the library's own instructions per unit; 0: none
  const char* model;  // the board it runs on
  std::function<void(int handle)> library;
  std::function<void(int handle)> request;  // the same driver requests, bare
};

// A phase: `run` once to warm up (lazy binding, first-touch), then counted under `label`.
void phase(const std::string& label, int handle, const std::function<void(int)>& run) {
  run(handle);
  sim::board().clear_requests();
  CALLGRIND_ZERO_STATS;
  run(handle);
  CALLGRIND_DUMP_STATS_AT(label.c_str());
}

template <typename Call>
std::function<void(int)> repeat(int calls, Call call) {
  return [calls, call](int handle) {
    for (int i = 0; i < calls; ++i) call(handle);
  };
}

constexpr int kPerRequest = 50;  // a single-request operation, above the request itself

std::vector<Measurement> measurements(int calls) {
  std::vector<Measurement> list;
  list.push_back({"DIO_GetValues", "call", calls, kPerRequest, "QEVA-3140", repeat(calls, [](int handle) {
                    std::uint32_t first = 0;
                    std::uint32_t second = 0;
                    DIO_GetValues(handle, 8, 8, &first, &second);
                  }),
                  repeat(calls, [](int handle) {
                    std::uint32_t word = 0;
                    bare(handle, REQ_DIO_GET_VALUES, &word);
                  })});
  static std::vector<std::uint8_t> block(4096, 0x5A);
  list.push_back({"CRC16 of 4 KiB", "byte", static_cast<long>(calls) * 4096, 0, "QEVA-3140",
                  repeat(calls,
                         [](int) {
                           std::uint8_t out[2];
                           CRC16(block.data(), 4096, out);
                         }),
                  repeat(calls, [](int) {})});
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;  // the library's lines
  for (const Measurement& m : measurements(calls)) {
    sim::board().reset(m.model);
    const int handle = QevaIO_Open(nullptr);
    const std::string units = " " + std::to_string(m.units) + " " + m.unit + " " +
                              std::to_string(m.goal) + " " + m.name;
    phase("lib" + units, handle, m.library);
    phase("bare" + units, handle, m.request);
    QevaIO_Close(handle);
  }
  return 0;
}
