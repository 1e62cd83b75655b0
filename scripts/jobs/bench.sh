# the benchmarks, each run once in a short mode, and the instruction counts
job_packages=(libbenchmark-dev libboost-dev valgrind)
job_bench() {
  cmake --preset bench && cmake --build --preset bench || return 1
  for program in build/bench/bench/qeva_bench_*; do
    echo "== $program"
    "$program" --benchmark_min_time=0.01 || return 1
  done
  echo "== instructions"
  bench/instructions.sh build/bench quick
}
