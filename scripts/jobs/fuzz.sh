# every fuzz target for 60 s (FUZZ_SECONDS), all in parallel
job_packages=(clang libclang-rt-14-dev libnanopb-dev nanopb libssl-dev)
job_fuzz() {
  cmake --preset fuzz && cmake --build --preset fuzz && fuzz/run.sh "${FUZZ_SECONDS:-60}"
}
