#!/bin/bash
# What qevad tells without a board: --register-map --model M gives the map it prints on a board
# of that model, an unknown model is a usage error (64), and --help names every front end.
#   test_without_board.sh QEVAD KOVRANE_SIM
set -u
qevad=$1 sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # WHAT CONDITION...
  local what=$1
  shift
  "$@" || { echo "not so: $what"; failed=1; }
}
for model in QEVA-3120 QEVA-3140 QEVA-3105; do
  env -u LD_PRELOAD "$qevad" --register-map --model "$model" >"$work/without" 2>"$work/err"
  check "$model: --model exits 0 ($(cat "$work/err"))" [ $? -eq 0 ]
  "$sim" --state "$work/board" run --model "$model" -- "$qevad" --register-map >"$work/with" 2>/dev/null
  check "$model: the map without a board is the map on one" cmp -s "$work/without" "$work/with"
done
env -u LD_PRELOAD "$qevad" --register-map --model QEVA3105 >/dev/null 2>"$work/err"
check "an unknown model exits 64" [ $? -eq 64 ]
check "an unknown model is named with the known ones" \
  grep -q "'QEVA3105' is no model qevad knows (QEVA-3120, QEVA-3140, QEVA-3105)" "$work/err"
"$qevad" --help >"$work/help"
for front_end in "Modbus TCP" "Modbus/TCP Security" "web panel" "HTTPS" "MQTT" "Sparkplug B"; do
  check "--help names $front_end" grep -q "$front_end" "$work/help"
done
exit $failed
