// Each operation next to a bare ioctl with the same request code and the same record through the
// same simulated driver. `ratio` is the library's time over the bare request's.
#include <sys/ioctl.h>

#include <array>
#include <cstdint>

#include "device/request.hpp"
#include "support.hpp"

namespace {

using namespace qeva;

int bare(int handle, RequestCode code, void* record) {
  return ::ioctl(handle, static_cast<unsigned long>(code), record);
}

void DIO_GetValues_vs_ioctl(benchmark::State& state) {
  const int handle = bench::open_board("QEVA-3140");
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bench::against_bare(
      state, [&] { benchmark::DoNotOptimize(DIO_GetValues(handle, 8, 8, &first, &second)); },
      [&] {
        std::uint32_t word = 0;
        benchmark::DoNotOptimize(bare(handle, REQ_DIO_GET_VALUES, &word));
      });
  QevaIO_Close(handle);
}
BENCHMARK(DIO_GetValues_vs_ioctl);

}  // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
