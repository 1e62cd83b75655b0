# the test suite under ThreadSanitizer; then qevad's daemon tests (scripts/daemon-tests) against
# the TSan qevad and simulator, the runtime first in their preload: any report fails its test
# (it halts qevad, and the fixtures look for reports in qevad's log when they stop it); the
# load test with 250 requests per client and the waits tripled (the sanitizers make every
# request several times dearer)
job_packages=(libmodbus-dev python3-pymodbus python3-pytest mbpoll
              mosquitto mosquitto-clients python3-paho-mqtt openssl nodejs)
job_tsan() {
  suite tsan || return 1
  echo "== qevad's daemon tests under ThreadSanitizer"
  local -x QEVAD_PRELOAD
  QEVAD_PRELOAD=$(c++ -print-file-name=libtsan.so) || return 1
  local -x TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/qevad/tsan.supp
  QEVAD_TIME_FACTOR=${QEVAD_TIME_FACTOR:-3} QEVAD_LOAD_REQUESTS=${QEVAD_LOAD_REQUESTS:-250} \
    scripts/daemon-tests build/tsan
}
