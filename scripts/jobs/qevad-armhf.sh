# qevad on the controller's architecture: cross-built for armhf against Debian's multiarch
# -dev:armhf libraries, its unit tests under qemu-user, then the daemon tests of the qevad,
# mqtt, sparkplug, mbaps and web jobs (scripts/daemon-tests, then the browser test
# tests/web/panel.test.mjs) against the armhf qevad and simulator under qemu-user, the clients
# native. QEVAD_RUNNER is all that differs from the native run (tests/qevad/launch.py);
# QEVAD_TIME_FACTOR stretches the fixtures' waits and QEVAD_LOAD_REQUESTS the load test shrinks
# by twice that factor (a busy 2-core machine under the emulator). Then a quick run of the
# resource budget (bench/qevad_budget.py), native and armhf, so that it keeps working.
job_packages=(g++-arm-linux-gnueabihf qemu-user
              libmosquitto-dev:armhf libsystemd-dev:armhf libssl-dev:armhf
              libtomlplusplus-dev:armhf libnanopb-dev:armhf
              libmodbus-dev python3-pymodbus python3-pytest mbpoll
              mosquitto mosquitto-clients python3-paho-mqtt openssl nodejs valgrind)
# the web panel's browser test (tests/web/panel.test.mjs)
job_packages+=(chromium fonts-dejavu-core libnss3-tools)
job_qevad-armhf() {
  local build=build/armhf clients=$daemon_build
  build_preset armhf qevad qevad_tests qevad_web_tests kovrane-sim qevasim || return 1
  build_daemon qevad_modbus_client qevad_load qevad_tls_load qevad kovrane-sim \
    qevasim || return 1
  echo "== unit tests under qemu-user"
  scripts/qemu-armhf "$build/tests/qevad/qevad_tests" --gtest_brief=1 &&
    scripts/qemu-armhf "$build/tests/web/qevad_web_tests" --gtest_brief=1 || return 1
  local -x QEVAD_RUNNER=$PWD/scripts/qemu-armhf QEVAD_TIME_FACTOR=${QEVAD_TIME_FACTOR:-4}
  local -x QEVAD_LOAD_REQUESTS=$((1000 / QEVAD_TIME_FACTOR))
  echo "== the daemon tests, qevad and the simulator under qemu-user (QEVAD_TIME_FACTOR=$QEVAD_TIME_FACTOR," \
    "QEVAD_LOAD_REQUESTS=$QEVAD_LOAD_REQUESTS)"
  scripts/daemon-tests "$build" "$clients" || return 1
  echo "== the web panel in Chromium, qevad and the simulator under qemu-user"
  scripts/npm-install tests/web || return 1
  QEVAD=$PWD/$build/tools/qevad/qevad KOVRANE_SIM=$PWD/$build/tools/kovrane-sim/kovrane-sim \
    WEB_OUT=$PWD/$build/screenshots node --test --test-reporter=tap --test-concurrency=1 \
    tests/web/panel.test.mjs || return 1
  echo "== the resource budget in its quick mode (figures only; docs/performance.md for the full run)"
  bench/qevad_budget.py "$clients" --armhf "$build" --quick
}
