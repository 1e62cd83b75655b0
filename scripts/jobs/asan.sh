# the test suite under AddressSanitizer (leak detection on) + UBSan; then qevad's daemon tests
# (scripts/daemon-tests) against the ASan qevad and simulator, the runtime first in their
# preload: any report fails its test (it halts qevad, and the fixtures look for reports in
# qevad's log when they stop it); the load test with 250 requests per client (the sanitizers
# make every request several times dearer)
job_packages=(libmodbus-dev python3-pymodbus python3-pytest mbpoll
              mosquitto mosquitto-clients python3-paho-mqtt openssl nodejs)
job_asan() {
  suite asan || return 1
  echo "== qevad's daemon tests under AddressSanitizer + UBSan"
  local -x QEVAD_PRELOAD
  QEVAD_PRELOAD=$(c++ -print-file-name=libasan.so) || return 1
  local -x ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1
  local -x UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  QEVAD_LOAD_REQUESTS=${QEVAD_LOAD_REQUESTS:-250} scripts/daemon-tests build/asan
}
