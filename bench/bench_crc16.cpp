// CRC16 against Boost.CRC's table-driven CRC-16/MODBUS and two bit-by-bit references (a plain
// loop and Boost's crc_basic), over blocks
// of 64 B, 4 KiB and 64 KiB - 1 (the 16-bit count's largest value). `speedup` is how many times
// faster CRC16 runs than the other side.
#include <boost/crc.hpp>

#include <cstdint>
#include <random>
#include <vector>

#include "crc_reference.hpp"
#include "support.hpp"

namespace {

using ModbusCrc = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;

// Boost's own bit-by-bit reference computer.
std::uint16_t crc_by_boost_basic(const std::uint8_t* data, std::size_t size) {
  // The polynomial, start value, final XOR and both reflection flags repeat those of ModbusCrc, so
  // the two Boost computers must agree on any block; here they are run-time arguments and only the
  // width is fixed by the type.
  boost::crc_basic<16> crc(0x8005, 0xFFFF, 0, true, true);
  crc.process_bytes(data, size);
  return crc.checksum();
}

std::uint16_t crc_by_boost(const std::uint8_t* data, std::size_t size) {
  ModbusCrc crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

std::uint16_t crc_by_library(const std::uint8_t* data, std::size_t size) {
  std::uint8_t out[2];
  // The count is 16 bits wide, so `size` must not exceed 65535: 65536 would be cut to 0.
  CRC16(data, static_cast<std::uint16_t>(size), out);
  // The low byte comes first: out = {0x34, 0x12} gives 0x1234, the integer form the other sides
  // return.
  return static_cast<std::uint16_t>(out[0] | (out[1] << 8));
}

std::vector<std::uint8_t> random_block(std::size_t size) {
  // The fixed seed gives every benchmark of one size the same bytes, in every run.
  std::mt19937 random(0x4B37);
  std::vector<std::uint8_t> block(size);
  for (auto& byte : block) byte = static_cast<std::uint8_t>(random());
  return block;
}

template <std::uint16_t (*Crc)(const std::uint8_t*, std::size_t)>
void Throughput(benchmark::State& state) {
  const auto block = random_block(static_cast<std::size_t>(state.range(0)));
  // Checked once, outside the timed loop; a mismatch skips the benchmark and makes the program
  // exit with 1.
  if (Crc(block.data(), block.size()) != sim::crc16_by_bits(block.data(), block.size()))
    return bench::fail(state, "CRC differs from the bitwise reference");
  for (auto _ : state) {
    // Lets the pointer escape and the result count as used, so that the compiler can't drop the
    // repeated call.
    benchmark::DoNotOptimize(block.data());
    benchmark::DoNotOptimize(Crc(block.data(), block.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Interleaved, so that both sides see the same machine: speedup = other time / CRC16 time.
template <std::uint16_t (*Other)(const std::uint8_t*, std::size_t)>
void Speedup(benchmark::State& state) {
  const auto block = random_block(static_cast<std::size_t>(state.range(0)));
  // Smaller blocks get more calls per batch, so that reading the clock weighs little: 256 x 64 B =
  // 16 KiB, 8 x 4 KiB = 32 KiB, or one call of 65535 B.
  const int batch = state.range(0) >= 65535 ? 1 : state.range(0) >= 4096 ? 8 : 256;
  const bench::Comparison c = bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(Other(block.data(), block.size()));
      },
      [&] {
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(crc_by_library(block.data(), block.size()));
      },
      batch);
  state.counters["other_ns"] = c.first_ns;
  state.counters["crc16_ns"] = c.second_ns;
  // The median of the per-batch ratios, which a few disturbed batches hardly move, so it can
  // differ from other_ns / crc16_ns, which come from the totals.
  state.counters["speedup"] = c.ratio;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->Arg(65535); }

BENCHMARK(Throughput<crc_by_library>)->Name("CRC16/library")->Apply(sizes);
BENCHMARK(Throughput<crc_by_boost>)->Name("CRC16/boost")->Apply(sizes);
BENCHMARK(Throughput<sim::crc16_by_bits>)->Name("CRC16/bitwise")->Apply(sizes);
BENCHMARK(Throughput<crc_by_boost_basic>)->Name("CRC16/boost_basic")->Apply(sizes);
// Speedup compares no checksums; the Throughput runs above check the same functions at the same
// sizes.
BENCHMARK(Speedup<crc_by_boost>)->Name("CRC16/speedup_vs_boost")->Apply(sizes);
BENCHMARK(Speedup<sim::crc16_by_bits>)->Name("CRC16/speedup_vs_bitwise")->Apply(sizes);
BENCHMARK(Speedup<crc_by_boost_basic>)->Name("CRC16/speedup_vs_boost_basic")->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return bench::run(argc, argv); }
