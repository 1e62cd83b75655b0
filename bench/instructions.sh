#!/usr/bin/env bash
# The library's own instructions per call (or per image byte), counted by callgrind: each
# operation runs in a phase of its own next to a phase of the bare requests it issues, with the
# driver's ioctl (the simulated driver and board) left out of the count. Own = library phase -
# bare phase, per unit. Counts are repeatable on a noisy machine, unlike times.
#
#   bench/instructions.sh [BUILD [quick|full]]   BUILD: a bench build (default build/bench)
#     default  10000 calls per operation, a 1 MiB image
#     quick    100 calls, a 64 KiB image (CI: keeps the script working)
#     full     10000 calls, images of 1 MiB and 16 MiB
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
mode=${2:-default}
case "$mode" in
  default) args=(10000 1048576) ;;
  quick) args=(100 65536) ;;
  full) args=(10000 1048576 16777216) ;;
  *) echo "instructions: unknown mode '$mode'" >&2; exit 2 ;;
esac
program=$build/bench/qeva_instructions
[[ -x $program ]] || { echo "instructions: no $program (cmake --preset bench first)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Collection is on everywhere but inside ioctl (the option order matters: --toggle-collect
# alone starts with collection off).
valgrind --tool=callgrind --toggle-collect=ioctl --collect-atstart=yes \
  --callgrind-out-file="$out/phase.%p" "$program" "${args[@]}" 2>"$out/valgrind.log" ||
  { cat "$out/valgrind.log" >&2; exit 1; }

# Each dump: "desc: Trigger: Client Request: SIDE UNITS UNIT GOAL NAME..." and "summary: IR".
for dump in $(cd "$out" && ls phase.*.* | sort -t. -k3 -n); do
  desc=$(sed -n 's/^desc: Trigger: Client Request: //p' "$out/$dump")
  [[ -n $desc ]] && echo "$desc $(sed -n 's/^summary: //p' "$out/$dump")"
done | awk '
  { side = $1; units = $2; unit = $3; goal = $4; ir = $NF
    name = $5; for (i = 6; i < NF; ++i) name = name " " $i
    if (side == "lib") { lib[name] = ir; order[++n] = name; per[name] = unit; count[name] = units
                         target[name] = goal }
    else bare[name] = ir }
  END {
    printf "%-34s %6s %12s %12s %12s %8s\n", "operation", "per", "library", "bare", "own", "goal"
    for (i = 1; i <= n; ++i) {
      name = order[i]; u = count[name]
      own = (lib[name] - bare[name]) / u
      verdict = target[name] == 0 ? "-" : (own <= target[name] ? "<= " target[name] " ok" \
                                                               : "> " target[name] " MISSED")
      printf "%-34s %6s %12.2f %12.2f %12.2f %8s\n", name, per[name], lib[name] / u,
             bare[name] / u, own, verdict
    }
  }'
