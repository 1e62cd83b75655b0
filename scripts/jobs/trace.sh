# traces across architectures: recorded with the armhf build under qemu-user and replayed on this
# machine, and the other way round, the outputs compared byte for byte
job_packages=(g++-arm-linux-gnueabihf qemu-user)

# A qevactl that runs the armhf build under qemu-user, the simulator preloaded; TRACE_ENV adds
# its KOVRANE_SIM_ variables (comma-separated, as QEMU_SET_ENV takes them). qemu-user without
# binfmt cannot start programs itself, so kovrane-sim is not used on that side.
trace_arm_qevactl() {  # ARM_BUILD: writes ARM_BUILD/qevactl-qemu
  cat >"$1/qevactl-qemu" <<EOF
#!/bin/sh
exec env QEMU_SET_ENV="LD_PRELOAD=$1/sim/libqevasim.so,\$TRACE_ENV" \\
  "$PWD/scripts/qemu-armhf" "$1/tools/qevactl/qevactl" "\$@"
EOF
  chmod +x "$1/qevactl-qemu"
}

# The outputs compared, without the times a command took (flash reports its duration).
trace_same() {  # RECORDED REPLAYED
  if cmp <(grep -v '"seconds":' "$1") <(grep -v '"seconds":' "$2"); then
    echo "identical ($(grep -c '^exit' "$1") commands)"
  else
    diff "$1" "$2" | head -n 20
    return 1
  fi
}

job_trace() {
  # The native and armhf jobs' builds, shared (scripts/test).
  local native=$PWD/build/dev arm=$PWD/build/armhf work=$PWD/build/trace-work
  build_preset dev qevactl kovrane-sim qevasim && build_preset armhf qevactl qevasim || return 1
  trace_arm_qevactl "$arm"
  rm -rf "$work" && mkdir -p "$work"
  local sim=$native/tools/kovrane-sim/kovrane-sim failed=0 script name
  export TRACES=$PWD/tests/traces
  for script in walk flash; do
    echo "== $script.sh: recorded on armhf, replayed here"
    name=$work/$script-armhf
    TRACE_ENV="KOVRANE_SIM_RECORD=$name.trace,KOVRANE_SIM_RECORD_SIMULATOR=1,KOVRANE_SIM_STATE=$name.state,KOVRANE_SIM_MODEL=QEVA-3105,KOVRANE_SIM_FAST_SLEEP=1" \
      QEVACTL=$arm/qevactl-qemu sh "$TRACES/$script.sh" >"$name.recorded" 2>/dev/null
    head -n 1 "$name.trace"
    QEVACTL=$native/tools/qevactl/qevactl "$sim" replay "$name.trace" --strict-end -- \
      sh "$TRACES/$script.sh" >"$name.replayed" 2>/dev/null || { echo "replay failed"; failed=1; }
    trace_same "$name.recorded" "$name.replayed" || failed=1

    echo "== $script.sh: recorded here, replayed on armhf"
    name=$work/$script-native
    QEVACTL=$native/tools/qevactl/qevactl "$sim" --state "$name.state" record --out "$name.trace" \
      --from-simulator --model QEVA-3105 -- sh "$TRACES/$script.sh" >"$name.recorded" 2>/dev/null
    head -n 1 "$name.trace"
    TRACE_ENV="KOVRANE_SIM_REPLAY=$name.trace,KOVRANE_SIM_REPLAY_SESSION=$name.session,KOVRANE_SIM_FAST_SLEEP=1" \
      QEVACTL=$arm/qevactl-qemu sh "$TRACES/$script.sh" >"$name.replayed" 2>/dev/null
    # The session holds one flag per event (all used) and the divergence, if any, after it.
    if [[ $(head -n 1 "$name.session") == *0* || -n $(tail -n +2 "$name.session") ]]; then
      echo "replay on armhf diverged or left events unused:"; cat "$name.session"; failed=1
    fi
    trace_same "$name.recorded" "$name.replayed" || failed=1
  done
  return $failed
}
