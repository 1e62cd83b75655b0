# every fuzz target, all in parallel, for FUZZ_SECONDS each: 60 s, or 20 s on a machine of fewer
# than 8 cores (fourteen fuzzers fill every core they get for the whole time, so on two cores
# 60 s each would be seven minutes of the whole machine)
job_packages=(clang libclang-rt-14-dev libnanopb-dev nanopb libssl-dev)
job_fuzz() {
  local seconds=60
  (($(nproc) < 8)) && seconds=20
  cmake --preset fuzz && cmake --build --preset fuzz && fuzz/run.sh "${FUZZ_SECONDS:-$seconds}"
}
