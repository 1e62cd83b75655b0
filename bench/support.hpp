// Shared pieces of the benchmarks: a board opened without its lines, the report kept on the real
// standard output while the library's lines go to /dev/null, and the paired measurement that
// sets an operation against the bare driver request it wraps.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "qevaapi.h"

namespace bench {

// Moves standard output to /dev/null for the rest of the process and hands back a stream on the
// original descriptor for the benchmark report.
class QuietStdout {
 public:
  QuietStdout()
      : report_fd_(::dup(STDOUT_FILENO)), buffer_(report_fd_, std::ios::out), report_(&buffer_) {
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  std::ostream& report() { return report_; }

 private:
  int report_fd_;
  __gnu_cxx::stdio_filebuf<char> buffer_;
  std::ostream report_;
};

// A fresh simulated board of the given model, opened and identified.
inline int open_board(std::string_view model) {
  sim::board().reset(model);
  int handle = -1;
  QevaIO_Open(&handle);
  sim::board().clear_requests();
  return handle;
}

struct Comparison {
  double first_ns;    // time per call of the first side
  double second_ns;   // time per call of the second side
  double ratio;       // first / second: the median of the per-batch ratios
  double mean_ratio;  // first / second over all batches
};

// Runs `first` and `second` alternately in batches of `batch` calls (the order swapped every
// batch, the board's request log emptied between batches, outside the timing), so both sides
// see the same machine.
template <typename First, typename Second>
Comparison compare(benchmark::State& state, First first, Second second, int batch = 128) {
  using Clock = std::chrono::steady_clock;
  const auto time = [batch](auto& run) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) run();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  double first_total = 0;
  double second_total = 0;
  bool first_leads = true;
  for (auto _ : state) {
    double first_ns = 0;
    double second_ns = 0;
    if (first_leads) {
      first_ns = time(first);
      second_ns = time(second);
    } else {
      second_ns = time(second);
      first_ns = time(first);
    }
    first_leads = !first_leads;
    first_total += first_ns;
    second_total += second_ns;
    ratios.push_back(first_ns / second_ns);
    state.PauseTiming();
    sim::board().clear_requests();
    state.ResumeTiming();
  }
  if (ratios.empty()) return {};
  std::ranges::sort(ratios);
  const double calls = static_cast<double>(state.iterations()) * batch;
  return {first_total / calls, second_total / calls, ratios[ratios.size() / 2],
          first_total / second_total};
}

// An operation against its bare request: lib_ns, bare_ns and ratio = library / bare.
template <typename Library, typename Bare>
void against_bare(benchmark::State& state, Library library, Bare bare) {
  const Comparison c = compare(state, library, bare);
  state.counters["lib_ns"] = c.first_ns;
  state.counters["bare_ns"] = c.second_ns;
  state.counters["ratio"] = c.ratio;
  state.counters["mean_ratio"] = c.mean_ratio;
}

// Set by a benchmark whose result is wrong (not slow): main then exits with status 1.
inline bool& failed() {
  static bool value = false;
  return value;
}

inline void fail(benchmark::State& state, const char* why) {
  failed() = true;
  state.SkipWithError(why);
}

// main() of every benchmark program: the report on the real standard output, the library's
// lines on /dev/null.
inline int run(int argc, char** argv) {
  static QuietStdout quiet;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&quiet.report());
  reporter.SetErrorStream(&quiet.report());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  quiet.report().flush();
  return failed() ? 1 : 0;
}

}  // namespace bench
