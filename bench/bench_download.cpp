// A firmware download of 1 MiB and of 16 MiB through the simulated bootloader, next to a replay
// of the same requests issued bare (the bootloader's own work). Counters per image byte:
// lib_ns (download - replay), total_ns (the download), driver_ns (the replay); the driver
// requests of one download (`requests`, checked against 3 + n/64 + 1 + 1); and the library's
// peak heap during the download above the image (`heap_over_image`, bytes requested).
//
// The program counts heap use itself: it defines malloc and its relatives over glibc's, and
// ioctl over the simulated driver's, so that what the driver allocates is left out.
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "download.hpp"
#include "support.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Heap accounting: while `counting`, and not inside the driver, every block's requested size is
// kept so that its release can be subtracted; blocks from before are not followed.
struct Heap {
  bool counting = false;
  int in_driver = 0;
  long live = 0;
  long peak = 0;
  long blocks = 0;
  struct Block {
    void* pointer;
    std::size_t size;
  };
  std::array<Block, 256> tracked{};

  bool on() const { return counting && in_driver == 0; }
  void start() {
    live = peak = blocks = 0;
    tracked.fill({});
    counting = true;
  }
  void stop() { counting = false; }
  void allocated(void* pointer, std::size_t size) {
    if (pointer == nullptr || !on()) return;
    ++blocks;
    live += static_cast<long>(size);
    peak = std::max(peak, live);
    for (Block& block : tracked)
      if (block.pointer == nullptr) {
        block = {pointer, size};
        return;
      }
  }
  void released(void* pointer) {
    if (pointer == nullptr || !on()) return;
    for (Block& block : tracked)
      if (block.pointer == pointer) {
        live -= static_cast<long>(block.size);
        block = {};
        return;
      }
  }
};
Heap heap;

// Driver requests on the download's handle.
int counted_handle = -1;
long requests = 0;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  void* pointer = __libc_malloc(size);
  heap.allocated(pointer, size);
  return pointer;
}
void* calloc(std::size_t count, std::size_t size) {
  void* pointer = __libc_calloc(count, size);
  heap.allocated(pointer, count * size);
  return pointer;
}
void* realloc(void* old, std::size_t size) {
  heap.released(old);
  void* pointer = __libc_realloc(old, size);
  heap.allocated(pointer, size);
  return pointer;
}
void* memalign(std::size_t alignment, std::size_t size) {
  void* pointer = __libc_memalign(alignment, size);
  heap.allocated(pointer, size);
  return pointer;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : ENOMEM;
}
void free(void* pointer) {
  heap.released(pointer);
  __libc_free(pointer);
}

// Over the simulated driver's ioctl, which it forwards to.
int ioctl(int fd, unsigned long request, ...) noexcept {
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (fd == counted_handle) ++requests;
  ++heap.in_driver;
  const int result = next(fd, request, argument);
  --heap.in_driver;
  return result;
}

}  // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A fresh board in normal operation for each download, set up outside the timing.
void fresh_board(benchmark::State& state) {
  state.PauseTiming();
  sim::board().reset("QEVA-3105");
  state.ResumeTiming();
}

void Download(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bench::ImageFile image(size);
  const auto packets = bench::download_records(image.bytes());
  const int handle = bench::open_board("QEVA-3105");
  counted_handle = handle;

  // Once untimed: checks the run, and leaves standard output's buffer allocated.
  requests = 0;
  if (FWDL_SendBinaryData(handle, image.path()) != 0 ||
      sim::board().bootloader.image != image.bytes())
    return bench::fail(state, "the download did not deliver the image");
  if (requests != bench::download_requests(static_cast<long>(size)))
    return bench::fail(state, "the download did not issue 3 + n/64 + 1 + 1 requests");
  sim::board().reset("QEVA-3105");
  bench::replay_download(handle, packets);
  if (sim::board().bootloader.image != image.bytes() || !sim::board().bootloader.image_complete)
    return bench::fail(state, "the replay is not the library's download");

  double library_total = 0;
  double bare_total = 0;
  long peak_over_image = 0;
  long blocks = 0;
  long library_requests = 0;
  for (auto _ : state) {
    fresh_board(state);
    requests = 0;
    heap.start();
    auto start = Clock::now();
    benchmark::DoNotOptimize(FWDL_SendBinaryData(handle, image.path()));
    library_total += elapsed_ns(start);
    heap.stop();
    library_requests = requests;
    peak_over_image = std::max(peak_over_image, heap.peak - static_cast<long>(size));
    blocks = heap.blocks;

    fresh_board(state);
    start = Clock::now();
    bench::replay_download(handle, packets);
    bare_total += elapsed_ns(start);
  }
  counted_handle = -1;
  QevaIO_Close(handle);

  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  state.counters["lib_ns"] = (library_total - bare_total) / bytes;
  state.counters["total_ns"] = library_total / bytes;
  state.counters["driver_ns"] = bare_total / bytes;
  state.counters["requests"] = static_cast<double>(library_requests);
  state.counters["heap_over_image"] = static_cast<double>(peak_over_image);
  state.counters["heap_blocks"] = static_cast<double>(blocks);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(Download)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
