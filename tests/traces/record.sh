#!/usr/bin/env bash
# Records the traces in this directory again, from the simulated board: after a change to the
# requests qevactl makes (the fixture tests then report a divergence).
#
#   tests/traces/record.sh [BUILD]   qevactl and kovrane-sim of BUILD (default build/dev)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/dev}" && pwd)
export QEVACTL=$build/tools/qevactl/qevactl TRACES=$here
sim=$build/tools/kovrane-sim/kovrane-sim
boards=$(mktemp -d)
trap 'rm -rf "$boards"' EXIT

record() {  # TRACE SCRIPT MODEL [CODE RESULT]: SCRIPT on a new MODEL board, CODE failing
  local state=$boards/$1.state
  "$sim" --state "$state" reset --model "$3"
  if (($# > 3)); then "$sim" --state "$state" fail "$4" "$5"; fi
  "$sim" --state "$state" record --out "$here/$1.trace" --from-simulator -- sh "$here/$2" >/dev/null
  echo "$1.trace: $(($(wc -l <"$here/$1.trace") - 1)) events"
}

record walk-QEVA-3120 walk.sh QEVA-3120
record walk-QEVA-3140 walk.sh QEVA-3140
record walk-QEVA-3105 walk.sh QEVA-3105
record flash flash.sh QEVA-3105
record refused refused.sh QEVA-3105 0x1009 -1
