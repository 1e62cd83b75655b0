#!/usr/bin/env bash
# Secure Modbus (mbaps) against plain Modbus TCP in the same qevad: requests per second and
# p50/p99 for function 2 and function 4 reads, 1 and 32 clients, both with the same client
# (tests/qevad/tls_load_client.cpp; over TLS each client measures on a resumed session);
# handshakes per second, full and resumed; the memory per idle TLS session (qevad's resident
# set with 200 sessions open against none). qevad serves the simulated board in memory. With
# four or more processors qevad runs on one processor and the clients on others, so that the
# one-client figures do not depend on where the scheduler puts the two; each figure is the
# median of RUNS runs, secure and plain taking turns. Figures: docs/performance.md.
#
#   bench/mbaps.sh BUILD [REQUESTS]   REQUESTS per client (default 20000)
#   RUNS=3                            runs per figure
#   SERVER_CPU=1                      qevad's processor (four or more processors)
#   CLIENT_CPUS=2-LAST                the clients' processors (taskset's list)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/mbaps.sh BUILD [REQUESTS]}
requests=${2:-20000}
here=$PWD
work=$(mktemp -d)
qevad_pid=""
cleanup() { [[ -n $qevad_pid ]] && { kill "$qevad_pid" 2>/dev/null || true; wait "$qevad_pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

(cd "$work" && for step in "ca" "server server" "client viewer viewer"; do
  # shellcheck disable=SC2086
  "$here/tests/qevad/make-certificates.sh" $step >/dev/null 2>&1
done)
cat >"$work/qevad.toml" <<TOML
[modbus]
max_connections = 64
[tls]
certificate_file = "$work/server.crt"
key_file = "$work/server.key"
ca_file = "$work/ca.crt"
[roles]
viewer = ["read"]
[mbaps]
enabled = true
listen = "127.0.0.1:0"
max_connections = 256
TOML
server_cpu=() client_cpu=()
if (($(nproc) >= 4)); then
  server_cpu=(taskset -c "${SERVER_CPU:-1}")
  client_cpu=(taskset -c "${CLIENT_CPUS:-2-$(($(nproc) - 1))}")
fi
mkfifo "$work/qevad.out"
"${server_cpu[@]}" env LD_PRELOAD="$build/sim/libqevasim.so" KOVRANE_SIM_MODEL=QEVA-3140 \
  "$build/tools/qevad/qevad" --config "$work/qevad.toml" --listen 127.0.0.1:0 \
  >"$work/qevad.out" 2>"$work/qevad.log" &
qevad_pid=$!
exec {out}<"$work/qevad.out"
if ! read -r -t 30 -u "$out" plain_line || ! read -r -t 30 -u "$out" secure_line; then
  echo "bench: qevad did not start" >&2
  cat "$work/qevad.log" >&2
  exit 1
fi
plain_port=${plain_line##*:}
secure_port=${secure_line##*:}

load() {  # PORT CLIENTS REQUESTS MIX [TLS]: the client's JSON summary, every answer checked
  local result
  if [[ ${5:-} == tls ]]; then
    result=$("${client_cpu[@]}" "$build/tests/qevad/qevad_tls_load" 127.0.0.1 "$1" "$2" "$3" "$4" - \
      "$work/viewer" "$work/ca.crt")
  else
    result=$("${client_cpu[@]}" "$build/tests/qevad/qevad_tls_load" 127.0.0.1 "$1" "$2" "$3" "$4" -)
  fi
  [[ $(field ok <<<"$result") == $(($2 * $3)) ]] || { echo "bench: failed requests: $result" >&2; exit 1; }
  echo "$result"
}
field() { sed -n "s/.*\"$1\": \"\{0,1\}\([0-9.A-Za-z]*\).*/\1/p"; }

printf '%-9s %-8s %10s %10s %9s %9s %9s %9s %6s\n' function clients "mbaps/s" "plain/s" \
  "mbaps p50" "mbaps p99" "plain p50" "plain p99" ratio
median() {  # RESULT...: the one with the median requests per second
  for result in "$@"; do printf '%s %s\n' "$(field per_second <<<"$result")" "$result"; done |
    sort -n | sed -n "$((($# + 1) / 2))p" | cut -d' ' -f2-
}
runs=${RUNS:-3}
for mix in fc2 fc4; do
  for clients in 1 32; do
    secure=() plain=()
    for ((run = 0; run < runs; ++run)); do
      secure+=("$(load "$secure_port" "$clients" "$requests" "$mix" tls)")
      plain+=("$(load "$plain_port" "$clients" "$requests" "$mix")")
    done
    s=$(median "${secure[@]}")
    p=$(median "${plain[@]}")
    [[ $(field resumed <<<"$s") == "$clients" ]] || { echo "bench: sessions not resumed: $s" >&2; exit 1; }
    sr=$(field per_second <<<"$s"); pr=$(field per_second <<<"$p")
    printf '%-9s %-8s %10.0f %10.0f %7.0fus %7.0fus %7.0fus %7.0fus %6.2f\n' "$mix" "$clients" "$sr" "$pr" \
      "$(field p50_us <<<"$s")" "$(field p99_us <<<"$s")" "$(field p50_us <<<"$p")" "$(field p99_us <<<"$p")" \
      "$(awk -v a="$sr" -v b="$pr" 'BEGIN { printf "%.2f", a / b }')"
  done
done
echo "(over TLS: $(field version <<<"$s"), every measured session resumed)"

printf '\n%-12s %-8s %12s %9s %9s\n' handshakes clients "per second" p50 p99
for mix in handshakes resumptions; do
  h=$(load "$secure_port" "${HANDSHAKE_CLIENTS:-4}" $((requests / 40)) "$mix" tls)
  printf '%-12s %-8s %12.0f %7.0fus %7.0fus   (%s of %s resumed)\n' "$mix" "${HANDSHAKE_CLIENTS:-4}" "$(field per_second <<<"$h")" \
    "$(field p50_us <<<"$h")" "$(field p99_us <<<"$h")" "$(field resumed <<<"$h")" "$(field sessions <<<"$h")"
done

# Memory: qevad's resident set with 200 idle TLS sessions (each handshaken and served once).
/usr/bin/python3 - "$qevad_pid" "$secure_port" "$work" <<'PY'
import socket, ssl, struct, sys, time
pid, port, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss():
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
context = ssl.create_default_context(cafile=f"{work}/ca.crt")
context.load_cert_chain(f"{work}/viewer.crt", f"{work}/viewer.key")
def session():
    s = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="127.0.0.1")
    s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 2, 0, 1))
    assert len(s.recv(64)) == 10
    return s
warm = [session() for _ in range(20)]  # the allocator's and OpenSSL's first growth
for s in warm:
    s.close()
time.sleep(0.5)
before = rss()
held = [session() for _ in range(200)]
time.sleep(0.5)
after = rss()
print(f"\nmemory: resident {before} KiB with no session, {after} KiB with 200: "
      f"{(after - before) / 200:.1f} KiB per TLS session")
for s in held:
    s.close()
PY
