// Each operation next to the bare ioctl requests it issues (same codes, same records, same
// simulated driver), interleaved in batches. Counters: lib_ns and bare_ns per call, ratio =
// library / bare (median over the batches) and mean_ratio (over all of them). The Time column
// is one iteration, that is one batch of each side.
#include <string>

#include "operations.hpp"
#include "support.hpp"

namespace {

void against_bare(benchmark::State& state, const bench::Operation* op) {
  const int handle = bench::open_board(op->model);
  op->prepare(sim::board());
  if (op->library(handle) != 0) {
    bench::fail(state, "the operation failed on the simulated board");
  } else {
    bench::against_bare(
        state, [&] { benchmark::DoNotOptimize(op->library(handle)); }, [&] { op->bare(handle); });
    state.counters["requests"] = op->requests;
  }
  QevaIO_Close(handle);
}

const bool registered = [] {
  for (const bench::Operation& op : bench::operations())
    benchmark::RegisterBenchmark((std::string(op.name) + "_vs_ioctl").c_str(), against_bare, &op);
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
