# qevad, the Modbus TCP daemon: its unit tests; the daemon under the simulated board with the
# libmodbus client, pymodbus and mbpoll, hostile frames, load and faults (tests/qevad/, pytest);
# the service unit's sandboxing (systemd-analyze security, exposure at most 2.0) and verify;
# a short run of the benchmark against the libmodbus reference server (figures, no goal)
job_packages=(libasio-dev libtomlplusplus-dev libsystemd-dev libssl-dev libmodbus-dev python3-pymodbus
              python3-pytest mbpoll systemd scdoc)
job_qevad() {
  local build=$daemon_build
  build_daemon qevad qevad_tests qevad_modbus_client qevad_load \
    qevad_reference_server kovrane-sim \
    qevasim man-qevad.8 || return 1
  echo "== unit tests"
  "$build/tests/qevad/qevad_tests" --gtest_brief=1 || return 1
  echo "== the daemon with independent clients (QEVAD_LOAD_REQUESTS=${QEVAD_LOAD_REQUESTS:-2000})"
  QEVAD_BUILD="$build" /usr/bin/python3 -m pytest -p no:cacheprovider -s -q tests/qevad/test_daemon.py ||
    return 1
  echo "== the service unit"
  local stage="$build/qevad-stage"
  rm -rf "$stage"
  DESTDIR="$PWD/$stage" cmake --install "$build" --component qevad >/dev/null || return 1
  local unit="$stage/usr/lib/systemd/system/qevad.service"
  local exposure
  exposure=$(systemd-analyze security --offline=yes "$unit" | sed -n 's/.*Overall exposure level for qevad.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security --offline=yes: exposure $exposure (goal: at most 2.0)"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || return 1
  # verify looks for ExecStart's program and the man page on this machine: the staged ones.
  local verify="$build/qevad-verify"
  mkdir -p "$verify"
  sed "s|^ExecStart=[^ ]*|ExecStart=$PWD/$stage/usr/sbin/qevad|" "$unit" >"$verify/qevad.service"
  MANPATH="$PWD/$stage/usr/share/man" systemd-analyze verify "$verify/qevad.service" || return 1
  echo "systemd-analyze verify: clean"
  echo "== against the libmodbus reference server (figures only; bench/qevad.sh for the full run)"
  bench/qevad.sh "$build" "${QEVAD_BENCH_REQUESTS:-2000}"
}
