# qevad's secure Modbus (Modbus/TCP Security): the TLS pieces' unit tests; the daemon with
# pymodbus's TLS client, openssl s_client and Python's ssl module (roles, refused handshakes,
# reload, the handshake cap, the load over TLS, docs/security.md's walk-through:
# tests/qevad/test_mbaps.py); a short run of the benchmark against plain Modbus (figures only)
job_packages=(libasio-dev libtomlplusplus-dev libsystemd-dev libssl-dev openssl libmodbus-dev
              python3-pymodbus python3-pytest)
job_mbaps() {
  local build=$daemon_build
  build_daemon qevad qevad_tests qevad_modbus_client qevad_load qevad_tls_load \
    kovrane-sim qevasim || return 1
  echo "== unit tests"
  "$build/tests/qevad/qevad_tests" --gtest_brief=1 \
    --gtest_filter='Role*:TlsConfig*:ServerContext*:CertificateRole*' || return 1
  echo "== the daemon with TLS clients (QEVAD_LOAD_REQUESTS=${QEVAD_LOAD_REQUESTS:-2000})"
  QEVAD_BUILD="$build" /usr/bin/python3 -m pytest -p no:cacheprovider -s -q tests/qevad/test_mbaps.py ||
    return 1
  echo "== against plain Modbus (figures only; bench/mbaps.sh for the full run)"
  bench/mbaps.sh "$build" "${QEVAD_BENCH_REQUESTS:-2000}"
}
