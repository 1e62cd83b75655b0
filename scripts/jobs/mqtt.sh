# qevad's MQTT publisher against Debian's Mosquitto broker (started by the tests on 127.0.0.1):
# its unit tests; every model's topics, deadband, last will, writes, broker loss and catch-up,
# passwords and TLS (tests/qevad/test_mqtt.py); a hundred daemons on one broker
# (tests/qevad/test_mqtt_scale.py, figures in its output)
job_packages=(libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt python3-pytest openssl)
job_mqtt() {
  local build=build/mqtt
  cmake --preset release -B "$build" -DQEVA_BUILD_EXAMPLES=OFF || return 1
  cmake --build "$build" --target qevad qevad_tests qevad_modbus_client kovrane-sim qevasim || return 1
  echo "== unit tests"
  "$build/tests/qevad/qevad_tests" --gtest_brief=1 --gtest_filter='*Mqtt*' || return 1
  echo "== the publisher with a broker"
  QEVAD_BUILD="$build" /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/qevad/test_mqtt.py ||
    return 1
  echo "== a hundred daemons on one broker"
  QEVAD_BUILD="$build" /usr/bin/python3 -m pytest -p no:cacheprovider -s -q \
    tests/qevad/test_mqtt_scale.py
}
