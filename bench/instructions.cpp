// Runs each operation and the bare requests it issues the same number of times, each run in a
// phase of its own that callgrind dumps separately; bench/instructions.sh counts them with the
// driver's ioctl left out and prints the library's own instructions per call (or per image
// byte). Outside callgrind the client requests do nothing and the program just runs.
//
//   qeva_instructions [CALLS [IMAGE_BYTES...]]   default: 10000 calls, a 1 MiB image
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download.hpp"
#include "operations.hpp"

namespace {

struct Measurement {
  std::string name;
  std::string unit;  // what `units` counts: "call" or "byte"
  long units;        // calls in the phase, or image bytes
  int goal;          // at most this many of the library's own instructions per unit; 0: none
  std::string model;
  std::function<void(int handle)> prepare;  // before each run: the board as the run needs it
  std::function<void(int handle)> library;
  std::function<void(int handle)> bare;  // the same driver requests, issued directly
};

// A phase: `run` once to warm up (lazy binding, first touch), then counted under `label`.
void phase(const std::string& label, const Measurement& m, int handle,
           const std::function<void(int)>& run) {
  m.prepare(handle);
  run(handle);
  m.prepare(handle);
  sim::board().clear_requests();
  CALLGRIND_ZERO_STATS;
  run(handle);
  CALLGRIND_DUMP_STATS_AT(label.c_str());
}

constexpr int kPerImageByte = 15;

std::vector<Measurement> measurements(int calls, const std::vector<long>& images) {
  std::vector<Measurement> list;
  for (const bench::Operation& op : bench::operations()) {
    const auto* o = &op;
    list.push_back({op.name, "call", calls, op.goal, op.model,
                    [o](int) { o->prepare(sim::board()); },
                    [o, calls](int handle) {
                      for (int i = 0; i < calls; ++i) o->library(handle);
                    },
                    [o, calls](int handle) {
                      for (int i = 0; i < calls; ++i) o->bare(handle);
                    }});
  }
  static std::vector<std::uint8_t> block(4096, 0x5A);
  list.push_back({"CRC16 of 4 KiB", "byte", calls * 4096L, 0, "QEVA-3140", [](int) {},
                  [calls](int) {
                    std::uint8_t out[2];
                    for (int i = 0; i < calls; ++i) CRC16(block.data(), 4096, out);
                  },
                  [](int) {}});
  for (const long size : images) {
    auto image = std::make_shared<bench::ImageFile>(static_cast<std::size_t>(size));
    auto packets =
        std::make_shared<std::vector<sim::PacketRecord>>(bench::download_records(image->bytes()));
    list.push_back({"download of " + std::to_string(size) + " B", "byte", size, kPerImageByte,
                    "QEVA-3105", [](int) { sim::board().reset("QEVA-3105"); },
                    [image](int handle) { FWDL_SendBinaryData(handle, image->path()); },
                    [packets](int handle) { bench::replay_download(handle, *packets); }});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::vector<long> images;
  for (int i = 2; i < argc; ++i) images.push_back(std::atol(argv[i]));
  if (argc <= 2) images.push_back(1L << 20);

  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;  // the library's lines
  for (const Measurement& m : measurements(calls, images)) {
    sim::board().reset(m.model);
    const int handle = QevaIO_Open(nullptr);
    const std::string units =
        " " + std::to_string(m.units) + " " + m.unit + " " + std::to_string(m.goal) + " " + m.name;
    phase("lib" + units, m, handle, m.library);
    phase("bare" + units, m, handle, m.bare);
    QevaIO_Close(handle);
  }
  return 0;
}
