#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, all in parallel, each from its seed
# corpus in fuzz/corpus/TARGET (never written to: new inputs go to BUILD/corpus/TARGET).
# A finding is kept as BUILD/findings/TARGET/crash-* (or leak-*, timeout-*, oom-*).
#
#   fuzz/run.sh [SECONDS [TARGET...]]   default: 60 seconds, every target
#   FUZZ_BUILD=build/fuzz               where the fuzz preset built
#   FUZZ_JOBS=N                         at most N targets at a time (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build/fuzz}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for path in "$build"/fuzz/fuzz_*; do [[ -x $path ]] && targets+=("$(basename "$path")"); done
fi
((${#targets[@]})) || { echo "fuzz: no targets in $build/fuzz (cmake --preset fuzz first)" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {  # TARGET: fuzz it; the log is BUILD/logs/TARGET.log
  local target=$1
  mkdir -p "$build/corpus/$target" "$build/findings/$target" "$build/logs"
  local options=()
  [[ -f fuzz/corpus/$target.options ]] && read -ra options <"fuzz/corpus/$target.options"
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target/" "${options[@]}" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

declare -A pids
running=0
for target in "${targets[@]}"; do
  if [[ -n ${FUZZ_JOBS:-} ]] && ((running >= FUZZ_JOBS)); then wait -n; running=$((running - 1)); fi
  run_one "$target" &
  pids[$target]=$!
  running=$((running + 1))
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then result=ok; else result=FINDING; failed=$((failed + 1)); fi
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$build/logs/$target.log" |
         grep -oE '[0-9]+$')
  printf '%-24s %-8s %10s runs in %ss\n' "$target" "$result" "${runs:-?}" "$seconds"
  if [[ $result != ok ]]; then
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$build/logs/$target.log" |
      head -n 8 | sed 's/^/    /'
  fi
done
((failed == 0))
