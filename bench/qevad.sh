#!/usr/bin/env bash
# qevad against a libmodbus reference server (a static mapping, bench/modbus_reference_server.cpp)
# in the same run: requests per second and p50/p99 latency for function 2 and function 4 reads,
# 1 and 32 clients, each with the load client (tests/qevad/load_client.cpp). qevad serves the
# simulated board in memory (preloaded, no state file). Figures: docs/performance.md.
#
#   bench/qevad.sh BUILD [REQUESTS]   REQUESTS per client (default 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/qevad.sh BUILD [REQUESTS]}
requests=${2:-20000}
work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# start NAME COMMAND...: runs it, waits for its "listening on HOST:PORT" line, sets $port
start() {
  local name=$1
  shift
  mkfifo "$work/$name.out"
  "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  exec {fd}<"$work/$name.out"
  local line=""
  read -r -t 30 -u "$fd" line || { echo "bench: $name did not start" >&2; cat "$work/$name.log" >&2; exit 1; }
  port=${line##*:}
}

printf '[modbus]\nmax_connections = 64\n' >"$work/qevad.toml"
start qevad env LD_PRELOAD="$build/sim/libqevasim.so" KOVRANE_SIM_MODEL=QEVA-3140 \
  "$build/tools/qevad/qevad" --config "$work/qevad.toml" --listen 127.0.0.1:0
qevad_port=$port
start reference "$build/tests/qevad/qevad_reference_server"
reference_port=$port

field() { sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p"; }
printf '%-9s %-8s %10s %10s %9s %9s %9s %9s %6s\n' function clients "qevad/s" "ref/s" \
  "qevad p50" "qevad p99" "ref p50" "ref p99" ratio
for mix in fc2 fc4; do
  for clients in 1 32; do
    q=$("$build/tests/qevad/qevad_load" 127.0.0.1 "$qevad_port" "$clients" "$requests" "$mix")
    r=$("$build/tests/qevad/qevad_load" 127.0.0.1 "$reference_port" "$clients" "$requests" "$mix")
    for result in "$q" "$r"; do
      [[ $(field ok <<<"$result") == $((clients * requests)) ]] || { echo "bench: failed requests: $result" >&2; exit 1; }
    done
    qr=$(field per_second <<<"$q"); rr=$(field per_second <<<"$r")
    printf '%-9s %-8s %10.0f %10.0f %7.0fus %7.0fus %7.0fus %7.0fus %6.2f\n' "$mix" "$clients" "$qr" "$rr" \
      "$(field p50_us <<<"$q")" "$(field p99_us <<<"$q")" "$(field p50_us <<<"$r")" "$(field p99_us <<<"$r")" \
      "$(awk -v a="$qr" -v b="$rr" 'BEGIN { printf "%.2f", a / b }')"
  done
done
